// Frames byte for byte, the framing rules, sequence numbers and the login authenticator.
#include "gateway/frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "util/metrics.h"

namespace {

// The 4096-byte buffer holds 2047 bytes as hex pairs plus the terminating zero; a longer input
// would come back shortened, because HexDump stops at the last whole pair that fits.
std::string Hex(const unsigned char* b, int n) {
  char out[4096];
  HexDump(b, static_cast<std::size_t>(n), out, sizeof out);
  return out;
}

TEST(Frames, LoginFrameCarriesAccountAuthenticatorAndTimeStamp) {
  unsigned char f[kConnectSize];
  // The 56 bytes are a 12-byte header, a 16-byte account field, the 16-byte authenticator at
  // offset 28 and 12 bytes of time text at offset 44.
  ASSERT_EQ(BuildConnect(f, 7, "abc", "gw", "", 1700000000u), 56);
  EXPECT_EQ(Hex(f, 12), "000000380000000100000007");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f + 12)), "abc");
  // The buffer starts uninitialised, so BuildConnect has to write the account padding itself:
  // "abc" ends at offset 14 and zeros must follow up to offset 27.
  for (int i = 15; i < 28; ++i) EXPECT_EQ(f[i], 0) << i;
  unsigned char expect[16];
  ASSERT_TRUE(LoginAuthenticator("gw", "abc", "", 1700000000u, expect));
  EXPECT_EQ(0, std::memcmp(f + 28, expect, 16));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f + 44), 10), "1700000000");
  EXPECT_EQ(f[54], 0);
  EXPECT_EQ(f[55], 0);
}

// The login frame test takes its expected digest from LoginAuthenticator too, so it would miss a
// wrong digest. The fixed value here pins the function on its own.
TEST(Frames, AuthenticatorIsMd5OfHostAccountIdentityAndTime) {
  unsigned char d[16];
  // echo -n gwabc1700000000 | md5sum
  ASSERT_TRUE(LoginAuthenticator("gw", "abc", "", 1700000000u, d));
  EXPECT_EQ(Hex(d, 16), "C5A9D48E8100F53B57CDB6AE15EBE7AB");
}

// The fifty bytes around the text are the 12-byte header, one type byte, a 4-byte number, a
// 24-byte destination field (offsets 17 to 40) and 9 zeros after the text. "hello" therefore ends
// at offset 45, and zeros fill 46 to 54.
TEST(Frames, MessageFramesHaveTextLengthPlusFifty) {
  struct Case {
    const char* name;
    std::string dest;
    std::string text;
    int expect_length;
    std::string expect_dest;
  } cases[] = {
      {"5-byte text", "13800000000", "hello", 55, "13800000000"},
      {"255-byte text", "13800000000", std::string(255, 'x'), 305, "13800000000"},
      {"30-char destination cut to 23", std::string(30, '9'), "t", 51, std::string(23, '9')},
      {"empty text", "1", "", 50, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char f[kTransBufferSize];
    // The non-zero fill makes the zero checks below meaningful: any padding byte that BuildTrans
    // leaves unwritten still reads 0xEE.
    std::memset(f, 0xEE, sizeof f);
    const int n = BuildTrans(f, 42, 0x10B, 0x01020304, c.dest.c_str(), c.text.c_str());
    ASSERT_EQ(n, c.expect_length);
    EXPECT_EQ(GetU32BE(f), static_cast<std::uint32_t>(n));
    EXPECT_EQ(GetU32BE(f + 4), kSmsTrans);
    EXPECT_EQ(GetU32BE(f + 8), 42u);
    EXPECT_EQ(f[12], 0x0B);  // low byte of the notice type
    EXPECT_EQ(GetU32BE(f + 13), 0x01020304u);
    // Reading the field as a C string relies on a zero inside it. That is why 30 characters are
    // cut to 23 and not 24: the last byte, offset 40, stays zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f + 17)), c.expect_dest);
    for (int i = 17 + static_cast<int>(c.expect_dest.size()); i < 41; ++i) EXPECT_EQ(f[i], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f + 41)), c.text);
    for (int i = 41 + static_cast<int>(c.text.size()); i < n; ++i) EXPECT_EQ(f[i], 0) << i;
  }
}

