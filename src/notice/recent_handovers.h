// Recent hand-overs: the notices handed to the TCP gateway within the confirmation window, each
// with the time of its hand-over. The outbound queue records a notice when it has claimed it
// for the gateway; the release of held notices (state 100 back to 0, notice_scanner.cpp) leaves
// out every notice still inside the window, so a confirmation that is on its way is never
// overtaken by a second hand-over of the same notice. A notice the gateway never confirms is
// released by the first release after its window has passed.
//
//   RecentHandOvers& recent = RecentGatewayHandOvers();
//   recent.Record(siid);                         // the queue, once its claim won
//   if (!recent.IsRecent(siid)) release(siid);   // the release of held notices
//
// Public interface. Thread-safe: one mutex guards the whole record, so the queue, the release
// and a receive thread may call it at once. The record lives in memory only: a restarted server
// starts with none (its release then takes every held notice, as before). Bounded: it keeps
// at most `capacity` notices; recording one more first drops the oldest, which then counts as
// outside the window.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "util/thread_annotations.h"

// The record's clock: milliseconds that only move forward. The default is the steady clock.
using HandOverClockFn = std::int64_t (*)();

class RecentHandOvers {
 public:
  // How long after its hand-over a notice waits for the gateway's confirmation before the
  // release may send it again.
  static constexpr std::int64_t kWindowMs = 60000;
  // Notices kept at most: 100 notices per tick at the five-second tick hand over 1200 a
  // minute.
  static constexpr std::size_t kCapacity = 4096;

  explicit RecentHandOvers(std::size_t capacity = kCapacity, std::int64_t window_ms = kWindowMs);
  RecentHandOvers(const RecentHandOvers&) = delete;
  RecentHandOvers& operator=(const RecentHandOvers&) = delete;

  // The clock seam (tests); safe to change at any time. nullptr: the steady clock.
  void SetClock(HandOverClockFn now_ms);

  // Notes that `siid` is handed over now; a notice recorded before takes the new time.
  // Entries older than the window are dropped on the way.
  void Record(std::uint32_t siid) EXCLUDES(mu_);
  // Drops `siid` (its hand-over was undone: the notice waits again). Nothing if unknown.
  void Forget(std::uint32_t siid) EXCLUDES(mu_);
  // True when `siid` was handed over less than the window ago.
  bool IsRecent(std::uint32_t siid) const EXCLUDES(mu_);
  // Notices kept right now (some may already be outside the window).
  std::size_t Size() const EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);

 private:
  struct Entry {
    std::uint32_t siid;
    std::int64_t at_ms;
    std::uint64_t serial;  // which recording this is
  };
  // Drops the front entries older than the window before `now_ms`, and while more than
  // `keep` are listed.
  void DropLocked(std::int64_t now_ms, std::size_t keep) REQUIRES(mu_);

  const std::size_t capacity_;
  const std::int64_t window_ms_;
  std::atomic<HandOverClockFn> clock_;
  mutable Mutex mu_;
  // State below is protected by mu_. `order_` lists every recording in time order (a notice
  // recorded again is listed twice; only its entry whose serial `latest_` holds counts);
  // `latest_` holds each notice's latest recording.
  std::uint64_t next_serial_ GUARDED_BY(mu_) = 0;
  std::deque<Entry> order_ GUARDED_BY(mu_);
  std::unordered_map<std::uint32_t, Entry> latest_ GUARDED_BY(mu_);
};

// The process-wide record of hand-overs to the gateway (made on first use, never destroyed).
RecentHandOvers& RecentGatewayHandOvers();
