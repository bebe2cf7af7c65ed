// Statement texts are built bounded and run on the pool's connections; the one rewrite for
// PostgreSQL turns "SELECT TOP n" into LIMIT.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "db/pool.h"
#include "db/statement.h"
#include "pg_fixture.h"
#include "temp_dir.h"
#include "util/service_log.h"

namespace {

using kodra_test::PgTest;
using kodra_test::Sql;

TEST(FormatStatementTest, RefusesWhatDoesNotFitAndNeverCuts) {
  char buf[16];
  EXPECT_TRUE(FormatStatement(buf, sizeof buf, "SELECT %d", 12345));
  EXPECT_STREQ(buf, "SELECT 12345");
  EXPECT_TRUE(FormatStatement(buf, sizeof buf, "%s", "123456789012345"));  // 15 + zero
  // Sixteen characters need 17 bytes with the zero. The refusal also empties the buffer, which
  // still held the 15 digits of the call before, so a caller that overlooks the result finds
  // neither an earlier statement nor a shortened one.
  EXPECT_FALSE(FormatStatement(buf, sizeof buf, "%s", "1234567890123456"));
  EXPECT_STREQ(buf, "");
}

// The count moves from behind TOP to a LIMIT at the end, and a trailing blank is dropped before
// it. The refused rows have no TOP, a longer word that starts with it, or a TOP without a number.
TEST(TranslateTopTest, Table) {
  struct {
    const char* in;
    const char* out;  // nullptr: not rewritten
  } cases[] = {
      {"SELECT TOP 1 siid,cdes FROM t WHERE nstate=0",
       "SELECT siid,cdes FROM t WHERE nstate=0 LIMIT 1"},
      {"select top 25 a FROM t ", "SELECT a FROM t LIMIT 25"},
      {"SELECT a FROM t", nullptr},
      {"SELECT TOPx 1 a", nullptr},
      {"SELECT TOP a FROM t", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char out[128] = "untouched";
    bool done = TranslateTopToLimit(c.in, out, sizeof out);
    if (c.out == nullptr) {
      EXPECT_FALSE(done);
    } else {
      ASSERT_TRUE(done);
      EXPECT_STREQ(out, c.out);
    }
  }
  char small[16];
  // The rewritten text would be 34 characters long. Too small a buffer gives the same false as a
  // text without TOP, so the result alone does not tell the two apart.
  EXPECT_FALSE(TranslateTopToLimit("SELECT TOP 1 abcdefghijkl FROM t", small, sizeof small));
}

// The braces and the result marker go, while the markers in the argument list keep their places. A
// text is refused when its closing brace is missing or its leading marker has no equals sign.
TEST(TranslateCallTest, Table) {
  struct {
    const char* in;
    const char* out;  // nullptr: not rewritten
  } cases[] = {
      {"{?=CALL kodra.dbo.cp_sms_receive_add(?,0,?,'',?,?,0)}",
       "SELECT kodra.dbo.cp_sms_receive_add(?,0,?,'',?,?,0)"},
      {"{CALL kodra.dbo.cp_phone_memory_update(?)}", "SELECT kodra.dbo.cp_phone_memory_update(?)"},
      {"{ ? = call f(1) }", "SELECT f(1)"},
      {"SELECT f(1)", nullptr},
      {"{?=CALL f(1)", nullptr},
      {"{?CALL f(1)}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char out[128] = "untouched";
    bool done = TranslateCallToSelect(c.in, out, sizeof out);
    if (c.out == nullptr) {
      EXPECT_FALSE(done);
    } else {
      ASSERT_TRUE(done);
      EXPECT_STREQ(out, c.out);
    }
  }
}

class StatementTest : public PgTest {};

TEST_F(StatementTest, TopRunsOnPostgresAndNullsReadAsEmptyOrZero) {
  ASSERT_TRUE(g_bDbIsPostgres.load());
  Sql("INSERT INTO kodra.dbo.sys_dict(dcname,dcvalue) VALUES('a',NULL),('b','x')");
  SlotHold hold;
  ASSERT_TRUE(hold.ok());
  DbStatement st(hold.slot().hdbc);
  // PostgreSQL has no TOP, so this runs only in its LIMIT form. The order by dcname puts 'a', the
  // row whose dcvalue is NULL, first.
  ASSERT_TRUE(st.Execute("SELECT TOP 1 dcvalue,NULL FROM kodra.dbo.sys_dict ORDER BY dcname"));
  // Both targets start with other values, so a NULL that merely left them alone would be noticed.
  char text[8] = "junk";
  std::uint32_t n = 99;
  st.BindText(1, text, sizeof text);
  st.BindU32(2, &n);
  ASSERT_EQ(st.Fetch(), FetchResult::kRow);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(n, 0u);
  // Two rows were inserted, so the end after one row shows that the limit was applied.
  EXPECT_EQ(st.Fetch(), FetchResult::kNoData);
}

TEST_F(StatementTest, LongTextIsCutBeforeASplitTwoByteCharacter) {
  // "ab" then three two-byte characters: 8 bytes; a 6-byte field keeps 5 bytes = "ab" + one
  // character + the lead byte of the next, which is dropped.
  std::string value = "ab" + kodra_test::Gbk("运单号");
  Sql("INSERT INTO kodra.dbo.sys_dict(dcname,dcvalue) VALUES('a'," + kodra_test::Quote(value) +
      ")");
  SlotHold hold;
  DbStatement st(hold.slot().hdbc);
  ASSERT_TRUE(st.Execute("SELECT dcvalue FROM kodra.dbo.sys_dict"));
  char text[6];
  st.BindText(1, text, sizeof text);
  ASSERT_EQ(st.Fetch(), FetchResult::kRow);
  // The count is in bytes: "ab" and one whole two-byte character, although the field has room for
  // a fifth byte.
  EXPECT_EQ(std::string(text), value.substr(0, 4));
}

TEST_F(StatementTest, ProcedureCallWithResultParameterIsRecorded) {
  SlotHold hold;
  DbStatement st(hold.slot().hdbc);
  ASSERT_TRUE(st.Execute("{?=CALL kodra.dbo.cp_sms_trans_set(42)}"));
  // The recorded row shows that the procedure really ran, not just that the driver accepted the
  // text.
  EXPECT_EQ(kodra_test::Scalar("SELECT count(*) FROM dbo.call_sms_trans_set"), "1");
}

// ---- Prepared statements with bound values -------------------------------------------------

const PreparedText kInsertNotice(
    "INSERT INTO kodra.dbo.sms_notice(irid,icid,ntype,nstate,iitem,ddate,cdes,ctext) "
    "VALUES(?,?,11,0,1,GETDATE(),?,?)");
// The rewrite to LIMIT does not disturb the markers: irid stays parameter 1 and ddate parameter 2.
const PreparedText kTopNotice(
    "SELECT TOP 1 siid,ctext FROM kodra.dbo.sms_notice WHERE irid=? AND ddate>=? ORDER BY siid");
// The result marker counts as parameter 1, so the argument is bound as parameter 2 and the result
// is read with result().
const PreparedText kTransSet("{?=CALL kodra.dbo.cp_sms_trans_set(?)}");

TEST_F(StatementTest, BoundTextsAreStoredExactlyAsGiven) {
  // A GBK character may have 0x5C, the backslash, as its second byte; escaping byte by byte would
  // damage it. The 255-byte text is the longest that stays in a parameter's first buffer, and it
  // ends with a two-byte character. The empty text comes right after it, so bytes left over from
  // the longer value would show.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"quotes", "it's ''quoted'' \"too\""},
      {"backslashes", "a\\b\\\\c\\"},
      {"backslash before CR LF", "line one\\\r\nline two"},
      {"trail byte 0x5C", "\x95\x5c\xd5\x5c" + kodra_test::Gbk("运单")},
      {"255 bytes", std::string(253, 'x') + kodra_test::Gbk("单")},
      {"empty", ""},
      {"statement-like", "x'); DELETE FROM kodra.dbo.sms_notice; --"},
  };
  SlotHold hold;
  ASSERT_TRUE(hold.ok());
  int irid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DbStatement st(hold.slot(), kInsertNotice);
    ASSERT_TRUE(st.ok()) << st.diagnostic().sqlstate << " " << st.diagnostic().message;
    ++irid;
    st.BindParamInt(1, irid);
    st.BindParamInt(2, -7);
    // cdes gets the case's text only up to 64 bytes; the 255-byte case puts a plain number there,
    // hence the same condition on the comparison below.
    st.BindParamText(3, c.text.size() <= 64 ? c.text.c_str() : "13800000000");
    st.BindParamText(4, c.text.c_str());
    ASSERT_TRUE(st.Execute()) << st.diagnostic().sqlstate << " " << st.diagnostic().message;
    // The length is taken in GBK because the test's texts are GBK bytes. Two Chinese characters
    // count 4 there but would count 6 in UTF-8.
    auto rows = kodra_test::Rows(
        "SELECT icid,cdes,ctext,octet_length(convert_to(ctext,'GBK')) "
        "FROM dbo.sms_notice WHERE irid=" +
        std::to_string(irid));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "-7");
    EXPECT_EQ(rows[0][2], c.text);
    EXPECT_EQ(rows[0][3], std::to_string(c.text.size()));
    if (c.text.size() <= 64) {
      EXPECT_EQ(rows[0][1], c.text);
    }
  }
  // Seven cases leave seven rows, so the DELETE inside the last text was stored and not run.
  EXPECT_EQ(kodra_test::Scalar("SELECT count(*) FROM dbo.sms_notice"),
            std::to_string(std::size(cases)));
}

