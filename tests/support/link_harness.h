// The link harness of the gateway and inbound tests: a link wired to an in-process gateway peer
// on loopback, a recording inbound handler, a clock that tests set, and a reader of the service
// log. Users link kodra_gateway, kodra_gateway_peer and kodra_testsupport.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/sms_hlpr.h"
#include "gateway_peer.h"
#include "temp_dir.h"
#include "util/service_log.h"
#include "wait_until.h"

namespace gw_test {

inline constexpr const char* kAccount = "abc";
inline constexpr const char* kHost = "127.0.0.1";
inline constexpr const char* kIdentity = "Id-Secret-77";

// The fake clock: seconds since 1970, set by the tests.
inline std::atomic<std::int64_t> g_fakeNow{0};
inline std::int64_t FakeNow() {
  return g_fakeNow.load();
}

// Epoch seconds of a local date and time (TZ decides).
inline std::int64_t LocalEpoch(int year, int month, int day, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t));
}

using kodra_test::SteadyMs;
using kodra_test::WaitUntil;

// Records every message the receive thread hands over; an optional action runs inside
// OnDeliver (on the receive thread), e.g. a reply through DoSubmit. It keeps every delivered
// message when asked (KeepDelivered returns 1001, 1002, ...; 0 otherwise) and lists the calls
// of the keeping seam in order.
class RecordingHandler : public InboundHandler {
 public:
  struct Message {
    std::string kind;  // "deliver" or "trans"
    std::string sender;
    std::string text;  // GBK
    int sequence = 0;
    std::uint64_t kept = 0;
    std::int64_t begin_ms = 0;
    std::int64_t end_ms = 0;
    int submit_result = -1;  // result of the action's DoSubmit, -1 when none ran
  };

  std::function<int(const Message&)> on_deliver;  // returns a DoSubmit result or -1
  std::function<void(const TransRespBody&)> on_trans;
  std::atomic<bool> keep{false};
  std::atomic<int> acknowledging_ms{0};  // how long each Acknowledging takes

  std::uint64_t KeepDelivered(const MessageBody& b, int /*sequence*/) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("keep " + Text(b));
    return keep.load() ? ++last_kept_ : 0;
  }
  bool Acknowledging(std::uint64_t kept) override {
    const int ms = acknowledging_ms.load();
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("acknowledging " + std::to_string(kept));
    acknowledging_ms_[kept] = SteadyMs();
    return true;
  }
  void Unacknowledged(std::uint64_t kept) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("unacknowledged " + std::to_string(kept));
  }

  void OnDeliver(const MessageBody& b, int sequence, std::uint64_t kept) override {
    Message m;
    m.kind = "deliver";
    m.sender = b.phone;
    m.text = Text(b);
    m.sequence = sequence;
    m.kept = kept;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back("deliver " + m.text + " " + std::to_string(kept));
    }
    m.begin_ms = SteadyMs();
    if (nesting_.fetch_add(1) != 0) nested_.store(true);
    if (on_deliver) m.submit_result = on_deliver(m);
    nesting_.fetch_sub(1);
    m.end_ms = SteadyMs();
    std::lock_guard<std::mutex> lock(mu_);
    messages_.push_back(m);
  }

  void OnTransResp(const TransRespBody& resp, int sequence) override {
    if (on_trans) on_trans(resp);
    Message m;
    m.kind = "trans";
    m.sequence = sequence;
    m.begin_ms = m.end_ms = SteadyMs();
    std::lock_guard<std::mutex> lock(mu_);
    messages_.push_back(m);
  }

  std::vector<Message> Messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_.size();
  }
  bool Nested() const { return nested_.load(); }
  // "keep TEXT", "acknowledging KEPT", "deliver TEXT KEPT", "unacknowledged KEPT", in the
  // order made.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Steady time at which Acknowledging(kept) returned; 0 when it was not called.
  std::int64_t AcknowledgingMs(std::uint64_t kept) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = acknowledging_ms_.find(kept);
    return it == acknowledging_ms_.end() ? 0 : it->second;
  }

 private:
  static std::string Text(const MessageBody& b) {
    return b.text ? std::string(b.text, static_cast<std::size_t>(b.text_length)) : std::string();
  }

  mutable std::mutex mu_;  // guards messages_, calls_, last_kept_, acknowledging_ms_
  std::vector<Message> messages_;
  std::vector<std::string> calls_;
  std::uint64_t last_kept_ = 1000;
  std::map<std::uint64_t, std::int64_t> acknowledging_ms_;
  std::atomic<int> nesting_{0};
  std::atomic<bool> nested_{false};
};

// A service log file of the test's own.
class TestLog {
 public:
  TestLog() { SetServiceLogPath(file_.path().c_str()); }
  std::string Text() const {
    std::ifstream in(file_.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }
  int CountOf(const std::string& s) const {
    const std::string t = Text();
    int n = 0;
    for (std::size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }

 private:
  kodra_test::TempFile file_{"gw-log"};
};

// A link whose HTTP interface records what it is handed (the test sets mt_iPlatform and
// calls SelectTransport).
class RecordingHttp : public CSmsHlpr {
 public:
  int SendViaHttpInterface(const char* dest, const char* text) override {
    std::lock_guard<std::mutex> lock(mu);
    sent.emplace_back(std::string(dest) + "|" + text);
    if (!fail_dest.empty() && fail_dest == dest) return 0;
    return result;
  }
  std::mutex mu;  // guards sent
  std::vector<std::string> sent;
  std::string fail_dest;
  int result = 1;
};

// A link and a peer on loopback, with short socket time-outs.
class LinkHarness {
 public:
  explicit LinkHarness(kodra_sim::PeerOptions opt = {}) {
    opt.account = kAccount;
    opt.login_host = kHost;
    opt.identity = kIdentity;
    if (std::getenv("KODRA_GW_TEST_ECHO")) opt.echo = stderr;
    peer = std::make_unique<kodra_sim::GatewayPeer>(opt);
    std::string error;
    EXPECT_TRUE(peer->Start(&error)) << error;
    link = std::make_unique<CSmsHlpr>();
    link->SetGatewayParams(kHost, kAccount, kIdentity, peer->port());
    link->m_iRecvTimeoutMs = 300;
    link->m_iLoginWaitMs = 1500;
    link->m_iSendWaitMs = 3000;
    link->SetInboundHandler(&handler);
  }
  ~LinkHarness() {
    link.reset();
    peer->Stop();
  }
  bool Connect() { return link->DoConnect() == 1 && peer->WaitLoggedIn(2000); }

  TestLog log;
  RecordingHandler handler;
  std::unique_ptr<kodra_sim::GatewayPeer> peer;
  std::unique_ptr<CSmsHlpr> link;
};

}  // namespace gw_test
