// The server as a process in the situations production brings: a second instance, a log that
// cannot be written, registry values that cannot be decoded.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/frames.h"
#include "gateway_peer.h"
#include "private_cluster.h"
#include "server_process.h"
#include "service/registry.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using kodra_test::ChildProcess;
using kodra_test::NoonZone;
using kodra_test::ReadWholeFile;
using kodra_test::WaitForText;

// The line --check gives about the server holding the lock file beside `registry`.
std::string CheckLockLine(const std::string& registry, const std::vector<std::string>& env,
                          const std::string& stem) {
  ChildProcess check =
      kodra_test::StartProcess(KODRA_SMSD_PATH, {"--check", "--registry=" + registry}, env, stem);
  check.Wait(30s);
  std::istringstream out(ReadWholeFile(check.out_path));
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("server on this machine: ", 0) == 0) return line;
  }
  return "";
}

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    registry_ = dir_ + "/kodra.reg";
    log_ = dir_ + "/KodraMessageLog.txt";
    // A data source that does not exist: these runs never reach a database.
    WriteRegistry({{"Item1", "no_such_dsn"}});
  }
  // Writes the registry file with `values` scrambled, then the raw `extra` lines.
  void WriteRegistry(const std::vector<std::pair<std::string, std::string>>& values,
                     const std::string& extra = "") {
    ::unlink(registry_.c_str());
    auto all = values;
    if (all.empty()) all.push_back({"Item1", "no_such_dsn"});
    ASSERT_TRUE(kodra_test::SetRegistryValues(registry_, all, extra)) << registry_;
  }
  ChildProcess Start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--registry=" + registry_, "--tick-ms=50"});
    if (std::none_of(args.begin(), args.end(), [](auto& a) { return a.rfind("--log=", 0) == 0; }))
      args.push_back("--log=" + log_);
    return kodra_test::StartProcess(KODRA_SMSD_PATH, args, {},
                                    dir_ + "/run" + std::to_string(++runs_));
  }
  kodra_test::TempDir temp_{"survival"};
  std::string dir_, registry_, log_;
  int runs_ = 0;
};

TEST_F(ServerProcessTest, ASecondInstanceNamesTheHolderAndTheLockGoesWithTheProcess) {
  ChildProcess first = Start({"-f"});
  ASSERT_TRUE(WaitForText(log_, "15,DB(F)", 10s)) << first.Errors();
  EXPECT_EQ(ReadWholeFile(registry_ + ".lock"), std::to_string(first.pid) + "\n");
  // Without a standby group the check names the holder only; it locks and writes nothing.
  const std::string lock_line = "server on this machine: ok (process " + std::to_string(first.pid) +
                                " holds the lock file " + registry_ + ".lock)";
  EXPECT_EQ(CheckLockLine(registry_, {}, dir_ + "/check1"), lock_line);
  EXPECT_EQ(ReadWholeFile(registry_ + ".lock"), std::to_string(first.pid) + "\n");
  std::string log_before = ReadWholeFile(log_);

  struct {
    std::vector<std::string> args;
  } seconds[] = {{{"-f"}}, {{"-d"}}, {{"-f", "--log=" + dir_ + "/other.txt"}}};
  for (auto& s : seconds) {
    SCOPED_TRACE(s.args.back());
    ChildProcess second = Start(s.args);
    EXPECT_EQ(second.Wait(10s), 4);
    std::string err = second.Errors();
    EXPECT_NE(err.find("another instance (process " + std::to_string(first.pid) +
                       ") holds the lock file " + registry_ + ".lock"),
              std::string::npos)
        << err;
  }
  // The second instances wrote no log line, connected nothing, created no other log.
  std::this_thread::sleep_for(100ms);
  std::string log_after = ReadWholeFile(log_);
  EXPECT_EQ(log_after.find("InitInstance() ok.", log_before.size()), std::string::npos);
  EXPECT_NE(::access((dir_ + "/other.txt").c_str(), F_OK), 0);

  // A crash leaves no stale lock: the next instance starts.
  first.Kill(SIGKILL);
  first.Wait(5s);
  EXPECT_EQ(CheckLockLine(registry_, {}, dir_ + "/check2"),
            "server on this machine: ok (no server holds the lock file " + registry_ + ".lock)");
  std::string other_lock = dir_ + "/elsewhere.lock";
  ChildProcess next = Start({"-f"});
  ASSERT_TRUE(WaitForText(registry_ + ".lock", std::to_string(next.pid), 10s));
  // --lock-file names another lock: a server with it does not collide with this one.
  ChildProcess beside = Start({"-f", "--lock-file=" + other_lock, "--log=" + dir_ + "/b.txt"});
  ASSERT_TRUE(WaitForText(dir_ + "/b.txt", "15,DB(F)", 10s)) << beside.Errors();
  EXPECT_EQ(ReadWholeFile(other_lock), std::to_string(beside.pid) + "\n");
  next.Kill(SIGTERM);
  beside.Kill(SIGTERM);
  EXPECT_EQ(next.Wait(5s), 0);
  EXPECT_EQ(beside.Wait(5s), 0);
}

