// The five notice jobs against the PostgreSQL of the test run: what each selects, what it
// writes, what it leaves alone, and that every run gives its two slots back.
#include "notice/notice_jobs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/pool.h"
#include "db/settings.h"
#include "db/statement.h"
#include "pg_fixture.h"
#include "temp_dir.h"
#include "util/service_log.h"

namespace {

using kodra_test::Gbk;
using kodra_test::Quote;
using kodra_test::Rows;
using kodra_test::Scalar;
using kodra_test::Sql;
using kodra_test::Utf8;

// A shipment row; text fields in UTF-8, dates as SQL expressions.
struct Ship {
  // The defaults describe a shipment that the sign-for job selects: kind K, state 3, an hour old,
  // an 11-digit number. A test overrides just the fields it is about, so a missing notice can be
  // traced to those fields.
  int irid = 1;
  int icid = 1;
  std::string kind = "K";
  int nstate = 3;
  // The date fields hold SQL text that goes into the insert unquoted, so the database evaluates it
  // with its own clock. An age such as 4 days is therefore relative to the moment of the insert.
  std::string ddate = "dbo.getdate() - interval '1 hour'";
  // A literal needs its own quotes here. The date is fixed so that the expected sign-for text can
  // be too; day and hour have single digits, which shows that the notice drops the leading zeros.
  std::string dadate = "'2024-05-07 09:05:00'";
  std::string dsenddate = "dbo.getdate() - interval '1 hour'";
  std::string dsysdate = "dbo.getdate() - interval '1 hour'";
  std::string csmsnumber = "13912345678";
  std::string crsms = "13812345678";
  std::string cnum = "";  // "W<irid>" when empty
  std::string cdes = "北京";
  std::string creceiver = "张三";
  std::string csign = "李四";
  std::string cbearer = "";
  std::string cgoods = "";
  int npayway = 1;
  double famount = 0;
  double fgoods = 0;
};

// Inserts one shipment. Text that may hold Chinese is converted to GBK first and quoted second, so
// the quoting works on the bytes that are stored. Numbers, kind and phone fields are ASCII in
// these tests and skip the conversion; dates are pasted as expressions.
void Add(const Ship& s) {
  // The derived number differs for each irid, for example W7 for 7, so an expected text also shows
  // which record it came from.
  const std::string cnum = s.cnum.empty() ? "W" + std::to_string(s.irid) : s.cnum;
  std::ostringstream q;
  q << "INSERT INTO dbo.client_rec(irid,icid,cnum,cdes,creceiver,csign,csmsnumber,crsms,"
       "cemskind,nstate,ddate,dadate,dsenddate,dsysdate,cbearer,cgoods,csender,npayway,famount,"
       "fgoods,ndays,iitem,iquantity,cserviceno,csphone,ctransnote) VALUES("
    << s.irid << "," << s.icid << "," << Quote(Gbk(cnum)) << "," << Quote(Gbk(s.cdes)) << ","
    << Quote(Gbk(s.creceiver)) << "," << Quote(Gbk(s.csign)) << "," << Quote(s.csmsnumber) << ","
    << Quote(s.crsms) << "," << Quote(s.kind) << "," << s.nstate << "," << s.ddate << ","
    << s.dadate << "," << s.dsenddate << "," << s.dsysdate << "," << Quote(Gbk(s.cbearer)) << ","
    << Quote(Gbk(s.cgoods)) << "," << Quote(Gbk("王五")) << "," << s.npayway << "," << s.famount
    << "," << s.fgoods << ",0,1,1,'','','')";
  Sql(q.str());
}

// Stores a template under its id, replacing an earlier value so that one test can try several. The
// tests use 5 for pickup, 6 for dispatch, 7 for sign-for, 8 for exception and 14 for transfer.
void SetTemplate(int iid, const std::string& utf8) {
  Sql("INSERT INTO dbo.sms_set(iid,cvalue) VALUES(" + std::to_string(iid) + "," + Quote(Gbk(utf8)) +
      ") ON CONFLICT (iid) DO UPDATE SET cvalue=EXCLUDED.cvalue");
}

// One stored notice with the columns as the text the database returns, so numbers are compared as
// strings such as "0".
struct Notice {
  std::string irid, icid, ntype, nstate, iitem, cdes, ctext;  // ctext in UTF-8
};

// Reads the notices of one type in irid order. Tests rely on this order when they match n[i] with
// the i-th record; siid puts repeated notices of one record next to each other.
std::vector<Notice> Notices(int ntype) {
  std::vector<Notice> out;
  for (auto& r : Rows("SELECT irid,icid,ntype,nstate,iitem,cdes,ctext FROM dbo.sms_notice "
                      "WHERE ntype=" +
                      std::to_string(ntype) + " ORDER BY irid,siid")) {
    // Positions follow the column list of the SELECT above. ctext alone is converted, since the
    // addresses compared here are ASCII.
    out.push_back({r[0], r[1], r[2], r[3], r[4], r[5], Utf8(r[6])});
  }
  return out;
}

// Joins the irids of one type with commas. A record notified twice appears twice, as in "1,1,2",
// so comparing with "1,2" checks for duplicates as well as for the selection.
std::string NotifiedIrids(int ntype) {
  std::string out;
  for (const Notice& n : Notices(ntype)) out += (out.empty() ? "" : ",") + n.irid;
  return out;
}

// How many slots AcquireSlot hands out right now (all are given back again).
int FreeSlots() {
  // Remembers each slot taken, so that exactly those are released and the measurement leaves the
  // pool as it found it.
  int taken[kSlotCount];
  // The bound is tested before the assignment, so taken is never written past its end; a negative
  // result from AcquireSlot ends the count early.
  int n = 0;
  while (n < kSlotCount && (taken[n] = AcquireSlot()) >= 0) ++n;
  for (int i = 0; i < n; ++i) ReleaseSlot(taken[i]);
  return n;
}

using JobFn = void (*)(bool);
// Lets a test run the jobs in a loop: name for the failure trace, the function, and the ntype
// under which its notices are stored.
struct NamedJob {
  const char* name;
  JobFn fn;
  int ntype;
};
// The order matters: tests index this table directly and keep parallel arrays, such as the
// expected log line counts, in the same order. A new or moved entry means changing those too.
const NamedJob kJobs[] = {
    {"sign-for", ScanSignNotices, 11},     {"exception", ScanExceptionNotices, 12},
    {"dispatch", ScanDispatchNotices, 10}, {"pickup", ScanPickupNotices, 9},
    {"transfer", ScanTransferNotices, 18},
};

// Fixture for the job tests. The suite setup aligns the time zone and redirects the log once;
// SetUp then gives each test an empty log, the plain tracking table, three clients and two kinds.
class NoticeJobs : public kodra_test::PgTest {
 protected:
  static void SetUpTestSuite() {
    PgTest::SetUpTestSuite();
    // Without a test database there is nothing to read the time zone from, so the rest of the
    // setup is left out.
    if (!kodra_test::HaveTestDatabase()) return;
    // The windows are computed in local time and compared with the database's local stamps.
    const std::string tz = Scalar("SELECT current_setting('TimeZone')");
    // The database's zone replaces whatever the environment holds, and tzset makes the C library
    // use it. With differing zones, shipments an hour from a window's edge would fall on the wrong
    // side.
    setenv("TZ", tz.c_str(), 1);
    tzset();
    // Static, so the file outlives this function and serves the tests of the whole suite.
    static kodra_test::TempFile log("notice-jobs-log");  // removed at exit
    SetServiceLogPath(log.path().c_str());
  }

