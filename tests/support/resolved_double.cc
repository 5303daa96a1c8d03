#include "tests/support/resolved_double.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kCallsPath = "/tmp/resolvectl.calls";
constexpr const char* kFailPath = "/tmp/resolvectl.fail";

// Brackets around each argument show how the shell split the command line.
constexpr const char* kStandIn =
    "#!/bin/sh\n"
    "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> /tmp/resolvectl.calls\n"
    "if [ -f /tmp/resolvectl.fail ] && grep -qxF -- \"$1\" /tmp/resolvectl.fail; then exit 1; fi\n"
    "exit 0\n";

}  // namespace

ResolvedDouble::ResolvedDouble() : bin_("/usr/bin") {
  // Outside the isolated namespaces nothing is written, and ok_ stays false.
  if (!isolated() || !bin_.ok()) return;
  {
    std::ofstream out("/usr/bin/resolvectl");
    out << kStandIn;
    // The inner block closes the stream, flushing the script, before chmod makes it executable.
    if (!out) return;
  }
  clearCalls();
  failNothing();
  ok_ = chmod("/usr/bin/resolvectl", 0755) == 0 && useStub();
}

ResolvedDouble::~ResolvedDouble() {
  struct stat st;
  if (lstat("/etc/resolv.conf", &st) == 0 && S_ISLNK(st.st_mode)) (void)unlink("/etc/resolv.conf");
  std::error_code ec;
  std::filesystem::remove_all("/run/systemd", ec);
  clearCalls();
  failNothing();
}

bool ResolvedDouble::useStub() {
  std::error_code ec;
  std::filesystem::create_directories("/run/systemd/resolve", ec);
  {
    std::ofstream out(kStubPath);
    out << kStubText;
    if (!out) return false;
  }
  (void)unlink("/etc/resolv.conf");
  return symlink("../run/systemd/resolve/stub-resolv.conf", "/etc/resolv.conf") == 0;
}

std::string ResolvedDouble::calls() const { return readFile(kCallsPath); }

void ResolvedDouble::clearCalls() { (void)unlink(kCallsPath); }

void ResolvedDouble::failOn(const std::string& subcommand) {
  std::ofstream(kFailPath, std::ios::app) << subcommand << "\n";
}

void ResolvedDouble::failNothing() { (void)unlink(kFailPath); }
