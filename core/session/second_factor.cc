/*
 * Runs the second-factor exchanges that follow the login's first answer. Each handler loops over
 * three steps. askAndConnect gets the user's answer and a fresh connection. A send_* function
 * posts a FormBody. It then reads the appliance's headers into the shared scheme, status, message
 * and RSA state. The loop repeats while the status is 1 or the scheme still names the same step.
 * Answers, bodies and requests stay in SecretBuffers and are cleared as soon as they have been
 * sent. fetch_cookie and get_encrypted_swap_cookie replace the session token when an answer
 * carries a new one.
 */
#include "core/session/second_factor.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/front_end.h"
#include "core/base/ossl_ptr.h"
#include "core/base/printable.h"
#include "core/log/cvlog.h"
#include "core/session/http.h"
#include "core/session/session_exchange.h"
#include "core/session/tls_channel.h"

namespace {

using Question = FrontEnd::Question;

// The value the int-returning handlers give for a failed login, except the challenge handler,
// which uses 0.
constexpr int kLoginFailed = 3;
// The next-token answer is read once into a buffer of this size, one byte kept for the terminator.
constexpr unsigned kNextTokenAnswerSize = 4096;
constexpr const char* kNoMessageForTwoFactor = "Could not find message header for two factor auth!";

// Progress notes of the exchanges: printed, not logged.
void say(const char* text) { frontEnd().showMessage(std::string(text) + "\n"); }

// One question to the user and the progress notes around it.
struct Asking {
  Question question;
  const char* failed;  // printed when no answer came
  const char* got;     // printed when one did
};
constexpr Asking kOneTimePassword{Question::OneTimePassword, "failed to get password from java",
                                  "got otp pass from java"};
constexpr Asking kNewPin{Question::RsaNewPin, "failed to get new pin from java", "got new pin from java"};
constexpr Asking kSystemPinReply{Question::RsaSystemPin, "failed to get reply from java", "got reply from java"};
constexpr Asking kNextToken{Question::RsaNextToken, "failed to get next token from java", "got next token from java"};
constexpr Asking kChallengeReply{Question::Challenge, "failed to get reply from java", "got reply from java"};

// The start of every turn: the user's answer (cut to the length every front end has always been
// held to) and a checked connection to send it on. Null when either is missing.
SslConnPtr askAndConnect(const Asking& asking, const char* message, SecretBuffer& answer, SSL_CTX* ctx,
                         char* destination) {
  // Cleared before asking so nothing from an earlier round remains. It is cleared again after a
  // failed ask, so a partial answer is not kept.
  answer.clear();
  if (!frontEnd().askSecret(asking.question, message, answer)) {
    answer.clear();
    say(asking.failed);
    return {};
  }
  // kSecondFactorAnswerMax is kLoginTextSize minus one, so the answer plus its terminator fits a
  // login text buffer.
  if (answer.size() > kSecondFactorAnswerMax) answer.resize(kSecondFactorAnswerMax);
  say(asking.got);
  // The connection is opened only once the answer is in hand, so no connection waits while the
  // user types.
  return openCheckedConnection(ctx, destination);
}

// A form body of "name=value" pairs, values inserted as they are.
class FormBody {
 public:
  // "&" goes only between pairs, and a null value leaves the value empty. For example, add("a",
  // "1").add("b", nullptr) gives "a=1&b=".
  FormBody& add(std::string_view name, const char* value) {
    if (!body_.empty()) body_.push_back('&');
    body_.append(name);
    body_.push_back('=');
    if (value) body_.append(std::string_view(value));
    return *this;
  }
  // Moves the text out; each FormBody is built, taken once and dropped.
  SecretBuffer take() { return std::move(body_); }