TEST_F(StatementTest, PreparedSelectTakesTopFormTimestampAndReadsColumns) {
  Sql("INSERT INTO dbo.sms_notice(irid,ddate,ctext) VALUES(5,'2024-05-07 09:00:00','old'),"
      "(5,'2024-05-08 10:00:00','new'),(5,'2024-05-09 10:00:00','newer'),(6,now(),'other')");
  SlotHold hold;
  // The time fields stay zero, so the bound is midnight on 8 May. That leaves out 'old' of 7 May;
  // 'new' and 'newer' both match, and the order by siid with the limit of one row picks 'new'.
  SQL_TIMESTAMP_STRUCT since = {};
  since.year = 2024;
  since.month = 5;
  since.day = 8;
  for (int round = 0; round < 2; ++round) {  // the second round reuses the prepared statement
    SCOPED_TRACE(round);
    DbStatement st(hold.slot(), kTopNotice);
    ASSERT_TRUE(st.ok()) << st.diagnostic().sqlstate << " " << st.diagnostic().message;
    std::uint32_t siid = 0;
    char text[16] = "";
    // Columns are bound before Execute here and after it in other tests; a prepared statement has
    // to accept both orders.
    st.BindU32(1, &siid);
    st.BindText(2, text, sizeof text);
    st.BindParamInt(1, 5);
    st.BindParamTimestamp(2, since);
    ASSERT_TRUE(st.Execute()) << st.diagnostic().message;
    ASSERT_EQ(st.Fetch(), FetchResult::kRow);
    EXPECT_STREQ(text, "new");
    EXPECT_EQ(st.Fetch(), FetchResult::kNoData);
  }
}

