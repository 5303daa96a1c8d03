// What the exchanges that follow the login's first answer have in common: each runs on a fresh
// connection that the certificate check accepted, and most present the session cookie.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

#include "core/base/ossl_ptr.h"
#include "core/session/session_token.h"

struct HttpReq;

// A new connection to `destination` whose certificate ValidateServerCertificate accepted (not
// leniently); null otherwise, with "error verifing server's certificate" logged.
[[nodiscard]] SslConnPtr openCheckedConnection(SSL_CTX* ctx, char* destination);

// Adds cookie "swap" with the cookie form of the session token. False, logged, when the token
// cannot be read (or is empty); the cookie text is wiped before this returns.
[[nodiscard]] bool addSessionCookie(HttpReq* req, const SessionToken& token);
