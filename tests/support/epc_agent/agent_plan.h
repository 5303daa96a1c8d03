// The test agent's behaviour, read on every call from the file "test-agent-plan" beside the agent
// (so a test controls it per installed package, whatever environment the agent runs in), and the
// record of every call, appended to "test-agent-calls" in the same directory.
//
// Plan lines:
//   holds TEXT          a condition whose text contains TEXT holds
//   exit N TEXT         the program exits with status N for a condition containing TEXT
//   signal TEXT         the program kills itself for a condition containing TEXT
//   osinfo KIND TEXT    GetOsInfo(KIND) answers TEXT (kinds without a line fail)
//   env NAME            each call also records "env NAME=<value>" ("<unset>" when it is not set)
//   fds                 each call also records "fds <open descriptors above 2>"
// Call lines: "<lib|prog> uid=<real uid> <condition or 'osinfo KIND'>".
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace test_agent {

inline constexpr const char* kPlanFile = "test-agent-plan";
inline constexpr const char* kCallsFile = "test-agent-calls";

struct PlanLine {
  std::string verb;
  std::string argument;  // N or KIND
  std::string text;
};

inline std::vector<PlanLine> readPlan(const std::string& dir) {
  std::vector<PlanLine> plan;
  std::ifstream in(dir + "/" + kPlanFile);
  for (std::string line; std::getline(in, line);) {
    PlanLine p;
    const size_t space = line.find(' ');
    p.verb = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (p.verb == "exit" || p.verb == "osinfo") {
      const size_t second = rest.find(' ');
      p.argument = rest.substr(0, second);
      rest = second == std::string::npos ? "" : rest.substr(second + 1);
    }
    p.text = rest;
    plan.push_back(std::move(p));
  }
  return plan;
}

inline bool holds(const std::vector<PlanLine>& plan, std::string_view condition) {
  for (const PlanLine& p : plan)
    if (p.verb == "holds" && condition.find(p.text) != std::string_view::npos) return true;
  return false;
}

inline void recordCall(const std::string& dir, const char* who, std::string_view what) {
  if (FILE* f = fopen((dir + "/" + kCallsFile).c_str(), "a")) {
    fprintf(f, "%s uid=%u %.*s\n", who, static_cast<unsigned>(getuid()), static_cast<int>(what.size()), what.data());
    fclose(f);
  }
}

// The descriptors this process holds besides the standard streams, in ascending order.
inline std::string openDescriptors() {
  std::vector<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) {
      const int fd = atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > 2 && fd != dirfd(d)) fds.push_back(fd);
    }
    closedir(d);
  }
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : " ") + std::to_string(fd);
  return out;
}

// The call and what else the plan asks about.
inline void recordCallAndEnvironment(const std::string& dir, const std::vector<PlanLine>& plan, const char* who,
                                     std::string_view what) {
  const std::string descriptors = openDescriptors();
  recordCall(dir, who, what);
  for (const PlanLine& p : plan)
    if (p.verb == "fds") recordCall(dir, "fds", descriptors);
  for (const PlanLine& p : plan) {
    if (p.verb != "env") continue;
    const char* value = getenv(p.text.c_str());
    recordCall(dir, "env", p.text + "=" + (value ? value : "<unset>"));
  }
}

inline std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace test_agent
