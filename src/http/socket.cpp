/*
 * Opens IPv4 TCP connections under time limits and moves bytes over them. TcpConnect creates the
 * socket, resolves the host, sets the send and receive limits, then goes non-blocking just for the
 * connect so that AwaitConnect can bound the wait with poll. A local Socket owns the descriptor
 * until the final move into `out`, so an early return closes it. SendAll and SocketSource rely on
 * the blocking mode restored at the end: there a stalled peer makes the call fail once its limit
 * passes.
 */
#include "http/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "http/http_client.h"
#include "util/clock.h"

namespace kodra_http {

// HttpPerform passes a failed connect's result on as its own.
static_assert(kConnectNoSocket == kHttpNoSocket && kConnectUnresolved == kHttpUnresolved &&
              kConnectSendLimitFailed == kHttpSendLimit &&
              kConnectRecvLimitFailed == kHttpReceiveLimit &&
              kConnectNonBlockingFailed == kHttpNonBlocking &&
              kConnectNotConnected == kHttpConnectTimeout &&
              kConnectBlockingFailed == kHttpBlocking);

void Socket::Close() {
  if (fd_ >= 0) {
    ShutdownAndClose(fd_);
    // Without the reset, the destructor would close the number again, by then perhaps another
    // connection's descriptor.
    fd_ = -1;
  }
}

void ShutdownAndClose(int fd) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

namespace {

bool SetTimeLimit(int fd, int option, int ms) {
  // A zero timeval means no limit to the kernel, so 0 and negative values both switch the limit
  // off.
  if (ms < 0) ms = 0;
  timeval tv{};
  tv.tv_sec = ms / 1000;
  // tv_usec must stay below one million, hence the split: 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = (ms % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// The first IPv4 address of `host`: 0, or the getaddrinfo code (EAI_NONAME for an empty host).
int ResolveFirstIpv4(const char* host, in_addr* addr) {
  if (host == nullptr || host[0] == 0) return EAI_NONAME;
  // A dotted address is taken as it stands, without a resolver call.
  if (::inet_pton(AF_INET, host, addr) == 1) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host, nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    if (list) ::freeaddrinfo(list);
    return rc != 0 ? rc : EAI_NONAME;
  }
  *addr = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
  ::freeaddrinfo(list);
  return 0;
}

// Waits for a connect in progress on `fd`: kConnected, kConnectNotConnected (failed or timed
// out, `*cause` set) or kConnectCancelled.
int AwaitConnect(int fd, const ConnectLimits& limits, int* cause) {
  // The deadline is fixed once, so a wait restarted after a signal gets just the remainder: with a
  // limit of 5000 ms interrupted after 2000, the next poll waits 3000.
  const std::int64_t deadline = SteadyMs() + std::max(limits.connect_timeout_ms, 0);
  pollfd p[2] = {{fd, POLLOUT, 0}, {limits.cancel_fd, POLLIN, 0}};
  const nfds_t count = limits.cancel_fd >= 0 ? 2 : 1;
  int n;
  do {
    const std::int64_t left = std::max<std::int64_t>(deadline - SteadyMs(), 0);
    n = ::poll(p, count, static_cast<int>(left));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *cause = errno;
    return kConnectNotConnected;
  }
  // Tested before the socket, so a stop request wins even when the connection completes in the
  // same poll.
  if (count == 2 && (p[1].revents & POLLIN)) return kConnectCancelled;
  if (n == 0 || p[0].revents == 0) {
    *cause = ETIMEDOUT;
    return kConnectNotConnected;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // A failed connect makes the socket writable too; SO_ERROR tells the two apart and gives the
  // reason.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0 && (p[0].revents & POLLOUT)) return kConnected;
  *cause = err != 0 ? err : ECONNREFUSED;
  return kConnectNotConnected;
}

}  // namespace

int TcpConnect(const char* host, int port, const ConnectLimits& limits, Socket* out, int* cause) {
  int ignored = 0;
  if (cause == nullptr) cause = &ignored;
  *cause = 0;
  // Emptied before the first step that can fail, so a failure never leaves an earlier connection
  // in `out`.
  out->Close();
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return kConnectNoSocket;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const int resolved = ResolveFirstIpv4(host, &sa.sin_addr);
  if (resolved != 0) {
    *cause = resolved;
    return kConnectUnresolved;
  }
  if (!SetTimeLimit(s.fd(), SO_SNDTIMEO, limits.send_timeout_ms)) return kConnectSendLimitFailed;
  if (!SetTimeLimit(s.fd(), SO_RCVTIMEO, limits.receive_timeout_ms)) return kConnectRecvLimitFailed;
  if (!SetNonBlocking(s.fd(), true)) return kConnectNonBlockingFailed;
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final.
    if (errno != EINPROGRESS) {
      *cause = errno;
      return kConnectNotConnected;
    }
    const int rc = AwaitConnect(s.fd(), limits, cause);
    if (rc != kConnected) return rc;
  }
  // Left non-blocking, SendAll would fail on a full send buffer and SocketSource would take "no
  // data yet" for the end of the reply.
  if (!SetNonBlocking(s.fd(), false)) return kConnectBlockingFailed;
  int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *out = std::move(s);
  return kConnected;
}

const char* ConnectCauseText(int result, int cause) {
  // getaddrinfo codes and errno values are separate number ranges, so `result` decides which table
  // `cause` is looked up in.
  if (result == kConnectUnresolved) {
    if (cause == EAI_NONAME || cause == EAI_NODATA || cause == EAI_FAIL) return "name not found";
    return ::gai_strerror(cause);
  }
  switch (cause) {
    case ECONNREFUSED:
      return "refused";
    case ETIMEDOUT:
      return "timed out";
    case EHOSTUNREACH:
    case ENETUNREACH:
      return "no route";
    default:
      return std::strerror(cause);
  }
}

bool SendAll(int fd, const char* data, long len, bool more) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      // An expired send limit ends here as well. Part of the data may already be out, so the
      // caller can't simply send it again on this connection.
      return false;
    }
    data += n;
    len -= n;
  }
  return true;
}

// Hands out buffered bytes first and calls recv only when none are left, so it may return fewer
// than `n`: with 100 bytes buffered, a request for 500 gets 100. Callers loop until they have
// enough or get 0.
int SocketSource::Read(char* dst, int n) {
  if (pos_ == len_) {
    pos_ = len_ = 0;
    for (;;) {
      ssize_t r = ::recv(fd_, buf_, sizeof buf_, 0);
      if (r > 0) {
        len_ = static_cast<int>(r);
        break;
      }
      if (r < 0 && (errno == EINTR || errno == EMSGSIZE)) continue;
      // The close, the time limit and errors all look the same to the caller: 0.
      return 0;
    }
  }
  int take = n < len_ - pos_ ? n : len_ - pos_;
  std::memcpy(dst, buf_ + pos_, static_cast<std::size_t>(take));
  pos_ += take;
  return take;
}

}  // namespace kodra_http
