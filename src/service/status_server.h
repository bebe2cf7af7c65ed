// The status endpoint: a small HTTP server on its own thread that shows the server's metrics
// (GET /metrics, the Prometheus text format), its health (GET /healthz) and an index page
// linking both (GET /).
//
// Public interface. The endpoint reads only the atomics of util/metrics.h: a request never takes
// a pool slot, never waits for the main loop and never blocks a sender. It answers GET and HEAD
// (405 for any other method, 404 for any other path). Slow or idle clients cannot blind it: it
// bounds the connections in all and per client address, the memory of each, and the time a
// request may take to arrive (a request not complete within kRequestDeadlineMs is dropped,
// however busily its client trickles it in); a bad request costs only that request. Start and
// Stop are called on the main thread; the requests are answered on the library's own thread,
// and a second thread of the endpoint drops the requests that are late.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include "util/metrics.h"
#include "util/thread_annotations.h"

struct MHD_Connection;
struct MHD_Daemon;

// An address to listen on, parsed from "ADDR:PORT".
struct StatusListenAddress {
  sockaddr_storage addr{};
  socklen_t length = 0;
  bool ipv6 = false;
};

// Parses "ADDR:PORT": ADDR an IPv4 address in dotted form (127.0.0.1, 0.0.0.0) or an IPv6
// address in brackets ([::1]); PORT 1 to 65535. A host name, a missing part or anything else
// is refused: returns false with `error` naming what is wrong.
bool ParseStatusListen(const std::string& text, StatusListenAddress* out, std::string* error);

// What the health check looks at, besides the metrics.
struct HealthContext {
  std::int64_t now_steady_ms = 0;      // MetricSteadyMs() now
  std::int64_t started_steady_ms = 0;  // when the endpoint started (stands for the first tick)
  int tick_ms = 0;                     // the main loop's tick period (--tick-ms)
  int local_hour = 12;                 // the local hour now (the queue's day is 8 to 21)
};

// The reasons the server is not healthy, one per line ending in "\n"; empty when it is: the
// main loop ticked within three tick periods, the database is connected and, when notices go
// to the gateway and it is day and this server is the active one, the gateway link is up.
std::string HealthProblems(const ServerMetrics& m, const HealthContext& context);

class StatusServer {
 public:
  StatusServer() = default;
  ~StatusServer() { Stop(); }
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Starts listening on `address` (port 0 takes a free port) and serving on the library's
  // thread. `version` is shown in the build information. Returns false with `error` set (the
  // cause, e.g. the address in use) when the endpoint cannot listen.
  bool Start(const StatusListenAddress& address, int tick_ms, const char* version,
             std::string* error);
  // Stops serving and waits for the thread; harmless when not started.
  void Stop();

  // The port listened on (0 when not started).
  int port() const { return port_; }

  // Requests dropped because they were not complete within kRequestDeadlineMs.
  std::uint64_t late_requests_dropped() const;

  // Bounds of the endpoint.
  static constexpr unsigned kConnectionLimit = 32;
  static constexpr unsigned kPerAddressLimit = 4;           // connections from one client address
  static constexpr unsigned kConnectionMemory = 16 * 1024;  // bytes per connection
  static constexpr unsigned kConnectionTimeoutS = 5;        // idle, while an answer goes out
  static constexpr int kRequestDeadlineMs = 2000;  // from connect (or the last answer) to a request

 private:
  // Queues the answer to one request on `connection`; returns the library's result.
  int Answer(MHD_Connection* connection, const char* url, const char* method);
  // The connections and when their next request must be complete (0: being answered).
  void Track(MHD_Connection* connection) EXCLUDES(mu_);
  void Untrack(MHD_Connection* connection) EXCLUDES(mu_);
  void RequestArrived(MHD_Connection* connection) EXCLUDES(mu_);
  void RequestDone(MHD_Connection* connection) EXCLUDES(mu_);
  // The second thread: every 100 ms, ends the connections whose request is late (a shutdown of
  // the socket, which the library then closes) until Stop.
  void DropLateRequests() EXCLUDES(mu_);
  friend struct StatusServerCallbacks;

  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
  int tick_ms_ = 0;  // from Start
  std::int64_t started_steady_ms_ = 0;
  std::string version_;
  std::thread reaper_;

  struct Tracked {
    int fd = -1;
    std::int64_t deadline_ms = 0;  // MetricSteadyMs() by which a request must be complete
  };
  // State below is protected by mu_. An entry is removed (on the library's thread) before the
  // library closes its socket, so a shutdown under mu_ never reaches a reused descriptor.
  mutable Mutex mu_;
  CondVar stop_cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::map<MHD_Connection*, Tracked> tracked_ GUARDED_BY(mu_);
  std::uint64_t late_dropped_ GUARDED_BY(mu_) = 0;
};
