// The queue for an operator against the test database: the gauges against the table's own
// counts (read directly, through the main loop's refresh and on a running server's /metrics),
// and kodra-smsd --queue and --notice as processes on a table of cases.
#include "service/queue_admin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "db/statement.h"
#include "loopback.h"
#include "pg_fixture.h"
#include "server_process.h"
#include "temp_dir.h"
#include "util/metrics.h"

namespace {

using kodra_test::Gbk;
using kodra_test::Scalar;
using kodra_test::Sql;

// A notice row `age_s` seconds old; returns its siid.
std::string AddNotice(int ntype, int nstate, int age_s, const std::string& text = "t") {
  // The age is taken off the database's own clock, so the test machine's time zone has no part in
  // it. The siid comes back as text, ready to be used in a command line or a query.
  return Scalar("INSERT INTO dbo.sms_notice(irid,icid,ntype,nstate,ddate,cdes,ctext) VALUES(1,1," +
                std::to_string(ntype) + "," + std::to_string(nstate) +
                ",dbo.getdate() - interval '" + std::to_string(age_s) + " seconds','13800138000'," +
                kodra_test::Quote(text) + ") RETURNING siid");
}

// Notices in several states, types and ages: two sign-for and one transfer notice waiting in
// the window (the oldest two hours old), a pick-up notice waiting since before it, three
// unconfirmed exception notices (one of them old), and notices that count nowhere: confirmed,
// dropped, and one of a type this server does not make.
void AddMixedNotices() {
  // The queue table of --queue names these types: 9 pickup, 10 dispatch, 11 sign_for, 12
  // exception, 18 transfer; type 7 falls under other. The tests below depend on these exact counts
  // and ages, so a change here has to be carried into each of them.
  AddNotice(11, 0, 7200);
  AddNotice(11, 0, 600);
  AddNotice(18, 0, 60);
  AddNotice(9, 0, 30 * 3600);
  AddNotice(12, 100, 10);
  AddNotice(12, 100, 20);
  AddNotice(12, 100, 40 * 3600);
  AddNotice(10, 2, 5);
  AddNotice(11, kNoticeDropped, 5);
  AddNotice(7, 0, 5);
}

// The newline before and the space after make the match cover a whole metric name with its labels,
// so a longer name with the same start is not taken. The value begins after those two extra
// characters. A missing metric gives -1, which a polling caller can treat as not there yet.
long long Sample(const std::string& text, const std::string& line_start) {
  std::size_t at = text.find("\n" + line_start + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + line_start.size() + 2));
}

class QueueGaugesTest : public kodra_test::PgTest {};

TEST_F(QueueGaugesTest, GaugesMatchTheTable) {
  AddMixedNotices();
  MetricQueueCounts counts;
  counts.spool_messages = 7;  // left alone
  long any = 0;
  DbDiagnostic failure;
  {
    // The block ends this hold before the second one is taken further down.
    SlotHold hold;
    ASSERT_TRUE(hold.ok());
    ASSERT_TRUE(ReadQueueGauges(hold.slot().hdbc, std::time(nullptr), &counts, &failure, &any))
        << failure.message;
  }
  // Type 9 expects 0 because its only waiting notice is 30 hours old, outside the sending window,
  // and type 10 because its notice is in state 2. The window does not limit the unconfirmed ones:
  // the exception notice of 40 hours is among the 3.
  struct {
    int ntype;
    long long waiting, unconfirmed;
  } expect[] = {{9, 0, 0}, {10, 0, 0}, {11, 2, 0}, {12, 0, 3}, {18, 1, 0}};
  for (const auto& e : expect) {
    SCOPED_TRACE(e.ntype);
    EXPECT_EQ(counts.waiting[MetricNoticeIndex(e.ntype)], e.waiting);
    EXPECT_EQ(counts.unconfirmed[MetricNoticeIndex(e.ntype)], e.unconfirmed);
  }
  // Two sign-for, one transfer and the one of type 7 make 4. The old pick-up notice is left out
  // here as well.
  EXPECT_EQ(any, 4);  // with the one of another type
  // The oldest notice inside the window was made 7200 s before the insert; the 5 s allow for the
  // time until the read.
  EXPECT_NEAR(static_cast<double>(counts.oldest_waiting_age_s), 7200.0, 5.0);
  EXPECT_EQ(counts.spool_messages, 7);

  // Nothing waits: the age is 0.
  Sql("UPDATE dbo.sms_notice SET nstate=2 WHERE nstate=0");
  SlotHold hold;
  // The same counts object is used again, still holding 2 and about 7200 from the first read, so a
  // value that the call failed to set back to 0 would show.
  ASSERT_TRUE(ReadQueueGauges(hold.slot().hdbc, std::time(nullptr), &counts));
  EXPECT_EQ(counts.oldest_waiting_age_s, 0);
  EXPECT_EQ(counts.waiting[MetricNoticeIndex(11)], 0);
}

