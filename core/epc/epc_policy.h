// The appliance's endpoint-control policy: its allow and deny profile lists and the four settings
// that come with them, fetched once per connection attempt after the login.
//
// State owned by endpoint control (process-wide, written only by the thread that runs the
// connection; a recurring check's child works on its own copy):
//   gEpcAllowProfiles, gEpcDenyProfiles   malloc'd lists as the appliance sent them, or null; freed by
//                                         every download and by the end of the EPC check
//   gEpcRecurringMode, gEpcRecurringPeriod whether and every how many minutes the check recurs
//   gEpcShowCustomMsg                     a blocked user is shown the appliance's quarantine page
//   gEpcLogDetail                         failed conditions are logged in the detailed form
// The four integers keep their values for the session; the connection driver reads the recurring
// pair after a passed check.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class SessionToken;

extern char* gEpcAllowProfiles;
extern char* gEpcDenyProfiles;
extern int gEpcRecurringMode;
extern int gEpcRecurringPeriod;
extern int gEpcShowCustomMsg;
extern int gEpcLogDetail;

// Fetches the policy over a new connection. 0 done (the state holds whatever the answer carried,
// possibly nothing); 1 failed: no connection, the certificate was not accepted, or an answer
// without content.
int getEpcProfiles(SSL_CTX* ctx, const char* host, const SessionToken& token, int timeoutSeconds);

// Frees both lists (they become null).
void epcFreeProfiles();

namespace epc {

struct Policy {
  std::optional<std::string> allow{};
  std::optional<std::string> deny{};
  int recurringMode = 0;
  int recurringPeriod = 0;
  int logDetail = 0;
  int showCustomMsg = 0;
};

// Reads the policy headers out of a whole raw answer (status line, headers, body). For each header
// only its first occurrence counts; a missing, empty or unterminated value leaves the default.
[[nodiscard]] Policy parsePolicy(std::string_view answer);

// Resets the state (lists freed, settings 0) and stores `policy` in it.
void storePolicy(const Policy& policy);

}  // namespace epc
