/*
 * Builds one ProgramOptions from three sources, each overwriting the one before: the table's
 * defaults, the environment, then the command line. Each option with a table row goes through
 * Apply, which checks the text by the row's kind and stores it through the row's member pointer.
 * Parsing changes only the result object and the error text. ApplyOptions must therefore follow a
 * successful parse to push the values into the modules and the process time zone. The help texts
 * are generated from the same table, and the zone checks serve both --time-zone and an inherited
 * TZ.
 */
#include "service/options.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "db/pool.h"
#include "gateway/sms_hlpr.h"
#include "http/http_client.h"
#include "httpsms/sms_interface.h"
#include "util/service_log.h"

namespace {

// Selects the branch of Apply and with it the member pointer that is used: kInt writes through
// `number`, kText and kZone through `text`, and kMasks through neither, since it fills
// ProgramOptions::masks directly.
enum class Kind { kText, kInt, kMasks, kZone };

// Every option is one row: name, value placeholder, environment variable, kind, the field it
// sets, bounds (kInt), its default (parsed like a given value; "" for none), how --help shows a
// default that is not a plain value, whether it is a path, how it is applied (a function that
// hands the value to its module; nullptr: start-up reads the field), whether kodra-reg takes it
// too, and its help.
struct OptionRow {
  const char* name;
  const char* value;
  const char* env;
  Kind kind;
  // Apply dereferences this pointer without a test, so a row of these kinds must set it; the other
  // kinds leave it null.
  std::string ProgramOptions::*text;  // kText, kZone
  int ProgramOptions::*number;        // kInt
  // Both bounds are inclusive and must lie within int, because the parsed long is cast to int
  // after the range test.
  long min, max;
  // Must not be null: DefaultProgramOptions reads its first character, and HelpLines appends it
  // when def_help is null.
  const char* def;
  const char* def_help;  // shown instead of `def` when not null
  bool path;
  // Runs for an option left at its default too, so the function has to cope with an empty text.
  void (*apply)(const ProgramOptions&);
  bool registry_tool;
  const char* help;
};

using O = ProgramOptions;
// Filler for kinds that have no range. In a kInt row this pair would admit the value 0 alone.
constexpr long kNoBound = 0;

// The row order is also the order in which variables are read, apply functions run and help is
// printed. A new row is enough for an option to be parsed, read from its variable and listed in
// the help.
const OptionRow kOptions[] = {
    {"registry", "FILE", "KODRA_REGISTRY", Kind::kText, &O::registry, nullptr, kNoBound, kNoBound,
     kDefaultRegistry, nullptr, true, nullptr, true, "the registry file"},
    {"log", "FILE", "KODRA_LOG", Kind::kText, &O::log, nullptr, kNoBound, kNoBound,
     "/var/log/kodra/KodraMessageLog.txt", nullptr, true,
     [](const O& o) { SetServiceLogPath(o.log.c_str()); }, false,
     "the service log; \"-\": standard output, each line with its syslog priority"},
    {"tick-ms", "N", "KODRA_TICK_MS", Kind::kInt, nullptr, &O::tick_ms, 10, 3600000, "5000",
     nullptr, false, nullptr, false, "length of the main-loop wait in ms"},
    {"gateway-port", "N", "KODRA_GATEWAY_PORT", Kind::kInt, nullptr, &O::gateway_port, 1, 65535,
     "30000", nullptr, false, [](const O& o) { SetGatewayPortOverride(o.gateway_port); }, false,
     "port of the TCP SMS gateway"},
    {"cloud-host-suffix", "TEXT", "KODRA_CLOUD_HOST_SUFFIX", Kind::kText, &O::cloud_host_suffix,
     nullptr, kNoBound, kNoBound, "", "none", false,
     [](const O& o) { SetCloudHostSuffix(o.cloud_host_suffix.c_str()); }, false,
     "host-name suffix routed to the cloud SMS API"},
    {"ca-file", "FILE", "KODRA_CA_FILE", Kind::kText, &O::ca_file, nullptr, kNoBound, kNoBound, "",
     "the system trust store", true,
     [](const O& o) {
       // With no file given the HTTP module is not called at all and keeps its own choice of trust
       // roots.
       if (!o.ca_file.empty()) HttpSetCaFile(o.ca_file.c_str());
     },
     false, "trusted roots for HTTPS"},
    {"registry-masks", "A,B,C", "KODRA_REGISTRY_MASKS", Kind::kMasks, nullptr, nullptr, kNoBound,
     kNoBound, "0xA5,0x5A,0x3C", nullptr, false, nullptr, true, "header masks of scrambled values"},
    {"db-timeout", "SECONDS", "KODRA_DB_TIMEOUT", Kind::kInt, nullptr, &O::db_timeout_s, 1, 3600,
     "30", nullptr, false, [](const O& o) { SetDbTimeout(o.db_timeout_s); }, false,
     "database login and query timeout"},
    {"lock-file", "FILE", "KODRA_LOCK_FILE", Kind::kText, &O::lock_file, nullptr, kNoBound,
     kNoBound, "",
     "/run/kodra/kodra.lock for the default registry file, else the registry file + \".lock\"",
     true, nullptr, false, "instance lock"},
    {"notices-per-tick", "N", "KODRA_NOTICES_PER_TICK", Kind::kInt, nullptr, &O::notices_per_tick,
     1, kMaxNoticesPerTick, "1", nullptr, false,
     [](const O& o) { SetNoticesPerTick(o.notices_per_tick); }, false,
     "notices the queue hands over per day tick"},
    {"status-listen", "ADDR:PORT", "KODRA_STATUS_LISTEN", Kind::kText, &O::status_listen, nullptr,
     kNoBound, kNoBound, "", "off", false, nullptr, false, "serve /metrics and /healthz there"},
    {"time-zone", "ZONE", "KODRA_TIME_ZONE", Kind::kZone, &O::time_zone, nullptr, kNoBound,
     kNoBound, "", "TZ or the host's", false,
     [](const O& o) {
       // The zone applies to the whole process before anything reads the local time.
       if (!o.time_zone.empty()) setenv("TZ", o.time_zone.c_str(), 1);
       // Changing the variable does not by itself make the C library reread it, and localtime_r
       // need not do so; tzset loads the zone for all later conversions.
       tzset();
     },
     false, "IANA time zone, e.g. Asia/Shanghai"},
    {"standby-group", "NAME", "KODRA_STANDBY_GROUP", Kind::kText, &O::standby_group, nullptr,
     kNoBound, kNoBound, "", "off", false, nullptr, false, "lease name shared by a standby pair"},
};

// Checks first and stores afterwards, so a refused number or zone leaves the field as it was.
// `error` receives the whole message, to which the environment pass adds the variable's name.
// `value` must not be null.
bool Apply(const OptionRow& row, const char* value, ProgramOptions* o, std::string* error) {
  switch (row.kind) {
    case Kind::kInt: {
      char* end = nullptr;
      // strtol reports overflow only through errno and does not reset it, so an old error would
      // otherwise reject a good number.
      errno = 0;
      long v = std::strtol(value, &end, 10);
      // Three ways to fail besides errno: "" leaves end at the start, "12x" stops at the x, and
      // 65536 for gateway-port parses but exceeds the row's maximum of 65535.
      if (end == value || *end != '\0' || errno != 0 || v < row.min || v > row.max) {
        *error = std::string("bad value for --") + row.name + ": \"" + value + "\" (" +
                 std::to_string(row.min) + " to " + std::to_string(row.max) + ")";
        return false;
      }
      o->*row.number = static_cast<int>(v);
      return true;
    }
    // The message names --registry-masks literally, which holds as long as the table has a single
    // kMasks row.
    case Kind::kMasks:
      if (!ParseScrambleMasks(value, &o->masks)) {
        *error = std::string("bad value for --registry-masks: \"") + value +
                 "\" (three bytes A,B,C; B and C below 128)";
        return false;
      }
      return true;
    case Kind::kZone:
      // The empty name is refused here, so "--time-zone=" is an error, whereas an empty
      // KODRA_TIME_ZONE is skipped before Apply is called.
      if (!TimeZoneExists(value)) {
        *error = std::string("unknown time zone \"") + value +
                 "\" (an IANA name such as Asia/Shanghai or UTC, with a file under " +
                 TimeZoneDirectory() + ")";
        return false;
      }
      o->*row.text = value;
      return true;
    case Kind::kText:
      // Any text is accepted, including the empty one: "--standby-group=" on the command line can
      // thus undo a name set in the environment.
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
  // The upper limit is the largest 32-bit signed value, because the queue commands bind the id as
  // an std::int32_t. On failure *siid keeps its old value.
  if (end == text || *end != '\0' || errno != 0 || v < 1 || v > 2147483647L) return false;
  *siid = v;
  return true;
}

bool IsSwitchLetter(char c) {
  // strchr also finds the terminating zero of its string, so without the second test a lone "-"
  // would count as a switch.
  return std::strchr("iusedflp", c) != nullptr && c != '\0';
}

}  // namespace

std::string TimeZoneDirectory() {
  const char* dir = std::getenv("TZDIR");
  // An empty TZDIR counts as unset. The variable is read on every call, so the zone checks follow
  // the current environment.
  return dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
}

bool TimeZoneExists(const std::string& zone) {
  // An IANA name: parts of letters, digits, '_', '-' and '+' joined by '/'; never absolute,
  // never "." or "..", so that the name cannot leave the zone folder.
  if (zone.empty() || zone.size() > 255 || zone.front() == '/' || zone.back() == '/') {
    return false;
  }
  std::size_t start = 0;
  // Takes one part per turn. For "Asia/Shanghai" (13 characters) the parts are 0 to 3 and 5 to 12;
  // start then becomes 14, which is past the size and ends the loop.
  while (start <= zone.size()) {
    std::size_t end = zone.find('/', start);
    if (end == std::string::npos) end = zone.size();
    std::string part = zone.substr(start, end - start);
    // An empty part comes from a doubled slash, as in "Asia//Shanghai".
    if (part.empty() || part == "." || part == ".." || part[0] == '-') return false;
    for (char c : part) {
      // Explicit ranges keep the result independent of the locale and refuse every byte outside
      // ASCII, whether char is signed or not.
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-' || c == '+';
      if (!ok) return false;
    }
    start = end + 1;
  }
  std::string path = TimeZoneDirectory() + "/" + zone;
  struct stat st {};
  // stat follows symbolic links, so a linked zone file counts. A folder such as "Asia" passes the
  // name test but is no regular file and stops here.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char magic[4] = {};
  std::ifstream f(path, std::ios::binary);
  // A zone file starts with the signature "TZif". A file shorter than four bytes fails the read,
  // and the comparison is then not reached.
  return f.read(magic, 4) && std::memcmp(magic, "TZif", 4) == 0;
}

// Tries the possible forms in turn: empty, absolute path, zone name, POSIX rule. The zone name has
// to come before the rule: plain "UTC" has no offset and is accepted only through its zone file.
bool TzNamesAZone(const char* tz) {
  if (tz == nullptr || *tz == '\0') return true;
  std::string v = tz[0] == ':' ? tz + 1 : tz;
  if (v.empty()) return true;
  // TimeZoneExists refuses a leading slash, so an absolute path is judged here by its signature
  // alone.
  if (v[0] == '/') {
    std::ifstream f(v, std::ios::binary);
    char magic[4] = {};
    return f.read(magic, 4) && std::memcmp(magic, "TZif", 4) == 0;
  }
  if (TimeZoneExists(v)) return true;
  if (tz[0] == ':') return false;  // a leading colon names a file, never a rule
  // A POSIX rule: a name of three or more letters (or "<...>"), then an offset that starts with
  // a sign or a digit; what follows is the daylight part, which glibc checks itself.
  std::size_t i = 0;
  // For "<+08>-8" the closing bracket is at index 4, so i becomes 5; the sign moves it to 6, where
  // the digit 8 is found.
  if (v[0] == '<') {
    i = v.find('>');
    if (i == std::string::npos) return false;
    ++i;
  } else {
    while (i < v.size() && std::isalpha(static_cast<unsigned char>(v[i]))) ++i;
    // "CST-8" stops at index 3 and goes on to its offset; "AB5" stops at 2 and is refused.
    if (i < 3) return false;
  }
  // The sign is optional, as in "EST5EDT", but at least one digit must follow.
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  return i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]));
}