TEST_F(StatementTest, PreparedProcedureCallGivesItsResult) {
  SlotHold hold;
  std::int32_t first = 0;
  for (int siid : {42, 43}) {
    DbStatement st(hold.slot(), kTransSet);
    ASSERT_TRUE(st.ok()) << st.diagnostic().sqlstate << " " << st.diagnostic().message;
    st.BindParamInt(2, siid);
    ASSERT_TRUE(st.Execute()) << st.diagnostic().message;
    // The first number is not fixed by the test; only the step of one from call to call is
    // checked.
    if (siid == 42) first = st.result();
    if (siid == 43) {
      EXPECT_EQ(st.result(), first + 1);
    }
  }
  // The recorded arguments, in call order, show that the second execution sent its own value and
  // not the first one again.
  EXPECT_EQ(kodra_test::Scalar("SELECT string_agg(p1::text,',' ORDER BY call_id) FROM "
                               "dbo.call_sms_trans_set"),
            "42,43");
}

// FreeTDS prepares a statement again after every SQLBindParameter: a prepared statement is
// prepared once per connection and binds each parameter once, then only its values change.
TEST_F(StatementTest, PreparedOnceAndBoundOncePerParameterOver1000Executions) {
  // The casts give the markers in the select list their types. The last marker must match the
  // dcname of the inserted row, or nothing comes back to compare.
  static const PreparedText kEcho(
      "SELECT CAST(? AS integer),CAST(? AS varchar(8000)),CAST(? AS timestamp) FROM "
      "kodra.dbo.sys_dict WHERE dcname=?");
  static const PreparedText kCall("{?=CALL kodra.dbo.cp_sms_trans_set(?)}");
  Sql("INSERT INTO kodra.dbo.sys_dict(dcname,dcvalue) VALUES('a','x')");
  SlotHold hold;
  ASSERT_TRUE(hold.ok());
  // The counters may already hold calls from earlier work, so only differences from this reading
  // are used.
  const DbCallCounts before = DbStatementCalls();
  std::int32_t last_result = 0;
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE(i);
    DbStatement st(hold.slot(), kEcho);
    ASSERT_TRUE(st.ok()) << st.diagnostic().message;
    char value[64];
    // The length changes every round: "v998-even" is followed by "v999". A copy that kept the tail
    // of the longer value would fail the comparison.
    std::snprintf(value, sizeof value, "v%d%s", i, i % 2 ? "" : "-even");
    SQL_TIMESTAMP_STRUCT ts = {};
    ts.year = 2024;
    ts.month = 5;
    // Days run from 1 to 28 and start over, so i=27 gives 28 and i=28 gives 1, each a valid date.
    ts.day = 1 + i % 28;
    ASSERT_TRUE(st.BindParamInt(1, i));
    ASSERT_TRUE(st.BindParamText(2, value));
    std::strcpy(value, "changed after binding");  // the bound value was copied
    ASSERT_TRUE(st.BindParamTimestamp(3, ts));
    ASSERT_TRUE(st.BindParamText(4, "a"));
    ASSERT_TRUE(st.Execute()) << st.diagnostic().message;
    std::int32_t n = -1;
    char text[64] = "";
    SQL_TIMESTAMP_STRUCT read = {};
    st.BindI32(1, &n);
    st.BindText(2, text, sizeof text);
    st.BindTimestamp(3, &read);
    // The result is not read to its end, yet the next round executes the same prepared statement.
    // Its cursor must be closed by then, since ODBC refuses to execute a statement with an open
    // one.
    ASSERT_EQ(st.Fetch(), FetchResult::kRow);
    EXPECT_EQ(n, i);
    EXPECT_EQ(std::string(text), "v" + std::to_string(i) + (i % 2 ? "" : "-even"));
    EXPECT_EQ(read.day, ts.day);

    // This second statement runs on the same connection while st still has its row open.
    DbStatement call(hold.slot(), kCall);
    ASSERT_TRUE(call.BindParamInt(2, i));
    ASSERT_TRUE(call.Execute()) << call.diagnostic().message;
    if (i > 0) {
      EXPECT_EQ(call.result(), last_result + 1);
    }
    last_result = call.result();
  }
  const DbCallCounts after = DbStatementCalls();
  EXPECT_EQ(after.prepares - before.prepares, 2u);        // one per statement
  // Four for kEcho and one for the argument of kCall. Binding again in every round would give
  // 5000.
  EXPECT_EQ(after.param_binds - before.param_binds, 5u);  // one per parameter
  EXPECT_EQ(kodra_test::Scalar("SELECT count(*) FROM dbo.call_sms_trans_set"), "1000");

  // A text longer than 255 bytes moves its parameter to a larger buffer once; then it stays.
  for (std::size_t len : {300u, 20u, 4000u}) {
    DbStatement st(hold.slot(), kEcho);
    const std::string value(len, 'x');
    // Parameter 3 gets no value in this loop; Execute must still succeed, and its column is not
    // read.
    st.BindParamInt(1, 1);
    st.BindParamText(2, value.c_str());
    st.BindParamText(4, "a");
    ASSERT_TRUE(st.Execute()) << st.diagnostic().message;
    std::vector<char> text(len + 1);
    st.BindText(2, text.data(), text.size());
    ASSERT_EQ(st.Fetch(), FetchResult::kRow);
    EXPECT_EQ(std::string(text.data()), value);
  }
  // One new binding for three lengths: 300 is over 255 and moves the parameter, 20 does not move
  // it back, and 4000 still fits. The larger buffer therefore has to hold far more than the text
  // that caused the move.
  EXPECT_EQ(DbStatementCalls().param_binds - after.param_binds, 1u);
  EXPECT_EQ(DbStatementCalls().prepares, after.prepares);
}

