// A server process for the test that kills it in the middle of a recording: connects the pool
// to the test database (the variables of pg_fixture.h), keeps one SMS_DELIVER in the spool file
// named by its argument, marks it acknowledged as the link does just before the acknowledgement
// (once it is on disk), prints "kept", and records it.
// The test holds the table the recording writes, so the recording waits until it is killed.
#include <cstdio>
#include <string>

#include "db/settings.h"
#include "inbound/inbound_services.h"
#include "inbound_support.h"
#include "pg_fixture.h"
#include "util/service_log.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SPOOL LOG\n", argv[0]);
    return 2;
  }
  SetServiceLogPath(argv[2]);
  kodra_test::UseTestDatabaseParameters();
  if (!ConnectDatabase(DbConnectHooks{})) return 3;
  inbound_test::RecordingLink link;
  InboundServices services(link, argv[1]);
  const std::string body = inbound_test::DeliverBody("13000000001", "acknowledged");
  const MessageBody message = inbound_test::ParsedDeliver(body);
  const std::uint64_t kept = services.KeepDelivered(message, 1);
  if (!services.Acknowledging(kept)) return 4;
  std::puts("kept");
  std::fflush(stdout);
  services.OnDeliver(message, 1, kept);
  std::puts("recorded");
  return 0;
}
