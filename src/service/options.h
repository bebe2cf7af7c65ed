// The Linux settings of the program: long options with an environment variable as fallback.
//
// Public interface. Parsed once on the main thread at start-up. The service switches (-i -u -s
// -e -d -f -l -p) are read by ServiceHost::HandleCommandLine, which skips these long options.
#pragma once

#include <string>

#include "service/registry.h"

struct ProgramOptions {
  std::string registry = "/etc/kodra/kodra.reg";
  std::string log = "/var/log/kodra/KodraMessageLog.txt";
  int tick_ms = 5000;
  int gateway_port = 30000;
  std::string cloud_host_suffix;
  std::string ca_file;
  ScrambleMasks masks;
  bool help = false;
  bool version = false;
};

// Reads the environment, then the long options of argv (a long option wins). Returns false with
// `error` set for an unknown long option or a bad value.
bool ParseProgramOptions(int argc, char** argv, ProgramOptions* options, std::string* error);

// The text --help prints: the switches and every option with its variable and default.
std::string ProgramOptionsHelp(const char* program);

inline constexpr char kProgramVersion[] = "1.0.0";
