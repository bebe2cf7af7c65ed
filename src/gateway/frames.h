// The gateway wire protocol: frame layouts, the builders of every frame the server sends, the
// parsers of the frames it receives, sequence numbers and the login authenticator.
//
// Public interface. Every frame starts with a 12-byte big-endian header (total length,
// command, sequence). Builders write into a caller-owned buffer of the size named with them
// (zeroing it first) and return the frame's total length, or 0 when the frame would not fit.
// Parsers read bounded views of a received body and never read past the length they are
// given. Everything here is a pure function of its arguments and safe to call from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

// Commands. A command whose most significant byte is 0 is a request, any other an answer.
inline constexpr std::uint32_t kSmsConnect = 0x00000001;
inline constexpr std::uint32_t kSmsConnectResp = 0x80000001;
inline constexpr std::uint32_t kSmsTerminate = 0x00000002;
inline constexpr std::uint32_t kSmsSubmit = 0x00000003;
inline constexpr std::uint32_t kSmsSubmitResp = 0x80000003;
inline constexpr std::uint32_t kSmsDeliver = 0x00000004;
inline constexpr std::uint32_t kSmsDeliverResp = 0x80000004;
inline constexpr std::uint32_t kSmsTrans = 0x00000005;
inline constexpr std::uint32_t kSmsTransResp = 0x80000005;
inline constexpr std::uint32_t kSmsActiveTest = 0x00000008;
inline constexpr std::uint32_t kSmsActiveTestResp = 0x80000008;

// The frame table: every command the protocol knows, with its name (logs, metrics, the peer).
struct FrameType {
  std::uint32_t command;
  const char* name;
};
inline constexpr FrameType kFrameTypes[] = {
    {kSmsConnect, "SMS_CONNECT"},
    {kSmsConnectResp, "SMS_CONNECT_RESP"},
    {kSmsTerminate, "SMS_TERMINATE"},
    {kSmsSubmit, "SMS_SUBMIT"},
    {kSmsSubmitResp, "SMS_SUBMIT_RESP"},
    {kSmsDeliver, "SMS_DELIVER"},
    {kSmsDeliverResp, "SMS_DELIVER_RESP"},
    {kSmsTrans, "SMS_TRANS"},
    {kSmsTransResp, "SMS_TRANS_RESP"},
    {kSmsActiveTest, "SMS_ACTIVE_TEST"},
    {kSmsActiveTestResp, "SMS_ACTIVE_TEST_RESP"},
};
inline constexpr std::size_t kFrameTypeCount = sizeof kFrameTypes / sizeof kFrameTypes[0];
// Gives the frame counters of util/metrics.h the commands and names of kFrameTypes, in
// order. Done once when the program starts (static initialisation of this module); callable
// again, with the same effect.
void NameFrameMetrics();

inline constexpr int kHeaderSize = 12;
inline constexpr int kMaxBodySize = 1000;
inline constexpr int kMaxFrameSize = kHeaderSize + kMaxBodySize;  // 1012

// Sizes of the fixed frames and of the buffers the builders fill.
inline constexpr int kConnectSize = 56;
inline constexpr int kConnectRespSize = 13;
inline constexpr int kTerminateSize = 12;
inline constexpr int kAnswerSize = 13;  // DELIVER_RESP, ACTIVE_TEST_RESP, generic answer
inline constexpr int kActiveTestSize = 13;
inline constexpr int kEmptyPollSize = 17;
inline constexpr int kSubmitBufferSize = 1024;  // SMS_SUBMIT: reply text up to 511 bytes
inline constexpr int kTransBufferSize = 512;    // SMS_TRANS: notice text up to 255 bytes
// The message frames (SUBMIT, TRANS, DELIVER): fixed part and the zero bytes after the text.
inline constexpr int kMessageTextOffset = 41;
inline constexpr int kMessageDestOffset = 17;
inline constexpr int kMessageDestSize = 24;  // at most 23 bytes of text and a zero
inline constexpr int kMessageOverhead = 50;  // 41 fixed bytes, the terminator, 8 zero bytes
// SMS_TRANS_RESP carries an inbound message when its body is longer than this.
inline constexpr int kTransRespPlainBodyMax = 70;

inline bool IsRequestCommand(std::uint32_t command) {
  return (command >> 24) == 0;
}

// The header in host order.
struct FrameHeader {
  std::uint32_t total_length = 0;
  std::uint32_t command = 0;
  std::uint32_t sequence = 0;
};

enum class SwapDirection { kToWire, kFromWire };

// kToWire: writes `*header` as its 12-byte wire image into `wire`. kFromWire: reads `wire`
// into `*header`.
void SwapHeader(FrameHeader* header, unsigned char* wire, SwapDirection direction);

// Writes `value` as four big-endian bytes at `pos`; returns the position after them.
unsigned char* PutU32BE(std::uint32_t value, unsigned char* pos);
// Reads four big-endian bytes.
std::uint32_t GetU32BE(const unsigned char* pos);

// Renders `count` bytes as upper-case hexadecimal pairs without separators into `out`
// (capacity `out_size`, terminating zero included). Stops at the last whole pair that fits;
// `out` is always terminated when `out_size` > 0. Returns the characters written.
std::size_t HexDump(const void* bytes, std::size_t count, char* out, std::size_t out_size);

