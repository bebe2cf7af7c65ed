// Gateway frames and sending, measured side by side in one run:
//   1. SMS_TRANS frames built and parsed per second against memcpy of the same bytes;
//   2. frames per second through CSmsHlpr::DoSend to a loopback gateway against a plain
//      blocking send loop of the same frames on a raw socket (TCP_NODELAY, as the link's) to
//      the same kind of gateway.
// The gateway here logs the link in and then reads and discards, so both senders measure
// their own cost. Run: gateway_bench [frames]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gateway/frames.h"
#include "gateway/sms_hlpr.h"
#include "util/service_log.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Accepts connections one after another: reads the 56-byte login, accepts it, then reads and
// discards until the connection ends. Counts the bytes it discarded.
class DiscardGateway {
 public:
  DiscardGateway() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 4);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~DiscardGateway() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  long bytes() const { return bytes_.load(); }

 private:
  void Run() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      unsigned char buf[65536];
      int got = 0;
      while (got < kConnectSize) {
        const ssize_t n = ::recv(c, buf + got, kConnectSize - got, 0);
        if (n <= 0) break;
        got += static_cast<int>(n);
      }
      const unsigned char ok[13] = {0, 0, 0, 13, 0x80, 0, 0, 1, 0, 0, 0, 1, 0};
      ::send(c, ok, sizeof ok, MSG_NOSIGNAL);
      for (;;) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        bytes_ += n;
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> bytes_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 200000;
  SetServiceLogPath("/dev/null");
  const std::string text(60, 'x');

  // 1. Build and parse against memcpy.
  unsigned char frame[kTransBufferSize];
  unsigned char copy[kTransBufferSize];
  const int length = BuildTrans(frame, 1, 11, 1, "13800000000", text.c_str());
  volatile std::uint32_t sink = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    const int n =
        BuildTrans(frame, i, 11, static_cast<std::uint32_t>(i), "13800000000", text.c_str());
    FrameHeader h;
    SwapHeader(&h, frame, SwapDirection::kFromWire);
    int body = 0;
    ClassifyHeader(h, &body);
    MessageBody m;
    ParseMessageBody(frame + kHeaderSize, body, &m);
    sink = sink + m.number + static_cast<std::uint32_t>(n + m.text_length);
  }
  auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    frame[8] = static_cast<unsigned char>(i);
    std::memcpy(copy, frame, static_cast<std::size_t>(length));
    sink = sink + copy[8];
  }
  auto t2 = std::chrono::steady_clock::now();
  const double build_rate = frames / Seconds(t0, t1);
  const double memcpy_rate = frames / Seconds(t1, t2);

  // 2. DoSend against a raw blocking send loop, same frames, same kind of gateway.
  double dosend_rate = 0, raw_rate = 0;
  {
    DiscardGateway gw;
    CSmsHlpr link;
    link.SetGatewayParams("127.0.0.1", "bench", "id", gw.port());
    if (link.DoConnect() != 1) {
      std::fprintf(stderr, "kodra_gateway_bench: login failed\n");
      return 1;
    }
    BuildTrans(frame, 1, 11, 1, "13800000000", text.c_str());
    auto a = std::chrono::steady_clock::now();
    int sent = 0;
    for (int i = 0; i < frames; ++i) sent += link.DoSend(frame, length);
    auto b = std::chrono::steady_clock::now();
    dosend_rate = sent / Seconds(a, b);
    link.DoClose();
  }
  {
    DiscardGateway gw;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(gw.port()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 1;
    // The link's socket sends each frame at once (TCP_NODELAY); so does this one.
    const int nodelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    unsigned char login[kConnectSize];
    BuildConnect(login, 1, "bench", "127.0.0.1", "id", 1);
    ::send(fd, login, sizeof login, MSG_NOSIGNAL);
    unsigned char answer[13];
    ::recv(fd, answer, sizeof answer, MSG_WAITALL);
    auto a = std::chrono::steady_clock::now();
    int sent = 0;
    for (int i = 0; i < frames; ++i) {
      int off = 0;
      while (off < length) {
        const ssize_t n =
            ::send(fd, frame + off, static_cast<std::size_t>(length - off), MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<int>(n);
      }
      sent += off == length;
    }
    auto b = std::chrono::steady_clock::now();
    raw_rate = sent / Seconds(a, b);
    ::close(fd);
  }

  std::printf("frames: %d SMS_TRANS of %d bytes\n", frames, length);
  std::printf("build+parse   %12.0f frames/s\n", build_rate);
  std::printf("memcpy        %12.0f frames/s   build+parse / memcpy = %.3f\n", memcpy_rate,
              build_rate / memcpy_rate);
  std::printf("DoSend        %12.0f frames/s\n", dosend_rate);
  std::printf("raw send loop %12.0f frames/s   DoSend / raw = %.3f\n", raw_rate,
              dosend_rate / raw_rate);
  return sink == 0xFFFFFFFF ? 2 : 0;
}
