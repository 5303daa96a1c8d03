#include "core/base/cancel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "core/base/core_turn.h"

Cancel::Cancel() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Cancel::request() noexcept {
  requested_.store(true);
  if (fd_) {
    const uint64_t one = 1;
    // A full counter means a request is pending already.
    (void)!write(fd_.get(), &one, sizeof one);
  }
}

void Cancel::reset() noexcept {
  requested_.store(false);
  if (fd_) {
    uint64_t count;
    (void)!read(fd_.get(), &count, sizeof count);
  }
}

Cancel& connectionCancel() {
  static Cancel cancel;
  return cancel;
}

int Deadline::pollTimeoutMs() const {
  if (!at_) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

namespace {

// The signal wake descriptor: written by noteSignal, set once by setUpSignalWake and never closed
// (a handler may run at any time), -1 until then.
std::atomic<int> gSignalWakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Clears a pending wake, if any.
void takeSignalWake(int fd) {
  uint64_t count;
  (void)!read(fd, &count, sizeof count);
}

// One poll over `fds`, the cancel descriptor and, when `watchSignals`, the signal wake.
WaitResult pollOnce(std::span<pollfd> fds, const Deadline& deadline, const Cancel& cancel, bool watchSignals) {
  if (cancel.requested()) return WaitResult::Cancelled;
  std::array<pollfd, kMaxWaitDescriptors + 2> set{};
  if (fds.size() > kMaxWaitDescriptors) {
    errno = EINVAL;
    return WaitResult::Failed;
  }
  for (size_t i = 0; i < fds.size(); ++i) set[i] = {fds[i].fd, fds[i].events, 0};
  const size_t cancelAt = fds.size();
  set[cancelAt] = {cancel.fd(), POLLIN, 0};
  const int wakeFd = watchSignals ? gSignalWakeFd.load() : -1;
  set[cancelAt + 1] = {wakeFd, POLLIN, 0};
  const int ready = poll(set.data(), static_cast<nfds_t>(cancelAt + 2), deadline.pollTimeoutMs());
  const int err = errno;
  for (size_t i = 0; i < fds.size(); ++i) fds[i].revents = ready > 0 ? set[i].revents : 0;
  if (cancel.requested() || (ready > 0 && (set[cancelAt].revents & POLLIN))) return WaitResult::Cancelled;
  if (ready < 0) {
    errno = err;
    if (err == EINTR) {
      // The wake this signal left would otherwise end the caller's next wait too.
      if (wakeFd >= 0) takeSignalWake(wakeFd);
      return WaitResult::Interrupted;
    }
    return WaitResult::Failed;
  }
  if (ready > 0 && (set[cancelAt + 1].revents & POLLIN)) {
    takeSignalWake(wakeFd);
    return WaitResult::Interrupted;
  }
  if (ready == 0) return WaitResult::TimedOut;
  return WaitResult::Ready;
}

}  // namespace

// Every wait passes the core's turn on: another thread may run the core's code meanwhile.
WaitResult waitFor(int fd, short events, Deadline deadline, const Cancel& cancel, short* revents) {
  CoreTurnPause pause;
  pollfd one{fd, events, 0};
  for (;;) {
    const WaitResult result = pollOnce(std::span(&one, 1), deadline, cancel, false);
    if (result == WaitResult::Interrupted) continue;
    if (revents) *revents = one.revents;
    return result;
  }
}

WaitResult waitForAny(std::span<pollfd> fds, Deadline deadline, const Cancel& cancel) {
  CoreTurnPause pause;
  return pollOnce(fds, deadline, cancel, true);
}

WaitResult sleepFor(std::chrono::milliseconds span, const Cancel& cancel) {
  CoreTurnPause pause;
  return pollOnce({}, Deadline::after(span), cancel, true);
}

bool setUpSignalWake() {
  if (gSignalWakeFd.load() >= 0) return true;
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return false;
  int none = -1;
  if (!gSignalWakeFd.compare_exchange_strong(none, fd)) close(fd);
  return true;
}

void noteSignal() noexcept {
  const int fd = gSignalWakeFd.load();
  if (fd < 0) return;
  const uint64_t one = 1;
  // A full counter means a wake is pending already.
  (void)!write(fd, &one, sizeof one);
}