// The start value of the sequence counter for the local time `local`:
// 1000 x (day x 86400 + hour x 3600 + minute x 60 + second), Sunday = 1 .. Saturday = 7.
std::int32_t SequenceStartValue(const std::tm& local);
// Atomic increment of `counter`; the incremented value is the number to use.
inline std::int32_t NextSequence(std::atomic<std::int32_t>& counter) {
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The login authenticator: MD5 of host, account, identity and the login time in unsigned
// decimal, concatenated without separators. Returns false when the text would exceed 256
// bytes or the digest fails (no OpenSSL MD5).
bool LoginAuthenticator(const char* host, const char* account, const char* identity,
                        std::uint32_t login_time, unsigned char out[16]);

// ---- Builders of the frames the server sends ----

// SMS_CONNECT (56 bytes): account (cut to 15 bytes), authenticator, time stamp digits.
// Returns 56, or 0 when the authenticator cannot be made.
int BuildConnect(unsigned char out[kConnectSize], std::int32_t sequence, const char* account,
                 const char* host, const char* identity, std::uint32_t login_time);
// SMS_SUBMIT into a kSubmitBufferSize buffer: kind, reference, destination (cut to 23 bytes),
// text (at most `text_max` bytes are read); total length = text length + 50.
int BuildSubmit(unsigned char out[kSubmitBufferSize], std::int32_t sequence, unsigned char kind,
                std::int32_t reference, const char* dest, const char* text,
                std::size_t text_max = 511);
// SMS_TRANS into a kTransBufferSize buffer: notice type (low byte), siid, destination (cut to
// 23 bytes), text (at most 255 bytes are read); total length = text length + 50.
int BuildTrans(unsigned char out[kTransBufferSize], std::int32_t sequence, std::uint32_t ntype,
               std::uint32_t siid, const char* dest, const char* text);
// The empty poll: an SMS_TRANS of 17 bytes, notice type 0, siid 0.
int BuildEmptyPoll(unsigned char out[kEmptyPollSize], std::int32_t sequence);
// SMS_ACTIVE_TEST (13 bytes, reserved byte 0).
int BuildActiveTest(unsigned char out[kActiveTestSize], std::int32_t sequence);
// SMS_TERMINATE (12 bytes).
int BuildTerminate(unsigned char out[kTerminateSize], std::int32_t sequence);
// The answers built from the 12 received header bytes `request`: total length 13, the
// command's most significant byte set to 0x80, the same sequence, then the status byte.
int BuildDeliverResp(unsigned char out[kAnswerSize], const unsigned char request[kHeaderSize]);
int BuildActiveTestResp(unsigned char out[kAnswerSize], const unsigned char request[kHeaderSize]);
int BuildGenericResp(unsigned char out[kAnswerSize], const unsigned char request[kHeaderSize]);

// ---- Received frames ----

// What the framing rules make of a received header.
enum class FrameKind {
  kTerminate,  // SMS_TERMINATE: the receive loop ends, no body is read
  kBadLength,  // total length below 12 or above 1012: the receive loop ends
  kEmpty,      // no body: skipped without action
  kBody,       // read `body_length` more bytes, then act on the command
};
FrameKind ClassifyHeader(const FrameHeader& header, int* body_length);

// The login answer: true only for 13 bytes, command 0x80000001 and status 0.
bool LoginAccepted(const unsigned char* bytes, int count);

// The shared body of SMS_SUBMIT, SMS_TRANS and SMS_DELIVER, counted from the body start:
// byte 0 (kind / notice type / code), bytes 1..4 (reference / siid / number), 24 bytes of
// phone number, then the text. Fixed fields past the end of a short body read as zero bytes;
// text fields end at their first zero byte or at the body's end.
struct MessageBody {
  unsigned char code = 0;
  std::uint32_t number = 0;
  char phone[kMessageDestSize + 1] = {};  // all 24 bytes of the field, always terminated
  const char* text = nullptr;             // points into the body; not terminated when the
  int text_length = 0;                    // body ends first; null when the body has no text
};
// False (and `*out` empty) only for a body without any byte.
bool ParseMessageBody(const unsigned char* body, int length, MessageBody* out);

// SMS_TRANS_RESP body: status, siid; with a message (body longer than 70 bytes) the message
// number, received time text (20 bytes), sender (24 bytes) and text.
struct TransRespBody {
  unsigned char status = 0;
  std::uint32_t siid = 0;
  bool has_message = false;
  std::uint32_t message_number = 0;
  char received_time[21] = {};  // always terminated
  char sender[25] = {};         // always terminated
  const char* text = nullptr;
  int text_length = 0;
};
// False (and `*out` empty) only for a body without any byte; a body of one to four bytes
// reads its missing status or siid bytes as zero.
bool ParseTransRespBody(const unsigned char* body, int length, TransRespBody* out);

// Copies at most `max` bytes of text (up to its first zero) into `dest` of capacity
// `dest_size`, never more than dest_size-1 bytes, and terminates it. Returns bytes copied.
std::size_t CopyBounded(char* dest, std::size_t dest_size, const char* src, std::size_t max);

// The frame's name from the frame table ("SMS_DELIVER", or "0x%08X" for unknown ones) in
// `buf`, cut to fit; 21 bytes hold every name.
const char* CommandName(std::uint32_t command, char* buf, std::size_t size);
