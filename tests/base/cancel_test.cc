#include "core/base/cancel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "core/base/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  UniqueFd read, write;
};

TEST(Wait, ReadyTimedOutOrCancelled) {
  Cancel cancel;
  Pipe p;
  EXPECT_EQ(waitFor(p.read.get(), POLLIN, Deadline::after(20ms), cancel), WaitResult::TimedOut);
  ASSERT_EQ(::write(p.write.get(), "x", 1), 1);
  short revents = 0;
  EXPECT_EQ(waitFor(p.read.get(), POLLIN, Deadline::never(), cancel, &revents), WaitResult::Ready);
  EXPECT_TRUE(revents & POLLIN);

  // A request wins over a ready descriptor and stays until it is withdrawn.
  cancel.request();
  EXPECT_EQ(waitFor(p.read.get(), POLLIN, Deadline::never(), cancel), WaitResult::Cancelled);
  EXPECT_EQ(sleepFor(10s, cancel), WaitResult::Cancelled);
  cancel.reset();
  EXPECT_FALSE(cancel.requested());
  EXPECT_EQ(waitFor(p.read.get(), POLLIN, Deadline::never(), cancel), WaitResult::Ready);
  EXPECT_EQ(sleepFor(1ms, cancel), WaitResult::TimedOut);
}

// The point of the handle: a wait with no end of its own, in one thread, ended from another (nothing
// else could have ended it).
TEST(Wait, RequestFromAnotherThreadEndsWaitsAtOnce) {
  Cancel cancel;
  Pipe p;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::thread other([&] {
      std::this_thread::sleep_for(100ms);
      cancel.request();
    });
    const WaitResult result = round == 0 ? waitFor(p.read.get(), POLLIN, Deadline::never(), cancel)
                                         : sleepFor(std::chrono::hours(1), cancel);
    other.join();
    EXPECT_EQ(result, WaitResult::Cancelled);
    cancel.reset();
  }
}

void noteSignal(int) {}

// Exchanges keep waiting through a signal; the relay's waits return so it can act on its flags.
TEST(Wait, SignalEndsOnlyTheInterruptibleWaits) {
  struct sigaction sa {};
  sa.sa_handler = noteSignal;  // no SA_RESTART: poll returns EINTR
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  const pthread_t self = pthread_self();
  auto signalSoon = [&] {
    return std::thread([self] {
      std::this_thread::sleep_for(50ms);
      pthread_kill(self, SIGUSR2);
    });
  };
  Cancel cancel;
  Pipe p;
  std::thread s1 = signalSoon();
  const auto started = Clock::now();
  EXPECT_EQ(waitFor(p.read.get(), POLLIN, Deadline::after(300ms), cancel), WaitResult::TimedOut);
  EXPECT_GE(Clock::now() - started, 300ms);
  s1.join();

  std::thread s2 = signalSoon();
  pollfd fd{p.read.get(), POLLIN, 0};
  EXPECT_EQ(waitForAny(std::span(&fd, 1), Deadline::after(10s), cancel), WaitResult::Interrupted);
  s2.join();
  std::thread s3 = signalSoon();
  EXPECT_EQ(sleepFor(10s, cancel), WaitResult::Interrupted);
  s3.join();
  sigaction(SIGUSR2, &old, nullptr);
}

}  // namespace