TEST(Frames, TransTextIsCutAt255AndSubmitAt511) {
  unsigned char t[kTransBufferSize];
  // The returned length follows the cut text, not the given one: 255 + 50 = 305 here and 511 + 50
  // = 561 for the submit frame.
  EXPECT_EQ(BuildTrans(t, 1, 11, 1, "1", std::string(300, 'a').c_str()), 305);
  unsigned char s[kSubmitBufferSize];
  EXPECT_EQ(BuildSubmit(s, 1, 13, 5, "1", std::string(600, 'a').c_str()), 561);
  EXPECT_EQ(GetU32BE(s + 4), kSmsSubmit);
  EXPECT_EQ(s[12], 13);
  EXPECT_EQ(GetU32BE(s + 13), 5u);
}

// Lengths and commands are big-endian. An empty poll has five zero bytes after its header, an
// active test has one, and a terminate is the bare 12-byte header.
TEST(Frames, FixedFramesByteForByte) {
  unsigned char poll[kEmptyPollSize];
  ASSERT_EQ(BuildEmptyPoll(poll, 0x0C0B0A09), 17);
  EXPECT_EQ(Hex(poll, 17), "00000011000000050C0B0A090000000000");
  unsigned char at[kActiveTestSize];
  ASSERT_EQ(BuildActiveTest(at, 5), 13);
  EXPECT_EQ(Hex(at, 13), "0000000D000000080000000500");
  unsigned char term[kTerminateSize];
  ASSERT_EQ(BuildTerminate(term, 6), 12);
  EXPECT_EQ(Hex(term, 12), "0000000C0000000200000006");
}

