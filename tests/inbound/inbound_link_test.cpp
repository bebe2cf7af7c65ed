// The whole road of an inbound message: the gateway peer pushes frames over loopback TCP, the
// link's receive thread hands them to the inbound services, which record them in the real
// PostgreSQL, run the command and submit the reply back to the peer, recording it too.
//
// Covers the recording of deliveries and gateway answers, command recognition, replies refused
// or sent, hostile senders and texts, and the replies that see the gateway's answer while the
// link keeps reading (held frames, keep-alives, a link that ends while messages are held).
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "db/settings.h"
#include "gateway/sms_hlpr.h"
#include "gateway_peer.h"
#include "inbound/inbound_services.h"
#include "inbound_support.h"
#include "link_harness.h"
#include "pg_fixture.h"
#include "temp_dir.h"
#include "util/service_log.h"
#include "wait_until.h"

using kodra_test::Gbk;
using kodra_test::Quote;
using kodra_test::Rows;
using kodra_test::Scalar;
using kodra_test::Sql;
using kodra_test::SteadyMs;
using kodra_test::Utf8;
using kodra_test::WaitUntil;

namespace {

constexpr std::uint32_t kDeliver = 0x00000004;
constexpr std::uint32_t kSubmit = 0x00000003;
constexpr std::uint32_t kTransResp = 0x80000005;
constexpr std::uint32_t kDeliverResp = 0x80000004;
constexpr std::uint32_t kActiveTestResp = 0x80000008;

constexpr char kCourier[] = "13800000001";
constexpr char kCustomer[] = "13900000009";

int CountRows(const char* table) {
  return std::stoi(Scalar(std::string("SELECT count(*) FROM dbo.") + table));
}

void PutU32(std::vector<unsigned char>& f, std::size_t at, std::uint32_t v) {
  f[at] = static_cast<unsigned char>(v >> 24);
  f[at + 1] = static_cast<unsigned char>(v >> 16);
  f[at + 2] = static_cast<unsigned char>(v >> 8);
  f[at + 3] = static_cast<unsigned char>(v);
}

std::vector<unsigned char> Frame(std::uint32_t command, std::uint32_t sequence,
                                 const std::string& body) {
  std::vector<unsigned char> f(12 + body.size());
  PutU32(f, 0, static_cast<std::uint32_t>(f.size()));
  PutU32(f, 4, command);
  PutU32(f, 8, sequence);
  std::memcpy(f.data() + 12, body.data(), body.size());
  return f;
}

std::string Field(const std::string& text, std::size_t size) {
  std::string f = text.substr(0, size);
  f.resize(size, '\0');
  return f;
}

std::string U32(std::uint32_t v) {
  std::vector<unsigned char> b(4);
  PutU32(b, 0, v);
  return std::string(b.begin(), b.end());
}

// An SMS_DELIVER body with raw (GBK) sender and text bytes; the text is followed by a zero
// byte unless `terminate` is false.
std::string DeliverBody(unsigned char code, std::uint32_t number, const std::string& sender,
                        const std::string& text, bool terminate = true) {
  return std::string(1, static_cast<char>(code)) + U32(number) + Field(sender, 24) + text +
         (terminate ? std::string(1, '\0') : std::string());
}

// A message-carrying SMS_TRANS_RESP body: zero bytes after the text make it longer than 70
// bytes, as a message-carrying answer is.
std::string TransBody(unsigned char status, std::uint32_t siid, std::uint32_t number,
                      const std::string& when, const std::string& sender, const std::string& text) {
  std::string body = std::string(1, static_cast<char>(status)) + U32(siid) + U32(number) +
                     Field(when, 20) + Field(sender, 24) + text + std::string(1, '\0');
  if (body.size() < 71) body.resize(71, '\0');
  return body;
}

std::string LocalTimeText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[24];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

class InboundLinkTest : public kodra_test::PgTest {
 protected:
  static void SetUpTestSuite() {
    log_file_ = new kodra_test::TempFile("inbound-link-log");
    SetServiceLogPath(log_file_->path().c_str());
    PgTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    PgTest::TearDownTestSuite();
    delete log_file_;
    log_file_ = nullptr;
  }
  static inline kodra_test::TempFile* log_file_ = nullptr;  // the suite's service log

