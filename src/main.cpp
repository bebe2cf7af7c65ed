// kodra-smsd: the SMS server of the Kodra express-delivery system. Process entry: reads the
// Linux options, builds the application and runs it through start-up, the chosen command and
// the exit step.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gateway/sms_hlpr.h"
#include "service/app.h"
#include "service/app_jobs.h"
#include "service/check.h"
#include "service/options.h"
#include "service/queue_admin.h"
#include "service/service_host.h"
#include "service/standby.h"
#include "service/status_server.h"
#include "util/service_log.h"

int main(int argc, char** argv) {
  ProgramOptions options;
  std::string error;
  if (!ParseProgramOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr,
                 "kodra-smsd: %s\n"
                 "Usage: kodra-smsd [-i|-u|-s|-e|-d|-f] [-l ACCOUNT] [--OPTION=VALUE ...]\n"
                 "Try 'kodra-smsd --help'.\n",
                 error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(ProgramOptionsHelp("kodra-smsd").c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("kodra-smsd %s\n", kProgramVersion);
    return 0;
  }
  // The zone, the log path and what the modules keep of the options, before anything reads
  // the local time or logs.
  ApplyOptions(options);
  StatusListenAddress status_address;
  if (!options.status_listen.empty() &&
      !ParseStatusListen(options.status_listen, &status_address, &error)) {
    std::fprintf(stderr, "kodra-smsd: bad value for --status-listen: %s (see --help)\n",
                 error.c_str());
    return 2;
  }
  if (options.check) {
    // The configuration check: reads the start-up configuration without the main loop, prints
    // one line per item and returns 0 when all pass, 1 otherwise.
    return RunConfigurationCheck(options, stdout);
  }
  if (options.queue) return RunQueueReport(options, stdout, stderr);
  if (!options.notice_action.empty()) return RunNoticeAction(options, stdout, stderr);
  SwitchChoice choice = ReadSwitches(argc, argv);
  if (choice.action == SwitchChoice::Action::kForeground && !choice.windowless) {
    SetServiceLogEcho(true);
  }

  AppJobs jobs;
  MessageServerApp app(jobs, options);
  jobs.Attach(&app.config());
  jobs.AttachRole(app.active_flag());
  // A standby pair: the lease, held on a database connection of its own.
  std::unique_ptr<StandbyLease> lease;
  if (!options.standby_group.empty()) {
    lease = std::make_unique<StandbyLease>(options.standby_group);
    app.SetLease(lease.get());
  }
  app.SetCloseGateway(&AppJobs::CloseGateway);
  int status = app.InitInstance(argc, argv);
  if (status >= kExitRegistry) return status;  // start-up could not go on
  app.ExitApp();
  return status;
}
