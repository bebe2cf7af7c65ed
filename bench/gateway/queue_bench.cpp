// The outbound queue against the test database and the gateway peer, measured side by side in
// one run (median of the rounds):
//   1. 20,000 waiting notices, --notices-per-tick=50, a 100 ms tick: notices handed over per
//      second by CSmsHlpr::DoTick against a raw loop of the same steps per tick (SELECT TOP 1
//      and UPDATE as formatted text statements, SMS_TRANS written on a raw socket); the same
//      again with no pause between ticks (the work alone);
//   2. the one-notice day step: time per DoTick with the HTTP transport taking
//      every message at once, so the tick's time is its database time (the claim and the
//      mark "sent"), against the raw text statements of the same step (SELECT and UPDATE);
//      and time per DoTick over the TCP gateway link (the claim and the frame), against the
//      same raw text steps with the frame on a raw socket.
// Needs the test database: KODRA_TEST_DSN, KODRA_TEST_DB_USER, KODRA_TEST_DB_PASSWORD.
// The settled table of the one-notice day step holds ten times `notices` confirmed rows and 2,100
// waiting ones, as a server that keeps up finds it. Run: kodra_gateway_queue_bench [notices [rounds
// [steps]]]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench_database.h"
#include "db/pool.h"
#include "db/settings.h"
#include "db/statement.h"
#include "gateway/frames.h"
#include "gateway/sms_hlpr.h"
#include "gateway_peer.h"
#include "loopback.h"
#include "util/service_log.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A fixed day-time clock for the link (10:00 today, local time), so the day step runs at any
// hour of the benchmark.
std::int64_t g_dayNow = 0;
std::int64_t DayNow() {
  return g_dayNow;
}