  void SetUp() override {
    PgTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked here
    // before any SQL is sent.
    if (IsSkipped()) return;
    // Opening with trunc empties the log, and the temporary stream closes at once. Tests that
    // expect an empty log depend on this.
    std::ofstream(ServiceLogPath(), std::ios::trunc);
    // The suffix is a global that some tests change; clearing it here keeps "_en" from one test
    // out of the next.
    g_szDetailSuffix[0] = '\0';
    // The three clients cover the WeChat cases: a usable id for icid 1, one of 3 bytes for icid 2
    // and an empty one for icid 3.
    Sql(
        Gbk("INSERT INTO dbo.client_arc(icid,cunitname,caccount,cwechat) VALUES"
            "(1,'ACME','A-1','wx_alice'),(2,'Short','A-2','abc'),(3,'NoWx','A-3','')"));
    // Kind K has the four notice flags set and OFF has none. The day count of 0 leaves the minimum
    // window of each job in force.
    Sql("INSERT INTO dbo.ems_kind(cemskind,nsmdays,nsmtake,nsmsend,nsmsign,nsmerror) "
        "VALUES('K',0,1,1,1,1),('OFF',0,0,0,0,0)");
  }

  // Returns the whole log, read afresh on each call, so a test can look at it between two runs.
  static std::string LogText() {
    std::ifstream in(ServiceLogPath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// ---- Sign-for -------------------------------------------------------------------------------

TEST_F(NoticeJobs, SignForNoticeIsWrittenOnceWithTheDefaultTemplate) {
  Add(Ship{});
  ScanSignNotices(false);
  // The second run must recognise the notice of the first; otherwise the size below would be 2.
  ScanSignNotices(false);
  auto n = Notices(11);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].irid, "1");
  EXPECT_EQ(n[0].icid, "1");
  EXPECT_EQ(n[0].nstate, "0");
  EXPECT_EQ(n[0].iitem, "1");
  EXPECT_EQ(n[0].cdes, "13912345678");
  // The stored 2024-05-07 09:05:00 comes out as 5月7日 9点5分, without year or padding.
  EXPECT_EQ(n[0].ctext, "W1\n发往:北京,张三\n已于5月7日 9点5分签收:李四");
  EXPECT_NE(LogText().find("a.nstate=3 AND a.csmsnumber<>'' AND a.cemskind='K'"),
            std::string::npos);
}

TEST_F(NoticeJobs, SignForSkipsWhatDoesNotQualify) {
  // The shipments go in together and one run sees them side by side, so a wrong selection shows up
  // as an extra or missing irid. The expected list comes out as "1,3,7".
  struct {
    const char* what;
    Ship ship;
    bool notified;
  } cases[] = {
      {"qualifies", Ship{.irid = 1}, true},
      {"taken in before the 3-day window",
       Ship{.irid = 2, .ddate = "dbo.getdate() - interval '4 days'"}, false},
      {"inside the 3-day window", Ship{.irid = 3, .ddate = "dbo.getdate() - interval '2 days'"},
       true},
      {"not signed for", Ship{.irid = 4, .nstate = 2}, false},
      {"kind without sign-for notices", Ship{.irid = 5, .kind = "OFF"}, false},
      {"8 digits without area code", Ship{.irid = 6, .csmsnumber = "12345678"}, false},
      {"area code and number", Ship{.irid = 7, .csmsnumber = "010-12345678"}, true},
      {"no SMS number", Ship{.irid = 8, .csmsnumber = ""}, false},
      {"already notified", Ship{.irid = 9}, false},
  };
  std::string expect;
  for (const auto& c : cases) {
    Add(c.ship);
    // The cases are listed in ascending irid, which makes this list comparable with the sorted
    // string_agg below.
    if (c.notified) expect += (expect.empty() ? "" : ",") + std::to_string(c.ship.irid);
  }
  // Record 9 gets its earlier notice in state 2, so a notice in a state other than 0 also blocks a
  // new one. The text 'old' lets the query below leave this row out.
  Sql("INSERT INTO dbo.sms_notice(irid,icid,ntype,nstate,cdes,ctext) VALUES(9,1,11,2,'x','old')");
  ScanSignNotices(false);
  EXPECT_EQ(Scalar("SELECT string_agg(irid::text, ',' ORDER BY irid) FROM dbo.sms_notice "
                   "WHERE ntype=11 AND ctext<>'old'"),
            expect);
}

TEST_F(NoticeJobs, SecondKindRunsAfterTheInsertsOfTheFirstWithItsOwnWindow) {
  // "K " is quoted as "K": both kinds select the shipments of kind K. The second (10 days)
  // runs after the first (3 days) has inserted its notices, so nothing is notified twice, and
  // the 5-day-old shipment is notified by the second kind alone.
  Sql("INSERT INTO dbo.ems_kind(cemskind,nsmdays,nsmsign) VALUES('K ',10,1)");
  Add(Ship{.irid = 1});
  Add(Ship{.irid = 2, .ddate = "dbo.getdate() - interval '5 days'"});
  Add(Ship{.irid = 3, .ddate = "dbo.getdate() - interval '11 days'"});
  ScanSignNotices(false);
  // Record 1 lies in both windows yet appears once; record 3, at 11 days, lies outside both.
  EXPECT_EQ(NotifiedIrids(11), "1,2");
}

// The effective window is the larger of the kind's day count and 3 days: 10 gives 10, while NULL
// and -5 both give 3. Each kind has one shipment on either side of its limit.
TEST_F(NoticeJobs, KindWindowIsItsDayCountButNeverBelowTheJobMinimum) {
  // Removes the seeded kinds, so the three inserted next are the whole kind table.
  Sql("DELETE FROM dbo.ems_kind");
  Sql("INSERT INTO dbo.ems_kind(cemskind,nsmdays,nsmsign) VALUES('D10',10,1),('DN',NULL,1),"
      "('NEG',-5,1)");
  Add(Ship{.irid = 1, .kind = "D10", .ddate = "dbo.getdate() - interval '9 days'"});
  Add(Ship{.irid = 2, .kind = "D10", .ddate = "dbo.getdate() - interval '11 days'"});
  Add(Ship{.irid = 3, .kind = "DN", .ddate = "dbo.getdate() - interval '2 days 23 hours'"});
  Add(Ship{.irid = 4, .kind = "DN", .ddate = "dbo.getdate() - interval '3 days 1 hour'"});
  Add(Ship{.irid = 5, .kind = "NEG", .ddate = "dbo.getdate() - interval '2 days'"});
  Add(Ship{.irid = 6, .kind = "NEG", .ddate = "dbo.getdate() - interval '4 days'"});
  ScanSignNotices(false);
  EXPECT_EQ(Scalar("SELECT string_agg(irid::text, ',' ORDER BY irid) FROM dbo.sms_notice"),
            "1,3,5");
}

TEST_F(NoticeJobs, WeChatChannelAddressesTheAccountAndSkipsShortIds) {
  Add(Ship{.irid = 1, .csmsnumber = ""});  // no SMS number: WeChat still reaches it
  Add(Ship{.irid = 2, .icid = 2});         // WeChat id of 3 bytes
  Add(Ship{.irid = 3, .icid = 3});         // no WeChat id
  // The argument switches the job to the WeChat channel, where the client's account id is the
  // address and the shipment's SMS number plays no part.
  ScanSignNotices(true);
  auto n = Notices(11);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].irid, "1");
  EXPECT_EQ(n[0].cdes, "wx_alice");
}

