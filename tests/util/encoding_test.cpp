// Character-set conversion and escaping: references, GBK/UTF-8/UTF-16, marked forms, Base64,
// URL form encoding.
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_text.h"
#include "util/named_refs.h"

using test_text::Gbk;
using test_text::Hex;
using test_text::Narrow;
using test_text::Wide;

namespace {

std::string ToUtf8(const std::string& gbk, size_t size = 512) {
  std::vector<char> out(size + 1, '#');
  GbkToUtf8(gbk.c_str(), out.data(), size);
  return std::string(out.data());
}

std::u16string Decoded(std::u16string text) {
  DecodeCharRefs(text.data());
  return std::u16string(text.c_str());
}

// The named references applied one name after another, the way the rule is stated.
std::u16string DecodeNamesOneByOne(std::u16string text) {
  struct Name {
    std::u16string text;
    char16_t unit;
  };
  static const std::vector<Name> order = [] {
    std::vector<Name> names;
    auto add = [&](const kodra_util::NamedRef& ref) {
      std::u16string t = u"&";
      for (const char* c = ref.name; *c != 0; ++c) t += static_cast<char16_t>(*c);
      names.push_back({t + u";", ref.unit});
    };
    const char* first[] = {"quot", "amp", "apos", "lt", "gt"};
    for (const char* f : first) {
      for (const auto& ref : kodra_util::kNamedRefs) {
        if (std::strcmp(ref.name, f) == 0) add(ref);
      }
    }
    for (const auto& ref : kodra_util::kNamedRefs) {
      bool is_first = false;
      for (const char* f : first) is_first = is_first || std::strcmp(ref.name, f) == 0;
      if (!is_first) add(ref);
    }
    return names;
  }();
  for (const auto& name : order) {
    for (size_t at = text.find(name.text); at != std::u16string::npos;
         at = text.find(name.text, at + 1)) {
      text.replace(at, name.text.size(), 1, name.unit);
    }
  }
  return text;
}

}  // namespace

TEST(GbkToUtf8, DecodesReferencesOnTheWay) {
  struct {
    std::string gbk, utf8;
  } cases[] = {
      {"A&amp;lt;B", "A<B"},
      {"&#20013;&#x4E2D;", "中中"},
      {"&#9;", "&#9;"},                // decimal values below 10 stay
      {"&#x41", "&#x41"},              // hex needs its ";"
      {"&#x41;", "A"},                 // two hex digits
      {"&#x4e2d;", "中"},              // four hex digits, either case
      {"&#x041;", "&#x041;"},          // three hex digits are neither form
      {"&#x00;", "&#x00;"},            // value 0 stays
      {"&#0065;", "A65;"},             // digits consumed follow from the value 65
      {"&#65;&#66", "AB"},             // decimal ";" is optional
      {"&#65535;x", "\xEF\xBF\xBFx"},  // five digits and ";": eight units
      {"&#65536;", "&#65536;"},        // above 65535 stays
      {"&#99999999999999999999;", "&#99999999999999999999;"},
      {"&#38;lt;", "<"},         // numeric pass first, names after
      {"&amp;quot;", "&quot;"},  // "&quot;" is applied before "&amp;"
      {"&amp;amp;", "&amp;"},    // no re-replacement
      {"&ordm;", "º"},
      {"ordm;", "ordm;"},
      {"&ORDM;", "&ORDM;"},  // case counts
      {"&euro;&apos;&nbsp;&yuml;&Yuml;&thetasym;&hearts;", "€'\u00A0ÿŸϑ♥"},
      {"&lt&gt;", "&lt>"},
      {Gbk("中文&quot;") + "\x80", "中文\"€"},  // 0x80 is the euro sign in code page 936
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gbk);
    EXPECT_EQ(ToUtf8(c.gbk), c.utf8);
  }
}

TEST(GbkToUtf8, UnmappedGbkBytesBecomeQuestionMarks) {
  EXPECT_EQ(ToUtf8("\xFF"
                   "A"),
            "?A");
  EXPECT_EQ(ToUtf8("A\xD6"), "A?");  // lead byte cut off at the end
}

