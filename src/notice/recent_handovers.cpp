#include "notice/recent_handovers.h"

#include "util/clock.h"

RecentHandOvers::RecentHandOvers(std::size_t capacity, std::int64_t window_ms)
    : capacity_(capacity < 1 ? 1 : capacity), window_ms_(window_ms), clock_(&SteadyMs) {}

void RecentHandOvers::SetClock(HandOverClockFn now_ms) {
  clock_.store(now_ms != nullptr ? now_ms : &SteadyMs);
}

void RecentHandOvers::DropLocked(std::int64_t now_ms, std::size_t keep) {
  while (!order_.empty() && (order_.size() > keep || now_ms - order_.front().at_ms >= window_ms_)) {
    const Entry e = order_.front();
    order_.pop_front();
    const auto it = latest_.find(e.siid);
    if (it != latest_.end() && it->second.serial == e.serial) latest_.erase(it);
  }
}

void RecentHandOvers::Record(std::uint32_t siid) {
  const std::int64_t now = clock_.load()();
  MutexLock lock(mu_);
  DropLocked(now, capacity_ - 1);
  const Entry e{siid, now, next_serial_++};
  order_.push_back(e);
  latest_[siid] = e;
}

void RecentHandOvers::Forget(std::uint32_t siid) {
  MutexLock lock(mu_);
  latest_.erase(siid);  // its entries in order_ no longer match and drop out in time
}

bool RecentHandOvers::IsRecent(std::uint32_t siid) const {
  const std::int64_t now = clock_.load()();
  MutexLock lock(mu_);
  const auto it = latest_.find(siid);
  return it != latest_.end() && now - it->second.at_ms < window_ms_;
}

std::size_t RecentHandOvers::Size() const {
  MutexLock lock(mu_);
  return latest_.size();
}

void RecentHandOvers::Clear() {
  MutexLock lock(mu_);
  order_.clear();
  latest_.clear();
}

RecentHandOvers& RecentGatewayHandOvers() {
  static RecentHandOvers* const recent = new RecentHandOvers();  // never destroyed
  return *recent;
}