// ---- Held notices ---------------------------------------------------------------------------

TEST_F(NoticeJobs, OnlySignForAndPickupPutHeldNoticesBack) {
  // Parallel to kJobs: sign-for and pickup are the two that release.
  const bool releases[] = {true, false, false, true, false};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(kJobs[i].name);
    // A job that releases changes the row, so each round starts again from a freshly held one.
    Sql("DELETE FROM dbo.sms_notice");
    // State 100 marks the held notice; the one in state 1 is the control that must stay as it is.
    // Both are of type 11, yet the pickup job, whose own type is 9, releases the held one too: the
    // release does not depend on the type.
    Sql("INSERT INTO dbo.sms_notice(irid,icid,ntype,nstate,cdes,ctext) "
        "VALUES(99,1,11,100,'x','held'),"
        "(98,1,11,1,'x','sent')");
    kJobs[i].fn(true);  // no pickup template is stored: the pickup job still releases
    EXPECT_EQ(Scalar("SELECT nstate FROM dbo.sms_notice WHERE irid=99"), releases[i] ? "0" : "100");
    EXPECT_EQ(Scalar("SELECT nstate FROM dbo.sms_notice WHERE irid=98"), "1");
  }
}

// ---- Exception ------------------------------------------------------------------------------

TEST_F(NoticeJobs, ExceptionNoticeNamesTheStateAndTheLatestTrackingEntry) {
  Add(Ship{.irid = 1, .nstate = 5});
  // State 12 has no name of its own and is expected to read 未知.
  Add(Ship{.irid = 2, .nstate = 12});
  Add(Ship{.irid = 3, .nstate = 4});  // no tracking entry yet
  Add(Ship{.irid = 4, .nstate = 3});  // signed for: no exception
  // Eight days old, just beyond the 7-day minimum that applies with a day count of 0.
  Add(Ship{.irid = 5, .nstate = 6, .ddate = "dbo.getdate() - interval '8 days'"});
  Sql(
      Gbk("INSERT INTO dbo.check_detail(irid,npos,cdate,cplace,cinfo) VALUES"
          "(1,1,'05-06 08:00','北京','收件'),(1,2,'05-07 10:00','上海','到达'),"
          "(2,1,'d','','i'),(4,1,'d','p','i'),(5,1,'d','p','i')"));
  ScanExceptionNotices(false);
  auto n = Notices(12);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].irid, "1");
  // The entry with npos 2 is used, not the one with npos 1. Its date, info and place follow the
  // state after a blank line, in that order.
  EXPECT_EQ(n[0].ctext, "W1\n发往:北京,张三\n海关延误\n\n05-07 10:00\n到达\n上海");
  // This entry has an empty place, so the place line disappears along with its line break.
  EXPECT_EQ(n[1].ctext, "W2\n发往:北京,张三\n未知\n\nd\ni");
  EXPECT_EQ(LogText(), "");  // this job writes no log line

  // Once an entry is added, the next run notifies the shipment; nothing else twice.
  Sql("INSERT INTO dbo.check_detail(irid,npos,cdate,cplace,cinfo) VALUES(3,1,'d','p','i')");
  // Record 3 was passed over for want of a tracking entry, not marked as done, which is why it can
  // still be notified now.
  ScanExceptionNotices(false);
  EXPECT_EQ(NotifiedIrids(12), "1,2,3");
}

