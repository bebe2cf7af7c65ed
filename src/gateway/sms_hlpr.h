// CSmsHlpr: the gateway link. It owns the TCP connection to the SMS gateway, logs in, runs the
// receive thread, sends frames under one send lock, keeps the connection alive, submits
// replies and runs the outbound notice queue. Messages go out through one transport
// (gateway/transport.h) chosen each time the settings load: the TCP connection, or the HTTP
// SMS interface when that is configured (mt_iPlatform 1, or -1 when it is incomplete).
//
// Public interface. One process-wide object, g_SmsHlpr. Threads:
//   - main-loop thread: SetGatewayParams, DoConnect, DoClose, DoActive, DoTick/DoQueue, DoSend;
//   - receive thread (started by every successful login): reads frames, answers keep-alives,
//     and calls the InboundHandler, which may call DoSubmit on that same thread;
//   - DoSubmit, DoSend, ExpireAnswers, NextSequence are safe to call from any thread.
//
// Lifetime: the process-wide link (g_SmsHlpr) is never destroyed, so a receive thread that
// outlives the exit step's DoClose may still log and touch the link while the process ends.
//
// Submits on the receive thread keep the link reading: while a DoSubmit there waits for its
// SMS_SUBMIT_RESP, answers to submits are stored (and wake it at once), keep-alives are
// answered, and every other frame is held in arrival order and handled once the current
// message has been handled to its end. Every SMS_DELIVER is acknowledged when its handling
// begins, never earlier. When the link ends while frames are held, the held frames are still
// handled in order before the receive thread finishes, except SMS_DELIVERs, which can no
// longer be acknowledged: the gateway keeps them and delivers them again on the next
// connection. Replies submitted then count as refused (the receive thread never reconnects
// the link itself).
//
// Each connection lives in its own record with its socket and receive thread: a receive
// thread that ends late never touches the connection of a later DoConnect.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "gateway/frames.h"
#include "gateway/inbound_handler.h"
#include "gateway/transport.h"
#include "http/socket.h"
#include "httpsms/sms_interface.h"
#include "util/event.h"
#include "util/thread_annotations.h"

// "Now" in seconds since 1970 (UTC). Local time is derived from it with localtime_r, so TZ
// decides day and night. The default is the real clock.
using LinkClockFn = std::int64_t (*)();
std::int64_t RealClockNow();

// Port override applied by SetGatewayParams (the --gateway-port option); 0 = none.
void SetGatewayPortOverride(int port);
int GatewayPortOverride();

// Notices the queue hands over per day tick at most (the --notices-per-tick option, 1 to
// kMaxNoticesPerTick; values outside are clamped). 1 = one notice per tick.
inline constexpr int kMaxNoticesPerTick = 100;

// The login wait: how long DoConnect waits for the gateway's answer to its login, which the
// main loop's tick can spend in it (the service's watchdog allows for it).
inline constexpr int kLoginWaitMs = 180000;
void SetNoticesPerTick(int n);
int NoticesPerTick();

// CRespTable: the answers to SMS_SUBMIT waiting for their submitter. 200 entries allocated
// with the table, kept as a list in the order of storing. Safe to call from any thread; one
// mutex guards the whole table.
class CRespTable {
 public:
  static constexpr int kEntries = 200;
  static constexpr int kMaxData = 12;

  CRespTable();
  CRespTable(const CRespTable&) = delete;
  CRespTable& operator=(const CRespTable&) = delete;

  // Bytes of answer body kept per entry: accepts 1 to 12, ignores other values.
  void SetDataSize(int n) EXCLUDES(mu_);
  int DataSize() const EXCLUDES(mu_);
  // Stores an answer (kMaxData bytes are read from `data`) stamped `now`. Returns 1, or 0 when
  // the table is full. A sequence number of 0 is not stored (returns 1).
  int Put(std::int32_t sequence, const unsigned char* data, unsigned char status, std::int64_t now)
      EXCLUDES(mu_);
  // Takes the first answer with `sequence`: 1 found (data and status copied out), 0 not.
  int TakeBySeq(std::int32_t sequence, unsigned char* data, unsigned char* status) EXCLUDES(mu_);
  // Takes the first answer stored before `time`: 1 found, 0 not.
  int TakeOlderThan(std::int64_t time, std::int32_t* sequence, unsigned char* data,
                    unsigned char* status) EXCLUDES(mu_);
  // Waits at most `timeout_ms` until an answer with `sequence` is stored (not taken); 0 only
  // looks. Returns true when it is there.
  bool WaitFor(std::int32_t sequence, int timeout_ms) EXCLUDES(mu_);
  int Count() const EXCLUDES(mu_);

