// Helpers of the inbound tests: a recording stand-in for the link, a private folder for spool
// files, and the frame bodies the gateway sends.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gateway/frames.h"
#include "gateway/inbound_handler.h"
#include "temp_dir.h"

namespace inbound_test {

// The link side of the services: takes every reply (1, or `submit_result`) and keeps what it
// was handed and told.
class RecordingLink : public InboundLink {
 public:
  int SubmitReply(SmsReplyRecord* rec) override {
    replies.push_back(*rec);
    return submit_result;
  }
  void ReportConfirmation(bool with_message) override { confirmations.push_back(with_message); }

  int submit_result = 1;
  std::vector<SmsReplyRecord> replies;
  std::vector<bool> confirmations;
};

// A folder of its own in the temp folder, removed with everything in it (kodra_test::TempDir).
class TempFolder {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_ / name; }

 private:
  kodra_test::TempDir dir_{"inbound"};
};

inline std::string U32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline std::string Field(const std::string& text, std::size_t size) {
  std::string f = text.substr(0, size);
  f.resize(size, '\0');
  return f;
}

// An SMS_DELIVER body: code, number, sender (24 bytes), text and a zero byte.
inline std::string DeliverBody(const std::string& sender, const std::string& text,
                               unsigned char code = 0, std::uint32_t number = 1) {
  return std::string(1, static_cast<char>(code)) + U32(number) + Field(sender, 24) + text +
         std::string(1, '\0');
}

// A message-carrying SMS_TRANS_RESP body (longer than 70 bytes).
inline std::string TransBody(unsigned char status, std::uint32_t siid, std::uint32_t number,
                             const std::string& when, const std::string& sender,
                             const std::string& text) {
  std::string body = std::string(1, static_cast<char>(status)) + U32(siid) + U32(number) +
                     Field(when, 20) + Field(sender, 24) + text + std::string(1, '\0');
  if (body.size() < 71) body.resize(71, '\0');
  return body;
}

// The bodies as the link hands them over. The views point into `body`.
inline MessageBody ParsedDeliver(const std::string& body) {
  MessageBody m;
  ParseMessageBody(reinterpret_cast<const unsigned char*>(body.data()),
                   static_cast<int>(body.size()), &m);
  return m;
}
inline TransRespBody ParsedTrans(const std::string& body) {
  TransRespBody r;
  ParseTransRespBody(reinterpret_cast<const unsigned char*>(body.data()),
                     static_cast<int>(body.size()), &r);
  return r;
}

}  // namespace inbound_test
