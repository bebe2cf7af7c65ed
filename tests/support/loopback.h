// Loopback TCP for tests and benchmarks: a listening socket on 127.0.0.1, a connect to it, and
// whole-buffer send and receive on a descriptor.
//
// Test-only. Descriptors are close-on-exec. Every call reports failure as false or -1 and never
// throws; nothing here writes the service log.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace kodra_test {

// A TCP socket listening on 127.0.0.1, closed by the destructor. Port 0 picks a free port;
// a fixed port is bound with SO_REUSEADDR.
class LoopbackListener {
 public:
  explicit LoopbackListener(int port = 0, int backlog = 64);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int port() const { return port_; }
  sockaddr_in address() const;

  // Waits for the next connection and returns its descriptor (the caller closes it); -1 once
  // Shutdown was called or on an error.
  int Accept();
  // Makes a blocked Accept return -1, from any thread; the socket stays open until destruction.
  void Shutdown();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listened on a moment ago (bound to port 0, then released).
int FreeLoopbackPort();

// Connects to 127.0.0.1:`port` and returns the descriptor, or -1. A non-blocking connect
// returns as soon as the attempt has started.
int ConnectLoopback(int port, bool non_blocking = false);

// Sends or receives exactly `n` bytes; false when the connection failed or ended first.
bool SendAll(int fd, const void* data, std::size_t n);
bool RecvAll(int fd, void* data, std::size_t n);

}  // namespace kodra_test
