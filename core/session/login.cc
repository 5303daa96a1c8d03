/*
 * Runs the login to the appliance. It checks the arguments, opens and validates a TLS connection,
 * posts the credentials and reads the answer's headers into a LoginAnswerState. When no session
 * comes back, handleRefusedLogin turns that answer into a geolocation block, an expired-password
 * change or a second-factor exchange. Once a session exists, a one-time password, an expiry
 * warning and device registration may follow, and each can still end the login. gPwdExpDays and
 * gUserMayChangePassword are reset at the start, and they and gPDARequired decide those later
 * steps. send_logout_command ends a session with its token.
 */
#include "core/session/login.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/base/cancel.h"
#include "core/base/front_end.h"
#include "core/base/ossl_ptr.h"
#include "core/base/printable.h"
#include "core/client/settings.h"
#include "core/client/text_utils.h"
#include "core/base/unique_fd.h"
#include "core/log/cvlog.h"
#include "core/profiles/password_protection.h"
#include "core/session/cert_validation.h"
#include "core/session/device_registration.h"
#include "core/session/http.h"
#include "core/session/password_change.h"
#include "core/session/second_factor.h"
#include "core/session/tls_channel.h"

namespace login_internal {

void readLoginAnswer(const HttpRes* res, int* tfScheme, char* tfMessage, int* tfStatus, char* rsaState,
                     char* geobotMessage) {
  // A missing string header leaves its buffer as it was, while a missing X-ZN-tf reads as
  // TF_SCHEME_NONE and a missing X-ZN-tfresult as 0. Each string output must hold kLoginTextSize
  // bytes.
  httpResGetHeaderStr(res, "X-ZN-geobot:", geobotMessage, kLoginTextSize);
  httpResGetHeaderInt(res, "X-ZN-tf:", tfScheme, true, TF_SCHEME_NONE);
  httpResGetHeaderStr(res, "X-ZN-message:", tfMessage, kLoginTextSize);
  httpResGetHeaderStr(res, "X-ZN-rsastate:", rsaState, kLoginTextSize);
  httpResGetHeaderInt(res, "X-ZN-tfresult:", tfStatus, true, 0);
  readPasswordHeaders(res, true);
  readPdaRequired(res);
}

}  // namespace login_internal

