// What an answer of the login conversation says (the first answer and those of the second-factor
// exchanges that follow it) and how a refused login is told to the user. Shared by the login, the
// second factors and the device registration.
#pragma once

#include <cstddef>
#include <optional>

#include "core/base/secret_buffer.h"
#include "core/session/session_token.h"

struct HttpRes;

inline constexpr size_t kLoginTextSize = 255;  // appliance texts of one login answer
inline constexpr int kNoPasswordExpiry = 2147483647;  // gPwdExpDays when no expiry was announced

// The account facts of the last login: written by the login's answers and those of the exchanges
// that follow it in the same login (readPasswordHeaders, readPdaRequired); the login resets the
// first two when it starts and the driver clears gPDARequired before it. They keep their values
// until the next login; the front ends only read them.
extern int gPwdExpDays;  // days until the password expires; kNoPasswordExpiry when not announced
extern bool gUserMayChangePassword;
extern bool gPDARequired;

// Values of X-ZN-tf: which second factor the appliance wants.
enum TwoFactorScheme : int {
  TF_SCHEME_NONE = 0,
  TF_SCHEME_OTP = 1,
  TF_SCHEME_RSA_NEW_PIN = 2,
  TF_SCHEME_RSA_SYS_PIN = 3,
  TF_SCHEME_RSA_NEXT_TOKEN = 4,
  TF_SCHEME_CHALLENGE = 5,
};

// What one login answer said, shared with the second-factor exchanges that follow it.
struct LoginAnswerState {
  int tf_auth_scheme = 0;
  int tf_auth_status = 0;
  char tf_auth_message[kLoginTextSize] = {};
  char rsa_state[kLoginTextSize] = {};
  char geobotMessage[kLoginTextSize] = {};
};

// The session token from the answer's "swap" cookie; nullopt when there is none or it decodes to
// nothing.
[[nodiscard]] std::optional<SessionToken> get_encrypted_swap_cookie(const HttpRes* res);

// The one way a login failure is told to the user: the front end is notified with the text, then
// "Authentication failure: <message>" is printed and logged (the text as data, with the characters
// that could drive a terminal masked).
void reportAuthFailure(const char* message);
// reportAuthFailure with the appliance's message, or "Authentication failed." when it gave none.
void reportAuthFailureOr(const char* applianceMessage);
// A geo-IP or botnet block (a non-empty "X-ZN-geobot:" text): reported as an authentication failure,
// then the front end offers the appliance's page where the user can clear it.
void reportGeobotBlock(const char* text, const char* destination);

// The account headers an authentication answer may carry. "X-ZN-pwdexpdays:" sets gPwdExpDays (to
// kNoPasswordExpiry when absent and `expiryDefault`, else it stays) and "X-ZN-maychangepwd:" sets
// gUserMayChangePassword (it stays when absent).
void readPasswordHeaders(const HttpRes* res, bool expiryDefault);
// "X-ZN-pda: pdarequired" sets gPDARequired; nothing clears it.
void readPdaRequired(const HttpRes* res);
