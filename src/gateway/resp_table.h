// CRespTable: the link's table of answers to SMS_SUBMIT, filled by the receive thread and read
// by the submitter.
//
// Internal to src/gateway (the TCP link owns one; CSmsHlpr shows it as m_RespTable).
#pragma once

#include <cstdint>

#include "util/thread_annotations.h"

// The answers to SMS_SUBMIT waiting for their submitter. 200 entries allocated
// with the table, kept as a list in the order of storing. Safe to call from any thread; one
// mutex guards the whole table.
class CRespTable {
 public:
  static constexpr int kEntries = 200;
  static constexpr int kMaxData = 12;

  CRespTable();
  CRespTable(const CRespTable&) = delete;
  CRespTable& operator=(const CRespTable&) = delete;

  // Bytes of answer body kept per entry: accepts 1 to 12, ignores other values.
  void SetDataSize(int n) EXCLUDES(mu_);
  int DataSize() const EXCLUDES(mu_);
  // Stores an answer (kMaxData bytes are read from `data`) stamped `now`. Returns 1, or 0 when
  // the table is full. A sequence number of 0 is not stored (returns 1).
  int Put(std::int32_t sequence, const unsigned char* data, unsigned char status, std::int64_t now)
      EXCLUDES(mu_);
  // Takes the first answer with `sequence`: 1 found (data and status copied out), 0 not.
  int TakeBySeq(std::int32_t sequence, unsigned char* data, unsigned char* status) EXCLUDES(mu_);
  // Takes the first answer stored before `time`: 1 found, 0 not.
  int TakeOlderThan(std::int64_t time, std::int32_t* sequence, unsigned char* data,
                    unsigned char* status) EXCLUDES(mu_);
  // Waits at most `timeout_ms` until an answer with `sequence` is stored (not taken); 0 only
  // looks. Returns true when it is there.
  bool WaitFor(std::int32_t sequence, int timeout_ms) EXCLUDES(mu_);
  int Count() const EXCLUDES(mu_);

 private:
  struct Entry {
    std::int32_t sequence = 0;  // 0: free
    unsigned char status = 0;
    int prev = -1;
    int next = -1;
    int index = 0;
    std::int64_t stored = 0;
    unsigned char data[kMaxData] = {};
  };
  void UnlinkLocked(Entry& e) REQUIRES(mu_);
  bool HasLocked(std::int32_t sequence) const REQUIRES(mu_);

  mutable Mutex mu_;
  CondVar stored_;  // notified when an answer is stored
  int data_size_ GUARDED_BY(mu_) = kMaxData;
  int head_ GUARDED_BY(mu_) = -1;
  int tail_ GUARDED_BY(mu_) = -1;
  int count_ GUARDED_BY(mu_) = 0;
  Entry entries_[kEntries] GUARDED_BY(mu_);
};
