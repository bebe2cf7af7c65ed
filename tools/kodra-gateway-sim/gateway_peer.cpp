/*
 * Plays the gateway's side of the SMS frame protocol on a loopback TCP port, for one client
 * connection at a time. A single thread in Loop accepts, reads and sends; calls from other threads
 * leave work in queues under mu_ and write a byte to the wake_ pipe so that poll returns. Received
 * bytes gather in inbuf_, are cut into frames by their length field and pass through HandleFrame,
 * which answers as the current options say, then records the frame and wakes waiters through
 * changed_. Start must succeed before a frame can be pushed, and pushes are refused until a login
 * has been accepted. Stop joins the thread before it closes any descriptor.
 */
#include "gateway_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <iconv.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "gateway/frames.h"

namespace kodra_sim {

namespace {

// Monotonic time, so a change of the wall clock neither hastens nor holds back a delayed answer.
std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One iconv descriptor per direction, opened once: opening one costs far more than converting
// a frame's text.
class Converter {
 public:
  // A failed iconv_open is kept as the value -1; Run then hands its input back unconverted.
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  // A copy would close the same descriptor twice.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts the whole string or nothing: on an invalid or incomplete sequence the input comes
  // back unchanged, so a caller cannot tell a failure from the result.
  std::string Run(const std::string& in) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return in;
    // Ten input bytes get 44 bytes of room, more than either direction needs, so the conversion
    // does not stop for lack of space.
    std::string out(in.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    std::lock_guard<std::mutex> lock(mu_);
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // initial state
    const std::size_t r = iconv(cd_, &src, &src_left, &dst, &dst_left);
    if (r == static_cast<std::size_t>(-1)) return in;
    // dst_left counts the unused bytes at the end; cutting them off leaves just the converted
    // text.
    out.resize(out.size() - dst_left);
    return out;
  }

 private:
  iconv_t cd_;
  std::mutex mu_;  // guards cd_ (a descriptor keeps conversion state)
};

// Writes length, command and sequence as big-endian words into bytes 0 to 11. The length is taken
// from the vector's size, so call this once the frame has its final size.
void PutHeader(std::vector<unsigned char>& f, std::uint32_t command, std::uint32_t seq) {
  f.resize(std::max<std::size_t>(f.size(), kHeaderSize));
  PutU32BE(static_cast<std::uint32_t>(f.size()), f.data());
  PutU32BE(command, f.data() + 4);
  PutU32BE(seq, f.data() + 8);
}

// Copies at most field - 1 bytes, so a field the caller has zero-filled keeps its ending zero: a
// 20-byte field takes 19 bytes of text. The frame must already reach past the field.
void PutText(std::vector<unsigned char>& f, std::size_t at, std::size_t field,
             const std::string& text) {
  const std::size_t n = std::min(text.size(), field - 1);
  std::memcpy(f.data() + at, text.data(), n);
}

// Keeps a text on one line of the echo by escaping line ends and quotes. A backslash in the text
// stays as it is, so the result is for reading, not for converting back.
std::string PrintableText(const std::string& gbk) {
  std::string u = GbkToUtf8(gbk);
  std::string out;
  for (char c : u) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

}  // namespace

// The converter is built on the first call and shared by all threads; the mutex inside Run makes
// them take turns.
std::string Utf8ToGbk(const std::string& utf8) {
  static Converter to_gbk("CP936", "UTF-8");
  return to_gbk.Run(utf8);
}
std::string GbkToUtf8(const std::string& gbk) {
  static Converter to_utf8("UTF-8", "CP936");
  return to_utf8.Run(gbk);
}

GatewayPeer::GatewayPeer(PeerOptions options) : opt_(std::move(options)) {}

// The thread uses this object's members, so it has to be joined before they are destroyed.
GatewayPeer::~GatewayPeer() {
  Stop();
}

// Opens the listener and the wake-up pipe, then starts the thread. On failure it closes the
// listener, fills error if given and returns false with no thread running.
bool GatewayPeer::Start(std::string* error) {
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  };
  in_addr addr{};
  if (inet_pton(AF_INET, opt_.listen_address.c_str(), &addr) != 1 ||
      (ntohl(addr.s_addr) >> 24) != 127) {
    errno = EINVAL;
    return fail("listen address must be a loopback IPv4 address");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return fail("socket");
  int one = 1;
  // Lets a new peer bind a port whose earlier connections are still in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(static_cast<std::uint16_t>(opt_.port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
  if (::listen(listen_fd_, 8) != 0) return fail("listen");
  // With port 0 the kernel picks a free port; reading the address back gives port_ the real
  // number.
  socklen_t len = sizeof sa;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Non-blocking at both ends: the loop can drain the pipe until it is empty, and a writer is not
  // held up by a full one.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe");
  // Started last, so the thread finds the listener and the pipe ready.
  thread_ = std::thread(&GatewayPeer::Loop, this);
  return true;
}

// May be called again: once the thread is joined, a further call returns early. stop_ stays set,
// so a later Start would only give a thread that leaves Loop at once.
void GatewayPeer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_ && !thread_.joinable()) return;
    stop_ = true;
  }
  // stop_ is set before this byte is written, so the loop finds it set when the byte wakes it from
  // a poll without time limit.
  if (wake_[1] >= 0) {
    ssize_t r = ::write(wake_[1], "x", 1);
    (void)r;
  }
  // Descriptors are closed only after the join; closed earlier, their numbers could be reused
  // while the thread still polls them.
  if (thread_.joinable()) thread_.join();
  if (client_fd_ >= 0) ::close(client_fd_);
  client_fd_ = -1;
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// Each setter changes one option under mu_. The loop thread reads the options as it handles a
// frame, so a change counts from the next frame; answers already waiting keep their bytes and due
// time.
#define PEER_SETTER(name, field, type)     \
  void GatewayPeer::name(type v) {         \
    std::lock_guard<std::mutex> lock(mu_); \
    opt_.field = v;                        \
  }
