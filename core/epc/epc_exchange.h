// The exchanges of endpoint control with the appliance: a fresh connection whose certificate was
// accepted for this attempt, one GET with the session cookie, and the first block of the answer.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/ossl_ptr.h"
#include "core/base/secret_buffer.h"

class SessionToken;

namespace epc {

inline constexpr unsigned kBlockSize = 4096;

// A connection to `destination` whose server certificate was accepted; null after logging
// "error verifing server's certificate" and the trace line of `function`.
[[nodiscard]] SslConnPtr openConnection(SSL_CTX* ctx, std::string& destination, const char* function, int line);

// Writes "GET <target>" with the session cookie of `token`, whole. False
// when the request cannot be formed or is not written whole.
[[nodiscard]] bool sendCookieRequest(SSL* conn, const std::string& target, const std::string& destination,
                                     const SessionToken& token);

// Reads one block of up to kBlockSize bytes into `block`; false (and `block` empty) when nothing was
// read.
[[nodiscard]] bool readFirstBlock(SSL* conn, SecretBuffer& block);

}  // namespace epc
