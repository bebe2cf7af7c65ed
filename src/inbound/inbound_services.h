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
// call them from one thread of their own while no link runs). RefreshPhoneBase runs on the
// main-loop thread; m_nPhoneBase is the only word both threads share and is atomic. Nothing
// here throws; every database failure ends the handling of that message quietly, as the
// server's other jobs do.
//
// Outside input: the sender and the text of an inbound message are never trusted. They are
// read within their fields (a missing terminator is tolerated), broken GBK bytes become "?",
// the text ends at its first zero byte, and every text enters a statement only through
// SqlQuote and FormatStatement, which refuses what does not fit. A sign-off or phone command
// is honoured only when the sender is the mobile number registered for the courier named on
// the record (an empty sender is never anyone's).
#pragma once

#include <atomic>
#include <cstddef>

#include "gateway/inbound_handler.h"

inline constexpr std::size_t kReplyTextSize = 512;  // reply text, terminator included
inline constexpr std::size_t kReplyDestSize = 32;   // reply destination
inline constexpr int kReplyKindQuery = 13;
inline constexpr int kReplyKindSignOff = 11;
inline constexpr int kReplyKindPhone = 8;

class InboundServices : public InboundHandler {
 public:
  // `link` submits the replies and hears of recorded confirmations; it must outlive this
  // object.
  explicit InboundServices(InboundLink& link);
  InboundServices(const InboundServices&) = delete;
  InboundServices& operator=(const InboundServices&) = delete;

  // An SMS_DELIVER body (code byte, number, sender, text): records it through
  // cp_sms_receive_add, then dispatches its command. No slot or no statement: neither
  // recorded nor answered.
  void OnDeliver(const MessageBody& message, int sequence) override;

  // An SMS_TRANS_RESP body. Without a message (70 bytes or less): a status-0 answer records
  // the confirmation through the one-value cp_sms_trans_set and reports it to the link
  // (ReportConfirmation(false)); any other status is ignored. With a message: records it
  // through the eight-value call (siid 0 unless the status is 0), reports it
  // (ReportConfirmation(true)), and dispatches the message unless its received time is
  // invalid or more than a day old. No slot or no statement: nothing is recorded or reported
  // and no message is dispatched.
  void OnTransResp(const TransRespBody& resp, int sequence) override;

  // Recognises the command of a received, normalised `text` from `sender` (at most 31 bytes
  // are used) and runs its service and reply. `text` is changed (upper-casing, splitting).
  void DispatchCommand(char* text, const char* sender);

  // Submits a reply (destination cut to 31 bytes, text to 511, both at a character boundary)
  // and, when the link reports it sent, records it through cp_sms_send_add with its segment
  // count. Returns 1 when submitted and recorded, 0 otherwise (a refused submit records
  // nothing).
  int DoReply(const char* dest, const char* text, int kind, int reference);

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
  InboundLink& m_link;
  char m_ReplyStatus[12][16] = {};
};
