// The gateway link over real loopback TCP against the in-process gateway peer: login, the
// receive thread, DoSubmit (from another thread and from inside a handler), the answer table
// and the HTTP-interface branches.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "link_harness.h"
#include "loopback.h"

namespace gw_test {
namespace {

using kodra_sim::PeerFrame;
using kodra_sim::PeerOptions;

// A listener that accepts one connection, reads the login frame, writes `reply` and closes.
class OneShotServer {
 public:
  // The listener is a member declared before the thread, so it is already open when the thread
  // starts and port() can be used as soon as the object exists.
  explicit OneShotServer(std::vector<unsigned char> reply)
      : reply_(std::move(reply)), listener_(0, 1) {
    thread_ = std::thread([this] {
      const int c = listener_.Accept();
      if (c < 0) return;
      unsigned char login[56];
      // The whole login is read before the socket closes. Closing with unread bytes may reset the
      // connection, and the client could then lose the reply.
      kodra_test::RecvAll(c, login, sizeof login);
      if (!reply_.empty()) kodra_test::SendAll(c, reply_.data(), reply_.size());
      ::close(c);
    });
  }
  // The join waits until Accept has returned, so a test that makes a server should also connect to
  // it. The thread is gone before the members it uses are destroyed.
  ~OneShotServer() { thread_.join(); }
  int port() const { return listener_.port(); }

