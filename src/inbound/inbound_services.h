// The inbound SMS services: every message a handset sends to the service's number, pushed by
// the gateway as SMS_DELIVER or carried in an SMS_TRANS_RESP, is recorded in the database and
// dispatched by its first character: "?" waybill query, "!" courier sign-off or exception
// report, "," courier command on a telephone order. Replies go back through the link
// (InboundLink::SubmitReply) and are recorded too. Gateway confirmations of handed-over notices are
// recorded here as well.
//
// Public interface. One object per link; the application wires it with
// link.SetInboundHandler(&services). The link hands over parsed frame bodies (gateway/frames.h)
// and is asked back only through InboundLink. Threads: OnDeliver, OnTransResp, DispatchCommand,
// DoReply, DoQuery, DoSignOff and DoPhoneCommand run on the link's receive thread (tests may
// call them from one thread of their own while no link runs); DrainSpool and
// ReplayConfirmations run on the main-loop thread and then handle spooled entries there, one
// thread at a time with the receive thread. RefreshPhoneBase runs on the main-loop thread;
// m_nPhoneBase is atomic. The services' own lane (util/work_lane.h) looks a waybill query up
// while its message is recorded, and records the replies sent, in the order they went out,
// while the handling thread goes on. Nothing here throws.
//
// No message and no confirmation is lost to the database. The link keeps every SMS_DELIVER in
// the inbound spool (inbound_spool.h, beside the service log) before it is acknowledged
// (KeepDelivered as it is read, Acknowledging once it is on disk); the entry leaves the spool only
// after cp_sms_receive_add succeeded, or when its acknowledgement could not be sent
// (Unacknowledged: the gateway delivers it again). A message that comes without being kept (an
// SMS_TRANS_RESP carrying one) is appended to the spool, flushed to disk, when its recording
// fails; so is a gateway confirmation whose recording fails because the database is away.
// Spooled entries are handled on the main-loop thread (DrainSpool, ReplayConfirmations), never
// on the receive thread, so a long spool never holds up the frames the receive thread reads:
// the confirmations among them are recorded as they come. Spooled messages are let through
// oldest first: while older ones wait for the database, a new message is left in the spool
// behind them for the next drain. Spooled confirmations (and the confirming answers that carry
// a message) are replayed before the messages. A spooled entry that the database refuses
// while it is reachable (not a lost connection) is kept but no longer holds up the ones behind
// it; the main loop's DrainSpool tries it again on every tick. Any other database failure ends
// the handling of that message quietly, as the server's other jobs do.
//
// Outside input: the sender and the text of an inbound message are never trusted. They are
// read within their fields (a missing terminator is tolerated), the text ends at its first
// zero byte, and before they are recorded every byte that is not well-formed GBK and every
// two-byte character that code page 936 does not map becomes "?", so the database always
// takes them. The command is decided from the first byte as it was received: a first
// character that had to be replaced is no command. Every text reaches the database only as a
// bound value of a statement prepared once per pool connection (or, for the phone-order
// update, whose assignments vary, a text made of fixed parts), trimmed as SqlQuote trims a
// string literal and otherwise stored as sent. A sign-off or phone command is honoured only
// when the sender is the mobile number registered for the courier named on the record (an
// empty sender is never anyone's).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "gateway/inbound_handler.h"
#include "inbound/inbound_spool.h"
#include "util/thread_annotations.h"
#include "util/work_lane.h"

inline constexpr std::size_t kReplyTextSize = 512;  // reply text, terminator included
inline constexpr std::size_t kReplyDestSize = 32;   // reply destination
inline constexpr int kReplyKindQuery = 13;
inline constexpr int kReplyKindSignOff = 11;
inline constexpr int kReplyKindPhone = 8;

class InboundServices : public InboundHandler {
 public:
  // `link` submits the replies and hears of recorded confirmations; it must outlive this
  // object. The spool is the file at `spool_path`; without it, the file beside the service
  // log (SpoolPathBesideLog(ServiceLogPath())). Messages it keeps from an earlier run are
  // handled by the first DrainSpool or message.
  explicit InboundServices(InboundLink& link);
  InboundServices(InboundLink& link, std::string spool_path);
  InboundServices(const InboundServices&) = delete;
  InboundServices& operator=(const InboundServices&) = delete;

