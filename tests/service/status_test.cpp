// The status endpoint over real HTTP on loopback: the listen address, the health verdict, the
// answers to good and bad requests, and the bounds that keep a bad client from costing more
// than its own request.
#include "service/status_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A client socket: sends `request` as it stands and reads the answer until the server closes
// or `limit` passes.
class Client {
 public:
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
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // False when the server closed before all was written (that is an answer too).
  bool Send(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::string ReadAll(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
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
  int status = 0;
  std::string head, body;
};

Reply Parse(const std::string& raw) {
  Reply r;
  std::size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  return r;
}

Reply Request(int port, const std::string& method, const std::string& path) {
  Client c(port);
  c.Send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return Parse(c.ReadAll());
}

// The value of the sample `line_start` ("name{labels}") in an exposition, or -1.
long long Sample(const std::string& text, const std::string& line_start) {
  std::size_t at = text.find("\n" + line_start + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + line_start.size() + 2));
}

StatusListenAddress Loopback() {
  StatusListenAddress a;
  std::string error;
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
    ASSERT_EQ(ParseStatusListen(spec.in, &a, &error), spec.ok) << error;
    if (!spec.ok) {
      EXPECT_NE(error.find(spec.in), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(a.addr.ss_family, spec.family);
    EXPECT_EQ(a.ipv6, spec.family == AF_INET6);
    int port = spec.family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port);
    EXPECT_EQ(port, spec.port);
  }
}

TEST(HealthProblems, NamesEveryReason) {
  struct {
    const char* name;
    std::int64_t since_tick_ms;  // -1: no tick yet
    std::int64_t since_start_ms;
    bool db, link, http, active;
    int hour;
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
    ServerMetrics m;
    HealthContext c;
    c.now_steady_ms = 1000000;
    c.started_steady_ms = c.now_steady_ms - spec.since_start_ms;
    c.tick_ms = 5000;
    c.local_hour = spec.hour;
    m.last_tick_steady_ms = spec.since_tick_ms < 0 ? 0 : c.now_steady_ms - spec.since_tick_ms;
    m.db_connected = spec.db;
    m.link_up = spec.link;
    m.http_interface = spec.http;
    m.role_active = spec.active;
    EXPECT_EQ(HealthProblems(m, c), spec.expect);
  }
}

class StatusServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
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
  long long ticks = Sample(r.body, "kodra_ticks_total");
  long long confirmations = Sample(r.body, "kodra_confirmations_total");
  ASSERT_GE(ticks, 0);
  MetricTick();
  MetricConfirmation();
  MetricConfirmation();
  r = Request(port_, "GET", "/metrics");
  EXPECT_EQ(Sample(r.body, "kodra_ticks_total"), ticks + 1);
  EXPECT_EQ(Sample(r.body, "kodra_confirmations_total"), confirmations + 2);

  r = Request(port_, "HEAD", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST_F(StatusServerTest, HealthTurnsWithTheDatabase) {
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
  MetricHttpInterface(false);
}

TEST_F(StatusServerTest, OnlyGetAndHeadOfTwoPaths) {
  struct {
    const char* method;
    const char* path;
    int status;
  } specs[] = {
      {"GET", "/", 404},           {"GET", "/metrics/x", 404},
      {"GET", "/Metrics", 404},    {"GET", "/../etc/passwd", 404},
      {"POST", "/metrics", 405},   {"PUT", "/healthz", 405},
      {"DELETE", "/metrics", 405}, {"OPTIONS", "*", 405},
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
  std::string long_header = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Fill: " +
                            std::string(StatusServer::kConnectionMemory * 2, 'a') + "\r\n\r\n";
  std::string long_path = "GET /" + std::string(StatusServer::kConnectionMemory * 2, 'p') +
                          " HTTP/1.1\r\nHost: x\r\n\r\n";
  constexpr int kClosedOr400 = -1;  // closed without an answer, or 400
  struct {
    const char* name;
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
    c.Send(spec.data);
    Reply r = Parse(c.ReadAll(std::chrono::milliseconds(1000)));
    if (spec.status == kClosedOr400) {
      EXPECT_TRUE(r.status == 0 || r.status == 400) << r.status;
    } else {
      EXPECT_EQ(r.status, spec.status) << r.head;
    }
    EXPECT_EQ(Request(port_, "GET", "/metrics").status, 200);
  }
}

TEST_F(StatusServerTest, IdleConnectionsBeyondTheLimitDoNotStopIt) {
  std::vector<std::unique_ptr<Client>> idle;
  for (unsigned i = 0; i < StatusServer::kConnectionLimit + 4; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
  }
  idle.clear();  // the clients go away without a word
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < end) {
    status = Request(port_, "GET", "/metrics").status;
  }
  EXPECT_EQ(status, 200);
}

TEST(StatusServer, ListensOnIpv6LoopbackAndRefusesABusyPort) {
  StatusListenAddress a;
  std::string error;
  ASSERT_TRUE(ParseStatusListen("[::1]:1", &a, &error));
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
  reinterpret_cast<sockaddr_in*>(&same.addr)->sin_port = htons(static_cast<uint16_t>(first.port()));
  StatusServer second;
  EXPECT_FALSE(second.Start(same, 5000, "1", &error));
  EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
}

}  // namespace