TEST_F(ServerProcessTest, StartUpRefusalsNameTheirCauseAndHaveTheirOwnStatus) {
  ::mkdir((dir_ + "/ro").c_str(), 0555);
  bool root = ::geteuid() == 0;
  std::string too_long = "\"Item2\"=hex:aa";  // 129 bytes, one more than a scrambled value
  for (int i = 1; i < 129; ++i) too_long += ",aa";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> values;
    std::string extra;
    std::string log;
    int status;
    std::string error;
  } cases[] = {
      {"log folder missing",
       {},
       "",
       dir_ + "/none/log.txt",
       5,
       "kodra-smsd: cannot open the log file " + dir_ + "/none/log.txt: No such file or directory"},
      {"value not scrambled",
       {{"Item1", "dsn"}},
       "\"Item5\"=\"sa\"\r\n",
       log_,
       2,
       "registry value Item5 in " + registry_ + " cannot be decoded"},
      {"value too long to be scrambled",
       {},
       too_long + "\r\n",
       log_,
       2,
       "registry value Item2 in " + registry_ + " cannot be decoded: it is longer than 128"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (!root) {
    all.push_back({"log folder read-only",
                   {},
                   "",
                   dir_ + "/ro/log.txt",
                   5,
                   "cannot open the log file " + dir_ + "/ro/log.txt: Permission denied"});
  }
  for (auto& c : all) {
    SCOPED_TRACE(c.what);
    WriteRegistry(c.values, c.extra);
    ChildProcess run = Start({"-f", "--log=" + c.log});
    EXPECT_EQ(run.Wait(10s), c.status);
    std::string err = run.Errors();
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(::access(log_.c_str(), F_OK), 0);  // nothing started, nothing logged
  }
}

// Counts the status lines ("N,DB(x)") in the log.
int TickLines(const std::string& log) {
  int n = 0;
  for (std::size_t at = log.find(",DB("); at != std::string::npos; at = log.find(",DB(", at + 1))
    ++n;
  return n;
}

// The server against a cluster of the test's own and the gateway peer; the database can be
// stopped and started under it.
class OutageTest : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    setenv("TZ", NoonZone().c_str(), 1);
    tzset();
    cluster_ = std::make_unique<kodra_test::PrivateCluster>(dir_ + "/pg");
    ASSERT_TRUE(cluster_->Up());
    ASSERT_EQ(cluster_
                  ->Sql("SELECT dbo.kodra_test_reset();"
                        "INSERT INTO sms_set(iid,cvalue) VALUES(0,E'acct\\n127.0.0.1\\n'),"
                        "(9,'no waybill [{\xe8\xbf\x90\xe5\x8d\x95\xe5\x8f\xb7}]');")
                  .find("ERROR"),
              std::string::npos);
    WriteRegistry({{"Item1", cluster_->Env("KODRA_TEST_DSN")},
                   {"Item5", cluster_->Env("KODRA_TEST_DB_USER")},
                   {"Item2", cluster_->Env("KODRA_TEST_DB_PASSWORD")},
                   {"Item0", "gw"}});
    kodra_sim::PeerOptions po;
    po.check_login = false;
    peer_ = std::make_unique<kodra_sim::GatewayPeer>(po);
    ASSERT_TRUE(peer_->Start());
  }
  void TearDown() override {
    peer_.reset();
    cluster_.reset();
  }
  ChildProcess StartServer(int tick_ms, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-f", "--registry=" + registry_, "--log=" + log_,
                                     "--tick-ms=" + std::to_string(tick_ms),
                                     "--gateway-port=" + std::to_string(peer_->port())};
    args.insert(args.end(), more.begin(), more.end());
    return kodra_test::StartProcess(KODRA_SMSD_PATH, args, cluster_->ProcessEnv(),
                                    dir_ + "/server" + std::to_string(++runs_));
  }
  // Adds a waiting notice; returns its siid.
  int AddNotice(const std::string& phone, const std::string& text) {
    std::string out =
        cluster_->Sql("INSERT INTO sms_notice(irid,icid,ntype,nstate,cdes,ctext) VALUES(1,1,9,0,'" +
                      phone + "','" + text + "') RETURNING siid;");
    return std::atoi(out.c_str());
  }
  // Waits for the SMS_TRANS that hands over notice `siid`; its arrival time or -1.
  std::int64_t WaitNoticeSent(int siid, int timeout_ms) {
    std::int64_t end = kodra_test::SteadyMs() + timeout_ms;
    do {
      for (const auto& f : peer_->Frames()) {
        if (f.command == kSmsTrans && static_cast<int>(f.number) == siid) return f.steady_ms;
      }
      std::this_thread::sleep_for(5ms);
    } while (kodra_test::SteadyMs() < end);
    return -1;
  }
  int SentCount(int siid) {
    int n = 0;
    for (const auto& f : peer_->Frames())
      n += f.command == kSmsTrans && static_cast<int>(f.number) == siid;
    return n;
  }
  std::unique_ptr<kodra_test::PrivateCluster> cluster_;
  std::unique_ptr<kodra_sim::GatewayPeer> peer_;
};

