// The inbound services across a stopped database: a PostgreSQL cluster of this test's own is
// stopped and started again under them. Confirmations and messages that arrive meanwhile are
// kept in the spool, also across a restart of the server, and recorded once the database is
// back, the confirmations first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../service/private_cluster.h"
#include "db/pool.h"
#include "inbound/inbound_services.h"
#include "inbound_support.h"
#include "pg_fixture.h"
#include "util/service_log.h"

namespace {

using inbound_test::DeliverBody;
using inbound_test::ParsedDeliver;
using inbound_test::ParsedTrans;
using inbound_test::TransBody;

inbound_test::TempFolder& Folder() {
  static inbound_test::TempFolder folder;
  return folder;
}

kodra_test::PrivateCluster& Cluster() {
  static kodra_test::PrivateCluster cluster(Folder().File("pg"));
  return cluster;
}

// SQL on the cluster through psql (the fixture's helper connection does not outlive a stop).
std::string Sql(const std::string& query) {
  return Cluster().Sql(query);
}

// Starts the cluster before the fixture connects the pool, and points the test database
// variables at it.
class ClusterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!kodra_test::HaveTestDatabase()) return;  // the suite skips itself
    ASSERT_TRUE(Cluster().Up());
    for (const char* name : {"ODBCSYSINI", "ODBCINI", "KODRA_TEST_DSN", "KODRA_TEST_DB_USER",
                             "KODRA_TEST_DB_PASSWORD"}) {
      ::setenv(name, Cluster().Env(name).c_str(), 1);
    }
  }
};
[[maybe_unused]] ::testing::Environment* const kCluster =
    ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

class StoppedDatabaseTest : public kodra_test::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    SetServiceLogPath(Folder().File("log.txt").c_str());
  }
  void TearDown() override {
    Cluster().Up();
    ConnectPool();
  }
  // The database is back: the main loop reconnects the pool.
  static void Restart() {
    ASSERT_TRUE(Cluster().Up());
    ASSERT_TRUE(ConnectPool());
  }
  std::string spool = Folder().File("spool.dat");
};

TEST_F(StoppedDatabaseTest, ConfirmationsWhileItIsStoppedAreKeptAndRecordedFirstWhenItIsBack) {
  const std::string recent = "2099-01-01 00:00:00";  // never a day old
  {
    inbound_test::RecordingLink link;
    InboundServices services(link, spool);
    Cluster().Down();
    services.OnDeliver(ParsedDeliver(DeliverBody("13000000001", "during")), 1, 0);
    services.OnTransResp(ParsedTrans(std::string("\0\0\0\0\x29", 5) + std::string(12, '\0')), 2);
    services.OnTransResp(ParsedTrans(TransBody(0, 42, 7, recent, "13000000002", "carried")), 3);
    const std::string body = DeliverBody("13000000003", "kept");
    const MessageBody kept_body = ParsedDeliver(body);
    const std::uint64_t kept = services.KeepDelivered(kept_body, 4);
    EXPECT_TRUE(services.Acknowledging(kept));
    services.OnDeliver(kept_body, 4, kept);
    EXPECT_EQ(services.SpooledCount(), 4u);
    EXPECT_FALSE(services.ReplayConfirmations());  // still away
  }                                                // the server ends with everything in the file

  Restart();
  inbound_test::RecordingLink link;
  InboundServices services(link, spool);
  ASSERT_EQ(services.SpooledCount(), 4u);
  EXPECT_TRUE(services.ReplayConfirmations());
  // Both confirmations are recorded, and no message yet: the notice jobs may now run.
  EXPECT_EQ(Sql("SELECT nvalues,p1 FROM call_sms_trans_set ORDER BY call_id"), "1|41\n8|42");
  EXPECT_EQ(Sql("SELECT count(*) FROM call_sms_receive_add"), "0");
  EXPECT_TRUE(link.replies.empty());

  EXPECT_EQ(services.DrainSpool(), 2);  // the two messages; then the carried one is answered
  EXPECT_EQ(services.SpooledCount(), 0u);
  EXPECT_EQ(Sql("SELECT p5,p6 FROM call_sms_receive_add ORDER BY call_id"),
            "13000000001|during\n13000000003|kept");
  EXPECT_EQ(Sql("SELECT count(*) FROM call_sms_trans_set"), "2");  // each once
  EXPECT_TRUE(services.ReplayConfirmations());
}

}  // namespace
