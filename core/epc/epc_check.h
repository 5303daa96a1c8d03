// The endpoint-control check: once per connection attempt after the login, and again at intervals
// during the session when the appliance asks for it. Asks the appliance for its agent, installs or
// updates it, fetches the policy, judges it, reports and turns the appliance's verdict into a result.
#pragma once

#include <openssl/types.h>

#include <cstddef>

class SessionToken;

enum EpcCheckResult : int {
  // Also: the appliance does no EPC, the policy could not be fetched, or the verdict was unknown.
  EPC_CHECK_PASS = 0,
  EPC_CHECK_NOT_EVALUABLE = 1,
  EPC_CHECK_BLOCKED = 2,
  EPC_CHECK_INSTALL_FAILED = 3,
  EPC_CHECK_QUARANTINE = 4,
};

// The whole check; an EpcCheckResult.
int EpcCheck(SSL_CTX* ctx, const char* host, const SessionToken& token, int timeoutSeconds);

// Judges the policy held now, reports to the appliance and maps its verdict: EPC_CHECK_PASS,
// _NOT_EVALUABLE, _BLOCKED or _QUARANTINE.
int DoEpcCheck(SSL_CTX* ctx, const char* host, const SessionToken& token, int timeoutSeconds);

// After a passed check: starts the repeating real-time timer whose expiry runs the recurring check,
// when the appliance asked for one (gEpcRecurringMode with a positive gEpcRecurringPeriod).
void armEpcRecurringTimer();

// The recurring check, run in its own child process: a new TLS context, the appliance's current
// policy and DoEpcCheck against gSettings.serverAddress. The status the child ends with.
int runRecurringEpcCheck(const SessionToken& token);