TEST_F(StatementTest, AReconnectPreparesAgainOnTheNewConnections) {
  {
    // The inner block ends the statement and gives the slot back before ConnectPool, so nobody
    // holds a connection that is about to be replaced.
    SlotHold hold;
    DbStatement st(hold.slot(), kTransSet);
    st.BindParamInt(2, 1);
    ASSERT_TRUE(st.Execute());
  }
  ASSERT_TRUE(ConnectPool());  // every connection replaced, with its prepared statements
  SlotHold hold;
  // The same PreparedText meets a connection that has never prepared it; a statement handle
  // remembered from the old connection would be dead.
  DbStatement st(hold.slot(), kTransSet);
  ASSERT_TRUE(st.ok());
  st.BindParamInt(2, 2);
  EXPECT_TRUE(st.Execute()) << st.diagnostic().message;
  EXPECT_EQ(kodra_test::Scalar("SELECT count(*) FROM dbo.call_sms_trans_set"), "2");
}

TEST_F(StatementTest, AFailedStatementKeepsTheDriversDiagnostic) {
  SlotHold hold;
  DbStatement st(hold.slot().hdbc);
  EXPECT_FALSE(st.Execute("SELECT nothing FROM kodra.dbo.no_such_table"));
  // PostgreSQL's own code for an undefined table, passed on unchanged.
  EXPECT_STREQ(st.diagnostic().sqlstate, "42P01");
  EXPECT_NE(std::string(st.diagnostic().message).find("no_such_table"), std::string::npos);
}

