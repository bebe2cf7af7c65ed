// Test support of the service tests: a PostgreSQL cluster of the test's own (scripts/lib/pg.sh),
// which the test may stop and start under a running server without disturbing other suites.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kodra_test {

class PrivateCluster {
 public:
  // `dir` holds the cluster (created on the first Up, removed with its data by the destructor).
  explicit PrivateCluster(std::string dir) : dir_(std::move(dir)) {}
  ~PrivateCluster() { Shell("pg_destroy " + dir_); }  // data included
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  // Starts the cluster (on a free port the first time, on the same port afterwards) and
  // reads its connection variables. False when pg_up failed.
  bool Up() {
    // Suites that run at the same time may pick the same free port: try another one then.
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (port_.empty()) port_ = Shell("pg_free_port $((56000 + RANDOM % 8000))");
      if (UpOnce()) return true;
      Shell("pg_down " + dir_);
      if (started_once_) return false;  // a known port: keep it
      port_.clear();
    }
    return false;
  }
  // Stops the cluster; `mode` is pg_ctl's shutdown mode ("fast", or "immediate": the server
  // processes end at once, as in a crash, and the next start recovers from the log).
  void Down(const std::string& mode = "fast") {
    if (!port_.empty()) Shell("pg_down " + dir_ + " " + mode);
  }
  // Runs SQL in database kodra as the cluster's superuser; returns the unaligned output (rows
  // by line, columns by "|"), or "ERROR" when psql failed.
  std::string Sql(const std::string& sql) {
    std::string file = dir_ + "/query.sql";
    std::ofstream(file, std::ios::trunc) << "SET search_path TO dbo, public;\n" << sql << "\n";
    std::string out = Shell("pg_psql " + dir_ + " -d kodra -At -f " + file + " || echo ERROR");
    return out;
  }
  const std::string& Env(const char* name) { return env_[name]; }
  // The variables a server process needs to reach this cluster.
  std::vector<std::string> ProcessEnv() {
    return {"ODBCSYSINI=" + env_["ODBCSYSINI"], "ODBCINI=" + env_["ODBCINI"]};
  }

 private:
  bool UpOnce() {
    std::string out = Shell("pg_up " + dir_ + " " + port_ + " >&2 && env");
    env_.clear();
    std::size_t at = 0;
    while (at < out.size()) {
      std::size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(at, end - at);
      at = end + 1;
      for (const char* name : {"ODBCSYSINI", "ODBCINI", "KODRA_TEST_DSN", "KODRA_TEST_DB_USER",
                               "KODRA_TEST_DB_PASSWORD", "PGPORT"}) {
        std::string prefix = std::string(name) + "=";
        if (line.rfind(prefix, 0) == 0) env_[name] = line.substr(prefix.size());
      }
    }
    bool ok = env_.count("ODBCINI") != 0 && env_.count("KODRA_TEST_DB_PASSWORD") != 0;
    if (ok) started_once_ = true;
    return ok;
  }
  std::string Shell(const std::string& command) {
    std::string script = "source '" KODRA_SOURCE_DIR "/scripts/lib/pg.sh' && " + command;
    std::string quoted = "'";
    for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    std::FILE* p = ::popen(("bash -c " + quoted + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return std::string();
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string dir_;
  std::string port_;
  bool started_once_ = false;
  std::map<std::string, std::string> env_;
};

}  // namespace kodra_test
