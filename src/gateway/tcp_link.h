// TcpLink: the TCP connection to the SMS gateway. It connects and logs in, runs the receive
// thread, sends whole frames under one send lock, submits replies and waits for their answers
// (the answer table CRespTable), and holds the frames that arrive while a reply waits on the
// receive thread. CSmsHlpr owns one and reaches the gateway through it; the link knows nothing
// of CSmsHlpr: it is made with the words it reads and writes (TcpLinkWiring).
//
// Internal to src/gateway. Threads:
//   - main-loop thread: SetParams, Connect, Close, KeepAlive, SendFrame (the outbound queue);
//   - receive thread (one per login): reads frames, has the InboundHandler keep each
//     SMS_DELIVER as it is read and mark it just before it acknowledges it, answers
//     keep-alives, and calls the InboundHandler, which may Submit on that same thread;
//   - Submit, SendFrame, ExpireAnswers, RequestStop, IsUp are safe to call from any thread.
//
// One connection, one state. Each login makes one connection record with its socket and
// receive thread; its state moves only forward, by named transitions:
//
//   login accepted --> running --AskStop--> stopping
//                         |                    |
//                         +------Break---------+--> ending --Finish--> ended
//
//   running   the receive thread reads; frames may be sent ("*** Begin CSmsHlpr::ThreadFunc ***")
//   stopping  a stop was asked (Close, the idle limit): the receive loop leaves at its next
//             look; no new frame is sent
//   ending    the receive loop has left, or the stream broke (a frame cut short: "Send to:...
//             cut after ...: the link ends"); the held frames are handled with every send
//             refused, then SMS_TERMINATE goes out unless the peer closed the stream
//   ended     the socket is shut, m_tLastRecv 0 ("*** End CSmsHlpr::ThreadFunc ***")
//
// Beside the state, "peer closed" records that the gateway closed or reset the stream (no
// SMS_TERMINATE is sent then). A receive thread that ends late never touches the connection
// of a later Connect.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "gateway/frames.h"
#include "gateway/inbound_handler.h"
#include "gateway/resp_table.h"
#include "http/socket.h"
#include "util/thread_annotations.h"

// "Now" in seconds since 1970 (UTC). Local time is derived from it with localtime_r, so TZ
// decides day and night. The default is the real clock.
using LinkClockFn = std::int64_t (*)();
std::int64_t RealClockNow();

// The login wait: how long DoConnect waits for the gateway's answer to its login, which the
// main loop's tick can spend in it (the service's watchdog allows for it).
inline constexpr int kLoginWaitMs = 180000;

// The gateway parameters and the limits the link works with. CSmsHlpr carries them as its
// own members. The parameters are written by TcpLink::SetParams (under the link's connect
// lock); the limits are set before a connect (tests shorten them) and read by the link.
struct TcpLinkSettings {
  char m_szHost[32] = {};
  char m_szAccount[16] = {};
  char m_szGatewayId[16] = {};  // never written to the log
  int m_iGatewayPort = 0;
  int m_iSendTimeoutMs = 6000;        // socket send time-out
  int m_iRecvTimeoutMs = 6000;        // socket receive time-out
  int m_iConnectWaitMs = 60000;       // wait for the TCP connection
  int m_iLoginWaitMs = kLoginWaitMs;  // wait for the login answer
  int m_iSendWaitMs = 60000;          // wait for the send lock / for writability
  int m_iIdleWaitLimit = 200;         // empty 500 ms waits after which the receive thread ends
};

// The state of one connection (see the diagram above).
enum class LinkState { kRunning, kStopping, kEnding, kEnded };

// What a link is made with. Every pointer must outlive the link.
struct TcpLinkWiring {
  TcpLinkSettings* settings = nullptr;
  std::atomic<std::int32_t>* sequence = nullptr;   // the sequence counter (NextSequence)
  std::atomic<std::int64_t>* last_recv = nullptr;  // time of the last received data
  const std::atomic<LinkClockFn>* clock = nullptr;
  const std::atomic<InboundHandler*>* inbound = nullptr;  // may hold null
  // Called on the receive thread for every SMS_ACTIVE_TEST_RESP with the received header
  // bytes, their count, the command and the sequence (the keep-alive trace). May be empty.
  std::function<void(const unsigned char*, int, std::uint32_t, std::uint32_t)> keep_alive_answered;
};

