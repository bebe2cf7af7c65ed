// The tick schedule: what runs on which tick, with recorded calls in place of the jobs.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_texts.h"
#include "recorded_jobs.h"
#include "service/main_loop.h"
#include "util/service_log.h"

namespace {

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kodra-schedule-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    log_ = std::string(dir) + "/log.txt";
    SetServiceLogPath(log_.c_str());
  }
  std::vector<std::string> LogTexts() const { return kodra_test::LogTexts(log_); }
  std::string log_;
};

TEST_F(ScheduleTest, FirstTickIs15AndConnectsTheLinkEvery15TicksWhileItIsDown) {
  RecordedJobs jobs;
  jobs.connect_result = 0;
  MainLoopState state;
  state.db_connected = true;
  std::vector<int> connect_ticks;
  for (int i = 0; i < 50; ++i) {
    RunTick(state, jobs);
    if (jobs.Take() == "connect") connect_ticks.push_back(state.tick);
  }
  EXPECT_EQ(connect_ticks, (std::vector<int>{15, 30, 45, 60}));
  auto log = LogTexts();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "15,DB(T)");
  EXPECT_EQ(log[1], "g_SmsHlpr.DoConnect() --Fail .");
}

TEST_F(ScheduleTest, DatabaseDownOnlyRetriesTheDatabase) {
  RecordedJobs jobs;
  jobs.db_result = false;
  MainLoopState state;
  for (int i = 0; i < 20; ++i) {
    RunTick(state, jobs);
    EXPECT_EQ(jobs.Take(), "db");
  }
  jobs.db_result = true;
  RunTick(state, jobs);  // tick 35: connects the database, nothing else
  EXPECT_EQ(jobs.Take(), "db");
  auto log = LogTexts();
  EXPECT_EQ(log.front(), "15,DB(F)");
  EXPECT_EQ(log.back(), "35,DB(F)");
  RunTick(state, jobs);
  EXPECT_EQ(LogTexts().back(), "36,DB(T)");
}

TEST_F(ScheduleTest, JobsRunOnTheirMultiplesOnlyWhileEverythingIsUp) {
  RecordedJobs jobs;
  MainLoopState state;
  state.db_connected = true;
  state.gateway_connected = 1;
  state.tick = 16;
  RunTick(state, jobs);  // 17
  EXPECT_EQ(jobs.Take(), "tick transfer");
  state.tick = 78;
  RunTick(state, jobs);  // 79
  EXPECT_EQ(jobs.Take(), "tick pickup dispatch exception");
  state.tick = 178;
  RunTick(state, jobs);  // 179
  EXPECT_EQ(jobs.Take(), "tick sign");
  state.tick = 17 * 79 - 1;
  RunTick(state, jobs);
  EXPECT_EQ(jobs.Take(), "tick transfer pickup dispatch exception");
  state.tick = 18;
  RunTick(state, jobs);
  EXPECT_EQ(jobs.Take(), "tick");
}

TEST_F(ScheduleTest, Tick2880RefreshesAndRunsEveryJobThenCountsFromOne) {
  RecordedJobs jobs;
  MainLoopState state;
  state.db_connected = true;
  state.gateway_connected = 1;
  state.tick = 2879;
  RunTick(state, jobs);
  EXPECT_EQ(jobs.Take(), "tick phone transfer sign pickup dispatch exception");
  EXPECT_EQ(state.tick, 0);
  RunTick(state, jobs);
  auto log = LogTexts();
  EXPECT_EQ(log[0], "2880,DB(T)");
  EXPECT_EQ(log[1], "1,DB(T)");
}

TEST_F(ScheduleTest, WhileTheLinkIsDownTheCounterPasses2880WithoutReset) {
  RecordedJobs jobs;
  jobs.connect_result = 0;
  MainLoopState state;
  state.db_connected = true;
  state.tick = 2879;
  RunTick(state, jobs);
  RunTick(state, jobs);
  EXPECT_EQ(state.tick, 2881);
  EXPECT_EQ(jobs.Take(), "connect");  // 2880 is a multiple of 15; no job runs
}

}  // namespace