// An answer takes only the command and sequence from the request; its total length is 13 whatever
// the request's was. The last case shows that the command's top byte is replaced by 0x80, not
// combined with it: 0x06000007 gives 0x80000007, where setting the high bit alone would give
// 0x86000007. The final byte is 1 for the generic answer and 0 for the other two.
TEST(Frames, AnswersAreBuiltFromTheReceivedHeader) {
  struct Case {
    const char* request;  // hex of the 12 received header bytes
    int (*build)(unsigned char*, const unsigned char*);
    const char* expect;
  } cases[] = {
      {"0000000D0000000800000005", BuildActiveTestResp, "0000000D800000080000000500"},
      {"000000400000000400000009", BuildDeliverResp, "0000000D800000040000000900"},
      {"0000000D0000000700000003", BuildGenericResp, "0000000D800000070000000301"},
      {"000000100600000700000003", BuildGenericResp, "0000000D800000070000000301"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    unsigned char req[12];
    for (int i = 0; i < 12; ++i)
      req[i] =
          static_cast<unsigned char>(std::stoi(std::string(c.request + 2 * i, 2), nullptr, 16));
    unsigned char out[kAnswerSize];
    ASSERT_EQ(c.build(out, req), 13);
    EXPECT_EQ(Hex(out, 13), c.expect);
  }
}

// SMS_TERMINATE is recognised whatever its length, so even 5000 passes. Other commands need a
// total from 12 to 1012, and the body is the total minus the header: 1012 - 12 = 1000.
TEST(Frames, FramingRulesClassifyHeaders) {
  struct Case {
    std::uint32_t total, command;
    FrameKind kind;
    int body;
  } cases[] = {
      {12, kSmsTerminate, FrameKind::kTerminate, 0},
      {5000, kSmsTerminate, FrameKind::kTerminate, 0},
      {11, kSmsDeliver, FrameKind::kBadLength, 0},
      {0, kSmsDeliver, FrameKind::kBadLength, 0},
      {1013, kSmsDeliver, FrameKind::kBadLength, 0},
      {0xFFFFFFFF, kSmsDeliver, FrameKind::kBadLength, 0},
      {12, kSmsActiveTest, FrameKind::kEmpty, 0},
      {13, kSmsActiveTest, FrameKind::kBody, 1},
      {1012, kSmsDeliver, FrameKind::kBody, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << "/" << c.command);
    // Starting from -1 proves that ClassifyHeader sets the body length in every case, including
    // the rejected headers.
    int body = -1;
    EXPECT_EQ(ClassifyHeader(FrameHeader{c.total, c.command, 1}, &body), c.kind);
    EXPECT_EQ(body, c.body);
  }
}

// Each refused row differs from the good one in a single respect: status, command, length field,
// or number of bytes received. The last row still claims 13 bytes but holds 12, so the received
// size must be checked as well as the header.
TEST(Frames, LoginAnswerAcceptedOnlyWhenExact) {
  struct Case {
    std::vector<unsigned char> bytes;
    bool ok;
  } cases[] = {
      {{0, 0, 0, 13, 0x80, 0, 0, 1, 0, 0, 0, 5, 0}, true},
      {{0, 0, 0, 13, 0x80, 0, 0, 1, 0, 0, 0, 5, 1}, false},
      {{0, 0, 0, 13, 0x80, 0, 0, 3, 0, 0, 0, 5, 0}, false},
      {{0, 0, 0, 14, 0x80, 0, 0, 1, 0, 0, 0, 5, 0}, false},
      {{0, 0, 0, 13, 0x80, 0, 0, 1, 0, 0, 0, 5}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoginAccepted(c.bytes.data(), static_cast<int>(c.bytes.size())), c.ok)
        << Hex(c.bytes.data(), static_cast<int>(c.bytes.size()));
  }
}

// In the body, the status is at 0, the two numbers at 1 and 5, the time at 9, the sender at 29 and
// the text at 53.
TEST(Frames, TransAnswerCarriesAMessageFromBody71) {
  std::vector<unsigned char> body(71, 0);
  body[0] = 0;
  PutU32BE(77, body.data() + 1);
  PutU32BE(9, body.data() + 5);
  std::memcpy(body.data() + 9, "2024-05-07 09:05:00", 19);
  std::memcpy(body.data() + 29, "13900000000", 11);
  std::memcpy(body.data() + 53, "?AB1234", 7);
  TransRespBody t;
  ASSERT_TRUE(ParseTransRespBody(body.data(), 71, &t));  // total length 83
  EXPECT_TRUE(t.has_message);
  EXPECT_EQ(t.siid, 77u);
  EXPECT_EQ(t.message_number, 9u);
  EXPECT_STREQ(t.received_time, "2024-05-07 09:05:00");
  EXPECT_STREQ(t.sender, "13900000000");
  // The text length is 7, not the 18 bytes between offset 53 and the end of the body, so the
  // trailing zeros are not counted.
  EXPECT_EQ(std::string(t.text, static_cast<std::size_t>(t.text_length)), "?AB1234");
  // The same struct is parsed into again, so the parser must clear has_message itself while still
  // filling the leading fields.
  ASSERT_TRUE(ParseTransRespBody(body.data(), 70, &t));  // total length 82
  EXPECT_FALSE(t.has_message);
  EXPECT_EQ(t.siid, 77u);
}

// The parsers give the inbound services whole fields: a sender that fills all 24 bytes, a
// received time of 20 bytes, and the leading bytes of a body too short to hold them as zeros.
TEST(Frames, ParsersKeepWholeFieldsAndReadShortBodiesAsZeros) {
  std::vector<unsigned char> deliver(40, 0);
  deliver[0] = 7;
  PutU32BE(0x01020304, deliver.data() + 1);
  std::memset(deliver.data() + 5, '1', 24);  // no terminator inside the field
  std::memcpy(deliver.data() + 29, "?AB", 3);
  MessageBody m;
  ASSERT_TRUE(ParseMessageBody(deliver.data(), 40, &m));
  EXPECT_EQ(m.code, 7);
  EXPECT_EQ(m.number, 0x01020304u);
  EXPECT_EQ(std::string(m.phone), std::string(24, '1'));
  EXPECT_EQ(std::string(m.text, static_cast<std::size_t>(m.text_length)), "?AB");
  // Offsets 5 to 9 hold five sender digits. The 24 digits from the previous parse must not show
  // through, and the text pointer must become null.
  ASSERT_TRUE(ParseMessageBody(deliver.data(), 10, &m));  // ends inside the sender
  EXPECT_EQ(std::string(m.phone), "11111");
  EXPECT_EQ(m.text, nullptr);
  ASSERT_TRUE(ParseMessageBody(deliver.data(), 3, &m));  // ends inside the number
  EXPECT_EQ(m.code, 7);
  // Only the number's two high bytes, 01 and 02, were received; the missing low bytes count as
  // zero.
  EXPECT_EQ(m.number, 0x01020000u);
  EXPECT_FALSE(ParseMessageBody(deliver.data(), 0, &m));

  std::vector<unsigned char> trans(90, 0);
  std::memcpy(trans.data() + 9, "2024-05-07 09:05:00X", 20);
  std::memset(trans.data() + 29, '9', 24);
  TransRespBody t;
  ASSERT_TRUE(ParseTransRespBody(trans.data(), 90, &t));
  EXPECT_STREQ(t.received_time, "2024-05-07 09:05:00X");
  EXPECT_EQ(std::string(t.sender), std::string(24, '9'));
  EXPECT_EQ(t.text_length, 0);
  trans[0] = 3;
  trans[1] = 0x7F;
  // Two bytes give the status and the top byte of the first number, hence 0x7F000000.
  ASSERT_TRUE(ParseTransRespBody(trans.data(), 2, &t));
  EXPECT_EQ(t.status, 3);
  EXPECT_EQ(t.siid, 0x7F000000u);
  EXPECT_FALSE(t.has_message);
}

TEST(Frames, HexDumpIsUpperCaseAndBounded) {
  const unsigned char b[] = {0x00, 0xAB, 0x0F, 0xFF};
  char out[16];
  EXPECT_EQ(HexDump(b, 4, out, sizeof out), 8u);
  EXPECT_STREQ(out, "00AB0FFF");
  char small[6];
  // A third pair would need seven bytes with its zero, so the sixth byte stays unused. The result
  // counts characters without the zero.
  EXPECT_EQ(HexDump(b, 4, small, sizeof small), 4u);  // two whole pairs and the zero
  EXPECT_STREQ(small, "00AB");
}

// The value is ((weekday + 1) * 86400 + seconds of the day) * 1000. Monday 10:00 gives (172800 +
// 36000) * 1000 = 208800000, and the last second of Saturday still fits in 32 signed bits.
TEST(Sequence, StartValueCountsSecondsOfTheWeekFromSundayOne) {
  struct Case {
    int wday, hour, min, sec;
    std::int32_t expect;
  } cases[] = {
      {1, 10, 0, 0, 208800000},    // Monday 10:00:00
      {0, 0, 0, 0, 86400000},      // Sunday 00:00:00
      {6, 23, 59, 59, 691199000},  // Saturday 23:59:59
  };
  for (const Case& c : cases) {
    std::tm t{};
    t.tm_wday = c.wday;
    t.tm_hour = c.hour;
    t.tm_min = c.min;
    t.tm_sec = c.sec;
    EXPECT_EQ(SequenceStartValue(t), c.expect);
  }
}

// The frame counters of the metrics carry the frame table's names (named before main), and a
// command the table does not know counts as "other".
TEST(Frames, FrameCountersAreNamedFromTheFrameTable) {
  ServerMetrics m;
  for (std::size_t i = 0; i < kFrameTypeCount; ++i) {
    SCOPED_TRACE(kFrameTypes[i].name);
    EXPECT_EQ(MetricFrameIndex(kFrameTypes[i].command), static_cast<int>(i));
    // Distinct counts tie each name to its own slot, so two swapped names would fail the search
    // below.
    m.frames_sent[i] = i + 1;
  }
  EXPECT_EQ(MetricFrameIndex(0x00000007), static_cast<int>(kMetricFrameCount - 1));
  const std::string text = RenderMetrics(m, MetricBuildInfo{});
  for (std::size_t i = 0; i < kFrameTypeCount; ++i) {
    // The closing newline keeps a count of 1 from matching the start of a longer number such as
    // 12.
    const std::string sample = std::string("kodra_frames_sent_total{command=\"") +
                               kFrameTypes[i].name + "\"} " + std::to_string(i + 1) + "\n";
    EXPECT_NE(text.find(sample), std::string::npos) << sample;
  }
  EXPECT_NE(text.find("kodra_frames_sent_total{command=\"other\"} 0\n"), std::string::npos);
  char name[24];
  EXPECT_STREQ(CommandName(kSmsActiveTestResp, name, sizeof name), "SMS_ACTIVE_TEST_RESP");
  EXPECT_STREQ(CommandName(0x00000007, name, sizeof name), "0x00000007");
}

// NextSequence returns the value after the increment, so the offsets run from 1 to 200000. With
// 200000 results in that range and no repeats, none can be missing.
TEST(Sequence, IncrementsFromTwoThreadsAreAllDistinct) {
  std::atomic<std::int32_t> counter{208800000};
  constexpr int kEach = 100000;
  std::vector<std::int32_t> a(kEach), b(kEach);
  std::thread t1([&] {
    for (auto& v : a) v = NextSequence(counter);
  });
  std::thread t2([&] {
    for (auto& v : b) v = NextSequence(counter);
  });
  t1.join();
  t2.join();
  // The extra element lets offsets index directly; element 0 stays unused.
  std::vector<bool> seen(2 * kEach + 1, false);
  for (auto* list : {&a, &b}) {
    for (std::int32_t v : *list) {
      const int i = v - 208800000;
      ASSERT_GE(i, 1);
      ASSERT_LE(i, 2 * kEach);
      ASSERT_FALSE(seen[static_cast<std::size_t>(i)]) << v;
      seen[static_cast<std::size_t>(i)] = true;
    }
  }
  EXPECT_EQ(counter.load(), 208800000 + 2 * kEach);
}

}  // namespace
