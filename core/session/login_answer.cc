/*
 * Holds the account facts of the last login and the helpers that read them from an answer's X-ZN
 * headers. It also turns the answer's "swap" cookie into a SessionToken and sends every refused
 * login through reportAuthFailure, so the front end and the log get the same text.
 */
#include "core/session/login_answer.h"

#include <cstring>
#include <string_view>

#include "core/base/front_end.h"
#include "core/base/printable.h"
#include "core/base/unique_fd.h"
#include "core/client/settings.h"
#include "core/client/text_utils.h"
#include "core/log/cvlog.h"
#include "core/profiles/password_protection.h"
#include "core/session/http.h"

int gPwdExpDays = kNoPasswordExpiry;
bool gUserMayChangePassword = false;
bool gPDARequired = false;

namespace {

// The appliance's cookies have always been read into a buffer of this size.
constexpr size_t kSwapCookieBufferSize = 128;
constexpr size_t kPdaStateSize = 128;

constexpr const char* kAuthFailedText = "Authentication failed.";

}  // namespace

void reportAuthFailure(const char* message) {
  // A null text is reported as an empty one, so neither the front end nor printable is handed a
  // null pointer.
  if (!message) message = "";
  frontEnd().notifyAuthFailure(message);
  cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Authentication failure: %s", printable(message).c_str());
}

void reportAuthFailureOr(const char* applianceMessage) {
  // Both a null and an empty appliance message fall back to the fixed text, so the user never sees
  // an empty failure line.
  reportAuthFailure(applianceMessage && applianceMessage[0] != '\0' ? applianceMessage : kAuthFailedText);
}

void reportGeobotBlock(const char* text, const char* destination) {
  reportAuthFailure(text);
  frontEnd().openRemediationPage(destination);
}

void readPasswordHeaders(const HttpRes* res, bool expiryDefault) {
  httpResGetHeaderInt(res, "X-ZN-pwdexpdays:", &gPwdExpDays, expiryDefault, kNoPasswordExpiry);
  // The header reader writes an unsigned char. Seeding it with the current flag and assigning only
  // when the header was found leaves the flag unchanged otherwise.
  unsigned char mayChange = gUserMayChangePassword ? 1 : 0;
  if (httpResGetHeaderBool(res, "X-ZN-maychangepwd:", &mayChange, false, 0)) gUserMayChangePassword = mayChange != 0;
}

void readPdaRequired(const HttpRes* res) {
  char pda[kPdaStateSize] = {};
  // Only the exact text "pdarequired" sets the flag. The zeroed buffer makes an absent header
  // compare unequal.
  if (httpResGetHeaderStr(res, "X-ZN-pda:", pda, sizeof pda) && strcmp(pda, "pdarequired") == 0) gPDARequired = true;
}

std::optional<SessionToken> get_encrypted_swap_cookie(const HttpRes* res) {
  if (!res) return std::nullopt;
  char cookie[kSwapCookieBufferSize] = {};
  if (!httpResGetCookieStr(res, "swap", cookie, sizeof cookie)) return std::nullopt;
  std::optional<SessionToken> token = SessionToken::fromBase64(cookie, true);
  // The cookie text is wiped on both outcomes, decoded or not, before the token is returned.
  secureWipe(cookie, sizeof cookie);
  if (!token) CVLOG(CVLOG_ERROR, CVLOG_AUTH, "%s:the session cookie is empty or could not be protected", __func__);
  return token;
}