 private:
  struct Entry {
    std::int32_t sequence = 0;  // 0: free
    unsigned char status = 0;
    int prev = -1;
    int next = -1;
    int index = 0;
    std::int64_t stored = 0;
    unsigned char data[kMaxData] = {};
  };
  void UnlinkLocked(Entry& e) REQUIRES(mu_);
  bool HasLocked(std::int32_t sequence) const REQUIRES(mu_);

  mutable Mutex mu_;
  CondVar stored_;  // notified when an answer is stored
  int data_size_ GUARDED_BY(mu_) = kMaxData;
  int head_ GUARDED_BY(mu_) = -1;
  int tail_ GUARDED_BY(mu_) = -1;
  int count_ GUARDED_BY(mu_) = 0;
  Entry entries_[kEntries] GUARDED_BY(mu_);
};

struct LinkConnection;  // one connection and its receive thread (sms_hlpr.cpp)

class CSmsHlpr : public SmsHttpInterface, public InboundLink {
 public:
  CSmsHlpr();
  ~CSmsHlpr() override;  // ends a running connection, then ExpireAnswers(0)

  // Copies host, account and identity (cut to 31, 15 and 15 bytes) and the port (or the
  // --gateway-port override), sets the sequence counter to its start value and the answer
  // table's data size to 4. Main-loop thread. ConnectDatabase calls it again after every
  // database reconnect, possibly while the link runs: the running link is then left alone
  // (the sequence counter keeps counting; changed parameters take effect at the next
  // connect).
  void SetGatewayParams(const char* host, const char* account, const char* identity, int port);

  // The service is stopping (any thread, e.g. a signal's stop handler through the
  // application): a connect or login wait in progress ends at once, so do the waits of a
  // send, and no later connect is attempted. Permanent for this object.
  void RequestStop();
  bool StopRequested() const { return m_bStopRequested.load(); }

  // Standby: ends the gateway link (its receive thread sends SMS_TERMINATE when the
  // connection still works) and makes DoConnect, DoSend, DoSubmit, DoActive and DoTick do
  // nothing (connects and sends report 0) until Resume. Main-loop thread.
  void Suspend();
  void Resume();
  bool Suspended() const { return m_bSuspended.load(); }

  // The database is connected again: the statements that failed while it was away left the
  // queue pacing as if no notice were waiting, so the next tick looks for one at once.
  // Main-loop thread.
  void RestartQueuePacing() { m_nIdleSteps.store(0); }

  // Loads the HTTP SMS interface's settings text (see SmsHttpInterface) and chooses the
  // transport that follows from it (SelectTransport). Main-loop thread.
  void LoadSmsInterfaceSettings(const char* text);
  // Chooses the transport from mt_iPlatform: 0 the TCP gateway link, 1 the HTTP SMS
  // interface, -1 the HTTP SMS interface that reports every connect as failed. A TCP link that
  // runs when another transport is chosen is left to end on its own.
  void SelectTransport();

  // Connects and logs in; starts the receive thread. 1 = logged in (or the HTTP interface is
  // in use: nothing is done), 0 = failed (the socket is closed; mt_iPlatform -1 fails without
  // a log line). Closes an earlier connection first. Serialised with DoClose.
  int DoConnect();
  // Ends the connection and its receive thread (waits at most 5 s for the thread). Does
  // nothing in HTTP mode or without a running connection.
  void DoClose();
  // Sends one SMS_ACTIVE_TEST through DoSend and logs "...DoActive...". TCP mode only.
  void DoActive();
  // Sends a whole frame under the send lock. 1 = sent (or, in HTTP mode, frames above 50
  // bytes handed to SendViaHttpInterface with its result), 0 = not sent. Without a connection
  // it tries one DoConnect, except on the receive thread, which never reconnects. Gives up
  // after m_iSendWaitMs without the lock or without the socket becoming writable.
  int DoSend(const unsigned char* frame, int length);
  // Submits a reply: builds the SMS_SUBMIT (writing the sequence into rec->iSeq), sends it and
  // waits up to five rounds of 300 ms for its answer, each round ending as soon as the answer
  // is stored. 1 = accepted, or no answer in time, or HTTP mode; 0 = not sent or refused
  // (status other than 0).
  int DoSubmit(SmsReplyRecord* rec);
  // Drops every stored answer older than `seconds` (only the TCP link stores answers).
  void ExpireAnswers(int seconds);

  // InboundLink: the inbound services' way back to the link (receive thread).
  int SubmitReply(SmsReplyRecord* rec) override { return DoSubmit(rec); }
  void ReportConfirmation(bool with_message) override { m_nPollSteps.store(with_message ? 0 : 1); }