 private:
  std::vector<unsigned char> reply_;
  kodra_test::LoopbackListener listener_;
  std::thread thread_;
};

TEST(GatewayLogin, AcceptedLoginStartsTheReceiveThreadAndNeverLogsTheIdentity) {
  LinkHarness h;
  ASSERT_TRUE(h.Connect());
  EXPECT_TRUE(h.link->IsLinkUp());
  // The copy holds what was logged up to the end of DoConnect, and the search for the identity
  // further down runs over this copy.
  const std::string log = h.log.Text();
  EXPECT_NE(log.find("Try Connect to:127.0.0.1:" + std::to_string(h.peer->port()) + ",abc ...!"),
            std::string::npos);
  EXPECT_NE(log.find("Connect to:127.0.0.1:" + std::to_string(h.peer->port()) + " ok!"),
            std::string::npos);
  EXPECT_NE(log.find("ok--send"), std::string::npos);
  EXPECT_NE(log.find("CSmsHlpr::DoConnect ok!!"), std::string::npos);
  // This line is written by the receive thread, which may not have run yet when DoConnect returns,
  // so the test has to wait for it.
  EXPECT_TRUE(
      WaitUntil([&] { return h.log.Contains("*** Begin CSmsHlpr::ThreadFunc ***"); }, 1000));
  EXPECT_EQ(log.find(kIdentity), std::string::npos);
  // The first frame after the start carries the start value plus one.
  PeerFrame login;
  ASSERT_TRUE(h.peer->WaitFrame(kSmsConnect, 1000, &login));
  // The end line is checked right afterwards without waiting, so DoClose must not return before
  // the receive thread has finished.
  h.link->DoClose();
  EXPECT_FALSE(h.link->IsLinkUp());
  EXPECT_TRUE(h.log.Contains("*** End CSmsHlpr::ThreadFunc ***"));
}

TEST(GatewayLogin, RefusedOrBrokenLoginsCloseTheSocketAndFail) {
  struct Case {
    const char* name;
    std::function<void(LinkHarness&)> arrange;
  } cases[] = {
      {"refused with status 1", [](LinkHarness& h) { h.peer->SetLoginStatus(1); }},
      {"wrong identity",
       [](LinkHarness& h) {
         // Host, account and port stay the same. Only the identity differs, so the peer refuses
         // because the authenticator does not match.
         h.link->SetGatewayParams(kHost, kAccount, "other-id", h.peer->port());
       }},
      {"no answer", [](LinkHarness& h) { h.peer->SetSilent(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkHarness h;
    c.arrange(h);
    EXPECT_EQ(h.link->DoConnect(), 0);
    EXPECT_FALSE(h.link->IsLinkUp());
    // Seen from the peer, the failed login must also end the connection. A link that merely
    // returned 0 and kept its socket would fail here.
    EXPECT_TRUE(h.peer->WaitDisconnected(2000));
    EXPECT_TRUE(h.log.Contains("ok--send"));
    EXPECT_FALSE(h.log.Contains("DoConnect ok!!"));
  }
}

TEST(GatewayLogin, RefusalLogsTheAnswerHeaderInHex) {
  LinkHarness h;
  h.peer->SetLoginStatus(1);
  // The login takes the next number, which is the counter plus one. It has to be worked out before
  // DoConnect moves the counter.
  const std::int32_t next = h.link->m_nSequence.load() + 1;
  ASSERT_EQ(h.link->DoConnect(), 0);
  char hex[32];
  // The answer header is the length 13, the command 80000001 and the login's own sequence in eight
  // digits. For 208800001 the last part would be 0C720901.
  std::snprintf(hex, sizeof hex, "0000000D80000001%08X", static_cast<unsigned>(next));
  EXPECT_TRUE(h.log.Contains(hex)) << h.log.Text();
}

// The peer's own options do not produce these replies, so a one-shot server sends raw bytes. In
// the wrong length row the frame agrees with itself, 14 announced and 14 sent, and is still
// refused because a login answer has exactly 13.
TEST(GatewayLogin, ShortWrongLengthOrClosedAnswersFail) {
  struct Case {
    const char* name;
    std::vector<unsigned char> reply;
  } cases[] = {
      {"peer closes", {}},
      {"short header", {0, 0, 0, 13, 0x80}},
      {"wrong length", {0, 0, 0, 14, 0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0}},
      {"wrong command", {0, 0, 0, 13, 0x80, 0, 0, 3, 0, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog log;
    OneShotServer server(c.reply);
    CSmsHlpr link;
    link.m_iRecvTimeoutMs = 300;
    // The wait is longer than the 1400 ms allowed below, so a link that sat it out after the
    // stream had closed would fail the test.
    link.m_iLoginWaitMs = 1500;
    link.SetGatewayParams(kHost, kAccount, kIdentity, server.port());
    const std::int64_t start = SteadyMs();
    EXPECT_EQ(link.DoConnect(), 0);
    EXPECT_LT(SteadyMs() - start, 1400);  // a closed stream ends the wait at once
    EXPECT_FALSE(link.IsLinkUp());
  }
}

TEST(GatewayLogin, NoListenerFailsWithTheSelectLine) {
  TestLog log;
  int port;
  {
    OneShotServer s({});  // take a free port, then let it go
    port = s.port();
    // The probe's connection lets the server's Accept return, without which its destructor could
    // wait for good. When the block ends the listener is closed and nothing listens on the port
    // any more.
    CSmsHlpr probe;
    probe.m_iRecvTimeoutMs = 200;
    probe.SetGatewayParams(kHost, kAccount, kIdentity, port);
    probe.DoConnect();
  }
  CSmsHlpr link;
  link.SetGatewayParams(kHost, kAccount, kIdentity, port);
  EXPECT_EQ(link.DoConnect(), 0);
  EXPECT_TRUE(log.Contains("Connect to:127.0.0.1:" + std::to_string(port) + " fail:select!"));
}

TEST(GatewayLogin, PortOverrideWinsOverTheGivenPort) {
  LinkHarness h;
  SetGatewayPortOverride(h.peer->port());
  h.link->SetGatewayParams(kHost, kAccount, kIdentity, 30000);
  // The override is shared by the whole process, so it must go back to 0 or later tests would
  // connect to this peer's port. Clearing it here also shows that it is applied when the
  // parameters are set, not at connect time.
  SetGatewayPortOverride(0);
  EXPECT_EQ(h.link->m_iGatewayPort, h.peer->port());
  EXPECT_TRUE(h.Connect());
}

TEST(GatewayReceive, KeepAliveIsAnsweredOnlyWhenItHasABodyByte) {
  LinkHarness h;
  ASSERT_TRUE(h.Connect());
  std::uint32_t bare = 0, with_body = 0;
  // The bare keep-alive goes first. If it were answered, its answer would arrive before the other
  // one and the sequence check would fail.
  ASSERT_TRUE(h.peer->PushActiveTest(0, &bare));
  ASSERT_TRUE(h.peer->PushActiveTest(1, &with_body));
  PeerFrame f;
  ASSERT_TRUE(h.peer->WaitFrame(kSmsActiveTestResp, 2000, &f));
  EXPECT_EQ(f.sequence, with_body);
  EXPECT_EQ(f.total_length, 13u);
  EXPECT_EQ(f.status, 0);
  EXPECT_FALSE(h.peer->WaitFrame(kSmsActiveTestResp, 200));
  EXPECT_EQ(h.log.CountOf("...SMS_ACTIVE_TEST\r\n"), 1);
}

// Command 7 has its top bit clear and is a request, so it gets 80000007 with status 1. Command
// 80000009 has the bit set and is itself an answer, which must not be answered again.
TEST(GatewayReceive, RequestsGetTheGenericAnswerAndUnknownAnswersNothing) {
  LinkHarness h;
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.peer->PushRaw({0, 0, 0, 13, 0, 0, 0, 7, 0, 0, 0, 42, 0}));
  ASSERT_TRUE(h.peer->PushRaw({0, 0, 0, 13, 0x80, 0, 0, 9, 0, 0, 0, 43, 0}));
  PeerFrame f;
  ASSERT_TRUE(h.peer->WaitFrame(0x80000007, 2000, &f));
  EXPECT_EQ(f.sequence, 42u);
  EXPECT_EQ(f.status, 1);
  // Both frames have been treated once the line appears twice. Only then does a count of zero
  // answers mean anything.
  EXPECT_TRUE(WaitUntil([&] { return h.log.CountOf("...SMS_TreatReceiveData") == 2; }, 2000));
  EXPECT_EQ(h.peer->Count(0x00000009) + h.peer->Count(0x80000009), 0);
}

TEST(GatewayReceive, ReceivedDeliverIsAcknowledgedBeforeItIsHandled) {
  LinkHarness h;
  std::atomic<bool> acked_first{false};
  h.handler.on_deliver = [&](const RecordingHandler::Message&) {
    // The handler holds up the receive thread while it waits for the peer to see the
    // acknowledgement. If that were sent after the handler, this wait would run out and store
    // false.
    acked_first.store(h.peer->WaitFrame(kSmsDeliverResp, 1000));
    return -1;
  };
  ASSERT_TRUE(h.Connect());
  std::uint32_t seq = 0;
  ASSERT_TRUE(h.peer->PushDeliver("13900000001", "?AB1234", 3, 77, &seq));
  ASSERT_TRUE(WaitUntil([&] { return h.handler.Count() == 1; }, 2000));
  EXPECT_TRUE(acked_first.load());
  const auto m = h.handler.Messages()[0];
  EXPECT_EQ(m.sender, "13900000001");
  EXPECT_EQ(m.text, "?AB1234");
  EXPECT_EQ(m.sequence, static_cast<int>(seq));
  EXPECT_TRUE(WaitUntil([&] { return h.log.Contains("...SMS_DELIVER\r\n"); }, 1000));
}

// The SMS_DELIVERs that arrive together are all kept as they are read, before any is
// acknowledged (the handler's disk sync runs for them together meanwhile); each is marked just
// before its own acknowledgement, which is written only after the mark returned, and handled
// with what was kept of it.
TEST(GatewayReceive, DeliversReadTogetherAreKeptAndSyncedOnceBeforeAnyIsAcknowledged) {
  LinkHarness h;
  h.handler.keep = true;
  h.handler.acknowledging_ms = 100;
  ASSERT_TRUE(h.Connect());
  std::vector<std::uint32_t> seqs;
  ASSERT_TRUE(h.peer->PushDelivers(
      {{"13900000041", "a"}, {"13900000042", "b"}, {"13900000043", "c"}}, &seqs));
  ASSERT_TRUE(WaitUntil([&] { return h.handler.Count() == 3; }, 3000));
  const std::vector<std::string> expect = {"keep a",         "keep b",
                                           "keep c",         "acknowledging 1001",
                                           "deliver a 1001", "acknowledging 1002",
                                           "deliver b 1002", "acknowledging 1003",
                                           "deliver c 1003"};
  EXPECT_EQ(h.handler.Calls(), expect);
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    PeerFrame ack;
    ASSERT_TRUE(h.peer->WaitFrame(kSmsDeliverResp, 1000, &ack));
    EXPECT_EQ(ack.sequence, seqs[i]);
    // written after its mark returned
    EXPECT_GE(ack.steady_ms, h.handler.AcknowledgingMs(1001 + i));
  }
  const auto msgs = h.handler.Messages();
  EXPECT_EQ(msgs[0].sequence, static_cast<int>(seqs[0]));
  EXPECT_EQ(msgs[2].kept, 1003u);
}

// More frames in one write than one read takes (64), a frame split over two writes, and
// messages followed by SMS_TERMINATE in one write: every frame is taken whole, once, in order,
// the frames left over from a read are taken without waiting for more data, and the messages
// before the gateway's SMS_TERMINATE are acknowledged and handled before the link ends.
TEST(GatewayReceive, FramesAreTakenWholeWhateverTheWritesCarry) {
  {
    SCOPED_TRACE("100 messages in one write");
    LinkHarness h;
    ASSERT_TRUE(h.Connect());
    std::vector<std::pair<std::string, std::string>> messages;
    for (int i = 0; i < 100; ++i) messages.emplace_back("13900000060", "m" + std::to_string(i));
    ASSERT_TRUE(h.peer->PushDelivers(messages));
    ASSERT_TRUE(WaitUntil([&] { return h.handler.Count() == 100; }, 3000));
    const auto msgs = h.handler.Messages();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(msgs[i].text, "m" + std::to_string(i));
    EXPECT_EQ(h.peer->Count(kSmsDeliverResp), 100);
  }
  {
    SCOPED_TRACE("a frame split over two writes");
    LinkHarness h;
    ASSERT_TRUE(h.Connect());
    const std::vector<unsigned char> deliver = {
        0,   0,   0,   43,  0,   0,   0, 4, 0, 0, 0, 9, 0, 0, 0, 0, 0, '1', '3', '9', '0', '0',
        '0', '0', '0', '0', '7', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   0,   'h', 'i'};
    ASSERT_TRUE(h.peer->PushRaw(std::vector<unsigned char>(deliver.begin(), deliver.begin() + 20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(h.peer->PushRaw(std::vector<unsigned char>(deliver.begin() + 20, deliver.end())));
    ASSERT_TRUE(h.peer->PushDeliver("13900000071", "after"));
    ASSERT_TRUE(WaitUntil([&] { return h.handler.Count() == 2; }, 3000));
    const auto msgs = h.handler.Messages();
    EXPECT_EQ(msgs[0].text, "hi");
    EXPECT_EQ(msgs[0].sender, "13900000070");
    EXPECT_EQ(msgs[0].sequence, 9);
    EXPECT_EQ(msgs[1].text, "after");
    EXPECT_TRUE(h.link->IsLinkUp());

    SCOPED_TRACE("two messages and SMS_TERMINATE in one write");
    std::vector<unsigned char> bytes = deliver;
    bytes.insert(bytes.end(), deliver.begin(), deliver.end());
    bytes[43 + 11] = 10;  // the second one's sequence
    const unsigned char terminate[12] = {0, 0, 0, 12, 0, 0, 0, 2, 0, 0, 0, 11};
    bytes.insert(bytes.end(), terminate, terminate + sizeof terminate);
    ASSERT_TRUE(h.peer->PushRaw(bytes));
    ASSERT_TRUE(WaitUntil([&] { return h.handler.Count() == 4; }, 3000));
    EXPECT_TRUE(h.peer->WaitFrame(kSmsTerminate, 2000));
    EXPECT_EQ(h.peer->Count(kSmsDeliverResp), 4);
    EXPECT_TRUE(WaitUntil([&] { return !h.link->IsLinkUp(); }, 2000));
  }
}

TEST(GatewayReceive, LinkEndings) {
  struct Case {
    const char* name;
    std::function<void(LinkHarness&)> act;
    bool expect_our_terminate;
  } cases[] = {
      {"peer sends SMS_TERMINATE", [](LinkHarness& h) { h.peer->PushTerminate(); }, true},
      {"peer closes abruptly", [](LinkHarness& h) { h.peer->CloseAbruptly(); }, false},
      {"bad total length", [](LinkHarness& h) { h.peer->PushBadLength(); }, true},
      {"200 empty waits (here 3)", [](LinkHarness& h) { (void)h; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkHarness h;
    h.link->m_iIdleWaitLimit = 3;
    h.link->SetClock(&FakeNow);
    g_fakeNow = 1700000000;
    ASSERT_TRUE(h.Connect());
    // The last case keeps the limit of 3 and ends by idling. The others get a huge limit, so that
    // idling cannot be mistaken for the ending under test. The choice hangs on the name starting
    // with "200", so keep that prefix when renaming the case.
    if (std::string(c.name).rfind("200", 0) != 0) h.link->m_iIdleWaitLimit = 1000000;
    c.act(h);
    ASSERT_TRUE(WaitUntil([&] { return !h.link->IsLinkUp(); }, 5000));
    EXPECT_TRUE(
        WaitUntil([&] { return h.log.Contains("*** End CSmsHlpr::ThreadFunc ***"); }, 2000));
    EXPECT_EQ(h.link->m_tLastRecv.load(), 0);
    // Where no terminate is expected, the wait has to run out before it proves anything, so it is
    // kept to 300 ms.
    EXPECT_EQ(h.peer->WaitFrame(kSmsTerminate, c.expect_our_terminate ? 2000 : 300),
              c.expect_our_terminate);
    EXPECT_TRUE(h.peer->WaitDisconnected(2000));
  }
}

TEST(GatewayReceive, DoCloseEndsTheThreadAndItsTerminateDoesNotReachThePeer) {
  LinkHarness h;
  ASSERT_TRUE(h.Connect());
  const std::int64_t start = SteadyMs();
  h.link->DoClose();
  EXPECT_LT(SteadyMs() - start, 1000);
  EXPECT_FALSE(h.link->IsLinkUp());
  // Once the peer has seen the connection end, nothing more can arrive on it, so the count of
  // terminates that follows is final.
  EXPECT_TRUE(h.peer->WaitDisconnected(2000));
  EXPECT_EQ(h.peer->Count(kSmsTerminate), 0);
}

TEST(GatewaySend, DoSendWithoutConnectionConnectsFirst) {
  LinkHarness h;
  unsigned char f[kTransBufferSize];
  // The frame is built, and its sequence number taken, before there is a connection. DoSend logs
  // in first and then sends these bytes, so the login carries the higher number.
  const int n = BuildTrans(f, h.link->NextSequence(), 11, 5, "13800000000", "hello");
  EXPECT_EQ(h.link->DoSend(f, n), 1);
  PeerFrame got;
  ASSERT_TRUE(h.peer->WaitFrame(kSmsTrans, 2000, &got));
  EXPECT_EQ(got.text, "hello");
  EXPECT_EQ(h.peer->AcceptedLogins(), 1);
}

// Text too long for a field is cut and still ends in a zero. The kind travels as the frame's code
// byte and the reference as its number. The sequence is left unset because DoSubmit fills it in.
SmsReplyRecord Reply(const char* dest, const char* text) {
  SmsReplyRecord r;
  std::snprintf(r.szDest, sizeof r.szDest, "%s", dest);
  std::snprintf(r.szText, sizeof r.szText, "%s", text);
  r.iRef = 12;
  r.nKind = 13;
  return r;
}

// A refusal gives 0, while silence gives 1 after about 1.5 s in five rounds. The result alone
// therefore cannot tell an accepted message from an unanswered one, and the time limits separate
// the two.
TEST(GatewaySubmit, ResultFollowsTheAnswerFromAnotherThread) {
  struct Case {
    const char* name;
    int status;
    int delay_ms;
    bool drop;
    int expect;
    int min_ms, max_ms;
  } cases[] = {
      {"accepted after 5 ms", 0, 5, false, 1, 0, 250},
      {"refused", 1, 0, false, 0, 0, 250},
      {"no answer counts as sent after five rounds", 0, 0, true, 1, 1450, 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkHarness h;
    h.peer->SetSubmitStatus(c.status);
    h.peer->SetAnswerDelayMs(c.delay_ms);
    h.peer->SetDropAnswers(c.drop);
    ASSERT_TRUE(h.Connect());
    SmsReplyRecord r = Reply("13900000002", "reply text");
    const std::int64_t start = SteadyMs();
    EXPECT_EQ(h.link->DoSubmit(&r), c.expect);
    const std::int64_t took = SteadyMs() - start;
    EXPECT_GE(took, c.min_ms);
    EXPECT_LE(took, c.max_ms);
    PeerFrame f;
    ASSERT_TRUE(h.peer->WaitFrame(kSmsSubmit, 1000, &f));
    // DoSubmit writes the number it used back into the record, which lets the caller match the
    // record with the frame on the wire.
    EXPECT_EQ(f.sequence, static_cast<std::uint32_t>(r.iSeq));
    EXPECT_EQ(f.code, 13u);
    EXPECT_EQ(f.number, 12u);
    EXPECT_EQ(f.text, "reply text");
    EXPECT_EQ(f.total_length, 10u + 50u);
  }
}

// Makes the handler reply `text` to every delivered message from inside the handler, on the
// receive thread, and record the DoSubmit result.
void ReplyFromHandler(LinkHarness& h, const char* text = "answer") {
  // The lambda keeps only the pointer to the text, so the text must outlive the link. The string
  // literals used here do.
  h.handler.on_deliver = [&h, text](const RecordingHandler::Message& m) {
    SmsReplyRecord r = Reply(m.sender.c_str(), text);
    return h.link->DoSubmit(&r);
  };
}

// Replies submitted from inside the handler, on the receive thread.
TEST(GatewaySubmitOnReceiveThread, AnswerWakesTheSubmitterAtOnce) {
  struct Case {
    int status;
    int expect;
  } cases[] = {{0, 1}, {1, 0}};
  // The submitter occupies the very thread that reads the socket, so the answer has to be read
  // during the wait itself. Otherwise DoSubmit would run its full five rounds and report 1 even
  // for the refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LinkHarness h;
    h.peer->SetSubmitStatus(c.status);
    h.peer->SetAnswerDelayMs(5);
    ReplyFromHandler(h);
    ASSERT_TRUE(h.Connect());
    ASSERT_TRUE(h.peer->PushDeliver("13900000003", "?AB1234"));
    ASSERT_TRUE(WaitUntil([&] { return h.handler.Count() == 1; }, 3000));
    const auto m = h.handler.Messages()[0];
    EXPECT_EQ(m.submit_result, c.expect);
    EXPECT_LT(m.end_ms - m.begin_ms, 250);
  }
}

TEST(GatewaySubmitOnReceiveThread, NoAnswerStillWaitsTheBoundedFiveRounds) {
  LinkHarness h;
  h.peer->SetDropAnswers(true);
  ReplyFromHandler(h);
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.peer->PushDeliver("13900000003", "?AB1234"));
  ASSERT_TRUE(WaitUntil([&] { return h.handler.Count() == 1; }, 4000));
  const auto m = h.handler.Messages()[0];
  EXPECT_EQ(m.submit_result, 1);
  // The lower limit shows that the rounds are really waited out on the receive thread too, and the
  // upper one that they do not start over.
  EXPECT_GE(m.end_ms - m.begin_ms, 1450);
  EXPECT_LE(m.end_ms - m.begin_ms, 2200);
}

TEST(GatewaySubmitOnReceiveThread,
     FramesArrivingDuringTheWaitAreHeldAndAcknowledgedAsTheirHandlingBegins) {
  LinkHarness h;
  h.peer->SetAnswerDelayMs(600);  // the first reply's answer comes late
  std::atomic<int> calls{0};
  h.handler.on_deliver = [&](const RecordingHandler::Message& m) {
    // fetch_add returns the count before the call, so 1 means the second message. From there on
    // answers are fast, and only the first reply has to wait 600 ms.
    if (calls.fetch_add(1) == 1) h.peer->SetAnswerDelayMs(5);
    SmsReplyRecord r = Reply(m.sender.c_str(), ("re:" + m.text).c_str());
    return h.link->DoSubmit(&r);
  };
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.peer->PushDeliver("13900000011", "first"));
  // This takes the first acknowledgement out of the way, so that the two later waits return those
  // of the second and third message.
  ASSERT_TRUE(h.peer->WaitFrame(kSmsDeliverResp, 2000));
  PeerFrame submit1;
  ASSERT_TRUE(h.peer->WaitFrame(kSmsSubmit, 2000, &submit1));  // the first reply waits now
  const std::int64_t pushed = SteadyMs();
  std::uint32_t d2 = 0, d3 = 0, at = 0;
  ASSERT_TRUE(h.peer->PushDeliver("13900000012", "second", 0, 0, &d2));
  ASSERT_TRUE(h.peer->PushDeliver("13900000013", "third", 0, 0, &d3));
  // The keep-alive is sent behind the two messages. To answer it within 300 ms the link must read
  // past both and set them aside, while the first reply still waits for its answer.
  ASSERT_TRUE(h.peer->PushActiveTest(1, &at));
  PeerFrame r2, r3, ra;
  ASSERT_TRUE(h.peer->WaitFrame(kSmsActiveTestResp, 1000, &ra));
  EXPECT_EQ(ra.sequence, at);
  EXPECT_LT(ra.steady_ms - pushed, 300);  // answered while the first reply still waited
  ASSERT_TRUE(h.peer->WaitFrame(kSmsDeliverResp, 3000, &r2));
  ASSERT_TRUE(h.peer->WaitFrame(kSmsDeliverResp, 3000, &r3));
  EXPECT_EQ(r2.sequence, d2);
  EXPECT_EQ(r3.sequence, d3);

  ASSERT_TRUE(WaitUntil([&] { return h.handler.Count() == 3; }, 5000));
  const auto msgs = h.handler.Messages();
  EXPECT_EQ(msgs[0].text, "first");
  EXPECT_EQ(msgs[1].text, "second");
  EXPECT_EQ(msgs[2].text, "third");
  for (const auto& m : msgs) EXPECT_EQ(m.submit_result, 1) << m.text;
  // Handling a held message from inside the wait would enter the handler a second time before the
  // first call had returned.
  EXPECT_FALSE(h.handler.Nested());
  // Each message was handled to its end before the next began, and a held message was
  // acknowledged only once the message before it had been handled: never while it waited.
  EXPECT_LE(msgs[0].end_ms, msgs[1].begin_ms);
  EXPECT_LE(msgs[1].end_ms, msgs[2].begin_ms);
  EXPECT_LT(msgs[0].end_ms - msgs[0].begin_ms, 1000);  // woken by the late answer, not 1.5 s
  EXPECT_GE(r2.steady_ms, msgs[0].end_ms);
  EXPECT_GE(r3.steady_ms, msgs[1].end_ms);
}

// Messages read while a reply waits are kept at once (their disk sync runs while they wait),
// but marked acknowledged only when their turn comes, just before each is acknowledged as its
// handling begins: a server killed while they wait replays none of them (the gateway was never
// told it has them).
TEST(GatewaySubmitOnReceiveThread, HeldMessagesAreKeptTogetherWhenTheirTurnComes) {
  LinkHarness h;
  h.handler.keep = true;
  h.peer->SetAnswerDelayMs(400);
  ReplyFromHandler(h);
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.peer->PushDeliver("13900000051", "first"));
  ASSERT_TRUE(h.peer->WaitFrame(kSmsSubmit, 2000));  // the first reply waits now
  ASSERT_TRUE(h.peer->PushDelivers({{"13900000052", "second"}, {"13900000053", "third"}}));
  ASSERT_TRUE(h.peer->PushActiveTest(1));
  ASSERT_TRUE(h.peer->WaitFrame(kSmsActiveTestResp, 1000));  // both are held now
  EXPECT_EQ(h.handler.Calls(),
            (std::vector<std::string>{"keep first", "acknowledging 1001", "deliver first 1001",
                                      "keep second", "keep third"}));
  EXPECT_EQ(h.peer->Count(kSmsDeliverResp), 1);
  ASSERT_TRUE(WaitUntil([&] { return h.handler.Count() == 3; }, 5000));
  const std::vector<std::string> expect = {
      "keep first",          "acknowledging 1001", "deliver first 1001",
      "keep second",         "keep third",         "acknowledging 1002",
      "deliver second 1002", "acknowledging 1003", "deliver third 1003"};
  EXPECT_EQ(h.handler.Calls(), expect);
  EXPECT_EQ(h.peer->Count(kSmsDeliverResp), 3);
}

// Two held messages kept as they are read; the link ends while the first of them waits for
// its reply's answer: the second's acknowledgement cannot be sent (nor is it marked
// acknowledged), so what was kept of it is marked unacknowledged and it is not handled.
TEST(GatewaySubmitOnReceiveThread, AKeptMessageWhoseAcknowledgementFailsIsMarkedUnacknowledged) {
  LinkHarness h;
  h.handler.keep = true;
  h.peer->SetDropAnswers(true);  // every reply waits its five rounds
  ReplyFromHandler(h);
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.peer->PushDeliver("13900000081", "one"));
  ASSERT_TRUE(h.peer->WaitFrame(kSmsSubmit, 2000));
  ASSERT_TRUE(h.peer->PushDelivers({{"13900000082", "two"}, {"13900000083", "three"}}));
  ASSERT_TRUE(h.peer->WaitFrame(kSmsSubmit, 4000));  // "two" is handled and its reply waits
  ASSERT_TRUE(h.peer->CloseAbruptly());
  ASSERT_TRUE(WaitUntil([&] { return h.log.Contains("*** End CSmsHlpr::ThreadFunc ***"); }, 4000));
  const std::vector<std::string> expect = {
      "keep one",   "acknowledging 1001", "deliver one 1001", "keep two",
      "keep three", "acknowledging 1002", "deliver two 1002", "unacknowledged 1003"};
  EXPECT_EQ(h.handler.Calls(), expect);
  EXPECT_EQ(h.peer->Count(kSmsDeliverResp), 2);
}

TEST(GatewaySubmitOnReceiveThread, HeldMessagesAreLeftToTheGatewayWhenTheLinkEnds) {
  LinkHarness h;
  h.peer->SetDropAnswers(true);
  ReplyFromHandler(h);
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.peer->PushDeliver("13900000021", "one"));
  ASSERT_TRUE(h.peer->WaitFrame(kSmsDeliverResp, 2000));
  ASSERT_TRUE(h.peer->WaitFrame(kSmsSubmit, 2000));
  ASSERT_TRUE(h.peer->PushDeliver("13900000022", "two"));
  ASSERT_TRUE(h.peer->PushDeliver("13900000023", "three"));
  // Frames are read in order, so the answer to this keep-alive proves that both messages in front
  // of it have been taken off the socket. Without it the close could come before they were read,
  // and the test would show nothing about held messages.
  ASSERT_TRUE(h.peer->PushActiveTest(1));
  ASSERT_TRUE(h.peer->WaitFrame(kSmsActiveTestResp, 1000));  // both messages are held now
  ASSERT_TRUE(h.peer->CloseAbruptly());
  ASSERT_TRUE(WaitUntil([&] { return !h.link->IsLinkUp(); }, 3000));
  ASSERT_TRUE(WaitUntil([&] { return h.log.Contains("*** End CSmsHlpr::ThreadFunc ***"); }, 3000));
  // Never acknowledged, so never handled: the gateway still holds them.
  const auto msgs = h.handler.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].text, "one");
  EXPECT_EQ(msgs[0].submit_result, 1);  // sent; its answer never came
  // The one acknowledgement belongs to the first message. Sending one for a held message would
  // tell the gateway that it was delivered although no handler ever saw it.
  EXPECT_EQ(h.peer->Count(kSmsDeliverResp), 1);
  EXPECT_EQ(h.peer->AcceptedLogins(), 1);
  EXPECT_EQ(h.peer->Count(kSmsSubmit), 1);
}

// A stop (the exit step: stop request, then DoClose) or a standby's suspend while messages are
// held behind a reply's wait: their acknowledgements cannot be sent any more, so they are not
// handled; the gateway still holds them and delivers them again.
TEST(GatewaySubmitOnReceiveThread, HeldMessagesWhoseAcknowledgementFailedAtAStopAreNotHandled) {
  struct Case {
    const char* name;
    std::function<void(CSmsHlpr&)> stop;
  } cases[] = {
      {"stop request and close",
       [](CSmsHlpr& link) {
         link.RequestStop();
         link.DoClose();
       }},
      {"suspend", [](CSmsHlpr& link) { link.Suspend(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkHarness h;
    h.handler.keep = true;
    h.peer->SetDropAnswers(true);  // the first reply waits its five rounds
    ReplyFromHandler(h);
    ASSERT_TRUE(h.Connect());
    ASSERT_TRUE(h.peer->PushDeliver("13900000031", "one"));
    ASSERT_TRUE(h.peer->WaitFrame(kSmsDeliverResp, 2000));
    ASSERT_TRUE(h.peer->WaitFrame(kSmsSubmit, 2000));
    ASSERT_TRUE(h.peer->PushDeliver("13900000032", "two"));
    ASSERT_TRUE(h.peer->PushDeliver("13900000033", "three"));
    ASSERT_TRUE(h.peer->PushActiveTest(1));
    ASSERT_TRUE(h.peer->WaitFrame(kSmsActiveTestResp, 1000));  // both messages are held now
    c.stop(*h.link);
    ASSERT_TRUE(
        WaitUntil([&] { return h.log.Contains("*** End CSmsHlpr::ThreadFunc ***"); }, 3000));
    const auto msgs = h.handler.Messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].text, "one");
    EXPECT_EQ(h.peer->Count(kSmsDeliverResp), 1);
    EXPECT_EQ(h.log.CountOf("...SMS_DELIVER\r\n"), 1);
    // Kept as they were read; their turn came after the stop: never marked acknowledged, marked
    // unacknowledged instead.
    EXPECT_EQ(
        h.handler.Calls(),
        (std::vector<std::string>{"keep one", "acknowledging 1001", "deliver one 1001", "keep two",
                                  "keep three", "unacknowledged 1002", "unacknowledged 1003"}));
  }
}

TEST(GatewayAnswerTable, PutTakeAndExpire) {
  CRespTable t;
  t.SetDataSize(4);
  t.SetDataSize(13);  // ignored
  EXPECT_EQ(t.DataSize(), 4);
  const unsigned char data[12] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // The call reports success although nothing is kept, so a return of 1 does not prove that the
  // answer can be taken later.
  EXPECT_EQ(t.Put(0, data, 0, 100), 1);  // sequence 0 is not stored
  EXPECT_EQ(t.Count(), 0);
  // The first entry is stamped 89 and the others 100. With a limit of 90 exactly one entry is old
  // enough to be taken.
  for (int i = 1; i <= CRespTable::kEntries; ++i)
    ASSERT_EQ(t.Put(i, data, 0, i == 1 ? 89 : 100), 1);
  EXPECT_EQ(t.Put(999, data, 0, 100), 0);  // full
  std::int32_t seq = 0;
  unsigned char out[12] = {};
  unsigned char status = 9;
  EXPECT_EQ(t.TakeOlderThan(90, &seq, out, &status), 1);  // the 11-second-old one
  EXPECT_EQ(seq, 1);
  EXPECT_EQ(t.TakeOlderThan(90, &seq, out, &status), 0);
  // The slot freed by the expired entry is used again, so the table takes one more answer after
  // having refused the same one.
  EXPECT_EQ(t.Put(999, data, 1, 100), 1);
  EXPECT_EQ(t.TakeBySeq(999, out, &status), 1);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[4], 0);  // only the data size is kept
  // Taking an answer removes it, so a second call for the same sequence finds nothing.
  EXPECT_EQ(t.TakeBySeq(999, out, &status), 0);
}

TEST(GatewayAnswerTable, AFullTableStillStoresTheNewAnswer) {
  struct Case {
    const char* name;
    int oldest_age_s;  // the other 199 stored answers are 1 s old
  } cases[] = {
      {"the 11-second-old answer is expired", 11},
      {"every answer younger than 10 s: the oldest is dropped", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkHarness h;
    h.link->SetClock(&FakeNow);
    g_fakeNow = 1700000000;
    const unsigned char data[12] = {};
    for (int i = 1; i <= CRespTable::kEntries; ++i) {
      // Only entry 1 gets the age from the case. The others are one second old, so there is never
      // a doubt which one has to make room.
      ASSERT_EQ(h.link->m_RespTable.Put(i, data, 0, g_fakeNow - (i == 1 ? c.oldest_age_s : 1)), 1);
    }
    // The peer refuses on purpose. An answer lost to the full table would make DoSubmit return 1
    // after its rounds, so only a stored refusal can give 0.
    h.peer->SetSubmitStatus(1);
    ASSERT_TRUE(h.Connect());
    SmsReplyRecord r = Reply("13900000004", "reply");
    const std::int64_t start = SteadyMs();
    EXPECT_EQ(h.link->DoSubmit(&r), 0);  // the refusal was stored and found
    EXPECT_LT(SteadyMs() - start, 1000);
    EXPECT_EQ(h.link->m_RespTable.TakeBySeq(1, nullptr, nullptr), 0);
    // One old entry went, the new answer came in and DoSubmit took it out again: 200 - 1 + 1 - 1 =
    // 199.
    EXPECT_EQ(h.link->m_RespTable.Count(), CRespTable::kEntries - 1);
    // The receive thread logs the answer's line after storing it, which wakes the submitter.
    EXPECT_TRUE(WaitUntil([&] { return h.log.Contains("...SMS_SUBMIT_RESP"); }, 2000));
  }
}

TEST(GatewayAnswerTable, ExpireAnswersDropsOnlyOlderOnes) {
  CSmsHlpr link;
  link.SetClock(&FakeNow);
  g_fakeNow = 1000;
  const unsigned char data[12] = {};
  link.m_RespTable.Put(5, data, 0, 989);  // 11 s old
  link.m_RespTable.Put(6, data, 0, 995);  // 5 s old
  // The limit is 1000 - 10 = 990. The entry stamped 989 lies before it and goes, and the one
  // stamped 995 stays.
  link.ExpireAnswers(10);
  EXPECT_EQ(link.m_RespTable.TakeBySeq(5, nullptr, nullptr), 0);
  EXPECT_EQ(link.m_RespTable.TakeBySeq(6, nullptr, nullptr), 1);
}

TEST(GatewayHttpMode, PlatformOneHandsTextFramesToTheInterface) {
  TestLog log;
  kodra_sim::GatewayPeer peer(PeerOptions{});
  ASSERT_TRUE(peer.Start());
  RecordingHttp link;
  link.SetGatewayParams(kHost, kAccount, kIdentity, peer.port());
  link.mt_iPlatform = 1;
  // Setting the platform number is followed by this call, which makes the choice take effect. It
  // has to come before DoConnect.
  link.SelectTransport();
  EXPECT_EQ(link.DoConnect(), 1);
  unsigned char f[kTransBufferSize];
  const int n = BuildTrans(f, 1, 11, 5, "13800000000", "0123456789");
  ASSERT_EQ(n, 60);
  link.result = 7;
  // The interface's own result comes back unchanged, here 7, so callers in this mode may see
  // values other than 0 and 1.
  EXPECT_EQ(link.DoSend(f, n), 7);
  unsigned char poll[kEmptyPollSize];
  // A poll carries no text. It is not handed to the interface and returns 0, which is why only two
  // messages are recorded at the end.
  EXPECT_EQ(link.DoSend(poll, BuildEmptyPoll(poll, 2)), 0);
  link.result = 1;
  SmsReplyRecord r = Reply("13900000009", "reply");
  EXPECT_EQ(link.DoSubmit(&r), 1);
  link.DoActive();
  link.DoClose();
  link.ExpireAnswers(0);
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(link.sent[0], "13800000000|0123456789");
  EXPECT_EQ(link.sent[1], "13900000009|reply");
  // A stray connection would need a moment to reach the peer, so the test pauses before it checks
  // that no frame arrived.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(peer.Frames().size(), 0u);
  EXPECT_FALSE(log.Contains("Try Connect"));
  EXPECT_FALSE(log.Contains("DoActive"));
}

TEST(GatewayHttpMode, IncompleteInterfaceFailsToConnectSilently) {
  TestLog log;
  CSmsHlpr link;
  link.SetGatewayParams(kHost, kAccount, kIdentity, 1);
  // With this platform value DoConnect fails without trying TCP. An attempt would show in the log,
  // as it writes a Try Connect line before it can fail.
  link.mt_iPlatform = -1;
  link.SelectTransport();
  EXPECT_EQ(link.DoConnect(), 0);
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace gw_test
