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

int Usage() {
  std::fprintf(stderr,
               "usage: kodra-reg [--registry=FILE] [--registry-masks=A,B,C] set NAME [TEXT|-]\n"
               "       kodra-reg [--registry=FILE] [--registry-masks=A,B,C] get NAME\n"
               "       kodra-reg [--registry=FILE] [--registry-masks=A,B,C] list\n"
               "Values: Item0 gateway identity (15 bytes), Item1 ODBC data source, Item2 "
               "database password, Item5 database user (31 bytes each).\n");
  return 2;
}

std::size_t Limit(const std::string& name) {
  if (name == "Item0") return 15;
  if (name == "Item1" || name == "Item2" || name == "Item5") return 31;
  return 64;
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
    std::fprintf(stderr, "kodra-reg: %s\n", error.c_str());
    return 2;
  }
  if (options.help) return Usage(), 0;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) == 0) {
      if (std::strchr(argv[i], '=') == nullptr && i + 1 < argc &&
          std::strcmp(argv[i], "--help") != 0 && std::strcmp(argv[i], "--version") != 0) {
        ++i;  // the option's value
      }
      continue;
    }
    args.push_back(argv[i]);
  }
  if (args.empty()) return Usage();
  RegKey key(options.registry);
  const std::string& cmd = args[0];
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
    std::size_t size = sizeof buf;
    int rc = key.ReadRaw(args[1], buf, &size);
    if (rc != 0) {
      std::fprintf(stderr, "kodra-reg: %s: %s\n", args[1].c_str(),
                   rc == 2     ? "no such value"
                   : rc == 234 ? "longer than 128 bytes"
                               : "unreadable");
      return 1;
    }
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
      text = args[2];
    } else if (!std::getline(std::cin, text)) {
      std::fprintf(stderr, "kodra-reg: no text on standard input\n");
      return 1;
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.size() > Limit(args[1])) {
      std::fprintf(stderr, "kodra-reg: %s takes at most %zu bytes\n", args[1].c_str(),
                   Limit(args[1]));
      return 1;
    }
    unsigned char buf[128];
    int step = 3 + static_cast<int>(Random() % 23);       // 3..25
    int position = 5 + static_cast<int>(Random() % 122);  // 5..126
    if (!ScrambleValue(text.c_str(), buf, step, position, options.masks, Random())) {
      std::fprintf(stderr, "kodra-reg: cannot scramble that text\n");
      return 1;
    }
    if (key.Open(kRegistryKeyName, false) != 0) {
      std::fprintf(stderr, "kodra-reg: %s\n", key.error().c_str());
      return 1;
    }
    if (key.WriteBinary(args[1], buf, sizeof buf) != 0) {
      std::fprintf(stderr, "kodra-reg: cannot write %s\n", options.registry.c_str());
      return 1;
    }
    return 0;
  }
  return Usage();
}
