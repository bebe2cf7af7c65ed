// The application object: start-up (InitInstance), the main loop (Run), the stop request and
// the exit step. It is itself the service: it contains the ServiceHost and supplies Run/Stop.
//
// Public interface. Exactly one instance per process, built on the main thread. Stop is safe to
// call from any thread (the signal watcher calls it); everything else runs on the main thread or,
// for Run, on the service thread.
#pragma once

#include <string>

#include "util/event.h"
#include "service/main_loop.h"
#include "service/options.h"
#include "service/registry.h"
#include "service/service_host.h"

class MessageServerApp : public ServiceHost {
 public:
  // `jobs` (not owned; must outlive the object) are what the main loop schedules and what
  // start-up calls to connect the database.
  MessageServerApp(MainLoopJobs& jobs, const ProgramOptions& options);

  // Start-up and the whole life of the program. Returns the process exit status: non-zero when
  // start-up could not go on (a line on standard error names the cause) or the chosen command
  // failed.
  int InitInstance(int argc, char** argv);
  // The exit step: closes the gateway link (when the main loop connected it), the pool and the
  // libraries.
  void ExitApp();

  void Run(int argc, char** argv) override;
  void Stop() override;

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
};
