// Benchmark of the inbound services over the gateway link against a plain implementation of
// the same message order.
//
//   server: N "?" queries pushed as SMS_DELIVER by the in-process gateway peer over loopback
//           TCP; the link's receive thread keeps each in the spool (on disk before its
//           acknowledgement), acknowledges it, records it in a transaction of its own while
//           the services' lane looks the waybill up, submits the reply (the peer answers every
//           submit at once) and has the lane record the reply, through the inbound services
//           and their prepared statements.
//   plain:  the same order written plainly on a socket of its own to the same peer: read the
//           frame, acknowledge it, run cp_sms_receive_add, the waybill lookup and, after the
//           submit's answer, cp_sms_send_add as text statements (values quoted into the text)
//           over the same data source; frames that arrive while a submit waits are kept in
//           order and handled after it.
//
// In both the peer keeps a window of W messages (default 16) pushed but not yet answered, as
// gateways do; a round is measured from the first push until the N-th reply is recorded. The
// phases alternate over R rounds (default 3) on freshly reset call tables; the medians are
// compared. Needs the test database: KODRA_TEST_DSN, KODRA_TEST_DB_USER, KODRA_TEST_DB_PASSWORD
// (as the test script exports them). Usage: kodra_inbound_bench [N [W [R]]].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "bench_database.h"
#include "db/pool.h"
#include "db/settings.h"
#include "db/statement.h"
#include "gateway/frames.h"
#include "gateway/sms_hlpr.h"
#include "gateway_peer.h"
#include "inbound/inbound_services.h"
#include "notice/gbk_texts.h"
#include "util/gbktext.h"
#include "util/service_log.h"

namespace {

constexpr std::uint32_t kSubmitCommand = 0x00000003;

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

// ---- The plain implementation ---------------------------------------------------------------

class PlainClient {
 public:
  explicit PlainClient(int port) : port_(port) {}
  ~PlainClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    unsigned char login[kConnectSize];
    if (BuildConnect(login, ++seq_, "bench", "127.0.0.1", "bench-id",
                     static_cast<std::uint32_t>(std::time(nullptr))) == 0 ||
        !Send(login, kConnectSize)) {
      return false;
    }
    std::vector<unsigned char> answer;
    return ReadFrame(&answer) && LoginAccepted(answer.data(), static_cast<int>(answer.size()));
  }

  // Handles frames until `stop` says so (checked between frames; reads wait at most 100 ms).
  template <class Stop>
  void Run(Stop stop) {
    while (!stop()) {
      std::vector<unsigned char> frame;
      if (!held_.empty()) {
        frame = std::move(held_.front());
        held_.pop_front();
      } else if (!ReadFrame(&frame, 100)) {
        continue;
      }
      FrameHeader h;
      SwapHeader(&h, frame.data(), SwapDirection::kFromWire);
      if (h.command == kSmsDeliver) Deliver(frame);
    }
  }

