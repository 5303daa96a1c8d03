// The session parameters: after the login the appliance tells the client its routes, DNS servers and
// suffixes, PPP mode and framing, client policies and post-connection scripts. They replace the
// previous session's values in gSettings and the route tables, and are handed to the link-up run
// through the hand-off file.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <string>

#include "core/session/session_token.h"

// Results of get_sslvpn_params (and of applySessionParams).
enum SessionParamsResult : int {
  SESSION_PARAMS_FAILED = 0,
  SESSION_PARAMS_OK = 1,
  SESSION_PARAMS_NO_ROUTES = 4,
  SESSION_PARAMS_REFUSED = 5,
};

inline constexpr const char* kUnsupportedPppModeText =
    "Server requires unsupported PPP sync mode. Try updating your firmware.";

// Fetches the parameters over a new connection, applies them and writes the hand-off file.
// 1 applied and hand-off file written; 4 no remote routes and no tunnel-all mode while `noRoutes`
// is clear; 5 the appliance refused the session (its text, or the unsupported-PPP-mode text, in
// `errorText`); 0 any other failure.
int get_sslvpn_params(SSL_CTX* ctx, char* destination, const SessionToken& token, int noRoutes, int timeout,
                      char* errorText, int errorTextSize);

// The request target; the appliance only sends IPv6 settings to hosts that say they can use them.
[[nodiscard]] std::string sessionParamsTarget(bool supportsIpv6);

// At the start of each connection attempt: the frame encoding goes back to escaped, the DNS servers
// and the appliance's PPP mode are forgotten.
void resetSessionFieldsForAttempt();

// Forgets the previous session's routes and DNS suffixes. Done before anything is fetched, so a
// failed fetch never leaves the last session's routes behind.
void resetSessionParams();

// Applies a raw parameter answer (status line, headers, body) to gSettings and the route tables,
// judged against gClientCapabilities. Returns a SessionParamsResult; writes no file and opens no
// connection. `errorText` (may be null) receives the refusal text for result 5.
[[nodiscard]] int applySessionParams(const char* answer, int noRoutes, char* errorText, int errorTextSize);
