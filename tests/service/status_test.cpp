// The status endpoint over real HTTP on loopback: the listen address, the health verdict, the
// answers to good and bad requests, and the bounds that keep a bad client from costing more
// than its own request.
#include "service/status_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/frames.h"
#include "loopback.h"
#include "pg_fixture.h"
#include "private_cluster.h"
#include "server_process.h"
#include "temp_dir.h"
#include "test_gateway.h"

namespace {

// A client socket: sends `request` as it stands and reads the answer until the server closes
// or `limit` passes.
class Client {
 public:
  // Does not assert on failure, because a refused connection is a possible outcome here. The
  // result is kept for connected(), and the descriptor stays open until the destructor closes it.
  explicit Client(int port, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Each Client owns its descriptor. A copy would close the same number twice, and the second
  // close could hit a descriptor opened in the meantime.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // False when the server closed before all was written (that is an answer too).
  bool Send(const std::string& data) {
    // send may take only part of the data, so the loop goes on from `done`. This matters for the
    // requests that are larger than the server's connection memory.
    std::size_t done = 0;
    while (done < data.size()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has already closed would raise
      // SIGPIPE and end the whole test process instead of returning an error.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::string ReadAll(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    std::string out;
    // The steady clock keeps the limit right even if the wall clock is changed during the test.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Waits in slices of 50 ms so that the limit is looked at again while nothing arrives. The
      // call can therefore overrun `limit` by about one slice.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 means the server closed and a negative value means an error such as a reset. Either way
      // the bytes read before it are returned, so an answer followed by a reset still counts.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct Reply {
  // Stays 0 when no HTTP answer could be read. Callers use that to tell "closed without an answer"
  // from a real status.
  int status = 0;
  std::string head, body;
};

// Splits a raw answer at the first blank line. With "HTTP/1.1 200 OK" the prefix "HTTP/1.1 " is 9
// characters long, so the three characters from offset 9 are "200".
Reply Parse(const std::string& raw) {
  Reply r;
  std::size_t end = raw.find("\r\n\r\n");
  // rfind with position 0 matches only at the very start, so this is a prefix test. An answer cut
  // off inside its headers gives the empty Reply with status 0, not a partial one.
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  return r;
}

// Makes one request on a connection of its own. "Connection: close" makes the server end the
// connection after the answer, which ends ReadAll at once; on a connection kept open each call
// would last the full 3 seconds.
Reply Request(int port, const std::string& method, const std::string& path) {
  Client c(port);
  c.Send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return Parse(c.ReadAll());
}

// The value of the sample `line_start` ("name{labels}") in an exposition, or -1.
long long Sample(const std::string& text, const std::string& line_start) {
  // The leading newline ties the match to the start of a line, so a name inside a HELP or TYPE
  // comment is not taken for the sample. The trailing space keeps a name from matching a longer
  // one that begins with it.
  std::size_t at = text.find("\n" + line_start + " ");
  if (at == std::string::npos) return -1;
  // The 2 skips the newline and the space around the name. For "\nkodra_ticks_total 5" found at 0,
  // the name has 17 characters and the value starts at 19. stoll stops at a decimal point, so
  // fractions are cut off.
  return std::stoll(text.substr(at + line_start.size() + 2));
}

StatusListenAddress Loopback() {
  StatusListenAddress a;
  std::string error;
  // The parser refuses port 0, as the table below checks, so the address is parsed with port 1 and
  // the port is then overwritten. The kernel picks a free port at the bind, and the tests learn it
  // from StatusServer::port().
  EXPECT_TRUE(ParseStatusListen("127.0.0.1:1", &a, &error)) << error;
  reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port = 0;  // any free port
  return a;
}

TEST(StatusListen, AcceptsLiteralAddressesOnly) {
  struct {
    const char* in;
    bool ok;
    int family;
    int port;
  } specs[] = {
      {"127.0.0.1:9187", true, AF_INET, 9187},
      {"[::1]:9187", true, AF_INET6, 9187},
      {"0.0.0.0:9187", true, AF_INET, 9187},
      {"[::]:65535", true, AF_INET6, 65535},
      {"localhost:9187", false, 0, 0},
      {"status.example.lan:9187", false, 0, 0},
      {"127.0.0.1", false, 0, 0},
      {"127.0.0.1:", false, 0, 0},
      {":9187", false, 0, 0},
      {"127.0.0.1:0", false, 0, 0},
      {"127.0.0.1:65536", false, 0, 0},
      {"127.0.0.1:91a7", false, 0, 0},
      {"127.0.0.1:+918", false, 0, 0},
      {"127.1:9187", false, 0, 0},
      {"::1:9187", false, 0, 0},
      {"[::1]9187", false, 0, 0},
      {"[::1:9187", false, 0, 0},
      {"[127.0.0.1]:9187", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.in);
    StatusListenAddress a;
    std::string error;
    // ASSERT rather than EXPECT: with a wrong verdict the address below may not have been filled
    // in, so the test ends there.
    ASSERT_EQ(ParseStatusListen(spec.in, &a, &error), spec.ok) << error;
    if (!spec.ok) {
      // The message must quote the refused text, so that an operator can see which value was
      // meant.
      EXPECT_NE(error.find(spec.in), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(a.addr.ss_family, spec.family);
    EXPECT_EQ(a.ipv6, spec.family == AF_INET6);
    // The port lies in a different structure for each family and is stored in network byte order,
    // hence the two casts and ntohs.
    int port = spec.family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port);
    EXPECT_EQ(port, spec.port);
  }
}

TEST(HealthProblems, NamesEveryReason) {
  struct {
    const char* name;
    // With a tick of 5000 ms the limit is three periods: 15000 ms is still in time and 15001 ms is
    // reported. Without a tick the time since the start is measured against the same limit, so
    // 2000 ms passes and 20000 ms does not.
    std::int64_t since_tick_ms;  // -1: no tick yet
    std::int64_t since_start_ms;
    bool db, link, http, active;
    // The link counts from 8:00 to 21:59 local time. The cases sit on both edges: 8 and 21 report
    // a link that is down, 7 and 22 do not.
    int hour;
    // The exact text, one line for each reason, in the order main loop, database, link. Healthy is
    // the empty string.
    const char* expect;
  } specs[] = {
      {"healthy", 100, 100000, true, true, false, true, 12, ""},
      {"three periods is still in time", 15000, 100000, true, true, false, true, 12, ""},
      {"a stuck main loop", 15001, 100000, true, true, false, true, 12,
       "main loop: no tick for 15001 ms (tick 5000 ms)\n"},
      {"before the first tick the start counts", -1, 2000, true, true, false, true, 12, ""},
      {"no first tick within three periods", -1, 20000, true, true, false, true, 12,
       "main loop: no tick for 20000 ms (tick 5000 ms)\n"},
      {"database down", 100, 100000, false, true, false, true, 12, "database: not connected\n"},
      {"link down by day", 100, 100000, true, false, false, true, 8, "gateway link: down\n"},
      {"link down at 21:xx", 100, 100000, true, false, false, true, 21, "gateway link: down\n"},
      {"link down at night", 100, 100000, true, false, false, true, 22, ""},
      {"link down before 8", 100, 100000, true, false, false, true, 7, ""},
      {"link not used by the HTTP interface", 100, 100000, true, false, true, true, 12, ""},
      {"a standby has no link", 100, 100000, true, false, false, false, 12, ""},
      {"everything at once", 60000, 100000, false, false, false, true, 10,
       "main loop: no tick for 60000 ms (tick 5000 ms)\ndatabase: not connected\n"
       "gateway link: down\n"},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.name);
    // Metrics and clock values local to the case, so neither the real time nor what other tests
    // have counted can change the verdict.
    ServerMetrics m;
    HealthContext c;
    // A fixed "now", larger than the longest span in the table, so that the differences below stay
    // positive. With 100000 ms since the start, started_steady_ms is 900000.
    c.now_steady_ms = 1000000;
    c.started_steady_ms = c.now_steady_ms - spec.since_start_ms;
    c.tick_ms = 5000;
    c.local_hour = spec.hour;
    // 0 stands for "no tick yet", which is why a missing tick is not turned into a time.
    m.last_tick_steady_ms = spec.since_tick_ms < 0 ? 0 : c.now_steady_ms - spec.since_tick_ms;
    m.db_connected = spec.db;
    m.link_up = spec.link;
    m.http_interface = spec.http;
    m.role_active = spec.active;
    EXPECT_EQ(HealthProblems(m, c), spec.expect);
  }
}

// Runs a StatusServer inside the test process, a fresh one on a free port for each test. The
// Metric... calls take no server, so what they set or count is shared by the tests in this
// process.
class StatusServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the bodies can rely
    // on port_ being a listening port.
    ASSERT_TRUE(server_.Start(Loopback(), 5000, "9.8.7", &error)) << error;
    port_ = server_.port();
    ASSERT_GT(port_, 0);
  }
  StatusServer server_;
  int port_ = 0;
};

TEST_F(StatusServerTest, MetricsShowTheCurrentValues) {
  Reply r = Request(port_, "GET", "/metrics");
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_NE(r.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << r.head;
  EXPECT_NE(r.body.find("kodra_build_info{version=\"9.8.7\"} 1\n"), std::string::npos);
  // Taken as a starting point instead of expecting 0, because other tests in this process also
  // call MetricTick. The checks below compare differences: one tick and two confirmations.
  long long ticks = Sample(r.body, "kodra_ticks_total");
  long long confirmations = Sample(r.body, "kodra_confirmations_total");
  ASSERT_GE(ticks, 0);
  MetricTick();
  MetricConfirmation();
  MetricConfirmation();
  r = Request(port_, "GET", "/metrics");
  EXPECT_EQ(Sample(r.body, "kodra_ticks_total"), ticks + 1);
  EXPECT_EQ(Sample(r.body, "kodra_confirmations_total"), confirmations + 2);

  // HEAD must give the status of GET with nothing after the header block.
  r = Request(port_, "HEAD", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST_F(StatusServerTest, HealthTurnsWithTheDatabase) {
  // A fresh tick keeps the main loop out of the reasons. With the link ruled out as well, the body
  // depends on the database alone and can be compared exactly.
  MetricTick();
  MetricHttpInterface(true);  // the link is not needed then, whatever the hour
  MetricDbConnected(false);
  Reply r = Request(port_, "GET", "/healthz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "database: not connected\n");
  MetricDbConnected(true);
  r = Request(port_, "GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok\n");
  // Put back because the flag outlives this fixture's server and would hide a link that is down
  // from later tests in this process.
  MetricHttpInterface(false);
}

TEST_F(StatusServerTest, OnlyGetAndHeadOfTwoPaths) {
  // The paths go out exactly as written, with no client tidying up "/../". "/Metrics" shows that
  // case matters, and "OPTIONS *" shows that a wrong method gives 405 even where the path is not
  // one of the known ones.
  struct {
    const char* method;
    const char* path;
    int status;
  } specs[] = {
      {"GET", "/index.html", 404},    {"GET", "/metrics/x", 404}, {"GET", "/Metrics", 404},
      {"GET", "/../etc/passwd", 404}, {"POST", "/metrics", 405},  {"PUT", "/healthz", 405},
      {"DELETE", "/metrics", 405},    {"OPTIONS", "*", 405},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(std::string(spec.method) + " " + spec.path);
    Reply r = Request(port_, spec.method, spec.path);
    EXPECT_EQ(r.status, spec.status) << r.head;
    if (spec.status == 405) {
      EXPECT_NE(r.head.find("Allow: GET, HEAD"), std::string::npos);
    }
  }
}

TEST_F(StatusServerTest, BadRequestsAreRefusedAndTheServerGoesOn) {
  // Sized from the server's own constant, so the block cannot fit into a connection's memory even
  // if that constant is changed.
  std::string long_header = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Fill: " +
                            std::string(StatusServer::kConnectionMemory * 2, 'a') + "\r\n\r\n";
  std::string long_path = "GET /" + std::string(StatusServer::kConnectionMemory * 2, 'p') +
                          " HTTP/1.1\r\nHost: x\r\n\r\n";
  constexpr int kClosedOr400 = -1;  // closed without an answer, or 400
  struct {
    const char* name;
    // A std::string because the binary case starts with a NUL byte. Its length is given as 8, four
    // bytes plus the two line ends; without a length the string would end at the NUL and be empty.
    std::string data;
    int status;
  } specs[] = {
      {"not HTTP", "HELLO\r\n\r\n", kClosedOr400},
      {"binary", std::string("\x00\x01\x02\xff\r\n\r\n", 8), kClosedOr400},
      {"bad version", "GET /metrics HTTP/9.9\r\n\r\n", 505},
      {"header without colon", "GET /metrics HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"header block too large", long_header, 431},
      {"request line too large", long_path, 414},
      // The answer goes out at once; the body is never read into memory.
      {"a body on GET that never ends",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\nabc", 200},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.name);
    Client c(port_);
    ASSERT_TRUE(c.connected());
    // The result is not checked: the server may refuse an oversized request and close before the
    // whole of it has been written.
    c.Send(spec.data);
    // The request that never ends leaves nothing for the client to finish, so the read is capped
    // at one second. An answer that came before the cap is parsed even if the connection is still
    // open.
    Reply r = Parse(c.ReadAll(std::chrono::milliseconds(1000)));
    if (spec.status == kClosedOr400) {
      EXPECT_TRUE(r.status == 0 || r.status == 400) << r.status;
    } else {
      EXPECT_EQ(r.status, spec.status) << r.head;
    }
    // A new connection after every bad request shows that the damage stayed with the connection
    // that caused it.
    EXPECT_EQ(Request(port_, "GET", "/metrics").status, 200);
  }
}

TEST_F(StatusServerTest, IdleConnectionsBeyondTheLimitDoNotStopIt) {
  std::vector<std::unique_ptr<Client>> idle;
  // A few more than the limit, so the server has both a full table and connections beyond it. The
  // clients are held by pointer because a Client can be neither copied nor moved.
  for (unsigned i = 0; i < StatusServer::kConnectionLimit + 4; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
  }
  idle.clear();  // the clients go away without a word
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  // The server needs a moment to notice the closed connections. A request turned away until then
  // gives status 0 and is simply tried again.
  while (status != 200 && std::chrono::steady_clock::now() < end) {
    status = Request(port_, "GET", "/metrics").status;
  }
  EXPECT_EQ(status, 200);
}

// Prometheus's own linter on a real scrape, where Debian's prometheus package is installed.
TEST_F(StatusServerTest, MetricsPassPromtool) {
  if (std::system("promtool --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  Reply r = Request(port_, "GET", "/metrics");
  ASSERT_EQ(r.status, 200);
  kodra_test::TempDir dir("metrics");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir / "metrics.txt", out_path = dir / "promtool.out";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path, std::ios::binary) << r.body;
  // Output and errors go to a file because system() returns only the status. The text is shown
  // when the check fails.
  int rc = std::system(("promtool check metrics < " + path + " > " + out_path + " 2>&1").c_str());
  std::ifstream out(out_path);
  std::stringstream text;
  text << out.rdbuf();
  EXPECT_EQ(rc, 0) << text.str();
}

TEST_F(StatusServerTest, IndexPageLinksMetricsAndHealth) {
  Reply r = Request(port_, "GET", "/");
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_NE(r.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << r.head;
  // The links have no leading slash, so a browser resolves them relative to the address of the
  // page: from "/" this one leads to "/metrics".
  EXPECT_NE(r.body.find("<a href=\"metrics\">"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<a href=\"healthz\">"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("9.8.7"), std::string::npos) << r.body;
}

// Clients that trickle a request in, one byte a second, from `addresses` (127.0.0.x, taken in
// turn); each reconnects when the endpoint ends its connection, as a persistent bad client
// would. Counts the connections the endpoint ended.
class SlowClients {
 public:
  SlowClients(int port, int count, std::vector<std::string> addresses)
      : port_(port), addresses_(std::move(addresses)) {
    // The threads start in the constructor body, when the members they use are initialised. `i` is
    // captured by value because the loop variable changes while the threads run.
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { Trickle(i); });
  }
  ~SlowClients() {
    // Must be set before the joins, since Trickle loops until it sees the flag. The joins then
    // keep the members alive until the last thread has left them.
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int ended() const { return ended_.load(); }

 private:
  int Connect(int i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // Client i takes address i modulo the list size: with one address all ten clients share it,
    // with ten each has its own. Binding the source address is what makes the endpoint see them as
    // different peers.
    inet_pton(AF_INET, addresses_[static_cast<std::size_t>(i) % addresses_.size()].c_str(),
              &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // The request is 252 bytes long, so at one byte a second it would take over four minutes to
  // complete. Within a test of a few seconds it is never finished.
  void Trickle(int i) {
    const std::string request =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'z') + "\r\n\r\n";
    int fd = -1;
    std::size_t sent = 0;
    while (!stop_) {
      // Reached at the start and after an ended connection. If connecting fails, fd stays -1 and
      // the next try comes after the pause below. `sent` goes back to 0 so that a new connection
      // starts with the first byte of the request.
      if (fd < 0) {
        fd = Connect(i);
        sent = 0;
      }
      if (fd >= 0) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        // Asks without waiting whether the other side has closed. Incoming data alone does not
        // count as an end; a hang-up or an error does.
        bool closed = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
        if (closed || ::send(fd, request.data() + sent % request.size(), 1, MSG_NOSIGNAL) != 1) {
          ++ended_;
          ::close(fd);
          fd = -1;
          // Goes straight to reconnecting without the one-second pause, so that the freed place is
          // contested at once.
          continue;
        }
        ++sent;
      }
      // The second is slept in ten slices, so the destructor waits about 100 ms for a thread
      // rather than a whole second.
      for (int slice = 0; slice < 10 && !stop_; ++slice) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (fd >= 0) ::close(fd);
  }

  int port_;
  std::vector<std::string> addresses_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ended_{0};
  std::vector<std::thread> threads_;
};

TEST_F(StatusServerTest, TenSlowClientsCannotBlindMetrics) {
  std::vector<std::string> ten;
  for (int i = 2; i < 12; ++i) ten.push_back("127.0.0." + std::to_string(i));
  struct {
    const char* name;
    std::vector<std::string> addresses;
  } specs[] = {
      {"ten from one address (the per-address limit)", {"127.0.0.2"}},
      {"ten from ten addresses (the request deadline)", ten},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.name);
    // Both cases run against the same server, so the second one must not count what was dropped in
    // the first.
    std::uint64_t dropped_before = server_.late_requests_dropped();
    long long worst_ms = 0;
    int answers = 0;
    {
      // Lives in a block of its own, so the slow clients are stopped and joined before the totals
      // are checked.
      SlowClients slow(port_, 10, spec.addresses);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // they hold their places
      // Longer than the deadline, so that reconnected slow clients are in the way as well.
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < end) {
        auto start = std::chrono::steady_clock::now();
        Client c(port_);
        c.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        Reply r = Parse(c.ReadAll(std::chrono::milliseconds(3000)));
        long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        EXPECT_EQ(r.status, 200);
        // The slowest answer is what counts: a single scrape that had to wait for a place would
        // disappear in an average.
        worst_ms = std::max(worst_ms, ms);
        ++answers;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      EXPECT_GT(slow.ended(), 0);  // the endpoint ended slow connections (refused or late)
    }
    std::printf("[ figure ] %s: %d answers to /metrics, the slowest in %lld ms\n", spec.name,
                answers, worst_ms);
    EXPECT_LT(worst_ms, 1000);
    // Only the case with ten addresses is certain to run into the deadline. Clients sharing one
    // address can be turned away by the per-address limit before any deadline applies.
    if (spec.addresses.size() > 1) {
      // Each of the ten trickled for more than the deadline and was dropped at it.
      EXPECT_GE(server_.late_requests_dropped() - dropped_before, 10u);
    }
  }
}

TEST(StatusServer, ListensOnIpv6LoopbackAndRefusesABusyPort) {
  StatusListenAddress a;
  std::string error;
  ASSERT_TRUE(ParseStatusListen("[::1]:1", &a, &error));
  // Port 1 only satisfied the parser; 0 lets the kernel choose, as in Loopback().
  reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port = 0;
  StatusServer v6;
  if (!v6.Start(a, 5000, "1", &error)) GTEST_SKIP() << "no IPv6 loopback: " << error;
  Client c(v6.port(), /*ipv6=*/true);
  ASSERT_TRUE(c.connected());
  c.Send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Parse(c.ReadAll()).status, 200);

  StatusServer first;
  ASSERT_TRUE(first.Start(Loopback(), 5000, "1", &error)) << error;
  StatusListenAddress same = Loopback();
  // port() gives host byte order, the address needs network order. `first` stays in scope and
  // keeps listening, so the port is taken when `second` starts.
  reinterpret_cast<sockaddr_in*>(&same.addr)->sin_port = htons(static_cast<uint16_t>(first.port()));
  StatusServer second;
  EXPECT_FALSE(second.Start(same, 5000, "1", &error));
  EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
}

// ---- The server as a process ---------------------------------------------------------------

using kodra_test::Gbk;
using kodra_test::NoonZone;
using kodra_test::Sql;

// Runs the real server binary against the test database, with a registry, log and status port of
// its own for each test. Tests change the registry first, then call Start, and then follow the
// server from outside by polling its status endpoint.
class ServerStatusTest : public kodra_test::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function. Without this
    // check the set-up below would go on without a database.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    registry_ = dir_ + "/kodra.reg";
    log_ = dir_ + "/KodraMessageLog.txt";
    ASSERT_TRUE(kodra_test::SetRegistryValues(registry_, kodra_test::TestServerRegistryValues()))
        << registry_;
    Sql(kodra_test::kTestGatewayRowSql);
    status_port_ = kodra_test::FreeLoopbackPort();
  }
  void TearDown() override { Stop(); }
  void SetValue(const std::string& name, const std::string& text) {
    ASSERT_TRUE(kodra_test::SetRegistryValues(registry_, {{name, text}})) << registry_;
  }
  // Starts the server in the foreground; `extra` options follow the usual ones.
  void Start(int gateway_port, std::vector<std::string> extra = {},
             std::vector<std::string> env = {}) {
    // With 20 ms a tick, a job due on tick 179 runs after about 3.6 seconds, well inside the 20
    // seconds WaitFor allows by default.
    std::vector<std::string> all{"-f",
                                 "--registry=" + registry_,
                                 "--log=" + log_,
                                 "--tick-ms=20",
                                 "--gateway-port=" + std::to_string(gateway_port),
                                 "--status-listen=127.0.0.1:" + std::to_string(status_port_)};
    all.insert(all.end(), extra.begin(), extra.end());
    env.insert(env.begin(), "TZ=" + NoonZone());  // `env` may choose another zone
    server_ = kodra_test::StartProcess(KODRA_SMSD_PATH, all, env, dir_ + "/server");
    err_ = server_.err_path;
  }
  // Stops the server (SIGTERM) and returns its exit status.
  int Stop() {
    // Makes Stop harmless in TearDown when a test never started a server.
    if (server_.pid <= 0) return -1;
    server_.Kill(SIGTERM);
    return server_.Wait(std::chrono::minutes(1));
  }
  int WaitExit(int timeout_ms) { return server_.Wait(std::chrono::milliseconds(timeout_ms)); }
  // Polls `path` until `ok` holds for its reply (or the time is up); returns the last reply.
  Reply WaitFor(const std::string& path, const std::function<bool(const Reply&)>& ok,
                int timeout_ms = 20000) {
    Reply r;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      // While the server is not listening yet the request gives status 0 and an empty body, so the
      // same loop also covers the server's start.
      r = Request(status_port_, "GET", path);
      if (ok(r)) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return r;
  }
  Reply WaitForSample(const std::string& sample, long long at_least) {
    // A sample that is missing, or a request that failed, reads as -1 and so stays below any
    // threshold of 0 or more. The references captured here are used only while WaitFor runs.
    return WaitFor("/metrics", [&](const Reply& r) { return Sample(r.body, sample) >= at_least; });
  }

  kodra_test::TempDir temp_{"status"};
  std::string dir_, registry_, log_, err_;
  int status_port_ = 0;
  kodra_test::ChildProcess server_;
};

TEST_F(ServerStatusTest, MetricsFollowANoticeAndAQuery) {
  kodra_sim::GatewayPeer peer(kodra_test::TestGatewayPeerOptions());
  ASSERT_TRUE(peer.Start());
  // One signed-for shipment: the sign-for job makes its notice, the queue hands it over, the
  // peer confirms it; its waybill number answers a query.
  Sql("INSERT INTO dbo.ems_kind(cemskind,nsmdays,nsmsign,nsmerror,nsmsend,nsmtake) "
      "VALUES('K',3,1,0,0,0)");
  Sql("INSERT INTO dbo.client_arc(icid,cunitname,caccount,cwechat) VALUES(1,'U','a','')");
  Sql("INSERT INTO dbo.client_rec(irid,icid,cnum,cdes,creceiver,csign,csmsnumber,cemskind,nstate,"
      "ddate,dadate,cawb) VALUES(1,1,'KD100','" +
      Gbk("北京") + "','" + Gbk("张三") + "','" + Gbk("李四") +
      "','13912345678','K',3,dbo.getdate(),dbo.getdate(),'')");

  Start(peer.port());
  // A 200 already implies a recent tick, a database and, by day, a link, so the gauges below can
  // be read once without waiting for each.
  Reply health = WaitFor("/healthz", [](const Reply& r) { return r.status == 200; });
  ASSERT_EQ(health.status, 200) << health.body << kodra_test::ReadWholeFile(err_);
  EXPECT_EQ(health.body, "ok\n");
  Reply m = Request(status_port_, "GET", "/metrics");
  EXPECT_EQ(Sample(m.body, "kodra_database_connected"), 1);
  EXPECT_EQ(Sample(m.body, "kodra_gateway_link_up"), 1);
  EXPECT_EQ(Sample(m.body, "kodra_gateway_logins_total{result=\"ok\"}"), 1);
  EXPECT_EQ(Sample(m.body, "kodra_frames_sent_total{command=\"SMS_CONNECT\"}"), 1);
  EXPECT_EQ(Sample(m.body, "kodra_frames_received_total{command=\"SMS_CONNECT_RESP\"}"), 1);
  long long ticks = Sample(m.body, "kodra_ticks_total");
  EXPECT_GT(ticks, 0);

  // Made (the sign-for job runs on tick 179), handed over, confirmed.
  m = WaitForSample("kodra_confirmations_total", 1);
  EXPECT_EQ(Sample(m.body, "kodra_notices_made_total{type=\"sign_for\"}"), 1) << m.body;
  EXPECT_EQ(Sample(m.body, "kodra_notices_handed_over_total{type=\"sign_for\",path=\"gateway\"}"),
            1);
  EXPECT_EQ(Sample(m.body, "kodra_confirmations_total"), 1);
  EXPECT_GE(Sample(m.body, "kodra_frames_sent_total{command=\"SMS_TRANS\"}"), 1);
  EXPECT_GE(Sample(m.body, "kodra_frames_received_total{command=\"SMS_TRANS_RESP\"}"), 1);
  EXPECT_EQ(Sample(m.body, "kodra_handover_failures_total{path=\"gateway\"}"), 0);
  EXPECT_GT(Sample(m.body, "kodra_ticks_total"), ticks);

  // A query is answered.
  std::uint32_t seq = 0;
  ASSERT_TRUE(peer.PushDeliver("13800000001", "?KD100", 0, 7, &seq));
  m = WaitForSample("kodra_replies_sent_total", 1);
  EXPECT_EQ(Sample(m.body, "kodra_inbound_messages_total{command=\"?\"}"), 1) << m.body;
  EXPECT_EQ(Sample(m.body, "kodra_replies_sent_total"), 1);
  // Together with the count of one reply sent this shows that the query had a single outcome:
  // answered, and not refused as well.
  EXPECT_EQ(Sample(m.body, "kodra_replies_refused_total"), 0);
  EXPECT_EQ(Sample(m.body, "kodra_frames_received_total{command=\"SMS_DELIVER\"}"), 1);
  EXPECT_EQ(Sample(m.body, "kodra_frames_sent_total{command=\"SMS_DELIVER_RESP\"}"), 1);
  EXPECT_GE(Sample(m.body, "kodra_frames_sent_total{command=\"SMS_SUBMIT\"}"), 1);
  // Slots come back: at most the main loop's and the receive thread's few are out at a time.
  EXPECT_GE(Sample(m.body, "kodra_pool_slots_in_use"), 0);
  EXPECT_LE(Sample(m.body, "kodra_pool_slots_in_use"), 4);
  // The sign-for run took some time; the jobs that did not run show none.
  EXPECT_EQ(m.body.find("kodra_notice_run_duration_seconds{job=\"sign_for\"} 0.000000\n"),
            std::string::npos);
  EXPECT_EQ(Stop(), 0) << kodra_test::ReadWholeFile(err_);
}

TEST_F(ServerStatusTest, HealthNamesADatabaseThatCannotBeReachedAndAMissingLink) {
  // Item2 is the database password, so the server starts normally but its logins to the database
  // fail.
  SetValue("Item2", "not-the-password");
  Start(kodra_test::FreeLoopbackPort());  // no gateway either
  // Once the main loop ticks (it retries the database on every tick), these two reasons stay.
  const std::string reasons = "database: not connected\ngateway link: down\n";
  // Waits for the whole body, not just the 503. Equality also rules out a "main loop" line, so the
  // loop must be ticking although neither the database nor the gateway can be reached. The link
  // line appears only from 8:00 to 21:59, so this depends on the zone Start puts into TZ.
  Reply r = WaitFor("/healthz", [&](const Reply& reply) { return reply.body == reasons; });
  EXPECT_EQ(r.status, 503) << kodra_test::ReadWholeFile(err_);
  EXPECT_EQ(r.body, reasons);
  r = WaitForSample("kodra_ticks_total", 3);
  EXPECT_EQ(Sample(r.body, "kodra_database_connected"), 0);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ServerStatusTest, HealthTurns503WhenTheDatabaseGoesAwayAnd200WhenItIsBack) {
  // A database cluster of the test's own, because it is stopped below and the one PgTest uses must
  // keep running.
  kodra_test::PrivateCluster cluster(dir_ + "/pg");
  ASSERT_TRUE(cluster.Up());
  ASSERT_EQ(cluster
                .Sql("SELECT dbo.kodra_test_reset();"
                     "INSERT INTO sms_set(iid,cvalue) VALUES(0,E'acct\\n127.0.0.1\\n');")
                .find("ERROR"),
            std::string::npos);
  // The three values replace the connection data SetUp wrote. They have to be in the registry
  // before Start, so that the server connects to this cluster and not to the shared one.
  SetValue("Item1", cluster.Env("KODRA_TEST_DSN"));
  SetValue("Item5", cluster.Env("KODRA_TEST_DB_USER"));
  SetValue("Item2", cluster.Env("KODRA_TEST_DB_PASSWORD"));
  kodra_sim::PeerOptions po;
  po.check_login = false;
  kodra_sim::GatewayPeer peer(po);
  ASSERT_TRUE(peer.Start());
  Start(peer.port(), {"--db-timeout=2"}, cluster.ProcessEnv());
  // Builds a check for one status code. The inner lambda captures `status` by value because it is
  // used after the outer call has returned.
  auto is = [](int status) { return [status](const Reply& r) { return r.status == status; }; };
  ASSERT_EQ(WaitFor("/healthz", is(200)).status, 200) << kodra_test::ReadWholeFile(err_);

  cluster.Down();
  Reply r = WaitFor("/healthz", is(503), 30000);
  EXPECT_EQ(r.status, 503);
  // Searches for the line instead of comparing the whole body, since other reasons may be listed
  // beside it during an outage.
  EXPECT_NE(r.body.find("database: not connected\n"), std::string::npos) << r.body;
  EXPECT_EQ(Sample(Request(status_port_, "GET", "/metrics").body, "kodra_database_connected"), 0);

  ASSERT_TRUE(cluster.Up());
  // The same process is still running, so a 200 here means that it reconnected by itself.
  r = WaitFor("/healthz", is(200), 30000);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ServerStatusTest, ABadOrBusyListenAddressStopsTheStart) {
  Start(kodra_test::FreeLoopbackPort(), {"--status-listen=localhost:9187"});
  // The two failures have different exit statuses: 2 for an address that cannot be parsed, and 6
  // further down for a valid address that is already taken.
  EXPECT_EQ(WaitExit(5000), 2);
  EXPECT_NE(kodra_test::ReadWholeFile(err_).find(
                "--status-listen: \"localhost:9187\": \"localhost\" is not an IPv4"),
            std::string::npos)
      << kodra_test::ReadWholeFile(err_);

  // Takes the port the server is about to be given. The socket must be listening and stay open
  // until the server has exited, otherwise the start would succeed.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(status_port_));
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  Start(kodra_test::FreeLoopbackPort());
  EXPECT_EQ(WaitExit(10000), 6);
  EXPECT_NE(kodra_test::ReadWholeFile(err_).find(
                "the status endpoint cannot listen: Address already in use"),
            std::string::npos)
      << kodra_test::ReadWholeFile(err_);
  ::close(busy);
}

}  // namespace
