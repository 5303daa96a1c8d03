/*
 * Changes the account password by posting a URL-encoded form to /cgi-bin/loginChangePass, then
 * reading the answer's X-ZN-message and X-PWD-change headers. changePassword opens and checks a
 * connection on a given context; without one, send_pass_change builds its own context and
 * connection. The Held guard releases them, and the answer, on every return.
 * passwordChangeExchange wraps changePassword in a callable the front end invokes with the
 * passwords it collected.
 */
#include "core/session/password_change.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/ossl_ptr.h"
#include "core/base/secret_buffer.h"
#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "core/session/cert_validation.h"
#include "core/session/http.h"
#include "core/session/session_exchange.h"
#include "core/session/tls_channel.h"

namespace {

constexpr int kNotChanged = 1;

// What one change holds, released through send_pass_change_ssl_cleanup on every way out.
struct Held {
  // Set only when send_pass_change created the context itself. Cleanup closes the connection only
  // together with this context, so a caller's connection stays open.
  SSL_CTX* ownCtx = nullptr;
  SSL* conn = nullptr;
  HttpRes* res = nullptr;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // Runs on every return of send_pass_change, so no early return needs its own release.
  ~Held() { send_pass_change_ssl_cleanup(ownCtx, conn, res); }
};

void setMessage(char* messageOut, const char* text) {
  // The "%s" format keeps a '%' in the text from being read as a directive, and snprintf cuts
  // longer texts to the buffer size.
  if (messageOut) snprintf(messageOut, kPasswordChangeMessageSize, "%s", text);
}

// The form body; nullopt when a value cannot be encoded.
std::optional<SecretBuffer> changeBody(const char* user, const char* domain, const char* oldPassword,
                                       const char* newPassword) {
  std::optional<SecretBuffer> encUser = encodeUrlSecret(user), encDomain = encodeUrlSecret(domain),
                              encOld = encodeUrlSecret(oldPassword), encNew = encodeUrlSecret(newPassword);
  // If any single value fails to encode, no partial body is built; the caller then logs a request
  // build error.
  if (!encUser || !encDomain || !encOld || !encNew) return std::nullopt;
  SecretBuffer body;
  // The pieces join in order, for example
  // fromSAC=1&username=bob&domain=D&oldPass=a&newPass1=b&newPass2=b. The new password fills both
  // confirmation fields.
  for (std::string_view part : {std::string_view("fromSAC=1&username="), encUser->view(), std::string_view("&domain="),
                                encDomain->view(), std::string_view("&oldPass="), encOld->view(),
                                std::string_view("&newPass1="), encNew->view(), std::string_view("&newPass2="),
                                encNew->view()})
    body.append(part);
  return body;
}

}  // namespace

int send_pass_change(SSL* conn, const char* destination, const char* user, const char* domain,
                     const char* oldPassword, const char* newPassword, char* messageOut) {
  Held held;
  held.conn = conn;
  // With no connection given, a fresh context and connection are made, and the certificate must
  // pass before any password is sent. The context goes into held first, so it is freed even when
  // the connection or check fails.
  if (!conn) {
    std::string target = destination ? destination : "";
    held.ownCtx = sslInit(gCipher);
    held.conn = held.ownCtx ? get_ssl_conn(held.ownCtx, target.c_str()) : nullptr;
    if (!held.conn || ValidateServerCertificate(held.conn, target.data(), 0) != 1) {
      CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "error verifing server's certificate");
      return kNotChanged;
    }
  }

  HttpReqPtr req;
  if (std::optional<SecretBuffer> body = changeBody(user, domain, oldPassword, newPassword))
    req.reset(httpReqNew("POST", destination, "/cgi-bin/loginChangePass", nullptr, body->c_str()));
  if (!req) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "%s", "Error building request\n");
    return kNotChanged;
  }
  held.res = httpReqSend(req.get(), held.conn, gTimeout);
  // The request is released right after sending rather than living until return.
  req.reset();
  if (!held.res) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "%s", "Error getting response\n");
    setMessage(messageOut, "Error: No response received");
    return kNotChanged;
  }
  if (const int status = httpResGetStatusCode(held.res); status != 200) {
    char text[64];
    snprintf(text, sizeof text, "Server returned response code %d\n", status);
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "%s", text);
    setMessage(messageOut, text);
    return kNotChanged;
  }
  // Without the header the buffer is emptied, so the caller never shows stale text from an earlier
  // change.
  if (messageOut && !httpResGetHeaderStr(held.res, "X-ZN-message:", messageOut, kPasswordChangeMessageSize)) {
    CVLOG(CVLOG_DEBUG, CVLOG_AUTH, "%s:Could not find message header for password change!", __func__);
    messageOut[0] = '\0';
  }
  int result = 0;
  // result starts at 0 and the reader is given 0 as its default, so an answer without X-PWD-change
  // yields 0.
  httpResGetHeaderInt(held.res, "X-PWD-change:", &result, true, 0);
  if (result == 0) CVLOG(CVLOG_INFO, CVLOG_AUTH, "Password changed successfully");
  return result;
}

void send_pass_change_ssl_cleanup(SSL_CTX* ownCtx, SSL* conn, HttpRes* res) {
  CVLOG(CVLOG_TRACE, CVLOG_AUTH, "%s:%d: releasing", __func__, __LINE__);
  if (ownCtx) {
    if (conn) closeSslConnection(conn);
    SSL_CTX_free(ownCtx);
  }
  httpResFree(res);
}

int changePassword(SSL_CTX* ctx, const char* destination, const char* user, const char* domain,
                   const char* oldPassword, const char* newPassword, char* messageOut) {
  if (!ctx) return send_pass_change(nullptr, destination, user, domain, oldPassword, newPassword, messageOut);
  std::string target = destination ? destination : "";
  SslConnPtr conn = openCheckedConnection(ctx, target.data());
  // Kept apart from send_pass_change's own failures, which return 1.
  if (!conn) return kPasswordChangeNoConnection;
  return send_pass_change(conn.get(), destination, user, domain, oldPassword, newPassword, messageOut);
}

FrontEnd::PasswordChange passwordChangeExchange(SSL_CTX* ctx, std::string destination, std::string user,
                                                std::string domain) {
  // The strings are moved into the closure, so it stays valid after the caller's copies are gone.
  // ctx is held only as a raw pointer.
  return [ctx, destination = std::move(destination), user = std::move(user), domain = std::move(domain)](
             const SecretBuffer& current, const SecretBuffer& desired, std::string& message) {
    char text[kPasswordChangeMessageSize] = {};
    const int result = changePassword(ctx, destination.c_str(), user.c_str(), domain.c_str(), current.c_str(),
                                      desired.c_str(), text);
    // The message is copied out before the stack buffer holding it is wiped.
    message = text;
    secureWipe(text, sizeof text);
    return result;
  };
}
