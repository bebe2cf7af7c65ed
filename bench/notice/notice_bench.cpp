// Benchmark of the sign-for job: one run over N qualifying shipments (default 20,000) against
// its floor, N single-row text inserts of the same notice rows over the same ODBC driver and
// connection (slot B of the run). Both sides are measured in the same process, alternating,
// several rounds; the medians and their ratio are printed, and the peak resident memory of the
// process over the first run (the driver's fetch of the selection dominates it: the pool's
// block-reading connection holds one block of 200 rows, whatever the data source says).
//
// Needs a database with the schema of sql/postgres: KODRA_TEST_DSN, KODRA_TEST_DB_USER and
// KODRA_TEST_DB_PASSWORD (as the tests get them, e.g. from scripts/lib/pg.sh). The tables are
// reset first (dbo.kodra_test_reset): never point it at a database whose data matters.
//
//   kodra_notice_bench [shipments] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_database.h"
#include "db/pool.h"
#include "db/settings.h"
#include "db/statement.h"
#include "notice/notice_jobs.h"
#include "notice/notice_texts.h"
#include "util/gbktext.h"
#include "util/service_log.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool Run(SQLHDBC hdbc, const char* text) {
  if (ExecuteDirect(hdbc, text)) return true;
  std::fprintf(stderr, "statement failed: %.200s\n", text);
  return false;
}

long CountNotices(SQLHDBC hdbc) {
  DbStatement st(hdbc);
  std::uint32_t n = 0;
  if (!st.ok() || !st.BindU32(1, &n) ||
      !st.Execute("SELECT count(*) FROM kodra.dbo.sms_notice WHERE ntype=11") ||
      st.Fetch() != FetchResult::kRow) {
    return -1;
  }
  return static_cast<long>(n);
}

// The insert statements of the notices the job wrote, composed the way the job composes them.
bool LoadFloorStatements(SQLHDBC hdbc, std::vector<std::string>* out) {
  DbStatement st(hdbc);
  std::uint32_t irid = 0, icid = 0;
  char cdes[64], ctext[1100];
  if (!st.ok() || !st.BindU32(1, &irid) || !st.BindU32(2, &icid) ||
      !st.BindText(3, cdes, sizeof cdes) || !st.BindText(4, ctext, sizeof ctext) ||
      !st.Execute("SELECT irid,icid,cdes,ctext FROM kodra.dbo.sms_notice WHERE ntype=11 ORDER BY "
                  "siid")) {
    return false;
  }
  char buf[kStatementBufferSize], q_cdes[128], q_text[kStatementBufferSize];
  while (st.Fetch() == FetchResult::kRow) {
    if (!SqlQuote(cdes, q_cdes) || !SqlQuote(ctext, q_text) ||
        !FormatStatement(buf, sizeof buf, kSignJob.insert, static_cast<int>(irid),
                         static_cast<int>(icid), kSignJob.notice_type, q_cdes, q_text)) {
      return false;
    }
    out->emplace_back(buf);
  }
  return true;
}

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"), or -1.
long StatusKb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::atol(line + n + 1);
  }
  std::fclose(f);
  return kb;
}

// Starts a new peak of resident memory (VmHWM) at the current size.
void ResetPeakMemory() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int shipments = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (!UseBenchDatabase()) {
    std::fprintf(stderr, "set KODRA_TEST_DSN, KODRA_TEST_DB_USER, KODRA_TEST_DB_PASSWORD\n");
    return 2;
  }
  static std::string log =
      std::string(Env("TMPDIR")[0] ? Env("TMPDIR") : "/tmp") + "/kodra_notice_bench.log";
  SetServiceLogPath(log.c_str());
  if (!ConnectDatabase(DbConnectHooks{})) {
    std::fprintf(stderr, "cannot connect to %s\n", g_szDsn);
    return 1;
  }

  // The run takes slots 0 (selection) and 1 (inserts); the floor inserts on slot 1 too.
  SQLHDBC setup = PoolSlot(2).hdbc;
  SQLHDBC insert_conn = PoolSlot(1).hdbc;
  char fill[512];
  std::snprintf(fill, sizeof fill,
                "INSERT INTO dbo.client_rec(icid,cnum,cdes,creceiver,csign,csmsnumber,cemskind,"
                "nstate,ddate,dadate) SELECT 1,'W'||g,'Beijing','Zhang San','Li Si',"
                "'139'||lpad(g::text,8,'0'),'K',3,dbo.getdate()-interval '1 hour',"
                "'2024-05-07 09:05:00' FROM generate_series(1,%d) g",
                shipments);
  if (!Run(setup, "SELECT dbo.kodra_test_reset()") ||
      !Run(setup,
           "INSERT INTO dbo.client_arc(icid,cunitname,caccount,cwechat) "
           "VALUES(1,'ACME','A-1','')") ||
      !Run(setup, "INSERT INTO dbo.ems_kind(cemskind,nsmdays,nsmsign) VALUES('K',3,1)") ||
      !Run(setup, fill) || !Run(setup, "ANALYZE")) {
    return 1;
  }

  std::vector<double> job_s, floor_s;
  long before_kb = -1, peak_kb = -1;
  std::vector<std::string> floor_statements;
  for (int round = 0; round < rounds; ++round) {
    if (!Run(setup, "TRUNCATE dbo.sms_notice")) return 1;
    if (round == 0) {
      ResetPeakMemory();
      before_kb = StatusKb("VmRSS");
    }
    auto t0 = Clock::now();
    ScanSignNotices(false);
    auto t1 = Clock::now();
    if (round == 0) peak_kb = StatusKb("VmHWM");
    const long made = CountNotices(setup);
    if (made != shipments) {
      std::fprintf(stderr, "the run made %ld notices, expected %d\n", made, shipments);
      return 1;
    }
    job_s.push_back(std::chrono::duration<double>(t1 - t0).count());
    if (floor_statements.empty() && !LoadFloorStatements(setup, &floor_statements)) return 1;

    if (!Run(setup, "TRUNCATE dbo.sms_notice")) return 1;
    t0 = Clock::now();
    for (const std::string& text : floor_statements) {
      DbStatement st(insert_conn);
      if (!st.ok() || !st.Execute(text.c_str())) {
        std::fprintf(stderr, "floor insert failed\n");
        return 1;
      }
    }
    t1 = Clock::now();
    floor_s.push_back(std::chrono::duration<double>(t1 - t0).count());
    std::printf("round %d: sign-for run %.3f s, floor %.3f s, ratio %.3f\n", round + 1,
                job_s.back(), floor_s.back(), job_s.back() / floor_s.back());
  }
  const double job = Median(job_s), floor = Median(floor_s);
  std::printf("sign-for run over %d shipments: %.3f s (%.1f us/notice)\n", shipments, job,
              job * 1e6 / shipments);
  std::printf("floor, %d single-row inserts:   %.3f s (%.1f us/insert)\n", shipments, floor,
              floor * 1e6 / shipments);
  std::printf("ratio run/floor (median of %d rounds): %.3f (goal <= 0.4)\n", rounds, job / floor);
  std::printf("peak resident memory over the first run: %.1f MB (%.1f MB before it; goal < 16)\n",
              peak_kb / 1024.0, before_kb / 1024.0);
  Run(setup, "SELECT dbo.kodra_test_reset()");
  DisconnectPool();
  FreeEnvironment();
  return 0;
}