TEST_F(NoticeJobs, ExceptionWithoutTrackingLinesLosesItsFinalLineFeed) {
  // Measure above 100: no tracking lines follow, and the final line feed is trimmed.
  SetTemplate(8, std::string(96, 'x') + "{状态}\n");
  // State 7 reads 快件丢失, 8 bytes in GBK; with the 96 x and the line feed the text has 105 bytes
  // before trimming.
  Add(Ship{.irid = 1, .nstate = 7});
  // The entry is still needed for the shipment to be selected, even though its fields do not
  // appear in the text.
  Sql("INSERT INTO dbo.check_detail(irid,npos,cdate,cplace,cinfo) VALUES(1,1,'d','p','i')");
  ScanExceptionNotices(false);
  auto n = Notices(12);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].ctext, std::string(96, 'x') + "快件丢失");
}

TEST_F(NoticeJobs, EnglishDetailSuffixReadsTheEnglishTrackingTableInBothPlaces) {
  Add(Ship{.irid = 1, .nstate = 5});
  // The two tables hold different info texts, so the notice shows which one was read: "cn" would
  // mean the plain table.
  Sql("INSERT INTO dbo.check_detail(irid,npos,cdate,cplace,cinfo) VALUES(1,1,'d','p','cn')");
  Sql("INSERT INTO dbo.check_detail_en(irid,npos,cdate,cplace,cinfo) VALUES(1,3,'d','p','en')");
  // The suffix is appended to the tracking table's name, giving check_detail_en. SetUp clears it
  // for the next test.
  std::snprintf(g_szDetailSuffix, sizeof g_szDetailSuffix, "_en");
  ScanExceptionNotices(false);
  auto n = Notices(12);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].ctext, "W1\n发往:北京,张三\n海关延误\n\nd\nen\np");
}

// ---- Dispatch -------------------------------------------------------------------------------

TEST_F(NoticeJobs, DispatchNoticeCountsSegmentsAndLooksUpTheCourier) {
  SetTemplate(6, "{运单号}:{派件人}{派件人电话}{到付运费}");
  Sql(Gbk("INSERT INTO dbo.man_main(mcname,mcsmphone) VALUES('赵六','13700000000')"));
  // With npayway 2 the amount is printed with two decimals, 15 becoming 运费15.00元. Record 2 keeps
  // npayway 1, and its placeholder turns into nothing.
  Add(Ship{.irid = 1, .nstate = 1, .cbearer = "赵六", .npayway = 2, .famount = 15});
  Add(Ship{.irid = 2, .nstate = 0, .cbearer = "无名"});  // no staff row: empty phone
  Add(Ship{.irid = 3, .nstate = 3});                     // delivered: no dispatch notice
  // This pair brackets the dispatch window, measured on dsenddate: 2 days 13 hours is out, 2 days
  // 11 hours is in.
  Add(Ship{.irid = 4, .nstate = 1, .dsenddate = "dbo.getdate() - interval '2 days 13 hours'"});
  Add(Ship{.irid = 5, .nstate = 1, .dsenddate = "dbo.getdate() - interval '2 days 11 hours'"});
  // Dispatch takes its address from crsms, and five digits are not accepted as a number.
  Add(Ship{.irid = 6, .nstate = 1, .crsms = "12345"});
  ScanDispatchNotices(false);
  auto n = Notices(10);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].ctext, "W1:赵六13700000000运费15.00元");
  // This is the value of crsms; csmsnumber, which sign-for uses, would give 139 at the start.
  EXPECT_EQ(n[0].cdes, "13812345678");
  EXPECT_EQ(n[0].iitem, "1");
  EXPECT_EQ(n[1].ctext, "W2:无名");
  EXPECT_EQ(n[2].irid, "5");

  // A long text keeps its full length and records its segments.
  Sql("DELETE FROM dbo.sms_notice");
  SetTemplate(6, std::string(125, 'x'));
  // With the earlier notices deleted, the same three shipments qualify again and now get the new
  // template.
  ScanDispatchNotices(false);
  n = Notices(10);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].iitem, "3");
  EXPECT_EQ(n[0].ctext, std::string(125, 'x'));
}

TEST_F(NoticeJobs, DispatchDefaultTemplateCountsItsFinalLineFeedButStoresItTrimmed) {
  Add(Ship{.irid = 1, .nstate = 1});
  ScanDispatchNotices(false);
  auto n = Notices(10);
  ASSERT_EQ(n.size(), 1u);
  // The send date is relative to now, so the expected month and day are read back from the stored
  // row. Casting to int drops leading zeros as the notice does, and a run across midnight still
  // agrees.
  const std::string md = Utf8(Scalar(
      Gbk("SELECT extract(month FROM dsenddate)::int || '月' || extract(day FROM dsenddate)::int "
          "|| '日' FROM dbo.client_rec")));
  EXPECT_EQ(n[0].ctext, "来自:W1\n王五的快件已于" + md + "发出,");
  EXPECT_EQ(n[0].iitem, "1");
}

// ---- Pickup ---------------------------------------------------------------------------------

