// Statements: the one bounded formatter for statement texts, and an RAII statement on a slot's
// connection: either a text executed directly, or a text prepared once per connection and
// executed with bound values; column binding, the result of a procedure call, and fetch.
//
// Public interface. A DbStatement belongs to one thread, the holder of its slot.
//
// Prepared statements, in short:
//
//   // At namespace scope (or a function-local static): the text with "?" for each value.
//   const PreparedText kAddReceived("{?=CALL kodra.dbo.cp_sms_receive_add(?,0,?,'',?,?,0)}");
//
//   SlotHold hold;
//   DbStatement st(hold.slot(), kAddReceived);  // prepared on this connection at first use
//   st.BindParamInt(2, number);                 // parameter 1 is the call's result
//   st.BindParamInt(3, kind);
//   st.BindParamText(4, sender);                // GBK bytes as they are; never quoted
//   st.BindParamText(5, text);
//   if (st.Execute()) use(st.result());
//
// - Each PreparedText gets a process-wide id when it is constructed; a connection keeps one
//   prepared statement per id, made on the first DbStatement for that id after the connection
//   was opened. A reconnect (ConnectPool) closes every connection, and with it every statement
//   prepared on it: the next use prepares again on the new connection; a statement of a
//   replaced connection is never used.
// - Parameters are numbered by their "?" from 1, as ODBC numbers them. In a text that starts
//   "{?=" parameter 1 is the procedure's result: DbStatement binds it and result() reads it, so
//   the caller binds from 2. A procedure is written in the ODBC escape "{?=CALL name(?,...)}"
//   (or "{CALL name(?,...)}"). On SQL Server the escape is sent as it is, with its bound values,
//   on the connection's statement for it. On PostgreSQL it is prepared as "SELECT name(?,...)"
//   (the call escape would be planned again on every call), whose one column is the result.
// - Bound once: each prepared statement owns the buffers of its parameters, binds each
//   parameter once (SQLBindParameter) when it is first given a value, and afterwards only
//   writes the new value into its buffer before SQLExecute. A parameter is bound again only
//   when it changes type, or when a text outgrows its buffer (255 bytes, then 8000) - at most
//   once more for the life of the connection. Both drivers then run the prepared statement
//   without preparing it again (FreeTDS prepares again after every SQLBindParameter).
// - Bound values are sent as values: a text is never quoted, escaped or cut, so quotes,
//   backslashes (also before CR LF, which SQL Server would otherwise take as a line
//   continuation), trail bytes 0x5C and empty texts are stored as given. A value is copied
//   when it is bound: the caller's buffer may change afterwards. Integers go as SQL INTEGER,
//   texts as SQL VARCHAR (declared 255, or 8000 for longer texts; longer than 8000 is
//   refused), date-times as SQL TYPE_TIMESTAMP.
// - A value bound stays bound for every later Execute on the same prepared statement, also
//   for the next DbStatement on it; rebinding a number replaces it. Columns are bound and
//   fetched as for a direct text, before or after Execute.
// - On PostgreSQL the one translation "SELECT TOP n ..." -> "SELECT ... LIMIT n" is applied
//   before the text is prepared.
// - At most OdbcConnection::kMaxPrepared texts can be defined in the process; a text beyond
//   that, or one that the driver refuses to prepare, gives a DbStatement whose ok() is false
//   (the refusal is logged). When the destructor runs, the statement's cursor is closed and
//   its columns unbound; it stays prepared, with its parameters bound, for the next holder of
//   the slot.
//
// Parameter arrays (a PreparedText made with param_sets > 1) carry several sets of values in
// one execution (SQL_ATTR_PARAMSET_SIZE), for inserts of many rows:
//
//   const PreparedText kInsertMany("INSERT INTO ... VALUES(?,?)", 100);
//   DbStatement st(slot, kInsertMany);
//   if (st.ok() && st.param_sets() > 1) {
//     for (int i = 0; i < n; ++i) { st.SelectParamSet(i); st.BindParamInt(1, a[i]); ... }
//     int inserted = 0;
//     st.ExecuteSets(n, &inserted);
//   }
//
// A text in an array set is at most 255 bytes (BindParamText refuses a longer one without a
// word: send that row alone). A driver that refuses the array attributes gives param_sets() 1.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

struct DbSlot;
class OdbcConnection;
struct DbPrepared;

