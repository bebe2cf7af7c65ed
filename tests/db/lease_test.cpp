// The lease of a standby pair: one session holds it; it goes with the session.
#include "db/lease.h"

#include <string>

#include "db/pool.h"
#include "db/settings.h"
#include "pg_fixture.h"

namespace {

using kodra_test::PgTest;
using kodra_test::Scalar;

class LeaseTest : public PgTest {};

// The backend that holds the advisory lock of `group`, or "" when none does.
std::string HolderPid(const std::string& group) {
  const std::string key = std::to_string(DbLease::KeyOf(group));
  return Scalar(
      "SELECT pid FROM pg_locks WHERE locktype='advisory' AND granted AND "
      "((classid::bigint<<32)|objid::bigint)=" +
      key);
}

TEST_F(LeaseTest, OnlyOneHoldsAndAKilledHolderLosesItToTheOther) {
  DbLease a("branch-7"), b("branch-7"), other("branch-8");
  EXPECT_TRUE(a.TryAcquire());
  EXPECT_FALSE(b.TryAcquire());
  EXPECT_TRUE(other.TryAcquire());  // another group is another lock
  EXPECT_TRUE(a.TryAcquire());      // held already: still held
  EXPECT_TRUE(a.Check());
  EXPECT_FALSE(b.Check());

  // The holder's session ended from the database side.
  const std::string pid = HolderPid("branch-7");
  ASSERT_NE(pid, "");
  kodra_test::Sql("SELECT pg_terminate_backend(" + pid + ")");
  EXPECT_FALSE(a.Check());
  EXPECT_FALSE(a.held());
  EXPECT_FALSE(DbConnectionLost());  // the pool is not concerned
  EXPECT_TRUE(b.TryAcquire());
  EXPECT_TRUE(b.Check());
  EXPECT_FALSE(a.TryAcquire());  // the old holder reconnects and finds it taken

  // Given up: the other takes it.
  b.Release();
  EXPECT_EQ(HolderPid("branch-7"), "");
  EXPECT_TRUE(a.TryAcquire());
}

// The pool's reconnect frees and allocates the ODBC environment again; the lease session
// lives through it (closing it would hand the lock to the other server) and no environment
// is left behind with a connection on it.
TEST_F(LeaseTest, ThePoolsReconnectKeepsTheLeaseSession) {
  DbLease a("branch-9");
  ASSERT_TRUE(a.TryAcquire());
  const std::string pid = HolderPid("branch-9");
  ASSERT_NE(pid, "");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ConnectDatabase({}));
    EXPECT_TRUE(FreeEnvironment());
    EXPECT_TRUE(AllocateEnvironment());
  }
  EXPECT_TRUE(ConnectDatabase({}));
  EXPECT_TRUE(a.Check());
  EXPECT_EQ(HolderPid("branch-9"), pid);
  a.Release();
  EXPECT_EQ(HolderPid("branch-9"), "");
  EXPECT_TRUE(a.TryAcquire());  // opened again after a release
}

TEST_F(LeaseTest, KeysAreStableAndPositive) {
  // Both servers of a pair, whatever their versions, must compute the same key.
  EXPECT_EQ(DbLease::KeyOf("branch-7"), 9053425713526282205);
  EXPECT_NE(DbLease::KeyOf("branch-7"), DbLease::KeyOf("branch-8"));
  EXPECT_GE(DbLease::KeyOf("\xff\xff"), 0);
}

}  // namespace