TEST_F(NoticeJobs, PickupNeedsItsTemplateAndUsesAOneDayWindowOnTheEntryTime) {
  // Records 1 and 2 differ in dsysdate alone, 23 against 25 hours. Record 3 is already signed for
  // and still qualifies, since pickup does not look at that state.
  Add(Ship{.irid = 1, .nstate = 0, .dsysdate = "dbo.getdate() - interval '23 hours'"});
  Add(Ship{.irid = 2, .nstate = 0, .dsysdate = "dbo.getdate() - interval '25 hours'"});
  Add(Ship{.irid = 3, .nstate = 3});
  ScanPickupNotices(false);
  // Unlike sign-for, this job has no default text: without a stored template it writes nothing,
  // and the same records are picked up once there is one.
  EXPECT_EQ(NotifiedIrids(9), "");
  SetTemplate(5, std::string(56, 'p') + "{运单号}");  // 56 + 2 bytes: measure 63, 2 segments
  ScanPickupNotices(false);
  auto n = Notices(9);
  // Fatal on purpose: n[0] is read next and must exist.
  ASSERT_EQ(NotifiedIrids(9), "1,3");
  EXPECT_EQ(n[0].iitem, "2");
  EXPECT_EQ(n[0].ctext, std::string(56, 'p') + "W1");
}

TEST_F(NoticeJobs, EmptyStoredPickupTemplateGivesEmptyNotices) {
  // A stored empty value is not the same as no row. The job runs with it and writes a notice of
  // empty text, counted as one segment.
  SetTemplate(5, "");
  Add(Ship{.irid = 1});
  ScanPickupNotices(false);
  auto n = Notices(9);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].ctext, "");
  EXPECT_EQ(n[0].iitem, "1");
}

// ---- Transfer -------------------------------------------------------------------------------

TEST_F(NoticeJobs, TransferNoticesOnlyOnTheWeChatChannelWithAStoredTemplate) {
  // The iid of a transfer is stored as the irid of its notice. Rows 1 and 7 qualify; the others
  // each miss one condition, and 4 and 7 bracket the window between 3 days 11 hours and 3 days 13
  // hours.
  Sql("INSERT INTO dbo.rec_trans(iid,biid,icid,cf_num,drdate,irid) VALUES"
      "(1,0,1,'T1',dbo.getdate() - interval '1 hour',0),"
      "(2,0,1,'T2',dbo.getdate() - interval '1 hour',5),"           // tied to a shipment
      "(3,0,2,'T3',dbo.getdate() - interval '1 hour',0),"           // WeChat id of 3 bytes
      "(4,0,1,'T4',dbo.getdate() - interval '3 days 13 hours',0),"  // before the window
      "(7,0,1,'T7',dbo.getdate() - interval '3 days 11 hours',0)");
  // A shipment notice with irid 7 of another type does not count.
  Sql("INSERT INTO dbo.sms_notice(irid,icid,ntype,nstate,cdes,ctext) VALUES(7,1,11,0,'x','s')");

  SetTemplate(14, "{运单号}:");  // 9 bytes: too short
  ScanTransferNotices(true);
  EXPECT_EQ(NotifiedIrids(18), "");

  // Braces, two GBK characters and abcd make 2 + 4 + 4 = 10 bytes, the shortest template these
  // cases show to be accepted.
  SetTemplate(14, "{时间}abcd");  // 10 bytes
  ScanTransferNotices(false);     // channel off: nothing, not even a log line
  EXPECT_EQ(NotifiedIrids(18), "");
  EXPECT_EQ(LogText(), "");

  ScanTransferNotices(true);
  // The repeated run must add nothing, so the list below still holds each irid once.
  ScanTransferNotices(true);
  auto n = Notices(18);
  // Record 7 is here although irid 7 already has a notice of type 11: the check for earlier
  // notices takes the type into account.
  ASSERT_EQ(NotifiedIrids(18), "1,7");
  EXPECT_EQ(n[0].cdes, "wx_alice");
  EXPECT_EQ(n[0].iitem, "1");
  // Read back from the row because drdate is relative to now; hour and minute come without
  // padding, as in 9:5.
  const std::string hm = Scalar(
      "SELECT extract(hour FROM drdate)::int || ':' || extract(minute FROM drdate)::int "
      "FROM dbo.rec_trans WHERE iid=1");
  EXPECT_EQ(n[0].ctext, hm + "abcd");
  EXPECT_NE(LogText().find("FROM kodra.dbo.rec_trans AS a"), std::string::npos);
}

// ---- Across the jobs ------------------------------------------------------------------------

TEST_F(NoticeJobs, StoredTemplateReplacesTheDefaultOnlyBelow128Bytes) {
  // Two bytes per character in GBK, so one or two ASCII letters move the length to 127 or 128
  // exactly. In UTF-8 the same text would be 189 bytes, so the limit clearly applies to the GBK
  // form.
  std::string zhong63;
  for (int i = 0; i < 63; ++i) zhong63 += "中";  // 126 bytes in GBK
  struct {
    const char* what;
    bool stored;
    std::string tmpl;
    std::string expect;
  } cases[] = {
      {"no row: the default", false, "", "W1\n发往:北京,张三\n已于5月7日 9点5分签收:李四"},
      {"127 bytes: the stored value", true, zhong63 + "x", zhong63 + "x"},
      {"128 bytes: the default", true, zhong63 + "xy",
       "W1\n发往:北京,张三\n已于5月7日 9点5分签收:李四"},
      {"empty: the stored value", true, "", ""},
  };
  Add(Ship{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The one shipment serves all the cases; deleting its notice makes it eligible again.
    Sql("DELETE FROM dbo.sms_notice");
    // The template of the previous case must go as well, or the case without a row would find it.
    Sql("DELETE FROM dbo.sms_set");
    if (c.stored) SetTemplate(7, c.tmpl);
    ScanSignNotices(false);
    auto n = Notices(11);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].ctext, c.expect);
  }
}

