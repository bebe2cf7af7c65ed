#include "db/statement.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "db/pool.h"
#include "util/gbktext.h"
#include "util/service_log.h"
#include "util/thread_annotations.h"

namespace {

// The text to run on the connected DBMS: `text` itself, or on PostgreSQL its "SELECT TOP n"
// form rewritten into `buf`. nullptr (logged) when the rewrite does not fit.
// (A call escape executed directly is passed on; prepared, it becomes "SELECT name(...)" on
// PostgreSQL: PreparedCallText.)
const char* TextForDbms(const char* text, char* buf, std::size_t size) {
  if (!g_bDbIsPostgres.load(std::memory_order_relaxed)) return text;
  const char* p = text;
  while (*p == ' ') ++p;
  if (strncasecmp(p, "SELECT TOP ", 11) != 0) return text;
  if (!TranslateTopToLimit(text, buf, size)) {
    ServiceLogf("Statement refused: cannot rewrite for this database: %.200s", text);
    return nullptr;
  }
  return buf;
}

std::atomic<int> g_next_prepared_id{0};

// Every statement runs under the time limit of the --db-timeout setting; one that runs into
// it fails (SQLSTATE HYT00) like any failed statement.
void SetQueryTimeout(SQLHSTMT hstmt) {
  SQLSetStmtAttr(hstmt, SQL_ATTR_QUERY_TIMEOUT,
                 reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(DbTimeout())), 0);
}

// A procedure call through the ODBC escape ("{?=CALL ...}", "{CALL ...}").
bool IsProcedureCall(const char* text) {
  return text[0] == '{';
}

// The form in which a prepared call runs: on PostgreSQL "SELECT name(...)" rewritten into
// `buf` (the call escape is planned again on every call there; the SELECT is prepared once),
// on SQL Server the escape itself. nullptr (logged) when the rewrite fails.
const char* PreparedCallText(const char* text, char* buf, std::size_t size) {
  if (!g_bDbIsPostgres.load(std::memory_order_relaxed)) return text;
  if (TranslateCallToSelect(text, buf, size)) return buf;
  ServiceLogf("Statement refused: cannot rewrite for this database: %.200s", text);
  return nullptr;
}

std::atomic<std::uint64_t> g_prepares{0};
std::atomic<std::uint64_t> g_param_binds{0};
std::atomic<std::uint64_t> g_executions{0};

SQLRETURN CountedExecute(SQLHSTMT h) {
  g_executions.fetch_add(1, std::memory_order_relaxed);
  return SQLExecute(h);
}

SQLRETURN CountedExecDirect(SQLHSTMT h, const char* text) {
  g_executions.fetch_add(1, std::memory_order_relaxed);
  return SQLExecDirect(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS);
}

SQLRETURN CountedBindParameter(SQLHSTMT h, SQLUSMALLINT number, SQLSMALLINT io, SQLSMALLINT c_type,
                               SQLSMALLINT sql_type, SQLULEN column_size, SQLSMALLINT digits,
                               SQLPOINTER value, SQLLEN width, SQLLEN* indicator) {
  g_param_binds.fetch_add(1, std::memory_order_relaxed);
  return SQLBindParameter(h, number, io, c_type, sql_type, column_size, digits, value, width,
                          indicator);
}

// The bytes of a text parameter's buffer: 255 (declared varchar(255)) until a longer text
// comes, then 8000; a set of an array holds 255.
constexpr SQLLEN kShortText = 255;
constexpr SQLLEN kLongText = 8000;

enum ParamKind { kNoParam, kIntParam, kBigParam, kTextParam, kTimestampParam };

// The kind of a statement for the failure lines: the start of its text, up to the first
// quote or "?" (so no value of a formatted text shows), at most 48 bytes.
std::size_t StatementKind(const char* text, char* kind, std::size_t size) {
  bool call = false;
  if (text[0] == '{') {  // "{?=CALL name(...)}": the procedure's name
    if (const char* p = strcasestr(text, "CALL ")) {
      text = p + 5;
      call = true;
    }
  }
  std::size_t n = 0;
  while (text[n] != '\0' && text[n] != '\'' && text[n] != '?' && !(call && text[n] == '(') &&
         n + 1 < size && n < 48) {
    kind[n] = text[n];
    ++n;
  }
  while (n > 0 && (kind[n - 1] == ' ' || kind[n - 1] == '=')) --n;
  kind[n] = '\0';
  return n;
}

