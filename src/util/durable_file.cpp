/*
 * ReplaceFileDurably fills a temporary file with WriteAll, syncs it, renames it and then has
 * SyncFolderOf sync the folder that FolderOf names. Failures travel in errno, which is saved
 * before clean-up calls can change it. ReadAll stands apart and shares only the retry after a
 * signal.
 */
#include "util/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the slash is at 0 and substr would give an empty name, hence the case of its own.
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool SyncFolderOf(const std::string& path) {
  const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool ok = ::fsync(dir) == 0;
  // close may overwrite errno, so the value from fsync is kept across it.
  const int err = errno;
  ::close(dir);
  errno = err;
  return ok;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write returning 0 sets no errno, and the caller would report a stale one.
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, std::string* content) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    content->append(buf, static_cast<std::size_t>(n));
  }
}

bool ReplaceFileDurably(const std::string& path, const std::string& bytes, unsigned mode,
                        bool keep_owner_and_mode, int* err, const char** step) {
  const std::string tmp = path + ".tmp";
  *step = "write";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  struct stat old_file;
  // The owner goes first because fchown can clear set-ID bits that fchmod then restores; if it
  // fails, the mode from open stays.
  if (keep_owner_and_mode && ::stat(path.c_str(), &old_file) == 0 &&
      ::fchown(fd, old_file.st_uid, old_file.st_gid) == 0) {
    ::fchmod(fd, old_file.st_mode & 07777);
  }
  // Syncing before the rename keeps a crash from leaving `path` naming unwritten data.
  if (!WriteAll(fd, bytes) || ::fsync(fd) != 0) {
    *err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    *err = errno;
    *step = "replace";
    ::unlink(tmp.c_str());
    return false;
  }
  SyncFolderOf(path);  // the new content is in place; only its survival of a crash is at stake
  return true;
}