TEST_F(NoticeJobs, WeChatVariantOfEveryJobAddressesTheAccountWithTheSameFields) {
  SetTemplate(5, "{运单号}|{收件人}|{目的地}");
  SetTemplate(6, "{运单号}|{收件人}|{目的地}");
  SetTemplate(7, "{运单号}|{收件人}|{目的地}");
  SetTemplate(8, "{运单号}|{收件人}|{目的地}|{状态}");
  // Each state is one that the job in question selects: 3 for sign-for, 5 for exception, 1 for
  // dispatch. Transfer reads another table and has its own test.
  struct {
    const NamedJob& job;
    int nstate;
    // For the exception job the tracking lines d, i and p follow. This template does not end in a
    // line feed, so no blank line stands between the state and the entry.
    std::string expect;
  } cases[] = {
      {kJobs[0], 3, "W1|张三|北京"},
      {kJobs[1], 5, "W1|张三|北京|海关延误\nd\ni\np"},
      {kJobs[2], 1, "W1|张三|北京"},
      {kJobs[3], 3, "W1|张三|北京"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job.name);
    Sql("DELETE FROM dbo.sms_notice");
    Sql("DELETE FROM dbo.client_rec");
    // The same irids get their entries again in each round, so the old ones are cleared first.
    Sql("DELETE FROM dbo.check_detail");
    // No SMS numbers: the WeChat channel still reaches the account of icid 1; the account of
    // icid 2 has a 3-byte id, the one of icid 3 none.
    for (int icid = 1; icid <= 3; ++icid) {
      // Using one number for irid and icid ties each shipment to its own client, so a notice for
      // irid 1 alone means that the other two accounts were refused.
      Add(Ship{.irid = icid, .icid = icid, .nstate = c.nstate, .csmsnumber = "", .crsms = ""});
      Sql("INSERT INTO dbo.check_detail(irid,npos,cdate,cplace,cinfo) VALUES(" +
          std::to_string(icid) + ",1,'d','p','i')");
    }
    c.job.fn(true);
    auto n = Notices(c.job.ntype);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].irid, "1");
    EXPECT_EQ(n[0].cdes, "wx_alice");
    EXPECT_EQ(n[0].ctext, c.expect);
  }
}

TEST_F(NoticeJobs, WindowOfEachJob) {
  // Exception: the kind's day count, at least 7. Dispatch and pickup: fixed, whatever the
  // kind's day count says.
  SetTemplate(5, "{运单号}");
  // Each case sets the day count of K and adds one shipment close to a limit. For dispatch and
  // pickup the count of 10 would let the shipment in if it were used, so a missing notice proves
  // the window fixed.
  struct {
    const char* what;
    const NamedJob& job;
    int nsmdays;
    Ship ship;
    bool notified;
  } cases[] = {
      {"exception, day count 0, 6 days 23 hours", kJobs[1], 0,
       Ship{.nstate = 4, .ddate = "dbo.getdate() - interval '6 days 23 hours'"}, true},
      {"exception, day count 0, 7 days 1 hour", kJobs[1], 0,
       Ship{.nstate = 4, .ddate = "dbo.getdate() - interval '7 days 1 hour'"}, false},
      {"exception, day count 10, 9 days", kJobs[1], 10,
       Ship{.nstate = 4, .ddate = "dbo.getdate() - interval '9 days'"}, true},
      {"exception, day count 10, 11 days", kJobs[1], 10,
       Ship{.nstate = 4, .ddate = "dbo.getdate() - interval '11 days'"}, false},
      {"dispatch, day count 10, sent 2 days 13 hours ago", kJobs[2], 10,
       Ship{.nstate = 1, .dsenddate = "dbo.getdate() - interval '2 days 13 hours'"}, false},
      {"pickup, day count 10, entered 25 hours ago", kJobs[3], 10,
       Ship{.nstate = 1, .dsysdate = "dbo.getdate() - interval '25 hours'"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sql("DELETE FROM dbo.sms_notice");
    Sql("DELETE FROM dbo.client_rec");
    Sql("UPDATE dbo.ems_kind SET nsmdays=" + std::to_string(c.nsmdays) + " WHERE cemskind='K'");
    Add(c.ship);
    // The tracking table is not cleared between cases and each shipment has irid 1, so from the
    // second case on the entry already exists.
    Sql("INSERT INTO dbo.check_detail(irid,npos,cdate,cplace,cinfo) VALUES(1,1,'d','p','i') "
        "ON CONFLICT DO NOTHING");
    c.job.fn(false);
    EXPECT_EQ(Notices(c.job.ntype).size(), c.notified ? 1u : 0u);
  }
}

TEST_F(NoticeJobs, LogLinesOfEachJob) {
  // Sign-for, dispatch and pickup log each kind's selection; transfer logs its one selection;
  // exception logs nothing.
  SetTemplate(5, "{运单号}");
  // Long enough for the transfer job, which ignores templates under 10 bytes and would then leave
  // no line to count.
  SetTemplate(14, "{运单号}----------");
  // With a second kind, a job that logs per kind writes two lines and one that logs per run writes
  // one.
  Sql("INSERT INTO dbo.ems_kind(cemskind,nsmdays,nsmtake,nsmsend,nsmsign,nsmerror) "
      "VALUES('K2',0,1,1,1,1)");
  Add(Ship{.irid = 1, .nstate = 5});
  Sql("INSERT INTO dbo.check_detail(irid,npos,cdate,cplace,cinfo) VALUES(1,1,'d','p','i')");
  // In the order of kJobs: sign-for, exception, dispatch, pickup, transfer.
  const int lines[] = {2, 0, 2, 2, 1};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(kJobs[i].name);
    std::ofstream(ServiceLogPath(), std::ios::trunc);
    // The WeChat channel is needed here because the transfer job logs nothing without it.
    kJobs[i].fn(true);
    std::istringstream log(LogText());
    int selections = 0, others = 0;
    for (std::string line; std::getline(log, line);) {
      // A log line starts with a stamp closed by ']' and the text follows directly. The first
      // bracket is the one that counts, as the statement may hold others. Position stamp_end + 1
      // is at most the line's length, which compare accepts.
      const std::size_t stamp_end = line.find(']');
      if (stamp_end != std::string::npos && line.compare(stamp_end + 1, 7, "SELECT ") == 0) {
        ++selections;
      } else {
        ++others;
      }
    }
    EXPECT_EQ(selections, lines[i]);
    // Catches other output too, such as a refusal or a statement broken over several lines.
    EXPECT_EQ(others, 0);
  }
}

// ---- Refusals, quoting, slots ---------------------------------------------------------------

TEST_F(NoticeJobs, NoticeWhoseInsertWouldNotFitIsRefusedAndTheRunGoesOn) {
  std::string tmpl;
  // Each placeholder grows to the client's name, so 32 names of 63 bytes make 2016 bytes of text,
  // while a one-letter name gives 32.
  for (int i = 0; i < 32; ++i) tmpl += "{客户名称}";
  SetTemplate(5, tmpl);
  Sql("UPDATE dbo.client_arc SET cunitname=" + Quote(std::string(63, 'n')) + " WHERE icid=1");
  Sql("UPDATE dbo.client_arc SET cunitname='s' WHERE icid=2");
  Add(Ship{.irid = 1, .icid = 1});  // a 2016-byte text: its insert does not fit 2048 bytes
  Add(Ship{.irid = 2, .icid = 2});
  ScanPickupNotices(false);
  auto n = Notices(9);
  // Record 2 comes after the refused one and still gets its notice, so a refusal skips one record
  // and does not end the run.
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].irid, "2");
  EXPECT_EQ(n[0].ctext, std::string(32, 's'));
  EXPECT_NE(LogText().find("pickup notice for record 1 refused: the insert statement"),
            std::string::npos);
  EXPECT_EQ(FreeSlots(), kSlotCount);
}

