// GatewayPeer: an SMS gateway that speaks the gateway protocol on a loopback TCP port, for the
// tests of the gateway link and the inbound services, and for the demo (kodra-gateway-sim is a
// small program around it).
//
// Public interface (kept stable; the tests and scripts/demo rely on it).
//
// What it does
//   - Listens on a loopback IPv4 address (127.0.0.0/8 only) and port (0 = pick a free one,
//     see port()). One connection at a time; a new connection replaces the old one.
//   - SMS_CONNECT: checks the account and the authenticator MD5(login host + account +
//     identity + time stamp) against PeerOptions; a wrong one is answered with status 3, a
//     right one with `login_status` (0 = accepted). check_login=false accepts any login.
//   - SMS_SUBMIT: SMS_SUBMIT_RESP (13 bytes, same sequence, status `submit_status`).
//   - SMS_TRANS (notice or empty poll): SMS_TRANS_RESP with status `trans_status` and the
//     frame's siid; 17 bytes, or 83 and more when a message was queued with
//     QueueTransMessage (carried by the next SMS_TRANS_RESP only).
//   - SMS_ACTIVE_TEST with a body byte: SMS_ACTIVE_TEST_RESP (13 bytes, same sequence).
//   - SMS_TERMINATE: closes the connection. Other requests: generic answer, status 1.
//   - Frames go out at once (TCP_NODELAY) unless `nodelay` is false.
//   - Answers other than the login answer are delayed by `answer_delay_ms` or dropped when
//     `drop_answers`; `silent` drops every answer, the login answer included.
//   - Records every received frame (PeerFrame) and, when `echo` is set, prints one decoded
//     line per frame and per connection event, flushed ("<- SMS_SUBMIT seq=.. kind=13 ..."),
//     GBK text shown as UTF-8.
//
// Threads: the peer runs one thread of its own. Every public operation is safe to call from
// any thread; the Push* operations and CloseAbruptly are carried out by the peer's thread
// shortly after the call (they return false when no connection is logged in at the call).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kodra_sim {

struct PeerOptions {
  std::string listen_address = "127.0.0.1";
  int port = 0;
  std::string account;     // expected account (as sent, lower case)
  std::string login_host;  // host text the server resolves and puts in the authenticator
  std::string identity;    // gateway identity; never printed
  bool check_login = true;
  int login_status = 0;  // status of the login answer when the login checks out
  int submit_status = 0;
  int trans_status = 0;
  int answer_delay_ms = 0;
  bool drop_answers = false;
  bool silent = false;
  bool reading = true;
  // false: the connection sends with Nagle's algorithm (no TCP_NODELAY), so a small frame
  // waits for the acknowledgement of the data before it, as some gateways send.
  bool nodelay = true;
  std::FILE* echo = nullptr;  // decoded frame lines; null = quiet
};

// One received frame with its decoded fields.
struct PeerFrame {
  std::uint32_t command = 0;
  std::uint32_t sequence = 0;
  std::uint32_t total_length = 0;
  std::vector<unsigned char> bytes;  // the whole frame
  // SMS_SUBMIT / SMS_TRANS: kind or notice type, reference or siid, destination, text (GBK).
  unsigned code = 0;
  std::uint32_t number = 0;
  std::string phone;
  std::string text;
  std::string text_utf8;
  int status = -1;             // first body byte of an answer, -1 when there is none
  int connection = 0;          // 1 for the first connection accepted, 2 for the next...
  std::int64_t steady_ms = 0;  // arrival, steady clock in milliseconds
};

class GatewayPeer {
 public:
  explicit GatewayPeer(PeerOptions options);
  ~GatewayPeer();  // Stop()
  GatewayPeer(const GatewayPeer&) = delete;
  GatewayPeer& operator=(const GatewayPeer&) = delete;

  // Binds, listens and starts the peer's thread. False with `*error` set on failure.
  bool Start(std::string* error = nullptr);
  void Stop();
  int port() const { return port_; }

  // Behaviour, changeable at any time.
  void SetLoginStatus(int status);
  void SetSubmitStatus(int status);
  void SetTransStatus(int status);
  void SetAnswerDelayMs(int ms);
  void SetDropAnswers(bool drop);
  void SetSilent(bool silent);
  void SetReading(bool reading);

