// Child processes for the signal and pppd tests: children that have ended but are not reaped yet
// (so the code under test does the reaping), and bounded waits.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/wait_until.h"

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

// A child that holds `sig` blocked, so a `sig` sent to it stays pending instead of ending it: the
// test sees at once whether the code under test signalled it (signalPending), and nothing that reaps
// children (handleSigchld) can take it away before the test looks. The mask is set before the fork,
// so not even a signal sent the instant fork returns can reach it unblocked.
inline pid_t childHoldingSignal(int sig) {
  sigset_t held, previous;
  sigemptyset(&held);
  sigaddset(&held, sig);
  pthread_sigmask(SIG_BLOCK, &held, &previous);
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return pid;
}

// True when `sig` was sent to process `pid` and waits there (blocked) to be delivered.
inline bool signalPending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Signals sent to the process wait in ShdPnd, those sent to one of its threads in SigPnd.
    if (!line.starts_with("ShdPnd:") && !line.starts_with("SigPnd:")) continue;
    const unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    if (mask & (1ull << (sig - 1))) return true;
  }
  return false;
}

// Reaps `pid`; nullopt (after killing it) when it has not ended within `limit`.
inline std::optional<int> waitWithDeadline(pid_t pid, std::chrono::milliseconds limit = cvtest::kPatience) {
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
inline bool waitForFlag(const std::atomic<bool>& flag, std::chrono::milliseconds limit = cvtest::kPatience) {
  return cvtest::waitUntil([&] { return flag.load(); }, limit);
}
