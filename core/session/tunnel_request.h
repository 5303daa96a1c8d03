// The tunnel-opening request: the one message that turns a connection to the appliance into the PPP
// tunnel. It carries the decoded session token, so its text lives only in a SecretBuffer and the
// decrypted token is wiped as soon as the text is formed.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/base/secret_buffer.h"
#include "core/session/session_token.h"

// The request has always been formed in a buffer of this size (terminator included); a token that
// would not leave the request room in it is refused rather than cut.
inline constexpr size_t kTunnelRequestBufferSize = 1024;

// The request text for the decoded `token`: the CONNECT line and its headers, "Connection-Medium:
// MacOS" only for asynchronous PPP (`pppSync` false), "Frame-Encode: off" and "X-ZN-PROTOCOL: 2.0"
// only for the length-prefixed encoding (`frameEncoded` false). Nullopt (logged) when the text would
// not fit kTunnelRequestBufferSize.
[[nodiscard]] std::optional<SecretBuffer> composeTunnelRequestText(std::string_view token, bool pppSync,
                                                                   bool frameEncoded);

// The same for the session token in its decoded form. Nullopt when the token cannot be decrypted
// or the request does not fit.
[[nodiscard]] std::optional<SecretBuffer> composeTunnelRequest(const SessionToken& token, bool pppSync,
                                                               bool frameEncoded);

enum class TunnelRequestSend {
  Sent,
  NotComposed,  // nothing was written: the token cannot be decrypted or is too long
  NotSent,      // the TLS write failed
};
// Composes the request for this connection (isPppSyncEnabled and gSettings.pppFrameEncoded) and
// writes it whole. The one way the tunnel is opened.
[[nodiscard]] TunnelRequestSend sendTunnelRequest(SSL* conn, const SessionToken& token);
