// The server under chaos: one seeded run of kodra-smsd against a PostgreSQL cluster of the
// test's own and the gateway peer of tools/kodra-gateway-sim, with a steady stream of waybill
// queries, courier sign-offs and new notices, while faults strike at random: database restarts
// (fast and immediate shutdown), link resets, a gateway silent for 40 s, a gateway that stops
// reading, SIGKILL and SIGTERM each followed by a restart, bursts of 200 messages. Afterwards
// the run is accounted for exactly, from what the gateway saw and what the database recorded:
//   - every acknowledged SMS_DELIVER is recorded once; a further record only for a message the
//     gateway delivered again because an acknowledgement was lost with the link (a reset, a
//     killed server, a connection the gateway dropped unread); a delivery left unacknowledged
//     on a connection the server ended in order is never recorded;
//   - every notice is handed over once, except one whose earlier hand-overs were never
//     confirmed to the server (the release of held notices sends it again);
//   - every recorded "?" query is answered as often as it is recorded, unless its reply met a
//     link end; a sign-off's customer is told at most once;
//   - the server never ends on its own, every SIGTERM ends it with status 0, and it is alive
//     at the end.
// Each kind of violation is reported with its count, a few examples and the seed.
//
// KODRA_CHAOS_SECONDS sets the length of the fault phase (65 s by default); a settling phase
// follows until nothing is left to do (usually some seconds), nothing has moved for 15 s, or
// 2 minutes have passed. KODRA_CHAOS_SEED runs the same faults in the same order with the same
// traffic again (the timing differs from run to run). The seed is printed first.
//
// How the ledger knows what happened on the wire: the peer's echo (one line per frame it sent
// in full and per connection event, in order, from its one thread) says on which connection
// each SMS_DELIVER and each SMS_TRANS_RESP went out and how each connection ended; the frames
// the peer received say which deliveries were acknowledged. The server reads its socket in
// order, so an answer to a frame the peer sent after a confirmation proves that the server read
// the confirmation.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/frames.h"
#include "gateway_peer.h"
#include "loopback.h"
#include "private_cluster.h"
#include "server_process.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using kodra_test::SteadyMs;

constexpr int kTickMs = 100;
constexpr char kCourier[] = "13800000000";
constexpr char kQueryWaybill[] = "KDQ0001";

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t bar = line.find('|', at);
    out.push_back(line.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) return out;
    at = bar + 1;
  }
}

// ---- The peer's echo, read as a ledger of the wire ----------------------------------------

struct PeerConnection {
  bool ended = false;
  std::string end;      // the peer's words: "closed by the server", "reset", ...
  bool killed = false;  // open when the server was killed
  std::int64_t ended_wall = 0;
  // The server could have written an acknowledgement that the gateway never read: the
  // connection was reset, dropped by the gateway or cut by a kill.
  bool Lossy() const {
    return killed ||
           (ended && end != "closed by the server" && end != "SMS_TERMINATE from the server");
  }
};

struct SentFrame {
  int connection = 0;
  std::size_t line = 0;  // position in the echo
  std::int64_t wall = 0;
};

class EchoLedger {
 public:
  explicit EchoLedger(std::string path) : path_(std::move(path)) {}

