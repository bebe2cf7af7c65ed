// The transport seam of the gateway link: the one object that carries messages out, chosen
// once each time the settings load (CSmsHlpr::SelectTransport). Either the TCP gateway link
// (frames over the connection) or the HTTP SMS interface (each message handed to the
// provider; no connection, no frames).
//
// Internal to src/gateway. Calls come from the link's own operations (DoConnect, DoClose,
// DoActive, DoSend, DoSubmit and the queue) on the threads those operations name.
#pragma once

#include <cstdint>

#include "gateway/inbound_handler.h"

// One waiting notice as the queue hands it over.
struct NoticeHandOver {
  const char* dest = "";  // recipient (cut to 23 bytes on the wire)
  const char* text = "";  // GBK text, at most 255 bytes are sent
  std::uint32_t type = 0;
  std::uint32_t id = 0;  // siid
};

enum class HandOverPath { kGateway, kFormPost, kCloud };

class SmsTransport {
 public:
  virtual ~SmsTransport() = default;
  // DoConnect's contract: 1 = ready to send, 0 = not.
  virtual int Connect() = 0;
  // Ends a connection; nothing where there is none.
  virtual void Close() = 0;
  // One keep-alive where the transport has a connection to keep.
  virtual void KeepAlive() = 0;
  // DoSend's contract for a whole frame: 1 = sent (or accepted), 0 = not.
  virtual int SendFrame(const unsigned char* frame, int length) = 0;
  // Hands one notice over under `sequence`: 1 = handed over; 0 = nothing of it left (no
  // connection, the send refused before its first byte, the provider refused it); -1 = part
  // of it left and the link ended (a frame cut short).
  virtual int HandOver(const NoticeHandOver& notice, std::int32_t sequence) = 0;
  // Asks the gateway for a waiting inbound message (the empty poll) under `sequence`:
  // 1 = sent, 0 = not (always 0 where nothing can be polled).
  virtual int Poll(std::int32_t sequence) = 0;
  // DoSubmit's contract for a reply whose sequence number is already in `rec->iSeq`.
  virtual int Submit(SmsReplyRecord* rec) = 0;
  // The path a hand-over takes: the TCP gateway, whose confirmation settles a notice (the
  // queue leaves it handed over, state 100), or one of the HTTP interface's providers (the
  // notice is sent, state 1). The HTTP interface may change its provider when its settings
  // load, so ask at each hand-over.
  virtual HandOverPath Path() const = 0;
};
