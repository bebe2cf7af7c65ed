// JSON writer and reader of the cloud SMS API.
#include "util/json.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "test_text.h"

using test_text::Gbk;
using test_text::Hex;

namespace {

// The buffer starts as an empty string because the writer appends to text that is already there.
// Every caller here expects the member to fit in 256 bytes, so a null return fails the test.
std::string Member(const char* key, const char* value, bool comma = false, bool fold = false) {
  char buf[256];
  buf[0] = 0;
  char* end = AppendStringMember(buf, buf + sizeof buf, key, value, comma, 936, fold);
  EXPECT_NE(end, nullptr);
  return buf;
}

// The destination gets size + 2 bytes filled with '#'. Text may use size bytes plus the ending
// zero, and the last byte is a guard: with size 3 the reader may write bytes 0 to 3, and byte 4
// must still be '#'.
std::string Text(const char* key, const std::string& reply, size_t size = 255, bool wide = false) {
  std::vector<char> out(size + 2, '#');
  char* r = GetMemberText(key, reply.c_str(), out.data(), size, wide);
  EXPECT_EQ(r, out.data());
  EXPECT_EQ(out[size + 1], '#') << "wrote past size + 1";
  return out.data();
}

}  // namespace

// Marked values are UTF-16 with the low byte first: "2D4E4100" is U+4E2D and U+0041, and "AKw="
// decodes to the bytes 00 AC, U+AC00. A lone "x" is plain text. Entities are decoded once, so
// "&amp;quot;" ends as "&quot;" and not as a quote. Folding turns a CR LF pair into one space but
// still escapes a tab.
TEST(AppendStringMember, EncodesValuesAsEscapedUtf8) {
  struct {
    std::string value;
    bool comma, fold;
    std::string json;
  } cases[] = {
      {"a\"b/c", false, false, R"("msg":"a\u0022b\u002Fc")"},
      {"a\"b/c", true, false, R"("msg":"a\u0022b\u002Fc",)"},
      {Gbk("&lt;中&gt;"), false, false, "\"msg\":\"<中>\""},
      {"\n", false, false, R"("msg":"\u000A")"},
      {"\n", false, true, R"("msg":" ")"},
      {"a\r\nb\tc", false, true, R"("msg":"a b\u0009c")"},
      {"\\\b\f\r\t", false, false, R"("msg":"\u005C\u0008\u000C\u000D\u0009")"},
      {"", false, false, R"("msg":"")"},
      {"&amp;quot;&#8364;", false, false, "\"msg\":\"&quot;€\""},
      {"x2D4E4100", false, false, "\"msg\":\"中A\""},  // hex-marked UTF-16
      {"?B?AKw=", false, false, "\"msg\":\"가\""},     // Base64-marked UTF-16
      {"?B?", false, false, R"("msg":"")"},
      {"x", false, false, R"("msg":"x")"},
      {"x&lt;", false, false, R"("msg":"x<")"},
      {"\x01\x1F", false, false, "\"msg\":\"\x01\x1F\""},  // other control bytes unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.value));
    EXPECT_EQ(Member("msg", c.value.c_str(), c.comma, c.fold), c.json);
  }
  // A null pointer gives the bare word null, still followed by the comma, while an empty string
  // gives a pair of quotes.
  EXPECT_EQ(Member("msg", nullptr, true), R"("msg":null,)");
}

// INT_MIN is the edge here, since its negation does not fit in an int.
TEST(AppendIntMember, WritesDecimal) {
  char buf[64] = "";
  char* p = AppendIntMember(buf, buf + sizeof buf, "type", 0, false);
  EXPECT_EQ(std::string(buf), R"("type":0)");
  p = AppendRaw(p, buf + sizeof buf, ",");
  p = AppendIntMember(p, buf + sizeof buf, "time", INT_MIN, true);
  EXPECT_EQ(std::string(buf), R"("type":0,"time":-2147483648,)");
  // The returned pointer stands on the ending zero, which is where the next append has to start
  // writing.
  EXPECT_EQ(p, buf + std::strlen(buf));
}

