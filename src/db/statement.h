// Statements: the one bounded formatter for statement texts, and an RAII statement handle on a
// slot's connection with column binding, one output parameter and fetch.
//
// Public interface. A DbStatement belongs to one thread, the holder of its slot.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>

// Formats a statement text into `buf` (capacity `size`, terminating zero included). A text that
// does not fit is refused: `buf` is emptied, the refusal is logged with the start of the
// format, and false is returned. Nothing is ever cut.
bool FormatStatement(char* buf, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

enum class FetchResult { kRow, kNoData, kError };

// The first diagnostic record the driver gave for a failed call: SQLSTATE (five characters)
// and the driver's message on one line. Empty when nothing failed.
struct DbDiagnostic {
  char sqlstate[6] = "";
  char message[512] = "";
};

class DbStatement {
 public:
  // Opens a statement on `hdbc`; ok() tells whether that worked. `plain_success_only` makes a
  // "success with information" count as failure (the settings reads want that).
  explicit DbStatement(SQLHDBC hdbc, bool plain_success_only = false);
  ~DbStatement();  // frees the handle
  DbStatement(const DbStatement&) = delete;
  DbStatement& operator=(const DbStatement&) = delete;

  bool ok() const { return hstmt_ != SQL_NULL_HSTMT; }
  SQLHSTMT handle() const { return hstmt_; }

  // Executes `text` directly. On PostgreSQL "SELECT TOP n" is rewritten first (a rewritten
  // text that does not fit is refused and logged). A text starting "{?=" gets output parameter
  // 1 bound as a signed 32-bit result first. Returns false on failure.
  bool Execute(const char* text);

  // Column binding (columns from 1). Text columns: `size` includes the terminating zero; a
  // longer value is cut at size-1 bytes, one byte earlier when that would split a two-byte
  // GBK character. After each fetch, a NULL column reads as empty text or 0.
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

  // The driver's diagnostic of the last call that failed on this statement (opening it,
  // executing it, binding or fetching); empty while none failed.
  const DbDiagnostic& diagnostic() const { return diagnostic_; }

 private:
  static constexpr int kMaxColumns = 32;
  struct Column {
    int kind = 0;  // 0 unbound, 1 text, 2 u32, 3 i32, 4 double, 5 timestamp, 6 bytes
    void* buf = nullptr;
    std::size_t size = 0;
    SQLLEN indicator = 0;
  };
  bool Bind(int column, int kind, SQLSMALLINT c_type, void* buf, std::size_t size);
  void ApplyNullsAndCuts();
  // Keeps the first diagnostic record of `handle` (of `type`) as the last diagnostic.
  void KeepDiagnostic(SQLSMALLINT type, SQLHANDLE handle);

  SQLHSTMT hstmt_ = SQL_NULL_HSTMT;
  SQLINTEGER result_ = 0;  // return value of "{?=CALL ...}"
  SQLLEN result_ind_ = 0;
  Column columns_[kMaxColumns + 1];
  DbDiagnostic diagnostic_;
};

// Rewrites "SELECT TOP n rest" as "SELECT rest LIMIT n" into `out`. Returns false when `in`
// has no such form (out untouched) or when the result does not fit `size`.
bool TranslateTopToLimit(const char* in, char* out, std::size_t size);

// Runs one statement on `hdbc` and discards any result. Returns false on failure.
bool ExecuteDirect(SQLHDBC hdbc, const char* text);
