// The gateway link: connection, login, receive thread, sending and submits.
//
// Design note. Each successful login creates one LinkConnection (socket, wake-up descriptor,
// send lock, flags, held frames) shared by the link object and the receive thread started for
// it. Only shutdown() is ever called on a socket while the record lives; the descriptor is
// closed with the record, when neither the link nor the thread holds it any more, so it is
// never closed (and reused) while a thread may still use it, and a thread that ends late
// never touches a later connection.
//
// The receive thread waits with poll in 500 ms slices on the socket and on an eventfd that
// DoClose writes to wake it. Senders wait for writability with poll on the socket themselves
// (a reply is sent on the receive thread, which cannot wait for its own notification).
//
// A DoSubmit on the receive thread reads on while it waits (PumpWhileWaiting): answers to
// submits and keep-alives are handled at once, every other frame (an SMS_DELIVER included,
// which is acknowledged only when its handling begins) is held in arrival order in a byte ring of
// kHeldBytes (some ten thousand typical frames) and handled by DrainHeld after the current message;
// an SMS_TRANS_RESP that carries a message, which has no acknowledgement, is handed to the
// inbound handler's spool at once instead (InboundHandler::KeepWhileWaiting).
// Only when the ring cannot take a frame of the largest size does the thread stop reading until the
// current message ends.
#include "gateway/sms_hlpr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "util/metrics.h"
#include "util/service_log.h"

CSmsHlpr& SmsHlprInstance() {
  // Never destroyed: a receive thread that outlived the exit step may still use it.
  static CSmsHlpr* const link = new CSmsHlpr;
  return *link;
}
CSmsHlpr& g_SmsHlpr = SmsHlprInstance();

namespace {

std::atomic<int> g_gatewayPortOverride{0};

constexpr std::size_t kHeldBytes = 1 << 20;
constexpr int kSubmitRounds = 5;
constexpr int kSubmitRoundMs = 300;
constexpr int kWaitSliceMs = 500;

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int SocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// Reads exactly `n` bytes. 1: complete; 0: the peer closed the stream; -1: a read failed
// (time-out or error; errno tells).
int RecvExact(int fd, unsigned char* p, int n) {
  int got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, p + got, static_cast<std::size_t>(n - got), 0);
    if (r > 0) {
      got += static_cast<int>(r);
    } else if (r == 0) {
      return 0;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return 1;
}

}  // namespace

// One connection and its receive thread.
struct LinkConnection {
  explicit LinkConnection(kodra_http::Socket s) : socket(std::move(s)) {}
  ~LinkConnection() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  LinkConnection(const LinkConnection&) = delete;
  LinkConnection& operator=(const LinkConnection&) = delete;

  void Wake() {
    const int w = wake_fd_ready.load() ? wake_fd : -1;
    if (w >= 0) {
      const std::uint64_t one = 1;
      ssize_t r = ::write(w, &one, sizeof one);
      (void)r;
    }
  }

  int fd() const { return socket.fd(); }

  kodra_http::Socket socket;  // closed with the record
  int wake_fd = -1;           // eventfd, written by DoClose; set up by the thread
  std::atomic<bool> wake_fd_ready{false};
  std::atomic<int> stop{0};                     // m_bStop of this connection
  std::atomic<int> closed{0};                   // m_bClosed: closed by us or by the gateway
  std::atomic<bool> ending{false};              // no new frame may be sent
  std::atomic<bool> ended{false};               // the receive thread has finished its end steps
  Event send_lock{Event::Reset::kAuto, false};  // free only while the thread runs
  Event gone{Event::Reset::kManual, false};     // set when the thread has ended

  // Receive-thread state below; touched by that thread only.
  bool lost = false;  // the link ended while a submit waited
  // Frames held while a submit waits, in arrival order: each record is two length bytes and
  // the frame. Allocated once per connection.
  class HeldRing {
   public:
    HeldRing() : bytes_(new unsigned char[kHeldBytes]) {}
    bool empty() const { return size_ == 0; }
    // Room for one more frame of the largest size.
    bool HasRoomForAnyFrame() const { return kHeldBytes - size_ >= 2 + kMaxFrameSize; }
    void Push(const unsigned char* frame, int length) {
      const unsigned char head[2] = {static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length & 0xFF)};
      Put(head, 2);
      Put(frame, static_cast<std::size_t>(length));
    }
    int Pop(unsigned char* frame) {
      unsigned char head[2];
      Take(head, 2);
      const int length = (head[0] << 8) | head[1];
      Take(frame, static_cast<std::size_t>(length));
      return length;
    }

