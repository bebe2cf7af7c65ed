// The application object: start-up (InitInstance), the main loop (Run), the stop request and
// the exit step. It is itself the service: it contains the ServiceHost and supplies Run/Stop.
//
// Public interface. Exactly one instance per process, built on the main thread. Stop is safe to
// call from any thread (the signal watcher calls it); everything else runs on the main thread or,
// for Run, on the service thread.
#pragma once

#include <string>

#include "service/instance_lock.h"
#include "service/main_loop.h"
#include "service/options.h"
#include "service/registry.h"
#include "service/service_host.h"
#include "service/status_server.h"
#include "util/event.h"

// Exit statuses of a start-up that cannot go on.
inline constexpr int kExitRegistry = 2;  // the registry key cannot be opened, or a value decoded
inline constexpr int kExitOdbc = 3;      // the ODBC environment is not available
inline constexpr int kExitInstance = 4;  // another instance holds the lock file
inline constexpr int kExitLog = 5;       // the log file cannot be opened
inline constexpr int kExitStatus = 6;    // the status endpoint cannot listen

class MessageServerApp : public ServiceHost {
 public:
  // `jobs` (not owned; must outlive the object) are what the main loop schedules and what
  // start-up calls to connect the database.
  MessageServerApp(MainLoopJobs& jobs, const ProgramOptions& options);

  // Start-up and the whole life of the program. Returns the process exit status: 0, 1 when the
  // chosen command failed, or one of the start-up statuses below (a line on standard error
  // names the cause; nothing has been connected then).
  int InitInstance(int argc, char** argv);
  // The exit step: closes the gateway link (when the main loop connected it), the pool and the
  // libraries.
  void ExitApp();

  void Run(int argc, char** argv) override;
  // The stop request: signals the loop and ends the gateway link's connect and login waits,
  // so that a stop is honoured within the stop-pending wait hint in every state.
  // Safe from any thread.
  void Stop() override;

  // The lease of the standby pair (--standby-group; not owned, must outlive the object); the
  // wiring sets it only when the option is given. Released by ExitApp.
  // A server with a lease starts as standby; it is active once it holds the lease.
  void SetLease(LeaseOps* lease) {
    state_.lease = lease;
    state_.active = lease == nullptr;
  }
  // True while this server is the active one (always without a standby pair). Read on the
  // main-loop thread (by the wiring's database connect).
  const bool* active_flag() const { return &state_.active; }

  // Called by ExitApp when the main loop connected the gateway link; set by the wiring.
  void SetCloseGateway(void (*close)()) { close_gateway_ = close; }

  const RegistryConfig& config() const { return config_; }

 private:
  MainLoopJobs& jobs_;
  ProgramOptions options_;
  RegistryConfig config_;
  MainLoopState state_;
  // m_hStopEvent: manual reset, exists for the life of the object, so that a stop request
  // that comes before the main loop has started is not lost.
  Event stop_event_{Event::Reset::kManual, false};
  void (*close_gateway_)() = nullptr;
  // Held from start-up to process end by the runs (not by the service-control commands).
  InstanceLock instance_lock_;
  StatusServer status_server_;  // --status-listen; started by the runs only
};
