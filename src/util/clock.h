// The clocks of the server: a steady millisecond count for time limits, waits and durations,
// and the wall clock read in local time (TZ governs it, localtime_r) for stamps and day rules.
//
// Public interface. Every function is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

// Milliseconds of the steady clock, which is never set back: only differences mean anything.
inline std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The wall clock now, in seconds since the epoch.
inline std::time_t NowSeconds() {
  return std::time(nullptr);
}

// `t` broken down in local time.
inline std::tm LocalTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

// True when `then` lies more than a day (24 hours) before `now`.
inline bool OlderThanADay(std::time_t then, std::time_t now) {
  return then + 24 * 3600 < now;
}