   private:
    void Put(const unsigned char* p, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) bytes_[(head_ + size_ + i) % kHeldBytes] = p[i];
      size_ += n;
    }
    void Take(unsigned char* p, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) p[i] = bytes_[(head_ + i) % kHeldBytes];
      head_ = (head_ + n) % kHeldBytes;
      size_ -= n;
    }
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };
  HeldRing held;
  unsigned char buf[2048] = {};  // receive buffer of the main receive loop
};

namespace {
// The link object and connection the current thread is the receive thread of.
thread_local const CSmsHlpr* t_link = nullptr;
thread_local LinkConnection* t_conn = nullptr;
// The end of the send time of the tick that runs on this thread (steady ms), or 0.
thread_local std::int64_t t_tick_send_deadline_ms = 0;
}  // namespace

CSmsHlpr::TickSendBudget::TickSendBudget(int limit_ms) {
  t_tick_send_deadline_ms = SteadyMs() + limit_ms;
}
CSmsHlpr::TickSendBudget::~TickSendBudget() {
  t_tick_send_deadline_ms = 0;
}

std::int64_t RealClockNow() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

void SetGatewayPortOverride(int port) {
  g_gatewayPortOverride.store(port > 0 ? port : 0);
}
int GatewayPortOverride() {
  return g_gatewayPortOverride.load();
}

// ---------------------------------------------------------------------------------------------
// CRespTable

CRespTable::CRespTable() {
  MutexLock lock(mu_);
  for (int i = 0; i < kEntries; ++i) entries_[i].index = i;
}

void CRespTable::SetDataSize(int n) {
  if (n < 1 || n > kMaxData) return;
  MutexLock lock(mu_);
  data_size_ = n;
}

int CRespTable::DataSize() const {
  MutexLock lock(mu_);
  return data_size_;
}

int CRespTable::Put(std::int32_t sequence, const unsigned char* data, unsigned char status,
                    std::int64_t now) {
  if (sequence == 0) return 1;
  {
    MutexLock lock(mu_);
    int slot = -1;
    if (count_ == 0) {
      slot = 0;
    } else {
      for (int i = 0; i < kEntries; ++i) {
        if (entries_[i].sequence == 0) {
          slot = i;
          break;
        }
      }
    }
    if (slot < 0) return 0;
    Entry& e = entries_[slot];
    e.sequence = sequence;
    e.status = status;
    e.prev = tail_;
    e.next = -1;
    if (tail_ >= 0)
      entries_[tail_].next = slot;
    else
      head_ = slot;
    tail_ = slot;
    std::memset(e.data, 0, sizeof e.data);
    std::memcpy(e.data, data, static_cast<std::size_t>(data_size_));
    e.stored = now;
    ++count_;
  }
  stored_.NotifyAll();
  return 1;
}

void CRespTable::UnlinkLocked(Entry& e) {
  if (e.prev >= 0)
    entries_[e.prev].next = e.next;
  else
    head_ = e.next;
  if (e.next >= 0)
    entries_[e.next].prev = e.prev;
  else
    tail_ = e.prev;
  e.prev = e.next = -1;
  e.sequence = 0;
  --count_;
}

bool CRespTable::HasLocked(std::int32_t sequence) const {
  for (int i = head_; i >= 0; i = entries_[i].next) {
    if (entries_[i].sequence == sequence) return true;
  }
  return false;
}

int CRespTable::TakeBySeq(std::int32_t sequence, unsigned char* data, unsigned char* status) {
  MutexLock lock(mu_);
  for (int i = head_; i >= 0; i = entries_[i].next) {
    Entry& e = entries_[i];
    if (e.sequence != sequence) continue;
    if (data) std::memcpy(data, e.data, static_cast<std::size_t>(data_size_));
    if (status) *status = e.status;
    UnlinkLocked(e);
    return 1;
  }
  return 0;
}

int CRespTable::TakeOlderThan(std::int64_t time, std::int32_t* sequence, unsigned char* data,
                              unsigned char* status) {
  MutexLock lock(mu_);
  for (int i = head_; i >= 0; i = entries_[i].next) {
    Entry& e = entries_[i];
    if (e.stored >= time) continue;
    if (sequence) *sequence = e.sequence;
    if (data) std::memcpy(data, e.data, static_cast<std::size_t>(data_size_));
    if (status) *status = e.status;
    UnlinkLocked(e);
    return 1;
  }
  return 0;
}

