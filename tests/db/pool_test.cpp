// The pool: slots are handed out at once or refused at once, never twice at the same time.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "db/settings.h"
#include "db/statement.h"
#include "pg_fixture.h"

namespace {

using kodra_test::PgTest;

// Checks how pool slots are taken and given back, directly and through SlotHold, and what a lost
// session or DisconnectPool does to them. A number from AcquireSlot belongs to the caller until it
// is released; -1 means that no slot was free or the pool is not connected. Tests that break or
// close the pool connect it again before they use it further.
class PoolTest : public PgTest {};

TEST_F(PoolTest, AllSlotsHeldRefusesAtOnceAndAGivenBackSlotIsFoundAgain) {
  std::vector<int> held;
  for (int i = 0; i < kSlotCount; ++i) {
    int s = AcquireSlot();
    ASSERT_EQ(s, i);
    held.push_back(s);
  }
  EXPECT_EQ(AcquireSlot(), -1);
  // With every other slot held, 7 is the one that can come back. It is still listed in `held`, so
  // the closing loop releases it exactly once.
  ReleaseSlot(7);
  EXPECT_EQ(AcquireSlot(), 7);
  for (int s : held) ReleaseSlot(s);
}

TEST_F(PoolTest, AcquiredSlotHasClearedDataArea) {
  int s = AcquireSlot();
  ASSERT_GE(s, 0);
  PoolSlot(s).data[100] = 'x';
  ReleaseSlot(s);
  int again = AcquireSlot();
  // The same slot must come back, or the check below would read a data area that was never
  // written.
  ASSERT_EQ(again, s);
  EXPECT_EQ(PoolSlot(again).data[100], '\0');
  ReleaseSlot(again);
}

TEST_F(PoolTest, TwoThreadsNeverHoldTheSameSlot) {
  std::atomic<int> owner[kSlotCount];
  for (auto& o : owner) o.store(0);
  std::atomic<int> clashes{0};
  auto worker = [&](int id) {
    for (int round = 0; round < 20000; ++round) {
      int s = AcquireSlot();
      if (s < 0) continue;
      int expected = 0;
      // Zero means no holder. The exchange fails when the other thread's id is still there, which
      // would mean both hold the slot at once.
      if (!owner[s].compare_exchange_strong(expected, id)) ++clashes;
      // Cleared before the release: in the other order the next holder could find the old id and
      // count a false clash.
      owner[s].store(0);
      ReleaseSlot(s);
    }
  };
  std::thread a(worker, 1), b(worker, 2);
  a.join();
  b.join();
  EXPECT_EQ(clashes.load(), 0);
}

TEST_F(PoolTest, SlotHoldGivesTheSlotBackOnEveryPath) {
  int first;
  {
    SlotHold hold;
    ASSERT_TRUE(hold.ok());
    first = hold.number();
  }
  SlotHold again;
  EXPECT_EQ(again.number(), first);
}

// ---- A lost database -----------------------------------------------------------------------

std::string BackendPid(DbSlot& slot) {
  // Asks over the slot's own connection, so the number names the server session of this very slot;
  // any failed step gives an empty string.
  DbStatement st(slot.hdbc);
  char pid[16] = "";
  if (!st.Execute("SELECT pg_backend_pid()") || !st.BindText(1, pid, sizeof pid) ||
      st.Fetch() != FetchResult::kRow) {
    return "";
  }
  return pid;
}

TEST_F(PoolTest, AStatementOnAConnectionTheServerEndedMarksTheDatabaseLost) {
  ASSERT_FALSE(DbConnectionLost());
  {
    SlotHold hold;
    const std::string pid = BackendPid(hold.slot());
    ASSERT_NE(pid, "");
    kodra_test::Sql("SELECT pg_terminate_backend(" + pid + ")");
    DbStatement st(hold.slot().hdbc);
    // The ended session shows when the connection is next used: the statement fails with 57P01,
    // PostgreSQL's state for a shutdown by administrator command, and that marks the database
    // lost.
    EXPECT_FALSE(st.Execute("SELECT 1"));
    EXPECT_STREQ(st.diagnostic().sqlstate, "57P01") << st.diagnostic().message;
    EXPECT_TRUE(DbConnectionLost());
  }
  // An ordinary failure does not.
  ASSERT_TRUE(DisconnectPool());
  EXPECT_EQ(AcquireSlot(), -1);
  ASSERT_TRUE(ConnectDatabase({}));
  EXPECT_FALSE(DbConnectionLost());
  SlotHold hold;
  DbStatement st(hold.slot().hdbc);
  EXPECT_FALSE(st.Execute("SELECT * FROM kodra.dbo.no_such_table"));
  EXPECT_FALSE(DbConnectionLost());
}

// Sharing a class is not enough: 57014, a cancelled query, leaves the connection usable, unlike
// 57P01 to 57P03.
TEST_F(PoolTest, ConnectionStateTable) {
  const struct {
    const char* state;
    bool lost;
  } cases[] = {{"08S01", true}, {"08001", true},  {"57P01", true},  {"57P02", true},
               {"57P03", true}, {"57014", false}, {"42P01", false}, {"HY000", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(IsConnectionLostState(c.state), c.lost);
  }
}

TEST_F(PoolTest, DisconnectWaitsForAHeldSlotAndNeverFreesItUnderItsHolder) {
  std::atomic<bool> go_back{false};
  std::atomic<bool> holding{false};
  std::atomic<bool> statement_ok{false};
  std::thread holder([&] {
    SlotHold hold;
    // Set only once the slot is held, so the main thread cannot start the disconnect too early.
    holding = true;
    while (!go_back) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    statement_ok = ExecuteDirect(hold.slot().hdbc, "SELECT 1");  // its connection is still open
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  SetDbTimeout(1);
  // Held past the wait: the holder's connection stays, the others go.
  EXPECT_FALSE(DisconnectPool());
  // New requests are refused although one connection is still open for its holder.
  EXPECT_EQ(AcquireSlot(), -1);
  go_back = true;
  // The holder's slot is back after the join, so the second disconnect can finish.
  holder.join();
  EXPECT_TRUE(statement_ok.load());
  EXPECT_TRUE(DisconnectPool());
  SetDbTimeout(30);
  ASSERT_TRUE(ConnectDatabase({}));

  // Given back within the wait: the disconnect waits for it, then frees everything.
  holding = false;
  // Taken before the thread starts, so a disconnect that really waited for the slot measures at
  // least the 300 ms of sleep.
  const auto start = std::chrono::steady_clock::now();
  std::thread brief([&] {
    SlotHold hold;
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    statement_ok = ExecuteDirect(hold.slot().hdbc, "SELECT 1");
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(DisconnectPool());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  brief.join();
  EXPECT_TRUE(statement_ok.load());
  ASSERT_TRUE(ConnectDatabase({}));
}

}  // namespace

namespace {

// Cursors open in the session while a SELECT runs on `connection`: 1 when the driver runs the
// SELECT through a cursor of its own (block fetch), 0 when it reads the whole result.
std::string CursorsSeenBy(OdbcConnection& connection) {
  DbStatement st(connection.handle());
  if (!st.ok() || !st.Execute("SELECT count(*) FROM pg_cursors")) return "failed";
  char n[16] = "";
  st.BindText(1, n, sizeof n);
  return st.Fetch() == FetchResult::kRow ? n : "no row";
}

}  // namespace

// With psqlODBC's block fetch every SELECT became a cursor, the short lookups too: the pool now
// chooses per connection, whatever the data source says.
TEST_F(PoolTest, SlotsReadWholeResultsAndOnlyTheBlockReaderUsesACursorWhateverTheDsnSays) {
  const char* whole = std::getenv("KODRA_TEST_DSN_WHOLE_RESULTS");
  ASSERT_NE(whole, nullptr);
  const std::string configured = g_szDsn;
  for (const std::string& dsn : {configured, std::string(whole)}) {
    SCOPED_TRACE(dsn);
    std::snprintf(g_szDsn, sizeof g_szDsn, "%s", dsn.c_str());
    OdbcConnection plain;  // as the data source says
    ASSERT_TRUE(plain.Allocate(g_henv));
    ASSERT_TRUE(plain.Connect(g_szDsn, g_szDbUser, g_szDbPassword, 5));
    EXPECT_EQ(CursorsSeenBy(plain), dsn == configured ? "1" : "0");

    ASSERT_TRUE(ConnectPool());
    for (int i : {0, 1, kSlotCount - 1}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(CursorsSeenBy(PoolSlot(i).hdbc), "0");
    }
    OdbcConnection* reader = BlockReadingConnection();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(CursorsSeenBy(*reader), "1");
  }
  std::snprintf(g_szDsn, sizeof g_szDsn, "%s", configured.c_str());
  ASSERT_TRUE(ConnectPool());
}

TEST(ConnectionStringTest, ValuesWithSeparatorsAreBracedAndAWrongPasswordIsRefused) {
  if (!kodra_test::HaveTestDatabase()) GTEST_SKIP();
  OdbcEnvironment env;
  const char* failed = nullptr;
  ASSERT_TRUE(env.Allocate(&failed));
  for (const char* password : {"x;UID=postgres", "{a}};b=c", " spaced "}) {
    SCOPED_TRACE(password);
    OdbcConnection c;
    ASSERT_TRUE(c.Allocate(env));
    // The whole text is taken as the password, so the login fails instead of reading a key.
    EXPECT_FALSE(c.Connect(std::getenv("KODRA_TEST_DSN"), std::getenv("KODRA_TEST_DB_USER"),
                           password, 5, OdbcConnection::Fetch::kWholeResults));
    const DbDiagnostic d = ReadDiagnostic(SQL_HANDLE_DBC, c.handle());
    EXPECT_EQ(std::string(d.message).find(password), std::string::npos) << d.message;
  }
  OdbcConnection good;
  ASSERT_TRUE(good.Allocate(env));
  EXPECT_TRUE(good.Connect(std::getenv("KODRA_TEST_DSN"), std::getenv("KODRA_TEST_DB_USER"),
                           std::getenv("KODRA_TEST_DB_PASSWORD"), 5,
                           OdbcConnection::Fetch::kBlocks));
}
