/*
 * Opens the certificate-checked connections and adds the session cookie that the exchanges after
 * the login share. Both log their own failure and hand back an empty connection or false, so the
 * caller only has to stop.
 */
#include "core/session/session_exchange.h"

#include <optional>

#include "core/base/secret_buffer.h"
#include "core/log/cvlog.h"
#include "core/session/cert_validation.h"
#include "core/session/http.h"
#include "core/session/tls_channel.h"

SslConnPtr openCheckedConnection(SSL_CTX* ctx, char* destination) {
  SslConnPtr conn(get_ssl_conn(ctx, destination));
  if (!conn || ValidateServerCertificate(conn.get(), destination, 0) != 1) {
    CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "error verifing server's certificate");
    return {};
  }
  return conn;
}

bool addSessionCookie(HttpReq* req, const SessionToken& token) {
  // The empty token is refused before any decryption is tried.
  std::optional<SecretBuffer> cookie = token.empty() ? std::nullopt : token.cookieForm();
  if (!cookie) {
    CVLOG(CVLOG_ERROR, CVLOG_AUTH, "%s:the session token could not be read", __func__);
    return false;
  }
  return httpReqAddCookie(req, "swap", cookie->c_str());
}
