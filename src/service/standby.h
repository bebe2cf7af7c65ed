// The standby pair's lease for the main loop: LeaseOps over the database lease (db/lease.h).
//
// Public interface. Built by the wiring only when --standby-group is given; used on the
// main-loop thread only.
#pragma once

#include <string>

#include "db/lease.h"
#include "service/main_loop.h"

class StandbyLease : public LeaseOps {
 public:
  explicit StandbyLease(std::string group) : lease_(std::move(group)) {}
  bool TryAcquire() override { return lease_.TryAcquire(); }
  bool Check() override { return lease_.Check(); }
  void Release() override { lease_.Release(); }

 private:
  DbLease lease_;
};
