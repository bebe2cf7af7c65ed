#include "db/statement.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "db/pool.h"
#include "util/gbktext.h"
#include "util/service_log.h"
#include "util/thread_annotations.h"

namespace {

bool Succeeded(SQLRETURN rc) {
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// The text to run on the connected DBMS: `text` itself, or on PostgreSQL its "SELECT TOP n"
// form rewritten into `buf`. nullptr (logged) when the rewrite does not fit.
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

// A procedure call through the ODBC escape ("{?=CALL ...}", "{CALL ...}"). Such a text is not
// prepared: psqlODBC cannot prepare it on the server (it loses the call's arguments), and
// both drivers already send it with its bound values as a direct call of the procedure.
bool IsProcedureCall(const char* text) {
  return text[0] == '{';
}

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
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char* c = kind; *c != '\0'; ++c) {
    hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
  }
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

PreparedText::PreparedText(const char* text) : text_(text), id_(g_next_prepared_id.fetch_add(1)) {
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

bool ExecuteDirect(SQLHDBC hdbc, const char* text) {
  DbStatement st(hdbc);
  return st.ok() && st.Execute(text);
}

DbStatement::DbStatement(SQLHDBC hdbc, bool plain_success_only) : hdbc_(hdbc) {
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &hstmt_);
  bool ok = plain_success_only ? rc == SQL_SUCCESS : Succeeded(rc);
  if (!ok) {
    if (Succeeded(rc)) SQLFreeHandle(SQL_HANDLE_STMT, hstmt_);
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
  if (!Succeeded(SQLGetDiagRec(type, handle, 1, state, &native, text, sizeof text, &len))) {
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
    lost = Succeeded(SQLGetConnectAttr(hdbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
           dead == SQL_CD_TRUE;
  }
  if (lost) NoteDbConnectionLost(diagnostic_.sqlstate, diagnostic_.message);
}

DbStatement::DbStatement(DbSlot& slot, const PreparedText& text)
    : hdbc_(slot.hdbc.handle()), text_(text.text()), prepared_(&text) {
  OdbcConnection& connection = slot.hdbc;
  if (text.id() < 0) {
    ServiceLogf("Statement refused: too many prepared statement texts: %.200s", text.text());
    return;
  }
  SQLHSTMT h = connection.prepared(text.id());
  if (h == SQL_NULL_HSTMT) {
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, connection.handle(), &h))) {
      if (connection.handle() != SQL_NULL_HDBC) KeepDiagnostic(SQL_HANDLE_DBC, connection.handle());
      return;
    }
    SetQueryTimeout(h);
    char translated[kStatementBufferSize + 64];
    const char* run = TextForDbms(text.text(), translated, sizeof translated);
    if (run == nullptr) {
      SQLFreeHandle(SQL_HANDLE_STMT, h);
      return;
    }
    if (!IsProcedureCall(text.text()) &&
        !Succeeded(SQLPrepare(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(run)), SQL_NTS))) {
      KeepDiagnostic(SQL_HANDLE_STMT, h);
      SQLFreeHandle(SQL_HANDLE_STMT, h);
      return;
    }
    connection.KeepPrepared(text.id(), h);
  }
  hstmt_ = h;
}

DbStatement::~DbStatement() {
  if (hstmt_ == SQL_NULL_HSTMT) return;
  if (prepared_ == nullptr) {
    SQLFreeHandle(SQL_HANDLE_STMT, hstmt_);
    return;
  }
  // The prepared statement stays with its connection, ready for the next holder.
  SQLFreeStmt(hstmt_, SQL_CLOSE);
  SQLFreeStmt(hstmt_, SQL_UNBIND);
  SQLFreeStmt(hstmt_, SQL_RESET_PARAMS);
}

bool DbStatement::BindResult() {
  result_ = 0;
  result_ind_ = 0;
  if (Succeeded(SQLBindParameter(hstmt_, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                 &result_, 0, &result_ind_))) {
    return true;
  }
  KeepDiagnostic(SQL_HANDLE_STMT, hstmt_);
  return false;
}

bool DbStatement::Finish(SQLRETURN rc) {
  described_ = false;  // a new result: its column types are asked at the first fetch
  if (Succeeded(rc) || rc == SQL_NO_DATA) return true;
  KeepDiagnostic(SQL_HANDLE_STMT, hstmt_);
  return false;
}

bool DbStatement::Execute(const char* text) {
  if (!ok() || prepared_ != nullptr) return false;
  text_ = text;
  char translated[kStatementBufferSize + 64];
  const char* run = TextForDbms(text, translated, sizeof translated);
  if (run == nullptr) return false;
  if (std::strncmp(run, "{?=", 3) == 0 && !BindResult()) return false;
  return Finish(SQLExecDirect(hstmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(run)), SQL_NTS));
}

bool DbStatement::Execute() {
  if (!ok() || prepared_ == nullptr) return false;
  const char* text = prepared_->text();
  if (std::strncmp(text, "{?=", 3) == 0 && !BindResult()) return false;
  if (IsProcedureCall(text)) {
    return Finish(
        SQLExecDirect(hstmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS));
  }
  return Finish(SQLExecute(hstmt_));
}