TEST(GbkToUtf8, TooSmallOutputIsCutAtAWholeCharacter) {
  std::string gbk = Gbk("中文");
  struct {
    size_t size;
    std::string utf8;
  } cases[] = {{0, ""}, {1, ""}, {3, ""}, {4, "中"}, {6, "中"}, {7, "中文"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    char out[16];
    std::memset(out, '#', sizeof out);
    size_t n = GbkToUtf8(gbk.c_str(), out, c.size);
    EXPECT_EQ(n, c.utf8.size());
    if (c.size > 0) {
      EXPECT_EQ(std::string(out), c.utf8);
    }
    EXPECT_EQ(out[c.size], '#') << "wrote past the size";
  }
}

TEST(GbkToUtf8, AgreesWithIconvOnEveryTwoByteCharacter) {
  std::string all;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
      if (test_text::Iconv("UTF-8", "CP936", pair)[0] != '<') all += pair;
    }
  }
  ASSERT_GT(all.size(), 40000u);
  std::string expected = test_text::Iconv("UTF-8", "CP936", all);
  std::vector<char> out(expected.size() + 1);
  EXPECT_EQ(GbkToUtf8(all.c_str(), out.data(), out.size()), expected.size());
  EXPECT_TRUE(expected == out.data());

  // And back: every one of them converts to the same GBK bytes.
  ASSERT_TRUE(Utf8ToGbk(out.data()));
  EXPECT_EQ(std::strlen(out.data()), all.size());
  EXPECT_TRUE(all == out.data());
}

TEST(DecodeCharRefs, SinglePassMatchesNameByNameReplacement) {
  const std::u16string pieces[] = {u"&",    u"amp;", u"&amp;", u"quot;", u"&quot;", u"lt;",
                                   u"&lt;", u"gt;",  u"apos;", u"ordm;", u"&ordm",  u";",
                                   u"x",    u"中",   u"AMP;",  u"&&",    u"euro;",  u"#"};
  std::mt19937 rng(6);
  for (int round = 0; round < 20000; ++round) {
    std::u16string text;
    int n = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
    SCOPED_TRACE(Narrow(text));
    ASSERT_EQ(Narrow(Decoded(text)), Narrow(DecodeNamesOneByOne(text)));
  }
}

TEST(Utf8ToGbk, ConvertsOnlyWellFormedNonAsciiText) {
  struct {
    std::string in, out;
    bool converted;
  } cases[] = {
      {"", "", false},
      {"plain ascii", "plain ascii", false},
      {"中文 ok", Gbk("中文 ok"), true},
      {"가=€", "?=\x80", true},                 // Hangul is not in GBK; the euro is 0x80
      {"\xF0\x9F\x98\x80!", "?!", true},        // one character, one "?"
      {Gbk("中文"), Gbk("中文"), false},        // GBK, not UTF-8: left as it was
      {"\xC0\x80", "\xC0\x80", false},          // overlong
      {"\xED\xA0\x80", "\xED\xA0\x80", false},  // encoded surrogate
      {"a\xE4\xB8", "a\xE4\xB8", false},        // cut sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    std::string buf = c.in + '\0' + "tail";
    EXPECT_EQ(Utf8ToGbk(buf.data()), c.converted);
    EXPECT_EQ(Hex(buf.c_str()), Hex(c.out));
    EXPECT_EQ(buf.substr(c.in.size() + 1), "tail");
  }
}

TEST(WideToGbkWithRefs, WritesGbkCodesOrDecimalReferences) {
  struct {
    std::u16string in;
    bool gbk;
    size_t budget;
    std::string out;
  } cases[] = {
      {u"中", true, 63, "\xD6\xD0"},  {u"é", true, 63, "\xA8\xA6"},
      {u"€", true, 63, "&#8364;"},  // one byte in code page 936, so written as a reference
      {u"中", false, 63, "&#20013;"}, {u"a가b", true, 63, "a&#44032;b"},
      {u"A中", true, 2, "A"},  // a two-byte code needs two bytes of budget
      {u"A€", true, 8, "A"},   // a reference needs eight
      {u"€", true, 8, "&#8364;"},     {u"abc", true, 2, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.in));
    char out[64];
    std::memset(out, '#', sizeof out);
    size_t n = WideToGbkWithRefs(c.in.c_str(), out, c.budget, c.gbk);
    EXPECT_EQ(Hex(out), Hex(c.out));
    EXPECT_EQ(n, c.out.size());
  }
}