  void SetUp() override {
    PgTest::SetUp();
    ResetDatabaseSettings();
    Sql("INSERT INTO dbo.man_main (mcname,mcsmphone) VALUES (" + Quote(Gbk("张三")) + ",'" +
        kCourier + "')");
    Sql("INSERT INTO dbo.client_rec (irid,cnum,cdes,cbearer,nstate,csmsnumber,cawb) VALUES "
        "(7,'AB1234567'," +
        Quote(Gbk("北京")) + "," + Quote(Gbk("张三")) + ",1,'" + kCustomer + "','')");
    harness = std::make_unique<gw_test::LinkHarness>();
    peer = harness->peer.get();
    link = harness->link.get();
    link->m_iLoginWaitMs = 2000;
    services = std::make_unique<InboundServices>(*link, folder.File("spool.dat"));
    link->SetInboundHandler(services.get());
    ASSERT_TRUE(harness->Connect());
  }

  void TearDown() override {
    if (harness) harness->link->DoClose();
    harness.reset();  // the link, then the peer
    services.reset();
  }

  bool Push(const std::vector<unsigned char>& frame) { return peer->PushRaw(frame); }
  bool PushDeliverRaw(const std::string& sender, const std::string& text,
                      std::uint32_t sequence = 9000) {
    return Push(Frame(kDeliver, sequence, DeliverBody(0, 1, sender, text)));
  }
  // Waits until `n` inbound messages are recorded.
  bool WaitReceived(int n, int timeout_ms = 5000) {
    return WaitUntil([&] { return CountRows("call_sms_receive_add") >= n; }, timeout_ms);
  }
  bool WaitSent(int n, int timeout_ms = 5000) {
    return WaitUntil([&] { return CountRows("call_sms_send_add") >= n; }, timeout_ms);
  }
  // Everything before a final "?AB1234567" query has been handled once its reply is recorded:
  // messages are handled one after another in arrival order.
  void Barrier(int sent_before) {
    ASSERT_TRUE(peer->PushDeliver("13000000000", "?AB1234567"));
    ASSERT_TRUE(WaitSent(sent_before + 1));
  }

  inbound_test::TempFolder folder;
  std::unique_ptr<gw_test::LinkHarness> harness;
  kodra_sim::GatewayPeer* peer = nullptr;  // the harness's
  CSmsHlpr* link = nullptr;                // the harness's
  std::unique_ptr<InboundServices> services;
};

// ---- Recording -------------------------------------------------------------------------------

TEST_F(InboundLinkTest, DeliveredMessagesAreRecordedWithNumberCodeSenderAndText) {
  const struct {
    unsigned char code;
    std::uint32_t number;
    std::string sender, text;  // GBK
    std::string p1, p3;        // number (signed) and code as recorded
  } specs[] = {
      {0, 1, "13500000000", "hello", "1", "0"},
      {255, 0xFFFFFFFFu, "13500000001", Gbk("你好，世界"), "-1", "255"},
      {7, 0x7FFFFFFFu, "+86 135", "?AB1", "2147483647", "7"},
  };
  for (const auto& spec : specs) {
    ASSERT_TRUE(
        Push(Frame(kDeliver, 100, DeliverBody(spec.code, spec.number, spec.sender, spec.text))));
  }
  ASSERT_TRUE(WaitReceived(3));
  const auto rows = Rows(
      "SELECT p1,p2,p3,p4,p5,p6,p7 FROM dbo.call_sms_receive_add ORDER BY "
      "call_id");
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(Utf8(specs[i].text));
    EXPECT_EQ(rows[i], (std::vector<std::string>{specs[i].p1, "0", specs[i].p3, "", specs[i].sender,
                                                 specs[i].text, "0"}));
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(peer->WaitFrame(kDeliverResp, 1000)) << i;
}

TEST_F(InboundLinkTest, GatewayAnswersAreRecordedAndSetThePollSteps) {
  const std::string now = LocalTimeText(std::time(nullptr));
  // A confirmation (status 0, 17 bytes): one-value call, poll steps 1.
  link->m_nPollSteps = 0;
  ASSERT_TRUE(Push(Frame(kTransResp, 1, std::string(1, '\0') + U32(4711))));
  ASSERT_TRUE(WaitUntil([] { return CountRows("call_sms_trans_set") == 1; }, 5000));
  EXPECT_EQ(link->m_nPollSteps.load(), 1);
  // A refusal without a message (status 1, 17 bytes) changes nothing at all; a plain message
  // after it shows that it has been handled.
  link->m_nPollSteps = 5;
  ASSERT_TRUE(Push(Frame(kTransResp, 2, std::string(1, '\1') + U32(4712))));
  ASSERT_TRUE(peer->PushDeliver("13000000000", "after the refusal"));
  ASSERT_TRUE(WaitReceived(1));
  EXPECT_EQ(link->m_nPollSteps.load(), 5);
  EXPECT_EQ(CountRows("call_sms_trans_set"), 1);
  // A message (status 0): eight-value call with siid, number, sender, text and time.
  ASSERT_TRUE(Push(Frame(kTransResp, 3, TransBody(0, 4713, 99, now, "13600000000", "hi"))));
  ASSERT_TRUE(WaitUntil([] { return CountRows("call_sms_trans_set") == 2; }, 5000));
  EXPECT_EQ(link->m_nPollSteps.load(), 0);
  // A message in a refused answer: siid 0, and the message is still handled.
  ASSERT_TRUE(
      Push(Frame(kTransResp, 4, TransBody(1, 4714, 100, now, "13000000000", "?AB1234567"))));
  ASSERT_TRUE(WaitSent(1));

  const auto rows = Rows(
      "SELECT nvalues,p1,p2,p3,p4,p5,p6,p7,p8 FROM dbo.call_sms_trans_set "
      "ORDER BY call_id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "4711", "NULL", "NULL", "NULL", "NULL", "NULL",
                                               "NULL", "NULL"}));
  EXPECT_EQ(rows[1],
            (std::vector<std::string>{"8", "4713", "99", "0", "0", "", "13600000000", "hi", now}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"8", "0", "100", "0", "0", "", "13000000000",
                                               "?AB1234567", now}));
  const auto sent = Rows("SELECT p4 FROM dbo.call_sms_send_add");
  EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{{"13000000000"}}));
}