  // Reads the lines the peer wrote since the last call.
  void Read() {
    std::ifstream f(path_, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    pending_ += chunk;
    for (std::size_t at; (at = pending_.find('\n')) != std::string::npos;) {
      Line(pending_.substr(0, at));
      pending_.erase(0, at + 1);
    }
  }

  std::map<int, PeerConnection> connections;
  // SMS_DELIVER and SMS_ACTIVE_TEST sent in full, by sequence.
  std::map<std::uint32_t, SentFrame> requests;
  // SMS_TRANS_RESP sent in full, by the sequence of the SMS_TRANS it answers.
  std::map<std::uint32_t, SentFrame> confirmations;

 private:
  void Line(const std::string& line) {
    ++lines_;
    int n = 0;
    unsigned seq = 0;
    char name[40] = {};
    if (std::sscanf(line.c_str(), "== connection %d from", &n) == 1 &&
        line.find(" from ") != std::string::npos) {
      current_ = n;
      connections[n];
      return;
    }
    const std::size_t ended = line.find(" ended: ");
    if (ended != std::string::npos && std::sscanf(line.c_str(), "== connection %d", &n) == 1) {
      PeerConnection& c = connections[n];
      c.ended = true;
      c.end = line.substr(ended + 8);
      c.ended_wall = WallMs();
      return;
    }
    if (std::sscanf(line.c_str(), "-> %39s seq=%u", name, &seq) == 2) {
      const std::string command = name;
      const SentFrame f{current_, lines_, WallMs()};
      if (command == "SMS_DELIVER" || command == "SMS_ACTIVE_TEST") requests[seq] = f;
      if (command == "SMS_TRANS_RESP") confirmations[seq] = f;
    }
  }

  std::string path_;
  std::size_t offset_ = 0;
  std::string pending_;
  std::size_t lines_ = 0;
  int current_ = 0;
};

// ---- The run -------------------------------------------------------------------------------

enum class Kind { kQuery, kSignOff, kPlain };

struct Message {
  Kind kind = Kind::kPlain;
  std::string sender, text;
  std::string customer;                   // a sign-off's reply goes there
  std::vector<std::uint32_t> deliveries;  // sequences of the SMS_DELIVERs that carried it
  bool to_push = true;
  std::int64_t pushed_ms = 0;
};

enum class Fault { kDbFast, kDbImmediate, kLinkReset, kSilent, kStopReading, kKill, kTerm, kBurst };
const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kDbFast:
      return "database restart (fast)";
    case Fault::kDbImmediate:
      return "database restart (immediate)";
    case Fault::kLinkReset:
      return "link reset";
    case Fault::kSilent:
      return "gateway silent for 40 s";
    case Fault::kStopReading:
      return "gateway stops reading";
    case Fault::kKill:
      return "SIGKILL and restart";
    case Fault::kTerm:
      return "SIGTERM and restart";
    case Fault::kBurst:
      return "burst of 200 messages";
  }
  return "?";
}

class ChaosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    const char* seed = std::getenv("KODRA_CHAOS_SEED");
    seed_ = seed != nullptr ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : 0;
    if (seed_ == 0) seed_ = std::random_device{}() | 1u;
    rng_.seed(seed_);
    traffic_rng_.seed(seed_ ^ 0x9e3779b9u);
    std::printf("chaos: seed %u (KODRA_CHAOS_SEED=%u runs these faults again)\n", seed_, seed_);
    std::fflush(stdout);

    // Around noon, so the queue hands notices over whatever the machine's clock says; the
    // cluster takes the zone from the environment too.
    setenv("TZ", kodra_test::NoonZone().c_str(), 1);
    tzset();
    cluster_ = std::make_unique<kodra_test::PrivateCluster>(dir_ + "/pg");
    ASSERT_TRUE(cluster_->Up());
    const int shipments = 400 + 8 * EnvInt("KODRA_CHAOS_SECONDS", 65);
    // Commits must survive an immediate shutdown: the test clusters run without synchronous
    // commit, which would lose the last ones and show them as lost messages.
    const std::string setup =
        "SELECT dbo.kodra_test_reset();"
        "ALTER SYSTEM SET synchronous_commit = on;"
        "SELECT pg_reload_conf();"
        "INSERT INTO sms_set(iid,cvalue) VALUES(0,E'acct\\n127.0.0.1\\n'),"
        "(9,'no waybill [{\xe8\xbf\x90\xe5\x8d\x95\xe5\x8f\xb7}]');"
        "INSERT INTO man_main(mcname,mcsmphone) VALUES('courier','" +
        std::string(kCourier) +
        "');"
        "INSERT INTO client_rec(cnum,cdes,cbearer,nstate,csmsnumber,cawb) VALUES('" +
        kQueryWaybill +
        "','dest','nobody',1,'13600000000','');"
        "INSERT INTO client_rec(cnum,cdes,cbearer,nstate,csmsnumber,cawb) SELECT "
        "'KDS'||lpad(g::text,7,'0'),'dest','courier',1,(13700000000+g)::text,'' "
        "FROM generate_series(1," +
        std::to_string(shipments) + ") g;";
    ASSERT_EQ(cluster_->Sql(setup).find("ERROR"), std::string::npos);
    sign_offs_left_ = shipments;
    registry_ = dir_ + "/kodra.reg";
    ASSERT_TRUE(kodra_test::SetRegistryValues(registry_,
                                              {{"Item1", cluster_->Env("KODRA_TEST_DSN")},
                                               {"Item5", cluster_->Env("KODRA_TEST_DB_USER")},
                                               {"Item2", cluster_->Env("KODRA_TEST_DB_PASSWORD")},
                                               {"Item0", "gw"}}));
    echo_path_ = dir_ + "/peer.txt";
    echo_ = std::fopen(echo_path_.c_str(), "w");
    ASSERT_NE(echo_, nullptr);
    ledger_ = std::make_unique<EchoLedger>(echo_path_);
    kodra_sim::PeerOptions po;
    po.check_login = false;
    po.echo = echo_;
    po.answer_delay_ms = 50;  // a gateway takes a moment to answer: messages queue behind replies
    peer_ = std::make_unique<kodra_sim::GatewayPeer>(po);
    ASSERT_TRUE(peer_->Start());
    offset_ms_ = WallMs() - SteadyMs();
    StartServer();
    ASSERT_TRUE(peer_->WaitLoggedIn(60000)) << server_.Errors();
  }

  void TearDown() override {
    if (server_.pid > 0) {
      server_.Kill(SIGKILL);
      server_.Wait(10s);
    }
    peer_.reset();
    if (echo_ != nullptr) std::fclose(echo_);
    cluster_.reset();
  }

  void StartServer() {
    server_ = kodra_test::StartProcess(
        KODRA_SMSD_PATH,
        {"-f", "--registry=" + registry_, "--log=" + dir_ + "/KodraMessageLog.txt",
         "--tick-ms=" + std::to_string(kTickMs), "--db-timeout=5",
         "--gateway-port=" + std::to_string(peer_->port())},
        cluster_->ProcessEnv(), dir_ + "/server" + std::to_string(++starts_));
  }

  void Note(const std::string& what) {
    char at[32];
    std::snprintf(at, sizeof at, "  +%.1f s ", (SteadyMs() - start_ms_) / 1000.0);
    timeline_ += at + what + "\n";
  }
  // A wall-clock time as seconds since the start of the fault phase ("+12.3").
  std::string At(std::int64_t wall_ms) const {
    char at[32];
    std::snprintf(at, sizeof at, "+%.1f", (wall_ms - offset_ms_ - start_ms_) / 1000.0);
    return at;
  }
  void Violation(const std::string& kind, const std::string& example) {
    std::vector<std::string>& v = violations_[kind];
    v.push_back(example);
  }

  // ---- Traffic ----

  void NewMessage() {
    std::uniform_int_distribution<int> pick(0, 99);
    const int p = pick(traffic_rng_);
    Message m;
    const std::string n = std::to_string(messages_.size() + 1);
    if (p < 30 && sign_offs_left_ > 0) {
      const int shipment = sign_off_next_++;
      --sign_offs_left_;
      char waybill[16];
      std::snprintf(waybill, sizeof waybill, "KDS%07d", shipment);
      m.kind = Kind::kSignOff;
      m.sender = kCourier;
      m.text = std::string("!") + waybill + "=ZHANG" + n;
      m.customer = std::to_string(13700000000LL + shipment);
    } else {
      m.kind = p < 85 ? Kind::kQuery : Kind::kPlain;
      m.sender = std::to_string(13900000000LL + static_cast<long long>(messages_.size()));
      m.text = m.kind == Kind::kQuery ? std::string("?") + kQueryWaybill : "hello " + n;
    }
    messages_.push_back(std::move(m));
  }

  void NewNotice() {
    const std::string out =
        cluster_->Sql("INSERT INTO sms_notice(irid,icid,ntype,nstate,cdes,ctext) VALUES(1,1,9,0,'" +
                      std::to_string(13500000000LL + static_cast<long long>(notices_.size())) +
                      "','notice " + std::to_string(notices_.size() + 1) + "') RETURNING siid;");
    if (out.find("ERROR") == std::string::npos && std::atoi(out.c_str()) > 0) {
      notices_.push_back(std::atoi(out.c_str()));
    }
  }

  // The frames the peer received since the last call.
  void ReadFrames() {
    std::vector<kodra_sim::PeerFrame> all = peer_->Frames();
    for (std::size_t i = frames_seen_; i < all.size(); ++i) {
      const kodra_sim::PeerFrame& f = all[i];
      if (f.command == kSmsDeliverResp || f.command == kSmsActiveTestResp) {
        answers_[f.sequence] = {f.connection, f.steady_ms};
      }
      if (f.command == kSmsDeliverResp) ++delivery_acks_;
      if (f.command == kSmsTrans && f.number != 0) handovers_.push_back(f);
      if (f.command == kSmsSubmit) submits_.push_back(f);
    }
    frames_seen_ = all.size();
  }

  bool Acknowledged(std::uint32_t seq) const { return answers_.count(seq) != 0; }

  // Pushes the messages that wait, again those whose delivery was lost before its
  // acknowledgement. Only while the peer is logged in and speaks.
  void Deliver() {
    const std::int64_t now = SteadyMs();
    for (Message& m : messages_) {
      if (!m.to_push && !m.deliveries.empty()) {
        const std::uint32_t last = m.deliveries.back();
        if (Acknowledged(last)) continue;
        auto sent = ledger_->requests.find(last);
        if (sent != ledger_->requests.end()) {
          if (ledger_->connections[sent->second.connection].ended) m.to_push = true;
        } else if (now - m.pushed_ms > 3000) {
          m.to_push = true;  // never went out: there was no connection when its turn came
        }
      }
      if (!m.to_push || silent_) continue;
      std::uint32_t seq = 0;
      if (!peer_->PushDeliver(m.sender, m.text, 0, 1, &seq)) return;
      m.deliveries.push_back(seq);
      m.to_push = false;
      m.pushed_ms = now;
    }
  }

  // One round of the driver: the wire read, the server watched, messages delivered.
  void Step() {
    ledger_->Read();
    ReadFrames();
    const int status = server_.pid > 0 ? server_.Wait(0ms) : -1;
    if (status != -1) {
      Violation("the server ended on its own",
                "status " + std::to_string(status) + "; " + server_.Errors().substr(0, 300));
      Note("the server ended on its own (status " + std::to_string(status) + "): restarted");
      stops_wall_.push_back(WallMs());
      StartServer();
    }
    if (!silent_ && SteadyMs() >= next_active_ms_) {
      peer_->PushActiveTest(1);
      next_active_ms_ = SteadyMs() + 250;
    }
    Deliver();
  }

  // ---- Faults ----

  void BeginFault(Fault f) {
    std::uniform_int_distribution<int> ms(1000, 5000);
    fault_end_ms_ = SteadyMs();
    switch (f) {
      case Fault::kDbFast:
      case Fault::kDbImmediate:
        cluster_->Down(f == Fault::kDbFast ? "fast" : "immediate");
        fault_end_ms_ += ms(rng_);
        break;
      case Fault::kLinkReset:
        if (!peer_->CloseAbruptly()) Note("  (no connection to reset)");
        break;
      case Fault::kSilent:
        silent_ = true;
        peer_->SetSilent(true);
        fault_end_ms_ += 40000;
        break;
      case Fault::kStopReading:
        peer_->SetReading(false);
        fault_end_ms_ += 2 * ms(rng_);
        break;
      case Fault::kKill: {
        // Every other kill strikes right after an acknowledgement, while the server handles
        // the message it has just acknowledged.
        bool after_ack = false;
        if (std::uniform_int_distribution<int>(0, 1)(rng_) == 0 && !silent_) {
          while (peer_->WaitFrame(kSmsDeliverResp, 0)) {
          }
          NewMessage();
          Deliver();
          after_ack = peer_->WaitFrame(kSmsDeliverResp, 2000);
        }
        server_.Kill(SIGKILL);
        const std::int64_t killed = WallMs();
        if (after_ack) Note("  (right after an acknowledgement)");
        server_.Wait(10s);
        kill_wall_.push_back(killed);
        stops_wall_.push_back(killed);
        peer_->WaitDisconnected(3000);
        ledger_->Read();
        // The connections the kill cut: still open, or ended since the ledger last looked.
        for (auto& [id, c] : ledger_->connections)
          if (!c.ended || c.ended_wall >= killed - 100) c.killed = true;
        StartServer();
        break;
      }
      case Fault::kTerm: {
        // A query and a few messages just before: those read while the reply waits for the
        // gateway's answer are held when the stop comes.
        if (!silent_) {
          for (int i = 0; i < 6; ++i) NewMessage();
          Deliver();
          std::this_thread::sleep_for(30ms);
        }
        server_.Kill(SIGTERM);
        const int status = server_.Wait(30s);
        stops_wall_.push_back(WallMs());
        if (status != 0) {
          Violation("a SIGTERM did not end the server with status 0",
                    "status " + std::to_string(status) + "; " + server_.Errors().substr(0, 300));
          if (server_.pid > 0) {
            server_.Kill(SIGKILL);
            server_.Wait(10s);
          }
        }
        StartServer();
        break;
      }
      case Fault::kBurst:
        for (int i = 0; i < 200; ++i) NewMessage();
        break;
    }
  }

  void EndFault(Fault f) {
    switch (f) {
      case Fault::kDbFast:
      case Fault::kDbImmediate:
        for (int attempt = 0; attempt < 3 && !cluster_->Up(); ++attempt) {
        }
        break;
      case Fault::kSilent:
        peer_->SetSilent(false);
        silent_ = false;
        // A login that arrived while the gateway was silent waits for its answer for minutes;
        // a gateway that comes back drops such a connection (a new connection replaces it).
        if (!peer_->WaitLoggedIn(3000)) {
          const int fd = kodra_test::ConnectLoopback(peer_->port());
          std::this_thread::sleep_for(200ms);
          if (fd >= 0) ::close(fd);
        }
        break;
      case Fault::kStopReading:
        peer_->SetReading(true);
        break;
      default:
        break;
    }
  }

  // ---- The accounting ----

  // Rows of the cluster's query, split at "|"; empty when the query failed.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    const std::string out = cluster_->Sql(sql);
    if (out.find("ERROR") != std::string::npos) {
      ADD_FAILURE() << "query failed: " << sql << "\n" << out;
      return rows;
    }
    for (const std::string& line : Lines(out)) rows.push_back(Fields(line));
    return rows;
  }

  // True when a link ended or the server stopped within [from, to] (wall clock).
  bool LinkEndBetween(std::int64_t from, std::int64_t to) const {
    for (const auto& [id, c] : ledger_->connections)
      if (c.ended && c.ended_wall >= from && c.ended_wall <= to) return true;
    for (std::int64_t t : stops_wall_)
      if (t >= from && t <= to) return true;
    return false;
  }

  void Account();

  kodra_test::TempDir temp_{"chaos"};
  std::string dir_, registry_, echo_path_;
  unsigned seed_ = 0;
  // The fault schedule and the traffic draw from generators of their own, so that a seed gives
  // the same faults in the same order and the same messages whatever the timing.
  std::mt19937 rng_, traffic_rng_;
  std::unique_ptr<kodra_test::PrivateCluster> cluster_;
  std::FILE* echo_ = nullptr;
  std::unique_ptr<EchoLedger> ledger_;
  std::unique_ptr<kodra_sim::GatewayPeer> peer_;
  kodra_test::ChildProcess server_;
  int starts_ = 0;
  std::int64_t offset_ms_ = 0;  // wall clock minus steady clock
  std::int64_t start_ms_ = 0;
  std::int64_t next_active_ms_ = 0;
  std::int64_t fault_end_ms_ = 0;
  bool silent_ = false;
  int sign_off_next_ = 1, sign_offs_left_ = 0;

  std::vector<Message> messages_;
  std::vector<int> notices_;
  struct Answer {
    int connection;
    std::int64_t steady_ms;
  };
  std::map<std::uint32_t, Answer> answers_;  // DELIVER_RESP / ACTIVE_TEST_RESP by sequence
  std::vector<kodra_sim::PeerFrame> handovers_, submits_;
  std::size_t frames_seen_ = 0;
  std::size_t delivery_acks_ = 0;
  std::vector<std::int64_t> kill_wall_, stops_wall_;
  std::map<std::string, int> faults_done_;
  std::string timeline_;
  std::map<std::string, std::vector<std::string>> violations_;
  std::map<std::string, std::vector<std::string>> tolerated_;  // kind -> examples
};