// The main loop's refresh reads at most once every 30 s and lands in /metrics' text.
TEST_F(QueueGaugesTest, RefreshRunsAtMostOnceAPeriod) {
  AddMixedNotices();
  // The time is handed in as a number, so the test moves through a whole period without sleeping.
  const std::int64_t t0 = MetricSteadyMs();
  RefreshQueueGauges(2, t0);
  ServerMetrics& m = Metrics();
  EXPECT_EQ(m.notices_waiting[MetricNoticeIndex(11)].load(), 2);
  EXPECT_EQ(m.inbound_spool_messages.load(), 2);

  AddNotice(11, 0, 1);
  // One millisecond short of the period. The new notice and the spool count of 0 must both be left
  // out of the metrics.
  RefreshQueueGauges(0, t0 + kQueueGaugePeriodMs - 1);  // too early: nothing read
  EXPECT_EQ(m.notices_waiting[MetricNoticeIndex(11)].load(), 2);
  // Exactly one period after the last read is late enough. The waiting count rises from 2 to 3
  // with the added notice, and the spool count follows its argument.
  RefreshQueueGauges(0, t0 + kQueueGaugePeriodMs);
  EXPECT_EQ(m.notices_waiting[MetricNoticeIndex(11)].load(), 3);
  EXPECT_EQ(m.inbound_spool_messages.load(), 0);

  const std::string text = RenderMetrics(m, MetricBuildInfo());
  EXPECT_EQ(Sample(text, "kodra_notices_waiting{type=\"sign_for\"}"), 3);
  EXPECT_EQ(Sample(text, "kodra_notices_unconfirmed{type=\"exception\"}"), 3);
  // The oldest notice is 7200 s old; the lower limit gives the same 5 s of slack as above.
  EXPECT_GE(Sample(text, "kodra_notice_oldest_waiting_age_seconds"), 7195);
}

// kodra-smsd as a process: the running server's /metrics, --queue and --notice.
class QueueCommandTest : public kodra_test::PgTest {
 public:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or a failed ASSERT in the base class only leaves the base function, so it has to be
    // checked here before the set-up goes on.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    registry_ = dir_ + "/kodra.reg";
    log_ = dir_ + "/KodraMessageLog.txt";
    ASSERT_TRUE(kodra_test::SetRegistryValues(registry_, kodra_test::TestServerRegistryValues()))
        << registry_;
  }
  struct Run {
    int status;
    std::string out, err;
  };
  Run Command(std::vector<std::string> args) {
    // The common options go in front, so the caller's arguments stay last. The refusal of
    // "--notice=drop" without an id depends on that: nothing may follow it.
    args.insert(args.begin(), {"--registry=" + registry_, "--log=" + log_});
    kodra_test::ChildProcess c =
        kodra_test::StartProcess(KODRA_SMSD_PATH, args, {"TZ=Asia/Shanghai"}, dir_ + "/cmd");
    Run r;
    r.status = c.Wait(std::chrono::seconds(60));
    r.out = c.Output();
    r.err = c.Errors();
    return r;
  }
  kodra_test::TempDir temp_{"queue"};
  std::string dir_, registry_, log_;
};

// Returns the whole response with its headers, or an empty string if the connection fails. Sample
// turns that into -1, so a server that is still starting just means another try.
std::string HttpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // "Connection: close" makes the server end the connection after its answer. The read loop then
    // sees a recv of 0 and stops, without sitting out the 2 s poll limit.
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[8192];
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 2000) > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return out;
}