namespace {

constexpr int kLoginFailed = LOGIN_FAILED;
constexpr const char* kAuthFailedText = "Authentication failed.";

// A URL-encoded copy that is wiped when it goes.
struct EncodedText {
  MallocPtr<char> text;
  // EncodeURL yields null for a null input or when memory runs out, so callers test text before
  // use.
  explicit EncodedText(const char* plain) : text(EncodeURL(plain)) {}
  ~EncodedText() {
    // Wiped before MallocPtr releases it, as the text can be an encoded password; copying is
    // deleted so a single owner wipes it once.
    if (text) secureWipe(text.get(), strlen(text.get()));
  }
  EncodedText(const EncodedText&) = delete;
  EncodedText& operator=(const EncodedText&) = delete;
};

// The login request body, or nullopt when the password cannot be decrypted or a text not encoded.
std::optional<SecretBuffer> loginBody(const char* user, const char* encryptedPassword, size_t encryptedPasswordLength,
                                      const char* domain) {
  EncodedText encUser(user), encDomain(domain);
  // The decrypted password lives only until its encoded copy exists; the reset below releases the
  // plain text before the body is put together.
  std::optional<SecretBuffer> plain =
      unprotectSecret(std::string_view(encryptedPassword, encryptedPasswordLength));
  if (!plain) {
    CVLOG(CVLOG_ERROR, CVLOG_AUTH, "%s:the password could not be decrypted", "get_sslvpn_cookie");
    return std::nullopt;
  }
  EncodedText encPassword(plain->c_str());
  plain.reset();
  // A null user or domain, or a failed encoding, shows up only here, after the decryption.
  if (!encUser.text || !encDomain.text || !encPassword.text) return std::nullopt;
  SecretBuffer body;
  // User "a b", password "p&q" and domain "D" give
  // "username=a%20b&password=p%26q&domain=D&login=true".
  for (std::string_view part : {std::string_view("username="), std::string_view(encUser.text.get()),
                                std::string_view("&password="), std::string_view(encPassword.text.get()),
                                std::string_view("&domain="), std::string_view(encDomain.text.get()),
                                std::string_view("&login=true")})
    body.append(part);
  return body;
}

int loginCancelled() {
  // Logs the cancel and returns the plain failure code without telling the user of a failed
  // authentication.
  CVLOG(CVLOG_INFO, CVLOG_AUTH, "%s:cancelled", "loginToSslvpn");
  return kLoginFailed;
}

// The front end may offer to change an expiring password; true when it was changed, and then the
// connection has to start over with the new password. The front end never sees a TLS object: it
// hands the passwords to the exchange, which the core runs.
bool passwordChangedByUser(SSL_CTX* ctx, const char* destination, const char* user, const char* domain) {
  // Nothing is offered unless the appliance allowed a change; the exchange is prepared before the
  // front end is asked.
  if (!gUserMayChangePassword) return false;
  const FrontEnd::PasswordChange change = passwordChangeExchange(ctx, destination, user, domain);
  if (!frontEnd().offerPasswordChange(user, domain, change)) return false;
  cvlogUser(CVLOG_FATAL, CVLOG_GENERAL, "Please relaunch Corvantis.");
  return true;
}

// Step 8: the first step gave no session. 1 when a second factor opened it after all; LOGIN_RELAUNCH
// after the user changed the expired password.
int handleRefusedLogin(SSL_CTX* ctx, char* destination, const char* user, const char* domain, int timeout,
                       LoginAnswerState& answer, SessionToken* tokenOut) {
  // Checked first: a geolocation block wins over an expired password or a second factor in the
  // same answer.
  if (answer.geobotMessage[0] != '\0') {
    reportGeobotBlock(answer.geobotMessage, destination);
    return kLoginFailed;
  }
  // A negative day count means the password has already expired; the two messages differ only in
  // whether the user may change it here.
  if (gPwdExpDays < 0) {
    reportAuthFailure(gUserMayChangePassword
                          ? "Login failed - you must change your password."
                          : "Login failed - you must change your password.  Please contact your administrator.");
    // The old password is useless now; reconnecting with it would only fail again: the front end
    // starts over.
    if (passwordChangedByUser(ctx, destination, user, domain)) return LOGIN_RELAUNCH;
    return kLoginFailed;
  }
  switch (answer.tf_auth_scheme) {
    // The new-PIN and system-PIN exchanges open no session on this path: the login fails whatever
    // they return.
    case TF_SCHEME_RSA_NEW_PIN:
      handle_server_requires_rsa_new_pin(answer.tf_auth_message, ctx, destination, timeout, answer.rsa_state, user,
                                         domain, &answer.tf_auth_status);
      return kLoginFailed;  // the user logs in again with the new PIN
    case TF_SCHEME_RSA_SYS_PIN:
      handle_server_requires_rsa_sys_pin(answer.tf_auth_message, ctx, destination, timeout, answer.rsa_state, user,
                                         domain, &answer.tf_auth_scheme, &answer.tf_auth_status);
      return kLoginFailed;
    case TF_SCHEME_RSA_NEXT_TOKEN:
      // Next token and challenge succeed only when their handler returns 1, which is passed on as
      // 1 so loginToSslvpn goes on with the token they wrote.
      return handle_server_requires_rsa_next_token(answer.tf_auth_message, ctx, destination, tokenOut, timeout,
                                                   answer.rsa_state, user, domain, &answer.tf_auth_scheme,
                                                   &answer.tf_auth_status) == 1
                 ? 1
                 : kLoginFailed;
    case TF_SCHEME_CHALLENGE:
      return handle_server_sent_challenge(answer.tf_auth_message, ctx, destination, tokenOut, timeout,
                                          answer.rsa_state, user, domain, &answer.tf_auth_scheme,
                                          &answer.tf_auth_status) == 1
                 ? 1
                 : kLoginFailed;
    default:
      // Any other scheme, none included, is a plain refusal with the appliance's message.
      reportAuthFailureOr(answer.tf_auth_message);
      return kLoginFailed;
  }
}

}  // namespace


