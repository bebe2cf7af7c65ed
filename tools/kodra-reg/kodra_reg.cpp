// kodra-reg: reads and writes the scrambled values of the server's registry file.
//
//   kodra-reg [--registry=FILE] [--registry-masks=A,B,C] set NAME [TEXT|-]
//   kodra-reg [--registry=FILE] [--registry-masks=A,B,C] get NAME
//   kodra-reg [--registry=FILE] [--registry-masks=A,B,C] list
//
// "set" with "-" or without TEXT reads the text from the first line of standard input, so that
// a password need not appear on a command line. "list" shows the names, never the values.
#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "service/options.h"
#include "service/registry.h"

namespace {

// Parses the options, picks the command and its operands out of argv in a second pass, checks
// them, then runs one branch of main. The table of value names drives the name check, the size
// limit and the help text. The get branch reads raw bytes and unscrambles them in place, while set
// scrambles into a fixed 128-byte buffer before it opens the key for writing. Both pass the same
// masks option to the scrambling code. Exit status is 0 on success, 1 when the work fails and 2
// for a bad command line.
const char kUsage[] =
    "Usage: kodra-reg [options] set NAME [TEXT|-]\n"
    "       kodra-reg [options] get NAME\n"
    "       kodra-reg [options] list\n";

// The values the server reads, with the most bytes each may hold.
struct ValueName {
  const char* name;
  // Compared with std::string::size(), so it counts bytes, not characters: a limit of 31 admits 15
  // two-byte UTF-8 letters but not 16.
  std::size_t limit;
  const char* what;
};
const ValueName kValues[] = {{"Item0", 15, "gateway identity"},
                             {"Item1", 31, "ODBC data source name"},
                             {"Item2", 31, "database password"},
                             {"Item5", 31, "database user"}};

// Matches the whole name, case included. The result points into the static table, so it stays
// valid for the whole run; null means the name is not listed.
const ValueName* FindValue(const std::string& name) {
  for (const ValueName& v : kValues) {
    if (name == v.name) return &v;
  }
  return nullptr;
}

void PrintHelp() {
  std::printf("%s\n", kUsage);
  std::printf(
      "Reads and writes the scrambled values of the server's registry file.\n"
      "\"set\" with \"-\" or without TEXT reads the text from the first line of standard\n"
      "input, so that a password need not appear on a command line. \"list\" shows the\n"
      "names, never the values.\n\nValues:\n");
  for (const ValueName& v : kValues) {
    std::printf("  %-7s%s (at most %zu bytes)\n", v.name, v.what, v.limit);
  }
  std::printf("\nOptions (each also read from the environment variable shown):\n%s",
              RegistryToolOptionsHelp().c_str());
  std::printf(
      "  --help                        this text\n"
      "  --version                     the version\n");
}

// Writes to stderr, which keeps stdout for values and names, and returns the exit status so that
// callers can write "return Usage(...)".
int Usage(const std::string& error) {
  std::fprintf(stderr, "kodra-reg: %s\n%sTry 'kodra-reg --help'.\n", error.c_str(), kUsage);
  return 2;
}

std::uint32_t Random() {
  std::uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != sizeof v) v = static_cast<std::uint32_t>(time(nullptr));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  ProgramOptions options;
  std::string error;
  if (!ParseProgramOptions(argc, argv, &options, &error, OptionScope::kRegistryTool)) {
    return Usage(error);
  }
  if (options.help) {
    PrintHelp();
    return 0;
  }
  if (options.version) {
    std::printf("kodra-reg %s\n", kProgramVersion);
    return 0;
  }
  std::vector<std::string> args;
  // Collects only the operands, since the options were parsed above. With "--registry F get
  // Item0", F is skipped as the option's value, leaving "get" and "Item0"; "--registry=F" takes up
  // one argument only.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) == 0) {
      if (std::strchr(argv[i], '=') == nullptr && i + 1 < argc) ++i;  // the option's value
      continue;
    }
    // A lone "-" passes as an operand because it stands for standard input. Text that starts with
    // a dash is refused here and has to come through standard input.
    if (argv[i][0] == '-' && argv[i][1] != '\0')
      return Usage(std::string("unknown option ") + argv[i]);
    args.push_back(argv[i]);
  }
  if (args.empty()) return Usage("no command");
  const std::string& cmd = args[0];
  // The argument count is part of the test, so args[1] exists wherever named is true.
  bool named = (cmd == "get" && args.size() == 2) ||
               (cmd == "set" && (args.size() == 2 || args.size() == 3));
  if (!(cmd == "list" && args.size() == 1) && !named) {
    return Usage("unknown command or wrong number of arguments");
  }
  // Only get and set are held to the table; list prints whatever names the key holds. The message
  // spells the names out, so a new table row needs a change here too.
  if (named && FindValue(args[1]) == nullptr) {
    return Usage("unknown value name \"" + args[1] + "\" (Item0, Item1, Item2 or Item5)");
  }
  RegKey key(options.registry);
  if (cmd == "list" && args.size() == 1) {
    if (key.Open(kRegistryKeyName, true) != 0) {
      std::fprintf(stderr, "kodra-reg: %s\n", key.error().c_str());
      return 1;
    }
    for (const std::string& n : key.ValueNames()) std::printf("%s\n", n.c_str());
    return 0;
  }
  if (cmd == "get" && args.size() == 2) {
    if (key.Open(kRegistryKeyName, true) != 0) {
      std::fprintf(stderr, "kodra-reg: %s\n", key.error().c_str());
      return 1;
    }
    unsigned char buf[128] = {};
    // Holds the buffer's capacity on the way into ReadRaw.
    std::size_t size = sizeof buf;
    int rc = key.ReadRaw(args[1], buf, &size);
    if (rc != 0) {
      std::fprintf(stderr, "kodra-reg: %s: %s\n", args[1].c_str(),
                   rc == 2     ? "no such value"
                   : rc == 234 ? "longer than 128 bytes"
                               : "unreadable");
      return 1;
    }
    // Decodes buf in place and returns 0 on success; any other result is reported as the bad
    // header. The masks must match those used by set.
    int u = UnscrambleValue(buf, 128, options.masks);
    if (u != 0) {
      std::fprintf(stderr, "kodra-reg: %s: not a scrambled value (bad header %d)\n",
                   args[1].c_str(), u);
      return 1;
    }
    std::printf("%s\n", reinterpret_cast<char*>(buf));
    return 0;
  }
  if (cmd == "set" && (args.size() == 2 || args.size() == 3)) {
    std::string text;
    if (args.size() == 3 && args[2] != "-") {
      // A blank line counts as empty text; only input that ends before any character or newline
      // fails.
      text = args[2];
    } else if (!std::getline(std::cin, text)) {
      std::fprintf(stderr, "kodra-reg: no text on standard input\n");
      return 1;
    }
    // Drops the carriage return of a CRLF line before the limit is checked, so 31 bytes plus "\r"
    // still fit a limit of 31.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.size() > FindValue(args[1])->limit) {
      std::fprintf(stderr, "kodra-reg: %s takes at most %zu bytes\n", args[1].c_str(),
                   FindValue(args[1])->limit);
      return 1;
    }
    unsigned char buf[128];
    // The remainder is taken while the number is unsigned, so it cannot be negative: 45 % 23 is
    // 22, giving step 25.
    int step = 3 + static_cast<int>(Random() % 23);       // 3..25
    int position = 5 + static_cast<int>(Random() % 122);  // 5..126
    // Runs before the key is opened for writing, so text that cannot be scrambled leaves the
    // registry file untouched.
    if (!ScrambleValue(text.c_str(), buf, step, position, options.masks, Random())) {
      std::fprintf(stderr, "kodra-reg: cannot scramble that text\n");
      return 1;
    }
    if (key.Open(kRegistryKeyName, false) != 0) {
      std::fprintf(stderr, "kodra-reg: %s\n", key.error().c_str());
      return 1;
    }
    // Stores all 128 bytes whatever the text's length, which is the size of the buffer that get
    // reads into.
    if (key.WriteBinary(args[1], buf, sizeof buf) != 0) {
      std::fprintf(stderr, "kodra-reg: cannot write %s\n", options.registry.c_str());
      return 1;
    }
    return 0;
  }
  return Usage("unknown command");
}
