// Test support: a folder or file of a test's own in the system temp folder, removed again.
//
// TempDir makes "<temp>/kodra-<name>-XXXXXX" (the temp folder is $TMPDIR, else /tmp) and
// removes it with everything in it when it goes out of scope, whether the test passed or
// failed. With KODRA_KEEP_TEST_FILES=1 in the environment nothing is removed and the path is
// printed on standard error instead, so that a failed run can be looked at. TempFile does the
// same for one file. Neither throws; path() is empty when the temp folder could not be made.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace kodra_test {

// True when KODRA_KEEP_TEST_FILES asks to keep what the tests make.
inline bool KeepTestFiles() {
  const char* keep = std::getenv("KODRA_KEEP_TEST_FILES");
  return keep != nullptr && keep[0] != '\0' && std::strcmp(keep, "0") != 0;
}

// The system temp folder, without a trailing slash.
inline std::string TempFolder() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec || dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Removes `path` and everything below it, unless KeepTestFiles(); never throws.
inline void RemoveTestPath(const std::string& path) {
  if (path.empty()) return;
  if (KeepTestFiles()) {
    std::fprintf(stderr, "kept test files: %s\n", path.c_str());
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

class TempDir {
 public:
  // `name` goes into the folder's name ("kodra-<name>-XXXXXX").
  explicit TempDir(const std::string& name) {
    std::string tmpl = TempFolder() + "/kodra-" + name + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() { RemoveTestPath(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()/relative`.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

class TempFile {
 public:
  // Creates an empty file "<temp>/kodra-<name>-XXXXXX".
  explicit TempFile(const std::string& name) {
    std::string tmpl = TempFolder() + "/kodra-" + name + "-XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd >= 0) {
      ::close(fd);
      path_ = tmpl;
    }
  }
  ~TempFile() { RemoveTestPath(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kodra_test