bool CRespTable::WaitFor(std::int32_t sequence, int timeout_ms) {
  MutexLock lock(mu_);
  // A condition wait that has already expired still sleeps in the kernel until the timer's
  // slack has passed (some 50 us): a look without waiting must not wait at all.
  if (timeout_ms <= 0) return HasLocked(sequence);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!HasLocked(sequence)) {
    if (!stored_.WaitUntil(mu_, deadline)) return HasLocked(sequence);
  }
  return true;
}

int CRespTable::Count() const {
  MutexLock lock(mu_);
  return count_;
}

// ---------------------------------------------------------------------------------------------
// CSmsHlpr: construction, parameters

CSmsHlpr::CSmsHlpr() : m_stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CSmsHlpr::~CSmsHlpr() {
  CloseGateway();
  ExpireAnswers(0);
  MutexLock lock(m_connectMu);
  if (m_hThread.joinable()) m_hThread.join();
  for (std::thread& t : m_stragglers) {
    if (t.joinable()) t.join();
  }
  if (m_stopFd >= 0) ::close(m_stopFd);
}

void CSmsHlpr::RequestStop() {
  m_bStopRequested.store(true);
  if (m_stopFd >= 0) {
    const std::uint64_t one = 1;
    ssize_t r = ::write(m_stopFd, &one, sizeof one);  // stays readable: every later wait ends
    (void)r;
  }
}

void CSmsHlpr::Suspend() {
  m_bSuspended.store(true);
  MutexLock lock(m_connectMu);
  DoCloseLocked(/*farewell=*/true);
}

void CSmsHlpr::Resume() {
  m_bSuspended.store(false);
}

void CSmsHlpr::SetGatewayParams(const char* host, const char* account, const char* identity,
                                int port) {
  MutexLock lock(m_connectMu);  // never while a connect reads the parameters
  char new_host[sizeof m_szHost];
  char new_account[sizeof m_szAccount];
  char new_identity[sizeof m_szGatewayId];
  CopyBounded(new_host, sizeof new_host, host, sizeof new_host - 1);
  CopyBounded(new_account, sizeof new_account, account, sizeof new_account - 1);
  CopyBounded(new_identity, sizeof new_identity, identity, sizeof new_identity - 1);
  const int override_port = GatewayPortOverride();
  const int new_port = override_port > 0 ? override_port : port;
  if (IsLinkUp()) {
    // Called again after a database reconnect while the link runs: the link and its sequence
    // counter stay as they are; changed parameters take effect at the next connect.
    std::memcpy(m_szHost, new_host, sizeof m_szHost);
    std::memcpy(m_szAccount, new_account, sizeof m_szAccount);
    std::memcpy(m_szGatewayId, new_identity, sizeof m_szGatewayId);
    m_iGatewayPort = new_port;
    return;
  }
  std::memcpy(m_szHost, new_host, sizeof m_szHost);
  std::memcpy(m_szAccount, new_account, sizeof m_szAccount);
  std::memcpy(m_szGatewayId, new_identity, sizeof m_szGatewayId);
  m_iGatewayPort = new_port;
  const std::time_t now = static_cast<std::time_t>(Now());
  std::tm local{};
  localtime_r(&now, &local);
  m_nSequence.store(SequenceStartValue(local));
  m_RespTable.SetDataSize(4);
}

std::shared_ptr<LinkConnection> CSmsHlpr::CurrentConnection() const {
  MutexLock lock(m_connMu);
  return m_conn;
}

bool CSmsHlpr::IsLinkUp() const {
  std::shared_ptr<LinkConnection> c = CurrentConnection();
  return c && !c->ending.load() && !c->ended.load();
}

// ---------------------------------------------------------------------------------------------
// The transport seam

void CSmsHlpr::LoadSmsInterfaceSettings(const char* text) {
  SmsHttpInterface::LoadSmsInterfaceSettings(text);
  SelectTransport();
}

void CSmsHlpr::SelectTransport() {
  SmsTransport* t = &m_tcpTransport;
  if (mt_iPlatform > 0) t = &m_httpTransport;
  if (mt_iPlatform < 0) t = &m_httpIncomplete;
  m_transport.store(t, std::memory_order_release);
  MetricHttpInterface(t != &m_tcpTransport);
}

int CSmsHlpr::DoConnect() {
  if (m_bSuspended.load()) return 0;
  return Transport().Connect();
}
void CSmsHlpr::DoClose() {
  Transport().Close();
}
void CSmsHlpr::DoActive() {
  if (m_bSuspended.load()) return;
  Transport().KeepAlive();
}
int CSmsHlpr::DoSend(const unsigned char* frame, int length) {
  if (m_bSuspended.load()) return 0;
  return Transport().SendFrame(frame, length);
}
int CSmsHlpr::DoSubmit(SmsReplyRecord* rec) {
  rec->iSeq = NextSequence();
  if (m_bSuspended.load()) return 0;
  return Transport().Submit(rec);
}

