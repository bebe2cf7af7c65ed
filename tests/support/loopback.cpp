/*
 * Wraps the socket calls for IPv4 TCP on 127.0.0.1. One helper builds the address for each bind
 * and connect, so nothing here reaches another interface. A listener owns its descriptor until
 * destruction; when construction fails the descriptor stays -1, which Accept, Shutdown and the
 * destructor check. The free functions hand out plain descriptors that the caller must close.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kodra_test {

namespace {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  return sa;
}

}  // namespace

LoopbackListener::LoopbackListener(int port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = LoopbackAddress(port);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return;
  }
  // The members are set only after bind, listen and getsockname have all succeeded, so ok() means
  // the socket is listening. getsockname has overwritten sa, so a requested port 0 is now the port
  // the kernel chose.
  fd_ = fd;
  port_ = ntohs(sa.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

sockaddr_in LoopbackListener::address() const {
  return LoopbackAddress(port_);
}

int LoopbackListener::Accept() {
  if (fd_ < 0) return -1;
  for (;;) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0 || errno != EINTR) return c;
  }
}

void LoopbackListener::Shutdown() {
  // Unlike close, shutdown keeps the descriptor number taken, so a thread still in Accept cannot
  // end up on a reused number.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa = LoopbackAddress(0);
  socklen_t len = sizeof sa;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

int ConnectLoopback(int port, bool non_blocking) {
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  const sockaddr_in sa = LoopbackAddress(port);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (r != 0 && errno == EINTR && !non_blocking);
  // EINPROGRESS counts as success for a non-blocking socket; the caller learns the outcome later.
  if (r != 0 && !(non_blocking && errno == EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool RecvAll(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace kodra_test
