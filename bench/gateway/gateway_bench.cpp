// Gateway frames and sending, measured side by side in one run:
//   1. SMS_TRANS frames built and parsed per second against memcpy of the same bytes;
//   2. frames per second through CSmsHlpr::DoSend to a loopback gateway against a plain
//      blocking send loop of the same frames on a raw socket (TCP_NODELAY, as the link's) to
//      the same kind of gateway.
// The gateway here logs the link in and then reads and discards, so both senders measure
// their own cost. Run: gateway_bench [frames]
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
#include "loopback.h"
#include "util/service_log.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Accepts connections one after another: reads the 56-byte login, accepts it, then reads and
// discards until the connection ends. Counts the bytes it discarded.
class DiscardGateway {
 public:
  DiscardGateway() : listener_(0, 4) {
    thread_ = std::thread([this] { Run(); });
  }
  ~DiscardGateway() {
    stop_ = true;
    listener_.Shutdown();
    thread_.join();
  }
  int port() const { return listener_.port(); }
  long bytes() const { return bytes_.load(); }

 private:
  void Run() {
    while (!stop_) {
      const int c = listener_.Accept();
      if (c < 0) return;
      unsigned char buf[65536];
      kodra_test::RecvAll(c, buf, kConnectSize);
      const unsigned char ok[13] = {0, 0, 0, 13, 0x80, 0, 0, 1, 0, 0, 0, 1, 0};
      kodra_test::SendAll(c, ok, sizeof ok);
      for (;;) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        bytes_ += n;
      }
      ::close(c);
    }
  }
  kodra_test::LoopbackListener listener_;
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
    const int fd = kodra_test::ConnectLoopback(gw.port());
    if (fd < 0) return 1;
    // The link's socket sends each frame at once (TCP_NODELAY); so does this one.
    const int nodelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    unsigned char login[kConnectSize];
    BuildConnect(login, 1, "bench", "127.0.0.1", "id", 1);
    kodra_test::SendAll(fd, login, sizeof login);
    unsigned char answer[13];
    kodra_test::RecvAll(fd, answer, sizeof answer);
    auto a = std::chrono::steady_clock::now();
    int sent = 0;
    for (int i = 0; i < frames; ++i) {
      sent += kodra_test::SendAll(fd, frame, static_cast<std::size_t>(length));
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