  // Per-tick step of the outbound queue (main-loop thread): one notice, a poll or link
  // maintenance.
  void DoTick();
  // One queue step (called by DoTick): the day step hands over waiting notices of the last
  // 24 hours, up to NoticesPerTick() of them, stopping at the first step that hands none
  // over; the night step (22:00 to 07:59) polls once.
  void DoQueue();
  // Writes the trace row of a keep-alive answer (receive thread).
  void TraceActiveTestResp(const unsigned char* header, int count, std::uint32_t command,
                           std::uint32_t sequence);

  // The handler of received messages; may be null (messages are then only acknowledged).
  // Set before DoConnect; read by the receive thread.
  void SetInboundHandler(InboundHandler* handler) { m_pInbound.store(handler); }

  std::int32_t NextSequence() { return ::NextSequence(m_nSequence); }

  // The clock seam; safe to change at any time.
  void SetClock(LinkClockFn now) { m_clock.store(now ? now : &RealClockNow); }
  std::int64_t Now() const { return m_clock.load()(); }

  // True while a receive thread runs on a connection that can still send.
  bool IsLinkUp() const;

  // ---- Members (read by the outbound queue, the inbound services and tests) ----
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
  std::atomic<std::int32_t> m_nSequence{0};
  std::atomic<std::int64_t> m_tLastRecv{0};
  CRespTable m_RespTable;
  int m_nPhoneBase = 0;
  // Pacing of the outbound queue. m_nPollSteps is also written by the inbound services on
  // the receive thread.
  std::atomic<int> m_nIdleSteps{0};
  std::atomic<int> m_nPollSteps{0};
  std::atomic<int> m_nLastSiid{0};
  Event m_evTickGuard{Event::Reset::kAuto, true};

 private:
  friend struct LinkConnection;
  enum class ReadResult { kFrame, kSkip, kEnd };

  // The TCP gateway link as a transport; its operations are the link's own below.
  class TcpTransport final : public SmsTransport {
   public:
    explicit TcpTransport(CSmsHlpr& link) : link_(link) {}
    int Connect() override;
    void Close() override;
    void KeepAlive() override;
    int SendFrame(const unsigned char* frame, int length) override;
    int HandOver(const NoticeHandOver& notice, std::int32_t sequence) override;
    int Poll(std::int32_t sequence) override;
    int Submit(SmsReplyRecord* rec) override;
    HandOverPath Path() const override { return HandOverPath::kGateway; }

   private:
    CSmsHlpr& link_;
  };
  // The HTTP SMS interface as a transport: every message with a text goes to
  // SendViaHttpInterface; there is no connection to make, keep or close. `ready` false: the
  // interface is incomplete and every connect fails.
  class HttpTransport final : public SmsTransport {
   public:
    HttpTransport(CSmsHlpr& link, bool ready) : link_(link), ready_(ready) {}
    int Connect() override { return ready_ ? 1 : 0; }
    void Close() override {}
    void KeepAlive() override {}
    int SendFrame(const unsigned char* frame, int length) override;
    int HandOver(const NoticeHandOver& notice, std::int32_t sequence) override;
    int Poll(std::int32_t) override { return 0; }
    int Submit(SmsReplyRecord* rec) override;
    HandOverPath Path() const override {
      return link_.UsesCloudApi() ? HandOverPath::kCloud : HandOverPath::kFormPost;
    }

   private:
    CSmsHlpr& link_;
    const bool ready_;
  };

  SmsTransport& Transport() const { return *m_transport.load(std::memory_order_acquire); }
  // One day step of the queue on `slot`: takes one waiting notice made since `window`, hands
  // it over and marks it. True when a notice was handed over; false when none was waiting
  // (the poll is sent then if due), a statement failed or the hand-over failed.
  bool DayStep(DbSlot& slot, const SQL_TIMESTAMP_STRUCT& window, SmsTransport& transport);

