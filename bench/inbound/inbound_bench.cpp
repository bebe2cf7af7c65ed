// Benchmark of the inbound services over the gateway link against their floor.
//
//   link:  N "?" queries pushed as SMS_DELIVER by the in-process gateway peer over loopback
//          TCP; the link's receive thread records each, looks the waybill up, submits the
//          reply (the peer answers at once) and records the reply. The peer keeps a window
//          of W messages (default 16) pushed but not yet answered, as gateways do; measured
//          from the first push until the N-th reply is recorded.
//   floor: the same database calls (record, lookup, reply record) issued back to back over
//          the same driver and the same code, without the link: OnDeliver is called directly
//          with a parsed body, and every reply is taken at once by a link stand-in.
//
// Both phases run in the same process, one after the other, on freshly reset call tables.
// Needs the test database: KODRA_TEST_DSN, KODRA_TEST_DB_USER, KODRA_TEST_DB_PASSWORD (as the
// test script exports them). Usage: inbound_bench [N [W]] (defaults 2000 and 16).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "db/settings.h"
#include "db/statement.h"
#include "gateway/frames.h"
#include "gateway/sms_hlpr.h"
#include "gateway_peer.h"
#include "inbound/inbound_services.h"
#include "util/service_log.h"

namespace {

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool RunSql(const char* text) {
  SlotHold hold;
  return hold.ok() && ExecuteDirect(hold.slot().hdbc, text);
}

long CountRows(const char* table) {
  SlotHold hold;
  if (!hold.ok()) return -1;
  DbStatement st(hold.slot().hdbc);
  char sql[128];
  if (!st.ok() || !FormatStatement(sql, sizeof sql, "SELECT count(*) FROM kodra.dbo.%s", table) ||
      !st.Execute(sql)) {
    return -1;
  }
  std::uint32_t n = 0;
  st.BindU32(1, &n);
  return st.Fetch() == FetchResult::kRow ? static_cast<long>(n) : -1;
}

bool ResetCalls() {
  return RunSql("TRUNCATE kodra.dbo.call_sms_receive_add, kodra.dbo.call_sms_send_add");
}

// Takes every reply at once, without any network.
class AcceptingLink : public InboundLink {
 public:
  int SubmitReply(SmsReplyRecord*) override { return 1; }
  void ReportConfirmation(bool) override {}
};

std::string DeliverBody(const char* sender, const char* text) {
  std::string body(29, '\0');
  std::strncpy(&body[5], sender, 24);
  body += text;
  body += '\0';
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int window = argc > 2 ? std::atoi(argv[2]) : 16;
  const char* dsn = std::getenv("KODRA_TEST_DSN");
  const char* user = std::getenv("KODRA_TEST_DB_USER");
  const char* password = std::getenv("KODRA_TEST_DB_PASSWORD");
  if (!dsn || !user || !password || n <= 0 || window <= 0) {
    std::fprintf(stderr,
                 "kodra_inbound_bench: set KODRA_TEST_DSN, KODRA_TEST_DB_USER and "
                 "KODRA_TEST_DB_PASSWORD (usage: kodra_inbound_bench [N [W]])\n");
    return 2;
  }
  SetServiceLogPath("/dev/null");
  std::snprintf(g_szDsn, sizeof g_szDsn, "%s", dsn);
  std::snprintf(g_szDbUser, sizeof g_szDbUser, "%s", user);
  std::snprintf(g_szDbPassword, sizeof g_szDbPassword, "%s", password);
  if (!ConnectDatabase(DbConnectHooks{})) {
    std::fprintf(stderr, "kodra_inbound_bench: cannot connect to the database\n");
    return 1;
  }
  // One shipment in transit with a latest tracking entry: the query is answered by the first
  // source with the five-line reply.
  if (!RunSql("SELECT dbo.kodra_test_reset()") ||
      !RunSql("INSERT INTO kodra.dbo.client_rec (irid,cnum,cdes,nstate,cawb) VALUES "
              "(7,'AB1234567','x',2,'')") ||
      !RunSql("INSERT INTO kodra.dbo.check_detail (irid,npos,cdate,cplace,cinfo) VALUES "
              "(7,3,'2024-05-07 09:05','Shanghai','arrived at the hub')")) {
    std::fprintf(stderr, "kodra_inbound_bench: cannot prepare the tables\n");
    return 1;
  }
  const std::string body = DeliverBody("13000000000", "?AB1234567");
  MessageBody message;
  ParseMessageBody(reinterpret_cast<const unsigned char*>(body.data()),
                   static_cast<int>(body.size()), &message);

  // Floor: the same calls without the link (with a short warm-up).
  AcceptingLink direct;
  InboundServices direct_services(direct);
  auto run_floor = [&](int count) {
    const double t0 = NowSeconds();
    for (int i = 0; i < count; ++i) {
      direct_services.OnDeliver(message, i + 1);
    }
    return NowSeconds() - t0;
  };
  run_floor(100);
  ResetCalls();
  const double floor_s = run_floor(n);
  const long floor_sent = CountRows("call_sms_send_add");
  ResetCalls();

  // Link: the peer pushes every query; the receive thread handles them one after another.
  kodra_sim::PeerOptions opt;
  opt.check_login = false;
  kodra_sim::GatewayPeer peer(opt);
  std::string error;
  if (!peer.Start(&error)) {
    std::fprintf(stderr, "kodra_inbound_bench: peer: %s\n", error.c_str());
    return 1;
  }
  CSmsHlpr link;
  link.SetGatewayParams("127.0.0.1", "bench", "bench-id", peer.port());
  InboundServices services(link);
  link.SetInboundHandler(&services);
  if (link.DoConnect() != 1 || !peer.WaitLoggedIn(5000)) {
    std::fprintf(stderr, "kodra_inbound_bench: the link does not log in\n");
    return 1;
  }
  constexpr std::uint32_t kSubmit = 0x00000003;
  const double t0 = NowSeconds();
  const double limit = t0 + 60.0 + n * 2.0;  // a link that stalls still ends the run
  int pushed = 0, answered = 0;
  while (answered < n && NowSeconds() < limit) {
    while (pushed < n && pushed - answered < window) {
      ++pushed;
      peer.PushDeliver("13000000000", "?AB1234567", 0, static_cast<std::uint32_t>(pushed));
    }
    if (peer.WaitFrame(kSubmit, 2000)) ++answered;  // a reply went out: room for one more
  }
  long link_sent = 0;
  while ((link_sent = CountRows("call_sms_send_add")) < n && NowSeconds() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double link_s = NowSeconds() - t0;
  const long link_received = CountRows("call_sms_receive_add");
  link.DoClose();
  peer.Stop();

  const double floor_rate = floor_sent / floor_s;
  const double link_rate = link_sent / link_s;
  std::printf(
      "inbound replies over the link (window %d): %ld of %d in %.3f s = %.1f "
      "replies/s (%ld recorded messages)\n",
      window, link_sent, n, link_s, link_rate, link_received);
  std::printf("floor (same database calls, no link): %ld in %.3f s = %.1f replies/s\n", floor_sent,
              floor_s, floor_rate);
  std::printf("ratio link/floor: %.3f (goal: at least 0.8)\n", link_rate / floor_rate);
  DisconnectPool();
  FreeEnvironment();
  return link_sent == n && floor_sent == n ? 0 : 1;
}
