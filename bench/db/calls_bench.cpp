// Benchmark of the driver calls behind prepared statements: 1,000 executions each of a prepared
// SELECT with three parameters and of a prepared procedure call with one (and its result), as
// the inbound services run them (a new DbStatement on the same slot each time), counted in the
// unixODBC trace of the run: SQLPrepare, SQLBindParameter, SQLExecute and SQLExecDirect calls,
// per 1,000 executions. Driver-independent: the trace is the driver manager's, so the counts
// are what FreeTDS would receive too. Also the wall time per execution.
//
// Needs a database with the schema of sql/postgres: KODRA_TEST_DSN, KODRA_TEST_DB_USER and
// KODRA_TEST_DB_PASSWORD. Its call record table is emptied (dbo.kodra_test_reset).
//
//   kodra_db_calls_bench [executions]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "bench_database.h"
#include "db/pool.h"
#include "db/settings.h"
#include "db/statement.h"
#include "util/service_log.h"

namespace {

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

const PreparedText kLookup(
    "SELECT count(*) FROM kodra.dbo.sms_notice WHERE irid=? AND cdes=? AND ddate>=?");
const PreparedText kCall("{?=CALL kodra.dbo.cp_sms_trans_set(?)}");

// Entries of each ODBC function in a unixODBC trace file: a header line "[...][SQLName.c][n]"
// followed by a line "Entry:".
std::map<std::string, long> CountEntries(const std::string& path) {
  std::map<std::string, long> counts;
  std::ifstream in(path);
  std::string line, name;
  while (std::getline(in, line)) {
    const std::size_t dot = line.find(".c][");
    const std::size_t open = dot == std::string::npos ? dot : line.rfind('[', dot);
    if (open != std::string::npos && line.compare(open + 1, 3, "SQL") == 0) {
      name = line.substr(open + 1, dot - open - 1);
      continue;
    }
    if (!name.empty() && line.find("Entry:") != std::string::npos) ++counts[name];
    name.clear();
  }
  return counts;
}

bool Trace(SQLHDBC hdbc, const char* file, bool on) {
  if (on && !SQL_SUCCEEDED(
                SQLSetConnectAttr(hdbc, SQL_ATTR_TRACEFILE, const_cast<char*>(file), SQL_NTS))) {
    return false;
  }
  return SQL_SUCCEEDED(SQLSetConnectAttr(
      hdbc, SQL_ATTR_TRACE,
      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(on ? SQL_OPT_TRACE_ON : SQL_OPT_TRACE_OFF)),
      0));
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (!UseBenchDatabase()) {
    std::fprintf(stderr, "set KODRA_TEST_DSN, KODRA_TEST_DB_USER, KODRA_TEST_DB_PASSWORD\n");
    return 2;
  }
  const std::string dir = Env("TMPDIR")[0] ? Env("TMPDIR") : "/tmp";
  static std::string log = dir + "/kodra_db_calls_bench.log";
  SetServiceLogPath(log.c_str());
  if (!ConnectDatabase(DbConnectHooks{})) {
    std::fprintf(stderr, "cannot connect to %s\n", g_szDsn);
    return 1;
  }
  SlotHold hold;
  if (!hold.ok() || !ExecuteDirect(hold.slot().hdbc, "SELECT dbo.kodra_test_reset()")) return 1;
  const std::string trace = dir + "/kodra_db_calls_bench." + std::to_string(getpid()) + ".trace";
  if (!Trace(hold.slot().hdbc, trace.c_str(), true)) {
    std::fprintf(stderr, "the driver manager refuses the trace\n");
    return 1;
  }
  SQL_TIMESTAMP_STRUCT since = {};
  since.year = 2024;
  since.month = 5;
  since.day = 7;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "1390000%04d", i % 10000);
    DbStatement st(hold.slot(), kLookup);
    std::uint32_t count = 0;
    if (!st.ok() || !st.BindParamInt(1, i) || !st.BindParamText(2, number) ||
        !st.BindParamTimestamp(3, since) || !st.Execute() || !st.BindU32(1, &count) ||
        st.Fetch() != FetchResult::kRow) {
      std::fprintf(stderr, "lookup %d failed\n", i);
      return 1;
    }
    DbStatement call(hold.slot(), kCall);
    if (!call.ok() || !call.BindParamInt(2, i) || !call.Execute()) {
      std::fprintf(stderr, "call %d failed\n", i);
      return 1;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Trace(hold.slot().hdbc, trace.c_str(), false);
  const auto counts = CountEntries(trace);
  std::remove(trace.c_str());
  auto per = [&](const char* name) {
    const auto it = counts.find(name);
    return (it == counts.end() ? 0 : it->second) * 1000.0 / n;
  };
  std::printf(
      "%d executions each of a prepared SELECT (3 parameters) and a prepared call "
      "(1 parameter and its result), per 1,000 executions of both:\n",
      n);
  std::printf(
      "  SQLPrepare %.1f, SQLBindParameter %.1f, SQLExecute %.1f, SQLExecDirect %.1f "
      "(goal: prepares and binds once per statement and parameter, not per execution)\n",
      per("SQLPrepare"), per("SQLBindParameter"), per("SQLExecute"), per("SQLExecDirect"));
  std::printf("  wall time %.1f us per lookup and call\n", seconds * 1e6 / n);
  ExecuteDirect(hold.slot().hdbc, "SELECT dbo.kodra_test_reset()");
  return 0;
}
