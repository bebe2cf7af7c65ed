#include "service/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

enum class Kind { kText, kInt, kMasks };

// Every option is one row: name, environment variable, kind, the field it sets, bounds, help.
struct OptionRow {
  const char* name;
  const char* env;
  Kind kind;
  std::string ProgramOptions::*text;  // kText
  int ProgramOptions::*number;        // kInt
  long min, max;
  const char* help;
};

const OptionRow kOptions[] = {
    {"registry", "KODRA_REGISTRY", Kind::kText, &ProgramOptions::registry, nullptr, 0, 0,
     "the registry file (default /etc/kodra/kodra.reg)"},
    {"log", "KODRA_LOG", Kind::kText, &ProgramOptions::log, nullptr, 0, 0,
     "the service log (default /var/log/kodra/KodraMessageLog.txt)"},
    {"tick-ms", "KODRA_TICK_MS", Kind::kInt, nullptr, &ProgramOptions::tick_ms, 10, 3600000,
     "length of the main-loop wait in ms (default 5000)"},
    {"gateway-port", "KODRA_GATEWAY_PORT", Kind::kInt, nullptr, &ProgramOptions::gateway_port, 1,
     65535, "port of the TCP SMS gateway (default 30000)"},
    {"cloud-host-suffix", "KODRA_CLOUD_HOST_SUFFIX", Kind::kText,
     &ProgramOptions::cloud_host_suffix, nullptr, 0, 0,
     "host-name suffix that routes to the cloud SMS API (default: empty, never matches)"},
    {"ca-file", "KODRA_CA_FILE", Kind::kText, &ProgramOptions::ca_file, nullptr, 0, 0,
     "trusted roots for HTTPS (default: the system trust store)"},
    {"registry-masks", "KODRA_REGISTRY_MASKS", Kind::kMasks, nullptr, nullptr, 0, 0,
     "the three header masks of scrambled values (default 0xA5,0x5A,0x3C)"},
};

bool Apply(const OptionRow& row, const char* value, ProgramOptions* o, std::string* error) {
  switch (row.kind) {
    case Kind::kInt: {
      char* end = nullptr;
      errno = 0;
      long v = std::strtol(value, &end, 10);
      if (end == value || *end != '\0' || errno != 0 || v < row.min || v > row.max) {
        *error = std::string("bad value for --") + row.name + ": \"" + value + "\" (" +
                 std::to_string(row.min) + " to " + std::to_string(row.max) + ")";
        return false;
      }
      o->*row.number = static_cast<int>(v);
      return true;
    }
    case Kind::kMasks:
      if (!ParseScrambleMasks(value, &o->masks)) {
        *error = std::string("bad value for --registry-masks: \"") + value +
                 "\" (three bytes A,B,C; B and C below 128)";
        return false;
      }
      return true;
    case Kind::kText:
      o->*row.text = value;
      return true;
  }
  return false;
}

}  // namespace

bool ParseProgramOptions(int argc, char** argv, ProgramOptions* o, std::string* error) {
  for (const OptionRow& row : kOptions) {
    const char* v = std::getenv(row.env);
    if (v != nullptr && *v != '\0' && !Apply(row, v, o, error)) {
      *error += std::string(" (from ") + row.env + ")";
      return false;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--", 2) != 0) continue;
    const char* name = a + 2;
    if (std::strcmp(name, "help") == 0) {
      o->help = true;
      continue;
    }
    if (std::strcmp(name, "version") == 0) {
      o->version = true;
      continue;
    }
    const char* eq = std::strchr(name, '=');
    std::size_t len = eq ? static_cast<std::size_t>(eq - name) : std::strlen(name);
    const OptionRow* found = nullptr;
    for (const OptionRow& row : kOptions) {
      if (std::strlen(row.name) == len && std::strncmp(row.name, name, len) == 0) found = &row;
    }
    if (found == nullptr) {
      *error = std::string("unknown option ") + a;
      return false;
    }
    const char* value = nullptr;
    if (eq != nullptr) {
      value = eq + 1;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      *error = std::string("option ") + a + " needs a value";
      return false;
    }
    if (!Apply(*found, value, o, error)) return false;
  }
  return true;
}

std::string ProgramOptionsHelp(const char* program) {
  std::string h = std::string("Usage: ") + program + " [switch] [options]\n\n" +
                  "Switches (only the letter after \"-\" counts; the last of -i -u -s -e wins):\n"
                  "  -i           install the systemd service CSKodraMessage\n"
                  "  -u           remove the service\n"
                  "  -s           start the installed service and wait\n"
                  "  -e           stop the installed service and wait\n"
                  "  -d           foreground run with console messages; Ctrl+C or a hang-up stops\n"
                  "  -f           run in the foreground without console\n"
                  "  -l ACCOUNT   user the installed service runs as\n"
                  "  -p PASSWORD  accepted for compatibility; has no use on Linux\n"
                  "  (none)       the service run under systemd (NOTIFY_SOCKET set), else -f\n\n"
                  "Options (environment variable in brackets):\n";
  for (const OptionRow& row : kOptions) {
    std::string left = std::string("  --") + row.name + "=" +
                       (row.kind == Kind::kInt     ? "N"
                        : row.kind == Kind::kMasks ? "A,B,C"
                                                   : "TEXT");
    left.resize(left.size() < 30 ? 30 : left.size() + 1, ' ');
    h += left + row.help + " [" + row.env + "]\n";
  }
  h += "  --help                      this text\n  --version                   the version\n";
  return h;
}