class TcpLink {
 public:
  explicit TcpLink(const TcpLinkWiring& wiring);
  ~TcpLink();  // closes a running connection and joins every receive thread
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  // Copies host, account and identity (cut to 31, 15 and 15 bytes) and the port into the
  // settings. Unless a connection runs, also sets the sequence counter to its start value for
  // the local time now; the answer table keeps 4 bytes per answer. Never while a connect
  // reads the parameters.
  void SetParams(const char* host, const char* account, const char* identity, int port)
      EXCLUDES(connect_mu_);

  // The service is stopping: a connect, login or send wait in progress ends at once, and no
  // later connect is attempted. Permanent. Any thread.
  void RequestStop();
  bool StopRequested() const { return stop_requested_.load(); }

  // Connects and logs in; starts the receive thread. 1 = logged in, 0 = failed (the socket
  // is closed; the failure's lines are logged). Closes an earlier connection first.
  int Connect() EXCLUDES(connect_mu_);
  // How Close ends a connection: kQuiet shuts the sending direction first (the gateway sees
  // the end of the stream, the SMS_TERMINATE of the ending thread does not reach it);
  // kFarewell lets the ending thread send SMS_TERMINATE (standby).
  enum class CloseMode { kQuiet, kFarewell };
  // Ends the connection and its receive thread (waits at most 5 s for the thread; a thread
  // still busy then has its socket shut and is joined later). Nothing without a connection.
  void Close(CloseMode mode = CloseMode::kQuiet) EXCLUDES(connect_mu_);
  // Sends one SMS_ACTIVE_TEST and logs "...DoActive...".
  void KeepAlive();
  // Sends a whole frame under the send lock within one send time limit (m_iSendWaitMs, and
  // the tick's SendBudget on its thread). 1 = sent, 0 = not. Without a running connection it
  // connects first, except on a receive thread, which never connects. A frame cut short ends
  // the link (`*cut`, when given, is set true then); a send that could not start leaves it as
  // it is.
  int SendFrame(const unsigned char* frame, int length, bool* cut = nullptr);
  // Submits a reply whose sequence number is in rec->iSeq: sends the SMS_SUBMIT and waits up
  // to five rounds of 300 ms for its answer, each round ending as soon as the answer is
  // stored. 1 = accepted, or no answer in time; 0 = not sent or refused. On the receive thread
  // the link keeps reading while it waits (frames other than answers and keep-alives are held
  // and handled after the current message).
  int Submit(SmsReplyRecord* rec);
  // Drops every stored answer older than `seconds`.
  void ExpireAnswers(int seconds);

  // True while a connection is running (logged in, receive thread reading, sends allowed).
  bool IsUp() const EXCLUDES(conn_mu_);
  CRespTable& Answers() { return answers_; }

  // While it lives, sends made on this thread end by one send time limit from its start (the
  // tick: the main loop is never held longer than that per tick by sending).
  class SendBudget {
   public:
    explicit SendBudget(int limit_ms);
    ~SendBudget();
    SendBudget(const SendBudget&) = delete;
    SendBudget& operator=(const SendBudget&) = delete;
  };

 private:
  struct Connection;  // one connection and its receive thread (tcp_link.cpp)
  enum class ReadResult { kFrame, kSkip, kEnd };
  enum class LoginRead { kComplete, kClosed, kTimedOut, kStopped };

  std::int64_t Now() const { return wiring_.clock->load()(); }
  std::int32_t NextSequence() { return ::NextSequence(*wiring_.sequence); }
  std::shared_ptr<Connection> CurrentConnection() const EXCLUDES(conn_mu_);
  // The connection whose receive thread the caller is (the current one or one that outlived
  // Close), or null on any other thread.
  std::shared_ptr<Connection> ReaderConnection() const EXCLUDES(conn_mu_);
  std::shared_ptr<Connection> ReaderConnectionLocked() const REQUIRES(conn_mu_);