TEST_F(OutageTest, AfterADatabaseRestartNoticesResumeAndTheOutagesMessageIsAnsweredOnce) {
  constexpr int kTick = 200;
  int first = AddNotice("13900000001", "before");
  ChildProcess server = StartServer(kTick);
  ASSERT_TRUE(peer_->WaitLoggedIn(15000)) << server.Errors();
  ASSERT_GT(WaitNoticeSent(first, 15000), 0) << ReadWholeFile(log_);

  cluster_->Down();
  ASSERT_TRUE(WaitForText(log_, ",DB(F)", 20s)) << ReadWholeFile(log_);
  // A message during the outage: acknowledged, kept in the spool.
  const std::string sender = "13911112222";
  std::uint32_t seq = 0;
  ASSERT_TRUE(peer_->PushDeliver(sender, "?KD404", 0, 7, &seq));
  ASSERT_TRUE(peer_->WaitFrame(kSmsDeliverResp, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kTick));

  ASSERT_TRUE(cluster_->Up());
  std::int64_t back = kodra_test::SteadyMs();
  int second = AddNotice("13900000002", "after");
  std::int64_t sent = -1, recorded = -1;
  while (kodra_test::SteadyMs() < back + 30000 && (sent < 0 || recorded < 0)) {
    if (recorded < 0 && cluster_->Sql("SELECT count(*) FROM call_sms_receive_add WHERE p5='" +
                                      sender + "'") == "1") {
      recorded = kodra_test::SteadyMs();
    }
    if (sent < 0) sent = WaitNoticeSent(second, 0);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(sent, 0) << ReadWholeFile(log_);
  ASSERT_GT(recorded, 0) << ReadWholeFile(log_);
  kodra_sim::PeerFrame reply;
  ASSERT_TRUE(peer_->WaitFrame(kSmsSubmit, 10000, &reply));
  EXPECT_EQ(reply.phone, sender);
  // A few more ticks: nothing twice.
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * kTick));
  EXPECT_EQ(cluster_->Sql("SELECT count(*) FROM call_sms_receive_add WHERE p5='" + sender + "'"),
            "1");
  EXPECT_EQ(cluster_->Sql("SELECT count(*) FROM call_sms_send_add WHERE p4='" + sender + "'"), "1");
  EXPECT_EQ(peer_->Count(kSmsSubmit), 1);
  EXPECT_EQ(SentCount(first), 1);
  EXPECT_EQ(SentCount(second), 1);
  EXPECT_EQ(peer_->AcceptedLogins(), 1);  // the link was not dropped for the outage
  std::printf(
      "figure: tick %d ms: database back -> first notice sent %lld ms (%.1f ticks), "
      "-> spooled message recorded %lld ms (%.1f ticks)\n",
      kTick, static_cast<long long>(sent - back), (sent - back) / double(kTick),
      static_cast<long long>(recorded - back), (recorded - back) / double(kTick));
  // On which tick after the reconnect (the last DB(F) tick) each went out, from the log.
  std::string log = ReadWholeFile(log_);
  std::size_t reconnect = log.rfind(",DB(F)");
  auto ticks_until = [&](const char* what) {
    std::size_t at = log.find(what, reconnect);
    if (at == std::string::npos) return -1;
    return TickLines(log.substr(reconnect + 1, at - reconnect - 1));
  };
  int notice_tick = ticks_until("...SMS_TRANS_RESP"),
      reply_tick = ticks_until("...SMS_SUBMIT_RESP");
  EXPECT_GE(notice_tick, 1);
  EXPECT_LE(notice_tick, 2);
  EXPECT_GE(reply_tick, 1);
  EXPECT_LE(reply_tick, 2);
  std::printf(
      "figure: after the reconnect tick, the notice went on tick %d and the spooled "
      "message was answered on tick %d\n",
      notice_tick, reply_tick);
  server.Kill(SIGTERM);
  EXPECT_EQ(server.Wait(10s), 0);
}

