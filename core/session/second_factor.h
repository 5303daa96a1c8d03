// The second factors the appliance may ask for after the login's first answer: a one-time password,
// the three RSA token situations (choose a new PIN, accept a system PIN, give the next token code)
// and a challenge to answer.
//
// Each handler asks the user through the front end (FrontEnd::askSecret, with the appliance's
// current message), opens a fresh checked connection per request and sends one POST. The answer
// state of the login (LoginAnswerState in login.h) is shared by pointer: the texts are
// kLoginTextSize-byte buffers, and each exchange updates the scheme, the status, the message and the
// RSA state from the appliance's answer. An answer header read without a default leaves its field
// unchanged when it is absent. Field values go into the bodies exactly as typed or received: the
// appliance reads them that way.
//
// The user's answers live in SecretBuffers, at most kSecondFactorAnswerMax characters, wiped after
// each use; nothing secret is logged.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

#include "core/base/secret_buffer.h"
#include "core/session/login_answer.h"

inline constexpr size_t kSecondFactorAnswerMax = kLoginTextSize - 1;

// The one-time-password exchange of a login whose first step opened the session with scheme 1:
// asks, sends, and asks again while the appliance wants another code. 1 when the code was accepted
// (or the appliance gave a status this client does not know), 3 when the login fails; every failure
// has been told to the user.
int handle_one_time_password(char* tfMessage, SSL_CTX* ctx, char* destination, const SessionToken& token, int timeout,
                             int* tfStatus);

// POST /cgi-bin/otpLogin with the session cookie. True when the answer was a 200 carrying
// "X-ZN-tfresult:" (stored through tfStatus); the message is stored (emptied when absent). No new
// cookie is read: the session of the first step stays.
bool send_otp_pass(SSL* conn, char* destination, const SessionToken& token, int timeout,
                   const char* code, int* tfStatus, char* tfMessage);

// Scheme 2: the user chooses a new PIN, sent until the appliance stops asking. The login fails
// afterwards in every case: the user logs in again with the new PIN.
void handle_server_requires_rsa_new_pin(char* tfMessage, SSL_CTX* ctx, char* destination, int timeout,
                                        char* rsaState, const char* user, const char* domain, int* tfStatus);

// Scheme 3: the appliance offers a PIN and the user replies, while it keeps asking; when it then
// wants a PIN of the user's own, the new-PIN flow follows. The login fails afterwards in every case.
void handle_server_requires_rsa_sys_pin(char* tfMessage, SSL_CTX* ctx, char* destination, int timeout,
                                        char* rsaState, const char* user, const char* domain, int* tfScheme,
                                        int* tfStatus);

// POST /cgi-bin/userLogin in state RSANEWPIN with the reply to a system PIN (`sysReply`) or a new PIN
// (`newPin`, sent twice); exactly one is given. `tfScheme` may be null (then "X-ZN-tf:" is not read).
// True when the scheme read is 0 or more, or the status is.
bool send_rsa_new_pin(SSL* conn, char* destination, int timeout, const char* sysReply, const char* newPin,
                      char* rsaState, const char* user, const char* domain, int* tfScheme, int* tfStatus,
                      char* tfMessage);

// Scheme 4: the next token code, asked again while the appliance wants another. 1 when the login
// goes on (with the scheme the answer gave), 3 when it fails.
int handle_server_requires_rsa_next_token(char* tfMessage, SSL_CTX* ctx, char* destination, SessionToken* tokenOut,
                                          int timeout, char* rsaState, const char* user, const char* domain,
                                          int* tfScheme, int* tfStatus);

// The next-token request, written by hand in one TLS write, and its answer read once (at most 4095
// bytes). True only when the status is 0, the answer sets the session cookie (stored through
// tokenOut) and carries "X-ZN-tf:".
bool send_rsa_next_token(SSL* conn, char* destination, SessionToken* tokenOut, int timeout, const char* code,
                         char* rsaState, const char* user, const char* domain, int* tfScheme, int* tfStatus,
                         char* tfMessage);

// Scheme 5: a challenge, answered while the appliance sends more. 1 when the login goes on with the
// scheme now stored (a one-time password may follow), 0 when it fails.
int handle_server_sent_challenge(char* tfMessage, SSL_CTX* ctx, char* destination, SessionToken* tokenOut,
                                 int timeout, char* rsaState, const char* user, const char* domain, int* tfScheme,
                                 int* tfStatus);

// POST /cgi-bin/userLogin in state RADIUSCHALLENGE. A session cookie in the answer is stored through
// tokenOut whatever the scheme. True when the scheme or the status read is 0 or more.
bool send_challenge_reply(SSL* conn, char* destination, SessionToken* tokenOut, int timeout, const char* reply,
                          char* rsaState, const char* user, const char* domain, int* tfScheme, int* tfStatus,
                          char* tfMessage);

// The session cookie of a raw answer text: after "Set-Cookie:", the value of "swap=" up to a ";"
// that must follow it, Base64-decoded and protected (all its decoded bytes). 1 when stored through
// tokenOut; 0 when there is none, or it decodes to nothing.
int fetch_cookie(const char* answerText, SessionToken* tokenOut);