  int ConnectLocked() REQUIRES(connect_mu_);
  void CloseLocked(CloseMode mode) REQUIRES(connect_mu_);
  // Opens the TCP connection (steps up to "Connect to:... ok!"); false when it failed (the
  // failure's lines are logged).
  bool OpenConnection(kodra_http::Socket* socket);
  // Sends the login frame and reads its answer; true when the gateway accepted it.
  bool LogIn(int fd, std::int64_t login_time, std::int64_t attempt_start_ms);
  // Reads the login answer (header, then the status byte when the length is right) into
  // `answer` (16 bytes); `*got` = bytes read.
  LoginRead ReadLoginAnswer(int fd, std::int64_t attempt_start_ms, unsigned char* answer, int* got);
  // True for an accepted login; otherwise logs why the login failed.
  static bool LoginAnswerAccepted(const unsigned char* answer, int got, LoginRead end);
  // Starts the receive thread on a logged-in socket; false when it cannot be started.
  bool StartReceiveThread(kodra_http::Socket socket) REQUIRES(connect_mu_);

  // Sends a whole frame on `conn` while it runs. 1 = sent, 0 = not (`*cut` as SendFrame's).
  int SendOnConnection(Connection& conn, const unsigned char* frame, int length,
                       bool* cut = nullptr);
  // Writes the frame from `*sent` on until `deadline_ms`: 0, or the errno value that stopped
  // it (ETIMEDOUT at the limit, ECANCELED on a stop request).
  int Transmit(Connection& conn, const unsigned char* frame, int length, std::int64_t deadline_ms,
               int* sent);

  void ThreadFunc(std::shared_ptr<Connection> conn);
  // Waits in 500 ms slices, reads and handles frames while the connection runs.
  void ReceiveLoop(Connection& conn);
  // Takes one frame by the framing rules from the bytes received, receiving more as needed,
  // into `buf` (at least kMaxFrameSize bytes) and stamps the last receive time. kEnd: the link
  // ends (the connection is broken).
  ReadResult ReadFrame(Connection& conn, unsigned char* buf, FrameHeader* header, int* body_length);
  // Checks the socket's poll events; false (and the connection broken) when the link ends.
  bool SocketEventsOk(Connection& conn, short revents);
  // Reads the frames that arrived together into conn.batch: one frame by the framing rules
  // (receiving what the socket has), then each further frame already whole among the bytes
  // received (at most 64). False when the link ends at the first frame.
  bool ReadBatch(Connection& conn);
  // Appends a frame just read to the held frames; an SMS_DELIVER is offered to the inbound
  // handler to keep (KeepDelivered) first, and what it kept goes with the frame.
  void Hold(Connection& conn, const unsigned char* frame, int length);
  // Acts on one received frame (the table of the receive thread) and logs its line. `kept`:
  // what the inbound handler kept of an SMS_DELIVER (0 for none, and for other frames).
  void HandleFrame(Connection& conn, const unsigned char* frame, const FrameHeader& header,
                   int body_length, std::uint64_t kept);
  // Hands the held frames to HandleFrame in arrival order, also those that their handlers
  // hold in turn. Receive thread only, between two messages.
  void DrainHeld(Connection& conn);
  // Reads frames on the receive thread while a submit waits, until `deadline_ms` (steady
  // clock) or the answer to `sequence` is stored or the connection no longer runs.
  void PumpWhileWaiting(Connection& conn, std::int64_t deadline_ms, std::int32_t sequence);
  // Stores an SMS_SUBMIT_RESP; a full table first drops answers older than 10 s, then, when
  // all are younger, the oldest one.
  void StoreAnswer(std::int32_t sequence, const unsigned char* body, int body_length);
  // The receive thread's end steps: ending, held frames handled, SMS_TERMINATE unless the
  // peer closed the stream, socket shut down, last receive time 0 (for the current
  // connection), ended, waiters released.
  void EndLink(Connection& conn) EXCLUDES(conn_mu_);

  const TcpLinkWiring wiring_;
  TcpLinkSettings& settings_;
  CRespTable answers_;
  const int stop_fd_;  // eventfd, readable once a stop was requested; owned
  std::atomic<bool> stop_requested_{false};

  Mutex connect_mu_;                            // serialises connecting and closing
  std::thread thread_ GUARDED_BY(connect_mu_);  // receive thread of the current connection
  // Receive threads that outlived Close's wait, joined at destruction.
  std::vector<std::thread> late_threads_ GUARDED_BY(connect_mu_);

  mutable Mutex conn_mu_;
  std::shared_ptr<Connection> conn_ GUARDED_BY(conn_mu_);  // current connection, or null
  // The connections of the late threads, until their threads have ended.
  std::vector<std::shared_ptr<Connection>> late_conns_ GUARDED_BY(conn_mu_);
};
