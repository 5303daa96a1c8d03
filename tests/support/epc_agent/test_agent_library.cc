// The tests' stand-in for the appliance's agent library (libCorvantisEpc.so): Evaluate and
// GetOsInfo answer as the plan beside the library says (agent_plan.h).
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/epc_agent/agent_plan.h"

namespace {

std::string ownDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ownDirectory), &info) == 0 || !info.dli_fname) return ".";
  return test_agent::dirOf(info.dli_fname);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int Evaluate(const char* condition) {
  const std::string dir = ownDirectory();
  const auto plan = test_agent::readPlan(dir);
  test_agent::recordCallAndEnvironment(dir, plan, "lib", condition ? condition : "");
  return test_agent::holds(plan, condition ? condition : "") ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) int GetOsInfo(int kind, char** text) {
  const std::string dir = ownDirectory();
  test_agent::recordCall(dir, "lib", "osinfo " + std::to_string(kind));
  for (const test_agent::PlanLine& p : test_agent::readPlan(dir)) {
    if (p.verb == "osinfo" && p.argument == std::to_string(kind)) {
      *text = strdup(p.text.c_str());
      return 1;
    }
  }
  return 0;
}
