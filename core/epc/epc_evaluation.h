// Judging the appliance's policy on this host: condition by condition through the agent, combined
// into per-profile results and a failure list per profile list.
//
// A profile list is "{" profiles "}", each profile "name:[literal;literal;...]", two profiles
// separated by "|". An allow profile (mode 0) says what the host must have, a deny profile (mode 1)
// what it must not have. The failure list has the same shape and holds, per evaluated profile, the
// literals that failed (allow) or matched (deny), each as received and followed by ";".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/unique_fd.h"

// Non-zero: every condition goes to the agent library (set per check by the orchestration).
extern int gEPCNewAgentSupport;

enum EpcListResult : int {
  EPC_LIST_PASSED = 0,
  EPC_LIST_NOT_EVALUABLE = 1,
  EPC_LIST_FAILED = 2,
};

// EPC_LIST_* for a whole list; the failure list is stored through `failureList` unless the list is
// null, empty or has no "{" before its last "}" (then 0 and nothing stored).
int epcCheckProfiles(const char* list, int mode, MallocPtr<char>* failureList);

// 1 the profile failed (allow) or matched (deny); 0 otherwise; -1 a condition could not be judged.
// The recorded literals are stored through `recorded`.
int epcCheckProfile(const char* conditions, int mode, MallocPtr<char>* recorded);

namespace epc {

// Judges one decoded literal: 0 holds, 1 does not, -1 cannot be judged.
using LiteralJudge = std::function<int(const char* decodedLiteral)>;

// The agents as the policy chooses them: the library for everything when gEPCNewAgentSupport is set
// or the condition is not an OPSWAT one, otherwise the first-generation program.
[[nodiscard]] int judgeWithAgent(const char* decodedLiteral);

// The evaluation with `judge` in place of the agents.
[[nodiscard]] int checkProfiles(std::string_view list, int mode, std::string& failureList, bool& stored,
                                const LiteralJudge& judge);
[[nodiscard]] int checkProfile(std::string_view conditions, int mode, std::string& recorded, const LiteralJudge& judge);

}  // namespace epc