std::string LocalText(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm local{};
  localtime_r(&tt, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

bool RunSql(const std::string& text) {
  SlotHold hold;
  return hold.ok() && ExecuteDirect(hold.slot().hdbc, text.c_str());
}

long Count(const char* where) {
  SlotHold hold;
  if (!hold.ok()) return -1;
  DbStatement st(hold.slot().hdbc);
  std::uint32_t n = 0;
  const std::string text = std::string("SELECT count(*) FROM kodra.dbo.sms_notice WHERE ") + where;
  if (!st.ok() || !st.Execute(text.c_str())) return -1;
  st.BindU32(1, &n);
  return st.Fetch() == FetchResult::kRow ? static_cast<long>(n) : -1;
}

bool Fill(int notices) {
  return RunSql("SELECT dbo.kodra_test_reset()") &&
         RunSql(
             "INSERT INTO kodra.dbo.sms_notice (ntype, nstate, ddate, cdes, ctext) "
             "SELECT 11, 0, '" +
             LocalText(g_dayNow - 60) +
             "', '138' || lpad(g::text, 8, '0'), "
             "'Your parcel ' || g::text || ' has been signed for. Thank you.' "
             "FROM generate_series(1, " +
             std::to_string(notices) + ") g") &&
         RunSql("ANALYZE kodra.dbo.sms_notice");
}

// A settled table: `settled` rows already confirmed (state 2) and `waiting` rows in state 0,
// as a server that keeps up finds it.
bool FillSettled(int settled, int waiting) {
  return Fill(settled + waiting) &&
         RunSql("UPDATE kodra.dbo.sms_notice SET nstate=2 WHERE siid<=" +
                std::to_string(settled)) &&
         RunSql("VACUUM ANALYZE kodra.dbo.sms_notice");
}

// The raw steps: the queue's day step written plainly with text statements on one slot and a
// logged-in raw socket. Returns the notices handed over in this tick.
int RawTick(int fd, int per_tick, int* last_siid, std::int32_t* seq) {
  SlotHold hold;
  if (!hold.ok()) return 0;
  DbSlot& slot = hold.slot();
  char window[32];
  const std::time_t start = static_cast<std::time_t>(g_dayNow - 86400);
  std::tm local{};
  localtime_r(&start, &local);
  std::strftime(window, sizeof window, "%Y.%m.%d %H:%M:%S", &local);
  int handed = 0;
  for (int i = 0; i < per_tick; ++i) {
    char sql[512];
    if (*last_siid > 0) {
      std::snprintf(sql, sizeof sql,
                    "SELECT TOP 1 siid,cdes,ctext,ntype FROM kodra.dbo.sms_notice WHERE nstate=0 "
                    "AND ddate>='%s' AND siid<>%d",
                    window, *last_siid);
    } else {
      std::snprintf(sql, sizeof sql,
                    "SELECT TOP 1 siid,cdes,ctext,ntype FROM kodra.dbo.sms_notice WHERE nstate=0 "
                    "AND ddate>='%s'",
                    window);
    }
    std::uint32_t siid = 0, ntype = 0;
    char cdes[32], ctext[256];
    {
      DbStatement select(slot.hdbc);
      if (!select.ok() || !select.Execute(sql)) return handed;
      select.BindU32(1, &siid);
      select.BindText(2, cdes, sizeof cdes);
      select.BindText(3, ctext, sizeof ctext);
      select.BindU32(4, &ntype);
      if (select.Fetch() != FetchResult::kRow) return handed;
    }
    *last_siid = static_cast<int>(siid);
    unsigned char frame[kTransBufferSize];
    const int n = BuildTrans(frame, ++*seq, ntype, siid, cdes, ctext);
    if (!kodra_test::SendAll(fd, frame, static_cast<std::size_t>(n))) return handed;
    std::snprintf(sql, sizeof sql,
                  "UPDATE kodra.dbo.sms_notice SET nstate=100 WHERE siid=%d AND nstate=0",
                  static_cast<int>(siid));
    DbStatement update(slot.hdbc);
    if (update.ok()) update.Execute(sql);
    ++handed;
  }
  return handed;
}

struct RunResult {
  double per_second = 0;
  double busy_ms_per_tick = 0;  // median work time of a tick that handed notices over
};

// Ticks every `tick_ms` (0: back to back) until every notice is handed over.
template <class Tick>
RunResult RunTicks(int notices, int tick_ms, Tick tick) {
  RunResult r;
  std::vector<double> busy;
  const auto start = Clock::now();
  long handed = 0;
  while (handed < notices) {
    const auto t0 = Clock::now();
    const int n = tick();
    const auto t1 = Clock::now();
    if (n <= 0) break;
    handed += n;
    busy.push_back(Ms(t0, t1));
    if (tick_ms > 0) std::this_thread::sleep_until(t0 + std::chrono::milliseconds(tick_ms));
  }
  r.per_second = handed / (Ms(start, Clock::now()) / 1000.0);
  r.busy_ms_per_tick = Median(busy);
  return r;
}

// The link's run: DoTick on a link logged in to `peer`. Each hand-over takes one sequence
// number, which counts what a tick handed over.
RunResult LinkRun(kodra_sim::GatewayPeer& peer, int notices, int per_tick, int tick_ms) {
  CSmsHlpr link;
  link.SetClock(&DayNow);
  link.SetGatewayParams("127.0.0.1", "bench", "bench-id", peer.port());
  if (link.DoConnect() != 1) {
    std::fprintf(stderr, "kodra_gateway_queue_bench: login failed\n");
    std::exit(1);
  }
  SetNoticesPerTick(per_tick);
  std::int32_t before = link.m_nSequence.load();
  RunResult r = RunTicks(notices, tick_ms, [&] {
    link.DoTick();
    const int moved = static_cast<int>(link.m_nSequence.load() - before);
    before = link.m_nSequence.load();
    return moved;  // one sequence number per hand-over (no poll while notices wait)
  });
  link.DoClose();
  SetNoticesPerTick(1);
  return r;
}

RunResult RawRun(kodra_sim::GatewayPeer& peer, int notices, int per_tick, int tick_ms) {
  const int fd = kodra_test::ConnectLoopback(peer.port());
  unsigned char login[kConnectSize];
  BuildConnect(login, 1, "bench", "127.0.0.1", "bench-id", static_cast<std::uint32_t>(g_dayNow));
  kodra_test::SendAll(fd, login, sizeof login);
  unsigned char answer[13];
  kodra_test::RecvAll(fd, answer, sizeof answer);
  // The peer's answers are read and dropped, as the link's receive thread does.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    unsigned char buf[4096];
    while (!stop.load() && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  int last = 0;
  std::int32_t seq = 1;
  RunResult r = RunTicks(notices, tick_ms, [&] { return RawTick(fd, per_tick, &last, &seq); });
  stop.store(true);
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
  return r;
}

// The HTTP transport with a provider that takes every message at once.
class AcceptingHttp : public CSmsHlpr {
 public:
  int SendViaHttpInterface(const char*, const char*) override { return 1; }
};

// Times `ticks` single-notice day steps; returns the median milliseconds per step.
template <class Step>
double TimeSteps(int ticks, Step step) {
  std::vector<double> t;
  for (int i = 0; i < ticks; ++i) {
    const auto a = Clock::now();
    step();
    t.push_back(Ms(a, Clock::now()));
  }
  return Median(t);
}

}  // namespace

int main(int argc, char** argv) {
  const int notices = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // "steps": only the one-notice day step.
  const bool steps_only = argc > 3 && std::string(argv[3]) == "steps";
  if (!UseBenchDatabase() || notices <= 0 || rounds <= 0) {
    std::fprintf(stderr,
                 "kodra_gateway_queue_bench: set KODRA_TEST_DSN, KODRA_TEST_DB_USER and "
                 "KODRA_TEST_DB_PASSWORD (usage: kodra_gateway_queue_bench [N [R]])\n");
    return 2;
  }
  SetServiceLogPath("/dev/null");
  if (!ConnectDatabase(DbConnectHooks{})) {
    std::fprintf(stderr, "kodra_gateway_queue_bench: cannot connect to the database\n");
    return 1;
  }
  {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_hour = 10;
    local.tm_min = local.tm_sec = 0;
    g_dayNow = static_cast<std::int64_t>(std::mktime(&local));
  }
  kodra_sim::PeerOptions opt;
  opt.check_login = false;
  kodra_sim::GatewayPeer peer(opt);
  if (!peer.Start()) return 1;

  std::vector<double> link_rate, raw_rate, link_busy, raw_busy, link_flat, raw_flat;
  std::vector<double> step_link, step_raw, step_link_settled, step_raw_settled, step_gateway;
  for (int round = 0; round < rounds; ++round) {
    if (!steps_only) {
      if (!Fill(notices)) return 1;
      RunResult a = LinkRun(peer, notices, 50, 100);
      if (Count("nstate=100") != notices) std::fprintf(stderr, "link: not every notice sent\n");
      if (!Fill(notices)) return 1;
      RunResult b = RawRun(peer, notices, 50, 100);
      link_rate.push_back(a.per_second);
      raw_rate.push_back(b.per_second);
      link_busy.push_back(a.busy_ms_per_tick);
      raw_busy.push_back(b.busy_ms_per_tick);

      if (!Fill(notices)) return 1;
      link_flat.push_back(LinkRun(peer, notices, 50, 0).per_second);
      if (!Fill(notices)) return 1;
      raw_flat.push_back(RawRun(peer, notices, 50, 0).per_second);
      peer.ClearFrames();
    }

    // The day step with N = 1 over the gateway link: the claim and the frame.
    {
      if (!Fill(notices)) return 1;
      CSmsHlpr link;
      link.SetClock(&DayNow);
      link.SetGatewayParams("127.0.0.1", "bench", "bench-id", peer.port());
      if (link.DoConnect() != 1) return 1;
      for (int i = 0; i < 50; ++i) link.DoTick();
      step_gateway.push_back(TimeSteps(2000, [&] { link.DoTick(); }));
      link.DoClose();
      peer.ClearFrames();
    }

    // The day step with N = 1: time per tick, the database's share of it, on the backlog of
    // waiting notices and on a settled table.
    for (int settled = 0; settled < 2; ++settled) {
      if (!(settled ? FillSettled(10 * notices, 2100) : Fill(notices))) return 1;
      AcceptingHttp http;
      http.SetClock(&DayNow);
      http.mt_iPlatform = 1;
      http.SelectTransport();
      for (int i = 0; i < 50; ++i) http.DoTick();  // warm: statements prepared, plans cached
      (settled ? step_link_settled : step_link).push_back(TimeSteps(2000, [&] { http.DoTick(); }));
      if (!(settled ? FillSettled(10 * notices, 2100) : Fill(notices))) return 1;
      int last = 0;
      std::int32_t seq = 1;
      const int sink = kodra_test::ConnectLoopback(peer.port());
      unsigned char login[kConnectSize];
      BuildConnect(login, 1, "bench", "127.0.0.1", "bench-id", 1);
      kodra_test::SendAll(sink, login, sizeof login);
      for (int i = 0; i < 50; ++i) RawTick(sink, 1, &last, &seq);
      (settled ? step_raw_settled : step_raw).push_back(TimeSteps(2000, [&] {
        RawTick(sink, 1, &last, &seq);
      }));
      ::close(sink);
    }
  }

  std::printf("queue: %d waiting notices, %d rounds (medians)\n", notices, rounds);
  if (!steps_only) {
    std::printf(
        "N=50, 100 ms tick  DoTick  %8.0f notices/s   raw loop %8.0f notices/s   ratio %.3f\n",
        Median(link_rate), Median(raw_rate), Median(link_rate) / Median(raw_rate));
    std::printf(
        "  work per tick    DoTick  %8.2f ms          raw loop %8.2f ms          ratio %.3f\n",
        Median(link_busy), Median(raw_busy), Median(link_busy) / Median(raw_busy));
    std::printf(
        "N=50, no pause     DoTick  %8.0f notices/s   raw loop %8.0f notices/s   ratio %.3f\n",
        Median(link_flat), Median(raw_flat), Median(link_flat) / Median(raw_flat));
  }
  std::printf(
      "N=1 day step, %d waiting:              DoTick %.3f ms/tick   raw text %.3f ms/tick"
      "   ratio %.3f\n",
      notices, Median(step_link), Median(step_raw), Median(step_link) / Median(step_raw));
  std::printf(
      "N=1 day step, %d settled + 2100 waiting: DoTick %.3f ms/tick   raw text %.3f "
      "ms/tick   ratio %.3f\n",
      10 * notices, Median(step_link_settled), Median(step_raw_settled),
      Median(step_link_settled) / Median(step_raw_settled));
  std::printf(
      "N=1 day step over the gateway link, %d waiting: DoTick %.3f ms/tick   raw text %.3f "
      "ms/tick   ratio %.3f\n",
      notices, Median(step_gateway), Median(step_raw), Median(step_gateway) / Median(step_raw));
  return 0;
}
