// Benchmark of the queue gauges' one grouped statement (ReadQueueGauges, as the main loop runs
// it every 30 s) on a notice table of N rows (default 1,000,000): most of them long confirmed,
// spread over two years, and a few thousand waiting (within the window and older), unconfirmed
// and sent, scattered over the table. Prints the plan PostgreSQL chooses (it must use the index
// sms_notice_state_date, never a scan of the table) and the median time of the statement over
// the ODBC driver against its goal of 5 ms.
//
// Needs a database with the schema of sql/postgres: KODRA_TEST_DSN, KODRA_TEST_DB_USER and
// KODRA_TEST_DB_PASSWORD (as the tests get them, e.g. from scripts/lib/pg.sh). The tables are
// reset first and last (dbo.kodra_test_reset): never point it at a database whose data matters.
//
//   kodra_queue_gauges_bench [rows] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench_database.h"
#include "db/pool.h"
#include "db/settings.h"
#include "db/statement.h"
#include "service/queue_admin.h"
#include "util/service_log.h"

namespace {

bool Run(SQLHDBC hdbc, const std::string& text) {
  if (ExecuteDirect(hdbc, text.c_str())) return true;
  std::fprintf(stderr, "statement failed: %.200s\n", text.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 51;
  SetServiceLogPath("/dev/null");
  if (!UseBenchDatabase()) {
    std::fprintf(stderr, "set KODRA_TEST_DSN, KODRA_TEST_DB_USER, KODRA_TEST_DB_PASSWORD\n");
    return 2;
  }
  if (!ConnectDatabase(DbConnectHooks{})) {
    std::fprintf(stderr, "cannot connect to %s\n", g_szDsn);
    return 1;
  }
  SQLHDBC hdbc = PoolSlot(0).hdbc;
  const std::string n = std::to_string(rows);
  // 1 in 333 waiting in the window, 1 in 1000 waiting since before it, 1 in 500 unconfirmed,
  // 1 in 400 sent through HTTP, the rest confirmed.
  if (!Run(hdbc, "SELECT dbo.kodra_test_reset()") ||
      !Run(hdbc,
           "INSERT INTO dbo.sms_notice(irid,icid,ntype,nstate,ddate,cdes,ctext) SELECT g,1,"
           "(ARRAY[9,10,11,12,18])[1+g%5],CASE WHEN g%333=0 THEN 0 WHEN g%1000=1 THEN 0 WHEN "
           "g%500=2 THEN 100 WHEN g%400=3 THEN 1 ELSE 2 END,CASE WHEN g%333=0 THEN "
           "dbo.getdate()-(g%1440)*interval '1 minute' ELSE dbo.getdate()-interval '2 days'-"
           "(g%700)*interval '1 day' END,'13800138000','a notice text of a usual length, about "
           "sixty bytes long' FROM generate_series(1," +
               n + ") g") ||
      !Run(hdbc, "ANALYZE dbo.sms_notice")) {
    return 1;
  }

  // One run first: the first reading of freshly inserted rows also sets their hint bits (a
  // one-off cost of the bulk insert, not of the statement).
  MetricQueueCounts counts;
  if (!ReadQueueGauges(hdbc, std::time(nullptr), &counts)) {
    std::fprintf(stderr, "ReadQueueGauges failed\n");
    return 1;
  }

  // The plan, with the window start of now.
  std::time_t now = std::time(nullptr);
  std::tm start{};
  const std::time_t window = now - 86400;
  localtime_r(&window, &start);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &start);
  bool index_used = false, table_scanned = false;
  {
    DbStatement st(hdbc);
    char line[1024];
    const std::string explain =
        std::string(
            "EXPLAIN (ANALYZE) SELECT ntype,nstate,count(*),min(ddate) FROM "
            "kodra.dbo.sms_notice WHERE (nstate=0 AND ddate>='") +
        when + "') OR nstate=100 GROUP BY ntype,nstate";
    if (!st.ok() || !st.BindText(1, line, sizeof line) || !st.Execute(explain.c_str())) {
      std::fprintf(stderr, "EXPLAIN failed\n");
      return 1;
    }
    std::printf("plan at %ld rows:\n", rows);
    while (st.Fetch() == FetchResult::kRow) {
      std::printf("  %s\n", line);
      const std::string l = line;
      if (l.find("Index Scan on sms_notice_state_date") != std::string::npos ||
          l.find("Index Only Scan using sms_notice_state_date") != std::string::npos ||
          l.find("Index Scan using sms_notice_state_date") != std::string::npos) {
        index_used = true;
      }
      if (l.find("Seq Scan on sms_notice") != std::string::npos) table_scanned = true;
    }
  }

  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!ReadQueueGauges(hdbc, std::time(nullptr), &counts)) {
      std::fprintf(stderr, "ReadQueueGauges failed\n");
      return 1;
    }
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  long waiting = 0, unconfirmed = 0;
  for (std::size_t i = 0; i < kMetricNoticeCount; ++i) {
    waiting += static_cast<long>(counts.waiting[i]);
    unconfirmed += static_cast<long>(counts.unconfirmed[i]);
  }
  const double median = ms[ms.size() / 2];
  std::printf(
      "queue gauges at %ld rows (%ld waiting, %ld unconfirmed): median %.3f ms over %d rounds "
      "(min %.3f, max %.3f); goal < 5 ms: %s; index sms_notice_state_date: %s\n",
      rows, waiting, unconfirmed, median, rounds, ms.front(), ms.back(),
      median < 5.0 ? "met" : "MISSED", index_used && !table_scanned ? "used" : "NOT USED");
  Run(hdbc, "SELECT dbo.kodra_test_reset()");
  return median < 5.0 && index_used && !table_scanned ? 0 : 1;
}
