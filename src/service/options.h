// The Linux settings of the program: long options with an environment variable as fallback.
//
// Public interface. Parsed once on the main thread at start-up. The service switches (-i -u -s
// -e -d -f -l -p) are read by ServiceHost::HandleCommandLine, which skips these long options.
#pragma once

#include <string>
#include <vector>

#include "service/registry.h"

struct ProgramOptions {
  std::string registry = "/etc/kodra/kodra.reg";
  std::string log = "/var/log/kodra/KodraMessageLog.txt";
  int tick_ms = 5000;
  int gateway_port = 30000;
  std::string cloud_host_suffix;
  std::string ca_file;
  ScrambleMasks masks;
  int db_timeout_s = 30;       // login and query timeout of the database connections
  std::string lock_file;       // instance lock; the parser fills in "<registry>.lock" when unset
  int notices_per_tick = 1;    // notices the queue hands over per day tick
  std::string status_listen;   // ADDR:PORT of the status endpoint; empty: off
  std::string time_zone;       // IANA zone name; empty: the process's own
  std::string standby_group;   // name of the standby pair's lease; empty: no standby
  bool check = false;          // --check: the configuration check instead of the run
  bool check_gateway = false;  // --check=gateway: the check also logs in to the gateway
  bool queue = false;          // --queue[=SIID]: show the notice queue (or one notice) and exit
  long queue_siid = 0;         // the SIID of --queue=SIID; 0: the whole queue
  std::string notice_action;   // --notice=resend|drop SIID: act on one notice and exit
  long notice_siid = 0;
  bool help = false;
  bool version = false;
  // The long options as given on the command line, each as one "--name=value" word, in order;
  // the unit that -i writes repeats them.
  std::vector<std::string> given;
};

// Which options a program takes: the server all of them and its switches; kodra-reg only
// --registry and --registry-masks, and its command words.
enum class OptionScope { kServer, kRegistryTool };

// Reads the environment, then the long options of argv (a long option wins). Returns false with
// `error` set for an unknown long option, a bad value or (server) an argument that is no
// switch: only -i -u -s -e -d -f -l -p (by their first letter) and the values of -l and -p.
bool ParseProgramOptions(int argc, char** argv, ProgramOptions* options, std::string* error,
                         OptionScope scope = OptionScope::kServer);

// The text --help prints: the switches and every option with its variable and default.
std::string ProgramOptionsHelp(const char* program);
// The environment variables of the options, in table order.
std::vector<std::string> ProgramOptionVariables();
// The option lines of kodra-reg's help.
std::string RegistryToolOptionsHelp();

// The zone folder (TZDIR, else /usr/share/zoneinfo) and whether `zone` is an IANA name with a
// zone file there; names that would leave the folder ("../x", "/etc/x") are refused.
std::string TimeZoneDirectory();
bool TimeZoneExists(const std::string& zone);
// Whether a TZ value from the environment gives the C library a real zone: an IANA name with a
// zone file (TimeZoneExists; a leading ":" is allowed), an absolute path to a zone file, or a
// POSIX rule with its offset ("CST-8", "<+08>-8", "EST5EDT,M3.2.0,M11.1.0"). Anything else is
// silently taken as UTC by the C library.
bool TzEnvironmentNamesZone(const std::string& tz);

inline constexpr char kProgramVersion[] = "1.0.0";