 private:
  SecretBuffer body_;
};

// The message of a one-time-password or next-token answer, emptied when the answer has none.
void readMessageOrEmpty(const HttpRes* res, char* tfMessage, const char* function) {
  // When the header is present it fills tfMessage, up to kLoginTextSize bytes, and the function
  // returns here.
  if (httpResGetHeaderStr(res, "X-ZN-message:", tfMessage, kLoginTextSize)) return;
  CVLOG(CVLOG_DEBUG, CVLOG_AUTH, "%s:%s", function, kNoMessageForTwoFactor);
  tfMessage[0] = '\0';
}

// The geo-IP/botnet header ends an RSA or challenge exchange; true when it did.
bool stoppedByGeobot(const HttpRes* res, const char* destination) {
  char geobot[kLoginTextSize] = {};
  // An empty header value counts as absent: only a non-empty text stops the exchange and is
  // reported.
  if (!httpResGetHeaderStr(res, "X-ZN-geobot:", geobot, sizeof geobot) || geobot[0] == '\0') return false;
  reportGeobotBlock(geobot, destination);
  return true;
}

// The answer to an RSA PIN or challenge request. False when a geobot block stopped the exchange.
bool readRsaAnswer(const HttpRes* res, const char* destination, int* tfScheme, int* tfStatus, char* tfMessage,
                   char* rsaState) {
  if (stoppedByGeobot(res, destination)) return false;
  // Scheme and status fall back to -1 when their headers are absent. The send functions' "0 or
  // more" tests read -1 as no answer.
  httpResGetHeaderStr(res, "X-ZN-message:", tfMessage, kLoginTextSize);
  // A null tfScheme, as the new-PIN flow passes, leaves "X-ZN-tf:" unread.
  if (tfScheme) httpResGetHeaderInt(res, "X-ZN-tf:", tfScheme, true, -1);
  httpResGetHeaderInt(res, "X-ZN-tfresult:", tfStatus, true, -1);
  readPasswordHeaders(res, false);
  httpResGetHeaderStr(res, "X-ZN-rsastate:", rsaState, kLoginTextSize);
  readPdaRequired(res);
  return true;
}

// POSTs `body` to /cgi-bin/userLogin without cookies; the answer, or null. The body is wiped.
HttpResPtr postToLogin(SSL* conn, const char* destination, SecretBuffer body, int timeout) {
  // The body is taken by value, so it is wiped here even when the request could not be built.
  HttpReqPtr req(httpReqNew("POST", destination, "/cgi-bin/userLogin", nullptr, body.c_str()));
  body.clear();
  if (!req) return {};
  return HttpResPtr(httpReqSend(req.get(), conn, timeout));
}

void traceSchemeAndStatus(const char* function, int line, int scheme, int status) {
  CVLOG(CVLOG_TRACE, CVLOG_AUTH, "%s:%d: tf_auth_scheme = %d, tf_auth_status = %d", function, line, scheme, status);
}

}  // namespace

int handle_one_time_password(char* tfMessage, SSL_CTX* ctx, char* destination, const SessionToken& token, int timeout,
                             int* tfStatus) {
  // Status 2 on entry means the first step already refused, so no code is asked for.
  if (*tfStatus == 2) {
    reportAuthFailureOr(tfMessage);
    return kLoginFailed;
  }
  for (;;) {
    SecretBuffer code;
    SslConnPtr conn = askAndConnect(kOneTimePassword, tfMessage, code, ctx, destination);
    if (!conn) return kLoginFailed;
    const bool sent = send_otp_pass(conn.get(), destination, token, timeout, code.c_str(), tfStatus,
                                    tfMessage);
    // The code is wiped and the connection closed before the status is acted on, so neither
    // survives into the next round.
    code.clear();
    conn.reset();
    if (!sent) {
      CVLOG(CVLOG_ERROR, CVLOG_AUTH, "error sending otp password");
      reportAuthFailureOr(tfMessage);
      return kLoginFailed;
    }
    // 1 asks for another code with the new message. 2 and 3 show the appliance's text and fail. 0
    // is accepted.
    switch (*tfStatus) {
      case 1:
        continue;  // another code, with the appliance's new message
      case 2:
      case 3:
        cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "%s", printable(tfMessage).c_str());
        return kLoginFailed;
      case 0:
        cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "Password accepted");
        return 1;
      default:
        return 1;
    }
  }
}

