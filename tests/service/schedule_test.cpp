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
#include "temp_dir.h"
#include "util/service_log.h"

namespace {

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    log_ = dir_ / "log.txt";
    SetServiceLogPath(log_.c_str());
  }
  std::vector<std::string> LogTexts() const { return kodra_test::LogTexts(log_); }
  kodra_test::TempDir dir_{"schedule"};
  std::string log_;
};

TEST_F(ScheduleTest, FirstTickIs15AndConnectsTheLinkEvery15TicksWhileItIsDown) {
  RecordedJobs jobs;
  jobs.connect_result = 0;
  MainLoopState state;
  state.db_connected = true;
  std::vector<int> connect_ticks;
  // The counter starts at 14, so 50 calls cover ticks 15 to 64, with the multiples 15, 30, 45 and
  // 60.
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
  // Ticks 15 to 34: the database is retried on each one, while a link that is down waits for a
  // multiple of 15.
  for (int i = 0; i < 20; ++i) {
    RunTick(state, jobs);
    EXPECT_EQ(jobs.Take(), "db");
  }
  jobs.db_result = true;
  RunTick(state, jobs);  // tick 35: connects the database, nothing else
  EXPECT_EQ(jobs.Take(), "db");
  // The state is logged before the reconnect, so tick 35 still shows F although it connects; T
  // appears on tick 36.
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
  // Transfer runs on multiples of 17, pickup, dispatch and exception on multiples of 79, and sign
  // on multiples of 179.
  state.tick = 16;
  RunTick(state, jobs);  // 17
  EXPECT_EQ(jobs.Take(), "tick transfer");
  state.tick = 78;
  RunTick(state, jobs);  // 79
  EXPECT_EQ(jobs.Take(), "tick pickup dispatch exception");
  state.tick = 178;
  RunTick(state, jobs);  // 179
  EXPECT_EQ(jobs.Take(), "tick sign");
  // 17 * 79 = 1343 is the first tick that both periods share, and it is no multiple of 179.
  state.tick = 17 * 79 - 1;
  RunTick(state, jobs);
  EXPECT_EQ(jobs.Take(), "tick transfer pickup dispatch exception");
  // Tick 19 is a multiple of none of the periods, so only the link's own step runs.
  state.tick = 18;
  RunTick(state, jobs);
  EXPECT_EQ(jobs.Take(), "tick");
}

TEST_F(ScheduleTest, Tick2880RefreshesAndRunsEveryJobThenCountsFromOne) {
  RecordedJobs jobs;
  MainLoopState state;
  state.db_connected = true;
  state.gateway_connected = 1;
  // 2880 is no multiple of 17, 79 or 179; the jobs run because of the day's last tick itself.
  state.tick = 2879;
  RunTick(state, jobs);
  EXPECT_EQ(jobs.Take(), "tick phone expired transfer sign pickup dispatch exception");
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
  // The reset belongs to the work done with the link up, so here the counter simply goes on.
  EXPECT_EQ(state.tick, 2881);
  EXPECT_EQ(jobs.Take(), "connect");  // 2880 is a multiple of 15; no job runs
}

TEST_F(ScheduleTest, ALostDatabaseIsDownUntilReconnectedAndTheLinkStaysUp) {
  RecordedJobs jobs;
  // Without this flag the spool, loss and disconnect calls would be missing from the recorded
  // lists.
  jobs.note_survival = true;
  MainLoopState state;
  state.db_connected = true;
  state.gateway_connected = 1;
  state.tick = 19;
  RunTick(state, jobs);  // 20: the spool before the link's step
  EXPECT_EQ(jobs.Take(), "spool tick");
  jobs.db_lost = true;
  jobs.db_result = false;
  RunTick(state, jobs);  // 21: noticed, closed, and a first reconnect that fails
  EXPECT_EQ(jobs.Take(), "lost disconnect db");
  RunTick(state, jobs);  // 22: down: only the reconnect
  EXPECT_EQ(jobs.Take(), "db");
  jobs.db_result = true;
  RunTick(state, jobs);  // 23: connected again; the tick ends there
  EXPECT_EQ(jobs.Take(), "db");
  RunTick(state, jobs);  // 24: the spooled messages first, then the usual work
  EXPECT_EQ(jobs.Take(), "spool tick");
  EXPECT_EQ(state.gateway_connected, 1);  // the link is not dropped for a database outage
  auto log = LogTexts();
  // Five tick lines and the loss message. The loss is noticed before the tick line is written, so
  // tick 21 already shows F.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0], "20,DB(T)");
  EXPECT_NE(log[1].find("database connection lost"), std::string::npos) << log[1];
  EXPECT_EQ(log[2], "21,DB(F)");
  EXPECT_EQ(log[4], "23,DB(F)");
  EXPECT_EQ(log[5], "24,DB(T)");
}