int CSmsHlpr::TcpTransport::Connect() {
  return link_.ConnectGateway();
}
void CSmsHlpr::TcpTransport::Close() {
  link_.CloseGateway();
}
void CSmsHlpr::TcpTransport::KeepAlive() {
  link_.KeepAliveGateway();
}
int CSmsHlpr::TcpTransport::SendFrame(const unsigned char* frame, int length) {
  return link_.SendFrameGateway(frame, length);
}
int CSmsHlpr::TcpTransport::HandOver(const NoticeHandOver& notice, std::int32_t sequence) {
  unsigned char frame[kTransBufferSize];
  const int length = BuildTrans(frame, sequence, notice.type, notice.id, notice.dest, notice.text);
  if (length <= 0) return 0;
  bool cut = false;
  if (link_.SendFrameGateway(frame, length, &cut) == 1) return 1;
  return cut ? -1 : 0;
}
int CSmsHlpr::TcpTransport::Poll(std::int32_t sequence) {
  unsigned char frame[kEmptyPollSize];
  return link_.SendFrameGateway(frame, BuildEmptyPoll(frame, sequence));
}
int CSmsHlpr::TcpTransport::Submit(SmsReplyRecord* rec) {
  return link_.SubmitGateway(rec);
}

namespace {
// The destination and text of a message as they would travel in its frame: the destination
// cut to 23 bytes, the text to `text_max` bytes, both up to their first zero byte.
struct HttpMessage {
  char dest[kMessageDestSize] = {};
  char text[512] = {};
  HttpMessage(const char* d, const char* t, std::size_t text_max) {
    CopyBounded(dest, sizeof dest, d, kMessageDestSize - 1);
    CopyBounded(text, sizeof text, t, text_max);
  }
};
}  // namespace

// One message to the HTTP SMS interface, counted by provider and result.
static int CountedHttpSend(CSmsHlpr& link, const char* dest, const char* text) {
  const int sent = link.SendViaHttpInterface(dest, text);
  MetricHttpSend(link.UsesCloudApi() ? MetricProvider::kCloud : MetricProvider::kFormPost,
                 sent != 0);
  return sent;
}

