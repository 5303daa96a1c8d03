// The tests' stand-in for the first-generation agent program "epcagent": run as
// "epcagent -t -l CONDITION", it exits 1 when the condition holds and 2 when it does not, or as
// the plan beside the program says (agent_plan.h).
#include <csignal>
#include <cstdlib>
#include <string>

#include "tests/support/epc_agent/agent_plan.h"

int main(int argc, char** argv) {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string dir = test_agent::dirOf(n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("."));
  if (argc != 4 || std::string(argv[1]) != "-t" || std::string(argv[2]) != "-l") {
    test_agent::recordCall(dir, "prog", "bad arguments");
    return 3;
  }
  const std::string condition = argv[3];
  const auto plan = test_agent::readPlan(dir);
  test_agent::recordCallAndEnvironment(dir, plan, "prog", condition);
  for (const test_agent::PlanLine& p : plan) {
    if (condition.find(p.text) == std::string::npos) continue;
    if (p.verb == "exit") return atoi(p.argument.c_str());
    if (p.verb == "signal") raise(SIGKILL);
  }
  return test_agent::holds(plan, condition) ? 1 : 2;
}
