// TCP connections for the HTTP client and the form-post gateway: an owning socket handle and a
// connect with resolution, send and receive time limits and a bounded connect wait.
//
// Public interface of src/http. Functions here keep no state and may be called from any thread
// at the same time on different sockets.
#pragma once

#include "http/http_reply.h"

namespace kodra_http {

// Owns one socket descriptor; closes it (after a two-way shutdown) in the destructor.
// Move-only. -1 means no descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : fd_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.Release();
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Shuts the connection down in both directions and closes it. No-op without a descriptor.
  void Close();

 private:
  int fd_ = -1;
};

// Shuts `fd` down in both directions and closes it; ignores a negative descriptor.
void ShutdownAndClose(int fd);

// The time limits of one connect. A readable `cancel_fd` (e.g. an eventfd written by a stop
// request) ends the wait for the connection at once.
struct ConnectLimits {
  int send_timeout_ms = 0;
  int receive_timeout_ms = 0;
  int connect_timeout_ms = 0;  // 0 or less: only a connection made at once counts
  int cancel_fd = -1;
};

// The results of TcpConnect, the HTTP client's codes for the same steps (http_client.h). The
// socket is closed on every failure and `out` stays empty.
inline constexpr int kConnected = 0;
inline constexpr int kConnectNoSocket = -100;           // no socket
inline constexpr int kConnectUnresolved = -103;         // host not resolved
inline constexpr int kConnectSendLimitFailed = -120;    // send time limit not set
inline constexpr int kConnectRecvLimitFailed = -121;    // receive time limit not set
inline constexpr int kConnectNonBlockingFailed = -122;  // non-blocking mode not set
// Not connected within the connect time limit (this includes a refused connection).
inline constexpr int kConnectNotConnected = -123;
inline constexpr int kConnectBlockingFailed = -124;  // blocking mode not restored
inline constexpr int kConnectCancelled = -125;       // the wait was cancelled through `cancel_fd`

// Connects to the first IPv4 address of `host` on `port`. Returns kConnected with the
// connected blocking socket in `out`, which has TCP_NODELAY set (requests and frames are
// written whole), or one of the failures above. On kConnectUnresolved and
// kConnectNotConnected `*cause` (when given) receives the reason: an errno value
// (ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH, ...) or, for kConnectUnresolved, the getaddrinfo
// code (EAI_NONAME, ...).
int TcpConnect(const char* host, int port, const ConnectLimits& limits, Socket* out,
               int* cause = nullptr);

// A short text for a failed connect's `cause` (`result` is TcpConnect's) ("refused", "timed out",
// "no route", "name not found", or the system's text for any other value).
const char* ConnectCauseText(int result, int cause);

// Writes all `len` bytes (retrying short writes and interrupted calls; never raises SIGPIPE).
// With `more`, the kernel is told that more data follows at once (MSG_MORE), so a header and the
// body written next leave in one segment. Returns true when everything went out.
bool SendAll(int fd, const char* data, long len, bool more = false);

// Reply bytes from a plain socket through a 4 KB read-ahead buffer (one source per exchange).
// Interrupted calls and message-too-long errors are retried; an orderly close, the receive time
// limit and any other error end the data.
class SocketSource : public HttpByteSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}
  int Read(char* dst, int n) override;

 private:
  int fd_;
  char buf_[4096];
  int pos_ = 0;
  int len_ = 0;
};

}  // namespace kodra_http
