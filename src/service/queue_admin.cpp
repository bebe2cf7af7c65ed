// The queue gauges, --queue and --notice. Design: every reading goes through DbStatement, so it
// runs under the database time-out with the one TOP rewrite; the commands open one connection
// of their own from the registry's DSN, user and password, and their statements never mark
// the pool's connection as lost.
#include "service/queue_admin.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "db/pool.h"
#include "db/statement.h"
#include "gateway/queue_hours.h"
#include "inbound/inbound_spool.h"
#include "service/registry.h"
#include "util/encoding.h"
#include "util/service_log.h"

namespace {

// The date limit applies to waiting notices alone; those in state 100 are counted whatever their
// age. min(ddate) is per type, so the reader still has to find the smallest over the groups.
constexpr char kGaugeQuery[] =
    "SELECT ntype,nstate,count(*),min(ddate) FROM kodra.dbo.sms_notice WHERE (nstate=0 AND "
    "ddate>=?) OR nstate=100 GROUP BY ntype,nstate";
// The order by nstate is needed: ReportQueue starts a new line whenever the state changes and
// relies on equal states being adjacent.
constexpr char kCountQuery[] =
    "SELECT nstate,ntype,count(*) FROM kodra.dbo.sms_notice GROUP BY nstate,ntype ORDER BY "
    "nstate,ntype";
// Uses the same window condition as the gauge query, so the notice found here corresponds to the
// oldest age computed there.
constexpr char kOldestQuery[] =
    "SELECT TOP 1 siid,ddate FROM kodra.dbo.sms_notice WHERE nstate=0 AND ddate>=? ORDER BY "
    "ddate";
constexpr char kRowQuery[] =
    "SELECT ntype,nstate,cdes,ctext,ddate FROM kodra.dbo.sms_notice WHERE siid=?";
constexpr char kStateQuery[] = "SELECT nstate,ddate FROM kodra.dbo.sms_notice WHERE siid=?";
// The last placeholder is the state read earlier. If it has changed since, no row matches and
// nothing is updated.
constexpr char kSetState[] = "UPDATE kodra.dbo.sms_notice SET nstate=? WHERE siid=? AND nstate=?";
// The date is the second placeholder here, which shifts the id and the old state to positions 3
// and 4.
constexpr char kSetStateAndDate[] =
    "UPDATE kodra.dbo.sms_notice SET nstate=?,ddate=? WHERE siid=? AND nstate=?";

// A reference, not a copy: the names share their index with MetricNoticeIndex and with the gauge
// arrays.
constexpr const auto& kTypeNames = kMetricNoticeNames;

std::string TypeName(int ntype) {
  const int i = MetricNoticeIndex(ntype);
  return i >= 0 ? kTypeNames[i] : "other";
}

// Several numbers can share the default text, so callers print the number beside it.
std::string StateName(long nstate) {
  switch (nstate) {
    case 0:
      return "waiting";
    case 1:
      return "sent through the HTTP interface";
    case 100:
      return "handed to the gateway, not confirmed";
    case kNoticeDropped:
      return "taken out of the queue by an operator";
    default:
      return "set by the database";
  }
}

// Reads the database's timestamp as local time of the process, so the time zone must be in force
// before this is called. std::tm counts years from 1900 and months from 0: 5 March 2024 becomes
// 124, 2, 5.
std::time_t TimeOf(const SQL_TIMESTAMP_STRUCT& ts) {
  std::tm t{};
  t.tm_year = ts.year - 1900;
  t.tm_mon = ts.month - 1;
  t.tm_mday = ts.day;
  t.tm_hour = ts.hour;
  t.tm_min = ts.minute;
  t.tm_sec = ts.second;
  // Lets mktime work out whether daylight time applied on that date; a fixed 0 would shift summer
  // times by an hour.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// The opposite direction to TimeOf, in the same process zone, so a limit bound into a query and
// one compared in C++ mean the same moment.
SQL_TIMESTAMP_STRUCT LocalTimestamp(std::time_t when) {
  std::tm t{};
  localtime_r(&when, &t);
  return SqlTimestamp(t);
}

std::string DiagText(const DbDiagnostic& d) {
  return std::string("SQLSTATE ") + d.sqlstate + ": " + d.message;
}

std::string Utf8Of(const char* gbk) {
  // Four bytes for each input byte plus the terminator: 10 bytes of GBK get 41. A two-byte
  // character needs at most three bytes in UTF-8 here, so the buffer leaves room to spare.
  std::string out(4 * std::strlen(gbk) + 1, '\0');
  GbkToUtf8(gbk, out.data(), out.size());
  // Cuts the string at the first zero byte, removing the unused part of the buffer.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The one connection of a command, from the registry's DSN, user and password.
class AdminConnection {
 public:
  // Connects (a read-only session where the driver supports it when `read_only`); false with
  // the cause written to `err`.
  bool Open(const ProgramOptions& o, std::FILE* err, bool read_only) {
    RegistryConfig config;
    std::string error;
    std::vector<std::string> warnings;
    if (!LoadRegistryConfig(o.registry, o.masks, &config, &error, &warnings)) {
      std::fprintf(err, "kodra-smsd: %s\n", error.c_str());
      return false;
    }
    const char* failed_call = nullptr;
    // The environment has to exist before a connection can be allocated from it; the || stops at
    // the first failure.
    if (!env_.Allocate(&failed_call) || !conn_.Allocate(env_)) {
      std::fprintf(err, "kodra-smsd: the ODBC environment is not available\n");
      return false;
    }
    // The login gets its limit as an argument below; this call sets the one that the later
    // statements run under.
    SetDbTimeout(o.db_timeout_s);
    if (!conn_.Connect(config.dsn.c_str(), config.db_user.c_str(), config.db_password.c_str(),
                       o.db_timeout_s)) {
      // The diagnostic is read before any further call on the handle, because the next ODBC call
      // would replace it.
      std::fprintf(err,
                   "kodra-smsd: cannot connect to the data source %s: %s (kodra-smsd --check "
                   "tells more)\n",
                   config.dsn.c_str(),
                   DiagText(ReadDiagnostic(SQL_HANDLE_DBC, conn_.handle())).c_str());
      return false;
    }
    if (read_only) {
      // The result is not checked: a driver that refuses the attribute leaves an ordinary session,
      // in which the report still issues nothing but SELECTs.
      SQLSetConnectAttr(conn_.handle(), SQL_ATTR_ACCESS_MODE,
                        reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), 0);
    }
    // The one DBMS test picks the dialect of every DbStatement of this process.
    g_bDbIsPostgres.store(DbmsIsPostgres(conn_));
    return true;
  }
  SQLHDBC handle() const { return conn_.handle(); }

 private:
  // Declared before conn_ and so destroyed after it; ODBC does not free an environment that still
  // has connections.
  OdbcEnvironment env_;
  OdbcConnection conn_;
};

// A statement on a command's connection.
class AdminStatement : public DbStatement {
 public:
  // Borrows the connection's handle, so the AdminConnection has to outlive the statement.
  explicit AdminStatement(const AdminConnection& c) : DbStatement(c.handle()) {
    set_marks_connection_lost(false);
  }
  // Prints the statement's failure to `err`; returns 1, the command's status.
  int Failed(std::FILE* err, const char* what) const {
    // Reports the statement's latest diagnostic, so it should be called directly after the step
    // that failed.
    std::fprintf(err, "kodra-smsd: %s failed: %s\n", what, DiagText(diagnostic()).c_str());
    return 1;
  }
};

// Divisions round down, and the unit changes at two of the next larger one: 119 gives "119 s", 120
// gives "2 min", 7199 gives "119 min" and 7384 gives "2 h 3 min".
std::string AgeText(std::int64_t seconds) {
  char buf[64];
  if (seconds < 120) {
    std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(seconds));
  } else if (seconds < 7200) {
    std::snprintf(buf, sizeof buf, "%lld min", static_cast<long long>(seconds / 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lld h %lld min", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60));
  }
  return buf;
}

int ReportOneNotice(const AdminConnection& db, long siid, std::FILE* out, std::FILE* err) {
  AdminStatement st(db);
  std::uint32_t ntype = 0, nstate = 0;
  // These buffers are bound to the columns and filled by Fetch, so they have to live as long as
  // the statement is read. The date is fetched as text and printed in the form the database gives
  // it.
  char cdes[64] = "", ctext[1025] = "", ddate[32] = "";
  // The chain stops at the first failing step, so the diagnostic printed below belongs to that
  // step. The cast keeps the id's value, since the parser limits it to 2147483647.
  if (!st.ok() || !st.BindParamInt(1, static_cast<std::int32_t>(siid)) || !st.Execute(kRowQuery) ||
      !st.BindU32(1, &ntype) || !st.BindU32(2, &nstate) || !st.BindText(3, cdes, sizeof cdes) ||
      !st.BindText(4, ctext, sizeof ctext) || !st.BindText(5, ddate, sizeof ddate)) {
    return st.Failed(err, "reading the notice");
  }
  switch (st.Fetch()) {
    case FetchResult::kRow:
      break;
    // An unknown id is told apart from a database failure in the message, though both end with
    // status 1.
    case FetchResult::kNoData:
      std::fprintf(err, "kodra-smsd: no notice %ld in kodra.dbo.sms_notice\n", siid);
      return 1;
    case FetchResult::kError:
      return st.Failed(err, "reading the notice");
  }
  // The destination and the text are stored as GBK and converted for the terminal; the converted
  // strings are temporaries that last until fprintf returns.
  std::fprintf(out,
               "notice %ld\n  type         %u (%s)\n  state        %u (%s)\n  destination  %s\n"
               "  text         %s\n  created      %s\n",
               siid, ntype, TypeName(static_cast<int>(ntype)).c_str(), nstate,
               StateName(nstate).c_str(), Utf8Of(cdes).c_str(), Utf8Of(ctext).c_str(), ddate);
  return 0;
}

// Reads the counts and the gauges before printing anything, so a failure in either leaves `out`
// untouched. They are separate statements, and a notice that changes in between may appear in one
// and not in the other.
int ReportQueue(const AdminConnection& db, const ProgramOptions& o, std::FILE* out,
                std::FILE* err) {
  // One moment for the whole report: the gauges and the search for the oldest notice use the same
  // start of the window.
  const std::time_t now = std::time(nullptr);
  // The counts by state and type.
  struct Row {
    long state;
    long by_type[kMetricNoticeCount + 1];  // the five types, then "other"
  };
  std::vector<Row> rows;
  {
    // The inner block releases the statement before the next one runs on this connection; some
    // drivers allow only one open result at a time.
    AdminStatement st(db);
    std::uint32_t nstate = 0, ntype = 0;
    std::int32_t count = 0;
    if (!st.ok() || !st.Execute(kCountQuery) || !st.BindU32(1, &nstate) || !st.BindU32(2, &ntype) ||
        !st.BindI32(3, &count)) {
      return st.Failed(err, "counting the notices");
    }
    FetchResult r;
    while ((r = st.Fetch()) == FetchResult::kRow) {
      // Rows (0, type A, 5), (0, type B, 3), (1, type A, 9) give two entries: state 0 with 5 and
      // 3, and state 1 with 9.
      if (rows.empty() || rows.back().state != static_cast<long>(nstate)) {
        // The empty braces set every count to zero, so a type without notices in this state prints
        // as 0.
        rows.push_back(Row{static_cast<long>(nstate), {}});
      }
      const int i = MetricNoticeIndex(static_cast<int>(ntype));
      // Adds instead of assigning because several unknown types can fall into the last slot.
      rows.back().by_type[i >= 0 ? i : kMetricNoticeCount] += count;
    }
    // The loop ends on an error as well as at the end of the data; without this test a partial
    // count would be printed as the full one.
    if (r == FetchResult::kError) return st.Failed(err, "counting the notices");
  }
  MetricQueueCounts gauges;
  DbDiagnostic failure;
  long in_window = 0;
  // in_window includes waiting notices of unknown types, which have no gauge, so it can be
  // compared with the table's total for state 0.
  if (!ReadQueueGauges(db.handle(), now, &gauges, &failure, &in_window)) {
    std::fprintf(err, "kodra-smsd: reading the queue failed: %s\n", DiagText(failure).c_str());
    return 1;
  }

  std::fprintf(out, "notices by state and type (kodra.dbo.sms_notice):\n  %-46s", "state");
  for (const char* name : kTypeNames) std::fprintf(out, " %9s", name);
  std::fprintf(out, " %9s %9s\n", "other", "total");
  long waiting_total = 0;
  for (const Row& row : rows) {
    const std::string label = std::to_string(row.state) + " " + StateName(row.state);
    std::fprintf(out, "  %-46s", label.c_str());
    long total = 0;
    for (long n : row.by_type) {
      std::fprintf(out, " %9ld", n);
      total += n;
    }
    std::fprintf(out, " %9ld\n", total);
    // This total has no date limit, unlike in_window.
    if (row.state == 0) waiting_total = total;
  }
  if (rows.empty()) std::fprintf(out, "  (none)\n");

  std::fprintf(out, "waiting within the sending window: %ld", in_window);
  // With 10 waiting and 7 in the window the remark says 3 more. If notices arrive between the two
  // readings, in_window can be the larger, and the remark is left out instead of showing a
  // negative number.
  if (waiting_total > in_window) {
    std::fprintf(out, " (%ld more made before it: never sent, see kodra_expired_notices)",
                 waiting_total - in_window);
  }
  std::fprintf(out, "\n");

  {
    AdminStatement st(db);
    std::uint32_t siid = 0;
    char ddate[32] = "";
    if (!st.ok() || !st.BindParamTimestamp(1, LocalTimestamp(now - kQueueWindowSeconds)) ||
        !st.Execute(kOldestQuery) || !st.BindU32(1, &siid) ||
        !st.BindText(2, ddate, sizeof ddate)) {
      return st.Failed(err, "finding the oldest waiting notice");
    }
    const FetchResult r = st.Fetch();
    if (r == FetchResult::kError) return st.Failed(err, "finding the oldest waiting notice");
    if (r == FetchResult::kRow) {
      // The age comes from the earlier gauge reading, measured against the same `now`, not from
      // the date text fetched here.
      std::fprintf(out, "oldest waiting notice: %u, made %s, %s ago\n", siid, ddate,
                   AgeText(gauges.oldest_waiting_age_s).c_str());
    } else {
      std::fprintf(out, "oldest waiting notice: none\n");
    }
  }

  const std::string spool = SpoolPathBesideLog(o.log.c_str());
  const long kept = CountSpooledMessages(spool);
  // A negative count means that the spool could not be read. That is only mentioned and does not
  // change the status, since the queue itself was reported.
  if (kept < 0) {
    std::fprintf(out, "inbound spool %s: cannot be read by this user\n", spool.c_str());
  } else {
    std::fprintf(out, "inbound spool %s: %ld message(s) not yet recorded\n", spool.c_str(), kept);
  }
  return 0;
}

std::string OperatorName() {
  // Looks up the real user id. The entry is null for a user without an account record, and the
  // name then reads like "uid 1001". The result points to storage owned by the C library, so it is
  // copied into the string at once.
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "uid " + std::to_string(::getuid());
}

}  // namespace

// Collects into a local object and assigns it at the end, so on false *counts is unchanged.
// `failure` and `waiting_any` may be null; `counts` may not, because its spool figure is read.
bool ReadQueueGauges(SQLHDBC hdbc, std::time_t now, MetricQueueCounts* counts,
                     DbDiagnostic* failure, long* waiting_any) {
  DbStatement st(hdbc);
  std::uint32_t ntype = 0, nstate = 0;
  std::int32_t count = 0;
  SQL_TIMESTAMP_STRUCT oldest{};
  // Holds the statement by reference, so the diagnostic copied is the one current at the time of
  // the call.
  auto failed = [&st, failure] {
    if (failure != nullptr) *failure = st.diagnostic();
    return false;
  };
  if (!st.ok() || !st.BindParamTimestamp(1, LocalTimestamp(now - kQueueWindowSeconds)) ||
      !st.Execute(kGaugeQuery) || !st.BindU32(1, &ntype) || !st.BindU32(2, &nstate) ||
      !st.BindI32(3, &count) || !st.BindTimestamp(4, &oldest)) {
    return failed();
  }
  MetricQueueCounts read;
  long any = 0;
  std::time_t first = 0;
  FetchResult r;
  while ((r = st.Fetch()) == FetchResult::kRow) {
    const int i = MetricNoticeIndex(static_cast<int>(ntype));
    // A waiting notice of unknown type still counts towards the total and the oldest age, but has
    // no slot in the gauges.
    if (nstate == 0) {
      const std::time_t made = TimeOf(oldest);
      // Zero stands for "none seen yet"; after that the earliest of the per-type minimums is kept.
      if (first == 0 || made < first) first = made;
      any += count;
      if (i >= 0) read.waiting[i] += count;
    } else if (i >= 0) {
      read.unconfirmed[i] += count;
    }
  }
  if (r == FetchResult::kError) return failed();
  // No waiting notice gives age 0, and so does a date ahead of this host's clock, which would
  // otherwise produce a negative age.
  read.oldest_waiting_age_s = first == 0 || first > now ? 0 : now - first;
  // The query knows nothing of the spool, so the caller's figure is carried over before the whole
  // object is overwritten.
  read.spool_messages = counts->spool_messages;
  *counts = read;
  if (waiting_any != nullptr) *waiting_any = any;
  return true;
}

// The time of the last refresh is kept in plain statics without a lock, so the calls must all come
// from one thread.
void RefreshQueueGauges(std::size_t spool_messages, std::int64_t steady_ms) {
  static std::int64_t last_ms = 0;
  static bool refreshed = false;
  // The flag lets the first call through whatever the steady clock shows, since last_ms = 0 says
  // nothing about a real refresh.
  if (refreshed && steady_ms - last_ms < kQueueGaugePeriodMs) return;
  refreshed = true;
  // Set before the attempt, so a database that fails is asked again only after a full period and
  // not on the next call.
  last_ms = steady_ms;
  SlotHold hold;
  // Without a database slot the refresh is skipped, and the gauges keep the values published last.
  if (!hold.ok()) return;
  MetricQueueCounts counts;
  // Must be set before the reading, which preserves this field; MetricQueue then receives both
  // figures together.
  counts.spool_messages = static_cast<std::int64_t>(spool_messages);
  if (ReadQueueGauges(hold.slot().hdbc, std::time(nullptr), &counts)) MetricQueue(counts);
}

int RunQueueReport(const ProgramOptions& options, std::FILE* out, std::FILE* err) {
  SetServiceLogPath("/dev/null");  // a statement failure is said on `err`, not logged
  SetServiceLogEcho(false);
  AdminConnection db;
  if (!db.Open(options, err, /*read_only=*/true)) return 1;
  // An id given on the command line is at least 1, so 0 can stand for the whole queue.
  return options.queue_siid > 0 ? ReportOneNotice(db, options.queue_siid, out, err)
                                : ReportQueue(db, options, out, err);
}

// Reads the notice's state, decides whether the action fits, updates under the condition that the
// state is still the same, and only then writes the log line. Returns 0 only when exactly one row
// was changed.
int RunNoticeAction(const ProgramOptions& options, std::FILE* out, std::FILE* err) {
  SetServiceLogPath("/dev/null");  // until the action is done: only its own line is logged
  SetServiceLogEcho(false);
  AdminConnection db;
  if (!db.Open(options, err, /*read_only=*/false)) return 1;
  const long siid = options.notice_siid;
  const bool resend = options.notice_action == "resend";
  const std::time_t now = std::time(nullptr);

  std::uint32_t nstate = 0;
  SQL_TIMESTAMP_STRUCT made{};
  {
    // The block ends the reading statement before the update runs on the same connection.
    AdminStatement st(db);
    if (!st.ok() || !st.BindParamInt(1, static_cast<std::int32_t>(siid)) ||
        !st.Execute(kStateQuery) || !st.BindU32(1, &nstate) || !st.BindTimestamp(2, &made)) {
      return st.Failed(err, "reading the notice");
    }
    switch (st.Fetch()) {
      case FetchResult::kRow:
        break;
      case FetchResult::kNoData:
        std::fprintf(err, "kodra-smsd: no notice %ld in kodra.dbo.sms_notice: nothing done\n",
                     siid);
        return 1;
      case FetchResult::kError:
        return st.Failed(err, "reading the notice");
    }
  }
  // The comparison includes the limit itself, like the "ddate>=?" of the queries.
  const bool in_window = TimeOf(made) >= now - kQueueWindowSeconds;
  const std::string was = std::to_string(nstate) + " (" + StateName(nstate) + ")";
  // A waiting notice from before the window is not caught here: it goes on and gets a new date.
  // Resending is open to every other state, including a notice taken out earlier.
  if (resend && nstate == 0 && in_window) {
    std::fprintf(err, "kodra-smsd: notice %ld is already waiting (state 0): nothing done\n", siid);
    return 1;
  }
  // Dropping is limited to states 0 and 100. In any other state the notice has already left the
  // queue, and overwriting the number would lose how it ended.
  if (!resend && nstate != 0 && nstate != 100) {
    std::fprintf(err,
                 "kodra-smsd: notice %ld is no longer in the queue (state %s): nothing to take "
                 "out\n",
                 siid, was.c_str());
    return 1;
  }

  // The state is changed only from the state read: a notice the queue took meanwhile is left.
  const bool restamp = resend && !in_window;
  const int to = resend ? 0 : kNoticeDropped;
  AdminStatement st(db);
  // Counts the placeholders as they are bound: new state 1, id 2, old state 3, or with a new date
  // state 1, date 2, id 3, old state 4. The order has to match the two UPDATE texts.
  int n = 0;
  bool bound = st.ok() && st.BindParamInt(++n, to);
  if (restamp) bound = bound && st.BindParamTimestamp(++n, LocalTimestamp(now));
  bound = bound && st.BindParamInt(++n, static_cast<std::int32_t>(siid)) &&
          st.BindParamInt(++n, static_cast<std::int32_t>(nstate));
  // The same flag picks the text and decided the binding above; they must agree, or the number of
  // parameters would not fit the statement.
  if (!bound || !st.Execute(restamp ? kSetStateAndDate : kSetState)) {
    return st.Failed(err, "changing the notice");
  }
  // Zero rows means that the condition on the old state failed: something else changed or removed
  // the notice after it was read.
  if (st.RowCount() != 1) {
    std::fprintf(err,
                 "kodra-smsd: notice %ld changed its state meanwhile (it was %s): nothing done; "
                 "look again with --queue=%ld\n",
                 siid, was.c_str(), siid);
    return 1;
  }
  // snprintf cuts a longer line at 511 characters. The log and `out` receive this same text.
  char line[512];
  if (resend) {
    std::snprintf(line, sizeof line,
                  "Operator %s: notice %ld put back to waiting (was state %s)%s by kodra-smsd "
                  "--notice=resend",
                  OperatorName().c_str(), siid, was.c_str(),
                  restamp ? ", stamped with the current time (it was made before the sending "
                            "window)"
                          : "");
  } else {
    std::snprintf(line, sizeof line,
                  "Operator %s: notice %ld taken out of the queue (state %d, was state %s) by "
                  "kodra-smsd --notice=drop",
                  OperatorName().c_str(), siid, kNoticeDropped, was.c_str());
  }
  // Only here does the log leave /dev/null, after the update has succeeded, so the refusals and
  // failures above reach `err` alone.
  SetServiceLogPath(options.log.c_str());
  ServiceLog(line);
  std::fprintf(out, "%s\n", line);
  return 0;
}
