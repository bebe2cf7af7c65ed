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

  // Installation: the command line systemd runs (program path and the options in force), one
  // word each; every word is quoted for the unit file.
  void SetExecStart(const std::vector<std::string>& words);
  std::string UnitFilePath() const;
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
  std::string account_;
  std::string exec_start_;
};