int CSmsHlpr::HttpTransport::SendFrame(const unsigned char* frame, int length) {
  // Only SMS_SUBMIT and SMS_TRANS frames with a non-empty text are longer than 50 bytes.
  if (length <= kMessageOverhead) return 0;
  return CountedHttpSend(link_, reinterpret_cast<const char*>(frame + kMessageDestOffset),
                         reinterpret_cast<const char*>(frame + kMessageTextOffset));
}
int CSmsHlpr::HttpTransport::HandOver(const NoticeHandOver& notice, std::int32_t) {
  const HttpMessage m(notice.dest, notice.text, 255);
  if (m.text[0] == 0) return 0;
  return CountedHttpSend(link_, m.dest, m.text);
}
int CSmsHlpr::HttpTransport::Submit(SmsReplyRecord* rec) {
  const HttpMessage m(rec->szDest, rec->szText, sizeof rec->szText - 1);
  if (m.text[0] == 0) return 0;
  return CountedHttpSend(link_, m.dest, m.text) != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Connecting and closing the TCP link

int CSmsHlpr::ConnectGateway() {
  MutexLock lock(m_connectMu);
  return DoConnectLocked();
}

int CSmsHlpr::DoConnectLocked() {
  if (m_bStopRequested.load()) return 0;  // the service is stopping: no new attempt
  ServiceLogf("Try Connect to:%s:%d,%s ...!", m_szHost, m_iGatewayPort, m_szAccount);
  const std::int64_t login_time = Now();
  const std::int64_t attempt_start_ms = SteadyMs();  // the login answer is awaited from here
  m_tLastRecv.store(login_time);
  DoCloseLocked();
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

bool CSmsHlpr::OpenConnection(kodra_http::Socket* socket) {
  kodra_http::ConnectLimits limits;
  limits.send_timeout_ms = m_iSendTimeoutMs;
  limits.receive_timeout_ms = m_iRecvTimeoutMs;
  limits.connect_timeout_ms = m_iConnectWaitMs;
  limits.cancel_fd = m_stopFd;
  int cause = 0;
  const int rc = kodra_http::TcpConnect(m_szHost, m_iGatewayPort, limits, socket, &cause);
  if (rc == -103) {
    ServiceLogf("Gethostbyname:%s failed .", m_szHost);
    ServiceLogf("Gateway %s: %s", m_szHost, kodra_http::ConnectCauseText(rc, cause));
  } else if (rc == -123) {
    ServiceLogf("Connect to:%s:%d fail:select!", m_szHost, m_iGatewayPort);
    ServiceLogf("Connect to:%s:%d cause: %s", m_szHost, m_iGatewayPort,
                kodra_http::ConnectCauseText(rc, cause));
  }
  if (rc != 0) return false;
  ServiceLogf("Connect to:%s:%d ok!", m_szHost, m_iGatewayPort);
  return true;
}

bool CSmsHlpr::LogIn(int fd, std::int64_t login_time, std::int64_t attempt_start_ms) {
  unsigned char login[kConnectSize];
  if (BuildConnect(login, NextSequence(), m_szAccount, m_szHost, m_szGatewayId,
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

CSmsHlpr::LoginRead CSmsHlpr::ReadLoginAnswer(int fd, std::int64_t attempt_start_ms,
                                              unsigned char* answer, int* got) {
  // One byte per read; each read waits at most the receive time-out and is repeated until the
  // login wait has passed since the start of the attempt. A stop request ends it at once.
  const std::int64_t login_deadline = attempt_start_ms + m_iLoginWaitMs;
  int want = kHeaderSize;
  while (*got < want) {
    const std::int64_t left = login_deadline - SteadyMs();
    if (left <= 0) return LoginRead::kTimedOut;
    pollfd p[2] = {{fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    const int r = ::poll(p, m_stopFd >= 0 ? 2 : 1,
                         static_cast<int>(std::min<std::int64_t>(left, m_iRecvTimeoutMs)));
    if (r < 0 && errno != EINTR) return LoginRead::kClosed;
    if (r <= 0) continue;
    if (m_stopFd >= 0 && (p[1].revents & POLLIN)) return LoginRead::kStopped;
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

bool CSmsHlpr::LoginAnswerAccepted(const unsigned char* answer, int got, LoginRead end) {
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

bool CSmsHlpr::StartReceiveThread(kodra_http::Socket socket) {
  auto conn = std::make_shared<LinkConnection>(std::move(socket));
  {
    MutexLock l(m_connMu);
    m_conn = conn;
  }
  try {
    m_hThread = std::thread(&CSmsHlpr::ThreadFunc, this, conn);
  } catch (...) {
    MutexLock l(m_connMu);
    m_conn.reset();  // closes the socket with the record
    return false;
  }
  return true;
}

void CSmsHlpr::CloseGateway() {
  MutexLock lock(m_connectMu);
  DoCloseLocked();
}

void CSmsHlpr::DoCloseLocked(bool farewell) {
  std::shared_ptr<LinkConnection> conn = CurrentConnection();
  if (conn) {
    if (!conn->stop.load()) {
      // The gateway sees the end of the stream, without SMS_TERMINATE unless `farewell`.
      if (!farewell) ::shutdown(conn->fd(), SHUT_WR);
      conn->stop.store(1);
      conn->Wake();
    }
    if (!conn->gone.Wait(5000)) {
      // The thread is busy (a handler's database work); make its socket useless so it ends
      // soon, and join it later. It closes its own socket.
      ::shutdown(conn->fd(), SHUT_RDWR);
      if (m_hThread.joinable()) m_stragglers.push_back(std::move(m_hThread));
    }
    MutexLock l(m_connMu);
    m_conn.reset();
    MetricLinkUp(false);
  }
  // A thread that outlived the wait above is joined at destruction (std::thread has no
  // try-join); it never touches a later connection.
  if (m_hThread.joinable()) m_hThread.join();
}

// ---------------------------------------------------------------------------------------------
// Sending

void CSmsHlpr::KeepAliveGateway() {
  unsigned char frame[kActiveTestSize];
  SendFrameGateway(frame, BuildActiveTest(frame, NextSequence()));
  ServiceLog("...DoActive...");
}

int CSmsHlpr::SendFrameGateway(const unsigned char* frame, int length, bool* cut) {
  if (length <= 0) return 0;
  if (t_link == this && t_conn != nullptr) {
    // The receive thread sends on its own connection and never reconnects.
    if (t_conn->ending.load()) return 0;
    return SendOnConnection(*t_conn, frame, length, cut);
  }
  std::shared_ptr<LinkConnection> conn = CurrentConnection();
  if (!conn || conn->ending.load()) {
    if (ConnectGateway() == 0) return 0;
    conn = CurrentConnection();
    if (!conn) return 0;
  }
  return SendOnConnection(*conn, frame, length, cut);
}

int CSmsHlpr::SendOnConnection(LinkConnection& conn, const unsigned char* frame, int length,
                               bool* cut) {
  // One time limit for the whole send, the wait for the lock included; on the main loop also
  // the tick's remaining send time (DoTick).
  std::int64_t deadline = SteadyMs() + m_iSendWaitMs;
  if (t_link != this && t_tick_send_deadline_ms > 0) {
    deadline = std::min(deadline, t_tick_send_deadline_ms);
  }
  const std::int64_t lock_wait = deadline - SteadyMs();
  if (lock_wait <= 0 || !conn.send_lock.Wait(static_cast<int>(lock_wait))) return 0;
  if (conn.ending.load()) {
    conn.send_lock.Set();
    return 0;
  }
  int sent = 0;
  const int cause = Transmit(conn, frame, length, deadline, &sent);
  if (sent > 0 && sent < length) {
    // Part of the frame went out: the link cannot carry another frame after it.
    ServiceLogf("Send to:%s:%d cut after %d of %d bytes (%s): the link ends", m_szHost,
                m_iGatewayPort, sent, length,
                cause == ETIMEDOUT ? "timed out" : std::strerror(cause));
    conn.ending.store(true);
    conn.closed.store(1);  // no SMS_TERMINATE after a cut frame
    ::shutdown(conn.fd(), SHUT_RDWR);
    if (cut != nullptr) *cut = true;
  }
  conn.send_lock.Set();
  if (sent == length) MetricFrameSent(GetU32BE(frame + 4));
  return sent == length ? 1 : 0;
}

int CSmsHlpr::Transmit(LinkConnection& conn, const unsigned char* frame, int length,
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
    pollfd p[2] = {{conn.fd(), POLLOUT, 0}, {m_stopFd, POLLIN, 0}};
    const int r = ::poll(p, m_stopFd >= 0 ? 2 : 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return ETIMEDOUT;
    if (r < 0) return errno;
    if (m_stopFd >= 0 && (p[1].revents & POLLIN)) return ECANCELED;
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      const int err = SocketError(conn.fd());
      return err != 0 ? err : EPIPE;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Submits and answers

int CSmsHlpr::SubmitGateway(SmsReplyRecord* rec) {
  unsigned char frame[kSubmitBufferSize];
  const std::int32_t seq = rec->iSeq;
  const int length = BuildSubmit(frame, seq, rec->nKind, rec->iRef, rec->szDest, rec->szText,
                                 sizeof rec->szText - 1);
  if (length == 0 || SendFrameGateway(frame, length) == 0) return 0;

  LinkConnection* own = (t_link == this) ? t_conn : nullptr;
  unsigned char data[CRespTable::kMaxData];
  unsigned char status = 0;
  for (int round = 0; round < kSubmitRounds; ++round) {
    if (m_RespTable.TakeBySeq(seq, data, &status)) return status == 0 ? 1 : 0;
    if (own != nullptr) {
      if (own->lost || own->stop.load()) break;  // the link ended: no answer will come
      PumpWhileWaiting(*own, SteadyMs() + kSubmitRoundMs, seq);
    } else {
      m_RespTable.WaitFor(seq, kSubmitRoundMs);
    }
  }
  if (m_RespTable.TakeBySeq(seq, data, &status)) return status == 0 ? 1 : 0;
  return 1;  // no answer in time counts as sent
}

void CSmsHlpr::StoreAnswer(std::int32_t sequence, const unsigned char* body, int body_length) {
  unsigned char data[CRespTable::kMaxData] = {};
  std::memcpy(data, body, static_cast<std::size_t>(std::min(body_length, CRespTable::kMaxData)));
  const unsigned char status = body_length > 0 ? body[0] : 0;
  if (m_RespTable.Put(sequence, data, status, Now())) return;
  ExpireAnswers(10);
  if (m_RespTable.Put(sequence, data, status, Now())) return;
  // Every stored answer is younger than 10 s: drop the oldest one rather than spin.
  m_RespTable.TakeOlderThan(INT64_MAX, nullptr, nullptr, nullptr);
  m_RespTable.Put(sequence, data, status, Now());
}

void CSmsHlpr::ExpireAnswers(int seconds) {
  const std::int64_t limit = Now() - seconds;
  while (m_RespTable.TakeOlderThan(limit, nullptr, nullptr, nullptr)) {
  }
}

// ---------------------------------------------------------------------------------------------
// The receive thread

CSmsHlpr::ReadResult CSmsHlpr::ReadFrame(LinkConnection& conn, unsigned char* buf,
                                         FrameHeader* header, int* body_length) {
  m_tLastRecv.store(Now());
  int r = RecvExact(conn.fd(), buf, kHeaderSize);
  if (r <= 0) {
    if (r == 0 || errno == ECONNRESET) conn.closed.store(1);
    return ReadResult::kEnd;
  }
  SwapHeader(header, buf, SwapDirection::kFromWire);
  MetricFrameReceived(header->command);
  switch (ClassifyHeader(*header, body_length)) {
    case FrameKind::kTerminate:
    case FrameKind::kBadLength:
      return ReadResult::kEnd;
    case FrameKind::kEmpty:
      return ReadResult::kSkip;
    case FrameKind::kBody:
      break;
  }
  r = RecvExact(conn.fd(), buf + kHeaderSize, *body_length);
  if (r <= 0) {
    if (r == 0 || errno == ECONNRESET) conn.closed.store(1);
    return ReadResult::kEnd;
  }
  return ReadResult::kFrame;
}

bool CSmsHlpr::SocketEventsOk(LinkConnection& conn, short revents) {
  if (revents & (POLLERR | POLLNVAL)) {
    const int err = SocketError(conn.fd());
    if (err != ENETDOWN) conn.closed.store(1);
    return false;
  }
  if ((revents & POLLHUP) && !(revents & POLLIN)) {
    conn.closed.store(1);  // close notification
    return false;
  }
  return true;
}

void CSmsHlpr::HandleFrame(const unsigned char* frame, const FrameHeader& header, int body_length) {
  const unsigned char* body = frame + kHeaderSize;
  InboundHandler* handler = m_pInbound.load();
  unsigned char answer[kAnswerSize];
  switch (header.command) {
    case kSmsActiveTestResp:
      TraceActiveTestResp(frame, kHeaderSize, header.command, header.sequence);
      ServiceLog("...SMS_ACTIVE_TEST_RESP");
      break;
    case kSmsActiveTest:
      SendFrameGateway(answer, BuildActiveTestResp(answer, frame));
      ServiceLog("...SMS_ACTIVE_TEST");
      break;
    case kSmsSubmitResp:
      StoreAnswer(static_cast<std::int32_t>(header.sequence), body, body_length);
      ServiceLog("...SMS_SUBMIT_RESP");
      break;
    case kSmsDeliver:
      // Acknowledged as its handling begins. When that cannot be sent because the link has
      // ended, the gateway still holds the message and delivers it again: it is not handled
      // here, so it is never recorded twice.
      // Kept durably by the handler before the acknowledgement goes out.
      {
        MessageBody message;
        const bool parsed = handler && ParseMessageBody(body, body_length, &message);
        const int seq = static_cast<int>(header.sequence);
        const std::uint64_t kept = parsed ? handler->KeepDelivered(message, seq) : 0;
        if (kept != 0) handler->SyncKept();
        if (!SendFrameGateway(answer, BuildDeliverResp(answer, frame)) && t_conn != nullptr &&
            t_conn->ending.load()) {
          if (kept != 0) handler->Unacknowledged(kept);
          break;
        }
        if (parsed) handler->OnDeliver(message, seq, kept);
      }
      ServiceLog("...SMS_DELIVER");
      break;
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
        SendFrameGateway(answer, BuildGenericResp(answer, frame));
      }
      ServiceLog("...SMS_TreatReceiveData");
      break;
  }
}

void CSmsHlpr::DrainHeld(LinkConnection& conn) {
  while (!conn.held.empty()) {
    // Copied out first: its handler may hold further frames in the ring.
    unsigned char frame[kMaxFrameSize];
    const int length = conn.held.Pop(frame);
    FrameHeader h;
    SwapHeader(&h, frame, SwapDirection::kFromWire);
    HandleFrame(frame, h, length - kHeaderSize);
  }
}

void CSmsHlpr::PumpWhileWaiting(LinkConnection& conn, std::int64_t deadline_ms,
                                std::int32_t sequence) {
  unsigned char frame[kMaxFrameSize + 4];
  for (;;) {
    const std::int64_t left = deadline_ms - SteadyMs();
    if (left <= 0 || conn.stop.load() || conn.lost) break;
    if (m_RespTable.WaitFor(sequence, 0)) break;
    if (!conn.held.HasRoomForAnyFrame()) {
      // No room to hold more: leave the rest in the socket until the current message ends.
      m_RespTable.WaitFor(sequence, static_cast<int>(left));
      break;
    }
    pollfd fds[2] = {{conn.fd(), POLLIN, 0}, {conn.wake_fd, POLLIN, 0}};
    const int r = ::poll(fds, 2, static_cast<int>(left));
    if (r <= 0) continue;
    if (fds[1].revents & POLLIN) {
      std::uint64_t v;
      ssize_t n = ::read(conn.wake_fd, &v, sizeof v);
      (void)n;
      continue;  // the loop sees the stop request
    }
    if (fds[0].revents == 0) continue;
    FrameHeader h;
    int body = 0;
    ReadResult rr =
        SocketEventsOk(conn, fds[0].revents) ? ReadFrame(conn, frame, &h, &body) : ReadResult::kEnd;
    if (rr == ReadResult::kEnd) {
      conn.lost = true;
      conn.ending.store(true);
      break;
    }
    if (rr == ReadResult::kSkip) continue;
    if (h.command == kSmsSubmitResp || (h.command == kSmsActiveTest && body > 0)) {
      HandleFrame(frame, h, body);
      continue;
    }
    if (h.command == kSmsTransResp) {
      // A message in an answer has no acknowledgement to wait for: it goes to the handler's
      // spool now rather than into memory only.
      InboundHandler* handler = m_pInbound.load();
      TransRespBody resp;
      if (handler && ParseTransRespBody(frame + kHeaderSize, body, &resp) && resp.has_message &&
          handler->KeepWhileWaiting(resp)) {
        ServiceLog("...SMS_TRANS_RESP");
        continue;
      }
    }
    conn.held.Push(frame, kHeaderSize + body);
  }
}

void CSmsHlpr::ThreadFunc(std::shared_ptr<LinkConnection> conn_ptr) {
  LinkConnection& conn = *conn_ptr;
  t_link = this;
  t_conn = &conn;
  // Sending is allowed from here until EndLink; EndLink takes the lock in any case, so it is
  // given out first also on the paths that end at once.
  conn.send_lock.Set();
  ServiceLog("*** Begin CSmsHlpr::ThreadFunc ***");
  conn.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without its wake-up descriptor the thread cannot be stopped in time: it ends the link at
  // once like any other end, so the next maintenance tick reconnects.
  if (conn.wake_fd >= 0) {
    conn.wake_fd_ready.store(true);
    ReceiveLoop(conn);
  }
  EndLink(conn);
  t_link = nullptr;
  t_conn = nullptr;
}

void CSmsHlpr::ReceiveLoop(LinkConnection& conn) {
  int idle = 0;
  while (!conn.stop.load()) {
    pollfd fds[2] = {{conn.fd(), POLLIN, 0}, {conn.wake_fd, POLLIN, 0}};
    const int r = ::poll(fds, 2, kWaitSliceMs);
    if (r <= 0) {
      if (++idle >= m_iIdleWaitLimit) conn.stop.store(1);
      continue;
    }
    idle = 0;
    if (fds[1].revents & POLLIN) {
      std::uint64_t v;
      ssize_t n = ::read(conn.wake_fd, &v, sizeof v);
      (void)n;
      continue;
    }
    if (fds[0].revents == 0) continue;
    if (!SocketEventsOk(conn, fds[0].revents)) return;
    FrameHeader h;
    int body = 0;
    const ReadResult rr = ReadFrame(conn, conn.buf, &h, &body);
    if (rr == ReadResult::kEnd) return;
    if (rr == ReadResult::kSkip) continue;
    HandleFrame(conn.buf, h, body);
    DrainHeld(conn);
    if (conn.lost) return;
  }
}

void CSmsHlpr::EndLink(LinkConnection& conn) {
  conn.stop.store(1);
  conn.ending.store(true);  // no new frame goes out; held replies count as refused
  DrainHeld(conn);
  // Take the send lock so the farewell never interleaves with a frame under way; a sender
  // holds it at most m_iSendWaitMs, and the terminate goes out in any case.
  conn.send_lock.Wait(m_iSendWaitMs);
  if (!conn.closed.load()) {
    unsigned char bye[kTerminateSize];
    const int n = BuildTerminate(bye, NextSequence());
    ssize_t r = ::send(conn.fd(), bye, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    if (r == n) MetricFrameSent(kSmsTerminate);
  }
  conn.closed.store(1);
  ::shutdown(conn.fd(), SHUT_RDWR);
  {
    MutexLock l(m_connMu);
    if (m_conn.get() == &conn) m_tLastRecv.store(0);
    if (m_conn.get() == &conn) MetricLinkUp(false);
  }
  conn.ended.store(true);
  conn.send_lock.Set();  // waiting senders pass and see the link ended
  conn.gone.Set();
  ServiceLog("*** End CSmsHlpr::ThreadFunc ***");
}
