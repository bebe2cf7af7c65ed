#include "service/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The process id written in the lock file, or 0 when it holds none.
pid_t ReadHolder(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  long pid = std::strtol(buf, &end, 10);
  return end != buf && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool InstanceLock::Acquire(const std::string& path, std::string* error, pid_t* holder) {
  if (holder != nullptr) *holder = 0;
  bool writable = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    writable = false;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    *error = "cannot open the lock file " + path + ": " + std::strerror(errno) +
             " (--lock-file names another)";
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      pid_t pid = ReadHolder(fd);
      if (holder != nullptr) *holder = pid;
      *error = pid > 0 ? "another instance (process " + std::to_string(pid) +
                             ") holds the lock file " + path
                       : "another instance holds the lock file " + path;
    } else {
      *error = "cannot lock " + path + ": " + std::strerror(err);
    }
    ::close(fd);
    return false;
  }
  if (writable) {
    // A failed write leaves the lock held all the same; a second instance then cannot name
    // the holder.
    std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return true;
}
