#include "tests/support/hook_chain.h"

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

// What Debian's ip-up and ip-down do for the scripts in their directories.
std::string runPartsScript(const char* dir) {
  // Passes pppd's six positional arguments to every script in the directory.
  return std::string("#!/bin/sh\nPATH=/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin\nexport PATH\n") +
         "run-parts " + dir + " --arg=\"$1\" --arg=\"$2\" --arg=\"$3\" --arg=\"$4\" --arg=\"$5\" --arg=\"$6\"\n";
}

void writeScript(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

}  // namespace

HookChain::HookChain(const std::string& fakePppd, Layout layout) : sbin_("/usr/sbin", {"pppd", "corvantis"}) {
  // Each early return leaves ok_ false and sets problem_ to say why.
  if (!sbin_.ok() || !sbin_.addLink("pppd", fakePppd) || !sbin_.addLink("corvantis", CV_CLI_BINARY)) {
    problem_ = "cannot shadow /usr/sbin (not in the namespaces of tests/isolate.sh?)";
    return;
  }
  // A fresh /etc/ppp (the test's own, see tests/isolate.sh) in the default layout, with the
  // options file that ships with the program.
  std::error_code ec;
  // The error_code overloads keep a missing or unremovable entry from throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/etc/ppp", ec))
    std::filesystem::remove_all(entry.path(), ec);
  if (layout == Layout::RunPartsDirectories) {
    for (const char* dir : {"ip-up", "ip-down"}) {
      std::filesystem::create_directories(std::string("/etc/ppp/") + dir + ".d", ec);
      writeScript(std::string("/etc/ppp/") + dir, runPartsScript((std::string("/etc/ppp/") + dir + ".d").c_str()));
    }
  }
  // Runs only after any run-parts layout exists, so the install finds that layout in place.
  const RunResult install = runBinary("/usr/sbin/corvantis", {"-i"});
  if (install.exitCode != 0) {
    problem_ = "corvantis -i failed: " + install.out + install.err;
    return;
  }
  ok_ = true;
}

StandInPppd::StandInPppd(const std::string& planFile, const std::string& plan) : planFile_(planFile) {
  // The plan must be on disk before the fork, since the child reads it at start.
  std::ofstream(planFile_) << plan << "\n";
  int slave = -1;
  if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    // The pseudo-terminal's master stays out of the child, so the line hangs up once this process
    // closes it.
    closefrom(3);
    setenv("CV_FAKE_PPPD_PLAN", planFile_.c_str(), 1);
    execl("/usr/sbin/pppd", "pppd", "call", "sslvpn", "mtu", "1280", "mru", "1280", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(slave);
}

StandInPppd::~StandInPppd() {
  (void)stop();
  if (master_ >= 0) close(master_);
}

std::string StandInPppd::facts() const { return readFile(planFile_ + ".result.1"); }

bool StandInPppd::waitForFact(const std::string& fact) const {
  return cvtest::waitUntil([&] { return facts().find(fact) != std::string::npos; });
}

int StandInPppd::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  const pid_t reaped = waitpid(pid_, &status, 0);
  pid_ = -1;
  // Returns -1 when the child was killed by a signal or could not be reaped.
  return reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