PEER_SETTER(SetLoginStatus, login_status, int)
PEER_SETTER(SetSubmitStatus, submit_status, int)
PEER_SETTER(SetTransStatus, trans_status, int)
PEER_SETTER(SetAnswerDelayMs, answer_delay_ms, int)
PEER_SETTER(SetDropAnswers, drop_answers, bool)
PEER_SETTER(SetSilent, silent, bool)
#undef PEER_SETTER

void GatewayPeer::SetReading(bool reading) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    opt_.reading = reading;
  }
  const char c = 1;
  ssize_t r = ::write(wake_[1], &c, 1);  // the loop polls the connection again
  (void)r;
}

std::uint32_t GatewayPeer::NextSeq() {
  return ++seq_;
}  // under mu_

// Sends nothing itself: the message waits until the client polls with kSmsTrans, and MessageAnswer
// hands out one per poll, oldest first. Unlike the pushes, it needs no login. An empty
// received_time is replaced by the current local time.
void GatewayPeer::QueueTransMessage(const std::string& sender, const std::string& text,
                                    std::uint32_t number, const std::string& received_time) {
  TransMessage m;
  m.sender_gbk = Utf8ToGbk(sender);
  m.text_gbk = Utf8ToGbk(text);
  m.number = number;
  m.received_time = received_time;
  if (m.received_time.empty()) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[24];
    // Gives 19 characters, such as 2018-08-06 08:29:43, which with the ending zero fills the
    // 20-byte field in the answer.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    m.received_time = buf;
  }
  std::lock_guard<std::mutex> lock(mu_);
  trans_messages_.push_back(std::move(m));
}

// Hands an action to the loop thread. False means no login is in force; true means queued, not
// sent, as the connection may end first.
bool GatewayPeer::Post(Action action) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!logged_in_) return false;
    actions_.push_back(std::move(action));
  }
  // Written after the action is queued: if the loop has already looked at the queue, the byte
  // waits in the pipe and its next poll returns at once.
  ssize_t r = ::write(wake_[1], "a", 1);
  (void)r;
  return true;
}

