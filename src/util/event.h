// Event: the auto-reset and manual-reset signal the gateway link uses as locks and signals,
// over a mutex and a condition variable.
//
// Public interface. All operations are safe to call from any thread. An auto-reset event lets
// exactly one waiter through per Set and becomes unsignalled again as that waiter passes; a
// manual-reset event stays signalled until Reset and lets every waiter through.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class Event {
 public:
  enum class Reset { kAuto, kManual };

  Event(Reset mode, bool signalled) : manual_(mode == Reset::kManual), signalled_(signalled) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      signalled_ = true;
    }
    if (manual_) {
      cv_.notify_all();
    } else {
      cv_.notify_one();
    }
  }

  void ResetEvent() {
    std::lock_guard<std::mutex> lock(mu_);
    signalled_ = false;
  }

  // Waits until signalled or `timeout_ms` has passed (negative: no limit). Returns true when
  // the event was signalled (an auto-reset event is then unsignalled again).
  bool Wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    if (timeout_ms < 0) {
      cv_.wait(lock, [this] { return signalled_; });
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return signalled_; })) {
      return false;
    }
    if (!manual_) signalled_ = false;
    return true;
  }

  bool IsSignalled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return signalled_;
  }

 private:
  const bool manual_;
  mutable std::mutex mu_;  // guards signalled_
  std::condition_variable cv_;
  bool signalled_;
};
