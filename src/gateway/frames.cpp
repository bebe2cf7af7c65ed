/*
 * Converts protocol frames between host values and wire bytes. Outgoing frames get their header
 * from PutHeader, except the three answers, which copy the received header and patch it. For
 * incoming frames ClassifyHeader derives the body length, and the Parse functions take the body
 * without its header, so their offsets are 12 lower than the builders'. The text pointers they
 * return point into the caller's body, which must outlive them.
 */
#include "gateway/frames.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "util/metrics.h"

void SwapHeader(FrameHeader* header, unsigned char* wire, SwapDirection direction) {
  if (direction == SwapDirection::kToWire) {
    unsigned char* p = PutU32BE(header->total_length, wire);
    p = PutU32BE(header->command, p);
    PutU32BE(header->sequence, p);
  } else {
    header->total_length = GetU32BE(wire);
    header->command = GetU32BE(wire + 4);
    header->sequence = GetU32BE(wire + 8);
  }
}

// Shifting makes the result independent of the host's byte order and lets pos be unaligned, as the
// number at offset 13 of a message frame is. 1012 becomes 00 00 03 F4.
unsigned char* PutU32BE(std::uint32_t value, unsigned char* pos) {
  pos[0] = static_cast<unsigned char>(value >> 24);
  pos[1] = static_cast<unsigned char>(value >> 16);
  pos[2] = static_cast<unsigned char>(value >> 8);
  pos[3] = static_cast<unsigned char>(value);
  return pos + 4;
}

std::uint32_t GetU32BE(const unsigned char* pos) {
  // Each byte is widened before the shift; promoted to a signed int, a first byte of 0x80 or more
  // would overflow when moved up 24 bits.
  return (std::uint32_t{pos[0]} << 24) | (std::uint32_t{pos[1]} << 16) |
         (std::uint32_t{pos[2]} << 8) | std::uint32_t{pos[3]};
}

std::size_t HexDump(const void* bytes, std::size_t count, char* out, std::size_t out_size) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (out_size == 0) return 0;
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  std::size_t n = 0;
  // Room is needed for a whole pair and the final zero: 12 bytes need out_size 25, and with 24
  // only 11 pairs are written.
  for (std::size_t i = 0; i < count && n + 2 < out_size; ++i) {
    out[n++] = kDigits[b[i] >> 4];
    out[n++] = kDigits[b[i] & 0x0F];
  }
  out[n] = '\0';
  return n;
}