// SIGKILL during a reply's wait (messages read meanwhile are held, not yet acknowledged),
// then SIGKILL with a message in the spool file; after the restarts every message the gateway
// saw acknowledged is recorded exactly once, and none that it did not.
TEST_F(OutageTest,
       KilledDuringAReplysWaitAndWithASpooledMessageEveryAcknowledgedOneIsRecordedOnce) {
  constexpr int kTick = 200;
  std::map<std::uint32_t, std::string> pushed;  // sequence -> sender
  auto push = [&](const std::string& sender, const std::string& text) {
    std::uint32_t seq = 0;
    ASSERT_TRUE(peer_->PushDeliver(sender, text, 0, 1, &seq));
    pushed[seq] = sender;
  };
  auto wait_logins = [&](int n) {
    for (int i = 0; i < 3000 && peer_->AcceptedLogins() < n; ++i) std::this_thread::sleep_for(5ms);
    return peer_->AcceptedLogins() >= n;
  };
  auto recorded = [&](const std::string& sender) {
    return cluster_->Sql("SELECT count(*) FROM call_sms_receive_add WHERE p5='" + sender + "'");
  };

  ChildProcess first = StartServer(kTick);
  ASSERT_TRUE(wait_logins(1)) << first.Errors();
  peer_->SetAnswerDelayMs(5000);  // the reply's wait runs its full length
  push("13922220000", "?KD404");
  ASSERT_TRUE(peer_->WaitFrame(kSmsSubmit, 10000)) << ReadWholeFile(log_);
  for (int i = 0; i < 10; ++i) push("1392222001" + std::to_string(i), "held " + std::to_string(i));
  std::this_thread::sleep_for(400ms);
  first.Kill(SIGKILL);
  first.Wait(5s);
  EXPECT_EQ(CheckLockLine(registry_, {}, dir_ + "/check2"),
            "server on this machine: ok (no server holds the lock file " + registry_ + ".lock)");
  peer_->SetAnswerDelayMs(0);

  ChildProcess second = StartServer(kTick);
  ASSERT_TRUE(wait_logins(2)) << second.Errors();
  cluster_->Down();
  ASSERT_TRUE(WaitForText(log_, ",DB(F)", 20s)) << ReadWholeFile(log_);
  push("13933330000", "spooled");
  ASSERT_TRUE(WaitForText(dir_ + "/KodraMessageSpool.dat", "M ", 5s)) << ReadWholeFile(log_);
  second.Kill(SIGKILL);
  second.Wait(5s);

  ASSERT_TRUE(cluster_->Up());
  ChildProcess third = StartServer(kTick);
  ASSERT_TRUE(wait_logins(3)) << third.Errors();
  std::set<std::uint32_t> acked;
  for (const auto& f : peer_->Frames())
    if (f.command == kSmsDeliverResp) acked.insert(f.sequence);
  ASSERT_TRUE(acked.count(pushed.begin()->first));   // the query
  ASSERT_TRUE(acked.count(pushed.rbegin()->first));  // the spooled one
  for (int i = 0; i < 2000 && recorded("13933330000") != "1"; ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * kTick));
  int lost = 0, twice = 0;
  for (const auto& [seq, sender] : pushed) {
    SCOPED_TRACE(sender);
    const std::string n = recorded(sender);
    EXPECT_EQ(n, acked.count(seq) ? "1" : "0") << ReadWholeFile(log_);
    lost += acked.count(seq) && n == "0";
    twice += n != "0" && n != "1";
  }
  EXPECT_EQ(ReadWholeFile(dir_ + "/KodraMessageSpool.dat"), "");
  std::printf(
      "figure: kill runs: %zu of %zu pushed messages acknowledged, %d lost, %d recorded twice\n",
      acked.size(), pushed.size(), lost, twice);
  third.Kill(SIGTERM);
  EXPECT_EQ(third.Wait(10s), 0) << third.Errors();
}

TEST_F(OutageTest, AStatementBlockedByALockTimesOutTheLoopGoesOnAndAStopIsPrompt) {
  constexpr int kTick = 200, kLimit = 2;
  ChildProcess server = StartServer(kTick, {"--db-timeout=" + std::to_string(kLimit)});
  ASSERT_TRUE(peer_->WaitLoggedIn(15000)) << server.Errors();
  ASSERT_TRUE(WaitForText(log_, "20,DB(T)", 15s));
  // Another session holds the notice table for longer than the test runs.
  std::thread locker([this] {
    cluster_->Sql("BEGIN; LOCK TABLE sms_notice IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(20);");
  });
  std::this_thread::sleep_for(500ms);
  int before = TickLines(ReadWholeFile(log_));
  std::this_thread::sleep_for(std::chrono::seconds(3 * kLimit));
  int during = TickLines(ReadWholeFile(log_)) - before;
  // Each blocked queue statement ends at the limit, so the loop makes at least one tick per
  // limit (plus the tick).
  EXPECT_GE(during, 2) << ReadWholeFile(log_);
  std::int64_t asked = kodra_test::SteadyMs();
  server.Kill(SIGTERM);
  int status = server.Wait(20s);
  std::int64_t took = kodra_test::SteadyMs() - asked;
  cluster_->Sql(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(20)%' "
      "AND pid<>pg_backend_pid();");
  locker.join();
  EXPECT_EQ(status, 0);
  EXPECT_LE(took, kTick + kLimit * 1000 + 1500);
  std::printf(
      "figure: stop with a blocked statement (limit %d s, tick %d ms): %lld ms; %d ticks "
      "in %d s while blocked\n",
      kLimit, kTick, static_cast<long long>(took), during, 3 * kLimit);
}

