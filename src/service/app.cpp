#include "service/app.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "db/pool.h"
#include "util/metrics.h"
#include "util/service_log.h"

namespace {

// The program's full path (at most 1023 bytes), or empty when it cannot be had.
std::string ProgramPath() {
  char buf[1024];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::string();
  buf[n] = '\0';
  return buf;
}

// A run by hand where neither the package's tmpfiles entry nor the unit has made the run folder
// of the default lock file finds it missing: it is made as systemd makes it, 0750 and, when
// root makes it, owned by the service user, so that the service can take the lock there later.
void EnsureRunFolder(const std::string& lock_path) {
  if (lock_path.rfind(std::string(kRunFolder) + "/", 0) != 0) return;
  if (::mkdir(kRunFolder, 0750) != 0) return;  // there already, or the lock's open says why
  const passwd* pw = ::geteuid() == 0 ? ::getpwnam("kodra") : nullptr;
  if (pw != nullptr && ::chown(kRunFolder, pw->pw_uid, pw->pw_gid) != 0) {
    std::fprintf(stderr, "kodra-smsd: %s stays owned by root: %s\n", kRunFolder,
                 std::strerror(errno));
  }
}

}  // namespace

MessageServerApp::MessageServerApp(MainLoopJobs& jobs, const ProgramOptions& options)
    : ServiceHost("CSKodraMessage", "CS KodraMessage"), jobs_(jobs), options_(options) {}

int MessageServerApp::InitInstance(int argc, char** argv) {
  // Sockets: a peer that closes must cost an error code, never the process.
  ::signal(SIGPIPE, SIG_IGN);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  // -u, -s and -e talk only to systemd: no registry file, no database.
  if (IsServiceControl(ReadSwitches(argc, argv))) return HandleCommandLine(argc, argv) ? 0 : 1;

  config_ = RegistryConfig{};
  std::string error;
  std::vector<std::string> warnings;
  if (!LoadRegistryConfig(options_.registry, options_.masks, &config_, &error, &warnings)) {
    std::fprintf(stderr, "kodra-smsd: %s\n", error.c_str());
    return kExitRegistry;
  }
  for (const std::string& w : warnings) std::fprintf(stderr, "kodra-smsd: %s\n", w.c_str());

  // The runs take the instance lock before they connect anywhere, then open the log.
  SwitchChoice::Action action = ReadSwitches(argc, argv).action;
  if (action == SwitchChoice::Action::kForeground || action == SwitchChoice::Action::kServiceRun) {
    std::string lock_path = InstanceLockPath(options_.registry, options_.lock_file);
    EnsureRunFolder(lock_path);
    if (!instance_lock_.Acquire(lock_path, &error)) {
      std::fprintf(stderr, "kodra-smsd: %s\n", error.c_str());
      WriteEventLog(error.c_str(), EventType::kError);
      return kExitInstance;
    }
    state_.instance_lock = &instance_lock_;
    if (!OpenServiceLog(&error)) return kExitLog;  // said on standard error and syslog
    StatusListenAddress status_address;
    if (!options_.status_listen.empty() &&
        (!ParseStatusListen(options_.status_listen, &status_address, &error) ||
         !status_server_.Start(status_address, options_.tick_ms, kProgramVersion, &error))) {
      std::fprintf(stderr, "kodra-smsd: --status-listen=%s: %s\n", options_.status_listen.c_str(),
                   error.c_str());
      return kExitStatus;
    }
  }

  if (!AllocateEnvironment(/*log_failures=*/false)) {
    std::fprintf(stderr, "kodra-smsd: the ODBC environment is not available\n");
    return kExitOdbc;
  }
  std::snprintf(g_szDsn, sizeof g_szDsn, "%s", config_.dsn.c_str());
  std::snprintf(g_szDbUser, sizeof g_szDbUser, "%s", config_.db_user.c_str());
  std::snprintf(g_szDbPassword, sizeof g_szDbPassword, "%s", config_.db_password.c_str());
  state_.lease_fence_ticks = LeaseFenceTicks(options_.tick_ms, DbTimeout());

  state_.db_connected = jobs_.ConnectDatabase();
  MetricDbConnected(state_.db_connected);  // the status endpoint knows it before the first tick
  ServiceLog("InitInstance() ok.");

  SetUnitSettings(UnitSettingsFor(ProgramPath(), options_));
  bool ok = HandleCommandLine(argc, argv);
  return ok ? 0 : 1;
}

void MessageServerApp::Run(int, char**) {
  ReportState(ServiceState::kStartPending, 3000);
  ReportState(ServiceState::kRunning, 3000);
  if (TakeInitialRole(state_)) {
    BeginActiveWork(state_, jobs_);
  } else {
    state_.tick = 14;
  }
  while (!stop_event_.Wait(options_.tick_ms)) {
    NotifyWatchdog();
    RunTick(state_, jobs_);
  }
}

void MessageServerApp::Stop() {
  ReportState(ServiceState::kStopPending, 11000);
  stop_event_.Set();
  jobs_.InterruptWaits();
}

void MessageServerApp::ExitApp() {
  status_server_.Stop();
  if (state_.gateway_connected && close_gateway_ != nullptr) close_gateway_();
  if (state_.lease != nullptr) state_.lease->Release();
  FreeEnvironment();  // disconnects the pool first
  ERR_free_strings();
}
