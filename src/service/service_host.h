// The service plumbing on Linux: the switch reader, the service run under systemd (sd_notify),
// the foreground runs, install/remove/start/stop of the systemd unit, and syslog as the event
// log. It knows nothing of SMS: the work is Run and the stop request is Stop, supplied by the
// application (MessageServerApp).
//
// Public interface. One instance per process. Run is called once, on a service thread (service
// run) or on the main thread (foreground runs); Stop comes from the thread that receives
// SIGINT/SIGTERM. ReportState may be called from any thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "service/options.h"

enum class ServiceState { kStartPending, kRunning, kStopPending, kStopped };
enum class EventType { kError, kWarning, kInformation };

// What the switches ask for.
struct SwitchChoice {
  enum class Action { kServiceRun, kInstall, kRemove, kStart, kStop, kForeground };
  Action action = Action::kServiceRun;
  bool windowless = false;      // -f (true) or -d (false), for kForeground
  std::string account;          // -l
  bool password_given = false;  // -p
};

// Reads the switches: only the letter after "-" counts; "-d"/"-f" end the reading; the last
// of -i -u -s -e wins; -l/-p take the rest of the argument or the next one. Arguments that
// do not begin with "-" (and long options, "--...") are skipped.
SwitchChoice ReadSwitches(int argc, char** argv);

// True for the one-off commands that talk only to systemd (-u, -s, -e): start-up performs them
// before it reads the registry file or connects anywhere.
bool IsServiceControl(const SwitchChoice& choice);

// What the unit that -i writes carries.
struct UnitSettings {
  std::vector<std::string> exec_start;      // program path and options, one word each
  std::vector<std::string> environment;     // NAME=value, each an Environment= line
  std::vector<std::string> writable_paths;  // folders the service writes (ReadWritePaths=)
  std::vector<std::string> service_files;   // files it appends to (the log): -i run as root
                                            // hands those it created to the service user
  std::string account;                      // User=; empty: the service user "kodra" when it exists
  std::string runtime_directory;            // RuntimeDirectory= (the lock's folder under /run)
  std::string working_directory;            // WorkingDirectory= (with --log=-: the spool's)
  int watchdog_s = 0;                       // WatchdogSec=; 0: none
  int start_timeout_s = 90;   // TimeoutStartSec=: start-up connects within the database limit
  bool home_visible = false;  // a setting lies under /home, /root or /run/user
};

// The unit settings for `program` run with `options`: the registry and log options (made
// absolute) and every other long option given, the KODRA_* variables of the options and
// ODBCINI, ODBCSYSINI and TZ as they are in the environment (paths made absolute), the folders of
// the log (and its spool) and of the lock file (systemd's RuntimeDirectory= for a lock in
// /run/kodra), and a watchdog period that no tick reaches: three ticks plus the gateway's login
// wait (kLoginWaitMs, 180 s) plus two database time limits; start-up may take three database
// time limits (at least the usual 90 s).
UnitSettings UnitSettingsFor(const std::string& program, const ProgramOptions& options);

// The user a unit runs as when -l names none: "kodra" when that user exists, else empty.
std::string DefaultServiceUser();

class ServiceHost {
 public:
  ServiceHost(const char* service_name, const char* display_name);
  virtual ~ServiceHost() = default;
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  virtual void Run(int argc, char** argv) = 0;
  virtual void Stop() = 0;

  // Performs what the switches ask for; returns its result (the service and foreground runs
  // return when Run has returned).
  bool HandleCommandLine(int argc, char** argv);

  // Reports the state to systemd through NOTIFY_SOCKET (READY=1, STOPPING=1, STATUS=...).
  // Reports nothing in the foreground runs and returns true then.
  bool ReportState(ServiceState state, int wait_hint_ms, int service_exit_code = 0);

  bool RunDispatcher(int argc, char** argv);
  bool Install();
  bool Uninstall();
  bool StopInstalled();
  bool StartInstalled();
  bool RunInteractive(int argc, char** argv, bool windowless);
  void WriteEventLog(const char* text, EventType type);

  // Tells systemd the main loop is alive (WATCHDOG=1) when systemd asked for it (WATCHDOG_USEC
  // set for this process); otherwise does nothing. Called by the main loop on every tick.
  void NotifyWatchdog();

  // Installation: what the unit carries (the account from -l replaces settings.account when
  // HandleCommandLine reads one); every word and value is quoted for the unit file.
  void SetUnitSettings(const UnitSettings& settings);
  // The unit that -i writes and -u removes: in KODRA_SYSTEMD_DIR, else /etc/systemd/system.
  std::string UnitFilePath() const;
  // The unit that -s and -e control: UnitFilePath when it exists (or KODRA_SYSTEMD_DIR is
  // set), else the package's in /lib/systemd/system (or /usr/lib/systemd/system).
  std::string InstalledUnitPath() const;
  // The unit text; empty when the settings name no program or no user to run as.
  std::string UnitFileText() const;

  const std::string& service_name() const { return service_name_; }
  const std::string& display_name() const { return display_name_; }
  bool foreground() const { return foreground_.load(); }
  int checkpoint() const { return checkpoint_.load(); }

 private:
  // Runs the systemd control program (KODRA_SYSTEMCTL, default "systemctl") with `args`;
  // returns its exit status (-1 when it cannot be run) and its standard output.
  int Systemctl(const std::vector<std::string>& args, std::string* out = nullptr) const;
  // Runs "systemctl VERB CSKodraMessage.service", which returns when the job is done, printing
  // "." every second until then; returns its exit status (-1 when it cannot be run).
  int SystemctlJob(const char* verb) const;
  std::string ActiveState() const;  // "active", "inactive", "failed", ... (systemctl is-active)
  bool IsRunning() const;           // active, activating or reloading: a stop would be accepted
  // Prints "Stopping NAME.", stops the unit with dots while it is pending, then "NAME stopped."
  // or "NAME failed to stop."; true when it ended inactive (or failed).
  bool StopAndWait();

  std::string service_name_;
  std::string display_name_;
  std::atomic<int> checkpoint_{0};
  std::atomic<bool> foreground_{false};
  UnitSettings unit_;
  bool watchdog_ = false;  // systemd watches this process (WATCHDOG_USEC, WATCHDOG_PID)
};