bool DbStatement::BindParam(int number, SQLSMALLINT c_type, SQLSMALLINT sql_type,
                            SQLULEN column_size, SQLSMALLINT digits, void* value, SQLLEN length) {
  if (!ok() || number < 1 || number > kMaxParams) return false;
  Param& p = params_[number];
  p.indicator = length;
  if (Succeeded(SQLBindParameter(hstmt_, static_cast<SQLUSMALLINT>(number), SQL_PARAM_INPUT, c_type,
                                 sql_type, column_size, digits, value, length, &p.indicator))) {
    return true;
  }
  KeepDiagnostic(SQL_HANDLE_STMT, hstmt_);
  return false;
}

bool DbStatement::BindParamInt(int number, std::int32_t value) {
  if (number < 1 || number > kMaxParams) return false;
  params_[number].integer = value;
  return BindParam(number, SQL_C_SLONG, SQL_INTEGER, 0, 0, &params_[number].integer, 0);
}

bool DbStatement::BindParamInt64(int number, std::int64_t value) {
  if (number < 1 || number > kMaxParams) return false;
  params_[number].big = value;
  return BindParam(number, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &params_[number].big, 0);
}

bool DbStatement::BindParamText(int number, const char* text) {
  const std::size_t n = std::strlen(text);
  // A declared size that changed with every value would make SQL Server plan again: the
  // parameter is declared as varchar(255), or varchar(8000) for longer texts.
  const SQLULEN declared = n <= 255 ? 255 : 8000;
  return BindParam(number, SQL_C_CHAR, SQL_VARCHAR, declared, 0, const_cast<char*>(text),
                   static_cast<SQLLEN>(n));
}

bool DbStatement::BindParamTimestamp(int number, const SQL_TIMESTAMP_STRUCT& value) {
  if (number < 1 || number > kMaxParams) return false;
  params_[number].timestamp = value;
  // 23 characters with 3 fraction digits ("yyyy-mm-dd hh:mm:ss.fff"), as SQL Server's datetime
  // takes it.
  return BindParam(number, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3,
                   &params_[number].timestamp, sizeof value);
}

bool DbStatement::Bind(int column, int kind, SQLSMALLINT c_type, void* buf, std::size_t size) {
  if (!ok() || column < 1 || column > kMaxColumns) return false;
  Column& c = columns_[column];
  c.kind = kind;
  c.buf = buf;
  c.size = size;
  c.indicator = 0;
  if (Succeeded(SQLBindCol(hstmt_, static_cast<SQLUSMALLINT>(column), c_type, buf,
                           static_cast<SQLLEN>(size), &c.indicator))) {
    return true;
  }
  KeepDiagnostic(SQL_HANDLE_STMT, hstmt_);
  return false;
}

bool DbStatement::BindText(int column, char* buf, std::size_t size) {
  return Bind(column, 1, SQL_C_CHAR, buf, size);
}
bool DbStatement::BindU32(int column, std::uint32_t* value) {
  return Bind(column, 2, SQL_C_ULONG, value, sizeof *value);
}
bool DbStatement::BindI32(int column, std::int32_t* value) {
  return Bind(column, 3, SQL_C_SLONG, value, sizeof *value);
}
bool DbStatement::BindDouble(int column, double* value) {
  return Bind(column, 4, SQL_C_DOUBLE, value, sizeof *value);
}
bool DbStatement::BindTimestamp(int column, SQL_TIMESTAMP_STRUCT* value) {
  return Bind(column, 5, SQL_C_TYPE_TIMESTAMP, value, sizeof *value);
}
bool DbStatement::BindBytes(int column, void* buf, std::size_t size) {
  return Bind(column, 6, SQL_C_BINARY, buf, size);
}

void DbStatement::ApplyNullsAndCuts() {
  for (int i = 1; i <= kMaxColumns; ++i) {
    Column& c = columns_[i];
    if (c.kind == 0) continue;
    if (c.indicator == SQL_NULL_DATA) {
      if (c.kind == 6) continue;  // raw bytes: nothing to clear
      std::memset(c.buf, 0, c.kind == 1 ? 1 : c.size);
      continue;
    }
    if (c.kind == 1 && c.size > 0 &&
        (c.indicator == SQL_NO_TOTAL || c.indicator >= static_cast<SQLLEN>(c.size))) {
      // A cut value that ends in the lead byte of a split character loses that byte.
      char* text = static_cast<char*>(c.buf);
      text[GbkWholeCutLength(text, std::strlen(text))] = '\0';
    }
    // "yyyy-mm-dd hh:mm:ss" on every driver: FreeTDS adds ".000", psqlODBC the fraction the
    // value has.
    if (c.kind == 1 && c.datetime) {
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
    if (c.kind != 1) continue;
    SQLLEN type = 0;
    if (Succeeded(SQLColAttribute(hstmt_, static_cast<SQLUSMALLINT>(i), SQL_DESC_CONCISE_TYPE,
                                  nullptr, 0, nullptr, &type))) {
      c.datetime = type == SQL_TYPE_TIMESTAMP || type == SQL_TIMESTAMP;
    }
  }
}

FetchResult DbStatement::Fetch() {
  if (!ok()) return FetchResult::kError;
  SQLRETURN rc = SQLFetch(hstmt_);
  if (rc == SQL_NO_DATA) return FetchResult::kNoData;
  if (!Succeeded(rc)) {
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
  if (!ok() || !Succeeded(SQLRowCount(hstmt_, &n))) return -1;
  return static_cast<long>(n);
}
