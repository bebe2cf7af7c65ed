#include "service/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "util/durable_file.h"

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

// The process holding an exclusive flock on the file of device `dev` and inode `ino` in the
// kernel's lock table (lines like "2: FLOCK  ADVISORY  WRITE 4711 fe:00:10953837 0 EOF"):
// true when there is one, with its process id as the table gives it (0 when it is not
// visible from here) in `*holder`.
bool FindFlockHolder(dev_t dev, ino_t ino, long* holder) {
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    char kind[16], mode[16], access[16];
    long pid = 0;
    unsigned major_no = 0, minor_no = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid,
                    &major_no, &minor_no, &inode) != 7) {
      continue;
    }
    if (std::strcmp(kind, "FLOCK") == 0 && std::strcmp(access, "WRITE") == 0 &&
        major_no == major(dev) && minor_no == minor(dev) && inode == ino) {
      *holder = pid > 0 ? pid : 0;
      return true;
    }
  }
  return false;
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool InstanceLock::Acquire(const std::string& path, std::string* error, pid_t* holder) {
  if (holder != nullptr) *holder = 0;
  bool writable = true;
  const bool existed = ::access(path.c_str(), F_OK) == 0;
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
    if (!existed) SyncFolderOf(path);  // the new file's name survives a crash with its holder
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  writable_ = writable;
  return true;
}

void InstanceLock::RecordRole(const char* role, const char* since) {
  if (fd_ < 0 || !writable_) return;
  std::string text = std::to_string(::getpid()) + "\n" + role + " since " + since + "\n";
  // A failed write leaves the lock and the pid line as they were.
  if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return;
  if (::ftruncate(fd_, static_cast<off_t>(text.size())) == 0) ::fdatasync(fd_);
}

std::string InstanceLockPath(const std::string& registry, const std::string& lock_file) {
  return lock_file.empty() ? registry + ".lock" : lock_file;
}

bool FindInstanceLockHolder(const std::string& path, InstanceLockHolder* holder) {
  *holder = InstanceLockHolder{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  long locker = 0;
  bool held = ::fstat(fd, &st) == 0 && FindFlockHolder(st.st_dev, st.st_ino, &locker);
  char buf[160] = {};
  ssize_t n = held ? ::pread(fd, buf, sizeof buf - 1, 0) : 0;
  ::close(fd);
  if (!held) return false;
  std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  std::size_t lf = text.find('\n');
  pid_t written = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
  holder->pid = written > 0 ? written : static_cast<pid_t>(locker);
  if (lf != std::string::npos) {
    std::size_t end = text.find('\n', lf + 1);
    holder->role = text.substr(lf + 1, end == std::string::npos ? end : end - lf - 1);
  }
  return true;
}
