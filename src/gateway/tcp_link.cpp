// The TCP link to the gateway: connection, login, receive thread, sending and submits.
//
// Design note. Each successful login creates one Connection (socket, wake-up descriptor, send
// lock, state, held frames) shared by the link and the receive thread started for it. Only
// shutdown() is ever called on a socket while the record lives; the descriptor is closed with
// the record, when neither the link nor the thread holds it any more, so it is never closed
// (and reused) while a thread may still use it, and a thread that ends late never touches a
// later connection.
//
// The receive thread waits with poll in 500 ms slices on the socket and on an eventfd that
// Close writes to wake it. Senders wait for writability with poll on the socket themselves
// (a reply is sent on the receive thread, which cannot wait for its own notification).
//
// Frames are read in batches (ReadBatch): the thread receives what the socket has into a
// buffer of its own, takes one frame by the framing rules, then every further frame already
// whole among the bytes received. Every frame goes through the held frames and is handled in
// order. Each SMS_DELIVER is offered to the inbound handler to keep (KeepDelivered) as soon as
// it is read, and what was kept of it travels with it through the held frames; when its turn
// comes, the handler marks it (Acknowledging: what it kept is on disk by then, its disk sync
// having run meanwhile), then it is acknowledged and handed over with what was kept of it
// (OnDeliver), or, when its acknowledgement could not be sent, marked (Unacknowledged).
//
// A Submit on the receive thread reads on while it waits (PumpWhileWaiting): answers to
// submits and keep-alives are handled at once, every other frame (an SMS_DELIVER included,
// kept at once and acknowledged only when its handling begins) is held in arrival order in a byte
// ring of kHeldBytes (some ten thousand typical frames) and handled by DrainHeld after the current
// message; an SMS_TRANS_RESP that carries a message, which has no acknowledgement, is handed
// to the inbound handler's spool at once instead (InboundHandler::KeepWhileWaiting). Only when
// the ring cannot take a frame of the largest size does the thread stop reading until the
// current message ends.
#include "gateway/tcp_link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "util/clock.h"
#include "util/event.h"
#include "util/metrics.h"
#include "util/service_log.h"

namespace {

constexpr std::size_t kHeldBytes = 1 << 20;
constexpr int kBatchFrames = 64;        // frames read together at most
constexpr int kReceiveBytes = 1 << 14;  // bytes received ahead of the frames taken
constexpr int kSubmitRounds = 5;
constexpr int kSubmitRoundMs = 300;
constexpr int kWaitSliceMs = 500;
constexpr int kCloseWaitMs = 5000;

int SocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// Asks the kernel to acknowledge the data read so far at once rather than after its delayed-ACK
// time. While a reply's answer is awaited the receive thread sends nothing that would carry the
// acknowledgement of a frame it holds, and a gateway that sends with Nagle's algorithm keeps
// its next small frame (the awaited answer among them) until that acknowledgement comes. The
// setting is not sticky: it is given after each read.
void AcknowledgeNow(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Empties an eventfd that woke a poll.
void Drain(int fd) {
  std::uint64_t v;
  ssize_t n = ::read(fd, &v, sizeof v);
  (void)n;
}

// Frames waiting for their handling, in arrival order: each record is two length bytes, the
// eight bytes of what the inbound handler kept of the frame (KeepDelivered; 0 for none) and the
// frame. Allocated once per connection.
class HeldRing {
 public:
  static constexpr std::size_t kHeadBytes = 2 + 8;
  static constexpr std::size_t kRecordBytes = kHeadBytes + kMaxFrameSize;  // at most
  HeldRing() : bytes_(new unsigned char[kHeldBytes]) {}
  bool empty() const { return size_ == 0; }
  // Room for one more read of frames (kBatchFrames of the largest size).
  bool HasRoomForARead() const { return kHeldBytes - size_ >= kBatchFrames * kRecordBytes; }
  // Appends a frame with what was kept of it.
  void Push(const unsigned char* frame, int length, std::uint64_t kept) {
    unsigned char head[kHeadBytes] = {static_cast<unsigned char>(length >> 8),
                                      static_cast<unsigned char>(length & 0xFF)};
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(kept >> (56 - 8 * i));
    Poke(size_, head, sizeof head);
    Poke(size_ + kHeadBytes, frame, static_cast<std::size_t>(length));
    size_ += kHeadBytes + static_cast<std::size_t>(length);
  }
  // Takes the first frame: its length, with what was kept of it.
  int Pop(unsigned char* frame, std::uint64_t* kept) {
    unsigned char head[kHeadBytes];
    Peek(0, head, sizeof head);
    const int length = (head[0] << 8) | head[1];
    *kept = 0;
    for (int i = 0; i < 8; ++i) *kept = (*kept << 8) | head[2 + i];
    Peek(kHeadBytes, frame, static_cast<std::size_t>(length));
    const std::size_t n = kHeadBytes + static_cast<std::size_t>(length);
    head_ = (head_ + n) % kHeldBytes;
    size_ -= n;
    return length;
  }

 private:
  // Bytes at `offset` from the first record.
  void Poke(std::size_t offset, const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) bytes_[(head_ + offset + i) % kHeldBytes] = p[i];
  }
  void Peek(std::size_t offset, unsigned char* p, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) p[i] = bytes_[(head_ + offset + i) % kHeldBytes];
  }
  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The end of the send time of the tick that runs on this thread (steady ms), or 0.
thread_local std::int64_t t_tick_send_deadline_ms = 0;

}  // namespace

