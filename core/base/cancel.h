// Waiting, and ending a wait early.
//
// Every wait of the core (connect, handshake, the wait for an answer and its reading, the relay's
// wait on both descriptors, the sleeps) goes through waitFor, waitForAny or sleepFor with a
// deadline and a Cancel. A cancel request from any thread makes each of them return at once, so a
// disconnect asked for by the GUI's thread ends a login or a tunnel promptly.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <span>

#include "core/base/unique_fd.h"

// A cancel request: an eventfd that becomes readable when the request is made, so it can sit in
// every poll beside the descriptors waited for.
class Cancel {
 public:
  Cancel();
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  // Any thread, and async-signal-safe: makes every current and later wait on this handle return
  // Cancelled until reset.
  void request() noexcept;
  // Withdraws a request.
  void reset() noexcept;
  [[nodiscard]] bool requested() const noexcept { return requested_.load(); }
  // Readable while a request is pending; -1 when no eventfd could be made (then a request is only
  // seen when a wait starts or wakes for another reason).
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::atomic<bool> requested_{false};
};

// The cancel handle of the connection attempt in progress. Owned by the connection driver, which
// resets it when an attempt starts (and before the logout); disconnect and initiateReconnect
// request it from any thread; every wait of the attempt honours it.
Cancel& connectionCancel();

// A point in time by which a wait ends, or none.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  [[nodiscard]] static Deadline never() { return Deadline(); }
  [[nodiscard]] static Deadline after(std::chrono::milliseconds span) { return Deadline(Clock::now() + span); }
  [[nodiscard]] bool isNever() const { return !at_; }
  [[nodiscard]] bool passed() const { return at_ && Clock::now() >= *at_; }
  // For poll: -1 for never, else the milliseconds left (rounded up, 0 once passed).
  [[nodiscard]] int pollTimeoutMs() const;

 private:
  Deadline() = default;
  explicit Deadline(Clock::time_point at) : at_(at) {}
  std::optional<Clock::time_point> at_;
};

enum class WaitResult {
  Ready,        // a descriptor has one of the events
  TimedOut,     // the deadline passed first
  Cancelled,    // the cancel handle was requested
  Interrupted,  // a signal arrived (waitForAny and sleepFor only)
  Failed,       // poll failed; errno tells why
};

// Waits until `fd` has one of `events` (what it has goes to *revents), the deadline passes or
// `cancel` is requested. A signal does not end the wait: it goes on until the same deadline.
[[nodiscard]] WaitResult waitFor(int fd, short events, Deadline deadline, const Cancel& cancel,
                                 short* revents = nullptr);

// Waits on up to kMaxWaitDescriptors descriptors (their revents are filled in). A signal ends the
// wait (Interrupted), for callers that act on signal flags between waits.
inline constexpr size_t kMaxWaitDescriptors = 4;
[[nodiscard]] WaitResult waitForAny(std::span<pollfd> fds, Deadline deadline, const Cancel& cancel);

// Sleeps for `span`; a signal ends the sleep early (Interrupted), as does a cancel request.
WaitResult sleepFor(std::chrono::milliseconds span, const Cancel& cancel);

// A signal whose handler runs just after its caller checked the flags and just before the poll
// starts would not end that poll. So the process's signal handler also calls noteSignal(), which
// leaves a wake descriptor readable; waitForAny and sleepFor watch it and return Interrupted (and
// clear it) when it is, so the caller goes back to its flags at once. The same holds when the signal
// lands on another thread of the process (a Java VM has many).
// Made once, before any handler that calls noteSignal is installed; false when no eventfd could be
// made (then signals end waits only when they land in the waiting thread).
[[nodiscard]] bool setUpSignalWake();
// Async-signal-safe.
void noteSignal() noexcept;