std::int32_t SequenceStartValue(const std::tm& local) {
  const std::int32_t day = local.tm_wday + 1;  // Sunday = 1 .. Saturday = 7
  // Fits 32 signed bits: Sunday 00:00:00 gives 86400000 and Saturday 23:59:59 gives 691199000.
  return 1000 * (day * 86400 + local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

bool LoginAuthenticator(const char* host, const char* account, const char* identity,
                        std::uint32_t login_time, unsigned char out[16]) {
  char text[256];
  const int n = std::snprintf(text, sizeof text, "%s%s%s%u", host, account, identity, login_time);
  // snprintf returns the length the whole text needs, so 256 or more means it was cut. That is
  // refused, because a digest of cut text would not match one of the full text.
  if (n < 0 || n >= static_cast<int>(sizeof text)) return false;
  unsigned int digest_len = 0;
  return EVP_Digest(text, static_cast<std::size_t>(n), out, &digest_len, EVP_md5(), nullptr) == 1 &&
         digest_len == 16;
}

// Both limits are tested before src[n] is read, so a source without a zero byte works as long as
// max does not exceed its length. A null src gives an empty string.
std::size_t CopyBounded(char* dest, std::size_t dest_size, const char* src, std::size_t max) {
  if (dest_size == 0) return 0;
  std::size_t n = 0;
  if (src != nullptr) {
    while (n < max && n + 1 < dest_size && src[n] != '\0') ++n;
    std::memcpy(dest, src, n);
  }
  dest[n] = '\0';
  return n;
}

namespace {

void PutHeader(unsigned char* out, std::uint32_t total, std::uint32_t command,
               std::uint32_t sequence) {
  FrameHeader h{total, command, sequence};
  SwapHeader(&h, out, SwapDirection::kToWire);
}

// The layout SMS_SUBMIT and SMS_TRANS share; each of the two builders below is the only
// builder of its frame.
int BuildMessageFrame(unsigned char* out, std::size_t cap, std::uint32_t command,
                      std::int32_t sequence, unsigned char code, std::uint32_t number,
                      const char* dest, const char* text, std::size_t text_max) {
  const std::size_t text_len = text ? ::strnlen(text, text_max) : 0;
  const std::size_t total = text_len + kMessageOverhead;
  // Checked before the first write, so a refused frame leaves the buffer untouched. With a
  // capacity of 1024, 974 bytes of text still fit and 975 return 0.
  if (total > cap) return 0;
  // Also supplies the nine zero bytes that end the frame after the text, and the padding of a
  // short destination.
  std::memset(out, 0, total);
  PutHeader(out, static_cast<std::uint32_t>(total), command, static_cast<std::uint32_t>(sequence));
  out[12] = code;
  PutU32BE(number, out + 13);
  // The field covers bytes 17 to 40. Copying at most 23 bytes keeps its last byte zero, and the
  // text follows at 41.
  CopyBounded(reinterpret_cast<char*>(out + kMessageDestOffset), kMessageDestSize, dest,
              kMessageDestSize - 1);
  if (text_len > 0) std::memcpy(out + kMessageTextOffset, text, text_len);
  return static_cast<int>(total);
}

int BuildAnswerFromRequest(unsigned char out[kAnswerSize], const unsigned char request[12],
                           unsigned char status) {
  // The copy carries over the command and sequence, so it must precede the two patches.
  // SMS_DELIVER, 00 00 00 04, becomes 80 00 00 04 with the sequence unchanged.
  std::memcpy(out, request, kHeaderSize);
  PutU32BE(kAnswerSize, out);
  out[4] = 0x80;
  out[12] = status;
  return kAnswerSize;
}

}  // namespace

int BuildConnect(unsigned char out[kConnectSize], std::int32_t sequence, const char* account,
                 const char* host, const char* identity, std::uint32_t login_time) {
  std::memset(out, 0, kConnectSize);
  unsigned char digest[16];
  if (!LoginAuthenticator(host, account, identity, login_time, digest)) return 0;
  PutHeader(out, kConnectSize, kSmsConnect, static_cast<std::uint32_t>(sequence));
  // The account field is bytes 12 to 27, the digest 28 to 43 and the time stamp 44 to 55.
  CopyBounded(reinterpret_cast<char*>(out + 12), 16, account, 15);
  std::memcpy(out + 28, digest, 16);
  char stamp[12];
  std::snprintf(stamp, sizeof stamp, "%u", login_time);  // at most 10 digits
  // Only the digits are copied; the rest of the 12-byte field stays zero from the memset.
  std::memcpy(out + 44, stamp, std::strlen(stamp));
  return kConnectSize;
}

int BuildSubmit(unsigned char out[kSubmitBufferSize], std::int32_t sequence, unsigned char kind,
                std::int32_t reference, const char* dest, const char* text, std::size_t text_max) {
  return BuildMessageFrame(out, kSubmitBufferSize, kSmsSubmit, sequence, kind,
                           static_cast<std::uint32_t>(reference), dest, text, text_max);
}

// With text limited to 255 bytes the total is at most 305, so the capacity check cannot fail here.
// Only the low byte of ntype is sent: 257 goes out as 1.
int BuildTrans(unsigned char out[kTransBufferSize], std::int32_t sequence, std::uint32_t ntype,
               std::uint32_t siid, const char* dest, const char* text) {
  return BuildMessageFrame(out, kTransBufferSize, kSmsTrans, sequence,
                           static_cast<unsigned char>(ntype & 0xFF), siid, dest, text, 255);
}

// The 17 bytes are the header, one type byte and four siid bytes; the last five stay zero from the
// memset.
int BuildEmptyPoll(unsigned char out[kEmptyPollSize], std::int32_t sequence) {
  std::memset(out, 0, kEmptyPollSize);
  PutHeader(out, kEmptyPollSize, kSmsTrans, static_cast<std::uint32_t>(sequence));
  return kEmptyPollSize;
}

int BuildActiveTest(unsigned char out[kActiveTestSize], std::int32_t sequence) {
  std::memset(out, 0, kActiveTestSize);
  PutHeader(out, kActiveTestSize, kSmsActiveTest, static_cast<std::uint32_t>(sequence));
  return kActiveTestSize;
}

// Needs no memset, since the header fills all 12 bytes.
int BuildTerminate(unsigned char out[kTerminateSize], std::int32_t sequence) {
  PutHeader(out, kTerminateSize, kSmsTerminate, static_cast<std::uint32_t>(sequence));
  return kTerminateSize;
}

int BuildDeliverResp(unsigned char out[kAnswerSize], const unsigned char request[kHeaderSize]) {
  return BuildAnswerFromRequest(out, request, 0);
}

int BuildActiveTestResp(unsigned char out[kAnswerSize], const unsigned char request[kHeaderSize]) {
  return BuildAnswerFromRequest(out, request, 0);
}

// Differs from the other two answers only in its status byte, 1 instead of 0.
int BuildGenericResp(unsigned char out[kAnswerSize], const unsigned char request[kHeaderSize]) {
  return BuildAnswerFromRequest(out, request, 1);
}

FrameKind ClassifyHeader(const FrameHeader& header, int* body_length) {
  *body_length = 0;
  // Tested before the length, so a terminate frame is recognised even when its total length is out
  // of range.
  if (header.command == kSmsTerminate) return FrameKind::kTerminate;
  // Signed 64-bit arithmetic keeps a short total negative: 5 gives -7 instead of wrapping to a
  // huge value. Totals of 12 to 1012 pass, and 1013 is a bad length.
  const std::int64_t body = static_cast<std::int64_t>(header.total_length) - kHeaderSize;
  if (body < 0 || body > kMaxBodySize) return FrameKind::kBadLength;
  *body_length = static_cast<int>(body);
  return body == 0 ? FrameKind::kEmpty : FrameKind::kBody;
}

bool LoginAccepted(const unsigned char* bytes, int count) {
  // Must come first: the lines below read 13 bytes.
  if (count != kConnectRespSize) return false;
  FrameHeader h;
  // The cast only satisfies the shared signature; in the kFromWire direction SwapHeader does not
  // write to wire.
  SwapHeader(&h, const_cast<unsigned char*>(bytes), SwapDirection::kFromWire);
  return h.total_length == kConnectRespSize && h.command == kSmsConnectResp && bytes[12] == 0;
}

namespace {

// The first five bytes of a body (code or status, then a number), zero where the body is
// shorter.
void ReadLeadBytes(const unsigned char* body, int length, unsigned char* code,
                   std::uint32_t* number) {
  if (length >= 5) {
    *code = body[0];
    *number = GetU32BE(body + 1);
    return;
  }
  // Padding with zeros gives a short body defined values: 01 02 03 reads as code 1 and number
  // 0x02030000. The length must not be negative, which both callers rule out first.
  unsigned char lead[5] = {};
  std::memcpy(lead, body, static_cast<std::size_t>(length));
  *code = lead[0];
  *number = GetU32BE(lead + 1);
}

// The text field at `at` as a view, up to its first zero byte or the body's end.
void TextView(const unsigned char* body, int length, int at, const char** text, int* n) {
  // Leaves the outputs alone, so they keep the null and 0 the parsers set when they reset the
  // result.
  if (length <= at) return;
  *text = reinterpret_cast<const char*>(body + at);
  *n = static_cast<int>(::strnlen(*text, static_cast<std::size_t>(length - at)));
}

// Copies the fixed text field of `size` bytes at `at` (cut at the body's end) into `dest`,
// which has room for `size` bytes and a terminator.
void CopyField(const unsigned char* body, int length, int at, int size, char* dest) {
  if (length <= at) return;
  // A phone field of 24 bytes at offset 5 in a body of 15 bytes yields only the 10 bytes present.
  const int avail = length - at < size ? length - at : size;
  // The extra byte is for the terminator, so a field filled to its last byte is kept whole.
  CopyBounded(dest, static_cast<std::size_t>(size) + 1, reinterpret_cast<const char*>(body + at),
              static_cast<std::size_t>(avail));
}

}  // namespace

bool ParseMessageBody(const unsigned char* body, int length, MessageBody* out) {
  *out = MessageBody{};
  if (length <= 0) return false;
  ReadLeadBytes(body, length, &out->code, &out->number);
  CopyField(body, length, 5, kMessageDestSize, out->phone);
  // Body offset 29 (41 - 12), directly after the 24-byte phone field that starts at 5.
  TextView(body, length, kMessageTextOffset - kHeaderSize, &out->text, &out->text_length);
  return true;
}

bool ParseTransRespBody(const unsigned char* body, int length, TransRespBody* out) {
  *out = TransRespBody{};
  if (length <= 0) return false;
  ReadLeadBytes(body, length, &out->status, &out->siid);
  // Past this test the body has at least 71 bytes, so the fixed fields up to offset 53 are
  // complete and the text view has at least 18 bytes to scan. Shorter bodies keep has_message
  // false and the message fields empty.
  if (length <= kTransRespPlainBodyMax) return true;
  out->has_message = true;
  out->message_number = GetU32BE(body + 5);
  CopyField(body, length, 9, 20, out->received_time);
  CopyField(body, length, 29, 24, out->sender);
  TextView(body, length, 53, &out->text, &out->text_length);
  return true;
}

const char* CommandName(std::uint32_t command, char* buf, std::size_t size) {
  for (const FrameType& t : kFrameTypes) {
    if (t.command == command) {
      // Passing size as the maximum is enough, because CopyBounded itself stops at size - 1 and
      // terminates.
      CopyBounded(buf, size, t.name, size);
      return buf;
    }
  }
  std::snprintf(buf, size, "0x%08X", command);
  return buf;
}

void NameFrameMetrics() {
  // Stops the build when a frame is added to the table without a counter for it. The index in
  // kFrameTypes is also the counter's index, so the extra last counter gets no name here.
  static_assert(kFrameTypeCount + 1 == kMetricFrameCount, "one counter per frame, then other");
  for (std::size_t i = 0; i < kFrameTypeCount; ++i) {
    MetricNameFrame(i, kFrameTypes[i].command, kFrameTypes[i].name);
  }
}

namespace {
// The counters are named before main, so every frame the program counts has its name.
[[maybe_unused]] const bool g_frameMetricsNamed = (NameFrameMetrics(), true);
}  // namespace
