// The host side of pppd's hook runs, inside the test's private namespaces (tests/isolate.sh):
// /usr/sbin is shadowed so that /usr/sbin/pppd is the stand-in pppd and /usr/sbin/corvantis this
// build's program, and "corvantis -i" has installed the route script, the hook lines and pppd's
// options file in the private /etc/ppp, emptied first. A link the stand-in brings up (its ipup step) then runs the
// real chain: /etc/ppp/ip-up, the route script, "corvantis -n"; at its end ip-down, the cleanup
// script, "corvantis -c".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "tests/support/netns.h"

class HookChain {
 public:
  // The layouts of pppd's scripts: hook lines in /etc/ppp/ip-up and ip-down, or (as Debian ships
  // them) ip-up and ip-down that run everything in /etc/ppp/ip-up.d and ip-down.d with run-parts.
  enum class Layout { HookLines, RunPartsDirectories };
  explicit HookChain(const std::string& fakePppd, Layout layout = Layout::HookLines);
  HookChain(const HookChain&) = delete;
  HookChain& operator=(const HookChain&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  // Makes /usr/sbin/pppd another program (a test's broken pppd, say).
  bool usePppd(const std::string& program) { return sbin_.addLink("pppd", program); }
  // Puts a stand-in program (a script) at /usr/sbin/<name>.
  bool addProgram(const std::string& name, const std::string& script) { return sbin_.addExecutable(name, script); }
  // What went wrong when not ok.
  [[nodiscard]] const std::string& problem() const { return problem_; }

 private:
  ShadowDir sbin_;
  bool ok_ = false;
  std::string problem_;
};

// The stand-in pppd as a child of this process on a new pseudo-terminal, started as the client
// starts pppd ("pppd call sslvpn mtu 1280 mru 1280"), playing `plan` (one line of steps, see
// tests/support/fake_pppd). Stopped with SIGTERM and reaped when the object goes.
class StandInPppd {
 public:
  StandInPppd(const std::string& planFile, const std::string& plan);
  ~StandInPppd();
  StandInPppd(const StandInPppd&) = delete;
  StandInPppd& operator=(const StandInPppd&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The facts the stand-in noted so far.
  [[nodiscard]] std::string facts() const;
  bool waitForFact(const std::string& fact) const;
  // SIGTERM, then waits for it to run its link-down and end; its exit status, or -1.
  int stop();

 private:
  std::string planFile_;
  pid_t pid_ = -1;
  int master_ = -1;
};
