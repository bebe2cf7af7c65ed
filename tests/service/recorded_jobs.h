// Test support of the service tests: the main loop's jobs as recorded calls.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/main_loop.h"

// Records each job the loop calls by a short name ("db", "connect", "tick", "phone",
// "expired", "transfer", "sign", "pickup", "dispatch", "exception"); `on_call` runs after each
// record.
struct RecordedJobs : MainLoopJobs {
  std::vector<std::string> calls;
  bool db_result = true;
  int connect_result = 1;
  std::function<void()> on_call;

  void Note(const char* what) {
    calls.push_back(what);
    if (on_call) on_call();
  }
  bool ConnectDatabase() override {
    Note("db");
    if (db_result) db_lost = false;
    return db_result;
  }
  int DoConnect() override {
    Note("connect");
    return connect_result;
  }
  void DoTick() override { Note("tick"); }
  void RefreshPhoneBase() override { Note("phone"); }
  void ScanTransferNotices() override { Note("transfer"); }
  void ScanSignNotices() override { Note("sign"); }
  void ScanPickupNotices() override { Note("pickup"); }
  void ScanDispatchNotices() override { Note("dispatch"); }
  void ScanExceptionNotices() override { Note("exception"); }
  // The survival calls are recorded ("lost?" only when it answers true, "disconnect",
  // "spool") when `note_survival` is set, so that the schedule's own call lists stay short.
  bool note_survival = false;
  bool db_lost = false;  // DatabaseLost's answer; cleared by ConnectDatabase
  int interrupts = 0;
  bool DatabaseLost() override {
    if (db_lost && note_survival) Note("lost");
    return db_lost;
  }
  void DisconnectDatabase() override {
    if (note_survival) Note("disconnect");
  }
  // The pool check is recorded ("pool") only when `note_pool` is set; `pool_lost` makes it
  // find the connections gone.
  bool note_pool = false;
  bool pool_lost = false;
  void CheckDatabase() override {
    if (note_pool) Note("pool");
    if (pool_lost) db_lost = true;
  }
  void DrainInboundSpool() override {
    if (note_survival) Note("spool");
  }
  void InterruptWaits() override { ++interrupts; }
  void CountExpiredNotices() override { Note("expired"); }
  void EndGatewayLink() override { Note("end"); }

  // The calls so far, joined by spaces.
  std::string Calls() const {
    std::string s;
    for (const auto& c : calls) s += (s.empty() ? "" : " ") + c;
    return s;
  }
  // The calls so far, then forgets them.
  std::string Take() {
    std::string s = Calls();
    calls.clear();
    return s;
  }
};

// A lease whose answers the test sets; records "try" and "check" into `jobs`.
struct RecordedLease : LeaseOps {
  explicit RecordedLease(RecordedJobs& j) : jobs(j) {}
  RecordedJobs& jobs;
  bool available = true;  // TryAcquire's answer
  bool held = true;       // Check's answer
  bool TryAcquire() override {
    jobs.Note("try");
    return available;
  }
  bool Check() override {
    jobs.Note("check");
    return held;
  }
  void Release() override { jobs.Note("release"); }
};
