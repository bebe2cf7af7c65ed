// The gateway link against a gateway that misbehaves: a refused login and an unreachable
// gateway name their cause, a stop request ends the connect and login waits at once, a
// gateway that stops reading never gets a frame cut in the middle, a gateway that sends with
// Nagle's algorithm never waits for a delayed acknowledgement, the parameters may be set
// again under a running link, and a suspended link ends and stays down until resumed.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "link_harness.h"
#include "loopback.h"

namespace gw_test {
namespace {

using kodra_sim::PeerFrame;

TEST(GatewayLinkCauses, FailedLoginsAndConnectsSayWhy) {
  {
    SCOPED_TRACE("refused login");
    LinkHarness h;
    h.peer->SetLoginStatus(1);
    EXPECT_EQ(h.link->DoConnect(), 0);
    EXPECT_TRUE(h.log.Contains("Gateway login refused: status 1 (")) << h.log.Text();
  }
  {
    SCOPED_TRACE("login never answered");
    LinkHarness h;
    h.link->m_iLoginWaitMs = 400;
    h.peer->SetSilent(true);
    EXPECT_EQ(h.link->DoConnect(), 0);
    EXPECT_TRUE(h.log.Contains(
        "Gateway login answer incomplete: 0 of 13 bytes (no answer within the login wait)"))
        << h.log.Text();
  }
  struct Case {
    const char* host;
    bool listener;
    const char* lines[2];
  } cases[] = {
      {"127.0.0.1", false, {"fail:select!", "cause: refused"}},
      {"no-such-host.invalid",
       false,
       {"Gethostbyname:no-such-host.invalid failed .",
        "Gateway no-such-host.invalid: name not found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    TestLog log;
    CSmsHlpr link;
    link.SetGatewayParams(c.host, kAccount, kIdentity, kodra_test::FreeLoopbackPort());
    EXPECT_EQ(link.DoConnect(), 0);
    for (const char* line : c.lines) EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Text();
  }
}

TEST(GatewayLinkStop, StopRequestEndsTheConnectAndLoginWaitsAtOnce) {
  {
    SCOPED_TRACE("login wait");
    LinkHarness h;
    h.peer->SetSilent(true);  // accepts the connection, never answers the login
    h.link->m_iLoginWaitMs = 180000;
    h.link->m_iRecvTimeoutMs = 6000;
    std::thread stopper([&] {
      h.peer->WaitLoggedIn(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      h.link->RequestStop();
    });
    const std::int64_t start = SteadyMs();
    EXPECT_EQ(h.link->DoConnect(), 0);
    EXPECT_LT(SteadyMs() - start, 1500);
    stopper.join();
    EXPECT_TRUE(h.log.Contains("ok--send"));
    EXPECT_TRUE(h.log.Contains("(the service is stopping)"));
    // A stopped link makes no new attempt.
    EXPECT_EQ(h.link->DoConnect(), 0);
    EXPECT_EQ(h.log.CountOf("Try Connect"), 1);
  }
  {
    SCOPED_TRACE("connect wait");
    // A listener whose accept queue is full drops further connection attempts, so the
    // connect waits.
    kodra_test::LoopbackListener full(0, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) fillers.push_back(kodra_test::ConnectLoopback(full.port(), true));
    TestLog log;
    CSmsHlpr link;
    link.m_iConnectWaitMs = 60000;
    link.SetGatewayParams(kHost, kAccount, kIdentity, full.port());
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      link.RequestStop();
    });
    const std::int64_t start = SteadyMs();
    EXPECT_EQ(link.DoConnect(), 0);
    EXPECT_LT(SteadyMs() - start, 1500);
    stopper.join();
    EXPECT_FALSE(log.Contains("ok--send"));
    for (int fd : fillers) ::close(fd);
  }
}

// Every frame the peer read is whole: a known command and a total length that fits it.
void ExpectOnlyWholeFrames(const std::vector<PeerFrame>& frames) {
  for (const PeerFrame& f : frames) {
    const bool known = f.command == kSmsConnect || f.command == kSmsTrans ||
                       f.command == kSmsTerminate || f.command == kSmsActiveTest ||
                       f.command == kSmsActiveTestResp;
    EXPECT_TRUE(known) << std::hex << f.command << " on connection " << f.connection;
    if (f.command == kSmsTrans) {
      EXPECT_EQ(f.total_length, 305u) << "connection " << f.connection;
      EXPECT_EQ(f.text, std::string(255, 'x'));
    }
  }
}

TEST(GatewayLinkSend, APeerThatStopsReadingNeverGetsACutFrameAndTheLinkComesBack) {
  LinkHarness h;
  h.link->m_iSendWaitMs = 400;
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.peer->WaitFrame(kSmsConnect, 1000));
  h.peer->SetReading(false);
  unsigned char frame[kTransBufferSize];
  const std::string text(255, 'x');
  std::int64_t longest = 0;
  int sent = 0;
  bool failed = false;
  // Fill the socket until a send fails: each call (one per main-loop tick) is bounded by
  // the send time limit.
  for (int i = 0; i < 200000 && !failed; ++i) {
    const int n = BuildTrans(frame, h.link->NextSequence(), 11, 1, "13800000000", text.c_str());
    ASSERT_EQ(n, 305);
    const std::int64_t start = SteadyMs();
    const int ok = h.link->DoSend(frame, n);
    longest = std::max(longest, SteadyMs() - start);
    if (ok) {
      ++sent;
    } else {
      failed = true;
    }
  }
  ASSERT_TRUE(failed);
  EXPECT_LE(longest, 400 + 150);  // never more than one send time limit
  const bool cut = h.log.Contains("cut after");
  if (cut) {
    EXPECT_TRUE(h.log.Contains(" bytes (timed out): the link ends")) << h.log.Text();
    EXPECT_TRUE(WaitUntil([&] { return !h.link->IsLinkUp(); }, 3000));
  } else {
    EXPECT_TRUE(h.link->IsLinkUp());  // a send that could not start leaves the link
  }
  h.peer->SetReading(true);
  if (cut) {
    // The next send reconnects (as the next maintenance step would); frames still in the
    // ended connection's buffers are lost with it (their rows stay in state 100 and are sent
    // again by the rules for unsettled hand-overs).
    const int n = BuildTrans(frame, h.link->NextSequence(), 11, 1, "13800000000", text.c_str());
    EXPECT_EQ(h.link->DoSend(frame, n), 1);
    EXPECT_EQ(h.peer->AcceptedLogins(), 2);
    EXPECT_TRUE(WaitUntil(
        [&] {
          const auto frames = h.peer->Frames();
          return std::any_of(frames.begin(), frames.end(), [](const PeerFrame& f) {
            return f.connection == 2 && f.command == kSmsTrans;
          });
        },
        3000));
  } else {
    ASSERT_TRUE(WaitUntil([&] { return h.peer->Count(kSmsTrans) >= sent; }, 10000))
        << h.peer->Count(kSmsTrans) << " of " << sent;
  }
  ExpectOnlyWholeFrames(h.peer->Frames());
  std::printf("longest send %lld ms, %d frames before the first failed send, link %s\n",
              static_cast<long long>(longest), sent, cut ? "ended (cut frame)" : "kept");
}

// A gateway that sends with Nagle's algorithm holds a small frame while data it sent before is
// unacknowledged. Here every next message goes out just before the answer to the reply the
// link waits for: unless the link acknowledges that message at once, the answer waits for the
// delayed acknowledgement (40 ms on Linux) and so does every reply after it. The link's own
// time per query is a few milliseconds; the bounds leave room for a loaded machine (the
// largest gap is measured by the gateway benchmark).
TEST(GatewayNagle, RepliesToANaglePeerNeverWaitForADelayedAcknowledgement) {
  kodra_sim::PeerOptions opt;
  opt.nodelay = false;
  LinkHarness h(opt);
  h.peer->SetAnswerDelayMs(3);  // the next message is pushed before the answer goes out
  h.handler.on_deliver = [&h](const RecordingHandler::Message& m) {
    SmsReplyRecord r;
    std::snprintf(r.szDest, sizeof r.szDest, "%s", m.sender.c_str());
    std::snprintf(r.szText, sizeof r.szText, "re:%s", m.text.c_str());
    r.nKind = 13;
    return h.link->DoSubmit(&r);
  };
  ASSERT_TRUE(h.Connect());
  constexpr int kQueries = 500;
  std::vector<std::int64_t> arrivals;
  ASSERT_TRUE(h.peer->PushDeliver("13900000001", "?AB0000"));
  for (int i = 1; i <= kQueries; ++i) {
    PeerFrame reply;
    ASSERT_TRUE(h.peer->WaitFrame(kSmsSubmit, 5000, &reply)) << "reply " << i;
    arrivals.push_back(reply.steady_ms);
    if (i < kQueries) {
      ASSERT_TRUE(h.peer->PushDeliver("13900000001", "?AB" + std::to_string(i)));
    }
  }
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < arrivals.size(); ++i) gaps.push_back(arrivals[i] - arrivals[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  const std::int64_t median = gaps[gaps.size() / 2];
  const std::int64_t p90 = gaps[gaps.size() * 9 / 10];
  std::printf("gaps between replies: median %lld ms, 90th percentile %lld ms, largest %lld ms\n",
              static_cast<long long>(median), static_cast<long long>(p90),
              static_cast<long long>(gaps.back()));
  EXPECT_LT(median, 20);
  EXPECT_LT(p90, 35);
  EXPECT_TRUE(WaitUntil([&] { return h.handler.Count() == kQueries; }, 2000));
}

TEST(GatewayLinkParams, SettingTheParametersAgainLeavesARunningLinkAlone) {
  LinkHarness h;
  ASSERT_TRUE(h.Connect());
  const std::int32_t before = h.link->m_nSequence.load();
  h.link->SetGatewayParams(kHost, kAccount, kIdentity, h.peer->port());
  EXPECT_EQ(h.link->m_nSequence.load(), before);
  EXPECT_TRUE(h.link->IsLinkUp());
  unsigned char f[kActiveTestSize];
  EXPECT_EQ(h.link->DoSend(f, BuildActiveTest(f, h.link->NextSequence())), 1);
  PeerFrame got;
  ASSERT_TRUE(h.peer->WaitFrame(kSmsActiveTest, 1000, &got));
  EXPECT_EQ(got.sequence, static_cast<std::uint32_t>(before + 1));
  // A changed port applies to the next connect; the running link stays.
  h.link->SetGatewayParams(kHost, kAccount, kIdentity, 1);
  EXPECT_EQ(h.link->m_iGatewayPort, 1);
  EXPECT_TRUE(h.link->IsLinkUp());
  EXPECT_EQ(h.peer->EndedConnections(), 0);
}

TEST(GatewayLinkSuspend, SuspendEndsTheLinkWithATerminateAndResumeAllowsItAgain) {
  LinkHarness h;
  ASSERT_TRUE(h.Connect());
  const std::int64_t start = SteadyMs();
  h.link->Suspend();
  EXPECT_LT(SteadyMs() - start, 1000);
  EXPECT_FALSE(h.link->IsLinkUp());
  EXPECT_TRUE(h.peer->WaitFrame(kSmsTerminate, 2000));
  EXPECT_TRUE(h.peer->WaitDisconnected(2000));
  unsigned char f[kActiveTestSize];
  EXPECT_EQ(h.link->DoConnect(), 0);
  EXPECT_EQ(h.link->DoSend(f, BuildActiveTest(f, h.link->NextSequence())), 0);
  SmsReplyRecord r;
  std::snprintf(r.szDest, sizeof r.szDest, "13900000001");
  std::snprintf(r.szText, sizeof r.szText, "reply");
  EXPECT_EQ(h.link->DoSubmit(&r), 0);
  h.link->DoTick();
  EXPECT_EQ(h.peer->AcceptedLogins(), 1);
  h.link->Resume();
  EXPECT_TRUE(h.Connect());
  EXPECT_EQ(h.peer->AcceptedLogins(), 2);
}

}  // namespace
}  // namespace gw_test
