#include "core/base/core_turn.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/base/cancel.h"

namespace {

using namespace std::chrono_literals;

void waitUntilQueued(int threads) {
  while (core_turn_internal::waiting() < threads) std::this_thread::sleep_for(1ms);
}

// A thread that asks while another holds the turn waits, and is served at the holder's next pause
// even when that pause is as short as a busy relay loop's: the holder queues up behind it.
TEST(CoreTurn, ExcludesOthersAndServesThemAtTheNextPause) {
  CoreTurn mine;
  std::atomic<bool> served{false};
  std::thread other([&] {
    CoreTurn theirs;
    served = true;
  });
  waitUntilQueued(1);
  EXPECT_FALSE(served);
  { CoreTurnPause pause; }
  EXPECT_TRUE(served);
  EXPECT_TRUE(holdsCoreTurn());
  other.join();
}

TEST(CoreTurn, NestsAndPausesAtAnyDepth) {
  EXPECT_FALSE(holdsCoreTurn());
  {
    CoreTurnPause nothingToPass;
    EXPECT_FALSE(holdsCoreTurn());
  }
  {
    CoreTurn outer;
    CoreTurn inner;
    std::atomic<bool> served{false};
    std::thread other([&] {
      CoreTurn theirs;
      served = true;
    });
    waitUntilQueued(1);
    {
      CoreTurnPause pause;
      EXPECT_FALSE(holdsCoreTurn());
      other.join();
    }
    EXPECT_TRUE(served);
    EXPECT_TRUE(holdsCoreTurn());
  }
  EXPECT_FALSE(holdsCoreTurn());
}

// The connection's thread sits in a wait with no end of its own; another thread can only end it if
// the wait passed the turn on.
TEST(CoreTurn, WaitsPassTheTurnOn) {
  Cancel cancel;
  CoreTurn mine;
  std::thread other([&] {
    CoreTurn theirs;
    cancel.request();
  });
  EXPECT_EQ(sleepFor(std::chrono::hours(1), cancel), WaitResult::Cancelled);
  EXPECT_TRUE(holdsCoreTurn());
  other.join();
}

// A child forked while another thread waits for the turn has only the forking thread: its pauses
// must not wait for a thread that does not exist there.
TEST(CoreTurn, ForkedChildOwnsItsTurnAlone) {
  CoreTurn mine;
  std::thread other([] { CoreTurn theirs; });
  waitUntilQueued(1);
  const pid_t child = fork();
  if (child == 0) {
    { CoreTurnPause pause; }
    _exit(holdsCoreTurn() ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  pid_t reaped = 0;
  while ((reaped = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  if (reaped == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_EQ(reaped, child) << "the child hung waiting for its turn";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  { CoreTurnPause pause; }
  other.join();
}

}  // namespace
