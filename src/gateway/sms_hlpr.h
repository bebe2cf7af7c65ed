// CSmsHlpr: the gateway link. It carries the gateway parameters, the sequence counter, the
// outbound notice queue and the HTTP SMS interface members, and reaches the gateway through
// one transport (gateway/transport.h) chosen each time the settings load: the TCP link
// (gateway/tcp_link.h, which owns the connection, the receive thread, the send lock and the
// answer table), or the HTTP SMS interface when that is configured (mt_iPlatform 1, or -1
// when it is incomplete).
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
// begins, never earlier, and one whose acknowledgement was not sent in full (a stop, the link's
// end, a send error) is not handled at all: the gateway keeps it and delivers it again. When
// the link stops or ends while frames are held, the held frames are still handled in order
// before the receive thread finishes, except those SMS_DELIVERs, which can no longer be
// acknowledged. Replies submitted then count as refused (the receive thread never reconnects
// the link itself).
#pragma once

#include <atomic>
#include <cstdint>

#include "db/pool.h"
#include "gateway/frames.h"
#include "gateway/inbound_handler.h"
#include "gateway/resp_table.h"
#include "gateway/tcp_link.h"
#include "gateway/transport.h"
#include "httpsms/sms_interface.h"
#include "util/event.h"

// Port override applied by SetGatewayParams (the --gateway-port option); 0 = none.
void SetGatewayPortOverride(int port);
int GatewayPortOverride();

// Notices the queue hands over per day tick at most (the --notices-per-tick option, 1 to
// kMaxNoticesPerTick; values outside are clamped). 1 = one notice per tick.
inline constexpr int kMaxNoticesPerTick = 100;
void SetNoticesPerTick(int n);
int NoticesPerTick();

class CSmsHlpr : public TcpLinkSettings, public SmsHttpInterface, public InboundLink {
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
  void RequestStop() { m_link.RequestStop(); }
  bool StopRequested() const { return m_link.StopRequested(); }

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

  // True while the TCP link runs: logged in, its receive thread reading, frames may be sent.
  bool IsLinkUp() const { return m_link.IsUp(); }

  // ---- Members (read by the outbound queue, the inbound services and tests) ----
  // The gateway parameters and limits are TcpLinkSettings' (m_szHost, m_szAccount,
  // m_szGatewayId, m_iGatewayPort, m_iSendTimeoutMs, m_iRecvTimeoutMs, m_iConnectWaitMs,
  // m_iLoginWaitMs, m_iSendWaitMs, m_iIdleWaitLimit).
  std::atomic<std::int32_t> m_nSequence{0};
  std::atomic<std::int64_t> m_tLastRecv{0};

 private:
  // Declared before the link, which is made with them.
  std::atomic<LinkClockFn> m_clock{&RealClockNow};
  std::atomic<InboundHandler*> m_pInbound{nullptr};
  TcpLink m_link;  // before m_RespTable, which names its answer table

 public:
  CRespTable& m_RespTable;  // the TCP link's answer table
  // Pacing of the outbound queue. m_nPollSteps is also written by the inbound services on
  // the receive thread.
  std::atomic<int> m_nIdleSteps{0};
  std::atomic<int> m_nPollSteps{0};
  std::atomic<int> m_nLastSiid{0};
  Event m_evTickGuard{Event::Reset::kAuto, true};

 private:
  // The TCP gateway link as a transport: every operation is the link's.
  class TcpTransport final : public SmsTransport {
   public:
    explicit TcpTransport(TcpLink& link) : link_(link) {}
    int Connect() override { return link_.Connect(); }
    void Close() override { link_.Close(); }
    void KeepAlive() override { link_.KeepAlive(); }
    int SendFrame(const unsigned char* frame, int length) override {
      return link_.SendFrame(frame, length);
    }
    int HandOver(const NoticeHandOver& notice, std::int32_t sequence) override;
    int Poll(std::int32_t sequence) override;
    int Submit(SmsReplyRecord* rec) override { return link_.Submit(rec); }
    HandOverPath Path() const override { return HandOverPath::kGateway; }

   private:
    TcpLink& link_;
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
  // The tick's send time (DoTick).
  using TickSendBudget = TcpLink::SendBudget;

  SmsTransport& Transport() const { return *m_transport.load(std::memory_order_acquire); }
  // One day step of the queue on `slot`: takes one waiting notice made since `window`, hands
  // it over and marks it. True when a notice was handed over; false when none was waiting
  // (the poll is sent then if due), a statement failed or the hand-over failed.
  bool DayStep(DbSlot& slot, const SQL_TIMESTAMP_STRUCT& window, SmsTransport& transport);

  std::atomic<bool> m_bSuspended{false};

  TcpTransport m_tcpTransport{m_link};
  HttpTransport m_httpTransport{*this, true};
  HttpTransport m_httpIncomplete{*this, false};
  std::atomic<SmsTransport*> m_transport{&m_tcpTransport};
};

// The process-wide gateway link: made on first use (at the latest during static
// initialisation of the program) and never destroyed.
CSmsHlpr& SmsHlprInstance();
extern CSmsHlpr& g_SmsHlpr;