// The body has 24 characters, so 25 bytes is the first capacity that holds it with its ending
// zero. Each append takes the pointer of the one before, and a null from any of them must come out
// of the last.
TEST(JsonWriter, RefusesAMemberThatDoesNotFitAndPassesTheRefusalOn) {
  const std::string body = R"({"ext":"","msg":"hello"})";
  for (size_t cap = 0; cap <= body.size() + 1; ++cap) {
    SCOPED_TRACE(cap);
    std::vector<char> buf(cap + 1, '#');
    // With no capacity there is no room even for the first zero, so the chain starts from null, as
    // if a member had already been refused.
    if (cap > 0) buf[0] = 0;
    const char* end = buf.data() + cap;
    char* p = cap > 0 ? buf.data() : nullptr;
    p = AppendRaw(p, end, "{");
    p = AppendStringMember(p, end, "ext", "", true);
    p = AppendStringMember(p, end, "msg", "hello", false);
    p = AppendRaw(p, end, "}");
    EXPECT_EQ(buf[cap], '#') << "wrote past the capacity";
    if (cap >= body.size() + 1) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::string(buf.data()), body);
    } else {
      EXPECT_EQ(p, nullptr);
      // Whatever was written is whole members, zero-terminated inside the buffer.
      if (cap > 0) {
        // The text left behind must be a prefix of the full body; an empty string passes as well.
        EXPECT_EQ(body.compare(0, std::strlen(buf.data()), buf.data()), 0);
      }
    }
  }
}

// The input is 1600 GBK bytes, and each character grows to three bytes in UTF-8. The total is 6
// for the name and colon, 2 for the quotes and 2400 for the text.
TEST(JsonWriter, LongValueIsEncodedWhole) {
  std::string value;
  for (int i = 0; i < 800; ++i) value += Gbk("中");
  std::vector<char> buf(4096);
  buf[0] = 0;
  char* p = AppendStringMember(buf.data(), buf.data() + buf.size(), "msg", value.c_str(), false);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::strlen(buf.data()), 6 + 2 + 800 * 3u);
}

// The default of -1 comes back for a missing member, null, an empty string, a name without a value
// and an unterminated string. A value that is present but not numeric reads as 0, and numbers out
// of range stop at the limits of int. "%20" around the colon is skipped like a space.
TEST(GetMemberInt, ReadsTheFirstMemberAsAtoiDoes) {
  struct {
    std::string reply;
    int expected;
  } cases[] = {
      {R"({"result":0,"errmsg":"OK"})", 0},
      {R"({"result" : "0"})", 0},
      {R"({"errmsg":"no result"})", -1},
      {R"({"result":null})", -1},
      {R"({"result"%20:%200})", 0},
      {R"({"result":1016,"errmsg":"x"})", 1016},
      {R"({"result":-3})", -3},
      {R"({"result":" 12abc"})", 12},
      {R"({"result":"abc"})", 0},
      {R"({"result":true})", 0},
      {R"({"result":""})", -1},
      {R"({"result":99999999999})", INT_MAX},
      {R"({"result":-99999999999})", INT_MIN},
      {R"({"result"})", -1},
      {R"({"result":"0)", -1},  // unterminated string
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(GetMemberInt("result", c.reply.c_str(), -1), c.expected);
  }
}

// The search ignores nesting, so the inner member wins when it comes first. A value equal to the
// quoted name also counts as the occurrence, and with no colon after it the result is empty.
TEST(GetMemberText, TakesTheFirstOccurrenceOfTheQuotedName) {
  EXPECT_EQ(Text("errmsg", R"({"data":{"errmsg":"inner"},"errmsg":"outer"})"), "inner");
  EXPECT_EQ(Text("errmsg", R"({"msg":"errmsg","errmsg":"x"})"), "");
  EXPECT_EQ(Text("sid", R"({"result":0, "sid" :	"abc-1" })"), "abc-1");
  // An unquoted value runs to the first comma or closing brace, so nested objects and arrays come
  // back cut.
  EXPECT_EQ(Text("a", R"({"a":{"b":1}})"), R"({"b":1)");
  EXPECT_EQ(Text("a", R"({"a":[1,2]})"), "[1");
  EXPECT_EQ(Text("fee", R"({"fee":1})"), "1");
  EXPECT_EQ(Text("fee", R"({"fee":12345})", 3), "123");
  // A name of 62 characters, 64 with its quotes, gives an empty text although the reply holds it.
  EXPECT_EQ(Text(std::string(62, 'k').c_str(), "{\"" + std::string(62, 'k') + "\":1}"), "");
}