bool checkLoginCredentials(const char* destination, const char* user, const char* encryptedPassword,
                           size_t encryptedPasswordLength, const char* domain) {
  // Only the first missing item, in the order server, user, password, domain, is reported: a blank
  // user and a blank domain give only "no username".
  const char* missing = nullptr;
  if (isNullOrWhitespaceString(destination))
    missing = "Error - no server specified";
  else if (isNullOrWhitespaceString(user))
    missing = "Error - no username specified";
  else if (!encryptedPassword || encryptedPasswordLength == 0)
    missing = "Error - no password specified";
  else if (isNullOrWhitespaceString(domain))
    missing = "Error - no domain specified";
  if (!missing) return true;
  reportAuthFailure(missing);
  return false;
}


int get_sslvpn_cookie(SSL* conn, char* destination, char* user, char* encryptedPassword,
                      size_t encryptedPasswordLength, char* domain, SessionToken* tokenOut, int timeout, int* tfScheme,
                      char* tfMessage, int* tfStatus, char* rsaState, char* geobotMessage) {
  // 0 here before anything is sent; 0 is also the result of every later failure, and 1 only when a
  // session token was read.
  if (!tokenOut || !tfScheme || !tfMessage || !tfStatus || !rsaState || !geobotMessage) {
    CVLOG(CVLOG_ERROR, CVLOG_AUTH, "%s:missing output", __func__);
    return 0;
  }
  HttpReqPtr req;
  {
    std::optional<SecretBuffer> body = loginBody(user, encryptedPassword, encryptedPasswordLength, domain);
    if (!body) return 0;
    // httpReqNew copies the body into the request, so the body buffer can go at the end of this
    // block.
    req.reset(httpReqNew("POST", destination, "/cgi-bin/userLogin", nullptr, body->c_str()));
  }  // the body, with the password in it, is wiped here
  if (!req) return 0;
  HttpResPtr res(httpReqSend(req.get(), conn, timeout));
  // The request copy, with the password in it, is freed as soon as it has been sent.
  req.reset();
  if (!res) return 0;
  // The headers are read before the token is, so a refused login still leaves its scheme, message
  // and geolocation text for handleRefusedLogin.
  login_internal::readLoginAnswer(res.get(), tfScheme, tfMessage, tfStatus, rsaState, geobotMessage);
  std::optional<SessionToken> token = get_encrypted_swap_cookie(res.get());
  if (!token) return 0;
  *tokenOut = std::move(*token);
  return 1;
}