bool send_otp_pass(SSL* conn, char* destination, const SessionToken& token, int timeout,
                   const char* code, int* tfStatus, char* tfMessage) {
  HttpReqPtr req;
  {
    // The inner scope wipes the form text holding the code as soon as the request exists.
    SecretBuffer body = FormBody().add("password", code).take();
    req.reset(httpReqNew("POST", destination, "/cgi-bin/otpLogin", nullptr, body.c_str()));
  }
  if (!req) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Error building request");
    return false;
  }
  if (!addSessionCookie(req.get(), token)) return false;
  HttpResPtr res(httpReqSend(req.get(), conn, timeout));
  // The request, which still holds the code, is released before the answer is examined.
  req.reset();
  if (!res) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Error getting response");
    return false;
  }
  if (const int status = httpResGetStatusCode(res.get()); status != 200) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Server returned response code %d\n", status);
    return false;
  }
  readMessageOrEmpty(res.get(), tfMessage, __func__);
  // No default here: an answer without "X-ZN-tfresult:" fails and leaves the status as it was.
  if (!httpResGetHeaderInt(res.get(), "X-ZN-tfresult:", tfStatus, false, 0)) return false;
  readPasswordHeaders(res.get(), false);
  readPdaRequired(res.get());
  return true;
}

void handle_server_requires_rsa_new_pin(char* tfMessage, SSL_CTX* ctx, char* destination, int timeout,
                                        char* rsaState, const char* user, const char* domain, int* tfStatus) {
  // Status 1 asks for the PIN again. Any other status ends the flow after the appliance's text is
  // shown, since the flow gives no result to return.
  for (;;) {
    SecretBuffer pin;
    SslConnPtr conn = askAndConnect(kNewPin, tfMessage, pin, ctx, destination);
    if (!conn) return;
    if (!send_rsa_new_pin(conn.get(), destination, timeout, nullptr, pin.c_str(), rsaState, user, domain, nullptr,
                          tfStatus, tfMessage)) {
      CVLOG(CVLOG_ERROR, CVLOG_AUTH, "error sending RSA new pin");
      return;
    }
    if (*tfStatus == 1) continue;
    // The appliance's text also tells the user whether the new PIN was taken.
    reportAuthFailureOr(tfMessage);
    return;
  }
}

void handle_server_requires_rsa_sys_pin(char* tfMessage, SSL_CTX* ctx, char* destination, int timeout,
                                        char* rsaState, const char* user, const char* domain, int* tfScheme,
                                        int* tfStatus) {
  // Repeats while the status is 1 or the scheme still reads TF_SCHEME_RSA_SYS_PIN. Each round asks
  // for a new reply on a new connection.
  do {
    SecretBuffer reply;
    SslConnPtr conn = askAndConnect(kSystemPinReply, tfMessage, reply, ctx, destination);
    if (!conn) return;
    if (!send_rsa_new_pin(conn.get(), destination, timeout, reply.c_str(), nullptr, rsaState, user, domain, tfScheme,
                          tfStatus, tfMessage)) {
      CVLOG(CVLOG_ERROR, CVLOG_AUTH, "error sending RSA sys pin");
      return;
    }
    traceSchemeAndStatus(__func__, __LINE__, *tfScheme, *tfStatus);
  } while (*tfStatus == 1 || *tfScheme == TF_SCHEME_RSA_SYS_PIN);

  // Once the appliance wants a PIN of the user's own, that flow runs. The scheme is then set to
  // TF_SCHEME_NONE, so it no longer names the new-PIN step.
  if (*tfScheme == TF_SCHEME_RSA_NEW_PIN) {
    CVLOG(CVLOG_INFO, CVLOG_AUTH, "Server requires new user-entered RSA PIN");
    handle_server_requires_rsa_new_pin(tfMessage, ctx, destination, timeout, rsaState, user, domain, tfStatus);
    *tfScheme = TF_SCHEME_NONE;
  } else {
    reportAuthFailureOr(tfMessage);
  }
}

bool send_rsa_new_pin(SSL* conn, char* destination, int timeout, const char* sysReply, const char* newPin,
                      char* rsaState, const char* user, const char* domain, int* tfScheme, int* tfStatus,
                      char* tfMessage) {
  FormBody body;
  // A system-PIN reply takes precedence when both are given. With neither, nothing is sent and the
  // result is false.
  if (sysReply)
    body.add("sysreply", sysReply);
  else if (newPin)
    body.add("reply", newPin).add("rereply", newPin);
  else
    return false;
  body.add("pstate", rsaState).add("state", "RSANEWPIN").add("username", user).add("domain", domain);
  HttpResPtr res = postToLogin(conn, destination, body.take(), timeout);
  if (!res) return false;
  if (!readRsaAnswer(res.get(), destination, tfScheme, tfStatus, tfMessage, rsaState)) return false;
  // For example, scheme absent (-1) and status 0 give true, while both absent give false. With a
  // null tfScheme only the status counts.
  return (tfScheme && *tfScheme >= 0) || *tfStatus >= 0;
}

