// Thread-safety annotations checked by Clang's -Wthread-safety, and the annotated mutex, scoped
// lock and condition variable that make them checkable (libstdc++'s std::mutex carries no
// annotations). Under g++ every macro is empty and the classes are thin wrappers of std::mutex
// and std::condition_variable.
//
//   class Queue {
//    public:
//     void Push(int v) EXCLUDES(mu_) {
//       MutexLock lock(mu_);
//       items_.push_back(v);
//       ready_.NotifyOne();
//     }
//     int Pop() EXCLUDES(mu_) {
//       MutexLock lock(mu_);
//       while (items_.empty()) ready_.Wait(mu_);
//       ...
//     }
//    private:
//     void DropLocked() REQUIRES(mu_);
//     Mutex mu_;
//     CondVar ready_;
//     std::deque<int> items_ GUARDED_BY(mu_);
//   };
//
// Write waits as loops over the guarded condition (`while (!cond) cv.Wait(mu)`) rather than with
// a predicate lambda: the analysis cannot see that a lambda runs with the mutex held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KODRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KODRA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KODRA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KODRA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KODRA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KODRA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KODRA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KODRA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KODRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KODRA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KODRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KODRA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KODRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KODRA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KODRA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KODRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KODRA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) KODRA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KODRA_THREAD_ANNOTATION(no_thread_safety_analysis)

class CondVar;

// A std::mutex the analysis knows as a capability. Meets BasicLockable and Lockable, so
// std::lock_guard and std::unique_lock accept it too (those are not checked; prefer MutexLock).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis the caller holds the mutex (for code it cannot follow); checks nothing.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for the rest of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// `MutexLock(mu_);` would lock and unlock at once in an unnamed temporary: make it a compile
// error. `MutexLock lock(mu_);` is unaffected.
#define MutexLock(x) static_assert(false, "MutexLock needs a name: MutexLock lock(mutex)")

// A condition variable waited on with a held Mutex. Each wait releases the mutex while it
// blocks and holds it again when it returns; wake-ups may be spurious, so wait in a loop.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }

  // Returns false when `deadline` passed before a notification.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }

  // Returns false when `timeout` passed before a notification.
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};
