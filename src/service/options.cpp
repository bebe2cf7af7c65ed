#include "service/options.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

enum class Kind { kText, kInt, kMasks, kZone };

// Every option is one row: name, value placeholder, environment variable, kind, the field it
// sets, bounds, whether kodra-reg takes it too, help.
struct OptionRow {
  const char* name;
  const char* value;
  const char* env;
  Kind kind;
  std::string ProgramOptions::*text;  // kText, kZone
  int ProgramOptions::*number;        // kInt
  long min, max;
  bool registry_tool;
  const char* help;
};

const OptionRow kOptions[] = {
    {"registry", "FILE", "KODRA_REGISTRY", Kind::kText, &ProgramOptions::registry, nullptr, 0, 0,
     true, "the registry file (default /etc/kodra/kodra.reg)"},
    {"log", "FILE", "KODRA_LOG", Kind::kText, &ProgramOptions::log, nullptr, 0, 0, false,
     "the service log (default /var/log/kodra/KodraMessageLog.txt)"},
    {"tick-ms", "N", "KODRA_TICK_MS", Kind::kInt, nullptr, &ProgramOptions::tick_ms, 10, 3600000,
     false, "length of the main-loop wait in ms (default 5000)"},
    {"gateway-port", "N", "KODRA_GATEWAY_PORT", Kind::kInt, nullptr, &ProgramOptions::gateway_port,
     1, 65535, false, "port of the TCP SMS gateway (default 30000)"},
    {"cloud-host-suffix", "TEXT", "KODRA_CLOUD_HOST_SUFFIX", Kind::kText,
     &ProgramOptions::cloud_host_suffix, nullptr, 0, 0, false,
     "host-name suffix routed to the cloud SMS API (default: none)"},
    {"ca-file", "FILE", "KODRA_CA_FILE", Kind::kText, &ProgramOptions::ca_file, nullptr, 0, 0,
     false, "trusted roots for HTTPS (default: the system trust store)"},
    {"registry-masks", "A,B,C", "KODRA_REGISTRY_MASKS", Kind::kMasks, nullptr, nullptr, 0, 0, true,
     "header masks of scrambled values (default 0xA5,0x5A,0x3C)"},
    {"db-timeout", "SECONDS", "KODRA_DB_TIMEOUT", Kind::kInt, nullptr,
     &ProgramOptions::db_timeout_s, 1, 3600, false,
     "database login and query timeout (default 30)"},
    {"lock-file", "FILE", "KODRA_LOCK_FILE", Kind::kText, &ProgramOptions::lock_file, nullptr, 0, 0,
     false, "instance lock (default: the registry file + \".lock\")"},
    {"notices-per-tick", "N", "KODRA_NOTICES_PER_TICK", Kind::kInt, nullptr,
     &ProgramOptions::notices_per_tick, 1, 100, false,
     "notices the queue hands over per day tick (default 1)"},
    {"status-listen", "ADDR:PORT", "KODRA_STATUS_LISTEN", Kind::kText,
     &ProgramOptions::status_listen, nullptr, 0, 0, false,
     "serve /metrics and /healthz there (default: off)"},
    {"time-zone", "ZONE", "KODRA_TIME_ZONE", Kind::kZone, &ProgramOptions::time_zone, nullptr, 0, 0,
     false, "IANA time zone, e.g. Asia/Shanghai (default: TZ or the host's)"},
    {"standby-group", "NAME", "KODRA_STANDBY_GROUP", Kind::kText, &ProgramOptions::standby_group,
     nullptr, 0, 0, false, "lease name shared by a standby pair (default: off)"},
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
    case Kind::kZone:
      if (!TimeZoneExists(value)) {
        *error = std::string("unknown time zone \"") + value +
                 "\" (an IANA name such as Asia/Shanghai or UTC, with a file under " +
                 TimeZoneDirectory() + ")";
        return false;
      }
      o->*row.text = value;
      return true;
    case Kind::kText:
      o->*row.text = value;
      return true;
  }
  return false;
}

// The service switches: only the letter after "-" counts. -l and -p take the rest of the
// argument or the next one.
// A notice id: a decimal number from 1 to 2147483647.
bool ParseSiid(const char* text, long* siid) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < 1 || v > 2147483647L) return false;
  *siid = v;
  return true;
}

bool IsSwitchLetter(char c) {
  return std::strchr("iusedflp", c) != nullptr && c != '\0';
}

}  // namespace

std::string TimeZoneDirectory() {
  const char* dir = std::getenv("TZDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
}

bool TimeZoneExists(const std::string& zone) {
  // An IANA name: parts of letters, digits, '_', '-' and '+' joined by '/'; never absolute,
  // never "." or "..", so that the name cannot leave the zone folder.
  if (zone.empty() || zone.size() > 255 || zone.front() == '/' || zone.back() == '/') {
    return false;
  }
  std::size_t start = 0;
  while (start <= zone.size()) {
    std::size_t end = zone.find('/', start);
    if (end == std::string::npos) end = zone.size();
    std::string part = zone.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part[0] == '-') return false;
    for (char c : part) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-' || c == '+';
      if (!ok) return false;
    }
    start = end + 1;
  }
  std::string path = TimeZoneDirectory() + "/" + zone;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char magic[4] = {};
  std::ifstream f(path, std::ios::binary);
  return f.read(magic, 4) && std::memcmp(magic, "TZif", 4) == 0;
}

