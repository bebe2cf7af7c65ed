// The status endpoint over libmicrohttpd: one internal polling thread, a bounded number of
// connections in all and per client address, a memory bound per connection (a longer request
// line or header block is refused by the library with 431/414) and a time-out for idle
// connections. The library's time-out restarts with every byte, so a client trickling one byte
// a second would hold its connection for ever: the endpoint tracks each connection (the
// library's connection notifications) with the time by which its request must have arrived,
// and a thread of its own shuts down the sockets of late ones, which the library then closes.
// Every answer is made on the library's thread from the atomics of util/metrics.h.
#include "service/status_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace {

constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kTextType[] = "text/plain; charset=utf-8";
constexpr char kHtmlType[] = "text/html; charset=utf-8";

// The limit of five characters keeps the sum at 99999 or less, so the int cannot overflow before
// the range check. Signs, spaces and an empty text are refused, leading zeros pass ("00080" gives
// 80), and *port is written only on success.
bool ParsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

// Uses localtime_r because this runs on the library's thread, where the static buffer of localtime
// would be shared with the rest of the process.
int LocalHour() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_hour;
}

// Builds and queues one complete answer for Answer. MHD_NO, returned when no response can be made
// or queued, makes the library close the connection.
MHD_Result Queue(MHD_Connection* connection, unsigned status, const std::string& body,
                 const char* type, const char* allow = nullptr) {
  // The library sends the body after this function has returned, when the caller's string may be
  // gone, so it must take its own copy.
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  MHD_Result r = MHD_queue_response(connection, status, response);
  // Gives up only this function's reference; a queued response is kept alive by the library until
  // it has been sent.
  MHD_destroy_response(response);
  return r;
}

}  // namespace

// The library's callbacks, with access to the server they serve.
struct StatusServerCallbacks {
  static MHD_Result Request(void* cls, MHD_Connection* connection, const char* url,
                            const char* method, const char*, const char*, size_t* upload_size,
                            void** state) {
    // A request body is never read: the answer goes out on the first call and the library
    // closes the connection when a body is still pending.
    (void)upload_size;
    (void)state;
    return static_cast<MHD_Result>(
        static_cast<StatusServer*>(cls)->Answer(connection, url, method));
  }
  static void Connection(void* cls, MHD_Connection* connection, void**,
                         MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<StatusServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      server->Track(connection);
    } else {
      server->Untrack(connection);
    }
  }
  static void Completed(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    static_cast<StatusServer*>(cls)->RequestDone(connection);
  }
};

// Splits the text into host and port, then lets inet_pton judge the host, so no name lookup takes
// place. *out is assigned only at the end and stays untouched on failure.
bool ParseStatusListen(const std::string& text, StatusListenAddress* out, std::string* error) {
  StatusListenAddress a;
  std::string host;
  std::string port_text;
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    // The length test comes first so that text[close + 1] exists. For "[::1]:9187" close is 4, the
    // host is the 3 characters from index 1, and the port starts at index 6.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "\"" + text + "\" is not ADDR:PORT ([IPv6]:PORT needs the brackets and a port)";
      return false;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    a.ipv6 = true;
  } else {
    // Searching for the last colon leaves an unbracketed "::1:9187" with the host "::1", which
    // inet_pton then refuses as IPv4 with the hint about brackets.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      *error = "\"" + text + "\" is not ADDR:PORT (e.g. 127.0.0.1:9187)";
      return false;
    }
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  int port = 0;
  if (!ParsePort(port_text, &port)) {
    *error = "\"" + text + "\": the port must be a number from 1 to 65535";
    return false;
  }
  if (a.ipv6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&a.addr);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1) {
      *error = "\"" + text + "\": \"" + host + "\" is not an IPv6 address";
      return false;
    }
    a.length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&a.addr);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) {
      *error = "\"" + text + "\": \"" + host +
               "\" is not an IPv4 address (host names are not accepted; IPv6 goes in brackets)";
      return false;
    }
    a.length = sizeof(sockaddr_in);
  }
  *out = a;
  return true;
}

// Depends only on its two arguments, so the clock and the hour can be set freely by the caller.
// The relaxed loads suffice because each metric is judged by its own value and none announces that
// another is ready.
std::string HealthProblems(const ServerMetrics& m, const HealthContext& c) {
  std::string problems;
  std::int64_t last = m.last_tick_steady_ms.load(std::memory_order_relaxed);
  // Before the first tick, or with a tick older than this endpoint, the time counts from Start, so
  // a fresh start gets the full three periods of grace.
  if (last < c.started_steady_ms) last = c.started_steady_ms;
  std::int64_t since = c.now_steady_ms - last;
  // With a tick of 5000 ms, 15000 ms still passes and 15001 ms is reported. A tick stored after
  // the caller read the clock makes the difference negative, which passes as well. The cast makes
  // the multiplication 64-bit.
  if (since > 3 * static_cast<std::int64_t>(c.tick_ms)) {
    problems += "main loop: no tick for " + std::to_string(since) + " ms (tick " +
                std::to_string(c.tick_ms) + " ms)\n";
  }
  if (m.db_connected.load(std::memory_order_relaxed) == 0) {
    problems += "database: not connected\n";
  }
  bool gateway_mode = m.http_interface.load(std::memory_order_relaxed) == 0;
  // Both ends are inclusive: 21:59 is still day, 22:00 is not.
  bool day = c.local_hour >= 8 && c.local_hour <= 21;
  bool active = m.role_active.load(std::memory_order_relaxed) != 0;
  // A link that is down counts only when all three conditions hold; a standby server, the night
  // hours or the HTTP interface do not make the server unhealthy through it.
  if (gateway_mode && day && active && m.link_up.load(std::memory_order_relaxed) == 0) {
    problems += "gateway link: down\n";
  }
  return problems;
}

