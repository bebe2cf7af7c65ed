// ConnectDatabase: the settings rows and their rules, the interface selection, failures.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "db/settings.h"
#include "pg_fixture.h"
#include "temp_dir.h"
#include "util/service_log.h"

namespace {

using kodra_test::Gbk;
using kodra_test::PgTest;
using kodra_test::Quote;
using kodra_test::Sql;

// Runs ConnectDatabase against the test database and checks what it takes from the sms_set and
// sys_dict rows into the settings globals and passes on through the hooks. A typical test writes
// its rows with SetRow or SetDict, connects, then compares the globals. Those globals outlive a
// single connect, so loops call ResetDatabaseSettings in each round, while a few tests leave the
// reset out on purpose to see what a second connect keeps or replaces. The last tests make a
// settings statement or the login fail and show that connecting works again once the cause is
// gone.
class ConnectDatabaseTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    ResetDatabaseSettings();
  }
  // Puts back the DSN and password that a test may have overwritten, even when a failed ASSERT
  // left that test early.
  void TearDown() override { kodra_test::UseTestDatabaseParameters(); }
  // Deletes before inserting, so a second call for the same iid replaces the row instead of adding
  // another.
  static void SetRow(int iid, const std::string& value) {
    Sql("DELETE FROM kodra.dbo.sms_set WHERE iid=" + std::to_string(iid));
    Sql("INSERT INTO kodra.dbo.sms_set(iid,cvalue) VALUES(" + std::to_string(iid) + "," +
        Quote(value) + ")");
  }
  static void SetDict(const std::string& name, const std::string& value) {
    Sql("DELETE FROM kodra.dbo.sys_dict WHERE dcname=" + Quote(name));
    Sql("INSERT INTO kodra.dbo.sys_dict(dcname,dcvalue) VALUES(" + Quote(name) + "," +
        Quote(value) + ")");
  }
};