  // Keeps an SMS_DELIVER in the spool, in hand (written, brought to disk by the spool's sync
  // thread, never replayed while in hand nor unless it is marked acknowledged), and returns its
  // spool id. Receive thread.
  std::uint64_t KeepDelivered(const MessageBody& message, int sequence) override;
  // The message `kept` is about to be acknowledged: once its entry is on disk, it is marked
  // acknowledged (replayed after a kill from then on); true when both are written.
  bool Acknowledging(std::uint64_t kept) override;
  // The message `kept` was not acknowledged: it is marked done, never replayed or handled.
  void Unacknowledged(std::uint64_t kept) override;

  // An SMS_DELIVER body (code byte, number, sender, text), acknowledged, with its spool id
  // `kept` (0: not kept): records it through cp_sms_receive_add, marks its entry done, then
  // dispatches its command. A recording that fails leaves the entry to the drain (a message
  // not kept is appended then); it is answered when it is recorded from the spool. While older
  // spooled messages wait, or the main loop is handling spooled ones, it joins them instead.
  void OnDeliver(const MessageBody& message, int sequence, std::uint64_t kept) override;

  // An SMS_TRANS_RESP body. Without a message (70 bytes or less): a status-0 answer records
  // the confirmation through the one-value cp_sms_trans_set and reports it to the link
  // (ReportConfirmation(false)) once a statement is open; any other status is ignored; when
  // the database is away (no slot, no statement, a lost connection, a time-out) the
  // confirmation is spooled (flushed to disk) and recorded by the next ReplayConfirmations or
  // DrainSpool, without a report. With a message: it goes the way of an SMS_DELIVER (and its
  // spool), recorded through the eight-value call (siid 0 unless the status is 0) and reported
  // (ReportConfirmation(true)) once a statement is open, and dispatched unless its received
  // time is invalid or more than a day old.
  void OnTransResp(const TransRespBody& resp, int sequence) override;
  // Appends the message to the spool; it is recorded and handled by the next drain.
  bool KeepWhileWaiting(const TransRespBody& resp) override;

  // The main loop's share of the spool: records and handles the spooled messages, oldest
  // first, including those the database refused before. Returns at once when the receive
  // thread is handling a message (it drains the spool itself before each new message), and
  // stops at the first message that cannot be recorded because the database is away. At most
  // kDrainBudget messages are tried per round (the receive thread, too, tries at most that
  // many before a new message, which then waits behind the rest), and no new one is begun
  // once kDrainTimeMs have passed, so that a long spool never holds up the main loop's
  // ticks and a stop request. Returns the number of messages recorded from the spool.
  // Spooled confirmations (and confirming answers with a message) are handled first.
  int DrainSpool();
  // Records the spooled confirmations, oldest first, before anything else of the spool: the
  // one-value ones, and the answers that carry a message (recorded through the eight-value
  // call; their reply is left to the drains, which may run once the link is up). The main loop
  // calls it as soon as the database is back, before any notice job, whose release of held notices
  // would otherwise send the confirmed notices again. Waits while the receive thread handles a
  // message. True when no confirmation waits for the database any more (one the database refused
  // while reachable stays for the drains and does not count); false when the database went away
  // again or the budget below ran out.
  bool ReplayConfirmations();
  static constexpr int kDrainBudget = 500;
  static constexpr int kDrainTimeMs = 2000;

  // Entries the spool keeps (messages and confirmations, kept in hand ones included).
  std::size_t SpooledCount() const { return m_spool.size(); }

  // How the recording of a message went: recorded, not recorded because the database is away
  // (no slot, no statement, a lost connection, a time-out), or refused by a reachable database.
  enum class Recording { kRecorded, kDatabaseAway, kRefused };

  // What DoQuery found for a waybill query: the reply text (empty when the lookup could not
  // run) and the reference.
  struct QueryAnswer {
    char reply[kReplyTextSize] = {};
    int reference = 0;
  };

  // Recognises the command of a received, normalised `text` from `sender` (at most 31 bytes
  // are used) and runs its service and reply. `text` is changed (upper-casing, splitting). A
  // waybill query already looked up (`looked_up`, for this `text`) is answered with it.
  void DispatchCommand(char* text, const char* sender, const QueryAnswer* looked_up = nullptr);

