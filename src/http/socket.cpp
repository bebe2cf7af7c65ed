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

#include <cerrno>
#include <cstring>
#include <utility>

namespace kodra_http {

void Socket::Close() {
  if (fd_ >= 0) {
    ShutdownAndClose(fd_);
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
  if (ms < 0) ms = 0;
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// The first IPv4 address of `host`, or false.
bool ResolveFirstIpv4(const char* host, in_addr* addr) {
  if (host == nullptr || host[0] == 0) return false;
  if (::inet_pton(AF_INET, host, addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) return false;
  *addr = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
  ::freeaddrinfo(list);
  return true;
}

}  // namespace

int TcpConnect(const char* host, int port, int send_timeout_ms, int receive_timeout_ms,
               int connect_timeout_sec, Socket* out) {
  out->Close();
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return -100;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (!ResolveFirstIpv4(host, &sa.sin_addr)) return -103;
  if (!SetTimeLimit(s.fd(), SO_SNDTIMEO, send_timeout_ms)) return -120;
  if (!SetTimeLimit(s.fd(), SO_RCVTIMEO, receive_timeout_ms)) return -121;
  if (!SetNonBlocking(s.fd(), true)) return -122;
  int rc = ::connect(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc != 0) {
    if (errno != EINPROGRESS) return -123;
    pollfd p{s.fd(), POLLOUT, 0};
    int wait_ms = connect_timeout_sec > 0 ? connect_timeout_sec * 1000 : 0;
    int n;
    do {
      n = ::poll(&p, 1, wait_ms);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || (p.revents & POLLOUT) == 0) return -123;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -123;
  }
  if (!SetNonBlocking(s.fd(), false)) return -124;
  int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *out = std::move(s);
  return 0;
}

bool SendAll(int fd, const char* data, long len, bool more) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= n;
  }
  return true;
}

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
      return 0;
    }
  }
  int take = n < len_ - pos_ ? n : len_ - pos_;
  std::memcpy(dst, buf_ + pos_, static_cast<std::size_t>(take));
  pos_ += take;
  return take;
}

}  // namespace kodra_http