TEST_F(OutageTest, AStopDuringALoginThatIsNeverAnsweredIsPrompt) {
  peer_->SetSilent(true);  // accepts the connection, never answers the login
  ChildProcess server = StartServer(200);
  // The login frame arrived: the server now waits for its answer.
  ASSERT_TRUE(peer_->WaitFrame(kSmsConnect, 15000)) << server.Errors();
  std::this_thread::sleep_for(500ms);
  std::int64_t asked = kodra_test::SteadyMs();
  server.Kill(SIGTERM);
  int status = server.Wait(15s);
  std::int64_t took = kodra_test::SteadyMs() - asked;
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 11000);  // the stop-pending wait hint
  std::printf("figure: stop during an unanswered login: %lld ms\n", static_cast<long long>(took));
}

// Two servers in one standby group against one database and one gateway peer.
class StandbyTest : public OutageTest {
 protected:
  // `gateway` is the peer this member logs in to (the test's one peer when null).
  ChildProcess StartMember(int tick_ms, const std::string& name, std::vector<std::string> more = {},
                           kodra_sim::GatewayPeer* gateway = nullptr) {
    if (gateway == nullptr) gateway = peer_.get();
    // Each machine of the pair has its own registry file (and so its own instance lock), log
    // and spool.
    std::string folder = dir_ + "/" + name;
    ::mkdir(folder.c_str(), 0755);
    std::string registry = folder + "/kodra.reg";
    std::ofstream(registry, std::ios::binary | std::ios::trunc) << ReadWholeFile(registry_);
    std::vector<std::string> args = {"-f",
                                     "--registry=" + registry,
                                     "--log=" + folder + "/log.txt",
                                     "--tick-ms=" + std::to_string(tick_ms),
                                     "--gateway-port=" + std::to_string(gateway->port()),
                                     "--standby-group=pair-" + std::to_string(::getpid())};
    args.insert(args.end(), more.begin(), more.end());
    return kodra_test::StartProcess(KODRA_SMSD_PATH, args, cluster_->ProcessEnv(),
                                    folder + "/run" + std::to_string(++runs_));
  }
  // The log's lines other than the tick and frame lines, at most the last 4000 bytes of them.
  static std::string Tail(const std::string& text) {
    std::string kept;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(",DB(") == std::string::npos && line.find("]...SMS_") == std::string::npos)
        kept += line + "\n";
    }
    return kept.size() > 4000 ? kept.substr(kept.size() - 4000) : kept;
  }
  std::string LogOf(const std::string& name) {
    return ReadWholeFile(dir_ + "/" + name + "/log.txt");
  }
  // The backend process that holds the group's lock, or "".
  std::string LeaseBackend() {
    return cluster_->Sql("SELECT pid FROM pg_locks WHERE locktype='advisory' AND granted LIMIT 1");
  }
  // siid -> times it was handed over (SMS_TRANS frames with that siid).
  std::map<int, int> HandOvers() {
    std::map<int, int> n;
    for (const auto& f : peer_->Frames())
      if (f.command == kSmsTrans && f.number != 0) ++n[static_cast<int>(f.number)];
    return n;
  }
};