 private:
  bool Send(const unsigned char* p, int n) {
    return ::send(fd_, p, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
  }
  bool ReadExact(unsigned char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // One whole frame; false when none begins within `wait_ms` (or the connection ended).
  bool ReadFrame(std::vector<unsigned char>* frame, int wait_ms = 5000) {
    timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char head[kHeaderSize];
    const ssize_t r = ::recv(fd_, head, 1, 0);
    if (r != 1) return false;
    tv = {5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!ReadExact(head + 1, kHeaderSize - 1)) return false;
    FrameHeader h;
    SwapHeader(&h, head, SwapDirection::kFromWire);
    if (h.total_length < kHeaderSize || h.total_length > kMaxFrameSize) return false;
    frame->assign(head, head + kHeaderSize);
    frame->resize(h.total_length);
    return ReadExact(frame->data() + kHeaderSize, h.total_length - kHeaderSize);
  }

  void Deliver(const std::vector<unsigned char>& frame) {
    unsigned char ack[kAnswerSize];
    Send(ack, BuildDeliverResp(ack, frame.data()));
    MessageBody m;
    ParseMessageBody(frame.data() + kHeaderSize, static_cast<int>(frame.size()) - kHeaderSize, &m);
    const std::string text(m.text ? m.text : "", m.text ? m.text_length : 0);
    SlotHold hold;
    if (!hold.ok()) return;
    const SQLHDBC hdbc = hold.slot().hdbc;
    char qsender[64], qtext[2048], sql[4096];
    if (!SqlQuote(m.phone, qsender) || !SqlQuote(text.c_str(), qtext)) return;
    std::snprintf(sql, sizeof sql, "{?=CALL kodra.dbo.cp_sms_receive_add(%d,0,%d,'','%s','%s',0)}",
                  static_cast<int>(m.number), m.code, qsender, qtext);
    {
      DbStatement st(hdbc);
      st.Execute(sql);
    }
    if (text.size() < 2 || text[0] != '?') return;
    const std::string number = text.substr(1);
    std::snprintf(sql, sizeof sql,
                  "SELECT a.irid,a.cdes,a.dadate,a.csign,a.cawb,a.nstate,ISNULL(c.npos,255),"
                  "c.cdate,c.cplace,c.cinfo FROM kodra.dbo.client_rec a LEFT OUTER JOIN "
                  "kodra.dbo.check_detail c ON(a.irid=c.irid) WHERE a.cnum='%s' AND "
                  "(c.npos=(select ISNULL(MAX(npos),255) from kodra.dbo.check_detail where "
                  "irid=a.irid) OR c.npos IS NULL)",
                  number.c_str());
    std::uint32_t irid = 0, nstate = 0, npos = 0;
    SQL_TIMESTAMP_STRUCT dadate{};
    char cdes[64] = {}, csign[32] = {}, cawb[32] = {}, cdate[32] = {}, cplace[128] = {},
         cinfo[256] = {};
    char reply[512] = {};
    {
      DbStatement st(hdbc);
      if (!st.Execute(sql)) return;
      st.BindU32(1, &irid);
      st.BindText(2, cdes, sizeof cdes);
      st.BindTimestamp(3, &dadate);
      st.BindText(4, csign, sizeof csign);
      st.BindText(5, cawb, sizeof cawb);
      st.BindU32(6, &nstate);
      st.BindU32(7, &npos);
      st.BindText(8, cdate, sizeof cdate);
      st.BindText(9, cplace, sizeof cplace);
      st.BindText(10, cinfo, sizeof cinfo);
      if (st.Fetch() != FetchResult::kRow) return;
      std::snprintf(reply, sizeof reply, "%s\n%s\n%s\n%s\n%s", number.c_str(), gbk::kStatus2, cdate,
                    cinfo, cplace);
    }
    unsigned char submit[kSubmitBufferSize];
    const std::int32_t seq = ++seq_;
    const int n = BuildSubmit(submit, seq, 13, static_cast<std::int32_t>(irid), m.phone, reply);
    if (!Send(submit, n) || !AwaitSubmitAnswer(seq)) return;
    char qdest[64], qreply[1024];
    if (!SqlQuote(m.phone, qdest) || !SqlQuote(reply, qreply)) return;
    std::snprintf(sql, sizeof sql, "{?=CALL kodra.dbo.cp_sms_send_add(0,%d,'','%s','%s',%d,'',%d)}",
                  13, qdest, qreply, CountSmsSegments(reply), static_cast<int>(irid));
    DbStatement st(hdbc);
    st.Execute(sql);
  }

  // Reads until the answer to `seq`; other frames are kept in order for later.
  bool AwaitSubmitAnswer(std::int32_t seq) {
    for (;;) {
      std::vector<unsigned char> frame;
      if (!ReadFrame(&frame)) return false;
      FrameHeader h;
      SwapHeader(&h, frame.data(), SwapDirection::kFromWire);
      if (h.command == kSmsSubmitResp && h.sequence == static_cast<std::uint32_t>(seq)) {
        return frame.size() > kHeaderSize && frame[kHeaderSize] == 0;
      }
      held_.push_back(std::move(frame));
    }
  }

  int port_;
  int fd_ = -1;
  std::int32_t seq_ = 1000;
  std::deque<std::vector<unsigned char>> held_;
};

// ---- One round of each ----------------------------------------------------------------------

// Pushes `n` queries with at most `window` unanswered; returns the seconds until `n` replies
// are recorded (or the time limit), and the replies recorded in `*sent`.
double Drive(kodra_sim::GatewayPeer& peer, int n, int window, long* sent) {
  const double t0 = NowSeconds();
  const double limit = t0 + 60.0 + n * 0.05;  // a link that stalls still ends the round
  int pushed = 0, answered = 0;
  while (answered < n && NowSeconds() < limit) {
    while (pushed < n && pushed - answered < window) {
      ++pushed;
      peer.PushDeliver("13000000000", "?AB1234567", 0, static_cast<std::uint32_t>(pushed));
    }
    if (peer.WaitFrame(kSubmitCommand, 2000)) ++answered;  // a reply went out: room for one more
  }
  while ((*sent = CountRows("call_sms_send_add")) < n && NowSeconds() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return NowSeconds() - t0;
}

kodra_sim::PeerOptions PeerSettings() {
  kodra_sim::PeerOptions opt;
  opt.check_login = false;
  return opt;
}

double ServerRound(int n, int window, const std::string& spool) {
  ResetCalls();
  kodra_sim::GatewayPeer peer(PeerSettings());
  if (!peer.Start()) return 0;
  CSmsHlpr link;
  link.SetGatewayParams("127.0.0.1", "bench", "bench-id", peer.port());
  InboundServices services(link, spool);
  link.SetInboundHandler(&services);
  if (link.DoConnect() != 1 || !peer.WaitLoggedIn(5000)) return 0;
  long sent = 0;
  const double s = Drive(peer, n, window, &sent);
  link.DoClose();
  peer.Stop();
  return sent == n ? sent / s : 0;
}

double PlainRound(int n, int window) {
  ResetCalls();
  kodra_sim::GatewayPeer peer(PeerSettings());
  if (!peer.Start()) return 0;
  PlainClient client(peer.port());
  if (!client.Connect() || !peer.WaitLoggedIn(5000)) return 0;
  std::atomic<bool> done{false};
  std::thread reader([&] { client.Run([&] { return done.load(); }); });
  long sent = 0;
  const double s = Drive(peer, n, window, &sent);
  done = true;
  reader.join();
  peer.Stop();
  return sent == n ? sent / s : 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int window = argc > 2 ? std::atoi(argv[2]) : 16;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (!UseBenchDatabase() || n <= 0 || window <= 0 || rounds <= 0) {
    std::fprintf(stderr,
                 "kodra_inbound_bench: set KODRA_TEST_DSN, KODRA_TEST_DB_USER and "
                 "KODRA_TEST_DB_PASSWORD (usage: kodra_inbound_bench [N [W [R]]])\n");
    return 2;
  }
  char folder[] = "/tmp/kodra-inbound-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string log = std::string(folder) + "/log.txt";
  const std::string spool = std::string(folder) + "/spool.dat";
  SetServiceLogPath(log.c_str());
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
  ServerRound(100, window, spool);  // warm-up of both
  PlainRound(100, window);
  std::vector<double> server, plain;
  for (int r = 0; r < rounds; ++r) {
    // Alternating which goes first evens out drift of the machine.
    if (r % 2 == 0) {
      server.push_back(ServerRound(n, window, spool));
      plain.push_back(PlainRound(n, window));
    } else {
      plain.push_back(PlainRound(n, window));
      server.push_back(ServerRound(n, window, spool));
    }
    std::printf("round %d: server %.1f replies/s, plain %.1f replies/s\n", r + 1, server.back(),
                plain.back());
  }
  const double s = Median(server), p = Median(plain);
  std::printf("inbound replies over the link (N %d, window %d), median of %d rounds:\n", n, window,
              rounds);
  std::printf("  server: %.1f replies/s\n  plain:  %.1f replies/s\n", s, p);
  std::printf("ratio server/plain: %.3f (goal: at least 1.5)\n", p > 0 ? s / p : 0.0);
  DisconnectPool();
  FreeEnvironment();
  unlink(log.c_str());
  unlink(spool.c_str());
  rmdir(folder);
  return s > 0 && p > 0 ? 0 : 1;
}
