// Runs a program as a child process with a chosen command line, environment and standard input, and
// captures its standard output, standard error and exit status. For black-box tests of the real
// binaries: a test can run one to completion (runBinary) or keep it running, wait for it to print
// something and look at it meanwhile (ChildProcess).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/wait_until.h"

struct RunOptions {
  // Applied over this process's environment in order: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Written to the child's standard input (a pipe), which is then closed. runBinary only; a
  // ChildProcess keeps its input open until closeStdin() or wait().
  std::string stdinData;
  // When >= 0 the child's standard input is this descriptor (a pseudo-terminal, say) instead of a
  // pipe; the caller keeps ownership.
  int stdinFd = -1;
  // The child (and its process group) is killed when it runs longer or prints more than this.
  std::chrono::milliseconds timeout{30000};
  size_t outputLimit = 1 << 20;
};

struct RunResult {
  std::string out;
  std::string err;
  int exitCode = -1;  // when the child exited normally
  int termSignal = 0;  // when a signal ended it
  bool timedOut = false;
  bool outputLimitHit = false;
  [[nodiscard]] bool exited() const { return exitCode >= 0; }
};

class ChildProcess {
 public:
  // Starts `path` with argv[0] = path and then `args`.
  ChildProcess(const std::string& path, const std::vector<std::string>& args, const RunOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool started() const { return pid_ > 0; }

  // Writes to the child's standard input; false when it cannot take it (closed, or no pipe).
  bool writeStdin(std::string_view data);
  void closeStdin();

  // Collects output until `needle` appears in standard output or standard error, the child closes
  // both, or `timeout` passes. True when it appeared.
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout = cvtest::kPatience);

  [[nodiscard]] const std::string& out() const { return result_.out; }
  [[nodiscard]] const std::string& err() const { return result_.err; }

  // Closes standard input, collects the rest of the output and reaps the child (killing it after
  // the options' timeout).
  RunResult wait();

 private:
  // Reads whatever is ready within `budget`; false once both outputs are closed.
  bool pump(std::chrono::milliseconds budget);
  void killGroup();

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  RunOptions options_;
  std::chrono::steady_clock::time_point started_;
  RunResult result_;
  bool reaped_ = false;
};

// The argument and environment vectors for execve: argv[0] = path, then `args`; this process's
// environment with the options' changes. Built before fork, so the child only calls exec-safe
// functions.
class ExecArgs {
 public:
  ExecArgs(const std::string& path, const std::vector<std::string>& args, const RunOptions& options);
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;
  [[nodiscard]] char* const* argv() const { return argv_.data(); }
  [[nodiscard]] char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

RunResult runBinary(const std::string& path, const std::vector<std::string>& args, const RunOptions& options = {});
