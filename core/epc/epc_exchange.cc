/*
 * Helpers for the endpoint-control requests to the appliance. openConnection opens a checked TLS
 * connection and logs the caller's place on failure. sendCookieRequest writes a GET that carries
 * the session cookie. readFirstBlock reads the first reply chunk into a SecretBuffer.
 */
#include "core/epc/epc_exchange.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>

#include "core/log/cvlog.h"
#include "core/session/cookie_request.h"
#include "core/session/session_exchange.h"
#include "core/session/tls_channel.h"

namespace epc {

SslConnPtr openConnection(SSL_CTX* ctx, std::string& destination, const char* function, int line) {
  SslConnPtr conn = openCheckedConnection(ctx, destination.data());
  if (!conn) CVLOG(CVLOG_TRACE, CVLOG_CONNECT, "%s:%d", function, line);
  return conn;
}

bool sendCookieRequest(SSL* conn, const std::string& target, const std::string& destination,
                       const SessionToken& token) {
  std::optional<SecretBuffer> request = cookieGetRequest(target, destination.c_str(), token);
  // sslWriteAll takes an int length, so a larger request is refused.
  if (!request || request->size() > INT_MAX) return false;
  return sslWriteAll(conn, request->data(), static_cast<int>(request->size()));
}

bool readFirstBlock(SSL* conn, SecretBuffer& block) {
  block.resize(kBlockSize);
  const int n = cv_ssl_read(conn, block.data(), kBlockSize);
  if (n <= 0) {
    block.clear();
    return false;
  }
  // The buffer is shrunk to the number of bytes actually read.
  block.resize(static_cast<size_t>(n));
  return true;
}

}  // namespace epc
