// Statement texts are built bounded and run on the pool's connections; the one rewrite for
// PostgreSQL turns "SELECT TOP n" into LIMIT.
#include <cstring>
#include <string>

#include "db/pool.h"
#include "db/statement.h"
#include "pg_fixture.h"

namespace {

using kodra_test::PgTest;
using kodra_test::Sql;

TEST(FormatStatementTest, RefusesWhatDoesNotFitAndNeverCuts) {
  char buf[16];
  EXPECT_TRUE(FormatStatement(buf, sizeof buf, "SELECT %d", 12345));
  EXPECT_STREQ(buf, "SELECT 12345");
  EXPECT_TRUE(FormatStatement(buf, sizeof buf, "%s", "123456789012345"));  // 15 + zero
  EXPECT_FALSE(FormatStatement(buf, sizeof buf, "%s", "1234567890123456"));
  EXPECT_STREQ(buf, "");
}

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
  EXPECT_FALSE(TranslateTopToLimit("SELECT TOP 1 abcdefghijkl FROM t", small, sizeof small));
}

class StatementTest : public PgTest {};

TEST_F(StatementTest, TopRunsOnPostgresAndNullsReadAsEmptyOrZero) {
  ASSERT_TRUE(g_bDbIsPostgres.load());
  Sql("INSERT INTO kodra.dbo.sys_dict(dcname,dcvalue) VALUES('a',NULL),('b','x')");
  SlotHold hold;
  ASSERT_TRUE(hold.ok());
  DbStatement st(hold.slot().hdbc);
  ASSERT_TRUE(st.Execute("SELECT TOP 1 dcvalue,NULL FROM kodra.dbo.sys_dict ORDER BY dcname"));
  char text[8] = "junk";
  std::uint32_t n = 99;
  st.BindText(1, text, sizeof text);
  st.BindU32(2, &n);
  ASSERT_EQ(st.Fetch(), FetchResult::kRow);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(n, 0u);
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
  EXPECT_EQ(std::string(text), value.substr(0, 4));
}

TEST_F(StatementTest, ProcedureCallWithResultParameterIsRecorded) {
  SlotHold hold;
  DbStatement st(hold.slot().hdbc);
  ASSERT_TRUE(st.Execute("{?=CALL kodra.dbo.cp_sms_trans_set(42)}"));
  EXPECT_EQ(kodra_test::Scalar("SELECT count(*) FROM dbo.call_sms_trans_set"), "1");
}

}  // namespace