// Builds a complete deliver frame: code at byte 12, number at 13 to 16, then sender and text. It
// uses up a sequence number even if Post later refuses the frame.
std::vector<unsigned char> GatewayPeer::DeliverFrame(const std::string& sender,
                                                     const std::string& text, unsigned code,
                                                     std::uint32_t number,
                                                     std::uint32_t* sequence) {
  const std::string s = Utf8ToGbk(sender), t = Utf8ToGbk(text);
  const std::size_t text_len = std::min<std::size_t>(t.size(), kMaxBodySize - 30);
  // The one extra byte stays zero and ends the text.
  std::vector<unsigned char> f(kMessageTextOffset + text_len + 1, 0);
  f[12] = static_cast<unsigned char>(code);
  PutU32BE(number, f.data() + 13);
  PutText(f, kMessageDestOffset, kMessageDestSize, s);
  std::memcpy(f.data() + kMessageTextOffset, t.data(), text_len);
  std::uint32_t seq;
  {
    std::lock_guard<std::mutex> lock(mu_);
    seq = NextSeq();
  }
  PutHeader(f, kSmsDeliver, seq);
  if (sequence) *sequence = seq;
  return f;
}

// The sequence is set even when the push returns false, since the frame is built before Post
// checks the login.
bool GatewayPeer::PushDeliver(const std::string& sender, const std::string& text, unsigned code,
                              std::uint32_t number, std::uint32_t* sequence) {
  return Post({Action::kSend, DeliverFrame(sender, text, code, number, sequence)});
}

// Joins the frames into one buffer, so they go out back to back with no other frame between them.
// Sequences are appended to the caller's vector, which is not cleared first.
bool GatewayPeer::PushDelivers(const std::vector<std::pair<std::string, std::string>>& messages,
                               std::vector<std::uint32_t>* sequences) {
  std::vector<unsigned char> bytes;
  for (const auto& m : messages) {
    std::uint32_t seq = 0;
    const std::vector<unsigned char> f = DeliverFrame(m.first, m.second, 0, 0, &seq);
    bytes.insert(bytes.end(), f.begin(), f.end());
    if (sequences) sequences->push_back(seq);
  }
  return Post({Action::kSend, std::move(bytes)});
}

// Any positive body_bytes gives a body of one zero byte: 1 and 5 both make a 13-byte frame, 0 a
// bare header.
bool GatewayPeer::PushActiveTest(int body_bytes, std::uint32_t* sequence) {
  std::vector<unsigned char> f(kHeaderSize + (body_bytes > 0 ? 1 : 0), 0);
  std::uint32_t seq;
  {
    std::lock_guard<std::mutex> lock(mu_);
    seq = NextSeq();
  }
  PutHeader(f, kSmsActiveTest, seq);
  if (sequence) *sequence = seq;
  return Post({Action::kSend, std::move(f)});
}

// Sends the request only; the connection stays open on this side.
bool GatewayPeer::PushTerminate() {
  std::vector<unsigned char> f(kHeaderSize, 0);
  std::uint32_t seq;
  {
    std::lock_guard<std::mutex> lock(mu_);
    seq = NextSeq();
  }
  PutHeader(f, kSmsTerminate, seq);
  return Post({Action::kSend, std::move(f)});
}

// PutHeader would write the true size, so the fields are set by hand: the length says 5000 while
// 12 bytes are sent.
bool GatewayPeer::PushBadLength() {
  std::vector<unsigned char> f(kHeaderSize, 0);
  PutU32BE(5000, f.data());
  PutU32BE(kSmsDeliver, f.data() + 4);
  PutU32BE(1, f.data() + 8);
  return Post({Action::kSend, std::move(f)});
}

bool GatewayPeer::PushRaw(const std::vector<unsigned char>& bytes) {
  return Post({Action::kSend, bytes});
}

bool GatewayPeer::CloseAbruptly() {
  return Post({Action::kClose, {}});
}