void ChaosTest::Account() {
  // The ledger reads the peer's echo lines; without them every delivery would look lost.
  ASSERT_FALSE(ledger_->connections.empty() || ledger_->requests.empty())
      << "the gateway peer's echo (" << echo_path_
      << ") names no connection or no SMS_DELIVER sent: has its line format changed?";
  // What the database recorded.
  std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> recorded;
  for (const auto& r : Rows("SELECT p5, p6, (extract(epoch FROM called_at AT TIME ZONE "
                            "current_setting('TimeZone'))*1000)::bigint "
                            "FROM call_sms_receive_add ORDER BY call_id;")) {
    if (r.size() == 3) recorded[{r[0], r[1]}].push_back(std::atoll(r[2].c_str()));
  }
  std::map<int, std::vector<std::int64_t>> confirmed_at;  // siid -> cp_sms_trans_set calls
  for (const auto& r : Rows("SELECT p1, (extract(epoch FROM called_at AT TIME ZONE "
                            "current_setting('TimeZone'))*1000)::bigint "
                            "FROM call_sms_trans_set WHERE p1 > 0;")) {
    if (r.size() == 2) confirmed_at[std::atoi(r[0].c_str())].push_back(std::atoll(r[1].c_str()));
  }
  std::map<std::string, int> answered;  // destination -> SMS_SUBMITs
  for (const auto& f : submits_) ++answered[f.phone];

  // Messages.
  int deliveries = 0, acked_total = 0;
  for (const Message& m : messages_) {
    int acked = 0, maybe = 0, open = 0;
    std::string unacked;  // where the unacknowledged deliveries went
    std::int64_t first_sent = 0;
    if (!m.deliveries.empty()) {
      auto first = ledger_->requests.find(m.deliveries.front());
      if (first != ledger_->requests.end()) first_sent = first->second.wall;
    }
    for (std::uint32_t seq : m.deliveries) {
      ++deliveries;
      if (Acknowledged(seq)) {
        ++acked;
        continue;
      }
      auto sent = ledger_->requests.find(seq);
      if (sent == ledger_->requests.end()) continue;  // never went out
      const PeerConnection& c = ledger_->connections[sent->second.connection];
      if (c.Lossy()) ++maybe;
      if (!c.ended) ++open;
      unacked += "; unacknowledged on connection " + std::to_string(sent->second.connection) +
                 " (" +
                 (c.killed  ? "killed"
                  : c.ended ? c.end
                            : "open") +
                 ", delivered at " + At(sent->second.wall) + ")";
    }
    acked_total += acked;
    const auto rec = recorded.find({m.sender, m.text});
    const int records = rec == recorded.end() ? 0 : static_cast<int>(rec->second.size());
    const std::string what =
        "\"" + m.text + "\" from " + m.sender + ": " + std::to_string(m.deliveries.size()) +
        " deliveries, " + std::to_string(acked) + " acknowledged, " + std::to_string(maybe) +
        " unacknowledged on lost links, " + std::to_string(records) + " records" + unacked +
        (first_sent > 0 ? "; first delivered at " + At(first_sent) : std::string());
    if (records < acked) Violation("acknowledged message not recorded", what);
    if (records > acked + maybe + open) {
      Violation("message recorded more often than acknowledged (no lost link to explain it)", what);
    } else if (records > 1) {
      tolerated_["second record after an acknowledgement lost with the link"].push_back(what);
    }
    if (acked == 0) Violation("message never acknowledged", what);
    if (m.kind == Kind::kQuery) {
      const int n = answered[m.sender];
      if (n > records) Violation("query answered more often than recorded", what);
      if (n < records) {
        // The record closest to the missing reply: any record without one.
        bool explained = false;
        for (std::int64_t t : rec->second) explained |= LinkEndBetween(t - 2000, t + 10000);
        if (explained) {
          tolerated_["recorded query whose reply met a link end"].push_back(
              what + ", " + std::to_string(n) + " replies");
        } else {
          std::string at;
          for (std::int64_t t : rec->second) at += " " + At(t);
          Violation("recorded query not answered (no link end near it)",
                    what + " (at" + at + "), " + std::to_string(n) + " replies");
        }
      }
    }
    if (m.kind == Kind::kSignOff && answered[m.customer] > 1) {
      Violation("sign-off's customer told more than once",
                what + ", " + std::to_string(answered[m.customer]) + " replies");
    }
  }

  // Notices. A confirmation reached the server when the database recorded it, or when the
  // server answered a frame sent after it on the same connection (unless a kill came between:
  // a confirmation read and not yet recorded dies with the process).
  std::map<int, std::vector<std::pair<std::size_t, std::int64_t>>> answered_after;
  for (const auto& [seq, a] : answers_) {
    auto req = ledger_->requests.find(seq);
    if (req != ledger_->requests.end() && req->second.connection == a.connection)
      answered_after[a.connection].push_back({req->second.line, a.steady_ms + offset_ms_});
  }
  auto read_by = [&](const SentFrame& c) {
    std::int64_t best = -1;
    for (const auto& [line, at] : answered_after[c.connection])
      if (line > c.line && (best < 0 || at < best)) best = at;
    return best;
  };
  auto killed_between = [&](std::int64_t from, std::int64_t to) {
    for (std::int64_t t : kill_wall_)
      if (t >= from && t <= to) return true;
    return false;
  };
  std::map<int, std::vector<const kodra_sim::PeerFrame*>> by_siid;
  for (const auto& f : handovers_) by_siid[static_cast<int>(f.number)].push_back(&f);
  int handed = 0;
  for (int siid : notices_) {
    auto& hs = by_siid[siid];
    handed += static_cast<int>(hs.size());
    if (hs.empty()) {
      Violation("notice never handed over", "siid " + std::to_string(siid));
      continue;
    }
    // Each hand-over after the first: allowed when no earlier one was confirmed to the server.
    std::string first_why;
    int wrong = 0, allowed = 0;
    for (std::size_t i = 1; i < hs.size(); ++i) {
      const std::int64_t again = hs[i]->steady_ms + offset_ms_;
      std::string why;
      for (std::int64_t t : confirmed_at[siid])
        if (t < again) why = "its confirmation was recorded before";
      for (std::size_t j = 0; j < i && why.empty(); ++j) {
        auto c = ledger_->confirmations.find(hs[j]->sequence);
        if (c == ledger_->confirmations.end()) continue;
        const std::int64_t read = read_by(c->second);
        if (read >= 0 && read < again && !killed_between(c->second.wall, again))
          why = "the server had read the confirmation of hand-over " + std::to_string(j + 1);
      }
      if (why.empty()) {
        ++allowed;
      } else {
        if (wrong++ == 0) first_why = "hand-over " + std::to_string(i + 1) + ": " + why;
      }
    }
    if (allowed > 0)
      tolerated_["notice sent again after hand-overs never confirmed to the server"].push_back(
          "siid " + std::to_string(siid) + ": " + std::to_string(hs.size()) + " hand-overs");
    if (wrong > 0) {
      std::string times;
      for (const auto* h : hs) times += " " + At(h->steady_ms + offset_ms_);
      std::string confirmations;
      for (std::int64_t t : confirmed_at[siid]) confirmations += " " + At(t);
      Violation("confirmed notice handed over again",
                "siid " + std::to_string(siid) + ": " + std::to_string(wrong) + " of " +
                    std::to_string(hs.size()) + " hand-overs after a confirmation; " + first_why +
                    " (hand-overs at" + times + "; confirmations recorded at" + confirmations +
                    ")");
    }
  }

  std::map<int, int> kinds;
  for (const Message& m : messages_) ++kinds[static_cast<int>(m.kind)];
  std::string faults;
  for (const auto& [name, n] : faults_done_) faults += "\n  " + std::to_string(n) + " x " + name;
  std::printf(
      "chaos: seed %u; faults:%s\ntimeline:\n%s"
      "chaos: %zu messages (%d queries, %d sign-offs, %d others) in %d deliveries, %d "
      "acknowledged; %zu notices in %d hand-overs; %zu replies\n",
      seed_, faults.c_str(), timeline_.c_str(), messages_.size(), kinds[0], kinds[1], kinds[2],
      deliveries, acked_total, notices_.size(), handed, submits_.size());
  for (const auto& [what, examples] : tolerated_) {
    std::printf("chaos: allowed: %zu x %s\n", examples.size(), what.c_str());
    for (std::size_t k = 0; k < examples.size() && k < 2; ++k)
      std::printf("    %s\n", examples[k].c_str());
  }
}

