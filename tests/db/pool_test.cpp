// The pool: slots are handed out at once or refused at once, never twice at the same time.
#include <atomic>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "pg_fixture.h"

namespace {

using kodra_test::PgTest;

class PoolTest : public PgTest {};

TEST_F(PoolTest, AllSlotsHeldRefusesAtOnceAndAGivenBackSlotIsFoundAgain) {
  std::vector<int> held;
  for (int i = 0; i < kSlotCount; ++i) {
    int s = AcquireSlot();
    ASSERT_EQ(s, i);
    held.push_back(s);
  }
  EXPECT_EQ(AcquireSlot(), -1);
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
      if (!owner[s].compare_exchange_strong(expected, id)) ++clashes;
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

}  // namespace
