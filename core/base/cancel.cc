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

// One poll over `fds` and the cancel descriptor.
WaitResult pollOnce(std::span<pollfd> fds, const Deadline& deadline, const Cancel& cancel) {
  if (cancel.requested()) return WaitResult::Cancelled;
  std::array<pollfd, kMaxWaitDescriptors + 1> set{};
  if (fds.size() > kMaxWaitDescriptors) {
    errno = EINVAL;
    return WaitResult::Failed;
  }
  for (size_t i = 0; i < fds.size(); ++i) set[i] = {fds[i].fd, fds[i].events, 0};
  set[fds.size()] = {cancel.fd(), POLLIN, 0};
  const int ready = poll(set.data(), static_cast<nfds_t>(fds.size() + 1), deadline.pollTimeoutMs());
  const int err = errno;
  for (size_t i = 0; i < fds.size(); ++i) fds[i].revents = ready > 0 ? set[i].revents : 0;
  if (cancel.requested() || (ready > 0 && (set[fds.size()].revents & POLLIN))) return WaitResult::Cancelled;
  if (ready < 0) {
    errno = err;
    return err == EINTR ? WaitResult::Interrupted : WaitResult::Failed;
  }
  if (ready == 0) return WaitResult::TimedOut;
  // Only the cancel descriptor can have been ready besides, and it was not.
  return WaitResult::Ready;
}

}  // namespace

// Every wait passes the core's turn on: another thread may run the core's code meanwhile.
WaitResult waitFor(int fd, short events, Deadline deadline, const Cancel& cancel, short* revents) {
  CoreTurnPause pause;
  pollfd one{fd, events, 0};
  for (;;) {
    const WaitResult result = pollOnce(std::span(&one, 1), deadline, cancel);
    if (result == WaitResult::Interrupted) continue;
    if (revents) *revents = one.revents;
    return result;
  }
}

WaitResult waitForAny(std::span<pollfd> fds, Deadline deadline, const Cancel& cancel) {
  CoreTurnPause pause;
  return pollOnce(fds, deadline, cancel);
}

WaitResult sleepFor(std::chrono::milliseconds span, const Cancel& cancel) {
  CoreTurnPause pause;
  return pollOnce({}, Deadline::after(span), cancel);
}