// One connection and its receive thread.
struct TcpLink::Connection {
  explicit Connection(kodra_http::Socket s)
      : socket(std::move(s)), wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Connection() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return socket.fd(); }
  void Wake() {
    if (wake_fd < 0) return;
    const std::uint64_t one = 1;
    ssize_t r = ::write(wake_fd, &one, sizeof one);
    (void)r;
  }
  bool IsReader() const { return reader.load() == std::this_thread::get_id(); }

  LinkState State() const { return state_.load(); }
  bool Running() const { return State() == LinkState::kRunning; }
  bool PeerClosed() const { return peer_closed_.load(); }

  // The transitions. running -> stopping: true when this call made it.
  bool AskStop() {
    LinkState s = LinkState::kRunning;
    return state_.compare_exchange_strong(s, LinkState::kStopping);
  }
  // running or stopping -> ending (nothing from a later state); `peer_closed` marks that the
  // gateway closed or reset the stream.
  void Break(bool peer_closed) {
    if (peer_closed) peer_closed_.store(true);
    LinkState s = state_.load();
    while ((s == LinkState::kRunning || s == LinkState::kStopping) &&
           !state_.compare_exchange_weak(s, LinkState::kEnding)) {
    }
  }
  // ending -> ended.
  void Finish() { state_.store(LinkState::kEnded); }

  kodra_http::Socket socket;              // closed with the record
  const int wake_fd;                      // eventfd written by Close; -1 when it could not be made
  std::atomic<std::thread::id> reader{};  // the receive thread, once it runs
  Event send_lock{Event::Reset::kAuto, false};  // free only while the thread runs
  Event gone{Event::Reset::kManual, false};     // set when the thread has ended

  // Receive-thread state below; touched by that thread only.
  HeldRing held;
  // The frames of one read (ReadBatch); moved to `held` or handled before the next read.
  struct Read {
    int length = 0;
    unsigned char frame[kMaxFrameSize] = {};
  };
  Read batch[kBatchFrames];
  int batch_count = 0;
  // Bytes received but not yet taken as frames: received[received_begin, received_end).
  unsigned char received[kReceiveBytes] = {};
  int received_begin = 0;
  int received_end = 0;

  int Buffered() const { return received_end - received_begin; }
  // What the framing rules make of the next frame when it can be taken without receiving (its
  // header and, for a frame with a body, the whole body are buffered); false when it cannot.
  bool FrameBuffered(FrameKind* kind) const {
    if (Buffered() < kHeaderSize) return false;
    FrameHeader h;
    SwapHeader(&h, const_cast<unsigned char*>(received + received_begin), SwapDirection::kFromWire);
    int body = 0;
    *kind = ClassifyHeader(h, &body);
    return *kind != FrameKind::kBody || Buffered() >= kHeaderSize + body;
  }
  bool FrameBuffered() const {
    FrameKind kind;
    return FrameBuffered(&kind);
  }
  // True when the next frame belongs to the frames read together: it is buffered whole and
  // the framing rules read it (an SMS_TERMINATE or a bad length ends the link, so it is taken
  // only after the frames before it have been handled).
  bool MessageBuffered() const {
    FrameKind kind;
    return FrameBuffered(&kind) && (kind == FrameKind::kBody || kind == FrameKind::kEmpty);
  }
  // Makes `n` bytes (at most kMaxFrameSize) buffered, receiving what the socket has (waiting
  // up to the receive time-out per receive). 1: there; 0: the peer closed the stream; -1: a
  // receive failed (time-out or error; errno tells).
  int Want(int n) {
    if (Buffered() >= n) return 1;
    if (Buffered() == 0) received_begin = received_end = 0;
    if (kReceiveBytes - received_begin < n) {
      std::memmove(received, received + received_begin, static_cast<std::size_t>(Buffered()));
      received_end -= received_begin;
      received_begin = 0;
    }
    while (Buffered() < n) {
      const ssize_t r = ::recv(fd(), received + received_end,
                               static_cast<std::size_t>(kReceiveBytes - received_end), 0);
      if (r > 0) {
        received_end += static_cast<int>(r);
      } else if (r == 0) {
        return 0;
      } else if (errno != EINTR) {
        return -1;
      }
    }
    return 1;
  }

 private:
  std::atomic<LinkState> state_{LinkState::kRunning};
  std::atomic<bool> peer_closed_{false};
};

