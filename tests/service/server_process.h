// Test support of the service tests: kodra-smsd (and its peers) as child processes, with their
// standard output and standard error in files of the test's folder, and the registry file
// they read. Every test that runs a program starts it with StartProcess and writes its
// registry with SetRegistryValues; the folder itself is a kodra_test::TempDir (temp_dir.h).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/registry.h"

namespace kodra_test {

// A time zone in which it is now around noon, so that the queue's day step runs whatever the
// machine's clock says.
inline std::string NoonZone() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  int offset = (12 - utc.tm_hour + 24) % 24;
  if (offset > 12) offset -= 24;
  return offset >= 0 ? "Etc/GMT-" + std::to_string(offset) : "Etc/GMT+" + std::to_string(-offset);
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A child process; killed (SIGKILL) by the destructor when it still runs.
struct ChildProcess {
  pid_t pid = -1;
  std::string out_path, err_path;
  std::string Output() const { return ReadWholeFile(out_path); }
  std::string Errors() const { return ReadWholeFile(err_path); }
  // The exit status (128 + signal for a signal), or -1 when it still runs after `limit`.
  int Wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void Kill(int sig = SIGKILL) {
    if (pid > 0) ::kill(pid, sig);
  }
  ChildProcess() = default;
  ChildProcess(ChildProcess&& o) noexcept
      : pid(o.pid), out_path(std::move(o.out_path)), err_path(std::move(o.err_path)) {
    o.pid = -1;
  }
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    std::swap(pid, o.pid);
    out_path.swap(o.out_path);
    err_path.swap(o.err_path);
    return *this;
  }
  ~ChildProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The user a child runs as; uid 0 keeps the test's own user.
struct ProcessUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Starts `program` with `args` and the environment changed by `env` ("NAME=VALUE" sets NAME,
// a bare "NAME" removes it); its output goes to `stem`.out and `stem`.err. Standard input is
// `stdin_fd` when given, else /dev/null. With a `user`, the child drops its groups and takes
// that user's ids before the program starts (exit status 126 when it cannot).
inline ChildProcess StartProcess(const std::string& program, std::vector<std::string> args,
                                 const std::vector<std::string>& env, const std::string& stem,
                                 int stdin_fd = -1, ProcessUser user = {}) {
  ChildProcess c;
  c.out_path = stem + ".out";
  c.err_path = stem + ".err";
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(::open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    ::dup2(::open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    ::dup2(stdin_fd >= 0 ? stdin_fd : ::open("/dev/null", O_RDONLY), 0);
    for (const auto& e : env) {
      if (e.find('=') == std::string::npos) {
        ::unsetenv(e.c_str());
      } else {
        ::putenv(::strdup(e.c_str()));
      }
    }
    if (user.uid != 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)) {
      ::_exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return c;
}

// The gateway identity the test peers of the service tests expect (Item0).
inline constexpr char kTestGatewayIdentity[] = "gw-identity";
// The gateway row 0 of sms_set for those peers: account kodra01 on 127.0.0.1.
inline constexpr char kTestGatewayRowSql[] =
    "INSERT INTO dbo.sms_set(iid,cvalue) VALUES(0,'kodra01'||chr(10)||'127.0.0.1'||chr(10))";

// The registry values of a server on the test database of the run (KODRA_TEST_DSN, or `dsn`
// when given; KODRA_TEST_DB_USER, KODRA_TEST_DB_PASSWORD) with the test gateway identity.
inline std::vector<std::pair<std::string, std::string>> TestServerRegistryValues(
    const std::string& dsn = "") {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  return {{"Item1", dsn.empty() ? env("KODRA_TEST_DSN") : dsn},
          {"Item5", env("KODRA_TEST_DB_USER")},
          {"Item2", env("KODRA_TEST_DB_PASSWORD")},
          {"Item0", kTestGatewayIdentity}};
}

// Stores `values` (name, plain text) scrambled in the registry file `path`, as `kodra-reg set`
// does, creating the file and the key when they are missing and keeping the other values; then
// appends the raw `extra` lines (the file is UTF-16LE) for values no tool would write. True on
// success.
inline bool SetRegistryValues(const std::string& path,
                              const std::vector<std::pair<std::string, std::string>>& values,
                              const std::string& extra = "") {
  {
    RegKey key(path);
    if (key.Open(kRegistryKeyName, false) != 0) return false;
    for (const auto& [name, text] : values) {
      unsigned char b[128];
      if (!ScrambleValue(text.c_str(), b, 7, 40, ScrambleMasks{}, 5)) return false;
      if (key.WriteBinary(name, b, sizeof b) != 0) return false;
    }
  }
  if (extra.empty()) return true;
  std::string text = ReadWholeFile(path);
  for (char c : extra) text += std::string{c, '\0'};
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Polls until `path` contains `text` (true) or `limit` has passed.
inline bool WaitForText(const std::string& path, const std::string& text,
                        std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (ReadWholeFile(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kodra_test