TEST_F(QueueCommandTest, RunningServerShowsTheQueueGauges) {
  AddMixedNotices();
  const int status_port = kodra_test::FreeLoopbackPort();
  const int gateway_port = kodra_test::FreeLoopbackPort();  // nobody listens: the link stays down
  kodra_test::ChildProcess server =
      kodra_test::StartProcess(KODRA_SMSD_PATH,
                               {"-f", "--registry=" + registry_, "--log=" + log_, "--tick-ms=20",
                                "--gateway-port=" + std::to_string(gateway_port),
                                "--status-listen=127.0.0.1:" + std::to_string(status_port)},
                               {"TZ=Asia/Shanghai"}, dir_ + "/server");  // the database's zone
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The text starts empty, so Sample gives -1 and at least one request is made. The exception
  // count of 3 serves as the sign that the server has read the table.
  while (std::chrono::steady_clock::now() < end &&
         Sample(text, "kodra_notices_unconfirmed{type=\"exception\"}") != 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = HttpGet(status_port, "/metrics");
  }
  EXPECT_EQ(Sample(text, "kodra_notices_unconfirmed{type=\"exception\"}"), 3) << text;
  // These values come from the same response that ended the loop, so they all belong to one state
  // of the server.
  EXPECT_EQ(Sample(text, "kodra_notices_waiting{type=\"sign_for\"}"), 2);
  EXPECT_EQ(Sample(text, "kodra_notices_waiting{type=\"transfer\"}"), 1);
  EXPECT_EQ(Sample(text, "kodra_notices_waiting{type=\"pickup\"}"), 0);
  EXPECT_EQ(Sample(text, "kodra_inbound_spool_messages"), 0);
  EXPECT_GE(Sample(text, "process_open_fds"), 3);
  server.Kill(SIGTERM);
  EXPECT_EQ(server.Wait(std::chrono::seconds(20)), 0) << server.Errors();
}

