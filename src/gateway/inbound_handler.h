// The seam between the gateway link and the inbound SMS services: the receive thread hands
// every received message frame to an InboundHandler, which records and answers it through the
// link's DoSubmit.
//
// Public interface. Both operations are called on the link's receive thread only.
#pragma once

// A reply to an inbound message, handed to CSmsHlpr::DoSubmit.
struct SmsReplyRecord {
  char szDest[32] = {};     // destination number
  char szText[512] = {};    // GBK text
  int iRef = 0;             // id of the record the reply is about, or 0
  int iSeq = 0;             // sequence number, written by DoSubmit
  unsigned char nKind = 0;  // 13 query, 8 phone command, 11 sign-off
};

class InboundHandler {
 public:
  virtual ~InboundHandler() = default;
  // An SMS_DELIVER body (after its SMS_DELIVER_RESP has been sent) and its sequence number.
  virtual void OnDeliver(const unsigned char* body, int length, int sequence) = 0;
  // An SMS_TRANS_RESP body and its sequence number.
  virtual void OnTransResp(const unsigned char* body, int length, int sequence) = 0;
};