TEST_F(StandbyTest, OnlyOneOfTwoLogsInAndAKillHandsOverWithinAFewTicks) {
  for (int tick : {20, 5000}) {
    SCOPED_TRACE(tick);
    peer_->ClearFrames();
    int logins_before = peer_->AcceptedLogins();
    // The takeover waits a tick plus the statement time limit (the fencing of the pair).
    const std::vector<std::string> limit = {"--db-timeout=1"};
    ChildProcess a = StartMember(tick, "a" + std::to_string(tick), limit);
    ASSERT_TRUE(peer_->WaitLoggedIn(30000)) << a.Errors();
    ChildProcess b = StartMember(tick, "b" + std::to_string(tick), limit);
    ASSERT_TRUE(WaitForText(dir_ + "/b" + std::to_string(tick) + "/log.txt",
                            "this server is standby since", 30s));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(3 * tick, 500)));
    EXPECT_EQ(peer_->AcceptedLogins(), logins_before + 1);
    EXPECT_EQ(LogOf("b" + std::to_string(tick)).find("Begin running..."), std::string::npos);
    // A check beside each sees its server and role in the lock file.
    for (auto [name, pid, role] :
         {std::tuple{"a", a.pid, "active since "}, std::tuple{"b", b.pid, "standby since "}}) {
      std::string folder = dir_ + "/" + name + std::to_string(tick);
      std::string line =
          CheckLockLine(folder + "/kodra.reg", cluster_->ProcessEnv(), folder + "/check");
      EXPECT_NE(line.find("(process " + std::to_string(pid) + " holds the lock file " + folder +
                          "/kodra.reg.lock, " + role + "20"),
                std::string::npos)
          << line;
    }

    // The active one is frozen, a notice waits, then the active one dies.
    std::string holder = LeaseBackend();
    ASSERT_FALSE(holder.empty());
    a.Kill(SIGSTOP);
    int siid = AddNotice("13900000009", "after the kill");
    a.Kill(SIGKILL);
    std::int64_t killed = kodra_test::SteadyMs();
    a.Wait(5s);
    // The lock goes with the session, which the database ends when the socket closes.
    std::int64_t released = -1;
    while (released < 0 && kodra_test::SteadyMs() < killed + 10000) {
      if (cluster_->Sql("SELECT count(*) FROM pg_locks WHERE locktype='advisory' AND pid=" +
                        holder) == "0")
        released = kodra_test::SteadyMs();
    }
    ASSERT_GT(released, 0);
    std::int64_t sent = WaitNoticeSent(siid, 20 * std::max(tick, 500) + 20000);
    ASSERT_GT(sent, 0) << LogOf("b" + std::to_string(tick));
    EXPECT_EQ(peer_->AcceptedLogins(), logins_before + 2);
    EXPECT_EQ(SentCount(siid), 1);
    std::printf(
        "figure: takeover at a %d ms tick: lock released within %lld ms of the kill; "
        "notice sent %lld ms after the kill (%.1f ticks)\n",
        tick, static_cast<long long>(released - killed), static_cast<long long>(sent - killed),
        (sent - killed) / double(tick));
    // The lock on the standby's next tick, the login LeaseFenceTicks ticks later (within 3
    // ticks and the limit), the notice on the tick after.
    EXPECT_LE(sent - killed, 4 * tick + 1000 + 1500);
    b.Kill(SIGTERM);
    EXPECT_EQ(b.Wait(20s), 0);
  }
}