TcpLink::SendBudget::SendBudget(int limit_ms) {
  t_tick_send_deadline_ms = SteadyMs() + limit_ms;
}
TcpLink::SendBudget::~SendBudget() {
  t_tick_send_deadline_ms = 0;
}

std::int64_t RealClockNow() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Construction, parameters

TcpLink::TcpLink(const TcpLinkWiring& wiring)
    : wiring_(wiring),
      settings_(*wiring.settings),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TcpLink::~TcpLink() {
  Close();
  MutexLock lock(connect_mu_);
  if (thread_.joinable()) thread_.join();
  for (std::thread& t : late_threads_) {
    if (t.joinable()) t.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void TcpLink::SetParams(const char* host, const char* account, const char* identity, int port) {
  MutexLock lock(connect_mu_);  // never while a connect reads the parameters
  CopyBounded(settings_.m_szHost, sizeof settings_.m_szHost, host, sizeof settings_.m_szHost - 1);
  CopyBounded(settings_.m_szAccount, sizeof settings_.m_szAccount, account,
              sizeof settings_.m_szAccount - 1);
  CopyBounded(settings_.m_szGatewayId, sizeof settings_.m_szGatewayId, identity,
              sizeof settings_.m_szGatewayId - 1);
  settings_.m_iGatewayPort = port;
  // Called again after a database reconnect while the link runs: the link and its sequence
  // counter stay as they are; changed parameters take effect at the next connect.
  if (IsUp()) return;
  wiring_.sequence->store(SequenceStartValue(LocalTime(static_cast<std::time_t>(Now()))));
  answers_.SetDataSize(4);
}

void TcpLink::RequestStop() {
  stop_requested_.store(true);
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    ssize_t r = ::write(stop_fd_, &one, sizeof one);  // stays readable: every later wait ends
    (void)r;
  }
}

std::shared_ptr<TcpLink::Connection> TcpLink::CurrentConnection() const {
  MutexLock lock(conn_mu_);
  return conn_;
}

std::shared_ptr<TcpLink::Connection> TcpLink::ReaderConnection() const {
  MutexLock lock(conn_mu_);
  return ReaderConnectionLocked();
}

std::shared_ptr<TcpLink::Connection> TcpLink::ReaderConnectionLocked() const {
  if (conn_ && conn_->IsReader()) return conn_;
  for (const std::shared_ptr<Connection>& c : late_conns_) {
    if (c->IsReader()) return c;
  }
  return nullptr;
}

bool TcpLink::IsUp() const {
  std::shared_ptr<Connection> c = CurrentConnection();
  return c && c->Running();
}

// ---------------------------------------------------------------------------------------------
// Connecting and closing

int TcpLink::Connect() {
  MutexLock lock(connect_mu_);
  return ConnectLocked();
}

int TcpLink::ConnectLocked() {
  if (stop_requested_.load()) return 0;  // the service is stopping: no new attempt
  ServiceLogf("Try Connect to:%s:%d,%s ...!", settings_.m_szHost, settings_.m_iGatewayPort,
              settings_.m_szAccount);
  const std::int64_t login_time = Now();
  const std::int64_t attempt_start_ms = SteadyMs();  // the login answer is awaited from here
  wiring_.last_recv->store(login_time);
  CloseLocked(CloseMode::kQuiet);
  kodra_http::Socket socket;
  if (!OpenConnection(&socket)) return 0;
  const bool logged_in = LogIn(socket.fd(), login_time, attempt_start_ms);
  MetricLogin(logged_in);
  if (!logged_in) return 0;
  ServiceLog("CSmsHlpr::DoConnect ok!!");
  MetricLinkUp(true);  // before the thread, whose end sets it back
  const bool started = StartReceiveThread(std::move(socket));
  if (!started) MetricLinkUp(false);
  return started ? 1 : 0;
}

bool TcpLink::OpenConnection(kodra_http::Socket* socket) {
  kodra_http::ConnectLimits limits;
  limits.send_timeout_ms = settings_.m_iSendTimeoutMs;
  limits.receive_timeout_ms = settings_.m_iRecvTimeoutMs;
  limits.connect_timeout_ms = settings_.m_iConnectWaitMs;
  limits.cancel_fd = stop_fd_;
  int cause = 0;
  const int rc =
      kodra_http::TcpConnect(settings_.m_szHost, settings_.m_iGatewayPort, limits, socket, &cause);
  if (rc == kodra_http::kConnectUnresolved) {
    ServiceLogf("Gethostbyname:%s failed .", settings_.m_szHost);
    ServiceLogf("Gateway %s: %s", settings_.m_szHost, kodra_http::ConnectCauseText(rc, cause));
  } else if (rc == kodra_http::kConnectNotConnected) {
    ServiceLogf("Connect to:%s:%d fail:select!", settings_.m_szHost, settings_.m_iGatewayPort);
    ServiceLogf("Connect to:%s:%d cause: %s", settings_.m_szHost, settings_.m_iGatewayPort,
                kodra_http::ConnectCauseText(rc, cause));
  }
  if (rc != kodra_http::kConnected) return false;
  ServiceLogf("Connect to:%s:%d ok!", settings_.m_szHost, settings_.m_iGatewayPort);
  return true;
}

bool TcpLink::LogIn(int fd, std::int64_t login_time, std::int64_t attempt_start_ms) {
  unsigned char login[kConnectSize];
  if (BuildConnect(login, NextSequence(), settings_.m_szAccount, settings_.m_szHost,
                   settings_.m_szGatewayId,
                   static_cast<std::uint32_t>(login_time)) != kConnectSize ||
      !kodra_http::SendAll(fd, reinterpret_cast<const char*>(login), kConnectSize)) {
    return false;
  }
  MetricFrameSent(kSmsConnect);
  ServiceLog("ok--send");

  unsigned char answer[16] = {};
  int got = 0;
  const LoginRead end = ReadLoginAnswer(fd, attempt_start_ms, answer, &got);
  char hex[2 * kHeaderSize + 1];
  HexDump(answer, static_cast<std::size_t>(got < kHeaderSize ? got : kHeaderSize), hex, sizeof hex);
  if (got >= kHeaderSize) MetricFrameReceived(GetU32BE(answer + 4));
  ServiceLog(hex);
  return LoginAnswerAccepted(answer, got, end);
}

TcpLink::LoginRead TcpLink::ReadLoginAnswer(int fd, std::int64_t attempt_start_ms,
                                            unsigned char* answer, int* got) {
  // One byte per read; each read waits at most the receive time-out and is repeated until the
  // login wait has passed since the start of the attempt. A stop request ends it at once.
  const std::int64_t login_deadline = attempt_start_ms + settings_.m_iLoginWaitMs;
  int want = kHeaderSize;
  while (*got < want) {
    const std::int64_t left = login_deadline - SteadyMs();
    if (left <= 0) return LoginRead::kTimedOut;
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int r =
        ::poll(p, stop_fd_ >= 0 ? 2 : 1,
               static_cast<int>(std::min<std::int64_t>(left, settings_.m_iRecvTimeoutMs)));
    if (r < 0 && errno != EINTR) return LoginRead::kClosed;
    if (r <= 0) continue;
    if (stop_fd_ >= 0 && (p[1].revents & POLLIN)) return LoginRead::kStopped;
    const ssize_t n = ::recv(fd, answer + *got, 1, MSG_DONTWAIT);
    if (n == 1) {
      ++*got;
      if (*got == kHeaderSize) {
        FrameHeader h;
        SwapHeader(&h, answer, SwapDirection::kFromWire);
        if (h.total_length != kConnectRespSize) return LoginRead::kComplete;
        want = kConnectRespSize;  // the status byte
      }
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return LoginRead::kClosed;
    }
  }
  return LoginRead::kComplete;
}

bool TcpLink::LoginAnswerAccepted(const unsigned char* answer, int got, LoginRead end) {
  if (LoginAccepted(answer, got)) return true;
  if (got < kHeaderSize || (got < kConnectRespSize && end != LoginRead::kComplete)) {
    const char* why = end == LoginRead::kStopped    ? "the service is stopping"
                      : end == LoginRead::kTimedOut ? "no answer within the login wait"
                                                    : "the gateway closed the connection";
    ServiceLogf("Gateway login answer incomplete: %d of %d bytes (%s)", got, kConnectRespSize, why);
    return false;
  }
  FrameHeader h;
  SwapHeader(&h, const_cast<unsigned char*>(answer), SwapDirection::kFromWire);
  if (h.total_length == kConnectRespSize && h.command == kSmsConnectResp) {
    ServiceLogf(
        "Gateway login refused: status %u (not 0: the gateway did not accept the "
        "account, its authenticator or its time stamp)",
        static_cast<unsigned>(answer[12]));
  } else {
    ServiceLogf("Gateway login answer not understood: length %u, command 0x%08X", h.total_length,
                h.command);
  }
  return false;
}

bool TcpLink::StartReceiveThread(kodra_http::Socket socket) {
  auto conn = std::make_shared<Connection>(std::move(socket));
  {
    MutexLock l(conn_mu_);
    conn_ = conn;
  }
  try {
    thread_ = std::thread(&TcpLink::ThreadFunc, this, conn);
  } catch (...) {
    MutexLock l(conn_mu_);
    conn_.reset();  // closes the socket with the record
    return false;
  }
  return true;
}

void TcpLink::Close(CloseMode mode) {
  MutexLock lock(connect_mu_);
  CloseLocked(mode);
}

void TcpLink::CloseLocked(CloseMode mode) {
  std::shared_ptr<Connection> conn = CurrentConnection();
  if (conn) {
    // The gateway sees the end of the stream, without SMS_TERMINATE unless kFarewell.
    if (conn->Running() && mode == CloseMode::kQuiet) ::shutdown(conn->fd(), SHUT_WR);
    if (conn->AskStop()) conn->Wake();
    if (!conn->gone.Wait(kCloseWaitMs)) {
      // The thread is busy (a handler's database work); make its socket useless so it ends
      // soon, and join it later. It closes its own socket.
      ::shutdown(conn->fd(), SHUT_RDWR);
      if (thread_.joinable()) late_threads_.push_back(std::move(thread_));
      MutexLock l(conn_mu_);
      late_conns_.push_back(conn);
    }
    MutexLock l(conn_mu_);
    conn_.reset();
    // The late threads that have ended no longer need their record here.
    late_conns_.erase(std::remove_if(late_conns_.begin(), late_conns_.end(),
                                     [](const std::shared_ptr<Connection>& c) {
                                       return c->State() == LinkState::kEnded;
                                     }),
                      late_conns_.end());
    MetricLinkUp(false);
  }
  // A thread that outlived the wait above is joined at destruction (std::thread has no
  // try-join); it never touches a later connection.
  if (thread_.joinable()) thread_.join();
}

// ---------------------------------------------------------------------------------------------
// Sending

void TcpLink::KeepAlive() {
  unsigned char frame[kActiveTestSize];
  SendFrame(frame, BuildActiveTest(frame, NextSequence()));
  ServiceLog("...DoActive...");
}

int TcpLink::SendFrame(const unsigned char* frame, int length, bool* cut) {
  if (length <= 0) return 0;
  std::shared_ptr<Connection> conn;
  {
    MutexLock lock(conn_mu_);
    // A receive thread sends on its own connection and never connects.
    if (std::shared_ptr<Connection> own = ReaderConnectionLocked()) {
      conn = std::move(own);
    } else if (conn_ && conn_->Running()) {
      conn = conn_;
    }
  }
  if (!conn) {
    if (Connect() == 0) return 0;
    conn = CurrentConnection();
    if (!conn) return 0;
  }
  return SendOnConnection(*conn, frame, length, cut);
}

int TcpLink::SendOnConnection(Connection& conn, const unsigned char* frame, int length, bool* cut) {
  // One time limit for the whole send, the wait for the lock included; off the receive thread
  // also the tick's remaining send time.
  std::int64_t deadline = SteadyMs() + settings_.m_iSendWaitMs;
  if (!conn.IsReader() && t_tick_send_deadline_ms > 0) {
    deadline = std::min(deadline, t_tick_send_deadline_ms);
  }
  if (!conn.Running()) return 0;
  const std::int64_t lock_wait = deadline - SteadyMs();
  if (lock_wait <= 0 || !conn.send_lock.Wait(static_cast<int>(lock_wait))) return 0;
  if (!conn.Running()) {
    conn.send_lock.Set();
    return 0;
  }
  int sent = 0;
  const int cause = Transmit(conn, frame, length, deadline, &sent);
  if (sent > 0 && sent < length) {
    // Part of the frame went out: the link cannot carry another frame after it (nor the
    // farewell, which the shut socket refuses).
    ServiceLogf("Send to:%s:%d cut after %d of %d bytes (%s): the link ends", settings_.m_szHost,
                settings_.m_iGatewayPort, sent, length,
                cause == ETIMEDOUT ? "timed out" : std::strerror(cause));
    conn.Break(/*peer_closed=*/false);
    ::shutdown(conn.fd(), SHUT_RDWR);
    if (cut != nullptr) *cut = true;
  }
  conn.send_lock.Set();
  if (sent == length) MetricFrameSent(GetU32BE(frame + 4));
  return sent == length ? 1 : 0;
}

int TcpLink::Transmit(Connection& conn, const unsigned char* frame, int length,
                      std::int64_t deadline_ms, int* sent) {
  while (*sent < length) {
    const ssize_t n = ::send(conn.fd(), frame + *sent, static_cast<std::size_t>(length - *sent),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      *sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n == 0 ? EPIPE : errno;
    // The socket cannot take more data for now: wait until it can, within the time limit.
    const std::int64_t left = deadline_ms - SteadyMs();
    if (left <= 0) return ETIMEDOUT;
    pollfd p[2] = {{conn.fd(), POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
    const int r = ::poll(p, stop_fd_ >= 0 ? 2 : 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return ETIMEDOUT;
    if (r < 0) return errno;
    if (stop_fd_ >= 0 && (p[1].revents & POLLIN)) return ECANCELED;
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      const int err = SocketError(conn.fd());
      return err != 0 ? err : EPIPE;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Submits and answers

int TcpLink::Submit(SmsReplyRecord* rec) {
  unsigned char frame[kSubmitBufferSize];
  const std::int32_t seq = rec->iSeq;
  const int length = BuildSubmit(frame, seq, rec->nKind, rec->iRef, rec->szDest, rec->szText,
                                 sizeof rec->szText - 1);
  if (length == 0) return 0;
  std::shared_ptr<Connection> own = ReaderConnection();
  if ((own ? SendOnConnection(*own, frame, length) : SendFrame(frame, length)) == 0) return 0;

  unsigned char data[CRespTable::kMaxData];
  unsigned char status = 0;
  for (int round = 0; round < kSubmitRounds; ++round) {
    if (answers_.TakeBySeq(seq, data, &status)) return status == 0 ? 1 : 0;
    if (own) {
      if (!own->Running()) break;  // no answer will be read any more
      PumpWhileWaiting(*own, SteadyMs() + kSubmitRoundMs, seq);
    } else {
      answers_.WaitFor(seq, kSubmitRoundMs);
    }
  }
  if (answers_.TakeBySeq(seq, data, &status)) return status == 0 ? 1 : 0;
  return 1;  // no answer in time counts as sent
}

void TcpLink::StoreAnswer(std::int32_t sequence, const unsigned char* body, int body_length) {
  unsigned char data[CRespTable::kMaxData] = {};
  std::memcpy(data, body, static_cast<std::size_t>(std::min(body_length, CRespTable::kMaxData)));
  const unsigned char status = body_length > 0 ? body[0] : 0;
  if (answers_.Put(sequence, data, status, Now())) return;
  ExpireAnswers(10);
  if (answers_.Put(sequence, data, status, Now())) return;
  // Every stored answer is younger than 10 s: drop the oldest one rather than spin.
  answers_.TakeOlderThan(INT64_MAX, nullptr, nullptr, nullptr);
  answers_.Put(sequence, data, status, Now());
}

void TcpLink::ExpireAnswers(int seconds) {
  const std::int64_t limit = Now() - seconds;
  while (answers_.TakeOlderThan(limit, nullptr, nullptr, nullptr)) {
  }
}

// ---------------------------------------------------------------------------------------------
// The receive thread

TcpLink::ReadResult TcpLink::ReadFrame(Connection& conn, unsigned char* buf, FrameHeader* header,
                                       int* body_length) {
  wiring_.last_recv->store(Now());
  int r = conn.Want(kHeaderSize);
  if (r <= 0) {
    conn.Break(/*peer_closed=*/r == 0 || errno == ECONNRESET);
    return ReadResult::kEnd;
  }
  std::memcpy(buf, conn.received + conn.received_begin, kHeaderSize);
  SwapHeader(header, buf, SwapDirection::kFromWire);
  MetricFrameReceived(header->command);
  switch (ClassifyHeader(*header, body_length)) {
    case FrameKind::kTerminate:
    case FrameKind::kBadLength:
      conn.received_begin += kHeaderSize;
      conn.Break(/*peer_closed=*/false);
      return ReadResult::kEnd;
    case FrameKind::kEmpty:
      conn.received_begin += kHeaderSize;
      return ReadResult::kSkip;
    case FrameKind::kBody:
      break;
  }
  const int total = kHeaderSize + *body_length;
  r = conn.Want(total);
  if (r <= 0) {
    conn.Break(/*peer_closed=*/r == 0 || errno == ECONNRESET);
    return ReadResult::kEnd;
  }
  std::memcpy(buf, conn.received + conn.received_begin, static_cast<std::size_t>(total));
  conn.received_begin += total;
  return ReadResult::kFrame;
}

bool TcpLink::SocketEventsOk(Connection& conn, short revents) {
  if (revents & (POLLERR | POLLNVAL)) {
    conn.Break(/*peer_closed=*/SocketError(conn.fd()) != ENETDOWN);
    return false;
  }
  if ((revents & POLLHUP) && !(revents & POLLIN)) {
    conn.Break(/*peer_closed=*/true);  // close notification
    return false;
  }
  return true;
}

void TcpLink::HandleFrame(Connection& conn, const unsigned char* frame, const FrameHeader& header,
                          int body_length, std::uint64_t kept) {
  const unsigned char* body = frame + kHeaderSize;
  InboundHandler* handler = wiring_.inbound->load();
  unsigned char answer[kAnswerSize];
  switch (header.command) {
    case kSmsActiveTestResp:
      if (wiring_.keep_alive_answered) {
        wiring_.keep_alive_answered(frame, kHeaderSize, header.command, header.sequence);
      }
      ServiceLog("...SMS_ACTIVE_TEST_RESP");
      break;
    case kSmsActiveTest:
      SendOnConnection(conn, answer, BuildActiveTestResp(answer, frame));
      ServiceLog("...SMS_ACTIVE_TEST");
      break;
    case kSmsSubmitResp:
      StoreAnswer(static_cast<std::int32_t>(header.sequence), body, body_length);
      ServiceLog("...SMS_SUBMIT_RESP");
      break;
    case kSmsDeliver: {
      // Acknowledged as its handling begins (it was kept when it was read), once the handler
      // has marked what it kept (on disk by then) as acknowledged; a mark that could not be
      // written still lets it be acknowledged (the handler keeps it in memory). No mark while
      // the link no longer runs: the acknowledgement would be refused. An acknowledgement that
      // was not sent in full, whatever stopped it (a stop, the link's end, a send error),
      // leaves the message with the gateway, which delivers it again: it is not handled here,
      // so it is never recorded twice, and what was kept of it is marked.
      MessageBody message;
      const bool parsed = handler && ParseMessageBody(body, body_length, &message);
      if (parsed && kept != 0 && conn.Running()) handler->Acknowledging(kept);
      const bool acknowledged = SendOnConnection(conn, answer, BuildDeliverResp(answer, frame));
      if (!acknowledged) {
        if (parsed && kept != 0) handler->Unacknowledged(kept);
        break;
      }
      if (parsed) handler->OnDeliver(message, static_cast<int>(header.sequence), kept);
      ServiceLog("...SMS_DELIVER");
      break;
    }
    case kSmsTransResp:
      if (handler) {
        TransRespBody resp;
        if (ParseTransRespBody(body, body_length, &resp)) {
          handler->OnTransResp(resp, static_cast<int>(header.sequence));
        }
      }
      ServiceLog("...SMS_TRANS_RESP");
      break;
    default:
      if (IsRequestCommand(header.command)) {
        SendOnConnection(conn, answer, BuildGenericResp(answer, frame));
      }
      ServiceLog("...SMS_TreatReceiveData");
      break;
  }
}

void TcpLink::DrainHeld(Connection& conn) {
  while (!conn.held.empty()) {
    // Copied out first: its handler may hold further frames in the ring.
    unsigned char frame[kMaxFrameSize];
    std::uint64_t kept = 0;
    const int length = conn.held.Pop(frame, &kept);
    FrameHeader h;
    SwapHeader(&h, frame, SwapDirection::kFromWire);
    HandleFrame(conn, frame, h, length - kHeaderSize, kept);
  }
}

void TcpLink::Hold(Connection& conn, const unsigned char* frame, int length) {
  InboundHandler* handler = wiring_.inbound->load();
  std::uint64_t kept = 0;
  FrameHeader h;
  SwapHeader(&h, const_cast<unsigned char*>(frame), SwapDirection::kFromWire);
  MessageBody message;
  if (handler && h.command == kSmsDeliver &&
      ParseMessageBody(frame + kHeaderSize, length - kHeaderSize, &message)) {
    kept = handler->KeepDelivered(message, static_cast<int>(h.sequence));
  }
  conn.held.Push(frame, length, kept);
}

bool TcpLink::ReadBatch(Connection& conn) {
  conn.batch_count = 0;
  for (;;) {
    Connection::Read& read = conn.batch[conn.batch_count];
    FrameHeader h;
    int body = 0;
    const ReadResult rr = ReadFrame(conn, read.frame, &h, &body);
    if (rr == ReadResult::kEnd) return conn.batch_count > 0;
    if (rr == ReadResult::kFrame) {
      read.length = kHeaderSize + body;
      ++conn.batch_count;
    }
    if (conn.batch_count == kBatchFrames || !conn.MessageBuffered()) return true;
  }
}

void TcpLink::PumpWhileWaiting(Connection& conn, std::int64_t deadline_ms, std::int32_t sequence) {
  for (;;) {
    const std::int64_t left = deadline_ms - SteadyMs();
    if (left <= 0 || !conn.Running()) break;
    if (answers_.WaitFor(sequence, 0)) break;
    if (!conn.held.HasRoomForARead()) {
      // No room to hold more: leave the rest in the socket until the current message ends.
      answers_.WaitFor(sequence, static_cast<int>(left));
      break;
    }
    if (!conn.FrameBuffered()) {
      pollfd fds[2] = {{conn.fd(), POLLIN, 0}, {conn.wake_fd, POLLIN, 0}};
      const int r = ::poll(fds, 2, static_cast<int>(left));
      if (r <= 0) continue;
      if (fds[1].revents & POLLIN) {
        Drain(conn.wake_fd);
        continue;  // the loop sees the stop request
      }
      if (fds[0].revents == 0) continue;
      if (!SocketEventsOk(conn, fds[0].revents)) break;  // broken now
    }
    if (!ReadBatch(conn)) break;  // broken now
    AcknowledgeNow(conn.fd());
    for (int i = 0; i < conn.batch_count; ++i) {
      const Connection::Read& read = conn.batch[i];
      FrameHeader h;
      SwapHeader(&h, const_cast<unsigned char*>(read.frame), SwapDirection::kFromWire);
      const int body = read.length - kHeaderSize;
      if (h.command == kSmsSubmitResp || (h.command == kSmsActiveTest && body > 0)) {
        HandleFrame(conn, read.frame, h, body, 0);
        continue;
      }
      if (h.command == kSmsTransResp) {
        // A message in an answer has no acknowledgement to wait for: it goes to the handler's
        // spool now rather than into memory only.
        InboundHandler* handler = wiring_.inbound->load();
        TransRespBody resp;
        if (handler && ParseTransRespBody(read.frame + kHeaderSize, body, &resp) &&
            resp.has_message && handler->KeepWhileWaiting(resp)) {
          ServiceLog("...SMS_TRANS_RESP");
          continue;
        }
      }
      Hold(conn, read.frame, read.length);
    }
  }
}

void TcpLink::ThreadFunc(std::shared_ptr<Connection> conn_ptr) {
  Connection& conn = *conn_ptr;
  conn.reader.store(std::this_thread::get_id());
  // Sending is allowed from here until EndLink; EndLink takes the lock in any case, so it is
  // given out first also on the paths that end at once.
  conn.send_lock.Set();
  ServiceLog("*** Begin CSmsHlpr::ThreadFunc ***");
  // Without its wake-up descriptor the thread cannot be stopped in time: it ends the link at
  // once like any other end, so the next maintenance tick reconnects.
  if (conn.wake_fd >= 0) ReceiveLoop(conn);
  EndLink(conn);
}

void TcpLink::ReceiveLoop(Connection& conn) {
  int idle = 0;
  while (conn.Running()) {
    // A frame already received (behind a full read of frames) is taken without waiting.
    if (!conn.FrameBuffered()) {
      pollfd fds[2] = {{conn.fd(), POLLIN, 0}, {conn.wake_fd, POLLIN, 0}};
      const int r = ::poll(fds, 2, kWaitSliceMs);
      if (r <= 0) {
        if (++idle >= settings_.m_iIdleWaitLimit) conn.AskStop();
        continue;
      }
      idle = 0;
      if (fds[1].revents & POLLIN) {
        Drain(conn.wake_fd);
        continue;
      }
      if (fds[0].revents == 0) continue;
      if (!SocketEventsOk(conn, fds[0].revents)) return;
    }
    if (!ReadBatch(conn)) return;
    // The frames read together go to the held frames (empty here), their SMS_DELIVERs kept, and
    // are handled in order, behind them any that arrive while one of them waits for a reply's
    // answer.
    for (int i = 0; i < conn.batch_count; ++i) {
      Hold(conn, conn.batch[i].frame, conn.batch[i].length);
    }
    DrainHeld(conn);
  }
}

void TcpLink::EndLink(Connection& conn) {
  conn.Break(/*peer_closed=*/false);  // no new frame goes out; held replies count as refused
  DrainHeld(conn);
  // Take the send lock so the farewell never interleaves with a frame under way; a sender
  // holds it at most m_iSendWaitMs, and the terminate goes out in any case.
  conn.send_lock.Wait(settings_.m_iSendWaitMs);
  if (!conn.PeerClosed()) {
    unsigned char bye[kTerminateSize];
    const int n = BuildTerminate(bye, NextSequence());
    ssize_t r = ::send(conn.fd(), bye, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    if (r == n) MetricFrameSent(kSmsTerminate);
  }
  ::shutdown(conn.fd(), SHUT_RDWR);
  {
    MutexLock l(conn_mu_);
    if (conn_.get() == &conn) {
      wiring_.last_recv->store(0);
      MetricLinkUp(false);
    }
  }
  conn.Finish();
  conn.send_lock.Set();  // waiting senders pass and see the link ended
  conn.gone.Set();
  ServiceLog("*** End CSmsHlpr::ThreadFunc ***");
}