TEST_F(ScheduleTest, TheSpoolWaitsForTheLink) {
  RecordedJobs jobs;
  jobs.note_survival = true;
  jobs.connect_result = 0;
  MainLoopState state;
  state.db_connected = true;
  RunTick(state, jobs);  // 15: a failed link connect
  RunTick(state, jobs);  // 16: nothing
  EXPECT_EQ(jobs.Take(), "connect");
}

TEST_F(ScheduleTest, AStandbyOnlyTriesTheLeaseAndTakesOverFromTheStartOfTheSchedule) {
  RecordedJobs jobs;
  RecordedLease lease(jobs);
  lease.available = false;
  MainLoopState state;
  state.db_connected = true;
  state.lease = &lease;
  // A single failed try leaves the server on standby.
  EXPECT_FALSE(TakeInitialRole(state));
  EXPECT_EQ(jobs.Take(), "try");
  state.tick = 14;
  for (int i = 0; i < 3; ++i) RunTick(state, jobs);  // 15..17: no login, no link step, no job
  EXPECT_EQ(jobs.Take(), "try try try");
  lease.available = true;
  RunTick(state, jobs);  // 18: the lease is free: the active work begins
  EXPECT_EQ(jobs.Take(), "try phone connect");
  EXPECT_TRUE(state.active);
  // Taking over sets the counter back to 14, so the next tick is 15, the start of the schedule,
  // whatever tick the standby had reached.
  EXPECT_EQ(state.tick, 14);
  RunTick(state, jobs);  // 15
  // An active server checks its lease before any other work of the tick.
  EXPECT_EQ(jobs.Take(), "check tick");
  RunTick(state, jobs);
  RunTick(state, jobs);  // 17
  EXPECT_EQ(jobs.Take(), "check tick check tick transfer");
  lease.held = false;
  RunTick(state, jobs);  // 18: the lease is gone: the link ends, back to standby
  EXPECT_EQ(jobs.Take(), "check end");
  EXPECT_FALSE(state.active);
  EXPECT_EQ(state.gateway_connected, 0);
  // After losing the lease the server lets these ticks pass without trying, though the lease is
  // available again, so another server can take it.
  for (int i = 0; i < kLeasePauseTicks; ++i) RunTick(state, jobs);  // the other one's turn
  EXPECT_EQ(jobs.Take(), "");
  RunTick(state, jobs);
  EXPECT_EQ(jobs.Take(), "try phone connect");
  auto log = LogTexts();
  // Keeps only the role lines, cut before " since ", because the rest of the line is not the same
  // from run to run.
  std::vector<std::string> roles;
  for (const auto& l : log)
    if (l.rfind("standby pair: ", 0) == 0) roles.push_back(l.substr(0, l.find(" since ")));
  EXPECT_EQ(roles,
            (std::vector<std::string>{
                "standby pair: this server is standby", "standby pair: this server is active",
                "standby pair: this server is standby", "standby pair: this server is active"}));
}