// How every ODBC call of the database layer counts: success, or success with information.
inline bool DbSucceeded(SQLRETURN rc) {
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// The 64-bit FNV-1a hash of `size` bytes at `data`.
std::uint64_t Fnv1a64(const void* data, std::size_t size);

// Calls of the statement layer into the driver since the process started: statements prepared
// (SQLPrepare), parameters bound (SQLBindParameter, the result of a call included) and
// executions (SQLExecute, SQLExecDirect; one for a whole parameter array). Any thread.
struct DbCallCounts {
  std::uint64_t prepares = 0;
  std::uint64_t param_binds = 0;
  std::uint64_t executions = 0;
};
DbCallCounts DbStatementCalls();

// Frees a connection's prepared statement with its parameter buffers (OdbcConnection::Close
// calls it). Harmless for nullptr.
void DbFreePrepared(DbPrepared* prepared);

// Formats a statement text into `buf` (capacity `size`, terminating zero included). A text that
// does not fit is refused: `buf` is emptied, the refusal is logged with the start of the
// format, and false is returned. Nothing is ever cut.
bool FormatStatement(char* buf, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

enum class FetchResult { kRow, kNoData, kError };

// A broken-down local time as the date-time value a statement binds (no fraction of a second).
SQL_TIMESTAMP_STRUCT SqlTimestamp(const std::tm& t);

// The first diagnostic record the driver gave for a failed call: SQLSTATE (five characters)
// and the driver's message on one line. Empty when nothing failed.
struct DbDiagnostic {
  char sqlstate[6] = "";
  char message[512] = "";
};

// The first diagnostic record of ODBC `handle` (of handle type `type`), its message on one
// line; "HY000" and "no diagnostics from the driver" when the driver has none.
DbDiagnostic ReadDiagnostic(SQLSMALLINT type, SQLHANDLE handle);

// A statement text prepared once per pool connection. Construct only objects of static storage
// duration (the text is not copied and must outlive every use); construction is thread-safe.
// `param_sets` above 1 makes it a statement with parameter arrays of that many sets.
class PreparedText {
 public:
  explicit PreparedText(const char* text, int param_sets = 1);
  PreparedText(const PreparedText&) = delete;
  PreparedText& operator=(const PreparedText&) = delete;

  const char* text() const { return text_; }
  // 0 .. OdbcConnection::kMaxPrepared-1, or -1 when too many texts were defined.
  int id() const { return id_; }
  int param_sets() const { return param_sets_; }

 private:
  const char* text_;
  int id_;
  int param_sets_;
};

class DbStatement {
 public:
  // Opens a statement on `hdbc` for Execute(text); ok() tells whether that worked.
  // `plain_success_only` makes a "success with information" count as failure (the settings
  // reads want that).
  explicit DbStatement(SQLHDBC hdbc, bool plain_success_only = false);
  // Takes the statement prepared for `text` on `slot`'s connection, preparing it first when
  // this connection has not prepared it yet; ok() is false when that fails. Use Execute().
  DbStatement(DbSlot& slot, const PreparedText& text);
  // The same on a connection outside the slots (the pool's block-reading connection).
  DbStatement(OdbcConnection& connection, const PreparedText& text);
  ~DbStatement();  // frees a direct statement; closes and unbinds a prepared one
  DbStatement(const DbStatement&) = delete;
  DbStatement& operator=(const DbStatement&) = delete;

  bool ok() const { return hstmt_ != SQL_NULL_HSTMT; }
  SQLHSTMT handle() const { return hstmt_; }

  // Executes `text` directly (not on a prepared statement). On PostgreSQL "SELECT TOP n" is
  // rewritten first (a rewritten text that does not fit is refused and logged). A text
  // starting "{?=" gets output parameter 1 bound as a signed 32-bit result first. Bound
  // parameters, if any, are sent with it. Returns false on failure; SQL_NO_DATA (an UPDATE or
  // a procedure that touched no row) is success.
  bool Execute(const char* text);
  // Executes the prepared text with the values bound so far. Same results as above. Not for
  // a statement with parameter arrays (false).
  bool Execute();

  // Parameter arrays (see the notes at the top). The sets one execution carries: the text's
  // param_sets, or 1 when the driver refused the array attributes (then send rows one by one
  // with a PreparedText of one set).
  int param_sets() const;
  // BindParam* write set `set` (0 first) from now on. False outside 0..param_sets()-1.
  bool SelectParamSet(int set);
  enum class SetsResult {
    kDone,     // executed; *succeeded sets went in
    kFailed,   // the execution failed (logged); *succeeded of them went in all the same
    kRefused,  // the driver refused the number of sets: nothing was sent
  };
  // Executes sets 0..count-1 (1 <= count <= param_sets()) in one execution.
  SetsResult ExecuteSets(int count, int* succeeded);

  // Parameter binding (numbers from 1; see the notes at the top). False when the number is
  // outside 1..kMaxParams or the driver refuses the binding.
  bool BindParamInt(int number, std::int32_t value);
  bool BindParamInt64(int number, std::int64_t value);  // SQL BIGINT
  bool BindParamText(int number, const char* text);
  bool BindParamTimestamp(int number, const SQL_TIMESTAMP_STRUCT& value);
  // The result of "{?=CALL ...}" after Execute (0 when the driver gave none).
  std::int32_t result() const;

  // Column binding (columns from 1). Text columns: `size` includes the terminating zero; a
  // longer value is cut at size-1 bytes, one byte earlier when that would split a two-byte
  // GBK character; a date-time column read as text reads "yyyy-mm-dd hh:mm:ss" on every
  // driver (no fraction of a second). After each fetch, a NULL column reads as empty text or 0.
  bool BindText(int column, char* buf, std::size_t size);
  bool BindU32(int column, std::uint32_t* value);
  bool BindI32(int column, std::int32_t* value);
  bool BindDouble(int column, double* value);
  bool BindTimestamp(int column, SQL_TIMESTAMP_STRUCT* value);
  // Raw bytes: up to `size` bytes; no terminator is added.
  bool BindBytes(int column, void* buf, std::size_t size);

  FetchResult Fetch();
  // Closes the open cursor, keeping the handle for another Execute.
  void CloseCursor();
  // Number of rows changed by the last UPDATE/INSERT/DELETE, or -1.
  long RowCount();

  // The driver's diagnostic of the last call that failed on this statement (opening,
  // preparing, executing, binding or fetching); empty while none failed. Each failure also
  // writes "Statement failed: [SQLSTATE] message (kind)" to the service log, at most once a
  // minute for each kind (the start of the text, before any value).
  const DbDiagnostic& diagnostic() const { return diagnostic_; }

  // A failure whose cause is a lost connection marks the database as lost (DbConnectionLost
  // in pool.h); a statement on a connection outside the pool turns that off.
  void set_marks_connection_lost(bool marks) { marks_connection_lost_ = marks; }

  static constexpr int kMaxParams = 16;

 private:
  static constexpr int kMaxColumns = 32;
  enum class ColumnKind : unsigned char {
    kUnbound,
    kText,
    kU32,
    kI32,
    kDouble,
    kTimestamp,
    kBytes
  };
  struct Column {
    ColumnKind kind = ColumnKind::kUnbound;
    void* buf = nullptr;
    std::size_t size = 0;
    SQLLEN indicator = 0;
    bool datetime = false;  // a text column that is a date-time in the database
  };
  void Open(OdbcConnection& connection, const PreparedText& text);
  bool Bind(int column, ColumnKind kind, SQLSMALLINT c_type, void* buf, std::size_t size);
  bool BindParam(int number, int kind, SQLSMALLINT c_type, SQLSMALLINT sql_type,
                 SQLULEN column_size, SQLSMALLINT digits, SQLLEN width, const void* value,
                 SQLLEN length);
  bool BindResult();
  bool ReadSelectedResult();
  bool Finish(SQLRETURN rc);
  void ApplyNullsAndCuts();
  // Asks the driver which text columns of the result are date-times.
  void DescribeTextColumns();
  // Keeps the first diagnostic record of `handle` (of `type`) as the last diagnostic.
  void KeepDiagnostic(SQLSMALLINT type, SQLHANDLE handle);
  // Marks the database as lost when the kept diagnostic says the connection is gone.
  void CheckConnection();
  // Logs the kept diagnostic, at most once a minute for each statement kind.
  void LogFailure() const;

  SQLHDBC hdbc_ = SQL_NULL_HDBC;
  const char* text_ = nullptr;  // the text last executed (or prepared), for the failure line
  bool marks_connection_lost_ = true;
  bool described_ = false;  // the text columns of the current result have been described
  SQLHSTMT hstmt_ = SQL_NULL_HSTMT;
  const PreparedText* prepared_ = nullptr;  // set: hstmt_ belongs to the connection
  DbPrepared* state_ = nullptr;             // parameters and result: the connection's, or own_
  DbPrepared* own_ = nullptr;               // a direct statement's own, made at its first parameter
  int set_ = 0;                             // the parameter set that BindParam* write
  Column columns_[kMaxColumns + 1];
  DbDiagnostic diagnostic_;
};

// Rewrites "SELECT TOP n rest" as "SELECT rest LIMIT n" into `out`. Returns false when `in`
// has no such form (out untouched) or when the result does not fit `size`.
bool TranslateTopToLimit(const char* in, char* out, std::size_t size);

// The outbound queue's claim of one waiting notice made since a window start (parameter 1, a
// date-time), other than the notice of parameter 2 when `excluding`: one statement that moves
// it from state 0 to 100 and returns its siid, cdes, ctext and ntype as a row (no row: none
// waits, or every waiting one is being claimed by another server right now). The SQL Server
// form (UPDATE TOP (1) ... WITH (READPAST) ... OUTPUT inserted....) or the PostgreSQL one
// (UPDATE ... WHERE siid=(SELECT ... FOR UPDATE SKIP LOCKED) RETURNING ...), by the DBMS of
// the pool.
struct NoticeClaim {
  const PreparedText& text;
  // True where a claim that changed no row ends without a result: a row count of 0 after
  // Execute then means "none", and there is nothing to fetch. False: always fetch.
  bool empty_has_no_result;
};
NoticeClaim NoticeClaimText(bool excluding);

// Rewrites the call escape "{?=CALL name(args)}" or "{CALL name(args)}" as
// "SELECT name(args)" into `out` (PostgreSQL's form of a call). Returns false when `in` is no
// call escape (out untouched) or when the result does not fit `size`.
bool TranslateCallToSelect(const char* in, char* out, std::size_t size);

// Runs one statement on `hdbc` and discards any result. Returns false on failure.
bool ExecuteDirect(SQLHDBC hdbc, const char* text);