TEST_F(ChaosTest, EveryAcknowledgedMessageIsRecordedOnceAndNoConfirmedNoticeIsSentTwice) {
  const int seconds = EnvInt("KODRA_CHAOS_SECONDS", 65);
  start_ms_ = SteadyMs();
  const std::int64_t chaos_end = start_ms_ + seconds * 1000LL;
  std::vector<Fault> bag;
  bool fault_active = false;
  Fault active = Fault::kBurst;
  std::uniform_int_distribution<int> gap(2000, 6000);
  std::int64_t next_fault = SteadyMs() + gap(rng_);
  std::int64_t next_message = 0, next_notice = 0;

  while (SteadyMs() < chaos_end || fault_active) {
    const std::int64_t now = SteadyMs();
    if (now < chaos_end && now >= next_message) {
      NewMessage();
      next_message = now + 150;
    }
    if (now < chaos_end && now >= next_notice) {
      NewNotice();
      next_notice = now + 400;
    }
    if (fault_active && now >= fault_end_ms_) {
      EndFault(active);
      Note("end of " + std::string(FaultName(active)));
      fault_active = false;
      next_fault = SteadyMs() + gap(rng_);
    }
    if (!fault_active && now < chaos_end && now >= next_fault) {
      if (bag.empty()) {
        bag = {Fault::kDbFast,      Fault::kDbImmediate, Fault::kLinkReset, Fault::kSilent,
               Fault::kStopReading, Fault::kKill,        Fault::kTerm,      Fault::kBurst};
        std::shuffle(bag.begin(), bag.end(), rng_);
      }
      active = bag.back();
      bag.pop_back();
      // Longer faults only when the run has room for them to end.
      if (active == Fault::kSilent && now + 40000 > chaos_end + 10000) {
        active = Fault::kLinkReset;
      }
      Note(FaultName(active));
      ++faults_done_[FaultName(active)];
      BeginFault(active);
      fault_active = true;
    }
    Step();
    std::this_thread::sleep_for(20ms);
  }

  // Settling: no new traffic and no faults; every message acknowledged, every notice handed
  // over and confirmed, then a few quiet seconds for the last replies.
  // A server still working through a backlog (a burst, the messages of a silence) is given
  // the time it takes: settling ends once nothing has moved for 15 s, or after 2 minutes.
  Note("settling");
  const std::int64_t settle_end = SteadyMs() + 120000;
  std::int64_t quiet_since = -1, moved_ms = SteadyMs();
  std::size_t moved = 0;
  while (SteadyMs() < settle_end && SteadyMs() - moved_ms < 15000) {
    Step();
    // Acknowledgements, replies and hand-overs.
    if (delivery_acks_ + submits_.size() + handovers_.size() != moved) {
      moved = delivery_acks_ + submits_.size() + handovers_.size();
      moved_ms = SteadyMs();
    }
    bool done = std::all_of(messages_.begin(), messages_.end(), [&](const Message& m) {
      return !m.deliveries.empty() && Acknowledged(m.deliveries.back());
    });
    // Acknowledged messages kept in the server's spool while the database was away are
    // recorded when it drains the spool: wait for a record of each.
    if (done) {
      done = cluster_->Sql("SELECT count(DISTINCT (p5, p6)) FROM call_sms_receive_add") ==
             std::to_string(messages_.size());
    }
    if (done) {
      const std::string waiting = cluster_->Sql("SELECT count(*) FROM sms_notice WHERE nstate=0");
      done = waiting == "0";
    }
    if (done && quiet_since < 0) quiet_since = SteadyMs();
    if (!done) quiet_since = -1;
    if (quiet_since >= 0 && SteadyMs() - quiet_since > 3000) break;
    std::this_thread::sleep_for(50ms);
  }
  Note("accounting");
  ledger_->Read();
  ReadFrames();
  const bool alive = server_.pid > 0 && server_.Wait(0ms) == -1;
  if (!alive) Violation("the server is not alive at the end", server_.Errors().substr(0, 300));
  Account();

  std::string report;
  for (const auto& [kind, examples] : violations_) {
    report += "chaos: violation: " + std::to_string(examples.size()) + " x " + kind + "\n";
    for (std::size_t i = 0; i < examples.size() && i < 3; ++i)
      report += "    " + examples[i] + "\n";
  }
  if (!report.empty()) {
    // The server's own account of the end of the run: its log without the tick and frame lines.
    std::string tail;
    for (const std::string& line :
         Lines(kodra_test::ReadWholeFile(dir_ + "/KodraMessageLog.txt"))) {
      if (line.find(",DB(") == std::string::npos && line.find("]...") == std::string::npos)
        tail += "    " + line + "\n";
    }
    const std::size_t keep = tail.size() > 3000 ? tail.find('\n', tail.size() - 3000) + 1 : 0;
    std::printf("chaos: the end of the server's log:\n%s", tail.substr(keep).c_str());
  }
  std::printf("%s", report.empty() ? "chaos: no violation\n" : report.c_str());
  EXPECT_TRUE(violations_.empty())
      << "seed " << seed_ << " (KODRA_CHAOS_SEED=" << seed_ << " runs these faults again)\n"
      << report;
  if (alive) {
    server_.Kill(SIGTERM);
    EXPECT_EQ(server_.Wait(30s), 0) << server_.Errors();
  }
}

}  // namespace
