// The single-instance lock of the server: an exclusive flock on one file (beside the registry
// file unless --lock-file names another), taken before the server connects anywhere.
//
// Public interface. Used on the main thread at start-up. The lock belongs to the open file
// description, so it goes with the process however the process ends: a crash never leaves a
// stale lock behind, and a file left over from an earlier run is simply locked again.
#pragma once

#include <sys/types.h>

#include <string>

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();  // closes the file, which releases the lock
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Opens (creating it when missing) and locks `path` without waiting, then writes this
  // process's id into it. An existing file that cannot be opened for writing is locked
  // read-only (the id is then not written). Returns true when the lock is held. On failure
  // returns false with `error` naming the cause: for a lock another process holds, that
  // process's id as written in the file (`holder`, 0 when the file does not say).
  bool Acquire(const std::string& path, std::string* error, pid_t* holder = nullptr);
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