TEST_F(InboundLinkTest, StaleOrInvalidReceivedTimesAreRecordedButNotAnswered) {
  const std::time_t now = std::time(nullptr);
  const std::string times[] = {
      LocalTimeText(now - 25 * 3600),  // more than a day old
      "2024-02-30 10:00:00",           // no such day
      "garbage",
  };
  for (const auto& t : times) {
    ASSERT_TRUE(Push(Frame(kTransResp, 5, TransBody(0, 0, 1, t, "13000000000", "?AB1234567"))));
  }
  ASSERT_TRUE(WaitUntil([] { return CountRows("call_sms_trans_set") == 3; }, 5000));
  // A message an hour old is answered.
  ASSERT_TRUE(Push(Frame(
      kTransResp, 6, TransBody(0, 0, 1, LocalTimeText(now - 3600), "13000000001", "?AB1234567"))));
  ASSERT_TRUE(WaitSent(1));
  EXPECT_EQ(Rows("SELECT p4 FROM dbo.call_sms_send_add"),
            (std::vector<std::vector<std::string>>{{"13000000001"}}));
  EXPECT_EQ(peer->Count(kSubmit), 1);
}

// ---- Command recognition and replies ---------------------------------------------------------

TEST_F(InboundLinkTest, QueriesInAnyTypedFormAreAnsweredToTheSender) {
  const struct {
    std::string text;  // UTF-8
    bool answered;
  } specs[] = {
      {"?AB1234567", true},
      {"？ＡＢ１２３４５６７", true},
      {"?ab1234567", true},
      {" ?AB1234567", false},  // a leading space is no command
      {"?AB1", false},         // 3 characters
      {"?AB 1234", false},     // a space inside
      {"?" + std::string(31, 'A'), false},
      {"?" + std::string(30, 'A'), true},  // not found: the not-found text goes out
      {"?ABCD", true},
  };
  for (const auto& spec : specs) ASSERT_TRUE(peer->PushDeliver("13000000000", spec.text));
  int answered = 0;
  for (const auto& spec : specs) answered += spec.answered ? 1 : 0;
  ASSERT_TRUE(WaitReceived(static_cast<int>(std::size(specs))));
  Barrier(answered);

  const auto sent = Rows("SELECT p2,p4,p5,p6,p8 FROM dbo.call_sms_send_add ORDER BY call_id");
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(answered + 1));
  const std::string found = Gbk("AB1234567\n当前状态:转运中");
  EXPECT_EQ(sent[0], (std::vector<std::string>{"13", "13000000000", found, "1", "7"}));
  EXPECT_EQ(sent[1], sent[0]);
  EXPECT_EQ(sent[2], sent[0]);
  EXPECT_EQ(Utf8(sent[3][2]), "对不起!系统中没有您查询的运单:[" + std::string(30, 'A') + "]信息。");
  EXPECT_EQ(sent[3][4], "0");
  EXPECT_EQ(Utf8(sent[4][2]), "对不起!系统中没有您查询的运单:[ABCD]信息。");

  // The submits carry kind, reference, destination and the reply text.
  kodra_sim::PeerFrame f;
  ASSERT_TRUE(peer->WaitFrame(kSubmit, 1000, &f));
  EXPECT_EQ(f.code, 13u);
  EXPECT_EQ(f.number, 7u);
  EXPECT_EQ(f.phone, "13000000000");
  EXPECT_EQ(f.text, found);
}

