// The single-instance lock of the server: an exclusive flock on one file (beside the registry
// file unless --lock-file names another), taken before the server connects anywhere.
//
// Public interface. Used on the main thread at start-up. The lock belongs to the open file
// description, so it goes with the process however the process ends: a crash never leaves a
// stale lock behind, and a file left over from an earlier run is simply locked again.
//
// The file holds the holder's process id on its first line; a server of a standby pair adds
// its role on a second line ("active since 2026-12-18 21:30:05"), rewritten at each change.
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

  // Rewrites the file as the process id and the line "`role` since `since`" (the file is a
  // few bytes: written in place, cut to its length, flushed to disk). The pid line stays
  // first throughout. Nothing happens when the lock is not held or the file is read-only.
  void RecordRole(const char* role, const char* since);

 private:
  int fd_ = -1;
  bool writable_ = false;
};

// The lock file of a server: --lock-file, or the registry file's path with ".lock" added.
std::string InstanceLockPath(const std::string& registry, const std::string& lock_file);

struct InstanceLockHolder {
  pid_t pid = 0;     // as written in the file, else as the kernel's lock table says
  std::string role;  // the file's second line ("active since ..."); empty when it has none
};

// Whether a process on this machine holds the lock on `path`, found without taking any lock:
// the kernel's table of file locks (/proc/locks) is read for the file's device and inode, and
// the file is only read. False when nobody holds it (or the file does not exist).
bool FindInstanceLockHolder(const std::string& path, InstanceLockHolder* holder);
