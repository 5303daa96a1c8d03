#include "core/base/core_turn.h"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

namespace {

// A ticket queue: each thread that asks draws the next number and goes when it is served.
struct TurnQueue {
  std::mutex mutex;
  std::condition_variable served;
  uint64_t nextTicket = 0;
  uint64_t nowServing = 0;
};

// How deep this thread holds the turn; 0 when it does not.
thread_local int tDepth = 0;

alignas(TurnQueue) unsigned char gStorage[sizeof(TurnQueue)];
TurnQueue* gQueue = nullptr;
std::once_flag gMade;

// A forked child has only the thread that forked: it gets a fresh queue that this thread holds
// when it held the turn in the parent (the recurring endpoint check's child goes on with the
// connection's code and waits), and a free one otherwise. The parent's lock is taken around the
// fork so the child never inherits it half-held.
void lockForFork() { gQueue->mutex.lock(); }
void unlockAfterFork() { gQueue->mutex.unlock(); }
void restartInChild() {
  gQueue = new (gStorage) TurnQueue;
  if (tDepth > 0) gQueue->nextTicket = 1;
}

TurnQueue& queue() {
  std::call_once(gMade, [] {
    gQueue = new (gStorage) TurnQueue;
    pthread_atfork(lockForFork, unlockAfterFork, restartInChild);
  });
  return *gQueue;
}

void take() {
  TurnQueue& q = queue();
  std::unique_lock lock(q.mutex);
  const uint64_t ticket = q.nextTicket++;
  q.served.wait(lock, [&] { return q.nowServing == ticket; });
}

void give() {
  TurnQueue& q = queue();
  {
    std::lock_guard lock(q.mutex);
    ++q.nowServing;
  }
  q.served.notify_all();
}

}  // namespace

CoreTurn::CoreTurn() {
  if (tDepth == 0) take();
  ++tDepth;
}

CoreTurn::~CoreTurn() {
  if (--tDepth == 0) give();
}

// A pause wraps system calls whose errno the caller reads after it: handing over keeps errno.
CoreTurnPause::CoreTurnPause() : depth_(tDepth) {
  if (depth_ == 0) return;
  const int err = errno;
  tDepth = 0;
  give();
  errno = err;
}

CoreTurnPause::~CoreTurnPause() {
  if (depth_ == 0) return;
  const int err = errno;
  take();
  tDepth = depth_;
  errno = err;
}

bool holdsCoreTurn() { return tDepth > 0; }

int core_turn_internal::waiting() {
  TurnQueue& q = queue();
  std::lock_guard lock(q.mutex);
  const uint64_t queued = q.nextTicket - q.nowServing;
  // The holder has drawn a ticket too.
  return static_cast<int>(queued > 0 ? queued - 1 : 0);
}