TEST_F(ScheduleTest, ALeaseTakenBeginsTheActiveWorkOnlyAfterTheLongestLeaseCheck) {
  // One tick plus one statement time limit, in whole ticks, and one tick more.
  struct {
    int tick_ms, limit_s, ticks;
  } fences[] = {{5000, 30, 7}, {1000, 2, 3}, {3000, 3, 2}, {20, 1, 51}, {7000, 1, 2}};
  for (const auto& f : fences) {
    SCOPED_TRACE(std::to_string(f.tick_ms) + " ms, " + std::to_string(f.limit_s) + " s");
    EXPECT_EQ(LeaseFenceTicks(f.tick_ms, f.limit_s), f.ticks);
  }

  RecordedJobs jobs;
  RecordedLease lease(jobs);
  MainLoopState state;
  state.db_connected = true;
  state.lease = &lease;
  state.lease_fence_ticks = 3;
  // Taken at the start: standby until the wait is over, then the active work.
  EXPECT_FALSE(TakeInitialRole(state));
  EXPECT_EQ(jobs.Take(), "try");
  state.tick = 14;
  RunTick(state, jobs);
  RunTick(state, jobs);
  EXPECT_EQ(jobs.Take(), "check check");
  EXPECT_FALSE(state.active);
  RunTick(state, jobs);  // the third tick after taking it
  EXPECT_EQ(jobs.Take(), "check phone connect");
  EXPECT_TRUE(state.active);

  // Lost on a tick of the wait: back to standby without having begun anything.
  lease.held = false;
  RunTick(state, jobs);
  EXPECT_EQ(jobs.Take(), "check end");
  for (int i = 0; i < kLeasePauseTicks; ++i) RunTick(state, jobs);
  lease.held = true;
  RunTick(state, jobs);  // taken again
  RunTick(state, jobs);
  lease.held = false;
  RunTick(state, jobs);
  EXPECT_EQ(jobs.Take(), "try check check");
  EXPECT_FALSE(state.active);
  EXPECT_EQ(state.gateway_connected, 0);
  auto log = LogTexts();
  std::vector<std::string> lines;
  for (const auto& l : log)
    if (l.rfind("standby pair: ", 0) == 0) lines.push_back(l.substr(0, l.find(" since ")));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "standby pair: this server is standby",
                "standby pair: lease taken; the active work begins in 3 ticks, once the "
                "previous holder has seen its loss",
                "standby pair: this server is active", "standby pair: this server is standby",
                "standby pair: lease taken; the active work begins in 3 ticks, once the "
                "previous holder has seen its loss",
                "standby pair: the lease was lost before the active work began"}));
}

TEST_F(ScheduleTest, AStandbyChecksItsPoolOnEveryTickAndReconnectsWhileStandby) {
  RecordedJobs jobs;
  RecordedLease lease(jobs);
  lease.available = false;
  MainLoopState state;
  state.db_connected = true;
  state.lease = &lease;
  state.active = false;
  jobs.note_pool = true;
  jobs.note_survival = true;
  RunTick(state, jobs);  // 15
  EXPECT_EQ(jobs.Take(), "pool try");
  jobs.pool_lost = true;  // the database restarted under it
  RunTick(state, jobs);   // 16: found out by its own statement; nothing else on a dead pool
  EXPECT_EQ(jobs.Take(), "pool lost disconnect");
  EXPECT_FALSE(state.db_connected);
  jobs.pool_lost = false;
  RunTick(state, jobs);  // 17: DB(F), reconnected
  RunTick(state, jobs);  // 18
  EXPECT_EQ(jobs.Take(), "db pool try");
  EXPECT_FALSE(state.active);
  auto log = LogTexts();
  std::vector<std::string> status;
  for (const auto& l : log)
    if (l.find(",DB(") != std::string::npos) status.push_back(l);
  EXPECT_EQ(status, (std::vector<std::string>{"15,DB(T)", "16,DB(T)", "17,DB(F)", "18,DB(T)"}));
}

TEST_F(ScheduleTest, AnActiveServerCutOffFromTheDatabaseGivesUpItsLinkFirst) {
  RecordedJobs jobs;
  RecordedLease lease(jobs);
  MainLoopState state;
  state.lease = &lease;
  state.db_connected = true;
  state.gateway_connected = 1;
  state.tick = 20;
  // The lease and the database fail on the same tick. The lost lease ends the link at once, and no
  // reconnect is tried until the next tick.
  lease.held = false;
  jobs.db_lost = true;
  jobs.db_result = false;
  jobs.note_survival = true;
  RunTick(state, jobs);
  EXPECT_EQ(jobs.Take(), "lost disconnect check end");
  RunTick(state, jobs);  // standby now, the database still down: only the reconnect
  // Without a database the standby does not try the lease either.
  EXPECT_EQ(jobs.Take(), "db");
}

}  // namespace