int handle_server_requires_rsa_next_token(char* tfMessage, SSL_CTX* ctx, char* destination, SessionToken* tokenOut,
                                          int timeout, char* rsaState, const char* user, const char* domain,
                                          int* tfScheme, int* tfStatus) {
  for (;;) {
    SecretBuffer code;
    SslConnPtr conn = askAndConnect(kNextToken, tfMessage, code, ctx, destination);
    if (!conn) return kLoginFailed;
    // A failed send is only logged: the status decides, and a session that did not come leaves the
    // scheme at 4, which the login refuses.
    if (!send_rsa_next_token(conn.get(), destination, tokenOut, timeout, code.c_str(), rsaState, user, domain,
                             tfScheme, tfStatus, tfMessage))
      CVLOG(CVLOG_ERROR, CVLOG_AUTH, "error sending RSA next token");
    CVLOG(CVLOG_TRACE, CVLOG_AUTH, "%s:%d: tf_auth_status = %d", __func__, __LINE__, *tfStatus);
    // Status 1 asks for another code. 0 lets the login go on, and any other status is reported and
    // fails.
    if (*tfStatus == 1) continue;
    if (*tfStatus == 0) return 1;
    reportAuthFailureOr(tfMessage);
    return kLoginFailed;
  }
}

bool send_rsa_next_token(SSL* conn, char* destination, SessionToken* tokenOut, int timeout, const char* code,
                         char* rsaState, const char* user, const char* domain, int* tfScheme, int* tfStatus,
                         char* tfMessage) {
  // A null code fails before anything is written to the connection.
  if (!code) return false;
  {
    // This one request has always been written by hand: it carries an Accept line and no X-ZN-pda.
    SecretBuffer body = FormBody()
                            .add("nextcode", code)
                            .add("pstate", rsaState)
                            .add("state", "RSANEWPIN")
                            .add("username", user)
                            .add("domain", domain)
                            .take();
    // Content-Length counts only the body. The extra "\r\n" is appended after the body.
    http::RequestText text("POST", "/cgi-bin/userLogin");
    text.header("Accept", "*/*")
        .header("Accept-Language", "en-us")
        .header("Content-Type", "application/x-www-form-urlencoded")
        .header("User-Agent", kCvUserAgent)
        .header("Host", destination)
        .header("Content-Length", std::to_string(body.size()))
        .header("Cache-Control", "no-cache");
    SecretBuffer request = text.finish(body.view());
    request.append("\r\n");
    body.clear();
    // sslWriteAll takes an int length, so larger requests are refused before the cast. The error
    // queue is cleared so this failure does not linger for later OpenSSL calls.
    if (request.size() > INT_MAX || !sslWriteAll(conn, request.data(), static_cast<int>(request.size()))) {
      ERR_clear_error();
      cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "can't write to remote site");
      return false;
    }
  }  // the request, with the code in it, is wiped here
  // awaitAnswer waits up to `timeout` for the appliance to answer before anything is read.
  if (!awaitAnswer(conn, timeout)) return false;

  HttpRes answer;
  // One read into 4096 bytes, at most 4095 of them used. The content is then cut to what arrived,
  // so header lookups see only received bytes.
  answer.content.resize(kNextTokenAnswerSize);
  const int got = cv_ssl_read(conn, answer.content.data(), kNextTokenAnswerSize - 1);
  if (got <= 0) {
    CVLOG(CVLOG_ERROR, CVLOG_AUTH, "failed to read response to the RSA new pin");
    return false;
  }
  answer.content.resize(static_cast<size_t>(got));

  // A geobot block ends the exchange before any other header is read.
  if (stoppedByGeobot(&answer, destination)) return false;
  readPdaRequired(&answer);
  if (!httpResGetHeaderInt(&answer, "X-ZN-tfresult:", tfStatus, false, 0)) {
    CVLOG(CVLOG_ERROR, CVLOG_AUTH, "get_header_value returned NULL for %s", "X-ZN-tfresult:");
    return false;
  }
  readPasswordHeaders(&answer, false);
  bool result = false;
  // The session cookie and "X-ZN-tf:" are read only for status 0. For any other status the result
  // is false, though the status has been stored.
  if (*tfStatus == 0)
    result = fetch_cookie(answer.content.c_str(), tokenOut) == 1 &&
             httpResGetHeaderInt(&answer, "X-ZN-tf:", tfScheme, false, 0);
  // The message is read whatever the result, so the handler can show it next.
  readMessageOrEmpty(&answer, tfMessage, __func__);
  return result;
}