  // Queues an inbound message for the next SMS_TRANS_RESP. Texts in UTF-8 (sent as GBK);
  // an empty received time means "now" in local time ("YYYY-MM-DD hh:mm:ss").
  void QueueTransMessage(const std::string& sender, const std::string& text,
                         std::uint32_t number = 1, const std::string& received_time = "");
  // Pushes an SMS_DELIVER (sender and text in UTF-8, sent as GBK). `*sequence` gets its number.
  bool PushDeliver(const std::string& sender, const std::string& text, unsigned code = 0,
                   std::uint32_t number = 0, std::uint32_t* sequence = nullptr);
  // Pushes several SMS_DELIVERs (sender, text) in one write, so that they arrive together.
  // `*sequences` gets their numbers in order.
  bool PushDelivers(const std::vector<std::pair<std::string, std::string>>& messages,
                    std::vector<std::uint32_t>* sequences = nullptr);
  // Pushes an SMS_ACTIVE_TEST with `body_bytes` (0 or 1) reserved bytes.
  bool PushActiveTest(int body_bytes = 1, std::uint32_t* sequence = nullptr);
  bool PushTerminate();
  // Sends a header whose total length (5000) breaks the framing rules.
  bool PushBadLength();
  bool PushRaw(const std::vector<unsigned char>& bytes);
  // Resets the connection (no SMS_TERMINATE).
  bool CloseAbruptly();

  // Takes the oldest received frame of `command` not taken before, waiting at most
  // `timeout_ms`. False on time-out.
  bool WaitFrame(std::uint32_t command, int timeout_ms, PeerFrame* out = nullptr);
  // Frames of `command` received so far (taken or not).
  int Count(std::uint32_t command) const;
  std::vector<PeerFrame> Frames() const;
  void ClearFrames();
  // Waits until a logged-in connection exists / no connection exists.
  bool WaitLoggedIn(int timeout_ms);
  bool WaitDisconnected(int timeout_ms);
  bool LoggedIn() const;
  int AcceptedLogins() const;
  // Connections that ended (closed by the server, by the peer or reset).
  int EndedConnections() const;

 private:
  struct Pending {
    std::int64_t due_ms;
    std::vector<unsigned char> bytes;
    int connection;
  };
  struct Action {
    enum Kind { kSend, kClose } kind;
    std::vector<unsigned char> bytes;
  };
  struct TransMessage {
    std::string sender_gbk, text_gbk, received_time;
    std::uint32_t number;
  };

  // An SMS_DELIVER frame with the next sequence number.
  std::vector<unsigned char> DeliverFrame(const std::string& sender, const std::string& text,
                                          unsigned code, std::uint32_t number,
                                          std::uint32_t* sequence);
  void Loop();
  void Accept();
  void ReadClient();
  void HandleFrame(const unsigned char* frame, std::uint32_t length);
  // The login answer (status by the login check) and its echo detail.
  std::vector<unsigned char> LoginAnswer(const unsigned char* frame, std::uint32_t length,
                                         std::uint32_t sequence, char* detail,
                                         std::size_t detail_size);
  // Decodes an SMS_SUBMIT or SMS_TRANS into `pf` and builds its answer.
  std::vector<unsigned char> MessageAnswer(PeerFrame& pf, const unsigned char* body, int body_len);
  void Answer(std::vector<unsigned char> bytes, bool is_login);
  void SendNow(const std::vector<unsigned char>& bytes);
  void DropClient(const char* why, bool reset);
  bool Post(Action action);
  void Echo(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  std::uint32_t NextSeq();

  PeerOptions opt_;  // behaviour fields guarded by mu_
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;

  mutable std::mutex mu_;  // guards everything below and the behaviour fields of opt_
  std::condition_variable changed_;
  bool stop_ = false;
  int client_fd_ = -1;  // written by the peer's thread only (under mu_)
  int connection_no_ = 0;
  bool logged_in_ = false;
  int accepted_logins_ = 0;
  int ended_connections_ = 0;
  std::uint32_t seq_ = 5000;
  std::vector<PeerFrame> frames_;
  // Per command, the indexes into frames_ of the frames WaitFrame has not taken yet, oldest
  // first.
  std::map<std::uint32_t, std::deque<std::size_t>> untaken_;
  std::deque<TransMessage> trans_messages_;
  std::vector<Pending> pending_;
  std::deque<Action> actions_;
  std::vector<unsigned char> inbuf_;  // peer's thread only
};

// GBK <-> UTF-8 through iconv ("CP936"); an unconvertible input comes back unchanged.
std::string Utf8ToGbk(const std::string& utf8);
std::string GbkToUtf8(const std::string& gbk);

}  // namespace kodra_sim
