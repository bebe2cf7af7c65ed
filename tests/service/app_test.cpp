// The application's own loop: what runs before the first tick, and how a stop request ends it,
// with recorded calls in place of the database, the gateway link and the jobs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_texts.h"
#include "recorded_jobs.h"
#include "service/app.h"
#include "temp_dir.h"
#include "util/service_log.h"

namespace {

// Asks `app` to stop during the `n`-th recorded call (1 = the first).
void StopDuringCall(RecordedJobs& jobs, MessageServerApp& app, std::size_t n) {
  jobs.on_call = [&jobs, &app, n] {
    if (jobs.calls.size() == n) app.Stop();
  };
}

class AppLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    options_ = DefaultProgramOptions();
    options_.registry = dir_ / "kodra.reg";
    options_.log = dir_ / "log.txt";
    options_.lock_file = options_.registry + ".lock";
    options_.tick_ms = 10;
    std::ofstream(options_.registry)
        << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\KODRA]\r\n";
    SetServiceLogPath(options_.log.c_str());
  }
  // Runs the whole program life in the windowless foreground run.
  int RunProgram(MessageServerApp& app) {
    char program[] = "kodra-smsd", windowless[] = "-f";
    char* argv[] = {program, windowless, nullptr};
    int status = app.InitInstance(2, argv);
    app.ExitApp();
    return status;
  }
  std::vector<std::string> LogTexts() const { return kodra_test::LogTexts(options_.log); }
  kodra_test::TempDir dir_{"app"};
  ProgramOptions options_;
};

TEST_F(AppLoopTest, WhatRunsBeforeAndOnTheFirstTick) {
  struct {
    bool db;
    int gateway;
    const char* calls;  // start-up, the loop's start and tick 15, which requests the stop
    std::vector<std::string> log;
  } cases[] = {
      {true, 1, "db connect tick", {"InitInstance() ok.", "Begin running...", "15,DB(T)"}},
      {true,
       0,
       "db connect connect",
       {"InitInstance() ok.", "15,DB(T)", "g_SmsHlpr.DoConnect() --Fail ."}},
      // The database down: no link connect at the start nor on tick 15.
      {false, 1, "db db", {"InitInstance() ok.", "15,DB(F)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls);
    std::remove(options_.log.c_str());
    RecordedJobs jobs;
    jobs.db_result = c.db;
    jobs.connect_result = c.gateway;
    MessageServerApp app(jobs, options_);
    StopDuringCall(jobs, app, c.db ? 3 : 2);
    EXPECT_EQ(RunProgram(app), 0);
    EXPECT_EQ(jobs.Calls(), c.calls);
    EXPECT_EQ(LogTexts(), c.log);
  }
}

TEST_F(AppLoopTest, StopDuringAJobFinishesTheRestOfThatTick) {
  RecordedJobs jobs;
  MessageServerApp app(jobs, options_);
  // db, connect, then ticks 15..78 (DoTick, and the transfer job on 17, 34, 51, 68), then
  // tick 79: DoTick and the pick-up job, during which the stop comes.
  StopDuringCall(jobs, app, 2 + 64 + 4 + 2);
  EXPECT_EQ(RunProgram(app), 0);
  ASSERT_GE(jobs.calls.size(), 4u);
  std::vector<std::string> last(jobs.calls.end() - 4, jobs.calls.end());
  EXPECT_EQ(last, (std::vector<std::string>{"tick", "pickup", "dispatch", "exception"}));
  EXPECT_EQ(LogTexts().back(), "79,DB(T)");  // no tick 80
  // The foreground run reports no state and every report succeeds.
  EXPECT_EQ(app.checkpoint(), 0);
  EXPECT_TRUE(app.ReportState(ServiceState::kStopPending, 11000));
  EXPECT_EQ(app.checkpoint(), 0);
}

TEST_F(AppLoopTest, StopBeforeTheLoopStartsIsNotLost) {
  RecordedJobs jobs;
  MessageServerApp app(jobs, options_);
  app.Stop();
  EXPECT_EQ(jobs.interrupts, 1);  // the link's connect and login waits end at once
  EXPECT_EQ(RunProgram(app), 0);
  EXPECT_EQ(jobs.Calls(), "db connect");  // the loop ends before its first tick
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"InitInstance() ok.", "Begin running..."}));
}

// Every physical line of a text keeps its priority on standard output, where the journal reads
// each line on its own.
TEST(ServiceLogJournalTest, EachPhysicalLineCarriesThePriority) {
  kodra_test::TempFile file("journal");
  const char* path = file.path().c_str();
  int fd = ::open(path, O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  std::fflush(stdout);
  int saved = ::dup(1);
  ::dup2(fd, 1);
  std::string previous = ServiceLogPath();
  SetServiceLogPath("-");
  ServiceLog(LogPriority::kWarning, "first\nsecond");
  ServiceLog(LogPriority::kError, "broken\r\n");
  ServiceLog("plain");
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  SetServiceLogPath(previous.c_str());
  std::ifstream f(path);
  std::stringstream got;
  got << f.rdbuf();
  ::close(fd);
  EXPECT_EQ(got.str(), "<4>first\n<4>second\n<3>broken\n<6>plain\n");
}

}  // namespace
