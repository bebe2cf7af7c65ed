/*
 * Keeps submit answers in a fixed array whose used entries are chained by index in storing order.
 * StoreAnswer puts an answer in, which wakes the waiters; Submit looks or waits for its sequence
 * number, then takes the answer out, freeing the entry. Waiting removes nothing, so a take must
 * follow.
 */
#include "gateway/resp_table.h"

#include <chrono>
#include <cstring>

CRespTable::CRespTable() {
  MutexLock lock(mu_);
  for (int i = 0; i < kEntries; ++i) entries_[i].index = i;
}

void CRespTable::SetDataSize(int n) {
  if (n < 1 || n > kMaxData) return;
  MutexLock lock(mu_);
  data_size_ = n;
}

int CRespTable::DataSize() const {
  MutexLock lock(mu_);
  return data_size_;
}

int CRespTable::Put(std::int32_t sequence, const unsigned char* data, unsigned char status,
                    std::int64_t now) {
  // Zero marks a free entry, so an answer stored under it would be linked yet open to being
  // overwritten. Returning 1 keeps StoreAnswer from dropping other answers to make room.
  if (sequence == 0) return 1;
  {
    MutexLock lock(mu_);
    int slot = -1;
    if (count_ == 0) {
      slot = 0;
    } else {
      for (int i = 0; i < kEntries; ++i) {
        if (entries_[i].sequence == 0) {
          slot = i;
          break;
        }
      }
    }
    if (slot < 0) return 0;
    Entry& e = entries_[slot];
    e.sequence = sequence;
    e.status = status;
    e.prev = tail_;
    e.next = -1;
    if (tail_ >= 0)
      entries_[tail_].next = slot;
    else
      head_ = slot;
    tail_ = slot;
    // Entries are reused: with a data size of 4, bytes 4 to 11 would otherwise still hold an
    // earlier answer.
    std::memset(e.data, 0, sizeof e.data);
    std::memcpy(e.data, data, static_cast<std::size_t>(data_size_));
    e.stored = now;
    ++count_;
  }
  stored_.NotifyAll();
  return 1;
}

// Callers copy what they need first, because the zeroed sequence makes the entry free for the next
// Put.
void CRespTable::UnlinkLocked(Entry& e) {
  if (e.prev >= 0)
    entries_[e.prev].next = e.next;
  else
    head_ = e.next;
  if (e.next >= 0)
    entries_[e.next].prev = e.prev;
  else
    tail_ = e.prev;
  e.prev = e.next = -1;
  e.sequence = 0;
  --count_;
}

bool CRespTable::HasLocked(std::int32_t sequence) const {
  for (int i = head_; i >= 0; i = entries_[i].next) {
    if (entries_[i].sequence == sequence) return true;
  }
  return false;
}

int CRespTable::TakeBySeq(std::int32_t sequence, unsigned char* data, unsigned char* status) {
  MutexLock lock(mu_);
  for (int i = head_; i >= 0; i = entries_[i].next) {
    Entry& e = entries_[i];
    if (e.sequence != sequence) continue;
    if (data) std::memcpy(data, e.data, static_cast<std::size_t>(data_size_));
    if (status) *status = e.status;
    UnlinkLocked(e);
    return 1;
  }
  return 0;
}

int CRespTable::TakeOlderThan(std::int64_t time, std::int32_t* sequence, unsigned char* data,
                              unsigned char* status) {
  MutexLock lock(mu_);
  for (int i = head_; i >= 0; i = entries_[i].next) {
    Entry& e = entries_[i];
    // Strictly older: at time 100, ExpireAnswers(10) passes 90, so a stamp of 89 is taken and 90
    // stays.
    if (e.stored >= time) continue;
    if (sequence) *sequence = e.sequence;
    if (data) std::memcpy(data, e.data, static_cast<std::size_t>(data_size_));
    if (status) *status = e.status;
    UnlinkLocked(e);
    return 1;
  }
  return 0;
}

bool CRespTable::WaitFor(std::int32_t sequence, int timeout_ms) {
  MutexLock lock(mu_);
  // A condition wait that has already expired still sleeps in the kernel until the timer's
  // slack has passed (some 50 us): a look without waiting must not wait at all.
  if (timeout_ms <= 0) return HasLocked(sequence);
  // Fixed once, so wake-ups for other answers don't prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!HasLocked(sequence)) {
    // Looks again after a time-out, since the answer may have arrived before the mutex was
    // regained.
    if (!stored_.WaitUntil(mu_, deadline)) return HasLocked(sequence);
  }
  return true;
}

int CRespTable::Count() const {
  MutexLock lock(mu_);
  return count_;
}
