/*
 * Jobs pass through a mutex-guarded queue to one thread, and the counts of posted and finished
 * jobs serve as the numbers callers wait on.
 */
#include "util/work_lane.h"

#include <utility>

#include "util/quiet_thread.h"

WorkLane::WorkLane() : thread_(StartQuietThread([this] { Run(); })) {}

WorkLane::~WorkLane() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.NotifyOne();
  thread_.join();
}

unsigned long long WorkLane::Post(std::function<void()> job) {
  unsigned long long number;
  {
    MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
    // Numbers start at 1, so WaitFor(0) returns at once.
    number = ++posted_;
  }
  wake_.NotifyOne();
  return number;
}

void WorkLane::WaitFor(unsigned long long job) {
  MutexLock lock(mu_);
  while (done_ < job) idle_.Wait(mu_);  // jobs run in order: the first `done_` have run
}

void WorkLane::WaitIdle() {
  unsigned long long target;
  {
    MutexLock lock(mu_);
    target = posted_;
  }
  WaitFor(target);
}

void WorkLane::Run() {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(mu_);
      while (jobs_.empty() && !stopping_) wake_.Wait(mu_);
      if (jobs_.empty()) return;  // stopping, and every job has run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the mutex, so a long job does not hold up Post.
    job();
    {
      MutexLock lock(mu_);
      ++done_;
    }
    // Waiters may want different numbers, so all must wake and recheck.
    idle_.NotifyAll();
  }
}
