/*
 * Gives tests two separate routes to one database: the server's pool, connected per suite by the
 * fixture, and a private ODBC connection for the SQL helpers. The helpers all go through Run,
 * which opens the private connection on demand, executes one statement and returns an error text,
 * empty on success. The public wrappers differ in how they treat that text: Sql and Rows report it
 * to the test, TrySql reduces it to a bool. With no DSN in the environment the fixture leaves the
 * pool alone and skips its tests.
 */
#include "pg_fixture.h"

#include <iconv.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdlib>
#include <cstring>

#include "db/pool.h"
#include "db/settings.h"

namespace kodra_test {
namespace {

// An unset variable reads as an empty one, so callers can build a std::string from the result or
// index its first character without a null check.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool Ok(SQLRETURN rc) {
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

std::string Diagnostics(SQLSMALLINT type, SQLHANDLE h) {
  SQLCHAR state[6] = {};
  SQLCHAR text[512] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  if (Ok(SQLGetDiagRec(type, h, 1, state, &native, text, sizeof text, &len))) {
    return std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(text);
  }
  return "(no diagnostics)";
}

// The helper connection, opened on first use and kept for the life of the test process.
struct HelperConnection {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  std::string error;

  bool Open() {
    // A non-null dbc is the mark of an open connection, which is why the failure path below frees
    // the handle and sets it back to null.
    if (dbc != SQL_NULL_HDBC) return true;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return false;
    // The ODBC version must be set before a connection handle can be allocated from the
    // environment.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) return false;
    std::string dsn = Env("KODRA_TEST_DSN"), user = Env("KODRA_TEST_DB_USER"),
                pass = Env("KODRA_TEST_DB_PASSWORD");
    SQLRETURN rc = SQLConnect(dbc, reinterpret_cast<SQLCHAR*>(dsn.data()), SQL_NTS,
                              reinterpret_cast<SQLCHAR*>(user.data()), SQL_NTS,
                              reinterpret_cast<SQLCHAR*>(pass.data()), SQL_NTS);
    if (!Ok(rc)) {
      error = Diagnostics(SQL_HANDLE_DBC, dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      dbc = SQL_NULL_HDBC;
      return false;
    }
    return true;
  }
  ~HelperConnection() {
    // ODBC wants this order: disconnect, free the connection, then free the environment it came
    // from.
    if (dbc != SQL_NULL_HDBC) {
      SQLDisconnect(dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

HelperConnection& Helper() {
  static HelperConnection c;
  return c;
}

// Runs `text`; on success hands the statement to `rows` (may be null). Returns the error.
std::string Run(const std::string& text, std::vector<std::vector<std::string>>* rows) {
  HelperConnection& c = Helper();
  if (!c.Open()) return "cannot connect to the test database: " + c.error;
  SQLHSTMT st = SQL_NULL_HSTMT;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &st))) return "cannot open a statement";
  std::string error;
  SQLRETURN rc =
      SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  // SQL_NO_DATA is no error here: ODBC 3 returns it for an UPDATE or DELETE that matched no row.
  if (!Ok(rc) && rc != SQL_NO_DATA) {
    error = Diagnostics(SQL_HANDLE_STMT, st);
  } else if (rows != nullptr) {
    SQLSMALLINT cols = 0;
    SQLNumResultCols(st, &cols);
    // Statements without a result set have zero columns, and fetching from them would be an error.
    while (cols > 0 && Ok(SQLFetch(st))) {
      std::vector<std::string> row;
      for (SQLUSMALLINT i = 1; i <= cols; ++i) {
        std::string value;
        char buf[4096];
        SQLLEN ind = 0;
        bool null = false;
        // A long value arrives in pieces: SQLGetData returns SQL_SUCCESS_WITH_INFO while more
        // remains and SQL_SUCCESS with the last piece. Each piece holds at most 4095 characters
        // and a terminator, so 5000 characters come as 4095 and then 905.
        for (;;) {
          SQLRETURN g = SQLGetData(st, i, SQL_C_CHAR, buf, sizeof buf, &ind);
          if (!Ok(g)) break;
          if (ind == SQL_NULL_DATA) {
            null = true;
            break;
          }
          value += buf;
          if (g == SQL_SUCCESS) break;
        }
        row.push_back(null ? "NULL" : value);
      }
      rows->push_back(std::move(row));
    }
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return error;
}

// Without a converter for the pair, the input comes back unchanged. The buffer allows four output
// bytes per input byte, more than either direction needs: a 2-byte GBK character takes 3 bytes in
// UTF-8 and has 12 available. The unused tail is cut off at the end.
std::string Convert(const std::string& in, const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;
  std::string out(in.size() * 4 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  out.resize(out.size() - dst_left);
  return out;
}

}  // namespace

bool HaveTestDatabase() {
  return Env("KODRA_TEST_DSN")[0] != '\0';
}

void UseTestDatabaseParameters() {
  std::snprintf(g_szDsn, sizeof g_szDsn, "%s", Env("KODRA_TEST_DSN"));
  std::snprintf(g_szDbUser, sizeof g_szDbUser, "%s", Env("KODRA_TEST_DB_USER"));
  std::snprintf(g_szDbPassword, sizeof g_szDbPassword, "%s", Env("KODRA_TEST_DB_PASSWORD"));
}

void Sql(const std::string& text) {
  std::string error = Run(text, nullptr);
  // A failed ASSERT returns from this function only; the calling test runs on, marked as failed.
  ASSERT_EQ(error, "") << text;
}

bool TrySql(const std::string& text) {
  return Run(text, nullptr).empty();
}

std::vector<std::vector<std::string>> Rows(const std::string& query) {
  std::vector<std::vector<std::string>> rows;
  std::string error = Run(query, &rows);
  // ASSERT macros need a void function, so this uses EXPECT and still returns the rows it has.
  EXPECT_EQ(error, "") << query;
  return rows;
}

std::string Scalar(const std::string& query) {
  auto rows = Rows(query);
  return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

void ResetTables() {
  Sql("SELECT dbo.kodra_test_reset()");
}

std::string Gbk(const std::string& utf8) {
  return Convert(utf8, "CP936", "UTF-8");
}
std::string Utf8(const std::string& gbk) {
  return Convert(gbk, "UTF-8", "CP936");
}

// For example, it's becomes 'it''s'. Only the single quote is treated; a backslash passes through
// as it is.
std::string Quote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

void PgTest::SetUpTestSuite() {
  if (!HaveTestDatabase()) return;
  // The connection parameters must be in place before ConnectDatabase is called.
  UseTestDatabaseParameters();
  ResetDatabaseSettings();
  ASSERT_TRUE(ConnectDatabase(DbConnectHooks{})) << "cannot connect the pool to the test database";
}

void PgTest::TearDownTestSuite() {
  if (HaveTestDatabase()) FreeEnvironment();
}

void PgTest::SetUp() {
  // GTEST_SKIP returns from SetUp, so the reset below never runs without a database.
  if (!HaveTestDatabase()) GTEST_SKIP() << "no test database (run scripts/test)";
  ResetTables();
}

}  // namespace kodra_test