// At most one failure line per statement kind and minute: a small table of the kinds logged
// lately (by hash), shared by the threads that run statements.
struct FailureLogEntry {
  std::uint64_t hash = 0;
  std::chrono::steady_clock::time_point at;
};
Mutex g_failure_log_mutex;
FailureLogEntry g_failure_log[64] GUARDED_BY(g_failure_log_mutex);

bool ShouldLogFailure(const char* kind) {
  const std::uint64_t hash = Fnv1a64(kind, std::strlen(kind));
  const auto now = std::chrono::steady_clock::now();
  MutexLock lock(g_failure_log_mutex);
  FailureLogEntry* oldest = &g_failure_log[0];
  for (FailureLogEntry& e : g_failure_log) {
    if (e.hash == hash) {
      if (now - e.at < std::chrono::minutes(1)) return false;
      e.at = now;
      return true;
    }
    if (e.hash == 0 || e.at < oldest->at) oldest = &e;
  }
  oldest->hash = hash;
  oldest->at = now;
  return true;
}

}  // namespace

// A prepared statement of a connection (or the parameters of a direct statement): its handle,
// the buffers its parameters are bound to, and how the text runs on this DBMS.
struct DbPrepared {
  struct Param {
    int kind = kNoParam;
    SQLULEN declared = 0;                     // the column size the parameter was bound with
    SQLLEN width = 0;                         // bytes of one set's value
    std::unique_ptr<unsigned char[]> values;  // sets * width bytes
    std::unique_ptr<SQLLEN[]> indicators;     // one per set
  };

  SQLHSTMT hstmt = SQL_NULL_HSTMT;
  int sets = 1;               // parameter sets one execution carries
  SQLULEN sets_set = 1;       // SQL_ATTR_PARAMSET_SIZE as last set
  int offset = 0;             // the caller's parameter number minus the ODBC one
  bool has_result = false;    // the text starts "{?="
  bool direct_call = false;   // a call escape sent as text on each execution (SQL Server)
  bool select_call = false;   // a call prepared as SELECT: its column is the result
  bool result_bound = false;  // output parameter 1 bound to `result`
  SQLINTEGER result = 0;
  SQLLEN result_ind = 0;
  SQLULEN processed = 0;                       // SQL_ATTR_PARAMS_PROCESSED_PTR
  std::unique_ptr<SQLUSMALLINT[]> set_status;  // SQL_ATTR_PARAM_STATUS_PTR
  Param params[DbStatement::kMaxParams + 1];
};

void DbFreePrepared(DbPrepared* prepared) {
  if (prepared == nullptr) return;
  if (prepared->hstmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, prepared->hstmt);
  delete prepared;
}

std::uint64_t Fnv1a64(const void* data, std::size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::uint64_t hash = 14695981039346656037ull;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
  return hash;
}

DbCallCounts DbStatementCalls() {
  DbCallCounts c;
  c.prepares = g_prepares.load(std::memory_order_relaxed);
  c.param_binds = g_param_binds.load(std::memory_order_relaxed);
  c.executions = g_executions.load(std::memory_order_relaxed);
  return c;
}

PreparedText::PreparedText(const char* text, int param_sets)
    : text_(text),
      id_(g_next_prepared_id.fetch_add(1)),
      param_sets_(param_sets < 1 ? 1 : param_sets) {
  if (id_ >= OdbcConnection::kMaxPrepared) id_ = -1;
}

bool FormatStatement(char* buf, std::size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, size, format, ap);
  va_end(ap);
  if (n >= 0 && static_cast<std::size_t>(n) < size) return true;
  if (size > 0) buf[0] = '\0';
  ServiceLogf("Statement refused: %d bytes do not fit its %zu-byte buffer: %.200s", n, size,
              format);
  return false;
}