TEST_F(StandbyTest, TenTakeoversMeanTenLoginsAndNoNoticeSentTwice) {
  constexpr int kTick = 20;
  for (int i = 0; i < 40; ++i) AddNotice("1390000" + std::to_string(1000 + i), "n");
  std::vector<ChildProcess> members;
  const std::vector<std::string> limit = {"--db-timeout=1"};  // a takeover waits ~1 s
  members.push_back(StartMember(kTick, "m0", limit));
  ASSERT_TRUE(peer_->WaitLoggedIn(30000));
  members.push_back(StartMember(kTick, "m1", limit));
  ASSERT_TRUE(WaitForText(dir_ + "/m1/log.txt", "this server is standby since", 30s));
  int active = 0;
  // Rows in state 100 at a kill, and the notice whose frame was the last one out before it
  // (handed over, its state update not yet run): the rules may send those again.
  std::set<int> in_flight;
  for (int takeover = 1; takeover <= 10; ++takeover) {
    for (int k = 0; k < 3; ++k) AddNotice("1391000" + std::to_string(takeover * 10 + k), "m");
    const int logins = peer_->AcceptedLogins();  // no login while the active one holds the lease
    members[active].Kill(SIGKILL);
    members[active].Wait(5s);
    std::istringstream rows(cluster_->Sql("SELECT siid FROM sms_notice WHERE nstate=100"));
    for (std::string row; std::getline(rows, row);) in_flight.insert(std::atoi(row.c_str()));
    int last_out = 0;
    for (const auto& f : peer_->Frames())
      if (f.command == kSmsTrans && f.number != 0) last_out = static_cast<int>(f.number);
    if (last_out != 0) in_flight.insert(last_out);
    // The other one takes over ...
    auto end = kodra_test::SteadyMs() + 20000;
    while (peer_->AcceptedLogins() == logins && kodra_test::SteadyMs() < end)
      std::this_thread::sleep_for(2ms);
    ASSERT_EQ(peer_->AcceptedLogins(), logins + 1) << "takeover " << takeover << "\n--- m0:\n"
                                                   << Tail(LogOf("m0")) << "\n--- m1:\n"
                                                   << Tail(LogOf("m1"));
    // ... and the killed one comes back as standby.
    const std::string killed = "m" + std::to_string(active);
    const std::size_t seen = LogOf(killed).size();
    members[active] = StartMember(kTick, killed, limit);
    end = kodra_test::SteadyMs() + 30000;
    while (LogOf(killed).find("this server is standby since", seen) == std::string::npos &&
           kodra_test::SteadyMs() < end)
      std::this_thread::sleep_for(5ms);
    ASSERT_NE(LogOf(killed).find("this server is standby since", seen), std::string::npos)
        << Tail(LogOf(killed));
    active = 1 - active;
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(peer_->AcceptedLogins(), 11);  // the first login and one per takeover
  for (const auto& [siid, times] : HandOvers()) {
    if (!in_flight.count(siid)) {
      EXPECT_EQ(times, 1) << "notice " << siid;
    }
  }
  std::printf(
      "figure: 10 takeovers: %d gateway logins; %zu notices in state 100 or mid-hand-over at a "
      "kill\n",
      peer_->AcceptedLogins(), in_flight.size());
}

TEST_F(StandbyTest, ALeaseSessionEndedByTheDatabaseEndsTheLinkAndTheOtherTakesOver) {
  ChildProcess a = StartMember(100, "a", {"--db-timeout=1"});
  ASSERT_TRUE(peer_->WaitLoggedIn(30000));
  ChildProcess b = StartMember(100, "b", {"--db-timeout=1"});
  ASSERT_TRUE(WaitForText(dir_ + "/b/log.txt", "this server is standby since", 30s));
  std::string backend = LeaseBackend();
  ASSERT_FALSE(backend.empty());
  std::int64_t end = 0;
  cluster_->Sql("SELECT pg_terminate_backend(" + backend + ")");
  ASSERT_TRUE(WaitForText(dir_ + "/a/log.txt", "this server is standby since", 10s)) << LogOf("a");
  // Its link ends: with SMS_TERMINATE when it noticed before the other logged in, else the
  // other's login replaced it at the peer.
  end = kodra_test::SteadyMs() + 5000;
  while (peer_->EndedConnections() < 1 && kodra_test::SteadyMs() < end)
    std::this_thread::sleep_for(2ms);
  EXPECT_GE(peer_->EndedConnections(), 1);
  ASSERT_TRUE(WaitForText(dir_ + "/b/log.txt", "this server is active since", 10s)) << LogOf("b");
  end = kodra_test::SteadyMs() + 10000;
  while (peer_->AcceptedLogins() < 2 && kodra_test::SteadyMs() < end)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(peer_->AcceptedLogins(), 2);
  a.Kill(SIGTERM);
  b.Kill(SIGTERM);
  EXPECT_EQ(a.Wait(20s), 0);
  EXPECT_EQ(b.Wait(20s), 0);
}

// The active server's lease session ended from the database side, just after the active one
// checked it: the standby gets the lock on its next tick, the old active one notices only on
// its own next tick. The new one logs in only after the old one's longest lease-check period,
// so the two are never logged in at once. Each member logs in to a gateway peer of its own.
TEST_F(StandbyTest, ALeaseEndedByTheDatabaseNeverLeavesTwoServersLoggedIn) {
  constexpr int kTick = 1000, kLimit = 2;
  kodra_sim::PeerOptions po;
  po.check_login = false;
  kodra_sim::GatewayPeer peer_b(po);
  ASSERT_TRUE(peer_b.Start());
  const std::vector<std::string> limit = {"--db-timeout=" + std::to_string(kLimit)};
  ChildProcess a = StartMember(kTick, "a", limit);
  ASSERT_TRUE(peer_->WaitLoggedIn(30000)) << LogOf("a");
  ChildProcess b = StartMember(kTick, "b", limit, &peer_b);
  ASSERT_TRUE(WaitForText(dir_ + "/b/log.txt", "this server is standby since", 30s));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kTick));
  const std::string backend = LeaseBackend();
  ASSERT_FALSE(backend.empty());
  // Right after a tick of the active one (its status line), so its next check is a tick away.
  const int ticks = TickLines(LogOf("a"));
  const std::int64_t wait_end = kodra_test::SteadyMs() + 3 * kTick;
  while (TickLines(LogOf("a")) == ticks && kodra_test::SteadyMs() < wait_end)
    std::this_thread::sleep_for(1ms);
  const std::int64_t ended = kodra_test::SteadyMs();
  cluster_->Sql("SELECT pg_terminate_backend(" + backend + ")");

  kodra_sim::PeerFrame login, farewell;
  ASSERT_TRUE(peer_b.WaitFrame(kSmsConnect, 10 * kTick + kLimit * 1000, &login))
      << Tail(LogOf("b"));
  ASSERT_TRUE(peer_->WaitFrame(kSmsTerminate, 10 * kTick, &farewell)) << Tail(LogOf("a"));
  ASSERT_TRUE(peer_b.WaitLoggedIn(5000));
  const std::int64_t overlap = farewell.steady_ms - login.steady_ms;
  const std::int64_t takeover = login.steady_ms - ended;
  std::printf(
      "figure: lease ended by the database at a %d ms tick, --db-timeout=%d: old server's link "
      "ended %lld ms after, new server logged in %lld ms after (%.1f ticks); logged in at once "
      "for %lld ms\n",
      kTick, kLimit, static_cast<long long>(farewell.steady_ms - ended),
      static_cast<long long>(takeover), takeover / double(kTick),
      static_cast<long long>(overlap > 0 ? overlap : 0));
  EXPECT_LT(overlap, 0) << "both logged in at once";
  EXPECT_LE(takeover, 3 * kTick + kLimit * 1000 + 500);
  EXPECT_EQ(peer_->AcceptedLogins() + peer_b.AcceptedLogins(), 2);
  a.Kill(SIGTERM);
  b.Kill(SIGTERM);
  EXPECT_EQ(a.Wait(20s), 0);
  EXPECT_EQ(b.Wait(20s), 0);
}