TEST(WideToGbkOrMarked, FallsBackToTheMarkedFormThenToEmpty) {
  struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"中文", "\xD6\xD0\xCE\xC4"},  // GBK form fits
      {u"가", "?B?AKw="},             // "&#44032;" is 8 bytes; the marked form is 7
      {u"가가", ""},                  // neither fits
      {u"abcdefg", "abcdefg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.in));
    char out[8 + 8];
    std::memset(out, '#', sizeof out);
    size_t n = WideToGbkOrMarked(c.in.c_str(), out, 7);
    EXPECT_EQ(Hex(out), Hex(c.out));
    EXPECT_EQ(n, c.out.size());
    EXPECT_EQ(out[8], '#');
  }
}

TEST(WideToGbkOrMarked, MarkedFormDecodesBackToTheInput) {
  std::u16string in = u"가나다 and 中文";
  char out[64];
  ASSERT_EQ(WideToGbkOrMarked(in.c_str(), out, 31), 31u);  // the GBK form would be 33 bytes
  ASSERT_EQ(std::string(out, 3), "?B?");
  char16_t back[64];
  EXPECT_EQ(DecodeMarkedText(out, back, 64), static_cast<long>(in.size()));
  EXPECT_EQ(Narrow(back), Narrow(in));
}

TEST(DecodeMarkedText, AcceptsOnlyTheTwoMarkedForms) {
  struct {
    std::string in;
    size_t units;
    long result;
    std::u16string out;
  } cases[] = {
      {"?B?QQA=", 8, 1, u"A"},    {"?B?", 8, 0, u""},           // marked empty string
      {"?B?QQA", 8, -1, u""},                                   // length leaves remainder 2
      {"?B?QQ.=", 8, -1, u""},                                  // in range, but not Base64
      {"x4100", 8, 1, u"A"},      {"x2D4E4100", 8, 2, u"中A"},  // low byte first
      {"x41", 8, -1, u""},        {"x4a00", 8, -1, u""},        // lower-case digit
      {"x", 8, -1, u""},                                        // no unit: ordinary text
      {"x41004200", 2, -1, u""},  // two units do not fit two units of output
      {"x41004200", 3, 2, u"AB"}, {"hello", 8, -1, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char16_t out[8] = {u'#', u'#'};
    EXPECT_EQ(DecodeMarkedText(c.in.c_str(), out, c.units), c.result);
    EXPECT_EQ(Narrow(out), Narrow(c.out));
  }
}

TEST(IsMultibyteUtf8, NeedsOneWellFormedMultibyteSequence) {
  struct {
    std::string in;
    bool expected;
  } cases[] = {
      {"", false},
      {"abc", false},
      {"中", true},
      {"\xEF\xBB\xBF"
       "abc",
       false},  // byte order mark skipped
      {"a\xC3\xA9", true},
      {"\xD6\xD0", false},  // GBK
      {"\x80", false},      // continuation byte first
      {"\xE4\xB8", false},  // cut
      {"\xFE\x80\x80\x80\x80\x80\x80", false},
      {"\xFC\x80\x80\x80\x80\x80", true},  // six-byte form is accepted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    EXPECT_EQ(IsMultibyteUtf8(c.in.c_str()), c.expected);
  }
}

TEST(Base64Encode, EncodesAndRefusesTooSmallBuffers) {
  struct {
    std::string in;
    int line_groups;
    std::string out;
  } cases[] = {
      {"", 0, ""},
      {"f", 0, "Zg=="},
      {"fo", 0, "Zm8="},
      {"foo", 0, "Zm9v"},
      {"foobar", 0, "Zm9vYmFy"},
      {"foobarfoo", 1, "Zm9v\r\nYmFy\r\nZm9v"},
      {"\xFF\xFE", 0, "//4="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char out[32];
    ASSERT_EQ(Base64Encode(c.in.data(), c.in.size(), out, sizeof out, c.line_groups), 0);
    EXPECT_EQ(std::string(out), c.out);
  }
  char out[8];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(Base64Encode("foobar", 6, out, 7, 0), -2);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], '#');
  // Exactly the encoded length: written, but no room for the terminating zero.
  EXPECT_EQ(Base64Encode("foo", 3, out, 4, 0), 0);
  EXPECT_EQ(std::string(out, 5), "Zm9v#");
}

