// Child processes for the signal and pppd tests: children that have ended but are not reaped yet
// (so the code under test does the reaping), and bounded waits.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

// A child that has exited with `status` and is left for the code under test to reap.
inline pid_t endedChild(int status) {
  pid_t pid = fork();
  if (pid == 0) _exit(status);
  siginfo_t info{};
  if (pid > 0) waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  return pid;
}

// A child killed by `sig`, likewise left unreaped.
inline pid_t killedChild(int sig) {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  kill(pid, sig);
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  return pid;
}

// A child that sleeps until a signal ends it.
inline pid_t sleepingChild() {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGTERM, SIG_DFL);
    for (;;) pause();
  }
  return pid;
}

// Reaps `pid`; nullopt (after killing it) when it has not ended within `limit`.
inline std::optional<int> waitWithDeadline(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// True once `flag` is set, false when `limit` passes first.
inline bool waitForFlag(const std::atomic<bool>& flag, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