TEST_F(StatementTest, AStatementBlockedByALockFailsWithinTheTimeLimit) {
  // A second connection holds the table locked in an open transaction.
  OdbcConnection locker;
  ASSERT_TRUE(locker.Allocate(g_henv));
  ASSERT_TRUE(locker.Connect(g_szDsn, g_szDbUser, g_szDbPassword, 5));
  // With autocommit on, the lock could not outlive its own statement; PostgreSQL keeps a table
  // lock until the transaction ends.
  SQLSetConnectAttr(locker, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                    0);
  ASSERT_TRUE(ExecuteDirect(locker, "LOCK TABLE dbo.sms_notice IN ACCESS EXCLUSIVE MODE"));
  SetDbTimeout(1);
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared);
    static const PreparedText kCount("SELECT count(*) FROM kodra.dbo.sms_notice WHERE irid=?");
    if (prepared) {
      ASSERT_TRUE(ConnectPool());  // prepared statements take the limit when made
    }
    SlotHold h;
    const auto start = std::chrono::steady_clock::now();
    bool done;
    DbDiagnostic diagnostic;
    if (prepared) {
      DbStatement st(h.slot(), kCount);
      st.BindParamInt(1, 1);
      done = st.Execute();
      diagnostic = st.diagnostic();
    } else {
      DbStatement st(h.slot().hdbc);
      done = st.Execute("SELECT count(*) FROM kodra.dbo.sms_notice");
      diagnostic = st.diagnostic();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(done);
    // The limit is one second; the rest is slack for a slow machine, still far below the usual 30.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    // Running out of time is not a lost database: 57014, PostgreSQL's state for a cancelled
    // statement, is not counted as one.
    EXPECT_FALSE(DbConnectionLost()) << diagnostic.sqlstate << " " << diagnostic.message;
  }
  // Ends the transaction and with it the lock, which would otherwise block later use of the table.
  SQLEndTran(SQL_HANDLE_DBC, locker, SQL_ROLLBACK);
  SetDbTimeout(30);
  // Replaces the connections once more, so that no prepared statement keeps the one-second limit
  // for later tests.
  ASSERT_TRUE(ConnectPool());
}

