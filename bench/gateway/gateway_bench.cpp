// Gateway frames and sending, measured side by side in one run:
//   1. SMS_TRANS frames built and parsed per second against memcpy of the same bytes;
//   2. frames per second through CSmsHlpr::DoSend to a loopback gateway against a plain
//      blocking send loop of the same frames on a raw socket (TCP_NODELAY, as the link's) to
//      the same kind of gateway.
//   3. queries answered through the link for a gateway that sends with Nagle's algorithm (no
//      TCP_NODELAY) and puts the next query on the wire just before the answer to the current
//      reply: the gaps between the replies as the gateway receives them (largest, median,
//      99th percentile). A link that leaves the held query unacknowledged while it waits makes
//      the answer wait for the delayed ACK (some 40 ms) every time.
// The gateway of 1 and 2 logs the link in and then reads and discards, so both senders measure
// their own cost. Run: gateway_bench [frames] [queries]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// The Nagle gateway of part 3: logs the link in, sends the first query, and answers each reply
// (SMS_SUBMIT) by sending the next query, then the reply's answer, both without TCP_NODELAY.
// Records when each reply arrived.
class NagleQueryGateway {
 public:
  explicit NagleQueryGateway(int queries) : queries_(queries), listener_(0, 4) {
    thread_ = std::thread([this] { Run(); });
  }
  ~NagleQueryGateway() {
    listener_.Shutdown();
    thread_.join();
  }
  int port() const { return listener_.port(); }
  bool WaitDone(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done_.load()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Gaps between consecutive replies, in milliseconds, sorted. Only after WaitDone.
  std::vector<double> SortedGaps() const {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < arrivals_.size(); ++i) {
      gaps.push_back(Seconds(arrivals_[i - 1], arrivals_[i]) * 1000.0);
    }
    std::sort(gaps.begin(), gaps.end());
    return gaps;
  }

 private:
  static bool SendDeliver(int fd, std::uint32_t sequence, int n) {
    unsigned char f[128] = {};
    const std::string text = "?AB" + std::to_string(1000 + n);
    const std::uint32_t total = 12 + 1 + 4 + 24 + static_cast<std::uint32_t>(text.size()) + 1;
    FrameHeader h{total, kSmsDeliver, sequence};
    SwapHeader(&h, f, SwapDirection::kToWire);
    std::memcpy(f + 17, "13900000001", 11);
    std::memcpy(f + 41, text.data(), text.size());
    return kodra_test::SendAll(fd, f, total);
  }
  void Run() {
    c_ = listener_.Accept();
    if (c_ < 0) return;
    unsigned char buf[2048];
    if (!kodra_test::RecvAll(c_, buf, kConnectSize)) return;
    const unsigned char ok[13] = {0, 0, 0, 13, 0x80, 0, 0, 1, 0, 0, 0, 1, 0};
    kodra_test::SendAll(c_, ok, sizeof ok);
    std::uint32_t seq = 7000;
    int pushed = 1;
    SendDeliver(c_, ++seq, pushed);
    while (static_cast<int>(arrivals_.size()) < queries_) {
      FrameHeader h;
      if (!kodra_test::RecvAll(c_, buf, kHeaderSize)) break;
      SwapHeader(&h, buf, SwapDirection::kFromWire);
      if (h.total_length < 12 || h.total_length > sizeof buf) break;
      if (!kodra_test::RecvAll(c_, buf + kHeaderSize, h.total_length - kHeaderSize)) break;
      if (h.command != kSmsSubmit) continue;
      arrivals_.push_back(std::chrono::steady_clock::now());
      if (pushed < queries_) SendDeliver(c_, ++seq, ++pushed);
      unsigned char answer[13] = {0, 0, 0, 13, 0x80, 0, 0, 3};
      std::memcpy(answer + 8, buf + 8, 4);  // the reply's sequence, status 0
      kodra_test::SendAll(c_, answer, sizeof answer);
    }
    done_.store(true);
    // Keep the connection until the link closes it.
    while (::recv(c_, buf, sizeof buf, 0) > 0) {
    }
    ::close(c_);
  }
  const int queries_;
  kodra_test::LoopbackListener listener_;
  int c_ = -1;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;  // the gateway's thread
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Answers every delivered query with a reply through the link, on the receive thread.
class ReplyingHandler : public InboundHandler {
 public:
  explicit ReplyingHandler(CSmsHlpr& link) : link_(link) {}
  void OnDeliver(const MessageBody& message, int /*sequence*/, std::uint64_t /*kept*/) override {
    SmsReplyRecord r;
    std::snprintf(r.szDest, sizeof r.szDest, "%s", message.phone);
    std::snprintf(r.szText, sizeof r.szText, "reply to a query");
    r.nKind = 13;
    link_.DoSubmit(&r);
  }
  void OnTransResp(const TransRespBody&, int) override {}

 private:
  CSmsHlpr& link_;
};

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int queries = argc > 2 ? std::atoi(argv[2]) : 500;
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

  // 3. Queries for a gateway that sends with Nagle's algorithm.
  std::vector<double> gaps;
  double query_seconds = 0;
  {
    NagleQueryGateway gw(queries);
    CSmsHlpr link;
    ReplyingHandler handler(link);
    link.SetInboundHandler(&handler);
    link.SetGatewayParams("127.0.0.1", "bench", "id", gw.port());
    auto a = std::chrono::steady_clock::now();
    if (link.DoConnect() != 1 || !gw.WaitDone(120000)) {
      std::fprintf(stderr, "kodra_gateway_bench: the Nagle gateway's queries did not finish\n");
      return 1;
    }
    query_seconds = Seconds(a, std::chrono::steady_clock::now());
    gaps = gw.SortedGaps();
    link.DoClose();
  }

  std::printf("frames: %d SMS_TRANS of %d bytes\n", frames, length);
  std::printf("build+parse   %12.0f frames/s\n", build_rate);
  std::printf("memcpy        %12.0f frames/s   build+parse / memcpy = %.3f\n", memcpy_rate,
              build_rate / memcpy_rate);
  std::printf("DoSend        %12.0f frames/s\n", dosend_rate);
  std::printf("raw send loop %12.0f frames/s   DoSend / raw = %.3f\n", raw_rate,
              dosend_rate / raw_rate);
  if (!gaps.empty()) {
    std::printf("queries: %d answered for a gateway that sends with Nagle's algorithm\n", queries);
    std::printf("nagle largest gap  %10.1f ms\n", gaps.back());
    std::printf("nagle median gap   %10.1f ms\n", gaps[gaps.size() / 2]);
    std::printf("nagle p99 gap      %10.1f ms\n", gaps[gaps.size() * 99 / 100]);
    std::printf("nagle queries      %10.1f queries/s\n", queries / query_seconds);
  }
  return sink == 0xFFFFFFFF ? 2 : 0;
}
