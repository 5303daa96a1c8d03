// For test appliances that run as programs of their own (the demo's, the Java tests'): stopping
// when the client has gone, waiting for what the client should do, and reporting what it did.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/test_appliance.h"

namespace cvtest {

namespace appliance_report_internal {
inline std::atomic<bool> gStop{false};
inline void onStop(int /*signal*/) { gStop.store(true); }
}  // namespace appliance_report_internal

// SIGTERM or SIGINT: stop waiting and report what was seen so far.
inline void stopOnSignals() {
  struct sigaction sa {};
  sa.sa_handler = appliance_report_internal::onStop;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGTERM, SIGINT}) sigaction(s, &sa, nullptr);
}
inline bool stopRequested() { return appliance_report_internal::gStop.load(); }

// Polls `done` (which may itself block briefly) until it holds, the deadline passes or a stop signal
// came; its last answer.
template <class Done>
bool waitUntil(Done done, std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    if (stopRequested() || std::chrono::steady_clock::now() >= deadline) return done();
    usleep(20000);
  }
  return true;
}

inline void appendLine(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << "\n";
}

// The request line of a recorded request, or "(no request)".
inline std::string requestLine(const RecordedRequest& r) {
  return r.head.empty() ? "(no request)" : r.head.substr(0, r.head.find("\r\n"));
}

// Prints the checked facts, each marked "ok" or "NO", and remembers whether all of them held.
class Report {
 public:
  void line(const std::string& text) { printf("    %s\n", text.c_str()); }
  void check(bool ok, const std::string& text) {
    printf("  %s %s\n", ok ? "ok " : "NO ", text.c_str());
    allOk_ = allOk_ && ok;
  }
  [[nodiscard]] bool allOk() const { return allOk_; }

 private:
  bool allOk_ = true;
};

}  // namespace cvtest
