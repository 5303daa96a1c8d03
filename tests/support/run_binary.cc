/*
 * Launches a program with pipes on its standard streams and collects what it prints. ExecArgs
 * builds argv and envp before the fork, and the ChildProcess constructor forks the program into a
 * process group of its own, wired to the pipes. pump polls stdout and stderr into result_, closes
 * each pipe at its end and kills the group once outputLimit is passed. waitForOutput and wait
 * drive pump until a needle shows, both pipes close or the deadline passes; wait then reaps the
 * child, and runBinary does all of this in one call.
 */
#include "tests/support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>

extern char** environ;

namespace {

// The variables are merged in a std::map, so envp comes out sorted by name and a later change to a
// name wins: env {{"A","1"},{"A",nullopt}} leaves no A. Entries without '=' are dropped.
std::vector<std::string> buildEnvironment(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : options.env) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

using Clock = std::chrono::steady_clock;

// Resetting to -1 makes a second close a no-op, which the destructor relies on after pump has
// closed a pipe.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

ExecArgs::ExecArgs(const std::string& path, const std::vector<std::string>& args, const RunOptions& options)
    : strings_{path}, env_(buildEnvironment(options)) {
  strings_.insert(strings_.end(), args.begin(), args.end());
  for (auto& a : strings_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args, const RunOptions& options)
    : options_(options), started_(Clock::now()) {
  // A child that stops reading its input must fail our write, not kill the test.
  signal(SIGPIPE, SIG_IGN);

  // in[] stays -1 when the caller supplies stdinFd, so the later close of in[0] and stdinFd_ =
  // in[1] leave nothing to close.
  int in[2] = {-1, -1}, out[2], err[2];
  if ((options.stdinFd < 0 && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0)
    return;

  ExecArgs exec(path, args, options);
  int childIn = options.stdinFd >= 0 ? options.stdinFd : in[0];

  pid_ = fork();
  if (pid_ == 0) {
    // A process group of its own lets killGroup reach the program's descendants through
    // kill(-pid).
    setpgid(0, 0);
    // An ignored SIGPIPE would survive execve, so the program gets the default back.
    signal(SIGPIPE, SIG_DFL);
    dup2(childIn, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execve(path.c_str(), exec.argv(), exec.envp());
    _exit(127);
  }
  // The parent closes the child's ends so that end of file arrives once the child and its
  // descendants close theirs.
  if (in[0] >= 0) close(in[0]);
  close(out[1]);
  close(err[1]);
  stdinFd_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  // When fork failed, the parent's ends are closed too, and started() reports false.
  if (pid_ < 0) {
    closeFd(stdinFd_);
    closeFd(outFd_);
    closeFd(errFd_);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    killGroup();
    waitpid(pid_, nullptr, 0);
  }
  closeFd(stdinFd_);
  closeFd(outFd_);
  closeFd(errFd_);
}

void ChildProcess::killGroup() {
  if (pid_ <= 0 || reaped_) return;
  // The pid itself is killed as well, since the group may not exist yet if the child has not
  // reached setpgid.
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
}

bool ChildProcess::writeStdin(std::string_view data) {
  while (stdinFd_ >= 0 && !data.empty()) {
    ssize_t n = write(stdinFd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  // False also when no pipe was made because the caller supplied stdinFd.
  return stdinFd_ >= 0;
}

void ChildProcess::closeStdin() { closeFd(stdinFd_); }

bool ChildProcess::pump(std::chrono::milliseconds budget) {
  struct pollfd fds[2];
  int* owners[2];
  std::string* sinks[2];
  int count = 0;
  if (outFd_ >= 0) {
    fds[count] = {outFd_, POLLIN, 0};
    owners[count] = &outFd_;
    sinks[count++] = &result_.out;
  }
  if (errFd_ >= 0) {
    fds[count] = {errFd_, POLLIN, 0};
    owners[count] = &errFd_;
    sinks[count++] = &result_.err;
  }
  if (count == 0) return false;
  int ready = poll(fds, static_cast<nfds_t>(count), static_cast<int>(budget.count()));
  // A poll timeout is not an end: the pipes are still open, so true.
  if (ready <= 0) return true;
  for (int i = 0; i < count; ++i) {
    // POLLHUP and POLLERR are read too; the read then returns 0 or fails, and that pipe is closed.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[4096];
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closeFd(*owners[i]);
      continue;
    }
    sinks[i]->append(buffer, static_cast<size_t>(n));
    // The limit applies to both streams together: with the default 1 << 20, 600000 bytes on stdout
    // plus 500000 on stderr already passes it.
    if (result_.out.size() + result_.err.size() > options_.outputLimit) {
      result_.outputLimitHit = true;
      killGroup();
    }
  }
  return outFd_ >= 0 || errFd_ >= 0;
}

bool ChildProcess::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (result_.out.find(needle) != std::string::npos || result_.err.find(needle) != std::string::npos) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !pump(std::min(left, std::chrono::milliseconds(100)))) {
      // One last check after the deadline or after both pipes closed, since the final pump may
      // have added the needle.
      return result_.out.find(needle) != std::string::npos || result_.err.find(needle) != std::string::npos;
    }
  }
}

RunResult ChildProcess::wait() {
  if (pid_ <= 0) return result_;
  closeStdin();
  // The deadline counts from construction, so time spent earlier in waitForOutput is part of it.
  auto deadline = started_ + options_.timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // Reaching the deadline a second time means the 5 s after the kill have passed as well.
      if (result_.timedOut) break;  // killed, and something still holds the pipes open
      result_.timedOut = true;
      killGroup();
      deadline = Clock::now() + std::chrono::seconds(5);  // collect what the killed child left
      continue;
    }
    // Leaves the loop once both pipes are closed.
    if (!pump(std::min(left, std::chrono::milliseconds(100)))) break;
  }
  if (!reaped_) {
    int status = 0;
    // Blocks until the child ends, retrying when a signal interrupts waitpid.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.termSignal = WTERMSIG(status);
  }
  return result_;
}

RunResult runBinary(const std::string& path, const std::vector<std::string>& args, const RunOptions& options) {
  ChildProcess child(path, args, options);
  if (!child.started()) return {};
  // Small inputs fit the pipe; a child that stops reading early only makes the write fail.
  child.writeStdin(options.stdinData);
  return child.wait();
}
