// The seam between the gateway link and the inbound SMS services. The receive thread parses
// every received message frame once (gateway/frames.h) and hands the parsed body to an
// InboundHandler; the handler talks back to the link only through InboundLink: submit a
// reply, report a recorded gateway confirmation.
//
// Public interface. Every InboundHandler operation and every InboundLink call made from them
// run on the link's receive thread (tests may call them from one thread of their own while no
// link runs).
#pragma once

#include <cstdint>

#include "gateway/frames.h"

// A reply to an inbound message, handed to InboundLink::SubmitReply.
struct SmsReplyRecord {
  char szDest[32] = {};     // destination number
  char szText[512] = {};    // GBK text
  int iRef = 0;             // id of the record the reply is about, or 0
  int iSeq = 0;             // sequence number, written by the submit
  unsigned char nKind = 0;  // 13 query, 8 phone command, 11 sign-off
};

// What the inbound services may ask of the link.
class InboundLink {
 public:
  virtual ~InboundLink() = default;
  // Submits a reply with the contract of CSmsHlpr::DoSubmit: 1 = accepted, or no answer in
  // time, or the HTTP interface is in use; 0 = not sent or refused.
  virtual int SubmitReply(SmsReplyRecord* rec) = 0;
  // A gateway confirmation has been recorded. Without a message the queue's poll pacing
  // starts again (m_nPollSteps 1); with a message the queue polls again at once
  // (m_nPollSteps 0).
  virtual void ReportConfirmation(bool with_message) = 0;
};

class InboundHandler {
 public:
  virtual ~InboundHandler() = default;
  // The link calls KeepDelivered for every SMS_DELIVER as soon as its frame is read (also one
  // read while a reply waits); the handler writes it down without waiting for the disk. When
  // its turn comes, Acknowledging(kept) just before its SMS_DELIVER_RESP is written: the
  // handler waits until what it kept is on disk (normally it is by then) and marks it
  // acknowledged; false (it could not be written) still lets it be acknowledged and handled.
  // After an acknowledgement that was sent in full: OnDeliver(message, sequence, kept). After
  // one that could not be sent (a stop, a link end, a send error: the send's own result):
  // Unacknowledged(kept): the message is marked so, never replayed, never handled; the
  // gateway delivers it again. A message kept but never marked acknowledged (the process died
  // first) is not replayed either.
  // 0 = not kept
  virtual std::uint64_t KeepDelivered(const MessageBody& /*message*/, int /*sequence*/) {
    return 0;
  }
  virtual bool Acknowledging(std::uint64_t /*kept*/) { return true; }
  virtual void Unacknowledged(std::uint64_t /*kept*/) {}
  // The text view of `message` points into the received frame and lives for the call.
  virtual void OnDeliver(const MessageBody& message, int sequence, std::uint64_t kept) = 0;
  // An SMS_TRANS_RESP body, parsed, and its sequence number.
  virtual void OnTransResp(const TransRespBody& resp, int sequence) = 0;
  // An SMS_TRANS_RESP that carries a message, read while a reply waits on the receive thread.
  // Such an answer is never acknowledged, so it is not held in memory for later: true when
  // the handler has kept it durably for handling in its turn (OnTransResp is then not called
  // for it); false to have it held and handed to OnTransResp after the current message.
  virtual bool KeepWhileWaiting(const TransRespBody& /*resp*/) { return false; }
};
