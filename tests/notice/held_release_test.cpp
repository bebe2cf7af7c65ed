// The release of held notices and the record of recent hand-overs it consults: a notice handed
// to the gateway within the confirmation window stays held, every other held notice goes back
// to waiting and is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "notice/notice_jobs.h"
#include "notice/recent_handovers.h"
#include "pg_fixture.h"
#include "util/metrics.h"

namespace {

using kodra_test::Scalar;
using kodra_test::Sql;

std::atomic<std::int64_t> g_nowMs{0};
std::int64_t FakeMs() {
  return g_nowMs.load();
}

TEST(RecentHandOvers, AHandOverIsRecentForTheWindowOnly) {
  RecentHandOvers recent(16, 60000);
  recent.SetClock(&FakeMs);
  struct Case {
    std::int64_t ask_at;
    bool recent;
  } cases[] = {{0, true}, {59999, true}, {60000, false}, {120000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ask_at);
    g_nowMs = 1000;
    recent.Clear();
    recent.Record(7);
    g_nowMs = 1000 + c.ask_at;
    EXPECT_EQ(recent.IsRecent(7), c.recent);
    EXPECT_FALSE(recent.IsRecent(8));
  }
  // A notice handed over again counts from its latest hand-over; one put back counts no more.
  g_nowMs = 0;
  recent.Record(7);
  g_nowMs = 50000;
  recent.Record(7);
  g_nowMs = 100000;
  EXPECT_TRUE(recent.IsRecent(7));
  recent.Forget(7);
  EXPECT_FALSE(recent.IsRecent(7));
}

TEST(RecentHandOvers, AFullRecordDropsItsOldestHandOverFirst) {
  RecentHandOvers recent(3, 60000);
  recent.SetClock(&FakeMs);
  g_nowMs = 0;
  for (std::uint32_t siid : {1u, 2u, 3u, 4u, 2u, 5u}) recent.Record(siid);
  EXPECT_EQ(recent.Size(), 3u);
  for (std::uint32_t siid : {1u, 3u}) EXPECT_FALSE(recent.IsRecent(siid)) << siid;
  for (std::uint32_t siid : {2u, 4u, 5u}) EXPECT_TRUE(recent.IsRecent(siid)) << siid;
}

class HeldRelease : public kodra_test::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    RecentGatewayHandOvers().Clear();
    RecentGatewayHandOvers().SetClock(&FakeMs);
  }
  void TearDown() override {
    RecentGatewayHandOvers().Clear();
    RecentGatewayHandOvers().SetClock(nullptr);
  }
  static int Add(int nstate) {
    Sql("INSERT INTO dbo.sms_notice(irid,icid,ntype,nstate,cdes,ctext) VALUES(1,1,11," +
        std::to_string(nstate) + ",'13800000000','n')");
    return std::stoi(Scalar("SELECT max(siid) FROM dbo.sms_notice"));
  }
  static std::string State(int siid) {
    return Scalar("SELECT nstate FROM dbo.sms_notice WHERE siid=" + std::to_string(siid));
  }
};

// Held notices: one handed over just now, one 61 s ago, one this server never handed over
// (another server's, or one from before a restart); a waiting one and a confirmed one.
TEST_F(HeldRelease, LeavesNoticesInsideTheConfirmationWindowAndCountsTheRest) {
  const int fresh = Add(100), old = Add(100), unknown = Add(100), waiting = Add(0),
            confirmed = Add(2);
  g_nowMs = 1000000;
  RecentGatewayHandOvers().Record(static_cast<std::uint32_t>(old));
  RecentGatewayHandOvers().Record(static_cast<std::uint32_t>(confirmed));
  g_nowMs += 61000;
  RecentGatewayHandOvers().Record(static_cast<std::uint32_t>(fresh));
  const std::uint64_t released = Metrics().notices_released.load();
  ScanPickupNotices(false);
  EXPECT_EQ(State(fresh), "100");
  EXPECT_EQ(State(old), "0");
  EXPECT_EQ(State(unknown), "0");
  EXPECT_EQ(State(waiting), "0");
  EXPECT_EQ(State(confirmed), "2");
  EXPECT_EQ(Metrics().notices_released.load(), released + 2);

  // Never confirmed: the first release after its window puts it back.
  g_nowMs += 59999;
  ScanSignNotices(false);
  EXPECT_EQ(State(fresh), "100");
  g_nowMs += 1;
  ScanSignNotices(false);
  EXPECT_EQ(State(fresh), "0");
  EXPECT_EQ(Metrics().notices_released.load(), released + 3);
}

}  // namespace