TEST(GetMemberText, DecodesStringValues) {
  struct {
    std::string raw;  // between the quotes
    std::string gbk;
  } cases[] = {
      {"中文", Gbk("中文")},
      {R"(a\u4E2Db)", Gbk("a中b")},
      {R"(a\"b\/c\\d)", "a\"b/c\\d"},
      {R"(l\nr\rt\t)", "l\nr\rt\t"},
      {R"(\a\b\f\')", "   '"},
      {R"(\u0041\u005C\u002f)", "A\\/"},
      {R"(\x41\x00)", "A\\x00"},  // "\x" forms are taken too, except a zero byte
      {R"(\q)", R"(\q)"},
      {R"(\u20AC)", "\x80"},
      {R"(\uAC00!)", "?!"},                    // no GBK code
      {Gbk("文") + R"(\u4E2D)", Gbk("文中")},  // not UTF-8: the other bytes are GBK
      {"a\\u0000b", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.raw));
    EXPECT_EQ(Hex(Text("m", "{\"m\":\"" + c.raw + "\"}")), Hex(c.gbk));
  }
}

// Each of these characters takes two GBK bytes. With size 3 the second would need byte 4, so it is
// left out whole; size 4 holds both.
TEST(GetMemberText, CutsWithoutSplittingACharacter) {
  std::string reply = R"({"m":"中文字"})";
  EXPECT_EQ(Hex(Text("m", reply, 3)), Hex(Gbk("中")));
  EXPECT_EQ(Hex(Text("m", reply, 4)), Hex(Gbk("中文")));
  EXPECT_EQ(Hex(Text("m", R"({"m":"ab\u4E2D"})", 3)), "ab");
  EXPECT_EQ(Text("m", reply, 0), "");
}

// U+AC00 is 44032 and has no GBK code. Its reference takes 8 characters, so with size 7 the value
// comes in the marked form, which is exactly 7 long. Characters that GBK has stay plain.
TEST(GetMemberText, WideModeWritesReferencesOrTheMarkedForm) {
  EXPECT_EQ(Text("m", R"({"m":"가"})", 63, true), "&#44032;");
  EXPECT_EQ(Text("m", R"({"m":"\uAC00"})", 63, true), "&#44032;");
  EXPECT_EQ(Text("m", R"({"m":"가"})", 7, true), "?B?AKw=");
  EXPECT_EQ(Hex(Text("m", R"({"m":"中"})", 63, true)), Hex(Gbk("中")));
}

TEST(GetMemberText, LongStringValues) {
  std::string value(5000, 'a');
  value += R"(\u0041)";
  std::string reply = "{\"m\":\"" + value + "\"}";
  // A destination above 4095 bytes gets the value decoded ...
  EXPECT_EQ(Text("m", reply, 8000), std::string(5000, 'a') + "A");
  // ... a smaller one a plain cut copy.
  EXPECT_EQ(Text("m", reply, 100), std::string(100, 'a'));
}

TEST(JsonRoundTrip, WriterOutputReadsBackAsTheOriginalGbk) {
  const std::string values[] = {
      "plain",
      Gbk("您的快件已签收，谢谢！"),
      "quote\" slash/ backslash\\ tab\t lf\n cr\r",
      Gbk("中文 and \"引号\" \\u4E2D"),
      "\x80",  // the euro sign
  };
  for (const auto& v : values) {
    SCOPED_TRACE(Hex(v));
    char body[512] = "";
    char* p = AppendRaw(body, body + sizeof body, "{");
    p = AppendStringMember(p, body + sizeof body, "errmsg", v.c_str(), false);
    p = AppendRaw(p, body + sizeof body, "}");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Hex(Text("errmsg", body)), Hex(v));
  }
}
