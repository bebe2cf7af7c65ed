// The outbound queue against the real PostgreSQL and the in-process gateway peer, with the
// link's clock set by the test: day and night, the 24-hour window, the exclusion after a
// failed hand-over, the pacing cycle, keep-alive and reconnection, and a reconnection end to
// end with no notice lost.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "db/pool.h"
#include "inbound/inbound_services.h"
#include "notice/notice_jobs.h"
#include "notice/recent_handovers.h"
#include "util/metrics.h"

#include "link_harness.h"
#include "pg_fixture.h"
#include "temp_dir.h"

namespace gw_test {
namespace {

using kodra_test::Gbk;
using kodra_test::Scalar;
using kodra_test::Sql;
using kodra_test::TrySql;

std::string LocalText(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm local{};
  localtime_r(&tt, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

int InsertNotice(const std::string& dest, const std::string& text_gbk, std::int64_t made,
                 int ntype = 11) {
  Sql("INSERT INTO dbo.sms_notice (ntype, nstate, ddate, cdes, ctext) VALUES (" +
      std::to_string(ntype) + ", 0, '" + LocalText(made) + "', '" + dest + "', '" + text_gbk +
      "')");
  return std::stoi(Scalar("SELECT max(siid) FROM dbo.sms_notice"));
}

int State(int siid) {
  return std::stoi(Scalar("SELECT nstate FROM dbo.sms_notice WHERE siid=" + std::to_string(siid)));
}

// Notices per tick for one test.
struct PerTick {
  explicit PerTick(int n) { SetNoticesPerTick(n); }
  ~PerTick() { SetNoticesPerTick(1); }
};

// A folder of the test's own for the inbound spool, removed with everything in it.
struct SpoolFolder {
  std::string File() const { return path + "/spool.dat"; }
  kodra_test::TempDir dir{"gw-spool"};
  std::string path = dir.path();
};

int Count(const std::string& where) {
  return std::stoi(Scalar("SELECT count(*) FROM dbo.sms_notice WHERE " + where));
}

// Notices in SMS_TRANS frames the peer has read, each siid as often as it came.
std::multiset<std::uint32_t> NoticeFrames(kodra_sim::GatewayPeer& peer) {
  std::multiset<std::uint32_t> siids;
  for (const auto& f : peer.Frames()) {
    if (f.command == kSmsTrans && f.total_length > 17) siids.insert(f.number);
  }
  return siids;
}

// The clock of the record of recent hand-overs, in milliseconds.
std::atomic<std::int64_t> g_recentMs{0};
std::int64_t RecentMs() {
  return g_recentMs.load();
}

class GatewayQueue : public kodra_test::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    RecentGatewayHandOvers().Clear();
    RecentGatewayHandOvers().SetClock(&RecentMs);
  }
  void TearDown() override {
    RecentGatewayHandOvers().Clear();
    RecentGatewayHandOvers().SetClock(nullptr);
  }

  // A connected link on the fake clock, with a handler that sets the poll counter from the
  // gateway's answers as the inbound services do.
  std::unique_ptr<LinkHarness> Harness(std::int64_t now, kodra_sim::PeerOptions opt = {}) {
    g_fakeNow = now;
    auto h = std::make_unique<LinkHarness>(opt);
    h->link->SetClock(&FakeNow);
    h->link->SetGatewayParams(kHost, kAccount, kIdentity, h->peer->port());
    CSmsHlpr* link = h->link.get();
    h->handler.on_trans = [link](const TransRespBody& resp) {
      link->ReportConfirmation(resp.has_message);
    };
    EXPECT_TRUE(h->Connect());
    h->peer->WaitFrame(kSmsConnect, 1000);
    return h;
  }
};

TEST_F(GatewayQueue, DaySendsNightPollsMorningResumes) {
  struct Case {
    int hour, minute;
    bool sends;
  } cases[] = {{21, 59, true}, {22, 0, false}, {7, 59, false}, {8, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hour << ":" << c.minute);
    kodra_test::ResetTables();
    const std::int64_t now = LocalEpoch(2024, 5, 7, c.hour, c.minute, 0);
    auto h = Harness(now);
    const int siid = InsertNotice("13800000001", Gbk("您的快件已签收"), now - 3600);
    h->link->DoTick();
    kodra_sim::PeerFrame f;
    ASSERT_TRUE(h->peer->WaitFrame(kSmsTrans, 2000, &f));
    if (c.sends) {
      EXPECT_EQ(f.number, static_cast<std::uint32_t>(siid));
      EXPECT_EQ(f.code, 11u);
      EXPECT_EQ(f.phone, "13800000001");
      EXPECT_EQ(f.text_utf8, "您的快件已签收");
      EXPECT_EQ(State(siid), 100);
      EXPECT_EQ(h->link->m_nLastSiid.load(), siid);
    } else {
      EXPECT_EQ(f.total_length, 17u);  // the empty poll
      EXPECT_EQ(State(siid), 0);
      h->link->DoTick();  // m_nPollSteps is now 1: nothing more at night
      EXPECT_FALSE(h->peer->WaitFrame(kSmsTrans, 200));
    }
  }
}

TEST_F(GatewayQueue, RowsOlderThanADayAreNeverSent) {
  const std::int64_t now = LocalEpoch(2024, 5, 7, 10, 0, 0);
  auto h = Harness(now);
  const int old_row = InsertNotice("13800000002", "old", now - 25 * 3600);
  h->link->DoTick();
  kodra_sim::PeerFrame f;
  ASSERT_TRUE(h->peer->WaitFrame(kSmsTrans, 2000, &f));
  EXPECT_EQ(f.total_length, 17u);  // nothing to send: a poll instead
  EXPECT_EQ(State(old_row), 0);
}

TEST_F(GatewayQueue, FailedHandOverIsLeftOutOnceAndHttpSendsSetStateOne) {
  const std::int64_t now = LocalEpoch(2024, 5, 7, 10, 0, 0);
  g_fakeNow = now;
  RecordingHttp link;
  link.SetClock(&FakeNow);
  link.mt_iPlatform = 1;
  link.SelectTransport();
  const int a = InsertNotice("1390000000A", "notice a", now - 60);
  const int b = InsertNotice("1390000000B", "notice b", now - 60);
  // Whichever notice comes first fails once.
  link.result = 0;
  link.DoTick();
  ASSERT_EQ(link.sent.size(), 1u);
  const std::string first_dest = link.sent[0].substr(0, link.sent[0].find('|'));
  const int first = first_dest == "1390000000A" ? a : b;
  const int other = first == a ? b : a;
  EXPECT_EQ(State(first), 0);
  EXPECT_EQ(link.m_nIdleSteps.load(), 0);
  link.result = 1;
  link.DoTick();  // "AND siid<>first": the other notice
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_NE(link.sent[1].substr(0, link.sent[1].find('|')), first_dest);
  EXPECT_EQ(State(other), 1);
  link.DoTick();  // the failed one again
  ASSERT_EQ(link.sent.size(), 3u);
  EXPECT_EQ(link.sent[2], link.sent[0]);
  EXPECT_EQ(State(first), 1);
}

TEST_F(GatewayQueue, IdleTableRunsInACycleOfNineteenTicks) {
  const std::int64_t now = LocalEpoch(2024, 5, 7, 10, 0, 0);
  auto h = Harness(now);
  std::string pattern;
  int polls = 0;
  for (int tick = 1; tick <= 39; ++tick) {
    const std::int32_t seq_before = h->link->m_nSequence.load();
    h->link->DoTick();
    const bool queried = h->link->m_nIdleSteps.load() == 1;
    const bool polled = h->link->m_nSequence.load() != seq_before;
    if (polled) {
      ++polls;
      ASSERT_TRUE(WaitUntil([&] { return h->link->m_nPollSteps.load() == 1; }, 2000));
    }
    pattern += queried ? (polled ? 'P' : 'Q') : (polled ? '!' : '.');
  }
  const std::string cycle = "P" + std::string(17, '.') + "Q";
  EXPECT_EQ(pattern, cycle + cycle + "P");
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(h->peer->Count(kSmsTrans), 3);
}

TEST_F(GatewayQueue, SilenceBringsKeepAliveAfter29SecondsAndReconnectAfter181) {
  const std::int64_t now = LocalEpoch(2024, 5, 7, 10, 0, 0);
  auto h = Harness(now);
  struct Case {
    int silence;
    bool keep_alive;
    bool reconnect;
  } cases[] = {{28, false, false}, {29, true, false}, {180, true, false}, {181, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.silence);
    h->link->m_nIdleSteps.store(1);
    h->link->m_nPollSteps.store(1);
    h->link->m_tLastRecv.store(now - c.silence);
    const int logins = h->peer->AcceptedLogins();
    h->link->DoTick();
    EXPECT_EQ(h->peer->WaitFrame(kSmsActiveTest, c.keep_alive ? 2000 : 200), c.keep_alive);
    if (c.keep_alive) {
      // The answer is traced (that statement fails on this database, harmlessly) and
      // counts as received data.
      EXPECT_TRUE(WaitUntil([&] { return h->log.Contains("...SMS_ACTIVE_TEST_RESP"); }, 2000));
      EXPECT_TRUE(WaitUntil([&] { return h->link->m_tLastRecv.load() == now; }, 2000));
    }
    EXPECT_EQ(h->peer->AcceptedLogins(), logins + (c.reconnect ? 1 : 0));
  }
  EXPECT_TRUE(h->link->IsLinkUp());
}

TEST_F(GatewayQueue, KeepAliveAnswerWritesTheTraceRow) {
  const std::int64_t now = LocalEpoch(2024, 5, 7, 9, 5, 0);
  auto h = Harness(now);
  h->link->m_nSequence.store(4);  // the keep-alive goes out with sequence number 5
  h->link->DoActive();
  ASSERT_TRUE(WaitUntil([&] { return h->log.Contains("...SMS_ACTIVE_TEST_RESP"); }, 2000));
  // The trace table does not exist on the test database (a cross-database name), so the
  // statement fails there; its text is read from the slot that ran it.
  const std::string expect =
      "insert into test.dbo.test_sms values('24-05-07 09:05:00->2147483656-5-"
      "0000000D8000000800000005')";
  int found = 0;
  for (int i = 0; i < kSlotCount; ++i) {
    if (std::strncmp(PoolSlot(i).stmt, "insert into test.dbo.test_sms", 29) == 0) {
      EXPECT_EQ(std::string(PoolSlot(i).stmt), expect);
      ++found;
    }
  }
  EXPECT_EQ(found, 1);
}

TEST_F(GatewayQueue, ReconnectionHandsEveryWaitingNoticeOverExactlyOnce) {
  const std::int64_t now = LocalEpoch(2024, 5, 7, 10, 0, 0);
  auto h = Harness(now);
  std::vector<int> rows;
  for (int i = 0; i < 6; ++i) {
    rows.push_back(
        InsertNotice("1380000010" + std::to_string(i), "n" + std::to_string(i), now - 600));
  }
  bool dropped = false;
  for (int tick = 0; tick < 20; ++tick) {
    h->link->DoTick();
    // The peer reads the frames on its own thread: the drop waits until it has every notice
    // handed over so far, so that none is still on its way.
    const int handed = std::stoi(Scalar("SELECT count(*) FROM dbo.sms_notice WHERE nstate=100"));
    ASSERT_TRUE(WaitUntil(
        [&] {
          int n = 0;
          for (const auto& f : h->peer->Frames())
            n += f.command == kSmsTrans && f.total_length > 17;
          return n >= handed;
        },
        3000));
    if (handed >= 2 && !dropped) {
      dropped = true;
      ASSERT_TRUE(h->peer->CloseAbruptly());  // the gateway drops the link
      ASSERT_TRUE(WaitUntil([&] { return !h->link->IsLinkUp(); }, 3000));
    }
    if (std::stoi(Scalar("SELECT count(*) FROM dbo.sms_notice WHERE nstate=0")) == 0) break;
  }
  std::multiset<std::uint32_t> siids;
  for (const auto& f : h->peer->Frames()) {
    if (f.command == kSmsTrans && f.total_length > 17) siids.insert(f.number);
  }
  for (int siid : rows) {
    EXPECT_EQ(siids.count(static_cast<std::uint32_t>(siid)), 1u) << siid;
    EXPECT_EQ(State(siid), 100) << siid;
  }
  EXPECT_EQ(h->peer->AcceptedLogins(), 2);
}

// A confirmation is never undone by the hand-over. On the TCP link the notice is claimed in
// the statement that selects it, before its frame leaves: a row another transaction holds
// (another server claiming it) is passed over, never waited for; once free it is claimed and
// sent, and the gateway's SMS_TRANS_RESP, recorded as the confirmation procedure would, stays.
// In HTTP mode the row changes while the provider is being called.
TEST_F(GatewayQueue, AConfirmationThatCameFirstIsNeverUndoneByTheHandOver) {
  const std::int64_t now = LocalEpoch(2024, 5, 7, 10, 0, 0);
  {
    SCOPED_TRACE("TCP gateway");
    auto h = Harness(now);
    const int siid = InsertNotice("13800000001", "race", now - 60);
    std::atomic<bool> confirmed{false};
    h->handler.on_trans = [&](const TransRespBody& resp) {
      if (resp.siid != static_cast<std::uint32_t>(siid)) return;
      EXPECT_TRUE(TrySql("UPDATE dbo.sms_notice SET nstate=2 WHERE nstate=100 AND siid=" +
                         std::to_string(siid)));
      confirmed.store(true);
    };
    Sql("BEGIN");
    Sql("UPDATE dbo.sms_notice SET nstate=nstate WHERE siid=" + std::to_string(siid));
    const std::int64_t start = kodra_test::SteadyMs();
    h->link->DoTick();
    EXPECT_LT(kodra_test::SteadyMs() - start, 1000);  // passed over, not waited for
    Sql("COMMIT");
    h->peer->WaitFrame(kSmsTrans, 300);  // at most the empty poll
    EXPECT_TRUE(NoticeFrames(*h->peer).empty());
    EXPECT_EQ(State(siid), 0);
    h->link->RestartQueuePacing();
    h->link->DoTick();
    ASSERT_TRUE(WaitUntil([&] { return confirmed.load(); }, 3000));
    EXPECT_EQ(State(siid), 2);
  }
  {
    SCOPED_TRACE("HTTP interface");
    kodra_test::ResetTables();
    g_fakeNow = now;
    struct ConfirmingHttp : RecordingHttp {
      int SendViaHttpInterface(const char* dest, const char* text) override {
        Sql("UPDATE dbo.sms_notice SET nstate=7 WHERE cdes='" + std::string(dest) + "'");
        return RecordingHttp::SendViaHttpInterface(dest, text);
      }
    } link;
    link.SetClock(&FakeNow);
    link.mt_iPlatform = 1;
    link.SelectTransport();
    const int siid = InsertNotice("13800000002", "race", now - 60);
    link.DoTick();
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(State(siid), 7);
  }
}

// With several notices per tick, one day tick hands over up to N of them, each in its own
// frame with its own update, and stops at the first hand-over that fails.
TEST_F(GatewayQueue, SeveralNoticesPerTickStopAtTheFirstFailure) {
  const std::int64_t now = LocalEpoch(2024, 5, 7, 10, 0, 0);
  PerTick per_tick(3);
  {
    SCOPED_TRACE("TCP gateway");
    auto h = Harness(now);
    std::vector<int> rows;
    for (int i = 0; i < 5; ++i) {
      rows.push_back(
          InsertNotice("1380000000" + std::to_string(i), "n" + std::to_string(i), now - 60));
    }
    h->link->DoTick();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h->peer->WaitFrame(kSmsTrans, 2000));
    EXPECT_EQ(std::stoi(Scalar("SELECT count(*) FROM dbo.sms_notice WHERE nstate=100")), 3);
    EXPECT_EQ(h->link->m_nIdleSteps.load(), 0);
    h->link->DoTick();  // the last two, then a step that finds none
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(h->peer->WaitFrame(kSmsTrans, 2000));
    EXPECT_EQ(std::stoi(Scalar("SELECT count(*) FROM dbo.sms_notice WHERE nstate=100")), 5);
    EXPECT_EQ(h->link->m_nIdleSteps.load(), 1);
    std::set<std::uint32_t> siids;
    for (const auto& f : h->peer->Frames()) {
      if (f.command == kSmsTrans && f.total_length > 17) siids.insert(f.number);
    }
    EXPECT_EQ(siids.size(), 5u);  // each notice in a frame of its own, none twice
  }
  {
    SCOPED_TRACE("HTTP interface, the second hand-over fails");
    kodra_test::ResetTables();
    g_fakeNow = now;
    struct SecondFails : RecordingHttp {
      int SendViaHttpInterface(const char* dest, const char* text) override {
        const int r = RecordingHttp::SendViaHttpInterface(dest, text);
        std::lock_guard<std::mutex> lock(mu);
        return sent.size() == 2 ? 0 : r;
      }
    } link;
    link.SetClock(&FakeNow);
    link.mt_iPlatform = 1;
    link.SelectTransport();
    for (int i = 0; i < 4; ++i) InsertNotice("1390000000" + std::to_string(i), "m", now - 60);
    link.DoTick();
    ASSERT_EQ(link.sent.size(), 2u);  // the failure ends the tick
    EXPECT_EQ(std::stoi(Scalar("SELECT count(*) FROM dbo.sms_notice WHERE nstate=1")), 1);
    const std::string failed = link.sent[1].substr(0, link.sent[1].find('|'));
    EXPECT_EQ(Scalar("SELECT nstate FROM dbo.sms_notice WHERE cdes='" + failed + "'"), "0");
    link.DoTick();  // the failed notice is left out of the next step once, then taken again
    ASSERT_EQ(link.sent.size(), 5u);
    EXPECT_NE(link.sent[2].substr(0, link.sent[2].find('|')), failed);
    EXPECT_EQ(std::stoi(Scalar("SELECT count(*) FROM dbo.sms_notice WHERE nstate=1")), 4);
  }
}

// A gateway that confirms every notice at once, and a confirmation procedure that settles only
// notices in state 100 (as the test schema's does): the confirmation must never find its
// notice still waiting, or the release of held notices sends it again. The release runs once
// every confirmation of the tick is recorded.
TEST_F(GatewayQueue, InstantConfirmationsNeverMakeTheReleaseResendANotice) {
  const std::int64_t now = LocalEpoch(2024, 5, 7, 10, 0, 0);
  constexpr int kNotices = 500;
  PerTick per_tick(50);
  SpoolFolder spool;
  auto h = Harness(now);
  InboundServices services(*h->link, spool.File());
  h->link->SetInboundHandler(&services);
  Sql("INSERT INTO dbo.sms_notice (ntype, nstate, ddate, cdes, ctext) SELECT 11, 0, '" +
      LocalText(now - 600) + "', '138' || lpad(g::text, 8, '0'), 'n' || g " +
      "FROM generate_series(1, " + std::to_string(kNotices) + ") AS g");
  int handed = 0;
  for (int round = 0; round < 100 && Count("nstate=0") > 0; ++round) {
    const int waiting = Count("nstate=0");
    h->link->DoTick();
    handed += waiting - Count("nstate=0");
    ASSERT_TRUE(WaitUntil(
        [&] {
          return static_cast<int>(NoticeFrames(*h->peer).size()) >= handed &&
                 std::stoi(Scalar("SELECT count(*) FROM dbo.call_sms_trans_set")) >= handed;
        },
        5000));
    ScanPickupNotices(false);  // the release of held notices
  }
  h->link->DoClose();
  h->link->SetInboundHandler(nullptr);
  const std::multiset<std::uint32_t> frames = NoticeFrames(*h->peer);
  std::printf("frames per notice: %.3f (%zu frames, %d notices)\n",
              static_cast<double>(frames.size()) / kNotices, frames.size(), kNotices);
  EXPECT_EQ(frames.size(), static_cast<std::size_t>(kNotices));
  EXPECT_EQ(std::set<std::uint32_t>(frames.begin(), frames.end()).size(),
            static_cast<std::size_t>(kNotices));
  EXPECT_EQ(Count("nstate=2"), kNotices);
}

// The claim decides who hands a notice over: a notice that another server moved after this one
// selected it goes out from nowhere here; a claimed notice of which nothing left (no link to
// the gateway) waits again.
TEST_F(GatewayQueue, ALostClaimSendsNothingAndAHandOverThatSentNothingPutsTheNoticeBack) {
  const std::int64_t now = LocalEpoch(2024, 5, 7, 10, 0, 0);
  {
    SCOPED_TRACE("another server takes the notice while it is being claimed");
    auto h = Harness(now);
    const int siid = InsertNotice("13800000001", "taken", now - 60);
    Sql("BEGIN");
    Sql("UPDATE dbo.sms_notice SET nstate=5 WHERE siid=" + std::to_string(siid));
    std::thread tick([&] { h->link->DoTick(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Sql("COMMIT");
    tick.join();
    h->peer->WaitFrame(kSmsTrans, 300);  // at most the empty poll
    EXPECT_TRUE(NoticeFrames(*h->peer).empty());
    EXPECT_EQ(State(siid), 5);
  }
  {
    SCOPED_TRACE("no link to the gateway");
    kodra_test::ResetTables();
    auto h = Harness(now);
    const int siid = InsertNotice("13800000002", "no link", now - 60);
    h->link->DoClose();
    h->peer->Stop();  // the reconnect of the send is refused
    h->link->DoTick();
    EXPECT_EQ(State(siid), 0);
    EXPECT_EQ(h->link->m_nLastSiid.load(), siid);  // left out of the next step once
  }
}

// The release of held notices may run right after a hand-over in the same tick, or in any tick
// before the gateway's confirmation arrives: a notice the gateway confirms within the window
// is handed over once. One it never confirms is released after the window and sent again.
TEST_F(GatewayQueue, ANoticeConfirmedWithinTheWindowIsNeverReleasedOneNeverConfirmedIs) {
  const std::int64_t now = LocalEpoch(2024, 5, 7, 10, 0, 0);
  PerTick per_tick(5);
  kodra_sim::PeerOptions opt;
  opt.answer_delay_ms = 300;  // each confirmation comes a while after its frame
  SpoolFolder spool;
  auto h = Harness(now, opt);
  InboundServices services(*h->link, spool.File());
  h->link->SetInboundHandler(&services);
  for (int i = 0; i < 5; ++i) InsertNotice("1380000000" + std::to_string(i), "n", now - 60);
  h->link->DoTick();
  EXPECT_EQ(Count("nstate=100"), 5);
  ScanPickupNotices(false);  // the release in the same tick, before any confirmation
  EXPECT_EQ(Count("nstate=100"), 5);
  h->link->DoTick();
  ScanSignNotices(false);
  ASSERT_TRUE(WaitUntil([&] { return Count("nstate=2") == 5; }, 5000));
  g_recentMs += RecentHandOvers::kWindowMs;
  ScanPickupNotices(false);
  h->link->RestartQueuePacing();
  h->link->DoTick();
  std::multiset<std::uint32_t> frames = NoticeFrames(*h->peer);
  EXPECT_EQ(frames.size(), 5u);
  EXPECT_EQ(std::set<std::uint32_t>(frames.begin(), frames.end()).size(), 5u);

  h->peer->SetDropAnswers(true);
  const int lost = InsertNotice("13800000009", "never confirmed", now - 60);
  h->link->RestartQueuePacing();
  h->link->DoTick();
  ASSERT_TRUE(WaitUntil([&] { return NoticeFrames(*h->peer).count(lost) == 1; }, 3000));
  g_recentMs += RecentHandOvers::kWindowMs - 1;
  ScanPickupNotices(false);
  EXPECT_EQ(State(lost), 100);
  g_recentMs += 1;
  const std::uint64_t released = Metrics().notices_released.load();
  ScanPickupNotices(false);
  EXPECT_EQ(State(lost), 0);
  EXPECT_EQ(Metrics().notices_released.load(), released + 1);
  h->link->RestartQueuePacing();
  h->link->DoTick();
  EXPECT_TRUE(WaitUntil([&] { return NoticeFrames(*h->peer).count(lost) == 2; }, 3000));
  h->link->DoClose();
  h->link->SetInboundHandler(nullptr);
}

// Two servers on one database claim from the same waiting notices at the same time: each
// notice goes out through exactly one of them, once.
TEST_F(GatewayQueue, TwoServersClaimingAtOnceNeverHandTheSameNoticeOver) {
  const std::int64_t now = LocalEpoch(2024, 5, 7, 10, 0, 0);
  constexpr int kNotices = 300;
  PerTick per_tick(25);
  auto a = Harness(now);
  auto b = Harness(now);
  Sql("INSERT INTO dbo.sms_notice (ntype, nstate, ddate, cdes, ctext) SELECT 11, 0, '" +
      LocalText(now - 600) + "', '139' || lpad(g::text, 8, '0'), 'n' || g " +
      "FROM generate_series(1, " + std::to_string(kNotices) + ") AS g");
  auto run = [&](CSmsHlpr& link) {
    for (int tick = 0; tick < 40; ++tick) {
      link.RestartQueuePacing();
      link.DoTick();
    }
  };
  std::thread ta([&] { run(*a->link); });
  std::thread tb([&] { run(*b->link); });
  ta.join();
  tb.join();
  ASSERT_EQ(Count("nstate=100"), kNotices);
  std::multiset<std::uint32_t> frames;
  ASSERT_TRUE(WaitUntil(
      [&] {
        frames = NoticeFrames(*a->peer);
        const std::multiset<std::uint32_t> other = NoticeFrames(*b->peer);
        frames.insert(other.begin(), other.end());
        return frames.size() >= static_cast<std::size_t>(kNotices);
      },
      3000));
  EXPECT_EQ(frames.size(), static_cast<std::size_t>(kNotices));
  EXPECT_EQ(std::set<std::uint32_t>(frames.begin(), frames.end()).size(),
            static_cast<std::size_t>(kNotices));
  EXPECT_GT(NoticeFrames(*a->peer).size(), 0u);
  EXPECT_GT(NoticeFrames(*b->peer).size(), 0u);
}

}  // namespace
}  // namespace gw_test
