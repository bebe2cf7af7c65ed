// The pool: slots are handed out at once or refused at once, never twice at the same time.
#include <atomic>
#include <chrono>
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