TEST_F(InboundLinkTest, SignOffUpdatesTheShipmentAndRepliesToTheCustomer) {
  ASSERT_TRUE(peer->PushDeliver(kCourier, "！AB1234567＝门卫"));
  ASSERT_TRUE(WaitSent(1));
  EXPECT_EQ(Utf8(Scalar("SELECT nstate||' '||csign FROM dbo.client_rec WHERE irid=7")), "3 门卫");
  const auto sent = Rows("SELECT p2,p4,p6,p8 FROM dbo.call_sms_send_add");
  EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{{"11", kCustomer, "1", "7"}}));
  kodra_sim::PeerFrame f;
  ASSERT_TRUE(peer->WaitFrame(kSubmit, 1000, &f));
  EXPECT_EQ(f.code, 11u);
  EXPECT_EQ(f.phone, kCustomer);
  EXPECT_EQ(Utf8(f.text).rfind("您发往北京快件AB1234567\n已于", 0), 0u) << Utf8(f.text);
}

TEST_F(InboundLinkTest, PhoneCommandSignsTheOrderAndRepliesToTheCustomer) {
  Sql("INSERT INTO dbo.sys_phone_rec (piid,cnum,cdes,csmsnumber,cdman,cref,cbearer,npub,ddate) "
      "VALUES (345,'PH12345'," +
      Quote(Gbk("北京")) + ",'" + kCustomer + "'," + Quote(Gbk("赵六")) + ",''," +
      Quote(Gbk("张三")) + ",10,'2024-05-07 09:05:00')");
  ASSERT_TRUE(peer->PushDeliver(kCourier, "，＃３４５＝前台"));
  ASSERT_TRUE(WaitSent(1));
  const auto sent = Rows("SELECT p2,p4,p5,p8 FROM dbo.call_sms_send_add");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], "8");
  EXPECT_EQ(sent[0][1], kCustomer);
  EXPECT_EQ(Utf8(sent[0][2]), "PH12345\n受理:5月7日9点5分\n收件:赵六\n签收:前台");
  EXPECT_EQ(sent[0][3], "345");
  EXPECT_EQ(Scalar("SELECT npub FROM dbo.sys_phone_rec"), "20");
}

TEST_F(InboundLinkTest, RefusedReplyIsNotRecordedAndSentReplyIsRecordedWithItsSegments) {
  peer->SetSubmitStatus(1);
  ASSERT_TRUE(peer->PushDeliver("13000000000", "?AB1234567"));
  ASSERT_TRUE(peer->PushDeliver("13000000000", "handled after the reply"));
  ASSERT_TRUE(WaitReceived(2));
  peer->SetSubmitStatus(0);
  // A long reply: a tracking entry of 255 bytes needs several segments.
  Sql("INSERT INTO dbo.check_detail (irid,npos,cdate,cplace,cinfo) VALUES (7,2,'d','p'," +
      Quote(std::string(200, 'i')) + ")");
  Barrier(0);
  const auto sent = Rows("SELECT p6,p8 FROM dbo.call_sms_send_add");
  // "AB1234567\n转运中\nd\n" + 200 + "\np": 9+1+6+1+1+1+200+1+1 bytes, 3 double-byte chars.
  EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{{"4", "7"}}));
  EXPECT_EQ(peer->Count(kSubmit), 2);
}

