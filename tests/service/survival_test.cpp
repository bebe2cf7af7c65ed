// The server as a process in the situations production brings: a second instance, a log that
// cannot be written, registry values that cannot be decoded.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_process.h"
#include "service/registry.h"

namespace {

using namespace std::chrono_literals;
using kodra_test::ChildProcess;
using kodra_test::ReadWholeFile;
using kodra_test::WaitForText;

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kodra-survival-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    registry_ = dir_ + "/kodra.reg";
    log_ = dir_ + "/KodraMessageLog.txt";
    // A data source that does not exist: these runs never reach a database.
    WriteRegistry({{"Item1", "no_such_dsn"}});
  }
  // Writes the registry file with `values` scrambled, then the raw `extra` lines.
  void WriteRegistry(const std::vector<std::pair<std::string, std::string>>& values,
                     const std::string& extra = "") {
    ::unlink(registry_.c_str());
    RegKey key(registry_);
    ASSERT_EQ(key.Open(kRegistryKeyName, false), 0);
    auto all = values;
    if (all.empty()) all.push_back({"Item1", "no_such_dsn"});
    for (const auto& [name, text] : all) {
      unsigned char b[128];
      ASSERT_TRUE(ScrambleValue(text.c_str(), b, 7, 40, ScrambleMasks{}, 5));
      ASSERT_EQ(key.WriteBinary(name, b, sizeof b), 0);
    }
    if (!extra.empty()) {
      std::string text = ReadWholeFile(registry_);  // UTF-16LE: append the lines as such
      for (char c : extra) text += std::string{c, '\0'};
      std::ofstream(registry_, std::ios::binary | std::ios::trunc) << text;
    }
  }
  ChildProcess Start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--registry=" + registry_, "--tick-ms=50"});
    if (std::none_of(args.begin(), args.end(), [](auto& a) { return a.rfind("--log=", 0) == 0; }))
      args.push_back("--log=" + log_);
    return kodra_test::StartProcess(KODRA_SMSD_PATH, args, {},
                                    dir_ + "/run" + std::to_string(++runs_));
  }
  std::string dir_, registry_, log_;
  int runs_ = 0;
};

TEST_F(ServerProcessTest, ASecondInstanceNamesTheHolderAndTheLockGoesWithTheProcess) {
  ChildProcess first = Start({"-f"});
  ASSERT_TRUE(WaitForText(log_, "15,DB(F)", 10s)) << first.Errors();
  EXPECT_EQ(ReadWholeFile(registry_ + ".lock"), std::to_string(first.pid) + "\n");
  std::string log_before = ReadWholeFile(log_);

  struct {
    std::vector<std::string> args;
  } seconds[] = {{{"-f"}}, {{"-d"}}, {{"-f", "--log=" + dir_ + "/other.txt"}}};
  for (auto& s : seconds) {
    SCOPED_TRACE(s.args.back());
    ChildProcess second = Start(s.args);
    EXPECT_EQ(second.Wait(10s), 4);
    std::string err = second.Errors();
    EXPECT_NE(err.find("another instance (process " + std::to_string(first.pid) +
                       ") holds the lock file " + registry_ + ".lock"),
              std::string::npos)
        << err;
  }
  // The second instances wrote no log line, connected nothing, created no other log.
  std::this_thread::sleep_for(100ms);
  std::string log_after = ReadWholeFile(log_);
  EXPECT_EQ(log_after.find("InitInstance() ok.", log_before.size()), std::string::npos);
  EXPECT_NE(::access((dir_ + "/other.txt").c_str(), F_OK), 0);

  // A crash leaves no stale lock: the next instance starts.
  first.Kill(SIGKILL);
  first.Wait(5s);
  std::string other_lock = dir_ + "/elsewhere.lock";
  ChildProcess next = Start({"-f"});
  ASSERT_TRUE(WaitForText(registry_ + ".lock", std::to_string(next.pid), 10s));
  // --lock-file names another lock: a server with it does not collide with this one.
  ChildProcess beside = Start({"-f", "--lock-file=" + other_lock, "--log=" + dir_ + "/b.txt"});
  ASSERT_TRUE(WaitForText(dir_ + "/b.txt", "15,DB(F)", 10s)) << beside.Errors();
  EXPECT_EQ(ReadWholeFile(other_lock), std::to_string(beside.pid) + "\n");
  next.Kill(SIGTERM);
  beside.Kill(SIGTERM);
  EXPECT_EQ(next.Wait(5s), 0);
  EXPECT_EQ(beside.Wait(5s), 0);
}

TEST_F(ServerProcessTest, StartUpRefusalsNameTheirCauseAndHaveTheirOwnStatus) {
  ::mkdir((dir_ + "/ro").c_str(), 0555);
  bool root = ::geteuid() == 0;
  std::string too_long = "\"Item2\"=hex:aa";  // 129 bytes, one more than a scrambled value
  for (int i = 1; i < 129; ++i) too_long += ",aa";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> values;
    std::string extra;
    std::string log;
    int status;
    std::string error;
  } cases[] = {
      {"log folder missing",
       {},
       "",
       dir_ + "/none/log.txt",
       5,
       "kodra-smsd: cannot open the log file " + dir_ + "/none/log.txt: No such file or directory"},
      {"value not scrambled",
       {{"Item1", "dsn"}},
       "\"Item5\"=\"sa\"\r\n",
       log_,
       2,
       "registry value Item5 in " + registry_ + " cannot be decoded"},
      {"value too long to be scrambled",
       {},
       too_long + "\r\n",
       log_,
       2,
       "registry value Item2 in " + registry_ + " cannot be decoded: it is longer than 128"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (!root) {
    all.push_back({"log folder read-only",
                   {},
                   "",
                   dir_ + "/ro/log.txt",
                   5,
                   "cannot open the log file " + dir_ + "/ro/log.txt: Permission denied"});
  }
  for (auto& c : all) {
    SCOPED_TRACE(c.what);
    WriteRegistry(c.values, c.extra);
    ChildProcess run = Start({"-f", "--log=" + c.log});
    EXPECT_EQ(run.Wait(10s), c.status);
    std::string err = run.Errors();
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(::access(log_.c_str(), F_OK), 0);  // nothing started, nothing logged
  }
}

}  // namespace