  // Submits a reply (destination cut to 31 bytes, text to 511, both at a character boundary)
  // and, when the link reports it sent, has it recorded through cp_sms_send_add with its
  // segment count on the services' lane, behind the replies sent before it. Returns 1 when it
  // was submitted; as for every procedure call here, the recording's outcome is not examined
  // (a failing call is logged by the statement layer; without a slot or statement nothing is
  // recorded). Returns 0 when the submit was refused (nothing is recorded then).
  int DoReply(const char* dest, const char* text, int kind, int reference);
  // Returns when every reply submitted so far has been recorded (or its recording failed).
  // The service calls it when it closes the link; tests before they read the records.
  void WaitForReplyRecords();

  // The waybill query: looks `number` (upper-cased in place) up in the shipments with their
  // latest tracking entry, the consolidations, the telephone orders and the weighing scans,
  // and composes the reply in `reply` (cleared by the caller). Returns 1 when a source knows
  // the number (`*reference` = its irid or piid), 0 otherwise: the not-found text is then in
  // `reply`, or nothing when the lookup could not run.
  int DoQuery(char (&reply)[kReplyTextSize], char* number, int* reference);

  // The courier sign-off "number=word" in `rest` (changed in place). On success the shipment
  // is updated (signed for, or the exception state of the keyword), `reply` holds the
  // customer's text, `dest` (kReplyDestSize bytes, holding the courier's number) is replaced
  // by the shipment's SMS number, `*reference` = irid, and 1 is returned. 0 means nothing to
  // send (also when the shipment was updated but its SMS number is not a phone number).
  int DoSignOff(char (&reply)[kReplyTextSize], char (&dest)[kReplyDestSize], char* rest,
                int* reference);

  // The courier command on a telephone order in `rest`. Updates the order; returns 1 with the
  // customer's text in `reply`, `dest` replaced by the order's SMS number and `*reference` =
  // piid only when the order was signed for and its SMS number is a phone number.
  int DoPhoneCommand(char (&reply)[kReplyTextSize], char (&dest)[kReplyDestSize], const char* rest,
                     int* reference);

  // Reloads m_nPhoneBase from the highest sys_phone_rec.piid. Returns 1 when done, 0 without
  // a slot or on a failing statement (the base then keeps its value). Main-loop thread.
  int RefreshPhoneBase();

  // The reply status names, indexed by client_rec.nstate (11 and above: empty).
  const char* ReplyStatusName(unsigned nstate) const;

  // The block of 100000 order ids that short order numbers are resolved in.
  std::atomic<int> m_nPhoneBase{0};

 private:
  // A new message with its spool id (0: not kept): behind the spooled ones, or handled now.
  void Arrive(const SpooledMessage& message, std::uint64_t kept);
  // True when a spooled message older than `kept` (any, for 0) waits to be handled.
  bool OlderWaiting(std::uint64_t kept) const REQUIRES(m_handling);
  // Records the spooled confirmations (see ReplayConfirmations) until `deadline_ms` (steady
  // clock), adding those recorded to `*recorded`. True when none waits for the database.
  bool ReplayLocked(std::int64_t deadline_ms, int* recorded) REQUIRES(m_handling);
  // Handles spooled entries in order; `retry_refused` includes those refused before. Returns
  // the number recorded; `*held` tells whether it stopped at an entry it could not record or at
  // its budget. `deadline_ms` (steady clock), when not 0, ends it before the next entry once
  // passed.
  int DrainLocked(bool retry_refused, int budget, bool* held, std::int64_t deadline_ms)
      REQUIRES(m_handling);
  // Records `message` and, when that worked, dispatches it. A message not in the spool
  // (`spool_id` 0) is spooled when its recording fails; one in the spool leaves it once
  // recorded and is otherwise left to the drain.
  Recording Handle(const SpooledMessage& message, std::uint64_t spool_id) REQUIRES(m_handling);

  InboundLink& m_link;
  InboundSpool m_spool;
  Mutex m_handling;  // held while messages are recorded and dispatched
  std::set<std::uint64_t> m_refused GUARDED_BY(m_handling);  // spool ids the database refused
  char m_ReplyStatus[12][16] = {};
  // Lookups and reply records; last, so that it finishes its queued records first.
  WorkLane m_lane;
};