  std::shared_ptr<LinkConnection> CurrentConnection() const EXCLUDES(m_connMu);
  // The TCP link's operations.
  int ConnectGateway() EXCLUDES(m_connectMu);
  void CloseGateway() EXCLUDES(m_connectMu);
  void KeepAliveGateway();
  // `cut`, when given, is set to whether part of the frame went out and the link ended.
  int SendFrameGateway(const unsigned char* frame, int length, bool* cut = nullptr);
  int SubmitGateway(SmsReplyRecord* rec);
  // DoConnect's steps on the TCP link, under m_connectMu.
  int DoConnectLocked() REQUIRES(m_connectMu);
  // `farewell`: end the link with SMS_TERMINATE (standby) instead of only closing the
  // sending direction first (DoClose).
  void DoCloseLocked(bool farewell = false) REQUIRES(m_connectMu);
  // Opens the TCP connection (steps up to "Connect to:... ok!"); false when it failed (the
  // failure's lines are logged).
  bool OpenConnection(kodra_http::Socket* socket);
  // Sends the login frame and reads its answer; true when the gateway accepted it.
  bool LogIn(int fd, std::int64_t login_time, std::int64_t attempt_start_ms);
  enum class LoginRead { kComplete, kClosed, kTimedOut, kStopped };
  // Reads the login answer (header, then the status byte when the length is right) into
  // `answer` (16 bytes); `*got` = bytes read.
  LoginRead ReadLoginAnswer(int fd, std::int64_t attempt_start_ms, unsigned char* answer, int* got);
  // True for an accepted login; otherwise logs why the login failed.
  static bool LoginAnswerAccepted(const unsigned char* answer, int got, LoginRead end);
  // Starts the receive thread on a logged-in socket; false when it cannot be started.
  bool StartReceiveThread(kodra_http::Socket socket) REQUIRES(m_connectMu);
  // Sends a whole frame under the connection's send lock within one send time limit. A frame
  // cut short by the limit (or by an error) ends the link; a send that could not start
  // leaves it as it is.
  int SendOnConnection(LinkConnection& conn, const unsigned char* frame, int length,
                       bool* cut = nullptr);
  // Writes the frame from `*sent` on until `deadline_ms`: 0, or the errno value that stopped
  // it (ETIMEDOUT at the limit, ECANCELED on a stop request).
  int Transmit(LinkConnection& conn, const unsigned char* frame, int length,
               std::int64_t deadline_ms, int* sent);
  // While it lives, sends made on this thread end by one send time limit from its start
  // (DoTick: the main loop is never held longer than that per tick by sending).
  class TickSendBudget {
   public:
    explicit TickSendBudget(int limit_ms);
    ~TickSendBudget();
    TickSendBudget(const TickSendBudget&) = delete;
    TickSendBudget& operator=(const TickSendBudget&) = delete;
  };
  void ThreadFunc(std::shared_ptr<LinkConnection> conn);
  // The receive loop of ThreadFunc: waits in 500 ms slices, reads and handles frames until
  // a stop request, a closed or broken stream, or the idle limit.
  void ReceiveLoop(LinkConnection& conn);
  // Reads one frame by the framing rules into `buf` (at least kMaxFrameSize bytes) and
  // stamps m_tLastRecv. kEnd: the link ends (a closed stream marks the connection closed).
  ReadResult ReadFrame(LinkConnection& conn, unsigned char* buf, FrameHeader* header,
                       int* body_length);
  // Checks the socket's poll events; false (and the connection marked) when the link ends.
  bool SocketEventsOk(LinkConnection& conn, short revents);
  // Acts on one received frame (the table of the receive thread) and logs its line.
  void HandleFrame(const unsigned char* frame, const FrameHeader& header, int body_length);
  // Hands the held frames to HandleFrame in arrival order, also those that their handlers
  // hold in turn. Receive thread only, between two messages.
  void DrainHeld(LinkConnection& conn);
  // Reads frames on the receive thread while a submit waits, until `deadline_ms` (steady
  // clock) or the answer to `sequence` is stored or the link ends.
  void PumpWhileWaiting(LinkConnection& conn, std::int64_t deadline_ms, std::int32_t sequence);
  // Stores an SMS_SUBMIT_RESP; a full table first drops answers older than 10 s, then, when
  // all are younger, the oldest one.
  void StoreAnswer(std::int32_t sequence, const unsigned char* body, int body_length);
  // The receive thread's end steps: held messages handled, SMS_TERMINATE unless the gateway
  // closed the stream, socket shut down, m_tLastRecv 0, waiters released.
  void EndLink(LinkConnection& conn) EXCLUDES(m_connMu);

  std::atomic<LinkClockFn> m_clock{&RealClockNow};
  const int m_stopFd;  // eventfd, readable once a stop was requested; owned
  std::atomic<bool> m_bStopRequested{false};
  std::atomic<bool> m_bSuspended{false};
  std::atomic<InboundHandler*> m_pInbound{nullptr};

  TcpTransport m_tcpTransport{*this};
  HttpTransport m_httpTransport{*this, true};
  HttpTransport m_httpIncomplete{*this, false};
  std::atomic<SmsTransport*> m_transport{&m_tcpTransport};

  Mutex m_connectMu;                              // serialises connecting and closing the TCP link
  std::thread m_hThread GUARDED_BY(m_connectMu);  // receive thread of the current connection
  // Threads that outlived DoClose's wait.
  std::vector<std::thread> m_stragglers GUARDED_BY(m_connectMu);

  mutable Mutex m_connMu;
  std::shared_ptr<LinkConnection> m_conn GUARDED_BY(m_connMu);  // current connection, or null
};

// The process-wide gateway link: made on first use (at the latest during static
// initialisation of the program) and never destroyed.
CSmsHlpr& SmsHlprInstance();
extern CSmsHlpr& g_SmsHlpr;
