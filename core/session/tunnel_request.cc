/*
 * Builds the tunnel-opening request and writes it to the connection. sendTunnelRequest reads the
 * PPP settings, composeTunnelRequest decrypts the token, and composeTunnelRequestText joins fixed
 * header text around it into a SecretBuffer. The decrypted token and the request text are each
 * released as soon as the next step no longer needs them.
 */
#include "core/session/tunnel_request.h"

#include <climits>
#include <cstring>

#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "core/session/tls_channel.h"

std::optional<SecretBuffer> composeTunnelRequestText(std::string_view token, bool pppSync, bool frameEncoded) {
  constexpr std::string_view kHead =
      "CONNECT localhost:0 HTTP/1.0\r\n"
      "X-SSLVPN-PROTOCOL: 2.0\r\n"
      "X-SSLVPN-SERVICE: CORVANTIS\r\n"
      "Proxy-Authorization:";
  constexpr std::string_view kPlatform = "\r\nX-CV-Client-Platform: Linux\r\n";
  constexpr std::string_view kAsyncMedium = "Connection-Medium: MacOS\r\n";
  constexpr std::string_view kUserAgentLine = "User-Agent: ";
  constexpr std::string_view kSimpleFrames = "Frame-Encode: off\r\nX-ZN-PROTOCOL: 2.0\r\n";
  const std::string_view userAgent = kCvUserAgent;

  // Headers that are left out become empty views, so one fixed order of parts serves every mix of
  // the two flags.
  const std::string_view parts[] = {
      kHead,          token,     kPlatform, pppSync ? std::string_view() : kAsyncMedium,
      kUserAgentLine, userAgent, "\r\n",    frameEncoded ? std::string_view() : kSimpleFrames,
      "\r\n"};
  size_t length = 0;
  for (std::string_view part : parts) length += part.size();
  // A length equal to the buffer size is refused too, because the buffer keeps one byte for the
  // terminator: 1023 bytes fit, 1024 do not.
  if (length >= kTunnelRequestBufferSize) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "ERROR: Session token too long for the tunnel request (%zu bytes)",
              token.size());
    return std::nullopt;
  }
  SecretBuffer text;
  text.reserve(kTunnelRequestBufferSize);
  for (std::string_view part : parts) text.append(part);
  return text;
}

std::optional<SecretBuffer> composeTunnelRequest(const SessionToken& token, bool pppSync, bool frameEncoded) {
  std::optional<SecretBuffer> decoded = token.decodedForm();
  if (!decoded) {
    CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "%s:cannot decrypt the session token", __func__);
    return std::nullopt;
  }
  std::optional<SecretBuffer> text = composeTunnelRequestText(decoded->view(), pppSync, frameEncoded);
  decoded.reset();  // the decrypted copy is wiped here, right after the request was formed
  return text;
}

TunnelRequestSend sendTunnelRequest(SSL* conn, const SessionToken& token) {
  std::optional<SecretBuffer> request =
      composeTunnelRequest(token, isPppSyncEnabled(), gSettings.pppFrameEncoded != 0);
  if (!request) return TunnelRequestSend::NotComposed;
  // A null connection counts as NotSent, not NotComposed. The size always fits an int because it
  // is below kTunnelRequestBufferSize.
  const bool sent = conn && sslWriteAll(conn, request->data(), static_cast<int>(request->size()));
  // The request text is dropped before returning, whether or not the write succeeded.
  request.reset();
  return sent ? TunnelRequestSend::Sent : TunnelRequestSend::NotSent;
}