// ---- Hostile input ---------------------------------------------------------------------------

TEST_F(InboundLinkTest, HostileSendersAndTextsAreRecordedExactlyAndChangeNoStatement) {
  const std::string kTrail5C = "\x95\x5C";  // a GBK character whose second byte is a backslash
  const struct {
    const char* name;
    std::string sender, text;           // as sent
    std::string stored_sender, stored;  // as recorded
    bool terminate;
  } specs[] = {
      {"quotes", "13'5", "it's ''quoted'' '", "13'5", "it's ''quoted'' '", true},
      {"statement end", "x');DROP TABLE x;--", "'); DELETE FROM dbo.man_main; --",
       "x');DROP TABLE x;--", "'); DELETE FROM dbo.man_main; --", true},
      {"backslashes", "\\", "a\\'b\\\\", "\\", "a\\'b\\\\", true},
      {"trail byte 0x5C", kTrail5C, kTrail5C + "'" + kTrail5C + "?{fn x}", kTrail5C,
       kTrail5C + "'" + kTrail5C + "?{fn x}", true},
      {"broken GBK", "\x81", "a\x81'b\xFF", "?", "a?'b?", true},
      {"embedded zero", "13000000000", std::string("abc\0def'", 8), "13000000000", "abc", true},
      {"sender without terminator", std::string(24, '7'), "x", std::string(24, '7'), "x", true},
      {"971 quotes filling the body", "13000000000", std::string(971, '\''), "13000000000",
       std::string(971, '\''), false},
      {"970 mixed bytes", "13000000000", std::string(485, '\'') + std::string(485, '\\'),
       "13000000000", std::string(485, '\'') + std::string(485, '\\'), true},
  };
  for (const auto& spec : specs) {
    ASSERT_TRUE(Push(Frame(kDeliver, 7, DeliverBody(0, 1, spec.sender, spec.text, spec.terminate))))
        << spec.name;
  }
  ASSERT_TRUE(WaitReceived(static_cast<int>(std::size(specs))));
  Barrier(0);  // the receive thread is still there and answers

  const auto rows = Rows("SELECT p5,p6 FROM dbo.call_sms_receive_add ORDER BY call_id");
  ASSERT_EQ(rows.size(), std::size(specs) + 1);
  for (std::size_t i = 0; i < std::size(specs); ++i) {
    SCOPED_TRACE(specs[i].name);
    EXPECT_EQ(rows[i][0], specs[i].stored_sender);
    EXPECT_EQ(rows[i][1], specs[i].stored);
  }
  EXPECT_EQ(CountRows("client_rec"), 1);
  EXPECT_EQ(CountRows("man_main"), 1);
}

TEST_F(InboundLinkTest, CommandsFromUnregisteredSendersChangeNothing) {
  const std::string senders[] = {"13800000002", "13800000001' OR ''='", "' OR 1=1 --", ""};
  for (const auto& s : senders) {
    ASSERT_TRUE(PushDeliverRaw(s, "!AB1234567=" + Gbk("门卫")));
    ASSERT_TRUE(PushDeliverRaw(s, "!AB1234567=x' WHERE 1=1 --"));
  }
  ASSERT_TRUE(WaitReceived(8));
  Barrier(0);
  services->WaitForReplyRecords();
  EXPECT_EQ(Scalar("SELECT nstate||'/'||ISNULL(csign,'-') FROM dbo.client_rec"), "1/-");
  EXPECT_EQ(CountRows("call_sms_send_add"), 1);
}

// ---- Replies see the gateway's answer while the link keeps reading ---------------------------

TEST_F(InboundLinkTest, AcceptedReplyIsRecordedWithinMillisecondsOfTheInboundFrame) {
  peer->SetAnswerDelayMs(5);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::int64_t pushed = SteadyMs();
    ASSERT_TRUE(peer->PushDeliver("13000000000", "?AB1234567"));
    ASSERT_TRUE(WaitSent(i + 1));
    const std::int64_t seen = SteadyMs() - pushed;
    // From the recorded message to the recorded reply, as the database stamped them.
    const int stamped = std::stoi(
        Scalar("SELECT (extract(epoch FROM (SELECT max(called_at) FROM dbo.call_sms_send_add) - "
               "(SELECT max(called_at) FROM dbo.call_sms_receive_add))*1000)::int"));
    std::printf("inbound frame to recorded reply: %d ms stamped, %lld ms seen\n", stamped,
                static_cast<long long>(seen));
    EXPECT_LT(stamped, 150);
    EXPECT_LT(seen, 250);
  }
}