int handle_server_sent_challenge(char* tfMessage, SSL_CTX* ctx, char* destination, SessionToken* tokenOut,
                                 int timeout, char* rsaState, const char* user, const char* domain, int* tfScheme,
                                 int* tfStatus) {
  // Repeats while the status is 1 or the scheme still reads TF_SCHEME_CHALLENGE.
  do {
    SecretBuffer reply;
    SslConnPtr conn = askAndConnect(kChallengeReply, tfMessage, reply, ctx, destination);
    if (!conn) return 0;
    if (!send_challenge_reply(conn.get(), destination, tokenOut, timeout, reply.c_str(), rsaState, user, domain,
                              tfScheme, tfStatus, tfMessage)) {
      CVLOG(CVLOG_ERROR, CVLOG_AUTH, "error sending challenge reply");
      return 0;
    }
    traceSchemeAndStatus(__func__, __LINE__, *tfScheme, *tfStatus);
  } while (*tfStatus == 1 || *tfScheme == TF_SCHEME_CHALLENGE);

  // Fails only when both are non-zero. Status 2 with scheme 0 goes on. Status 0 with scheme 1 also
  // goes on, and a one-time password follows.
  if (*tfStatus != 0 && *tfScheme != 0) {
    reportAuthFailureOr(tfMessage);
    return 0;
  }
  CVLOG(CVLOG_INFO, CVLOG_AUTH, "Challenge(s) answered successfully");
  return 1;
}

bool send_challenge_reply(SSL* conn, char* destination, SessionToken* tokenOut, int timeout, const char* reply,
                          char* rsaState, const char* user, const char* domain, int* tfScheme, int* tfStatus,
                          char* tfMessage) {
  HttpResPtr res = postToLogin(conn, destination,
                               FormBody()
                                   .add("radiusReply", reply)
                                   .add("pstate", rsaState)
                                   .add("state", "RADIUSCHALLENGE")
                                   .add("username", user)
                                   .add("domain", domain)
                                   .take(),
                               timeout);
  if (!res) return false;
  if (!readRsaAnswer(res.get(), destination, tfScheme, tfStatus, tfMessage, rsaState)) return false;
  // The session may open with any answer to a challenge, also one that goes on with a one-time
  // password: without it that exchange would have no session to present.
  if (std::optional<SessionToken> token = get_encrypted_swap_cookie(res.get())) *tokenOut = std::move(*token);
  // Like send_rsa_new_pin's test, but the scheme is always read here.
  return *tfScheme >= 0 || *tfStatus >= 0;
}

// For example, "Set-Cookie: swap=QUJD; path=/" gives the value "QUJD" for fromBase64. "swap=" is
// searched for anywhere after the first "Set-Cookie:", and a null text or null tokenOut gives 0.
int fetch_cookie(const char* answerText, SessionToken* tokenOut) {
  constexpr std::string_view kKey = "swap=";
  const std::string_view text = answerText ? std::string_view(answerText) : std::string_view();
  const size_t line = text.find("Set-Cookie:");
  const size_t key = line == std::string_view::npos ? line : text.find(kKey, line);
  const size_t end = key == std::string_view::npos ? key : text.find(';', key + kKey.size());
  if (end == std::string_view::npos || !tokenOut) {
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:no session cookie found in the answer", __func__);
    return 0;
  }
  // The extracted value is held in a SecretBuffer like the other secrets of these exchanges.
  const SecretBuffer value(text.substr(key + kKey.size(), end - key - kKey.size()));
  std::optional<SessionToken> token = SessionToken::fromBase64(value.c_str(), false);
  if (!token) {
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:the session cookie is empty", __func__);
    return 0;
  }
  *tokenOut = std::move(*token);
  return 1;
}
