// Test support: waiting for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace kodra_test {

// Milliseconds of the steady clock.
inline std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Polls `pred` every 2 ms until it holds (true) or `timeout_ms` has passed (false).
template <typename Pred>
bool WaitUntil(Pred pred, int timeout_ms) {
  const std::int64_t end = SteadyMs() + timeout_ms;
  while (!pred()) {
    if (SteadyMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kodra_test