TEST_F(StatementTest, AFailedStatementIsLoggedOncePerKindAndMinute) {
  kodra_test::TempDir dir("stmt");
  ASSERT_FALSE(dir.path().empty());
  const std::string log = dir / "log.txt";
  SetServiceLogPath(log.c_str());
  static const PreparedText kMissingProc("{?=CALL kodra.dbo.no_such_proc(?)}");
  SlotHold hold;
  for (int round = 0; round < 2; ++round) {
    for (const char* text : {"SELECT x FROM kodra.dbo.missing_a WHERE c='13800000001'",
                             "SELECT x FROM kodra.dbo.missing_b WHERE c='13800000001'"}) {
      DbStatement st(hold.slot().hdbc);
      EXPECT_FALSE(st.Execute(text));
    }
    DbStatement call(hold.slot(), kMissingProc);
    call.BindParamInt(2, 1);
    EXPECT_FALSE(call.Execute());
  }
  std::ifstream f(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  // Six failures make three lines, because the second round repeats the first within the minute.
  // missing_a and missing_b share state 42P01 but get a line each, so a kind is more than the
  // state.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(
      lines[0].find("Statement failed: [42P01] ERROR: relation \"dbo.missing_a\" does not exist"),
      std::string::npos)
      << lines[0];
  // The logged text stops at the column name: the equals sign and the number after it are left
  // out. The lines end in CR LF and getline removes only the LF, hence the \r.
  EXPECT_NE(lines[0].find("(SELECT x FROM kodra.dbo.missing_a WHERE c)\r"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("missing_b"), std::string::npos);
  EXPECT_NE(lines[2].find("[42883]"), std::string::npos) << lines[2];
  // A failed call is logged with the procedure's name only, without braces or markers.
  EXPECT_NE(lines[2].find("(kodra.dbo.no_such_proc)"), std::string::npos) << lines[2];
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(g_szDbPassword), std::string::npos);
    EXPECT_EQ(line.find("13800000001"), std::string::npos);
  }
}

TEST_F(StatementTest, ADateTimeReadAsTextHasNoFractionOfASecond) {
  SlotHold hold;
  DbStatement st(hold.slot().hdbc);
  // Columns one and three hold the same characters, but only the first is a timestamp. The
  // fraction must go by the column's type and not by the look of the value. The last column takes
  // a NULL through the timestamp case.
  ASSERT_TRUE(st.Execute(
      "SELECT CAST('2024-05-07 09:05:00.123' AS timestamp(3)),CAST('2024-05-07 09:05:00' AS "
      "timestamp),'2024-05-07 09:05:00.123',CAST(NULL AS timestamp)"));
  char fraction[32], whole[32], text[32], null[32] = "junk";
  st.BindText(1, fraction, sizeof fraction);
  st.BindText(2, whole, sizeof whole);
  st.BindText(3, text, sizeof text);
  st.BindText(4, null, sizeof null);
  ASSERT_EQ(st.Fetch(), FetchResult::kRow);
  EXPECT_STREQ(fraction, "2024-05-07 09:05:00");
  EXPECT_STREQ(whole, "2024-05-07 09:05:00");
  EXPECT_STREQ(text, "2024-05-07 09:05:00.123");  // a text column stays as it is
  EXPECT_STREQ(null, "");
}

}  // namespace
