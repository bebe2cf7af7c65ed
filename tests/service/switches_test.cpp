// The switch reader.
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
