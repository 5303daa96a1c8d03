#include "core/base/cancel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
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

void ignoreSignal(int) {}

// Signals a thread again and again for as long as it lives: however late the thread gets to its
// wait, a signal arrives while it waits (one that came before is simply followed by the next).
class SignalStorm {
 public:
  explicit SignalStorm(pthread_t target)
      : thread_([this, target] {
          while (!done_.load()) {
            pthread_kill(target, SIGUSR2);
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~SignalStorm() {
    done_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Exchanges keep waiting through signals; the relay's waits return so it can act on its flags.
TEST(Wait, SignalEndsOnlyTheInterruptibleWaits) {
  struct sigaction sa {};
  sa.sa_handler = ignoreSignal;  // no SA_RESTART: poll returns EINTR
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  Cancel cancel;
  Pipe p;
  pollfd fd{p.read.get(), POLLIN, 0};
  {
    SignalStorm storm(pthread_self());
    const auto started = Clock::now();
    EXPECT_EQ(waitFor(p.read.get(), POLLIN, Deadline::after(300ms), cancel), WaitResult::TimedOut);
    EXPECT_GE(Clock::now() - started, 300ms);
    EXPECT_EQ(waitForAny(std::span(&fd, 1), Deadline::never(), cancel), WaitResult::Interrupted);
    EXPECT_EQ(sleepFor(std::chrono::hours(1), cancel), WaitResult::Interrupted);
  }
  sigaction(SIGUSR2, &old, nullptr);
}

// A signal handled just before the wait starts (after its caller looked at the flags), or on another
// thread, leaves a wake behind: the next interruptible wait ends at once, once; exchanges ignore it.
TEST(Wait, SignalNotedBeforeTheWaitEndsItOnce) {
  ASSERT_TRUE(setUpSignalWake());
  Cancel cancel;
  Pipe p;
  pollfd fd{p.read.get(), POLLIN, 0};

  noteSignal();
  EXPECT_EQ(waitFor(p.read.get(), POLLIN, Deadline::after(20ms), cancel), WaitResult::TimedOut);
  EXPECT_EQ(waitForAny(std::span(&fd, 1), Deadline::never(), cancel), WaitResult::Interrupted);
  EXPECT_EQ(waitForAny(std::span(&fd, 1), Deadline::after(20ms), cancel), WaitResult::TimedOut);

  noteSignal();
  noteSignal();
  EXPECT_EQ(sleepFor(std::chrono::hours(1), cancel), WaitResult::Interrupted);
  EXPECT_EQ(sleepFor(20ms, cancel), WaitResult::TimedOut);

  // Noted by another thread while this one waits.
  std::thread other([] {
    std::this_thread::sleep_for(50ms);
    noteSignal();
  });
  EXPECT_EQ(waitForAny(std::span(&fd, 1), Deadline::never(), cancel), WaitResult::Interrupted);
  other.join();
}

}  // namespace