// A database restart under a pair: both pools die and both lease sessions with them. Each
// member notices with its own pool check (DB(F)), reconnects whatever its role, and exactly one
// of them is active afterwards. Each member logs in to a gateway peer of its own, so that two
// logins at once would show.
TEST_F(StandbyTest, ADatabaseRestartUnderThePairIsSeenByBothAndLeavesOneActive) {
  constexpr int kTick = 100;
  kodra_sim::PeerOptions po;
  po.check_login = false;
  kodra_sim::GatewayPeer peer_b(po);
  ASSERT_TRUE(peer_b.Start());
  ChildProcess a = StartMember(kTick, "a", {"--db-timeout=2"});
  ASSERT_TRUE(peer_->WaitLoggedIn(30000)) << LogOf("a");
  ChildProcess b = StartMember(kTick, "b", {"--db-timeout=2"}, &peer_b);
  ASSERT_TRUE(WaitForText(dir_ + "/b/log.txt", "this server is standby since", 30s));
  const std::size_t before = LogOf("b").size();
  cluster_->Down();
  auto says_after = [&](const std::string& name, const std::string& text, std::size_t from,
                        std::chrono::milliseconds limit) {
    const std::int64_t end = kodra_test::SteadyMs() + limit.count();
    for (;;) {
      std::size_t at = LogOf(name).find(text, from);
      if (at != std::string::npos) return at;
      if (kodra_test::SteadyMs() > end) return std::string::npos;
      std::this_thread::sleep_for(5ms);
    }
  };
  const std::size_t down = says_after("b", ",DB(F)", before, 10s);
  ASSERT_NE(down, std::string::npos) << Tail(LogOf("b"));
  ASSERT_TRUE(cluster_->Up());
  ASSERT_NE(says_after("b", ",DB(T)", down, 20s), std::string::npos) << Tail(LogOf("b"));
  // One of them takes the lease again and logs in; never both at once.
  const std::int64_t end = kodra_test::SteadyMs() + 30000;
  int both = 0;
  while (!peer_->LoggedIn() && !peer_b.LoggedIn() && kodra_test::SteadyMs() < end)
    std::this_thread::sleep_for(2ms);
  for (int i = 0; i < 1000; ++i) {  // 20 ticks
    both += peer_->LoggedIn() && peer_b.LoggedIn();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(both, 0);
  ASSERT_NE(peer_->LoggedIn(), peer_b.LoggedIn()) << Tail(LogOf("a")) << Tail(LogOf("b"));
  auto role = [&](const std::string& name) {
    std::string log = LogOf(name);
    std::size_t at = log.rfind("this server is ");
    return log.substr(at + 15, log.find(' ', at + 15) - at - 15);
  };
  EXPECT_NE(role("a"), role("b"));
  // The active one works on its new pool: a notice goes out once.
  kodra_sim::GatewayPeer& active = peer_->LoggedIn() ? *peer_ : peer_b;
  int siid = AddNotice("13900000011", "after the restart");
  std::int64_t sent_end = kodra_test::SteadyMs() + 20000;
  auto sent = [&] {
    int n = 0;
    for (const auto& f : active.Frames()) n += f.command == kSmsTrans && int(f.number) == siid;
    return n;
  };
  while (sent() == 0 && kodra_test::SteadyMs() < sent_end) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * kTick));
  EXPECT_EQ(sent(), 1);
  a.Kill(SIGTERM);
  b.Kill(SIGTERM);
  EXPECT_EQ(a.Wait(20s), 0);
  EXPECT_EQ(b.Wait(20s), 0);
}

TEST_F(StandbyTest, AGroupOfOneRunsAsWithoutTheOptionAndNoOptionMeansNoLeaseSession) {
  int siid = AddNotice("13900000001", "one");
  ChildProcess alone = StartMember(50, "alone", {"--db-timeout=1"});
  ASSERT_TRUE(peer_->WaitLoggedIn(30000));
  ASSERT_GT(WaitNoticeSent(siid, 10000), 0);
  EXPECT_FALSE(LeaseBackend().empty());
  std::string log = LogOf("alone");
  EXPECT_LT(log.find("this server is active since"), log.find("Begin running..."));
  alone.Kill(SIGTERM);
  EXPECT_EQ(alone.Wait(20s), 0);

  ChildProcess plain = StartServer(50);
  ASSERT_TRUE(WaitForText(log_, "20,DB(T)", 30s));
  EXPECT_EQ(LeaseBackend(), "");
  EXPECT_EQ(ReadWholeFile(log_).find("standby pair"), std::string::npos);
  plain.Kill(SIGTERM);
  EXPECT_EQ(plain.Wait(20s), 0);
}

}  // namespace