namespace {

// The lock file's default: the packaged service's run folder for the default registry file, a
// lock beside any other registry file (one server per registry file).
std::string DefaultLockFile(const std::string& registry) {
  // "/srv/a.reg" gives "/srv/a.reg.lock". The comparison is on the text of the path, so only the
  // exact default spelling selects the run folder.
  return registry == kDefaultRegistry ? kDefaultLockFile : registry + ".lock";
}

}  // namespace

ProgramOptions DefaultProgramOptions() {
  ProgramOptions o;
  std::string error;
  for (const OptionRow& row : kOptions) {
    // An empty default is skipped, which leaves the field empty; passed to Apply, it would fail
    // for the zone. The result is ignored, so a new row's default has to satisfy its own bounds.
    if (*row.def != '\0') Apply(row, row.def, &o, &error);  // the table's own values parse
  }
  o.lock_file = DefaultLockFile(o.registry);
  return o;
}

// Stops at the first error and returns false, with *o already holding whatever was read up to
// there; callers should use the options only after true.
bool ParseProgramOptions(int argc, char** argv, ProgramOptions* o, std::string* error,
                         OptionScope scope) {
  const bool server = scope == OptionScope::kServer;
  *o = DefaultProgramOptions();
  o->lock_file.clear();  // derived from the registry file read below, unless given
  for (const OptionRow& row : kOptions) {
    // The registry tool does not look at variables of server-only rows, so a bad KODRA_TICK_MS
    // cannot stop it.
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
      // Only the letter is tested here, so "-install" passes as -i.
      if (a[0] != '-' || !IsSwitchLetter(a[1])) {
        *error = std::string(a[0] == '-' ? "unknown switch " : "unexpected argument ") + a;
        return false;
      }
      // "-lbob" carries its value and consumes nothing more; with "-l bob" the third character is
      // the terminator, and the next argument belongs to the switch.
      if ((a[1] == 'l' || a[1] == 'p') && a[2] == '\0') {
        // The account or password is the next argument; an option there is no value.
        const char* what = a[1] == 'l' ? "an account" : "a password";
        if (i + 1 >= argc) {
          *error = std::string(a) + " needs " + what;
          return false;
        }
        if (argv[i + 1][0] == '-') {
          *error = std::string(a) + " needs " + what + ", not " + argv[i + 1];
          return false;
        }
        // Steps over the value, which would otherwise be reported as an unexpected argument on the
        // next turn. It is not stored here.
        ++i;
      }
      continue;
    }
    const char* name = a + 2;
    if (std::strcmp(name, "help") == 0) {
      // Parsing goes on after this, so a bad option later on the line still makes the call fail.
      o->help = true;
      continue;
    }
    if (std::strcmp(name, "version") == 0) {
      o->version = true;
      continue;
    }
    if (server && (std::strcmp(name, "check") == 0 || std::strcmp(name, "check=gateway") == 0)) {
      o->check = true;
      // Index 5 is the character after "check": either '=' or the terminator. When the option is
      // repeated, the last form decides.
      o->check_gateway = name[5] == '=';
      continue;
    }
    if (server && (std::strcmp(name, "queue") == 0 || std::strncmp(name, "queue=", 6) == 0)) {
      o->queue = true;
      // "--queue" leaves queue_siid at 0, the whole queue. "--queue=42" parses the text from index
      // 6, and "--queue=" fails on the empty text.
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
      // The id is a separate word: in "--notice=drop 17" it is argv[i + 1], and the index is
      // advanced past it below.
      if (i + 1 >= argc || !ParseSiid(argv[i + 1], &o->notice_siid)) {
        *error = std::string("--notice=") + o->notice_action + " needs the notice id after it";
        return false;
      }
      ++i;
      continue;
    }
    const char* eq = std::strchr(name, '=');
    // "gateway-port=30001" gives a name length of 12; without '=' the whole word is the name.
    std::size_t len = eq ? static_cast<std::size_t>(eq - name) : std::strlen(name);
    const OptionRow* found = nullptr;
    for (const OptionRow& row : kOptions) {
      // Length and text must both agree, otherwise "registry" would also match the beginning of
      // "registry-masks".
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
      // Only the first '=' separates, so later ones belong to the value.
      value = eq + 1;
    } else if (i + 1 < argc) {
      // The next word is taken even when it starts with "-", unlike for -l and -p, which is what
      // makes "--log -" work.
      value = argv[++i];
    } else {
      *error = std::string("option ") + a + " needs a value";
      return false;
    }
    if (!Apply(*found, value, o, error)) return false;
    // Recorded only once accepted and always in the joined form: "--tick-ms 200" becomes
    // "--tick-ms=200". Values from the environment are not recorded.
    o->given.push_back(std::string("--") + found->name + "=" + value);
  }
  // Done after the last argument so that the final registry path counts. An explicitly empty lock
  // file also ends up with the derived name.
  if (o->lock_file.empty()) o->lock_file = DefaultLockFile(o->registry);
  // A TZ that names no zone would run the process in UTC without a word; the check reports it
  // as one of its items instead.
  const char* tz = std::getenv("TZ");
  // A null TZ counts as naming the host's zone, so tz is never null where the message uses it. A
  // given --time-zone will replace TZ and makes its old value irrelevant.
  if (server && !o->check && !o->help && !o->version && o->time_zone.empty() && !TzNamesAZone(tz)) {
    *error = std::string("unknown time zone \"") + tz + "\" in TZ (an IANA name such as " +
             "Asia/Shanghai with a file under " + TimeZoneDirectory() + ", or a POSIX rule)";
    return false;
  }
  return true;
}