int loginToSslvpn(SSL_CTX* ctx, char* destination, char* user, char* encryptedPassword,
                  size_t encryptedPasswordLength, char* domain, char* sessionId, SessionToken* tokenOut,
                  int timeout) {
  // Reset at each call so an earlier login's expiry or change permission does not decide this one.
  gPwdExpDays = kNoPasswordExpiry;
  gUserMayChangePassword = false;
  LoginAnswerState answer;

  if (!checkLoginCredentials(destination, user, encryptedPassword, encryptedPasswordLength, domain))
    return kLoginFailed;
  if (!tokenOut) {
    CVLOG(CVLOG_ERROR, CVLOG_AUTH, "%s:no place for the session token", __func__);
    return kLoginFailed;
  }
  tokenOut->clear();  // only this login's session counts below

  cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "Connecting to %s...", destination);
  bool opened = false;
  {
    // The connection lives only in this block; every later step gets ctx and destination, not this
    // connection.
    SslConnPtr conn(get_ssl_conn(ctx, destination));
    // A null connection after a cancel request ends quietly; any other null connection, or a
    // certificate that fails validation, is reported as a connection failure.
    if (!conn && connectionCancel().requested()) return loginCancelled();
    if (!conn || ValidateServerCertificate(conn.get(), destination, 0) != 1) {
      reportAuthFailure("Connection failed. Check log for details.");
      cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Corvantis connection failed.");
      return kLoginFailed;
    }
    cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "Connected.");
    // With a session id no login request is sent, so answer keeps the values it started with.
    if (sessionId) {
      // An existing session is taken over as it is: whether it is still valid shows in the
      // exchanges that present it.
      std::optional<SessionToken> token = SessionToken::fromBase64(sessionId, false);
      if (!token) {
        CVLOG(CVLOG_ERROR, CVLOG_AUTH, "Error receiving cookie; discarding");
        return kLoginFailed;
      }
      *tokenOut = std::move(*token);
      opened = true;
    } else {
      cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "Logging in...");
      opened = get_sslvpn_cookie(conn.get(), destination, user, encryptedPassword, encryptedPasswordLength, domain,
                                 tokenOut, timeout, &answer.tf_auth_scheme, answer.tf_auth_message,
                                 &answer.tf_auth_status, answer.rsa_state, answer.geobotMessage) == 1;
    }
  }

  // Whoever cancelled knows why the login ended: it is no authentication failure to report.
  if (!opened && connectionCancel().requested()) return loginCancelled();
  if (opened) {
    cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "Login successful.");
  } else if (const int refused = handleRefusedLogin(ctx, destination, user, domain, timeout, answer, tokenOut);
             refused != 1) {
    return refused;
  }

  // Only no second factor or OTP may remain; a scheme left by handleRefusedLogin or an unknown one
  // from the answer ends the login.
  if (answer.tf_auth_scheme != TF_SCHEME_NONE && answer.tf_auth_scheme != TF_SCHEME_OTP) {
    cvlogUser(CVLOG_FATAL, CVLOG_GENERAL, "Unknown two factor authentication scheme: %d", answer.tf_auth_scheme);
    return kLoginFailed;
  }
  // A second factor may end without the appliance having opened a session (a challenge answered
  // without a cookie); going on would claim a login that every later exchange refuses.
  if (tokenOut->empty()) {
    CVLOG(CVLOG_ERROR, CVLOG_AUTH, "%s:the appliance opened no session", __func__);
    reportAuthFailure(kAuthFailedText);
    return kLoginFailed;
  }
  // The OTP exchange presents the session's token, so it runs only after the empty-token test
  // above.
  if (answer.tf_auth_scheme == TF_SCHEME_OTP &&
      handle_one_time_password(answer.tf_auth_message, ctx, destination, *tokenOut, timeout,
                               &answer.tf_auth_status) != 1)
    return kLoginFailed;

  if (gPwdExpDays != kNoPasswordExpiry) {
    cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "WARNING: Your password will expire in %d days.", gPwdExpDays);
    cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "         You should change it as soon as possible.");
    // When the user changes the expiring password now, the login ends with LOGIN_FAILED after the
    // relaunch message, not with the session opened by the old password.
    if (passwordChangedByUser(ctx, destination, user, domain)) return kLoginFailed;
  }

  // Registration runs last, on the finished login's token. Its statement, when present, becomes
  // the failure text, through printable for the log and unchanged for reportAuthFailure.
  if (gPDARequired) {
    SecretBuffer message;
    const int result =
        handle_pda_registration(ctx, destination, *tokenOut, timeout, &message);
    if (result != 1) {
      const char* text = message.empty() ? "PDA registration failed." : message.c_str();
      cvlogUser(CVLOG_FATAL, CVLOG_GENERAL, "%s", printable(text).c_str());
      reportAuthFailure(text);
      return kLoginFailed;
    }
  }
  return 1;
}

int send_logout_command(SSL* conn, char* destination, const SessionToken& token, int timeout) {
  // The logout has no body; only the session cookie says which session ends.
  HttpReqPtr req(httpReqNew("POST", destination, "/cgi-bin/userLogout", nullptr, nullptr));
  if (!req) return 0;
  {
    // The token becomes cookie text only for the copy into the request.
    std::optional<SecretBuffer> cookie = token.cookieForm();
    if (!cookie || !httpReqAddCookie(req.get(), "swap", cookie->c_str())) {
      CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "%s:the session token could not be read", __func__);
      return 0;
    }
  }  // the cookie text is wiped here
  HttpResPtr res(httpReqSend(req.get(), conn, timeout));
  req.reset();
  CVLOG(CVLOG_TRACE, CVLOG_CONNECT, "%s:%d: response %p", __func__, __LINE__, static_cast<void*>(res.get()));
  // Only status 200 counts; a null answer reads as status 0 and so gives 0.
  return httpResGetStatusCode(res.get()) == 200 ? 1 : 0;
}