TEST(Base64Decode, PreparesThenDecodesWholeGroups) {
  struct {
    std::string in;
    int result;
    std::string out;
  } cases[] = {
      {"QUJD", 0, "ABC"},         {"QU JD", 0, "ABC"},
      {"QU\r\nJ\tD", 0, "ABC"},   {"QUJ", 0, ""},  // incomplete group ignored
      {"QUJDRA", 0, "ABC"},       {"", -1, ""},
      {" \r\n", -1, ""},  // empty after preparation
      {"QQ==", 0, "A"},           {"QUI=", 0, "AB"},
      {"QQ=A", 0, "A"},            // "=" third: one byte
      {"\\u0051UJD", 0, "ABC"},    // "\u0051" is "Q"
      {"\\u0051\\u004A", 0, ""},   // "QJ": incomplete group
      {"\\u00C1UJD", -1, ""},      // first digit above 7: stays, and is not Base64
      {"+\\u0020QUJD", 0, "ABC"},  // "+ " at the start is skipped
      {"QU*D", -1, ""},           {"Q\xC3JD", -1, ""},
      {"=UJD", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    unsigned char out[16];
    std::memset(out, '#', sizeof out);
    size_t count = 99;
    EXPECT_EQ(Base64Decode(c.in.data(), c.in.size(), out, sizeof out, &count), c.result);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), c.out);
    EXPECT_EQ(count, c.out.size());
  }
}

TEST(Base64Decode, RefusesAnOutputWithoutRoomForBytesAndZero) {
  unsigned char out[4];
  size_t count = 99;
  EXPECT_EQ(Base64Decode("QUJD", 4, out, 3, &count), -2);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(Base64Decode("QUJD", 4, out, 4, &count), 0);
  EXPECT_EQ(count, 3u);
}

TEST(UrlFormEncode, EncodesWithinTheSizeRule) {
  struct {
    std::string in;
    size_t size;
    std::string out;
  } cases[] = {
      {"a b*~", 16, "a+b*%7E"},
      {"a b*~", 10, "a+b*%7E"},
      {"a b*~", 9, ""},  // below twice the length
      {"Az09-._", 16, "Az09-._"},
      {Gbk("中"), 16, "%D6%D0"},
      {"中", 16, "%E4%B8%AD"},
      {"~~~~~~", 12, "%7E%7E%7E"},  // cut once fewer than five bytes are left
      {"~~~~~~", 5, ""},
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " / " + std::to_string(c.size));
    std::vector<char> out(c.size + 1, '#');
    EXPECT_EQ(UrlFormEncode(c.in.c_str(), out.data(), c.size), c.out.size());
    EXPECT_EQ(std::string(out.data()), c.out);
    EXPECT_EQ(out[c.size], '#');
  }
}

TEST(CodePageToWide, ConvertsGbkUtf8AndOtherCodePages) {
  char16_t out[16];
  EXPECT_EQ(CodePageToWide(Gbk("中A").c_str(), 936, out, 16), 2);
  EXPECT_EQ(Narrow(out), Narrow(u"中A"));
  EXPECT_EQ(CodePageToWide("中\xFF", 65001, out, 16), 2);
  EXPECT_EQ(Narrow(out), Narrow(u"中\uFFFD"));
  EXPECT_EQ(CodePageToWide("\xE9", 1252, out, 16), 1);
  EXPECT_EQ(Narrow(out), Narrow(u"é"));
  EXPECT_EQ(CodePageToWide("abc", 12345678, out, 16), -1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(CodePageToWide("abcdef", 936, out, 4), 3);  // cut to the output
  EXPECT_EQ(Narrow(out), "abc");
}

TEST(WideToUtf8, PairsSurrogatesAndReplacesLoneOnes) {
  char out[16];
  std::u16string pair = u"\U0001F600";
  EXPECT_EQ(WideToUtf8(pair.c_str(), out, sizeof out), 4u);
  EXPECT_EQ(std::string(out), "\xF0\x9F\x98\x80");
  const char16_t lone[] = {0xD83D, u'a', 0};
  EXPECT_EQ(WideToUtf8(lone, out, sizeof out), 4u);
  EXPECT_EQ(std::string(out),
            "\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(WideToUtf8(pair.c_str(), out, 4), 0u);  // never half a character
  EXPECT_EQ(out[0], 0);
}