// Both limits are inclusive, and a text outside them is refused whole: 128 bytes are not cut to
// 127, the built-in reply stays.
TEST_F(ConnectDatabaseTest, ReplyTemplatesAreTakenOnlyFrom11To127Bytes) {
  const std::string builtin_not_found = g_szNotFoundReply;
  const std::string builtin_query = g_szQueryReply;
  struct {
    std::size_t length;
    bool taken;
  } cases[] = {{10, false}, {11, true}, {127, true}, {128, false}, {300, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // Starts each round from the built-in replies; otherwise the 127-byte text taken one round
    // earlier could still stand when 128 bytes are refused.
    ResetDatabaseSettings();
    std::string value(c.length, 'r');
    SetRow(9, value);
    SetRow(4, value);
    ASSERT_TRUE(ConnectDatabase({}));
    EXPECT_EQ(std::string(g_szNotFoundReply), c.taken ? value : builtin_not_found);
    EXPECT_EQ(std::string(g_szQueryReply), c.taken ? value : builtin_query);
  }
}

// The value need not be exactly "1": "10" and "1x" switch the suffix on as well, while "0", an
// empty value and a missing row leave it empty.
TEST_F(ConnectDatabaseTest, DetailSuffixFromDictionaryEntry55) {
  struct {
    const char* value;  // nullptr: no row
    const char* suffix;
  } cases[] = {{"1", "_en"}, {"10", "_en"}, {"1x", "_en"}, {"0", ""}, {"", ""}, {nullptr, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(no row)");
    ResetDatabaseSettings();
    // Removes the row of the round before, since the nullptr case inserts none and must really
    // find nothing.
    Sql("DELETE FROM kodra.dbo.sys_dict");
    if (c.value) SetDict("55", c.value);
    ASSERT_TRUE(ConnectDatabase({}));
    EXPECT_STREQ(g_szDetailSuffix, c.suffix);
  }
  // Once set, it stays set.
  ResetDatabaseSettings();
  SetDict("55", "1");
  ASSERT_TRUE(ConnectDatabase({}));
  // No reset comes between these two connects: a later "0" does not take back what "1" has set.
  SetDict("55", "0");
  ASSERT_TRUE(ConnectDatabase({}));
  EXPECT_STREQ(g_szDetailSuffix, "_en");
}

// An empty value counts as a value here. The second connect runs without a reset, so the empty URL
// can only come from the row replacing the first one.
TEST_F(ConnectDatabaseTest, CompanyUrlEmptyValueEmptiesIt) {
  SetDict("4", "http://kodra.example");
  ASSERT_TRUE(ConnectDatabase({}));
  EXPECT_STREQ(g_szCompanyUrl, "http://kodra.example");
  SetDict("4", "");
  ASSERT_TRUE(ConnectDatabase({}));
  EXPECT_STREQ(g_szCompanyUrl, "");
}

// Row 0 holds the account and then the host, each counted only when a line feed ends it, and both
// are lower-cased. The account field keeps 31 bytes, so 40 letters come back as 31.
TEST_F(ConnectDatabaseTest, GatewayLinesOfRowZero) {
  struct {
    std::string value;
    std::string account, host;
  } cases[] = {
      {"Acct01\nGW.Example\n", "acct01", "gw.example"},
      {"acct01", "", ""},                            // no line feed: neither changes
      {"acct01\ngw.example", "acct01", ""},          // no second line feed: account only
      {"acct01\r\nhost\r\n", "acct01\r", "host\r"},  // CR stays part of the line
      {"\n\n", "", ""},
      {std::string(40, 'a') + "\nh\n", std::string(31, 'a'), "h"},  // cut to the field
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ResetDatabaseSettings();
    SetRow(0, c.value);
    // The dashes tell a hook that never ran from one called with empty texts, which several cases
    // expect.
    std::string got_host = "-", got_account = "-";
    int got_port = 0;
    DbConnectHooks hooks;
    hooks.set_gateway_params = [&](const char* h, const char* a, int p) {
      got_host = h;
      got_account = a;
      got_port = p;
    };
    ASSERT_TRUE(ConnectDatabase(hooks));
    EXPECT_EQ(std::string(g_szGatewayAccount), c.account);
    EXPECT_EQ(std::string(g_szGatewayHost), c.host);
    EXPECT_EQ(got_account, c.account);
    EXPECT_EQ(got_host, c.host);
    // The port is the constant in each case; nothing in the row changes it.
    EXPECT_EQ(got_port, kGatewayPort);
  }
}

// In GBK a trail byte may fall in the range of A to Z. Lower-casing byte by byte would turn 0xF4
// 0x41 into 0xF4 0x61, a different character, so lead and trail byte must be passed over together.
// The literal is split because "\x41C" would be read as one hex escape.
TEST_F(ConnectDatabaseTest, LowerCasingNeverTouchesTrailBytes) {
  // "界" is 0xBD 0xE7; "丑" is 0xB3 0xF3; pick a character whose trail byte is an upper-case
  // ASCII letter: "魡" 0xF4 0x41 ('A').
  const std::string account =
      "AB\xF4\x41"
      "C";
  SetRow(0, account + "\nh\n");
  ASSERT_TRUE(ConnectDatabase({}));
  EXPECT_EQ(std::string(g_szGatewayAccount),
            "ab\xF4\x41"
            "c");
}

TEST_F(ConnectDatabaseTest, InterfaceSelectedBySmsSet4sLoadsItsStoredText) {
  const std::string text = Gbk("服务器网址=sms.example\n");
  SetRow(0, "sms_Set_4S\nignored\n");
  Sql("INSERT INTO kodra.dbo.file_share(iid,ilen,ngrade,ckind,cfilename,vdata) VALUES(1," +
      std::to_string(text.size()) + ",255," + Quote(Gbk("系统配置")) +
      ",'SMS_SET_4S.txt',convert_to(" + Quote(text) + ",'GBK'))");
  std::string loaded = "(not called)";
  std::string account_at_step11;
  DbConnectHooks hooks;
  hooks.set_gateway_params = [&](const char*, const char* a, int) { account_at_step11 = a; };
  hooks.load_interface_settings = [&](const char* t) { loaded = t; };
  kodra_test::TempDir dir("connect");
  ASSERT_FALSE(dir.path().empty());
  const std::string log = dir / "log.txt";
  SetServiceLogPath(log.c_str());
  ASSERT_TRUE(ConnectDatabase(hooks));
  EXPECT_EQ(account_at_step11, "sms_set_4s");
  EXPECT_STREQ(g_szGatewayAccount, "SMS_SET_4S");
  EXPECT_EQ(loaded, text);
  std::ifstream f(log);
  std::stringstream lines;
  lines << f.rdbuf();
  EXPECT_NE(lines.str().find("]sms_set_4s\r\n"), std::string::npos) << lines.str();
}

TEST_F(ConnectDatabaseTest, StoredTextTooLargeOrMissingLeavesInterfaceUnconfigured) {
  std::string loaded = "(not called)";
  DbConnectHooks hooks;
  hooks.load_interface_settings = [&](const char* t) { loaded = t; };
  // This stored file is present and small, so the missing line feed in row 0 is what keeps it from
  // being loaded.
  Sql("INSERT INTO kodra.dbo.file_share(iid,ilen,ngrade,ckind,cfilename,vdata) VALUES(2,3,255," +
      Quote(Gbk("系统配置")) + ",'SMS_SET_4S.txt',convert_to('abc','GBK'))");
  SetRow(0, "SMS_SET_4S");  // without a line feed the first line does not count
  EXPECT_TRUE(ConnectDatabase(hooks));
  EXPECT_EQ(loaded, "(not called)");
  EXPECT_STREQ(g_szGatewayAccount, "");
  Sql("DELETE FROM kodra.dbo.file_share");
  SetRow(0, "SMS_SET_4S\n\n");
  EXPECT_TRUE(ConnectDatabase(hooks));  // no stored file
  EXPECT_EQ(loaded, "(not called)");
  // Row 0 still selects the interface from the step before; now the file exists, but 4094 bytes
  // are too many. The connect succeeds all the same.
  Sql("INSERT INTO kodra.dbo.file_share(iid,ilen,ngrade,ckind,cfilename,vdata) VALUES(1,4094,255," +
      Quote(Gbk("系统配置")) + ",'SMS_SET_4S.txt',convert_to(repeat('x',4094),'GBK'))");
  EXPECT_TRUE(ConnectDatabase(hooks));
  EXPECT_EQ(loaded, "(not called)");
}

TEST_F(ConnectDatabaseTest, FailingSettingsStatementFailsTheStep) {
  Sql("ALTER TABLE dbo.sys_dict RENAME TO sys_dict_gone");
  // The result is kept and checked later, so that the table has its name back before anything else
  // needs it.
  bool connected = ConnectDatabase({});
  Sql("ALTER TABLE dbo.sys_dict_gone RENAME TO sys_dict");
  EXPECT_FALSE(connected);
  EXPECT_TRUE(ConnectDatabase({}));
}

TEST_F(ConnectDatabaseTest, WrongDsnOrPasswordFailsThenTheRightOneConnects) {
  std::strcpy(g_szDsn, "no_such_dsn");
  EXPECT_FALSE(ConnectDatabase({}));
  EXPECT_EQ(AcquireSlot(), -1);  // a pool that did not connect hands out nothing
  kodra_test::UseTestDatabaseParameters();
  // The right parameters were restored just before, so the password alone is wrong in this
  // attempt.
  std::strcpy(g_szDbPassword, "wrong-password");
  EXPECT_FALSE(ConnectDatabase({}));
  kodra_test::UseTestDatabaseParameters();
  EXPECT_TRUE(ConnectDatabase({}));
  int s = AcquireSlot();
  EXPECT_GE(s, 0);
  ReleaseSlot(s);
}

// After a lost connection the gateway link stays up and its receive thread takes slots while
// ConnectDatabase runs again: the settings reads must never share slot 0 with it (FreeTDS
// refuses a second statement on a connection that is still reading).
TEST_F(ConnectDatabaseTest, SlotZeroIsNeverHandedOutWhileTheSettingsAreRead) {
  SetRow(0, "SMS_SET_4S\nh\n");
  Sql("INSERT INTO kodra.dbo.file_share(iid,ilen,ngrade,ckind,cfilename,vdata) VALUES(1,1,255," +
      Quote(Gbk("系统配置")) + ",'SMS_SET_4S.txt',convert_to('x','GBK'))");
  // Another thread's slot at each call out of ConnectDatabase (the stored file is read on
  // slot 0 between the second and the third).
  std::vector<int> taken;
  auto other_thread_takes = [&taken] {
    int s = std::async(std::launch::async, [] { return AcquireSlot(); }).get();
    taken.push_back(s);
    if (s >= 0) ReleaseSlot(s);
  };
  DbConnectHooks hooks;
  hooks.set_gateway_params = [&](const char*, const char*, int) { other_thread_takes(); };
  hooks.refresh_phone_base = other_thread_takes;
  hooks.load_interface_settings = [&](const char*) { other_thread_takes(); };

  // The first settings read waits for a lock another session holds, while a thread takes and
  // gives back slots as fast as it can.
  std::atomic<bool> reading{true};
  std::atomic<int> slot0_taken{0}, others_taken{0};
  std::thread locker([] {
    kodra_test::Sql(
        "BEGIN; LOCK TABLE dbo.sms_set IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(0.4); COMMIT;");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread receiver([&] {
    while (reading.load()) {
      int s = AcquireSlot();
      if (s < 0) continue;
      if (s == 0 && reading.load()) ++slot0_taken;
      if (s != 0) ++others_taken;
      ReleaseSlot(s);
    }
  });
  hooks.set_gateway_params = [&](const char*, const char*, int) {
    reading.store(false);  // the rows are read; the receiver stops before the next checks
    receiver.join();
    other_thread_takes();
  };
  EXPECT_TRUE(ConnectDatabase(hooks));
  locker.join();
  if (receiver.joinable()) {
    reading.store(false);
    receiver.join();
  }
  EXPECT_EQ(slot0_taken.load(), 0);
  EXPECT_GT(others_taken.load(), 0);  // the pool was open meanwhile
  EXPECT_EQ(taken, (std::vector<int>{1, 1, 1}));
  // Given back when it returns.
  EXPECT_EQ(AcquireSlot(), 0);
  ReleaseSlot(0);
}

}  // namespace