TEST_F(InboundLinkTest, RefusedReplyStatusLeavesNoRecord) {
  peer->SetSubmitStatus(1);
  peer->SetAnswerDelayMs(5);
  ASSERT_TRUE(peer->PushDeliver("13000000000", "?AB1234567"));
  ASSERT_TRUE(peer->WaitFrame(kSubmit, 3000));
  ASSERT_TRUE(peer->PushDeliver("13000000000", "hello"));  // handled after the reply ended
  ASSERT_TRUE(WaitReceived(2));
  services->WaitForReplyRecords();
  EXPECT_EQ(CountRows("call_sms_send_add"), 0);
}

TEST_F(InboundLinkTest, UnansweredReplyIsRecordedAfterTheBoundedWait) {
  peer->SetDropAnswers(true);
  const std::int64_t pushed = SteadyMs();
  ASSERT_TRUE(peer->PushDeliver("13000000000", "?AB1234567"));
  ASSERT_TRUE(WaitSent(1, 4000));
  const std::int64_t took = SteadyMs() - pushed;
  EXPECT_GE(took, 1400);  // five rounds of 300 ms
  EXPECT_LT(took, 2500);
}

TEST_F(InboundLinkTest, WhileAReplyWaitsTheLinkAnswersAndHoldsLaterFramesInOrder) {
  peer->SetAnswerDelayMs(800);  // the first reply's answer takes its time
  ASSERT_TRUE(peer->PushDeliver("13000000001", "?AB1234567"));
  ASSERT_TRUE(peer->WaitFrame(kDeliverResp, 3000));
  ASSERT_TRUE(peer->WaitFrame(kSubmit, 3000));

  // While that submit waits: two more messages and a keep-alive. The keep-alive is answered
  // at once; a message is acknowledged only when its handling begins, so nothing of them is
  // acknowledged or handled before the first message has been handled to its end.
  const std::int64_t pushed = SteadyMs();
  std::uint32_t seq2 = 0, seq3 = 0, seq_ka = 0;
  ASSERT_TRUE(peer->PushDeliver("13000000002", "?AB1234567", 0, 2, &seq2));
  ASSERT_TRUE(peer->PushActiveTest(1, &seq_ka));
  ASSERT_TRUE(peer->PushDeliver("13000000003", "?AB1234567", 0, 3, &seq3));
  kodra_sim::PeerFrame ka, r2, r3;
  ASSERT_TRUE(peer->WaitFrame(kActiveTestResp, 2000, &ka));
  EXPECT_EQ(ka.sequence, seq_ka);
  EXPECT_LT(ka.steady_ms - pushed, 300);
  EXPECT_EQ(CountRows("call_sms_send_add"), 0);
  EXPECT_EQ(CountRows("call_sms_receive_add"), 1);
  ASSERT_TRUE(peer->WaitFrame(kDeliverResp, 3000, &r2));
  ASSERT_TRUE(peer->WaitFrame(kDeliverResp, 3000, &r3));
  EXPECT_EQ(r2.sequence, seq2);
  EXPECT_EQ(r3.sequence, seq3);
  EXPECT_GE(r2.steady_ms - pushed, 500);  // after the first reply's late answer

  ASSERT_TRUE(WaitSent(3));
  const auto received = Rows("SELECT p5 FROM dbo.call_sms_receive_add ORDER BY call_id");
  const auto sent = Rows("SELECT p4 FROM dbo.call_sms_send_add ORDER BY call_id");
  const std::vector<std::vector<std::string>> order = {
      {"13000000001"}, {"13000000002"}, {"13000000003"}};
  EXPECT_EQ(received, order);
  EXPECT_EQ(sent, order);
  kodra_sim::PeerFrame s2, s3;
  ASSERT_TRUE(peer->WaitFrame(kSubmit, 2000, &s2));
  ASSERT_TRUE(peer->WaitFrame(kSubmit, 2000, &s3));
  EXPECT_EQ(s2.phone, "13000000002");
  EXPECT_EQ(s3.phone, "13000000003");
}