TEST_F(QueueCommandTest, QueueShowsTheCountsAndOneNotice) {
  AddMixedNotices();
  // Adds one sign-for notice in state 100, which makes that row 1 + 3 = 4 below. The text is
  // stored through Gbk and must come back in the encoding of this source file.
  const std::string siid = AddNotice(11, 100, 90, Gbk("您的快件已签收"));
  Run r = Command({"--queue"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Rows by state, columns pickup, dispatch, sign_for, exception, transfer, other, total.
  for (const std::string& line : std::vector<std::string>{
           "  0 waiting                                              1         0         2      "
           "   0         1         1         5\n",
           "  2 set by the database                                  0         1         0      "
           "   0         0         0         1\n",
           "  100 handed to the gateway, not confirmed               0         0         1      "
           "   3         0         0         4\n",
           "  200 taken out of the queue by an operator              0         0         1      "
           "   0         0         0         1\n",
           "waiting within the sending window: 4 (1 more made before it: never sent",
           "oldest waiting notice: ", ", 2 h 0 min ago\n",
           "inbound spool " + dir_ + "/KodraMessageSpool.dat: 0 message(s) not yet recorded\n"}) {
    // The rows count by state whatever the age, so waiting totals 5 with the old pick-up notice,
    // while the line on the sending window splits the same notices into 4 and 1.
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }

  r = Command({"--queue=" + siid});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("notice " + siid + "\n", 0), 0u) << r.out;
  for (const char* line :
       {"  type         11 (sign_for)\n",
        "  state        100 (handed to the gateway, not confirmed)\n",
        "  destination  13800138000\n", "  text         您的快件已签收\n", "  created      20"}) {
    // Only the first digits of the creation date are compared, since the rest changes with each
    // run.
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }

  r = Command({"--queue=999999"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no notice 999999 in kodra.dbo.sms_notice"), std::string::npos) << r.err;
  // An unknown id leaves standard output empty; the explanation goes to standard error.
  EXPECT_EQ(r.out, "");
}

TEST_F(QueueCommandTest, NoticeActionsOnEachState) {
  // A resend is refused only for a notice that waits inside the window, and a drop is accepted
  // only from states 0 and 100. In the refused rows state_after equals state: nothing may have
  // been changed.
  struct {
    int state;
    int age_s;  // 30 h: made before the sending window
    const char* action;
    int status;
    int state_after;
    const char* says;  // on standard output when done, standard error when refused
  } specs[] = {
      {0, 60, "resend", 1, 0, "is already waiting (state 0): nothing done"},
      {0, 30 * 3600, "resend", 0, 0, "put back to waiting (was state 0 (waiting)), stamped"},
      {1, 60, "resend", 0, 0, "put back to waiting (was state 1 (sent through the HTTP"},
      {2, 60, "resend", 0, 0, "put back to waiting (was state 2 (set by the database))"},
      {100, 60, "resend", 0, 0, "put back to waiting (was state 100 (handed to the gateway"},
      {kNoticeDropped, 60, "resend", 0, 0, "put back to waiting (was state 200 (taken out"},
      {0, 60, "drop", 0, kNoticeDropped, "taken out of the queue (state 200, was state 0"},
      {0, 30 * 3600, "drop", 0, kNoticeDropped, "taken out of the queue (state 200, was state 0"},
      {1, 60, "drop", 1, 1, "is no longer in the queue (state 1 (sent through the HTTP"},
      {2, 60, "drop", 1, 2, "is no longer in the queue (state 2 (set by the database)): nothing"},
      {100, 60, "drop", 0, kNoticeDropped, "taken out of the queue (state 200, was state 100"},
      {kNoticeDropped, 60, "drop", 1, kNoticeDropped, "is no longer in the queue (state 200"},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(std::string(spec.action) + " from state " + std::to_string(spec.state) + ", age " +
                 std::to_string(spec.age_s));
    // Leaves the notice added below as the only row. The age query further down has no WHERE
    // clause and relies on this.
    kodra_test::ResetTables();
    // The old log has to go, because the check for a single line counts everything in the file.
    std::remove(log_.c_str());
    const std::string siid = AddNotice(11, spec.state, spec.age_s);
    Run r = Command({"--notice=" + std::string(spec.action), siid});
    EXPECT_EQ(r.status, spec.status) << r.out << r.err;
    // Where the answer is expected depends on the outcome: a done action reports on standard
    // output, a refused one on standard error.
    EXPECT_NE((spec.status == 0 ? r.out : r.err).find(spec.says), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(Scalar("SELECT nstate FROM dbo.sms_notice WHERE siid=" + siid),
              std::to_string(spec.state_after));
    // A resent notice from before the window is stamped anew, or the queue would never take it.
    const std::string age =
        Scalar("SELECT extract(epoch FROM dbo.getdate() - ddate)::int FROM dbo.sms_notice");
    // Only an accepted resend of a notice older than a day must have a fresh stamp, under 60 s. A
    // notice of 60 s may keep its stamp, so its limit is 120 s, and a dropped one of 30 hours has
    // 108060 s.
    EXPECT_LT(std::stol(age), spec.status == 0 && spec.age_s > 86400 && spec.state_after == 0
                                  ? 60L
                                  : spec.age_s + 60L);
    // One log line for a done action, none for a refused one.
    const std::string log = kodra_test::ReadWholeFile(log_);
    if (spec.status == 0) {
      EXPECT_NE(log.find("]Operator "), std::string::npos) << log;
      EXPECT_NE(log.find(spec.says), std::string::npos) << log;
      // If the first newline is also the last character, the log holds exactly one line.
      EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }

  // Status 1 is for a well-formed id that is not in the table, status 2 for a command line that
  // cannot be used. The id 0 belongs to the second kind.
  struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } refusals[] = {
      {{"--notice=resend", "999999"}, 1, "no notice 999999 in kodra.dbo.sms_notice: nothing done"},
      {{"--notice=drop", "999999"}, 1, "no notice 999999 in kodra.dbo.sms_notice: nothing done"},
      {{"--notice=drop"}, 2, "--notice=drop needs the notice id after it"},
      {{"--notice=resend", "x1"}, 2, "--notice=resend needs the notice id after it"},
      {{"--notice=bounce", "1"}, 2, "bad value for --notice: \"bounce\" (resend or drop)"},
      {{"--queue=0"}, 2, "bad value for --queue: \"0\" (a notice id)"},
  };
  for (const auto& spec : refusals) {
    SCOPED_TRACE(spec.args[0]);
    Run r = Command(spec.args);
    EXPECT_EQ(r.status, spec.status) << r.out << r.err;
    EXPECT_NE(r.err.find(spec.says), std::string::npos) << r.err;
  }
}

}  // namespace