// Takes the oldest frame of this command not yet taken, waiting up to timeout_ms for one. untaken_
// holds positions in frames_: if submits arrived as frames 0 and 2, the first call returns frame
// 0, the second frame 2, and a third waits. Taken frames stay in frames_ for Count and Frames.
bool GatewayPeer::WaitFrame(std::uint32_t command, int timeout_ms, PeerFrame* out) {
  std::unique_lock<std::mutex> lock(mu_);
  std::deque<std::size_t>& waiting = untaken_[command];
  if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return !waiting.empty(); })) {
    return false;
  }
  const std::size_t index = waiting.front();
  waiting.pop_front();
  if (out) *out = frames_[index];
  return true;
}

int GatewayPeer::Count(std::uint32_t command) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(std::count_if(frames_.begin(), frames_.end(),
                                        [&](const PeerFrame& f) { return f.command == command; }));
}

std::vector<PeerFrame> GatewayPeer::Frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

void GatewayPeer::ClearFrames() {
  std::lock_guard<std::mutex> lock(mu_);
  // Both go together, because the positions in untaken_ point into frames_.
  frames_.clear();
  untaken_.clear();
}

bool GatewayPeer::WaitLoggedIn(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return logged_in_; });
}

// Returns true at once if no client has connected yet.
bool GatewayPeer::WaitDisconnected(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return client_fd_ < 0; });
}

bool GatewayPeer::LoggedIn() const {
  std::lock_guard<std::mutex> lock(mu_);
  return logged_in_;
}

// A running total over all connections; a repeated login on the same connection counts again.
int GatewayPeer::AcceptedLogins() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_logins_;
}

// Counts connections ended through DropClient, including those replaced by a newer one, but not
// one closed by Stop.
int GatewayPeer::EndedConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_connections_;
}

void GatewayPeer::Echo(const char* fmt, ...) {
  if (opt_.echo == nullptr) return;
  // A longer line is cut to 1599 characters by vsnprintf.
  char line[1600];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::fprintf(opt_.echo, "%s\n", line);
  std::fflush(opt_.echo);
}

// ---- The peer's thread ----

void GatewayPeer::Loop() {
  // Each round collects due answers and queued actions under mu_ and carries them out after
  // releasing it, since DropClient locks mu_ itself and a send may block.
  for (;;) {
    int timeout = -1;
    std::vector<Action> actions;
    std::vector<Pending> due;
    bool reading = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) break;
      reading = opt_.reading;
      while (!actions_.empty()) {
        actions.push_back(std::move(actions_.front()));
        actions_.pop_front();
      }
      const std::int64_t now = SteadyMs();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->due_ms <= now) {
          due.push_back(std::move(*it));
          it = pending_.erase(it);
        } else {
          const std::int64_t left = it->due_ms - now;
          // The poll lasts until the earliest waiting answer: with 200 ms and 50 ms left, the
          // timeout is 50. With none waiting it stays -1, no limit.
          if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
          ++it;
        }
      }
    }
    for (Pending& p : due) {
      // An answer delayed for an earlier connection must not reach the client that replaced it.
      if (p.connection == connection_no_) SendNow(p.bytes);
    }
    for (Action& a : actions) {
      if (client_fd_ < 0) continue;
      if (a.kind == Action::kClose) {
        DropClient("closed abruptly", true);
      } else {
        SendNow(a.bytes);
      }
    }
    // Sending takes time, so new work may be queued and the timeout out of date; look again before
    // polling.
    if (!due.empty() || !actions.empty()) continue;

    pollfd fds[3] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {client_fd_, POLLIN, 0}};
    // The client's entry is last so that it can be left out by count. While reading is off, its
    // data stays in the socket buffer and its closing goes unnoticed.
    const int n = ::poll(fds, client_fd_ >= 0 && reading ? 3 : 2, timeout);
    if (n <= 0) continue;
    if (fds[1].revents & POLLIN) {
      char buf[64];
      // The bytes carry no meaning beyond the wake-up; unread, they would make every later poll
      // return at once.
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) Accept();
    // Accept may just have replaced the client, and these events belong to the old descriptor.
    // Reading the new one on their strength could block the thread in recv.
    if (reading && client_fd_ >= 0 && fds[2].fd == client_fd_ &&
        (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      ReadClient();
    }
  }
}