// An answer that carries a message, read while a reply waits, has no acknowledgement that would
// make the gateway send it again: it is in the spool file at once, not only in memory, and is
// recorded once by the next drain.
TEST_F(InboundLinkTest, AMessageInAnAnswerReadWhileAReplyWaitsIsSpooledAtOnce) {
  peer->SetAnswerDelayMs(1300);  // the reply's answer comes late
  ASSERT_TRUE(peer->PushDeliver("13000000001", "?AB1234567"));
  ASSERT_TRUE(peer->WaitFrame(kSubmit, 3000));
  peer->SetAnswerDelayMs(0);
  peer->QueueTransMessage("13000000005", "carried");
  unsigned char poll[kEmptyPollSize];
  ASSERT_EQ(link->DoSend(poll, BuildEmptyPoll(poll, link->NextSequence())), 1);
  ASSERT_TRUE(WaitUntil([&] { return services->SpooledCount() == 1; }, 1000));
  EXPECT_EQ(CountRows("call_sms_send_add"), 0);  // the reply still waits
  std::ifstream in(folder.File("spool.dat"));
  std::string line, last;
  while (std::getline(in, line)) last = line;
  EXPECT_EQ(last.rfind("M 2 T ", 0), 0u) << last;  // 1 was the message being handled
  ASSERT_TRUE(WaitSent(1));
  EXPECT_TRUE(WaitUntil(
      [&] {
        services->DrainSpool();  // the main loop's next tick
        return services->SpooledCount() == 0;
      },
      3000));
  EXPECT_EQ(Scalar("SELECT count(*) FROM dbo.call_sms_trans_set WHERE nvalues=8"), "1");
}

// Spooled messages wait for the main loop's drain: the receive thread, handed a new message
// while older ones wait, leaves it behind them and goes on reading, so a confirmation read then
// is recorded at once, not after the spooled messages and their replies.
TEST_F(InboundLinkTest, AConfirmationIsRecordedAheadOfSpooledMessagesAndTheirReplies) {
  {
    SlotHold all[kSlotCount];
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer->PushDeliver("13000000001", "?AB1234567"));
    // Each is kept as it is read; the slots stay held until the last one's handling has begun
    // (its acknowledgement), by when every one before it has been left to the spool.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer->WaitFrame(kDeliverResp, 5000)) << i;
    ASSERT_TRUE(WaitUntil([&] { return services->SpooledCount() == 5; }, 5000));
  }
  peer->SetAnswerDelayMs(400);  // each reply takes its time
  ASSERT_TRUE(peer->PushDeliver("13000000002", "?AB1234567"));
  ASSERT_TRUE(WaitUntil([&] { return services->SpooledCount() == 6; }, 2000));
  unsigned char poll[kEmptyPollSize];
  ASSERT_EQ(link->DoSend(poll, BuildEmptyPoll(poll, link->NextSequence())), 1);
  ASSERT_TRUE(WaitUntil(
      [&] { return Scalar("SELECT count(*) FROM dbo.call_sms_trans_set WHERE nvalues=1") == "1"; },
      2000));
  EXPECT_EQ(CountRows("call_sms_send_add"), 0);  // no spooled message was handled ahead of it

  // The main loop's ticks then let them through, oldest first.
  EXPECT_TRUE(WaitUntil(
      [&] {
        services->DrainSpool();
        return services->SpooledCount() == 0;
      },
      20000));
  EXPECT_EQ(Rows("SELECT p5 FROM dbo.call_sms_receive_add ORDER BY call_id"),
            (std::vector<std::vector<std::string>>{{"13000000001"},
                                                   {"13000000001"},
                                                   {"13000000001"},
                                                   {"13000000001"},
                                                   {"13000000001"},
                                                   {"13000000002"}}));
  EXPECT_EQ(CountRows("call_sms_send_add"), 6);
}

// A burst of messages while a reply waits: the gateway's refusal of that reply, which arrives
// behind the burst, must still be seen, so the refused reply is not recorded.
TEST_F(InboundLinkTest, RefusalBehindABurstOfHeldMessagesIsStillSeen) {
  peer->SetSubmitStatus(1);
  peer->SetAnswerDelayMs(100);
  ASSERT_TRUE(peer->PushDeliver("13000000001", "?AB1234567"));
  ASSERT_TRUE(peer->WaitFrame(kSubmit, 3000));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(peer->PushDeliver("13000000002", "burst"));
  ASSERT_TRUE(WaitReceived(501, 20000));
  services->WaitForReplyRecords();
  EXPECT_EQ(CountRows("call_sms_send_add"), 0);
}

