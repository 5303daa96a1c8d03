// Waiting in a test for what another process or thread brings about: the condition is polled until
// it holds. The limit only bounds a test that is failing anyway, so it is generous: a loaded machine
// may take seconds for what usually takes milliseconds, and a passing test waits no longer than the
// condition takes.
#pragma once

#include <chrono>
#include <thread>

namespace cvtest {

inline constexpr std::chrono::seconds kPatience{30};

// True once `holds()` is true; false when `limit` passed first.
template <class Condition>
bool waitUntil(Condition&& holds, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace cvtest