bool TzEnvironmentNamesZone(const std::string& tz) {
  const std::string name = !tz.empty() && tz[0] == ':' ? tz.substr(1) : tz;
  if (!name.empty() && name[0] == '/') {
    char magic[4] = {};
    std::ifstream f(name, std::ios::binary);
    return f.read(magic, 4) && std::memcmp(magic, "TZif", 4) == 0;
  }
  if (TimeZoneExists(name)) return true;
  if (tz[0] == ':') return false;
  // A POSIX rule: a name of three or more letters (or one in angle brackets), then an offset.
  std::size_t i = 0;
  if (!name.empty() && name[0] == '<') {
    i = name.find('>');
    if (i == std::string::npos) return false;
    ++i;
  } else {
    while (i < name.size() && std::isalpha(static_cast<unsigned char>(name[i])) != 0) ++i;
    if (i < 3) return false;
  }
  if (i < name.size() && (name[i] == '+' || name[i] == '-')) ++i;
  return i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])) != 0;
}

bool ParseProgramOptions(int argc, char** argv, ProgramOptions* o, std::string* error,
                         OptionScope scope) {
  const bool server = scope == OptionScope::kServer;
  for (const OptionRow& row : kOptions) {
    if (!server && !row.registry_tool) continue;
    const char* v = std::getenv(row.env);
    if (v != nullptr && *v != '\0' && !Apply(row, v, o, error)) {
      *error += std::string(" (from ") + row.env + ")";
      return false;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--", 2) != 0) {
      if (!server) continue;  // the tool's command words
      if (a[0] != '-' || !IsSwitchLetter(a[1])) {
        *error = std::string(a[0] == '-' ? "unknown switch " : "unexpected argument ") + a;
        return false;
      }
      if ((a[1] == 'l' || a[1] == 'p') && a[2] == '\0') ++i;  // the account or password
      continue;
    }
    const char* name = a + 2;
    if (std::strcmp(name, "help") == 0) {
      o->help = true;
      continue;
    }
    if (std::strcmp(name, "version") == 0) {
      o->version = true;
      continue;
    }
    if (server && (std::strcmp(name, "check") == 0 || std::strcmp(name, "check=gateway") == 0)) {
      o->check = true;
      o->check_gateway = name[5] == '=';
      continue;
    }
    if (server && (std::strcmp(name, "queue") == 0 || std::strncmp(name, "queue=", 6) == 0)) {
      o->queue = true;
      if (name[5] == '=' && !ParseSiid(name + 6, &o->queue_siid)) {
        *error = std::string("bad value for --queue: \"") + (name + 6) + "\" (a notice id)";
        return false;
      }
      continue;
    }
    if (server && std::strncmp(name, "notice=", 7) == 0) {
      o->notice_action = name + 7;
      if (o->notice_action != "resend" && o->notice_action != "drop") {
        *error = std::string("bad value for --notice: \"") + (name + 7) + "\" (resend or drop)";
        return false;
      }
      if (i + 1 >= argc || !ParseSiid(argv[i + 1], &o->notice_siid)) {
        *error = std::string("--notice=") + o->notice_action + " needs the notice id after it";
        return false;
      }
      ++i;
      continue;
    }
    const char* eq = std::strchr(name, '=');
    std::size_t len = eq ? static_cast<std::size_t>(eq - name) : std::strlen(name);
    const OptionRow* found = nullptr;
    for (const OptionRow& row : kOptions) {
      if ((server || row.registry_tool) && std::strlen(row.name) == len &&
          std::strncmp(row.name, name, len) == 0) {
        found = &row;
      }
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
    o->given.push_back(std::string("--") + found->name + "=" + value);
  }
  if (o->lock_file.empty()) o->lock_file = o->registry + ".lock";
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
                  "Options (each also read from the environment variable shown):\n";
  for (const OptionRow& row : kOptions) {
    std::string left = std::string("  --") + row.name + "=" + row.value;
    left.resize(left.size() < 32 ? 32 : left.size() + 1, ' ');
    h += left + row.env + "\n      " + row.help + "\n";
  }
  h += "  --check[=gateway]\n"
       "      check the configuration (with \"gateway\": the gateway login too) and exit:\n"
       "      0 when every item passes, 1 otherwise; writes nothing\n"
       "  --queue[=SIID]\n"
       "      show the notice queue by state and type, the oldest waiting notice and the\n"
       "      inbound spool (with SIID: that notice) and exit; writes nothing\n"
       "  --notice=resend|drop SIID\n"
       "      put notice SIID back to waiting, or take it out of the queue, and exit\n"
       "  --help                        this text\n"
       "  --version                     the version\n";
  return h;
}

std::vector<std::string> ProgramOptionVariables() {
  std::vector<std::string> names;
  for (const OptionRow& row : kOptions) names.push_back(row.env);
  return names;
}

std::string RegistryToolOptionsHelp() {
  std::string h;
  for (const OptionRow& row : kOptions) {
    if (!row.registry_tool) continue;
    std::string left = std::string("  --") + row.name + "=" + row.value;
    left.resize(left.size() < 32 ? 32 : left.size() + 1, ' ');
    h += left + row.env + "\n      " + row.help + "\n";
  }
  return h;
}
