// The switch reader and the long options.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/options.h"
#include "service/service_host.h"

namespace {

using Action = SwitchChoice::Action;

TEST(SwitchesTest, Table) {
  struct {
    std::vector<std::string> args;
    Action action;
    bool windowless;
    std::string account;
  } cases[] = {
      {{}, Action::kServiceRun, false, ""},
      {{"-i"}, Action::kInstall, false, ""},
      {{"-install"}, Action::kInstall, false, ""},
      {{"-i", "-s"}, Action::kStart, false, ""},
      {{"-s", "-u"}, Action::kRemove, false, ""},
      {{"-e"}, Action::kStop, false, ""},
      {{"-d", "-i"}, Action::kForeground, false, ""},
      {{"-i", "-f", "-u"}, Action::kForeground, true, ""},
      {{"-lkodra", "-i"}, Action::kInstall, false, "kodra"},
      {{"-l", "kodra", "-i"}, Action::kInstall, false, "kodra"},
      {{"-i", "-l"}, Action::kInstall, false, ""},
      {{"x", "-z", "--registry=/x.reg", "-i"}, Action::kInstall, false, ""},
      {{"-d", "-lkodra"}, Action::kForeground, false, ""},  // -d ends the reading
  };
  for (const auto& c : cases) {
    std::string joined;
    std::vector<char*> argv{const_cast<char*>("kodra-smsd")};
    for (const auto& a : c.args) {
      joined += a + " ";
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    SCOPED_TRACE(joined);
    SwitchChoice s = ReadSwitches(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(s.action, c.action);
    if (c.action == Action::kForeground) {
      EXPECT_EQ(s.windowless, c.windowless);
    }
    EXPECT_EQ(s.account, c.account);
  }
  std::vector<char*> argv{const_cast<char*>("kodra-smsd"), const_cast<char*>("-p"),
                          const_cast<char*>("pw"), const_cast<char*>("-i")};
  SwitchChoice s = ReadSwitches(4, argv.data());
  EXPECT_TRUE(s.password_given);
  EXPECT_EQ(s.action, Action::kInstall);
}

TEST(ProgramOptionsTest, OptionBeatsEnvironmentAndBadValuesAreRefused) {
  struct {
    const char* env_tick;  // KODRA_TICK_MS, nullptr: unset
    std::vector<std::string> args;
    bool ok;
    int tick_ms;
    std::string log;
  } cases[] = {
      {nullptr, {}, true, 5000, "/var/log/kodra/KodraMessageLog.txt"},
      {"200", {}, true, 200, "/var/log/kodra/KodraMessageLog.txt"},
      {"200", {"--tick-ms=50", "--log", "/tmp/l.txt", "-d"}, true, 50, "/tmp/l.txt"},
      {nullptr, {"--tick-ms=5"}, false, 0, ""},  // below the bound
      {nullptr, {"--tick-ms=1x"}, false, 0, ""},
      {"abc", {}, false, 0, ""},  // a bad variable is refused too
      {nullptr, {"--no-such=1"}, false, 0, ""},
      {nullptr, {"--log"}, false, 0, ""},  // no value
  };
  unsetenv("KODRA_LOG");
  for (const auto& c : cases) {
    std::string joined = c.env_tick ? std::string("KODRA_TICK_MS=") + c.env_tick + " " : "";
    std::vector<char*> argv{const_cast<char*>("kodra-smsd")};
    for (const auto& a : c.args) {
      joined += a + " ";
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    SCOPED_TRACE(joined);
    if (c.env_tick) {
      setenv("KODRA_TICK_MS", c.env_tick, 1);
    } else {
      unsetenv("KODRA_TICK_MS");
    }
    ProgramOptions o;
    std::string error;
    bool ok = ParseProgramOptions(static_cast<int>(argv.size()), argv.data(), &o, &error);
    unsetenv("KODRA_TICK_MS");
    EXPECT_EQ(ok, c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(o.tick_ms, c.tick_ms);
    EXPECT_EQ(o.log, c.log);
  }
}

}  // namespace