TEST_F(NoticeJobs, TextValuesAreStoredExactlyAndNeverChangeTheStatement) {
  SetTemplate(7, "{收件人}|{目的地}|{签收人}");
  // The values hold what could end or alter a quoted literal: quotes, a closing bracket with a
  // second statement, backslashes at the end, and a GBK character whose second byte equals a
  // backslash.
  struct {
    std::string receiver, destination;
  } cases[] = {
      {"O'Neil", "a\\b\\"},
      {"x'); DELETE FROM kodra.dbo.client_rec; --", "誠誠\\'"},  // 誠 is 0xD5 0x5C in GBK
      {"''''", "\\"},
  };
  int irid = 0;
  for (const auto& c : cases) {
    // The irid follows the order of the cases, so n[i] below belongs to cases[i]. The signer puts
    // a quote right behind the 0x5C byte, where byte-wise escaping would go wrong.
    Add(Ship{.irid = ++irid, .cdes = c.destination, .creceiver = c.receiver, .csign = "誠'"});
  }
  ScanSignNotices(false);
  auto n = Notices(11);
  ASSERT_EQ(n.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].receiver);
    EXPECT_EQ(n[i].ctext, cases[i].receiver + "|" + cases[i].destination + "|誠'");
  }
  // The second receiver contains a DELETE on this table; the three rows are still there because it
  // was stored as text.
  EXPECT_EQ(Scalar("SELECT count(*) FROM dbo.client_rec"), "3");
}

TEST_F(NoticeJobs, EveryRunGivesBothSlotsBack) {
  // Templates 5 and 14 take pickup and transfer past their template check, so more than the early
  // return is exercised.
  SetTemplate(5, "{运单号}");
  SetTemplate(14, "{运单号}----------");
  Add(Ship{.irid = 1, .nstate = 5});
  for (const NamedJob& job : kJobs) {
    SCOPED_TRACE(job.name);
    job.fn(true);
    EXPECT_EQ(FreeSlots(), kSlotCount);
  }
  // A failed selection (no such tracking table) ends the run and still gives both back.
  std::snprintf(g_szDetailSuffix, sizeof g_szDetailSuffix, "_xx");
  ScanExceptionNotices(false);
  EXPECT_EQ(FreeSlots(), kSlotCount);
  // Reset at once, so the rest of the test runs with the existing table again.
  g_szDetailSuffix[0] = '\0';

  // With one free slot a run does nothing and gives that slot back.
  int held[kSlotCount - 1];
  // Takes all but one slot. A run needs two, so it gets its first and fails on the second.
  for (int& h : held) h = AcquireSlot();
  Sql("DELETE FROM dbo.sms_notice");
  ScanSignNotices(false);
  // A result of 0 would mean that the run had kept the slot it did get.
  EXPECT_EQ(FreeSlots(), 1);
  // The slots belong to the whole process; keeping them would starve the tests that follow.
  for (int h : held) ReleaseSlot(h);
  EXPECT_EQ(NotifiedIrids(11), "");
}

