// A thread of its own that runs the jobs handed to it one after another, in the order they
// were posted: work that one thread hands off so that it can go on meanwhile, without
// changing the order in which that work takes effect.
//
//   WorkLane lane;
//   const auto job = lane.Post([&] { LookSomethingUp(); });  // returns at once
//   DoSomethingElse();
//   lane.WaitFor(job);  // that job (and every one posted before it) has run
//   lane.Post([] { RecordSomething(); });
//   lane.WaitIdle();    // every job posted so far has run
//
// Public interface. Post and WaitIdle may be called from any thread but the lane's own (a
// job never waits for its own lane). The destructor runs every job still queued, then joins
// the thread. The lane's thread takes no signals (util/quiet_thread.h). Jobs must not throw.
#pragma once

#include <deque>
#include <functional>
#include <thread>

#include "util/thread_annotations.h"

class WorkLane {
 public:
  WorkLane();
  ~WorkLane();
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;

  // Queues `job` behind every job posted before it; returns its number for WaitFor.
  unsigned long long Post(std::function<void()> job) EXCLUDES(mu_);
  // Returns when the job numbered `job` has run.
  void WaitFor(unsigned long long job) EXCLUDES(mu_);
  // Returns when every job posted before the call has run.
  void WaitIdle() EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  Mutex mu_;
  CondVar wake_;  // a job was posted, or the lane stops
  CondVar idle_;  // a job ended
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  unsigned long long posted_ GUARDED_BY(mu_) = 0;  // jobs posted so far
  unsigned long long done_ GUARDED_BY(mu_) = 0;    // jobs run so far
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // started last, after every member it uses
};