void GatewayPeer::Accept() {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
  if (fd < 0) return;
  // Small frames go out at once, as a gateway sends them; no wait for the delayed ACK (unless
  // the options ask for Nagle's algorithm). Set before the connection is known to the others.
  bool nodelay_wanted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    nodelay_wanted = opt_.nodelay;
  }
  const int nodelay = nodelay_wanted ? 1 : 0;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  // The newest connection wins. The old one is dropped before connection_no_ goes up, so its echo
  // line carries its own number.
  if (client_fd_ >= 0) DropClient("replaced by a new connection", false);
  {
    std::lock_guard<std::mutex> lock(mu_);
    client_fd_ = fd;
    ++connection_no_;
    logged_in_ = false;
  }
  inbuf_.clear();
  Echo("== connection %d from 127.0.0.1:%d", connection_no_, ntohs(from.sin_port));
  changed_.notify_all();
}

void GatewayPeer::DropClient(const char* why, bool reset) {
  if (client_fd_ < 0) return;
  if (reset) {
    // Lingering with a time of zero makes close discard unsent data and send a reset instead of an
    // orderly end.
    linger lg{1, 0};
    setsockopt(client_fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  ::close(client_fd_);
  {
    // Descriptor and login state change under one lock, so no waiter sees a login without a
    // connection.
    std::lock_guard<std::mutex> lock(mu_);
    client_fd_ = -1;
    logged_in_ = false;
    ++ended_connections_;
  }
  inbuf_.clear();
  Echo("== connection %d ended: %s", connection_no_, why);
  changed_.notify_all();
}

void GatewayPeer::SendNow(const std::vector<unsigned char>& bytes) {
  // A delayed answer can come due after its client has left; the connection number changes only
  // with the next Accept, so this check discards it.
  if (client_fd_ < 0) return;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, whose default
    // action ends the process. The socket blocks, so a client that stops reading can hold the
    // thread here.
    const ssize_t n = ::send(client_fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
  char name[24];
  // Command and sequence come from the first frame in the buffer; for a joined push, len covers
  // all its frames.
  Echo("-> %s seq=%u len=%zu", CommandName(GetU32BE(bytes.data() + 4), name, sizeof name),
       GetU32BE(bytes.data() + 8), bytes.size());
}

// TCP keeps no frame boundaries, so bytes collect until a whole frame is there. With two 30-byte
// frames arriving as 20 and 40 bytes, the first call handles none and the second handles both.
void GatewayPeer::ReadClient() {
  unsigned char buf[4096];
  const ssize_t n = ::recv(client_fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return;
    DropClient(n == 0 ? "closed by the server" : "reset", false);
    return;
  }
  inbuf_.insert(inbuf_.end(), buf, buf + n);
  // HandleFrame may drop the client, so the connection is checked before each further frame.
  while (inbuf_.size() >= static_cast<std::size_t>(kHeaderSize) && client_fd_ >= 0) {
    const std::uint32_t total = GetU32BE(inbuf_.data());
    // After a wrong length the start of the next frame cannot be found, so the connection is
    // ended.
    if (total < static_cast<std::uint32_t>(kHeaderSize) || total > kMaxFrameSize + 64) {
      Echo("!! bad frame length %u", total);
      DropClient("bad frame from the server", false);
      return;
    }
    if (inbuf_.size() < total) break;
    // The frame is copied out first, because HandleFrame may empty inbuf_ through DropClient while
    // still using the bytes.
    std::vector<unsigned char> frame(inbuf_.begin(), inbuf_.begin() + total);
    inbuf_.erase(inbuf_.begin(), inbuf_.begin() + total);
    HandleFrame(frame.data(), total);
  }
}

// Sends the answer now, holds it for answer_delay_ms, or discards it. silent discards every
// answer; drop_answers and the delay spare the login. No wake-up is needed for a held answer: this
// runs on the loop thread, which works out its timeout anew in the next round.
void GatewayPeer::Answer(std::vector<unsigned char> bytes, bool is_login) {
  int delay;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (opt_.silent || (!is_login && opt_.drop_answers)) return;
    delay = is_login ? 0 : opt_.answer_delay_ms;
    if (delay > 0) {
      pending_.push_back({SteadyMs() + delay, std::move(bytes), connection_no_});
      return;
    }
  }
  SendNow(bytes);
}

// Checks a login and builds its answer. A frame of another length than kConnectSize fails the
// check with account and time left empty.
std::vector<unsigned char> GatewayPeer::LoginAnswer(const unsigned char* f, std::uint32_t length,
                                                    std::uint32_t sequence, char* detail,
                                                    std::size_t detail_size) {
  std::string account;
  std::string stamp;
  bool auth_ok = false;
  if (length == kConnectSize) {
    // A field filled to its last byte has no ending zero, so strnlen bounds the read to the field.
    account.assign(reinterpret_cast<const char*>(f + 12),
                   ::strnlen(reinterpret_cast<const char*>(f + 12), 16));
    stamp.assign(reinterpret_cast<const char*>(f + 44),
                 ::strnlen(reinterpret_cast<const char*>(f + 44), 12));
    unsigned char expect[16];
    std::lock_guard<std::mutex> lock(mu_);
    // The expected 16 bytes are computed from the configured values and the time stamp the client
    // sent, then compared with bytes 28 to 43 of the frame.
    auth_ok = account == opt_.account &&
              LoginAuthenticator(
                  opt_.login_host.c_str(), opt_.account.c_str(), opt_.identity.c_str(),
                  static_cast<std::uint32_t>(std::strtoul(stamp.c_str(), nullptr, 10)), expect) &&
              std::memcmp(expect, f + 28, 16) == 0;
  }
  int status;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With check_login off, even a wrong authenticator gets login_status; with it on, a failed
    // check gives 3.
    status = (!opt_.check_login || auth_ok) ? opt_.login_status : 3;
    // A silent peer sends no answer, so the login does not count. A push posted from here on
    // cannot overtake the login answer, since this same thread sends both.
    if (status == 0 && !opt_.silent) {
      logged_in_ = true;
      ++accepted_logins_;
    }
  }
  std::snprintf(detail, detail_size, " account=%s time=%s authenticator=%s answer=%d",
                account.c_str(), stamp.c_str(), auth_ok ? "ok" : "WRONG", status);
  std::vector<unsigned char> answer(kConnectRespSize, 0);
  PutHeader(answer, kSmsConnectResp, sequence);
  answer[12] = static_cast<unsigned char>(status);
  return answer;
}

// Fills the message fields of pf and builds the answer to a submit or a poll.
std::vector<unsigned char> GatewayPeer::MessageAnswer(PeerFrame& pf, const unsigned char* body,
                                                      int body_len) {
  MessageBody m;
  ParseMessageBody(body, body_len, &m);
  pf.code = m.code;
  pf.number = m.number;
  pf.phone = m.phone;
  if (m.text) pf.text.assign(m.text, static_cast<std::size_t>(m.text_length));
  std::vector<unsigned char> answer;
  std::lock_guard<std::mutex> lock(mu_);
  if (pf.command == kSmsSubmit) {
    answer.assign(kAnswerSize, 0);
    PutHeader(answer, kSmsSubmitResp, pf.sequence);
    answer[12] = static_cast<unsigned char>(opt_.submit_status);
    return answer;
  }
  const unsigned char status = static_cast<unsigned char>(opt_.trans_status);
  // A message leaves the queue only when its answer is to be sent; under silent or drop_answers it
  // stays for a later poll.
  if (!trans_messages_.empty() && !opt_.silent && !opt_.drop_answers) {
    const TransMessage& msg = trans_messages_.front();
    // 54 is the 53 bytes of fields ahead of the text plus its ending zero, so the body stays
    // within kMaxBodySize.
    const std::size_t tlen = std::min<std::size_t>(msg.text_gbk.size(), kMaxBodySize - 54);
    // The text part takes at least 18 bytes: a 2-byte text gives 12 + 53 + 18 = 83 bytes, a
    // 100-byte text 12 + 53 + 101 = 166.
    answer.assign(kHeaderSize + 53 + std::max<std::size_t>(tlen + 1, 18), 0);
    answer[12] = status;
    PutU32BE(pf.number, answer.data() + 13);
    PutU32BE(msg.number, answer.data() + 17);
    PutText(answer, 21, 20, msg.received_time);
    PutText(answer, 41, 24, msg.sender_gbk);
    std::memcpy(answer.data() + 65, msg.text_gbk.data(), tlen);
    trans_messages_.pop_front();
  } else {
    answer.assign(kEmptyPollSize, 0);
    answer[12] = status;
    PutU32BE(pf.number, answer.data() + 13);
  }
  // Both branches have set the final size by now, which PutHeader writes as the length.
  PutHeader(answer, kSmsTransResp, pf.sequence);
  return answer;
}

// Relies on ReadClient having checked that length covers the header.
void GatewayPeer::HandleFrame(const unsigned char* f, std::uint32_t length) {
  PeerFrame pf;
  pf.total_length = length;
  pf.command = GetU32BE(f + 4);
  pf.sequence = GetU32BE(f + 8);
  pf.bytes.assign(f, f + length);
  pf.connection = connection_no_;
  pf.steady_ms = SteadyMs();
  const unsigned char* body = f + kHeaderSize;
  const int body_len = static_cast<int>(length) - kHeaderSize;
  if (body_len > 0) pf.status = body[0];
  char name[24];
  CommandName(pf.command, name, sizeof name);

  std::vector<unsigned char> answer;
  bool login = false;
  bool close_after = false;
  bool decode_text = false;
  char detail[1400] = "";

  switch (pf.command) {
    case kSmsConnect:
      login = true;
      answer = LoginAnswer(f, length, pf.sequence, detail, sizeof detail);
      break;
    case kSmsSubmit:
    case kSmsTrans:
      answer = MessageAnswer(pf, body, body_len);
      decode_text = true;  // after the answer: it is not needed for it
      break;
    case kSmsActiveTest:
      // A test without a body is recorded but gets no answer.
      if (body_len > 0) {
        answer.assign(kAnswerSize, 0);
        BuildActiveTestResp(answer.data(), f);
      }
      break;
    case kSmsTerminate:
      close_after = true;
      break;
    default:
      if (pf.status >= 0) std::snprintf(detail, sizeof detail, " status=%d", pf.status);
      // Frames that are not requests, such as the client's answers to pushes, are recorded without
      // a reply.
      if (IsRequestCommand(pf.command)) {
        answer.assign(kAnswerSize, 0);
        BuildGenericResp(answer.data(), f);
      }
      break;
  }
  // The answer goes out first, as a gateway sends it; decoding and bookkeeping follow.
  if (!answer.empty()) Answer(std::move(answer), login);
  if (decode_text) {
    pf.text_utf8 = GbkToUtf8(pf.text);
    if (pf.command == kSmsTrans && length == kEmptyPollSize) {
      std::snprintf(detail, sizeof detail, " (empty poll)");
    } else if (opt_.echo != nullptr) {
      std::snprintf(detail, sizeof detail, " %s=%u %s=%u dest=%s text=\"%s\"",
                    pf.command == kSmsSubmit ? "kind" : "type", pf.code,
                    pf.command == kSmsSubmit ? "ref" : "siid", pf.number, pf.phone.c_str(),
                    PrintableText(pf.text).c_str());
    }
  }
  Echo("<- %s seq=%u len=%u%s", name, pf.sequence, length, detail);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The size before push_back is the position the frame is about to take.
    untaken_[pf.command].push_back(frames_.size());
    frames_.push_back(std::move(pf));
  }
  // Notified after the answer step, so a caller woken for this frame knows an undelayed answer has
  // already been handed to the socket.
  changed_.notify_all();
  // Done last, so the terminate frame is on record by the time WaitDisconnected returns.
  if (close_after) DropClient("SMS_TERMINATE from the server", false);
}

}  // namespace kodra_sim