bool StatusServer::Start(const StatusListenAddress& address, int tick_ms, const char* version,
                         std::string* error) {
  Stop();
  tick_ms_ = tick_ms;
  version_ = version;
  started_steady_ms_ = MetricSteadyMs();
  // The library's thread must never take a process signal (SIGTERM, SIGINT, SIGHUP are the
  // service host's): it starts with every signal blocked, and this thread's mask is restored.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  if (address.ipv6) flags |= MHD_USE_IPv6;
  {
    MutexLock lock(mu_);
    stopping_ = false;
    tracked_.clear();
  }
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &StatusServerCallbacks::Request, this, MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<const sockaddr*>(&address.addr), MHD_OPTION_CONNECTION_LIMIT,
      kConnectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerAddressLimit,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(kConnectionMemory),
      MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutS, MHD_OPTION_NOTIFY_CONNECTION,
      &StatusServerCallbacks::Connection, this, MHD_OPTION_NOTIFY_COMPLETED,
      &StatusServerCallbacks::Completed, this, MHD_OPTION_END);
  int e = errno;
  if (daemon_ != nullptr) reaper_ = std::thread([this] { DropLateRequests(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (daemon_ == nullptr) {
    *error = std::string("the status endpoint cannot listen: ") +
             (e != 0 ? std::strerror(e) : "the HTTP library refused to start");
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : 0;
  return true;
}

void StatusServer::Stop() {
  if (daemon_ == nullptr) return;
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  stop_cv_.NotifyAll();
  reaper_.join();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  port_ = 0;
}

std::uint64_t StatusServer::late_requests_dropped() const {
  MutexLock lock(mu_);
  return late_dropped_;
}

void StatusServer::Track(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  MutexLock lock(mu_);
  tracked_[connection] = Tracked{info->connect_fd, MetricSteadyMs() + kRequestDeadlineMs};
}

void StatusServer::Untrack(MHD_Connection* connection) {
  MutexLock lock(mu_);
  tracked_.erase(connection);
}

void StatusServer::RequestArrived(MHD_Connection* connection) {
  MutexLock lock(mu_);
  auto it = tracked_.find(connection);
  if (it != tracked_.end()) it->second.deadline_ms = 0;
}

void StatusServer::RequestDone(MHD_Connection* connection) {
  // A connection kept alive has the same time for its next request.
  MutexLock lock(mu_);
  auto it = tracked_.find(connection);
  if (it != tracked_.end()) it->second.deadline_ms = MetricSteadyMs() + kRequestDeadlineMs;
}

void StatusServer::DropLateRequests() {
  MutexLock lock(mu_);
  while (!stopping_) {
    stop_cv_.WaitFor(mu_, std::chrono::milliseconds(100));
    const std::int64_t now = MetricSteadyMs();
    for (auto& [connection, t] : tracked_) {
      if (t.deadline_ms == 0 || now < t.deadline_ms) continue;
      ::shutdown(t.fd, SHUT_RDWR);  // the library sees the end and closes the connection
      t.deadline_ms = 0;
      ++late_dropped_;
    }
  }
}

int StatusServer::Answer(MHD_Connection* connection, const char* url, const char* method) {
  RequestArrived(connection);
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
      std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    return Queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", kTextType,
                 "GET, HEAD");
  }
  if (std::strcmp(url, "/") == 0) {
    return Queue(connection, MHD_HTTP_OK,
                 "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>kodra-smsd</title>"
                 "</head>\n<body><h1>kodra-smsd " +
                     version_ +
                     "</h1>\n<ul>\n<li><a href=\"metrics\">metrics</a>: the Prometheus text "
                     "format</li>\n<li><a href=\"healthz\">healthz</a>: ok, or the reasons "
                     "it is not</li>\n</ul></body></html>\n",
                 kHtmlType);
  }
  if (std::strcmp(url, "/metrics") == 0) {
    MetricBuildInfo build;
    build.version = version_.c_str();
    return Queue(connection, MHD_HTTP_OK, RenderMetrics(Metrics(), build), kMetricsType);
  }
  if (std::strcmp(url, "/healthz") == 0) {
    HealthContext c;
    c.now_steady_ms = MetricSteadyMs();
    c.started_steady_ms = started_steady_ms_;
    c.tick_ms = tick_ms_;
    c.local_hour = LocalHour();
    std::string problems = HealthProblems(Metrics(), c);
    if (problems.empty()) return Queue(connection, MHD_HTTP_OK, "ok\n", kTextType);
    return Queue(connection, MHD_HTTP_SERVICE_UNAVAILABLE, problems, kTextType);
  }
  return Queue(connection, MHD_HTTP_NOT_FOUND, "not found\n", kTextType);
}
