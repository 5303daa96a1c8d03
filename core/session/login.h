// The login conversation with the appliance and the session token it yields (session_token.h),
// and the logout. The connection driver keeps the token for one connection attempt.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <optional>

#include "core/base/secret_buffer.h"
#include "core/session/login_answer.h"
#include "core/session/session_token.h"

// Results of loginToSslvpn.
enum LoginResult : int {
  LOGIN_OK = 1,
  LOGIN_FAILED = 3,  // already told to the user
  // The user changed the expired password during the login: the front end must start over with
  // the new one (the command line ends, asking the user to relaunch it).
  LOGIN_RELAUNCH = 4,
};

// Logs in (a LoginResult): 1 logged in, with the session token stored through `tokenOut`
// (replacing what it held). `encryptedPassword` is the password protected with protectSecret.
// `sessionId`, when not null, is the Base64 text of an existing session's token
// used instead of a login request. `timeout` is in seconds (gSessionTimeout).
int loginToSslvpn(SSL_CTX* ctx, char* destination, char* user, char* encryptedPassword,
                  size_t encryptedPasswordLength, char* domain, char* sessionId, SessionToken* tokenOut,
                  int timeout);

// Sends the login request on `conn` and fills every output the answer carries (the texts are
// kLoginTextSize-byte buffers); gPwdExpDays, gUserMayChangePassword and gPDARequired are set from
// it. 1 when the answer set a session cookie (then stored through `tokenOut`), else 0.
int get_sslvpn_cookie(SSL* conn, char* destination, char* user, char* encryptedPassword,
                      size_t encryptedPasswordLength, char* domain, SessionToken* tokenOut, int timeout, int* tfScheme,
                      char* tfMessage, int* tfStatus, char* rsaState, char* geobotMessage);


// Ends the session: 1 when the appliance answered 200, else 0.
int send_logout_command(SSL* conn, char* destination, const SessionToken& token, int timeout);

// False, told to the user, when the destination, user name, encrypted password or domain is missing.
bool checkLoginCredentials(const char* destination, const char* user, const char* encryptedPassword,
                           size_t encryptedPasswordLength, const char* domain);

namespace login_internal {

// Reads what one login answer says into the outputs (texts of kLoginTextSize bytes), and into
// gPwdExpDays, gUserMayChangePassword and gPDARequired.
void readLoginAnswer(const HttpRes* res, int* tfScheme, char* tfMessage, int* tfStatus, char* rsaState,
                     char* geobotMessage);

}  // namespace login_internal
