/*
 * Runs a child on a fresh pseudo-terminal pair and lets the test drive it. start opens the pair,
 * forks, and makes the slave the child's controlling terminal and standard streams, while the
 * parent keeps both ends. pump reads from the master into screen_, and waitFor searches screen_
 * from matched_, so each wait moves past what it found. wait and waitFor both rely on reapIfDone,
 * which records the exit status once and sets reaped_; the destructor and signal check reaped_ so
 * that a reaped pid is never signalled.
 */
#include "tests/support/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

}  // namespace

// A CR is dropped only when an LF follows it, so a lone CR or a trailing one stays: "a\r\nb\r"
// becomes "a\nb\r".
std::string withoutCarriageReturns(std::string_view screen) {
  std::string out;
  for (size_t i = 0; i < screen.size(); ++i)
    if (!(screen[i] == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n')) out += screen[i];
  return out;
}

PtySession::PtySession(const std::string& path, const std::vector<std::string>& args, const RunOptions& options)
    : timeout_(options.timeout) {
  // ExecArgs is built here in the parent before start forks, so the child only has to call execve;
  // 127 is its exit status when execve fails.
  const ExecArgs exec(path, args, options);
  start([&] {
    execve(path.c_str(), exec.argv(), exec.envp());
    _exit(127);
  });
}

PtySession::PtySession(const std::function<int()>& body, milliseconds timeout) : timeout_(timeout) {
  // _exit skips stdio's flushing, so without this fflush the body's buffered output would never
  // reach the terminal.
  start([&] {
    fflush(nullptr);
    _exit(body());
  });
}

void PtySession::start(const std::function<void()>& inChild) {
  // When openpty fails, pid_ stays -1, so started() is false and every method that checks pid_
  // finds no child.
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
  // FD_CLOEXEC keeps the pair's own descriptors out of a program the child execs; it reaches the
  // slave through the dup2'd standard streams, which are not marked.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // Buffered output of the test would otherwise be written twice.
  fflush(nullptr);
  // The parent returns here with pid_ set, which is negative when fork failed.
  pid_ = fork();
  if (pid_ != 0) return;
  // The child: a session of its own whose controlling terminal is the slave.
  setsid();
  // TIOCSCTTY only works after setsid has left the child without a controlling terminal; with it,
  // a "\x03" typed on the master raises SIGINT in the child.
  ioctl(slave_, TIOCSCTTY, 0);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(slave_, fd);
  // Signal dispositions and the mask are inherited across fork, and ignored signals stay ignored
  // across exec, so both are reset to what a program started from a shell would get.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // stdio of the test process may have been pointed elsewhere; the child's goes to the terminal.
  if (!freopen("/dev/tty", "r", stdin)) clearerr(stdin);
  inChild();
  _exit(127);
}

PtySession::~PtySession() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

// write may take only part of the keys, so it loops; EINTR is retried, and any other failure or a
// zero write ends typing silently.
void PtySession::type(std::string_view keys) {
  while (!keys.empty()) {
    ssize_t n = write(master_, keys.data(), keys.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    keys.remove_prefix(static_cast<size_t>(n));
  }
}

bool PtySession::pump(milliseconds budget) {
  pollfd p{master_, POLLIN, 0};
  int rc = poll(&p, 1, static_cast<int>(budget.count()));
  // Both a timeout (0) and a poll error (-1) count as "still open"; only a read that returns 0 or
  // fails with anything other than EINTR or EAGAIN reports the terminal closed.
  if (rc <= 0) return true;
  char buffer[4096];
  ssize_t n = read(master_, buffer, sizeof buffer);
  if (n > 0) {
    screen_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

bool PtySession::waitFor(std::string_view needle, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Searching from matched_ keeps a match from being found twice: with screen "ab ab", a first
    // waitFor("ab") sets matched_ to 2, and a second one finds the later copy at 3 and sets
    // matched_ to 5.
    if (size_t at = screen_.find(needle, matched_); at != std::string::npos) {
      matched_ = at + needle.size();
      return true;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // A program that has ended writes nothing more once what it left has been read.
    const bool ended = reapIfDone();
    const size_t before = screen_.size();
    // Reads are sliced to at most 100 ms so that the deadline and the child's end are checked
    // often; once the child has ended, a 50 ms read that adds nothing ends the wait with false.
    if (!pump(ended ? milliseconds(50) : std::min(left, milliseconds(100)))) return false;
    if (ended && screen_.size() == before) return false;
  }
}

bool PtySession::reapIfDone() {
  if (reaped_ || pid_ <= 0) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  reaped_ = true;
  // code is -1 when a signal ended the child, and signal stays 0 when it exited.
  exit_.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  exit_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return true;
}

bool PtySession::echoOn() const {
  struct termios t;
  // The slave is read from the parent's own descriptor, so the settings the program left can still
  // be read after it has ended.
  return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO);
}

bool PtySession::waitForEcho(bool on, milliseconds timeout) {
  return cvtest::waitUntil([&] { return echoOn() == on; }, timeout);
}

void PtySession::signal(int sig) {
  // reaped_ is checked so that no signal goes to a pid the system may have reused after reaping.
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

PtySession::Exit PtySession::wait() {
  // The deadline counts from this call, not from the start; timedOut makes the SIGKILL go out once
  // while the loop keeps going until the child is reaped.
  const auto deadline = Clock::now() + timeout_;
  while (!reapIfDone()) {
    (void)pump(milliseconds(20));
    if (Clock::now() >= deadline && !exit_.timedOut) {
      exit_.timedOut = true;
      kill(pid_, SIGKILL);
    }
  }
  // What the program wrote last is still in the terminal.
  for (size_t before = ~size_t{0}; before != screen_.size();) {
    before = screen_.size();
    if (!pump(milliseconds(50))) break;
  }
  return exit_;
}