// Messages held while a reply waits are acknowledged only when their handling begins: when the
// link ends first (or the server is killed), they are neither acknowledged nor recorded here,
// so the gateway, which still holds them, delivers them again and none is recorded twice.
TEST_F(InboundLinkTest, MessagesHeldWhenTheLinkEndsAreLeftToTheGateway) {
  peer->SetDropAnswers(true);
  ASSERT_TRUE(peer->PushDeliver("13000000001", "?AB1234567"));
  ASSERT_TRUE(peer->WaitFrame(kSubmit, 3000));
  ASSERT_TRUE(peer->WaitFrame(kDeliverResp, 2000));  // the first message's
  ASSERT_TRUE(peer->PushDeliver("13000000002", "held one"));
  ASSERT_TRUE(peer->PushDeliver("13000000003", "?AB1234567"));
  // Both are held while the first reply waits for its answer (1.5 s); the link ends then.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Kept in the spool as they were read, not acknowledged yet: a server killed now would replay
  // neither at its restart (the spool file as the kill would leave it).
  {
    std::ifstream in(folder.File("spool.dat"), std::ios::binary);
    std::ofstream out(folder.File("killed.dat"), std::ios::binary);
    out << in.rdbuf();
  }
  EXPECT_EQ(CountSpooledMessages(folder.File("killed.dat")), 2);
  EXPECT_EQ(InboundSpool(folder.File("killed.dat")).size(), 0u);
  ASSERT_TRUE(peer->CloseAbruptly());
  EXPECT_TRUE(WaitUntil([&] { return !link->IsLinkUp(); }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Rows("SELECT p5,p6 FROM dbo.call_sms_receive_add ORDER BY call_id"),
            (std::vector<std::vector<std::string>>{{"13000000001", "?AB1234567"}}));
  EXPECT_EQ(services->SpooledCount(), 0u);
  services->WaitForReplyRecords();
  EXPECT_EQ(Scalar("SELECT count(*) FROM dbo.call_sms_send_add WHERE p4='13000000003'"), "0");
}

}  // namespace

namespace {

// ---- A database outage under a running link ----------------------------------------------------

// The database connections end while the gateway keeps pushing: every message is acknowledged
// at once, kept in the spool, and recorded and answered exactly once after the reconnect, in
// arrival order, before the messages that come after it.
TEST_F(InboundLinkTest, MessagesDuringADatabaseOutageAreRecordedAndAnsweredOnceAfterIt) {
  Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename=current_user AND "
      "pid<>pg_backend_pid()");
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(peer->PushDeliver("1300000000" + std::to_string(i), "?AB1234567"));
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer->WaitFrame(kDeliverResp, 2000)) << i;
  ASSERT_TRUE(WaitUntil([&] { return services->SpooledCount() == 5; }, 5000));
  EXPECT_TRUE(DbConnectionLost());
  EXPECT_EQ(peer->Count(kSubmit), 0);

  ASSERT_TRUE(ConnectPool());  // what the main loop does on its next tick
  // The main loop drains on its ticks while the gateway goes on pushing: both threads handle
  // messages, one at a time, in arrival order.
  std::atomic<bool> ticking{true};
  std::thread main_loop([&] {
    while (ticking.load()) {
      services->DrainSpool();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int i = 6; i <= 9; ++i) {
    ASSERT_TRUE(peer->PushDeliver("1300000000" + std::to_string(i), "?AB1234567"));
  }
  const bool all_sent = WaitSent(9);
  ticking = false;
  main_loop.join();
  ASSERT_TRUE(all_sent);
  EXPECT_EQ(services->SpooledCount(), 0u);
  std::vector<std::vector<std::string>> order;
  for (int i = 1; i <= 9; ++i) order.push_back({"1300000000" + std::to_string(i)});
  EXPECT_EQ(Rows("SELECT p5 FROM dbo.call_sms_receive_add ORDER BY call_id"), order);
  EXPECT_EQ(Rows("SELECT p4 FROM dbo.call_sms_send_add ORDER BY call_id"), order);
  EXPECT_TRUE(WaitUntil([&] { return peer->Count(kSubmit) == 9; }, 2000));
}

}  // namespace
