// Telling the appliance which conditions failed, reading back its verdict, and writing the
// readable failure report into the log.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class SessionToken;

inline constexpr size_t kEpcLastMsgSize = 1024;
// The text the appliance sent with its last verdict; empty when none. Cleared by each EPC check,
// written by getEpcCheckResult; owned by endpoint control.
extern char gEpcLastMsg[kEpcLastMsgSize];

enum EpcVerdict : int {
  EPC_VERDICT_UNKNOWN = -1,
  EPC_VERDICT_PASS = 0,
  EPC_VERDICT_BLOCK = 1,
  EPC_VERDICT_QUARANTINE = 2,
};

// Reports both failure lists (null counts as empty) over a new connection and returns the verdict:
// EPC_VERDICT_*. A connection, write or read failure is a block; an appliance that does not answer
// within `timeoutSeconds`, or answers without a verdict, passes.
int getEpcCheckResult(SSL_CTX* ctx, const char* host, const SessionToken& token,
                      const char* allowFailures, const char* denyFailures, int timeoutSeconds);

// The appliance's message when it sent one (printed and logged at `priority`); otherwise one line
// per failed condition of both lists, in the form gEpcLogDetail asks for, logged at warn.
void logEpcFailedDetail(const char* allowFailures, const char* denyFailures, int priority);

namespace epc {

// The query of the report: whether any condition failed, then the URL-encoded lists.
[[nodiscard]] std::string reportQuery(const char* allowFailures, const char* denyFailures);

struct VerdictAnswer {
  int verdict = EPC_VERDICT_PASS;
  std::optional<std::string> message;
};
// Reads the verdict and its message out of the first block of the appliance's answer.
[[nodiscard]] VerdictAnswer parseVerdictAnswer(std::string_view block);

}  // namespace epc