void ApplyOptions(const ProgramOptions& options) {
  // In table order the log path is set first and the time zone after the other modules' settings.
  for (const OptionRow& row : kOptions) {
    if (row.apply != nullptr) row.apply(options);
  }
}

namespace {

// One option's lines of a help text: the option and its variable, then its help and default,
// wrapped at 78 columns.
std::string HelpLines(const OptionRow& row) {
  std::string left = std::string("  --") + row.name + "=" + row.value;
  // Pads to column 32 so that the variables line up; a longer left part gets a single blank
  // instead. "  --tick-ms=N" has 13 characters and receives 19 blanks.
  left.resize(left.size() < 32 ? 32 : left.size() + 1, ' ');
  std::string text = std::string(row.help) +
                     (row.def_help != nullptr ? std::string(" (default: ") + row.def_help
                                              : std::string(" (default ") + row.def) +
                     ")";
  std::string out = left + row.env + "\n";
  constexpr std::size_t kIndent = 6, kWidth = 78;
  while (!text.empty()) {
    std::size_t take = text.size();
    if (kIndent + take > kWidth) {
      // Searches backwards from index 72, so a line holds at most 6 + 72 = 78 columns. Without a
      // usable blank the text is cut at 72, which keeps the loop advancing.
      take = text.rfind(' ', kWidth - kIndent);
      if (take == std::string::npos || take == 0) take = kWidth - kIndent;
    }
    out += std::string(kIndent, ' ') + text.substr(0, take) + "\n";
    text.erase(0, take);
    // Drops the blank at the break, so the next line starts with a word under the same indent.
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  }
  return out;
}

}  // namespace

// The switches and the options without a table row are written out by hand here, so a change to
// them in ParseProgramOptions has to be repeated in this text.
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
  for (const OptionRow& row : kOptions) h += HelpLines(row);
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

bool ProgramOptionIsPath(const std::string& name_or_env) {
  for (const OptionRow& row : kOptions) {
    // Accepts both spellings, "log" and "KODRA_LOG"; a name that matches no row counts as not
    // being a path.
    if (name_or_env == row.name || name_or_env == row.env) return row.path;
  }
  return false;
}

std::string RegistryToolOptionsHelp() {
  std::string h;
  for (const OptionRow& row : kOptions) {
    // Uses the same flag as the parser, so the tool's help lists exactly the rows it accepts.
    if (row.registry_tool) h += HelpLines(row);
  }
  return h;
}