TEST_F(NoticeJobs, BoundValuesRoundTripExactly) {
  SetTemplate(5, "{收件人}");
  const struct {
    std::string receiver, stored;
  } cases[] = {
      {"a\\\r\nb", "a\\\r\nb"},  // a backslash before CR LF stays, with the line break
      {"誠\\'", "誠\\'"},        // trail byte 0x5C, a backslash and a quote
      {"", ""},                  // an empty text is stored empty
      {" \t k \r\n", "k"},       // trimmed as before
  };
  int irid = 0;
  // Records 1 to 4 in case order, matching the irid order in which Notices returns them.
  for (const auto& c : cases) Add(Ship{.irid = ++irid, .creceiver = c.receiver});
  ScanPickupNotices(false);
  auto n = Notices(9);
  ASSERT_EQ(n.size(), std::size(cases));
  for (std::size_t i = 0; i < n.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(n[i].ctext, cases[i].stored);
    EXPECT_EQ(n[i].cdes, "13912345678");
  }

  // A 255-byte text; a courier whose name holds a quote and a 0x5C trail byte.
  Sql("DELETE FROM dbo.sms_notice");
  // The receiver of record 1 is 5 bytes long (a, backslash, CR, LF, b), so 250 + 5 gives the 255
  // bytes checked below.
  SetTemplate(5, std::string(250, 'x') + "{收件人}");
  ScanPickupNotices(false);
  n = Notices(9);
  ASSERT_EQ(n.size(), std::size(cases));
  EXPECT_EQ(n[0].ctext, std::string(250, 'x') + "a\\\r\nb");
  // Converted back because the length that matters is that of the stored GBK bytes, not of the
  // UTF-8 used in the test.
  EXPECT_EQ(Gbk(n[0].ctext).size(), 255u);
  // The doubled quote is SQL escaping: the stored name is O'誠, the same as the courier's name in
  // the shipment below.
  Sql(Gbk("INSERT INTO dbo.man_main(mcname,mcsmphone) VALUES('O''誠','13700000009')"));
  SetTemplate(6, "{派件人电话}");
  // The four earlier shipments are in state 3 and get no dispatch notice, so the single result is
  // this one.
  Add(Ship{.irid = 10, .nstate = 1, .cbearer = "O'誠"});
  ScanDispatchNotices(false);
  auto d = Notices(10);
  ASSERT_EQ(d.size(), 1u);
  // The template holds nothing but the phone, so this text appears only if the name matched the
  // staff row byte for byte.
  EXPECT_EQ(d[0].ctext, "13700000009");
}

// ---- Inserts in sets ----------------------------------------------------------------------

// 250 notices go in through parameter arrays (a few executions, not 250); a text too long for
// a set goes in alone; every record gets its notice once, with its own values.
TEST_F(NoticeJobs, NoticesGoInInSetsAndTextsTooLongForASetAlone) {
  SetTemplate(5, std::string(200, 'p') + "{收件人}|{运单号}");
  for (int i = 1; i <= 250; ++i) {
    Ship s{.irid = i};
    // Applies to records 50, 100, 150, 200 and 250, which spreads the long texts among the short
    // ones and splits the sets around them.
    if (i % 50 == 0) s.creceiver = std::string(60, 'r');  // a text of 200 + 60 + 5 bytes
    Add(s);
  }
  // Sampled after the inserts of the test itself, so the difference covers the job's run.
  const DbCallCounts before = DbStatementCalls();
  ScanPickupNotices(false);
  // The limit below adds up to 17 executions; one insert per notice would take at least 250.
  const std::uint64_t executions = DbStatementCalls().executions - before.executions;
  auto n = Notices(9);
  ASSERT_EQ(n.size(), 250u);
  for (int i = 1; i <= 250; ++i) {
    SCOPED_TRACE(i);
    // Index i - 1 fits because the size was asserted and the rows come sorted by irid; a duplicate
    // or a gap would shift the irids and fail the comparison.
    const Notice& x = n[static_cast<std::size_t>(i - 1)];
    EXPECT_EQ(x.irid, std::to_string(i));
    EXPECT_EQ(x.cdes, "13912345678");
    EXPECT_EQ(x.ctext, std::string(200, 'p') + (i % 50 == 0 ? std::string(60, 'r') : "张三") +
                           "|W" + std::to_string(i));
  }
  // The release, template, kind and selection, the five long ones and their sets around them.
  EXPECT_LE(executions, 4u + 5u + 8u);
  EXPECT_EQ(FreeSlots(), kSlotCount);
}

// A set whose execution fails is left to the next run, as a failed insert is: no record gets
// a second notice, none is left without one.
TEST_F(NoticeJobs, AFailedSetIsLeftToTheNextRunAndNoNoticeGoesInTwice) {
  // Clears a trigger left behind by a run that was cut short, which would make the CREATE TRIGGER
  // below fail.
  Sql("DROP TRIGGER IF EXISTS refuse_irid_150 ON dbo.sms_notice");
  Sql("CREATE OR REPLACE FUNCTION dbo.refuse_irid_150() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN IF NEW.irid = 150 THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$");
  // An exception raised for one row undoes the whole INSERT statement, so the notices that share
  // an execution with record 150 are lost with it.
  Sql("CREATE TRIGGER refuse_irid_150 BEFORE INSERT ON dbo.sms_notice FOR EACH ROW EXECUTE "
      "FUNCTION dbo.refuse_irid_150()");
  SetTemplate(5, "{运单号}");
  for (int i = 1; i <= 250; ++i) Add(Ship{.irid = i});
  ScanPickupNotices(false);
  const int first = std::stoi(Scalar("SELECT count(*) FROM dbo.sms_notice"));
  EXPECT_LT(first, 250);
  // Together the two bounds say that between 1 and 100 notices are missing: the failure costs its
  // own set, not the run.
  EXPECT_GE(first, 150);  // the sets without record 150 went in
  // The trigger goes before its function, because PostgreSQL refuses to drop a function that a
  // trigger still uses.
  Sql("DROP TRIGGER refuse_irid_150 ON dbo.sms_notice");
  Sql("DROP FUNCTION dbo.refuse_irid_150()");
  // The records of the failed set have no notice yet, so this run selects them and leaves the
  // others alone.
  ScanPickupNotices(false);
  EXPECT_EQ(Scalar("SELECT count(*) FROM dbo.sms_notice"), "250");
  // With both counts at 250, no record is missing and none has two notices; the total alone could
  // hide one of each.
  EXPECT_EQ(Scalar("SELECT count(DISTINCT irid) FROM dbo.sms_notice"), "250");
  EXPECT_EQ(FreeSlots(), kSlotCount);
}

}  // namespace
