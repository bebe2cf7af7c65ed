// The Linux settings of the program: long options with an environment variable as fallback.
//
// Public interface. Parsed once on the main thread at start-up. The service switches (-i -u -s
// -e -d -f -l -p) are read by ServiceHost::HandleCommandLine, which skips these long options.
//
// Every option is one row of the table in options.cpp: its name, variable, kind and bounds, its
// default (filled in by the parser, printed by --help), whether it is a path (made absolute in
// the unit that -i writes) and how it is applied (pushed into its module by ApplyOptions, or
// read from ProgramOptions by start-up). The fields below have no defaults of their own.
#pragma once

#include <string>
#include <vector>

#include "service/registry.h"

struct ProgramOptions {
  std::string registry;
  std::string log;  // a path, or "-": standard output with syslog priority prefixes
  int tick_ms = 0;
  int gateway_port = 0;
  std::string cloud_host_suffix;
  std::string ca_file;
  ScrambleMasks masks;
  int db_timeout_s = 0;        // login and query timeout of the database connections
  std::string lock_file;       // instance lock; the parser fills in its default (see the row)
  int notices_per_tick = 0;    // notices the queue hands over per day tick
  std::string status_listen;   // ADDR:PORT of the status endpoint; empty: off
  std::string time_zone;       // IANA zone name; empty: the process's own (TZ)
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

// The options with every default of the table filled in, as the parser starts from them.
ProgramOptions DefaultProgramOptions();

// Fills `options` with the defaults, then reads the environment, then the long options of argv
// (a long option wins). Returns false with `error` set for an unknown long option, a bad value,
// a TZ that names no zone file or (server) an argument that is no switch: only -i -u -s -e -d
// -f -l -p (by their first letter) and the values of -l and -p; -l or -p needs its value (in
// the same argument or the next, which may not be an option). Except for --check (which reports
// it as an item) a TZ in the environment must name a zone (TzNamesAZone) when --time-zone is
// not given.
bool ParseProgramOptions(int argc, char** argv, ProgramOptions* options, std::string* error,
                         OptionScope scope = OptionScope::kServer);

// Applies what the modules keep of the options (the log path, the time zone, the gateway port,
// the queue's rate, the HTTPS trust roots, the cloud route, the database time limit), each as
// its row says. Called once on the main thread before anything reads the time or logs.
void ApplyOptions(const ProgramOptions& options);

// The text --help prints: the switches and every option with its variable and default.
std::string ProgramOptionsHelp(const char* program);
// The environment variables of the options, in table order.
std::vector<std::string> ProgramOptionVariables();
// True when the option with environment variable `env` (or name `name`, without "--") holds a
// path, which the unit carries made absolute.
bool ProgramOptionIsPath(const std::string& name_or_env);
// The option lines of kodra-reg's help.
std::string RegistryToolOptionsHelp();

// The zone folder (TZDIR, else /usr/share/zoneinfo) and whether `zone` is an IANA name with a
// zone file there; names that would leave the folder ("../x", "/etc/x") are refused.
std::string TimeZoneDirectory();
bool TimeZoneExists(const std::string& zone);
// Whether the TZ value `tz` names a zone: empty or unset (the host's zone), an IANA name with a
// zone file (optionally after ':'), an absolute path to a zone file, or a POSIX rule with an
// offset ("CST-8", "<+08>-8"). Anything else would silently run the process in UTC.
bool TzNamesAZone(const char* tz);

// The packaged service's run folder (systemd's RuntimeDirectory=kodra) and the lock file that
// the default registry file gets there.
inline constexpr char kDefaultRegistry[] = "/etc/kodra/kodra.reg";
inline constexpr char kRunFolder[] = "/run/kodra";
inline constexpr char kDefaultLockFile[] = "/run/kodra/kodra.lock";

inline constexpr char kProgramVersion[] = "1.0.0";
