// The password change: the user's old and new password sent to the appliance with the user name
// and domain alone (no session cookie). The GUI starts it through the Java bridge; the command line
// offers it when the login says the password expires or has expired and the user may change it.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

#include "core/base/front_end.h"

struct HttpRes;

inline constexpr size_t kPasswordChangeMessageSize = 255;

// Sends the change: 0 when the appliance changed the password, non-zero otherwise (1 for every
// failure of the client's own, else the appliance's "X-PWD-change:" value). Without `conn` it makes
// its own context (gCipher) and connection and releases both; a connection given stays the
// caller's. The answer waits up to gTimeout seconds. `messageOut`, when not null, is a
// kPasswordChangeMessageSize-byte buffer for the appliance's message or the client's own; it is left
// alone when no connection could be made. The passwords are plain texts.
int send_pass_change(SSL* conn, const char* destination, const char* user, const char* domain,
                     const char* oldPassword, const char* newPassword, char* messageOut);

// Releases what send_pass_change opened: the connection only together with its own context
// (`ownCtx`), and the answer.
void send_pass_change_ssl_cleanup(SSL_CTX* ownCtx, SSL* conn, HttpRes* res);

// Returned by changePassword when no connection to the appliance was accepted.
inline constexpr int kPasswordChangeNoConnection = -1;

// One change on a fresh connection of `ctx` whose certificate the check accepts (or, with a null
// `ctx`, on send_pass_change's own): send_pass_change's result, or kPasswordChangeNoConnection with
// "error verifing server's certificate" logged.
int changePassword(SSL_CTX* ctx, const char* destination, const char* user, const char* domain,
                   const char* oldPassword, const char* newPassword, char* messageOut);

// The exchange behind FrontEnd::offerPasswordChange: each call makes one change with changePassword
// on `ctx` (which must outlive the offer) for this destination and account, and hands back its
// result and message. The front end sees the passwords it collected, never a TLS object.
[[nodiscard]] FrontEnd::PasswordChange passwordChangeExchange(SSL_CTX* ctx, std::string destination, std::string user,
                                                              std::string domain);