SQL_TIMESTAMP_STRUCT SqlTimestamp(const std::tm& t) {
  SQL_TIMESTAMP_STRUCT ts{};
  ts.year = static_cast<SQLSMALLINT>(t.tm_year + 1900);
  ts.month = static_cast<SQLUSMALLINT>(t.tm_mon + 1);
  ts.day = static_cast<SQLUSMALLINT>(t.tm_mday);
  ts.hour = static_cast<SQLUSMALLINT>(t.tm_hour);
  ts.minute = static_cast<SQLUSMALLINT>(t.tm_min);
  ts.second = static_cast<SQLUSMALLINT>(t.tm_sec);
  return ts;
}

bool TranslateTopToLimit(const char* in, char* out, std::size_t size) {
  const char* p = in;
  while (*p == ' ') ++p;
  if (strncasecmp(p, "SELECT", 6) != 0 || p[6] != ' ') return false;
  const char* q = p + 6;
  while (*q == ' ') ++q;
  if (strncasecmp(q, "TOP", 3) != 0 || q[3] != ' ') return false;
  q += 3;
  while (*q == ' ') ++q;
  const char* digits = q;
  while (std::isdigit(static_cast<unsigned char>(*q))) ++q;
  if (q == digits || *q != ' ') return false;
  int count_len = static_cast<int>(q - digits);
  while (*q == ' ') ++q;
  std::size_t rest_len = std::strlen(q);
  while (rest_len > 0 && (q[rest_len - 1] == ' ' || q[rest_len - 1] == ';')) --rest_len;
  int n = std::snprintf(out, size, "SELECT %.*s LIMIT %.*s", static_cast<int>(rest_len), q,
                        count_len, digits);
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

// The outbound queue's claim, in each dialect: the same selection as "SELECT TOP 1 siid,cdes,
// ctext,ntype FROM kodra.dbo.sms_notice WHERE nstate=0 AND ddate>=? [AND siid<>?]", claimed
// (state 100) and returned by one statement. READPAST / SKIP LOCKED: a row another server is
// claiming at that moment is passed over, never waited for. An UPDATE ... OUTPUT always opens
// a result (FreeTDS: fetch it); psqlODBC ends an UPDATE ... RETURNING that changed no row in
// SQL_NO_DATA, with no result to fetch.
NoticeClaim NoticeClaimText(bool excluding) {
  static const PreparedText kSqlServer(
      "UPDATE TOP (1) kodra.dbo.sms_notice WITH (READPAST) SET nstate=100 "
      "OUTPUT inserted.siid,inserted.cdes,inserted.ctext,inserted.ntype "
      "WHERE nstate=0 AND ddate>=?");
  static const PreparedText kSqlServerExcluding(
      "UPDATE TOP (1) kodra.dbo.sms_notice WITH (READPAST) SET nstate=100 "
      "OUTPUT inserted.siid,inserted.cdes,inserted.ctext,inserted.ntype "
      "WHERE nstate=0 AND ddate>=? AND siid<>?");
  static const PreparedText kPostgres(
      "UPDATE kodra.dbo.sms_notice SET nstate=100 WHERE nstate=0 AND siid=(SELECT siid FROM "
      "kodra.dbo.sms_notice WHERE nstate=0 AND ddate>=? LIMIT 1 FOR UPDATE SKIP LOCKED) "
      "RETURNING siid,cdes,ctext,ntype");
  static const PreparedText kPostgresExcluding(
      "UPDATE kodra.dbo.sms_notice SET nstate=100 WHERE nstate=0 AND siid=(SELECT siid FROM "
      "kodra.dbo.sms_notice WHERE nstate=0 AND ddate>=? AND siid<>? LIMIT 1 FOR UPDATE SKIP "
      "LOCKED) RETURNING siid,cdes,ctext,ntype");
  if (g_bDbIsPostgres.load(std::memory_order_relaxed)) {
    return NoticeClaim{excluding ? kPostgresExcluding : kPostgres, true};
  }
  return NoticeClaim{excluding ? kSqlServerExcluding : kSqlServer, false};
}

bool TranslateCallToSelect(const char* in, char* out, std::size_t size) {
  const char* p = in;
  if (*p++ != '{') return false;
  while (*p == ' ') ++p;
  if (p[0] == '?') {
    ++p;
    while (*p == ' ') ++p;
    if (*p++ != '=') return false;
    while (*p == ' ') ++p;
  }
  if (strncasecmp(p, "CALL ", 5) != 0) return false;
  p += 5;
  while (*p == ' ') ++p;
  std::size_t len = std::strlen(p);
  while (len > 0 && p[len - 1] == ' ') --len;
  if (len == 0 || p[len - 1] != '}') return false;
  --len;
  while (len > 0 && p[len - 1] == ' ') --len;
  if (len == 0) return false;
  const int n = std::snprintf(out, size, "SELECT %.*s", static_cast<int>(len), p);
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

bool ExecuteDirect(SQLHDBC hdbc, const char* text) {
  DbStatement st(hdbc);
  return st.ok() && st.Execute(text);
}

DbStatement::DbStatement(SQLHDBC hdbc, bool plain_success_only) : hdbc_(hdbc) {
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &hstmt_);
  bool ok = plain_success_only ? rc == SQL_SUCCESS : DbSucceeded(rc);
  if (!ok) {
    if (DbSucceeded(rc)) SQLFreeHandle(SQL_HANDLE_STMT, hstmt_);
    hstmt_ = SQL_NULL_HSTMT;
    if (hdbc != SQL_NULL_HDBC) KeepDiagnostic(SQL_HANDLE_DBC, hdbc);
    return;
  }
  SetQueryTimeout(hstmt_);
}

DbDiagnostic ReadDiagnostic(SQLSMALLINT type, SQLHANDLE handle) {
  DbDiagnostic d;
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  SQLCHAR state[6] = {};
  SQLCHAR text[sizeof d.message] = {};
  if (!DbSucceeded(SQLGetDiagRec(type, handle, 1, state, &native, text, sizeof text, &len))) {
    std::strcpy(d.sqlstate, "HY000");
    std::strcpy(d.message, "no diagnostics from the driver");
    return d;
  }
  std::memcpy(d.sqlstate, state, sizeof d.sqlstate);
  d.sqlstate[5] = '\0';
  // One line: the driver's line ends become spaces, trailing ones go.
  char* m = reinterpret_cast<char*>(text);
  for (char* c = m; *c != '\0'; ++c) {
    if (*c == '\n' || *c == '\r') *c = ' ';
  }
  std::size_t n = std::strlen(m);
  while (n > 0 && m[n - 1] == ' ') --n;
  m[n] = '\0';
  std::memcpy(d.message, m, n + 1);
  return d;
}

void DbStatement::KeepDiagnostic(SQLSMALLINT type, SQLHANDLE handle) {
  diagnostic_ = ReadDiagnostic(type, handle);
  CheckConnection();
  LogFailure();
}

void DbStatement::LogFailure() const {
  char kind[64];
  if (text_ == nullptr || StatementKind(text_, kind, sizeof kind) == 0) {
    std::strcpy(kind, "opening a statement");
  }
  // The line carries the SQLSTATE, the driver's message and the kind: never the connection
  // parameters, which no statement or driver message holds.
  if (ShouldLogFailure(kind)) {
    ServiceLogf("Statement failed: [%s] %.400s (%s)", diagnostic_.sqlstate, diagnostic_.message,
                kind);
  }
}

void DbStatement::CheckConnection() {
  if (!marks_connection_lost_) return;
  bool lost = IsConnectionLostState(diagnostic_.sqlstate);
  if (!lost && hdbc_ != SQL_NULL_HDBC) {
    SQLUINTEGER dead = SQL_CD_FALSE;
    lost = DbSucceeded(SQLGetConnectAttr(hdbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
           dead == SQL_CD_TRUE;
  }
  if (lost) NoteDbConnectionLost(diagnostic_.sqlstate, diagnostic_.message);
}

DbStatement::DbStatement(DbSlot& slot, const PreparedText& text) : DbStatement(slot.hdbc, text) {}

DbStatement::DbStatement(OdbcConnection& connection, const PreparedText& text)
    : hdbc_(connection.handle()), text_(text.text()), prepared_(&text) {
  Open(connection, text);
}

// Prepares `text` on `connection` (once per connection) and takes its statement.
void DbStatement::Open(OdbcConnection& connection, const PreparedText& text) {
  if (text.id() < 0) {
    ServiceLogf("Statement refused: too many prepared statement texts: %.200s", text.text());
    return;
  }
  DbPrepared* p = connection.prepared(text.id());
  if (p == nullptr) {
    SQLHSTMT h = SQL_NULL_HSTMT;
    if (!DbSucceeded(SQLAllocHandle(SQL_HANDLE_STMT, connection.handle(), &h))) {
      if (connection.handle() != SQL_NULL_HDBC) KeepDiagnostic(SQL_HANDLE_DBC, connection.handle());
      return;
    }
    SetQueryTimeout(h);
    char translated[kStatementBufferSize + 64];
    const char* run = IsProcedureCall(text.text())
                          ? PreparedCallText(text.text(), translated, sizeof translated)
                          : TextForDbms(text.text(), translated, sizeof translated);
    if (run == nullptr) {
      SQLFreeHandle(SQL_HANDLE_STMT, h);
      return;
    }
    auto made = std::make_unique<DbPrepared>();
    made->hstmt = h;
    made->has_result = std::strncmp(text.text(), "{?=", 3) == 0;
    if (IsProcedureCall(text.text())) {
      made->select_call = run != text.text();
      made->direct_call = !made->select_call;
      // "SELECT name(?,...)" has no marker for the result: the caller's 2 is its 1.
      if (made->select_call && made->has_result) made->offset = 1;
    }
    if (!made->direct_call) {
      g_prepares.fetch_add(1, std::memory_order_relaxed);
      if (!DbSucceeded(
              SQLPrepare(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(run)), SQL_NTS))) {
        KeepDiagnostic(SQL_HANDLE_STMT, h);
        SQLFreeHandle(SQL_HANDLE_STMT, h);
        return;
      }
    }
    if (text.param_sets() > 1) {
      const int sets = text.param_sets();
      made->set_status = std::make_unique<SQLUSMALLINT[]>(static_cast<std::size_t>(sets));
      // Column-wise arrays, ODBC's default binding: one array per parameter.
      const bool arrays =
          DbSucceeded(SQLSetStmtAttr(h, SQL_ATTR_PARAMSET_SIZE,
                                     reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(sets)),
                                     0)) &&
          DbSucceeded(SQLSetStmtAttr(h, SQL_ATTR_PARAM_STATUS_PTR, made->set_status.get(), 0)) &&
          DbSucceeded(SQLSetStmtAttr(h, SQL_ATTR_PARAMS_PROCESSED_PTR, &made->processed, 0));
      if (arrays) {
        made->sets = sets;
        made->sets_set = static_cast<SQLULEN>(sets);
      } else {
        SQLSetStmtAttr(h, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN{1}), 0);
        SQLSetStmtAttr(h, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
        SQLSetStmtAttr(h, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
        ServiceLogf("The driver takes no parameter arrays: rows go one by one (%.60s)",
                    text.text());
      }
    }
    p = made.release();
    connection.KeepPrepared(text.id(), p);
  }
  state_ = p;
  hstmt_ = p->hstmt;
}

DbStatement::~DbStatement() {
  if (hstmt_ == SQL_NULL_HSTMT) return;
  if (prepared_ == nullptr) {
    SQLFreeHandle(SQL_HANDLE_STMT, hstmt_);
    delete own_;
    return;
  }
  // The prepared statement stays with its connection, its parameters bound, ready for the
  // next holder; only the cursor and the columns (the holder's buffers) go.
  SQLFreeStmt(hstmt_, SQL_CLOSE);
  SQLFreeStmt(hstmt_, SQL_UNBIND);
}

std::int32_t DbStatement::result() const {
  if (state_ == nullptr || state_->result_ind == SQL_NULL_DATA) return 0;
  return state_->result;
}

// Output parameter 1 of "{?=CALL ...}" sent as text, bound once per statement.
bool DbStatement::BindResult() {
  DbPrepared& p = *state_;
  p.result = 0;
  p.result_ind = 0;
  if (p.result_bound) return true;
  if (DbSucceeded(CountedBindParameter(hstmt_, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                       &p.result, 0, &p.result_ind))) {
    p.result_bound = true;
    return true;
  }
  KeepDiagnostic(SQL_HANDLE_STMT, hstmt_);
  return false;
}

// The result of a call prepared as SELECT: column 1 of its one row; the cursor is closed.
bool DbStatement::ReadSelectedResult() {
  DbPrepared& p = *state_;
  p.result = 0;
  p.result_ind = SQL_NULL_DATA;
  const SQLRETURN rc = SQLFetch(hstmt_);
  bool ok = rc == SQL_NO_DATA || DbSucceeded(rc);
  if (DbSucceeded(rc) && p.has_result) {
    ok = DbSucceeded(SQLGetData(hstmt_, 1, SQL_C_SLONG, &p.result, 0, &p.result_ind));
  }
  if (!ok) KeepDiagnostic(SQL_HANDLE_STMT, hstmt_);
  SQLFreeStmt(hstmt_, SQL_CLOSE);
  return ok;
}

bool DbStatement::Finish(SQLRETURN rc) {
  described_ = false;  // a new result: its column types are asked at the first fetch
  if (DbSucceeded(rc) || rc == SQL_NO_DATA) return true;
  KeepDiagnostic(SQL_HANDLE_STMT, hstmt_);
  return false;
}

bool DbStatement::Execute(const char* text) {
  if (!ok() || prepared_ != nullptr) return false;
  text_ = text;
  char translated[kStatementBufferSize + 64];
  const char* run = TextForDbms(text, translated, sizeof translated);
  if (run == nullptr) return false;
  if (std::strncmp(run, "{?=", 3) == 0) {
    if (own_ == nullptr) {
      own_ = new DbPrepared;
      state_ = own_;
    }
    if (!BindResult()) return false;
  }
  return Finish(CountedExecDirect(hstmt_, run));
}

bool DbStatement::Execute() {
  if (!ok() || prepared_ == nullptr || state_->sets > 1) return false;
  DbPrepared& p = *state_;
  if (p.direct_call) {
    if (p.has_result && !BindResult()) return false;
    return Finish(CountedExecDirect(hstmt_, prepared_->text()));
  }
  if (!Finish(CountedExecute(hstmt_))) return false;
  return !p.select_call || ReadSelectedResult();
}

int DbStatement::param_sets() const {
  return state_ != nullptr && prepared_ != nullptr ? state_->sets : 1;
}

bool DbStatement::SelectParamSet(int set) {
  if (set < 0 || set >= param_sets()) return false;
  set_ = set;
  return true;
}

DbStatement::SetsResult DbStatement::ExecuteSets(int count, int* succeeded) {
  *succeeded = 0;
  if (!ok() || prepared_ == nullptr || count < 1 || count > state_->sets) {
    return SetsResult::kRefused;
  }
  DbPrepared& p = *state_;
  if (p.sets_set != static_cast<SQLULEN>(count)) {
    if (!DbSucceeded(SQLSetStmtAttr(hstmt_, SQL_ATTR_PARAMSET_SIZE,
                                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(count)),
                                    0))) {
      return SetsResult::kRefused;
    }
    p.sets_set = static_cast<SQLULEN>(count);
  }
  p.processed = 0;
  for (int i = 0; i < count; ++i) p.set_status[i] = SQL_PARAM_UNUSED;
  const bool done = Finish(CountedExecute(hstmt_));
  const SQLULEN processed = p.processed < static_cast<SQLULEN>(count) ? p.processed : count;
  for (SQLULEN i = 0; i < processed; ++i) {
    if (p.set_status[i] == SQL_PARAM_SUCCESS || p.set_status[i] == SQL_PARAM_SUCCESS_WITH_INFO) {
      ++*succeeded;
    }
  }
  // A driver that leaves the status array alone on success: every set went in.
  if (done && processed == 0) *succeeded = count;
  return done ? SetsResult::kDone : SetsResult::kFailed;
}

// Writes `value` (`length` bytes; the indicator) into the parameter's buffer for the current
// set, binding the parameter first when it is not bound yet as this kind with room for the
// value. `width` is the room a new binding gets per set; `column_size` its declared size.
bool DbStatement::BindParam(int number, int kind, SQLSMALLINT c_type, SQLSMALLINT sql_type,
                            SQLULEN column_size, SQLSMALLINT digits, SQLLEN width,
                            const void* value, SQLLEN length) {
  if (!ok() || number < 1 || number > kMaxParams) return false;
  if (state_ == nullptr) {  // a direct statement: its own buffers
    own_ = new DbPrepared;
    state_ = own_;
  }
  DbPrepared& s = *state_;
  const int odbc = number - s.offset;
  if (odbc < 1) return false;
  DbPrepared::Param& p = s.params[odbc];
  const bool fits = p.kind == kind && (kind != kTextParam || length <= p.width);
  if (!fits) {
    const std::size_t sets = static_cast<std::size_t>(s.sets);
    p.kind = kNoParam;
    p.values = std::make_unique<unsigned char[]>(sets * static_cast<std::size_t>(width));
    p.indicators = std::make_unique<SQLLEN[]>(sets);
    p.width = width;
    p.declared = column_size;
    if (!DbSucceeded(CountedBindParameter(hstmt_, static_cast<SQLUSMALLINT>(odbc), SQL_PARAM_INPUT,
                                          c_type, sql_type, column_size, digits, p.values.get(),
                                          width, p.indicators.get()))) {
      KeepDiagnostic(SQL_HANDLE_STMT, hstmt_);
      return false;
    }
    p.kind = kind;
  }
  unsigned char* at = p.values.get() + static_cast<std::size_t>(set_) * p.width;
  std::memcpy(at, value, static_cast<std::size_t>(kind == kTextParam ? length : width));
  p.indicators[set_] = length;
  return true;
}

bool DbStatement::BindParamInt(int number, std::int32_t value) {
  return BindParam(number, kIntParam, SQL_C_SLONG, SQL_INTEGER, 0, 0, sizeof value, &value, 0);
}

bool DbStatement::BindParamInt64(int number, std::int64_t value) {
  return BindParam(number, kBigParam, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, sizeof value, &value, 0);
}

bool DbStatement::BindParamText(int number, const char* text) {
  const SQLLEN n = static_cast<SQLLEN>(std::strlen(text));
  const bool arrays = param_sets() > 1;
  if (n > (arrays ? kShortText : kLongText)) {
    // A set of an array holds 255 bytes: the caller sends that row alone.
    if (!arrays) {
      ServiceLogf("Statement refused: a text value of %ld bytes is longer than %ld (%.60s)",
                  static_cast<long>(n), static_cast<long>(kLongText), text_ ? text_ : "");
    }
    return false;
  }
  // The declared size stays the same from one value to the next, so SQL Server keeps its plan:
  // varchar(255), or varchar(8000) once a longer text came.
  const SQLLEN width = n <= kShortText ? kShortText : kLongText;
  return BindParam(number, kTextParam, SQL_C_CHAR, SQL_VARCHAR, static_cast<SQLULEN>(width), 0,
                   width, text, n);
}

bool DbStatement::BindParamTimestamp(int number, const SQL_TIMESTAMP_STRUCT& value) {
  // 23 characters with 3 fraction digits ("yyyy-mm-dd hh:mm:ss.fff"), as SQL Server's datetime
  // takes it.
  return BindParam(number, kTimestampParam, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3,
                   sizeof value, &value, sizeof value);
}

bool DbStatement::Bind(int column, ColumnKind kind, SQLSMALLINT c_type, void* buf,
                       std::size_t size) {
  if (!ok() || column < 1 || column > kMaxColumns) return false;
  Column& c = columns_[column];
  c.kind = kind;
  c.buf = buf;
  c.size = size;
  c.indicator = 0;
  if (DbSucceeded(SQLBindCol(hstmt_, static_cast<SQLUSMALLINT>(column), c_type, buf,
                             static_cast<SQLLEN>(size), &c.indicator))) {
    return true;
  }
  KeepDiagnostic(SQL_HANDLE_STMT, hstmt_);
  return false;
}

bool DbStatement::BindText(int column, char* buf, std::size_t size) {
  return Bind(column, ColumnKind::kText, SQL_C_CHAR, buf, size);
}
bool DbStatement::BindU32(int column, std::uint32_t* value) {
  return Bind(column, ColumnKind::kU32, SQL_C_ULONG, value, sizeof *value);
}
bool DbStatement::BindI32(int column, std::int32_t* value) {
  return Bind(column, ColumnKind::kI32, SQL_C_SLONG, value, sizeof *value);
}
bool DbStatement::BindDouble(int column, double* value) {
  return Bind(column, ColumnKind::kDouble, SQL_C_DOUBLE, value, sizeof *value);
}
bool DbStatement::BindTimestamp(int column, SQL_TIMESTAMP_STRUCT* value) {
  return Bind(column, ColumnKind::kTimestamp, SQL_C_TYPE_TIMESTAMP, value, sizeof *value);
}
bool DbStatement::BindBytes(int column, void* buf, std::size_t size) {
  return Bind(column, ColumnKind::kBytes, SQL_C_BINARY, buf, size);
}

void DbStatement::ApplyNullsAndCuts() {
  for (int i = 1; i <= kMaxColumns; ++i) {
    Column& c = columns_[i];
    if (c.kind == ColumnKind::kUnbound) continue;
    if (c.indicator == SQL_NULL_DATA) {
      if (c.kind == ColumnKind::kBytes) continue;  // raw bytes: nothing to clear
      std::memset(c.buf, 0, c.kind == ColumnKind::kText ? 1 : c.size);
      continue;
    }
    if (c.kind == ColumnKind::kText && c.size > 0 &&
        (c.indicator == SQL_NO_TOTAL || c.indicator >= static_cast<SQLLEN>(c.size))) {
      // A cut value that ends in the lead byte of a split character loses that byte.
      char* text = static_cast<char*>(c.buf);
      text[GbkWholeCutLength(text, std::strlen(text))] = '\0';
    }
    // "yyyy-mm-dd hh:mm:ss" on every driver: FreeTDS adds ".000", psqlODBC the fraction the
    // value has.
    if (c.kind == ColumnKind::kText && c.datetime) {
      char* text = static_cast<char*>(c.buf);
      if (c.size > 19 && std::strlen(text) > 19 && text[19] == '.') text[19] = '\0';
    }
  }
}

void DbStatement::DescribeTextColumns() {
  described_ = true;
  for (int i = 1; i <= kMaxColumns; ++i) {
    Column& c = columns_[i];
    c.datetime = false;
    if (c.kind != ColumnKind::kText) continue;
    SQLLEN type = 0;
    if (DbSucceeded(SQLColAttribute(hstmt_, static_cast<SQLUSMALLINT>(i), SQL_DESC_CONCISE_TYPE,
                                    nullptr, 0, nullptr, &type))) {
      c.datetime = type == SQL_TYPE_TIMESTAMP || type == SQL_TIMESTAMP;
    }
  }
}

FetchResult DbStatement::Fetch() {
  if (!ok()) return FetchResult::kError;
  SQLRETURN rc = SQLFetch(hstmt_);
  if (rc == SQL_NO_DATA) return FetchResult::kNoData;
  if (!DbSucceeded(rc)) {
    KeepDiagnostic(SQL_HANDLE_STMT, hstmt_);
    return FetchResult::kError;
  }
  if (!described_) DescribeTextColumns();
  ApplyNullsAndCuts();
  return FetchResult::kRow;
}

void DbStatement::CloseCursor() {
  if (ok()) SQLFreeStmt(hstmt_, SQL_CLOSE);
}

long DbStatement::RowCount() {
  SQLLEN n = -1;
  if (!ok() || !DbSucceeded(SQLRowCount(hstmt_, &n))) return -1;
  return static_cast<long>(n);
}
