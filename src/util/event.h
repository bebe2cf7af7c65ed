// Event: the auto-reset and manual-reset signal the gateway link uses as locks and signals,
// over a mutex and a condition variable.
//
// Public interface. All operations are safe to call from any thread. An auto-reset event lets
// exactly one waiter through per Set and becomes unsignalled again as that waiter passes; a
// manual-reset event stays signalled until Reset and lets every waiter through.
#pragma once

#include <chrono>

#include "util/thread_annotations.h"

class Event {
 public:
  enum class Reset { kAuto, kManual };

  Event(Reset mode, bool signalled) : manual_(mode == Reset::kManual), signalled_(signalled) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      signalled_ = true;
    }
    if (manual_) {
      cv_.NotifyAll();
    } else {
      cv_.NotifyOne();
    }
  }

  void ResetEvent() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    signalled_ = false;
  }

  // Waits until signalled or `timeout_ms` has passed (negative: no limit). Returns true when
  // the event was signalled (an auto-reset event is then unsignalled again).
  bool Wait(int timeout_ms) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (timeout_ms < 0) {
      while (!signalled_) cv_.Wait(mu_);
    } else {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      while (!signalled_) {
        if (!cv_.WaitUntil(mu_, deadline) && !signalled_) return false;
      }
    }
    if (!manual_) signalled_ = false;
    return true;
  }

  bool IsSignalled() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return signalled_;
  }

 private:
  const bool manual_;
  mutable Mutex mu_;
  CondVar cv_;
  bool signalled_ GUARDED_BY(mu_);
};
