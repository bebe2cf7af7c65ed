// The daily count of expired notices against the test database.
#include <unistd.h>

#include <ctime>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "log_texts.h"
#include "pg_fixture.h"
#include "service/expired_notices.h"
#include "temp_dir.h"
#include "util/metrics.h"
#include "util/service_log.h"

namespace {

using kodra_test::Sql;

// Inserts notices of chosen type, state and age, runs CountExpiredNotices once, and compares its
// three results: the map it fills, the line in the service log and the per-type metrics. Each test
// logs to a file in its own temporary directory, so the log comparison sees only that test's
// lines.
class ExpiredNoticesTest : public kodra_test::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    ASSERT_FALSE(dir_.path().empty());
    log_ = dir_ / "log.txt";
    SetServiceLogPath(log_.c_str());
  }
  // `age` is PostgreSQL interval text, subtracted from the database's clock, while the tests pass
  // this process's time to the count; the two clocks must roughly agree.
  static void Add(int ntype, int nstate, const char* age) {
    Sql("INSERT INTO dbo.sms_notice(irid,icid,ntype,nstate,cdes,ctext,ddate) VALUES(1,1," +
        std::to_string(ntype) + "," + std::to_string(nstate) + ",'139','t',GETDATE() - interval '" +
        age + "')");
  }
  kodra_test::TempDir dir_{"expired"};
  std::string log_;
};

TEST_F(ExpiredNoticesTest, CountsWaitingNoticesOutsideTheWindowPerTypeInOneLine) {
  Add(9, 0, "25 hours");
  Add(9, 0, "3 days");
  // Five minutes either side of the 24-hour limit leave room for clock difference and run time.
  Add(18, 0, "24 hours 5 minutes");
  Add(9, 0, "23 hours 55 minutes");  // still inside the window: the queue may send it
  Add(10, 100, "2 days");            // handed over: not waiting
  Add(11, 1, "2 days");              // sent
  // A stale value for a type with no expired row: the count must reset it to 0, not skip it.
  Metrics().expired_notices[static_cast<int>(MetricNotice::kException)].store(7);  // yesterday's
  std::map<int, long> counts;
  ASSERT_TRUE(CountExpiredNotices(std::time(nullptr), &counts));
  // Type 9 has three waiting rows, but the one aged 23:55 is left out, hence 2.
  EXPECT_EQ(counts, (std::map<int, long>{{9, 2}, {18, 1}}));
  EXPECT_EQ(kodra_test::LogTexts(log_),
            std::vector<std::string>{
                "expired notices (waiting, older than 24 hours, never to be sent): type 9=2 "
                "type 18=1"});
  const ServerMetrics& m = Metrics();
  EXPECT_EQ(m.expired_notices[static_cast<int>(MetricNotice::kPickup)].load(), 2);
  EXPECT_EQ(m.expired_notices[static_cast<int>(MetricNotice::kTransfer)].load(), 1);
  EXPECT_EQ(m.expired_notices[static_cast<int>(MetricNotice::kException)].load(), 0);
}

TEST_F(ExpiredNoticesTest, NoneExpiredWritesNoLine) {
  Add(9, 0, "1 hour");
  // Starts with an entry to show that the count clears the caller's map even when it finds
  // nothing.
  std::map<int, long> counts{{1, 1}};
  ASSERT_TRUE(CountExpiredNotices(std::time(nullptr), &counts));
  EXPECT_TRUE(counts.empty());
  EXPECT_TRUE(kodra_test::LogTexts(log_).empty());
}

}  // namespace
