// The GBK text routines: the lead-byte walk, search, cutting, case, replacing and placeholders,
// trimming, SQL literals, received-text clean-up and the SMS measure.
#include "util/gbktext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_text.h"

using test_text::Gbk;
using test_text::Hex;

namespace {

long Pos(const char* text, const char* found) {
  return found == nullptr ? -1 : found - text;
}

std::string Fill(std::string text, const std::string& ph, const std::string& value,
                 std::size_t cap = 512, bool* ok = nullptr) {
  char buf[2048];
  std::snprintf(buf, sizeof buf, "%s", text.c_str());
  const bool r = FillPlaceholder(buf, cap, ph.c_str(), value.c_str());
  if (ok) *ok = r;
  return buf;
}

}  // namespace

TEST(FindNoCase, MatchesWholeCharactersIgnoringAsciiCase) {
  // GBK "中文": D6 D0 CE C4. "\xB0\x61" is a character whose trail byte is the letter "a".
  struct {
    std::string text, needle;
    long pos;
  } cases[] = {
      {"Content-length: 5", "CONTENT-LENGTH", 0},
      {"x-Content-Length", "content-length", 2},
      {"abc", "", 0},
      {"abc", "abcd", -1},
      {Gbk("中文"), "\xD0\xCE", -1},  // trail byte of one character, lead of the next
      {Gbk("中文"), Gbk("文"), 2},
      {"\xB0\x61", "A", -1},         // a trail byte is not a letter
      {"\xB0\x61", "\xB0\x41", -1},  // two-byte characters compare exactly
      {"\xB0\x61"
       "A",
       "a", 2},
      {Gbk("字符集编码=utf-8"), Gbk("字符集编码=UTF-8"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.text) + " / " + Hex(c.needle));
    EXPECT_EQ(Pos(c.text.c_str(), FindNoCase(c.text.c_str(), c.needle.c_str())), c.pos);
  }
  std::string text(600, 'a');
  EXPECT_EQ(Pos(text.c_str(), FindNoCase(text.c_str(), std::string(511, 'A').c_str())), 0);
  EXPECT_EQ(FindNoCase(text.c_str(), std::string(512, 'A').c_str()), nullptr);
  EXPECT_EQ(FindNoCase(static_cast<const char*>(nullptr), "a"), nullptr);
  EXPECT_EQ(FindNoCase("a", nullptr), nullptr);
}

TEST(FindText, ExactAndCharacterAlignedForOneGbkCharacter) {
  struct {
    std::string text, needle;
    long pos;
  } cases[] = {
      {"AbC", "bC", 1},
      {"abc", "B", -1},
      {"abc", "", 0},
      {Gbk("中中"), "\xD0\xD6", -1},  // one GBK character: only at character starts
      {Gbk("a中"), Gbk("中"), 1},
      {Gbk("中文"), Gbk("文"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.text) + " / " + Hex(c.needle));
    EXPECT_EQ(Pos(c.text.c_str(), FindText(c.text.c_str(), c.needle.c_str())), c.pos);
  }
}

TEST(FindFirstDigit, StepsOverTwoByteCharacters) {
  std::string text = Gbk("第1");
  EXPECT_EQ(Pos(text.c_str(), FindFirstDigit(text.c_str())), 2);
  EXPECT_EQ(FindFirstDigit("abc"), nullptr);
  EXPECT_EQ(Pos("\x81"
                "12",
                FindFirstDigit("\x81"
                               "12")),
            2);  // "1" is taken as a trail byte
  EXPECT_EQ(FindFirstDigit("\x81"), nullptr);
}

TEST(ReplaceAll, ReplacesEveryOccurrenceOnce) {
  struct {
    std::string text, needle, replacement, out;
  } cases[] = {
      {Gbk("{短信号码},{短信号码}"), Gbk("{短信号码}"), "138", "138,138"},
      {Gbk("{短信号码},{短信号码}"), Gbk("{短信号码}"), "", ","},
      {"a-b-c", "-", "--", "a--b--c"},
      {"aaa", "a", "aa", "aaaaaa"},  // the inserted text is not searched again
      {"abab", "ab", "ba", "baba"},
      {"xyz", "", "q", "xyz"},
      {"xyz", "w", "qq", "xyz"},
      {"{a}{a}{a}", "{a}", "Z", "ZZZ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.text) + " / " + Hex(c.needle) + " / " + c.replacement);
    std::vector<char> buf(64, 0);
    c.text.copy(buf.data(), c.text.size());
    EXPECT_EQ(ReplaceAll(buf.data(), buf.size(), c.needle.c_str(), c.replacement.c_str()),
              buf.data());
    EXPECT_EQ(Hex(buf.data()), Hex(c.out));
  }
}

TEST(ReplaceAll, RefusesAResultThatDoesNotFitTheCapacity) {
  char buf[12] = "a-b-c";  // grows to "a---b---c": 9 bytes and the zero
  EXPECT_EQ(ReplaceAll(buf, 9, "-", "---"), nullptr);
  EXPECT_STREQ(buf, "a-b-c");
  EXPECT_EQ(ReplaceAll(buf, 10, "-", "---"), buf);
  EXPECT_STREQ(buf, "a---b---c");
  EXPECT_EQ(ReplaceAll(nullptr, 10, "-", "+"), nullptr);
}

TEST(ReplaceAll, GrowsLongTextsThroughAHeapCopy) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "{n};";
  std::vector<char> buf(2000, 0);
  text.copy(buf.data(), text.size());
  ASSERT_EQ(ReplaceAll(buf.data(), buf.size(), "{n}", "13800000000"), buf.data());
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "13800000000;";
  EXPECT_EQ(std::string(buf.data()), expected);
}

TEST(RemoveAll, ClosesTheGaps) {
  struct {
    std::string text, needle, out;
  } cases[] = {
      {"aab", "ab", "a"},
      {"abcabc", "b", "acac"},
      {"xyz", "xyz", ""},
      {Gbk("中中"), "\xD0\xD6", Gbk("中中")},
      {Gbk("中a中"), Gbk("中"), "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.text) + " / " + Hex(c.needle));
    std::string buf = c.text;
    EXPECT_EQ(RemoveAll(buf.data(), c.needle.c_str()), buf.data());
    EXPECT_EQ(Hex(buf.c_str()), Hex(c.out));
  }
}

TEST(IsAllDigits, EmptyCountsAsDigits) {
  EXPECT_TRUE(IsAllDigits("0"));
  EXPECT_TRUE(IsAllDigits("13800138000"));
  EXPECT_TRUE(IsAllDigits(""));
  EXPECT_FALSE(IsAllDigits("0,ok"));
  EXPECT_FALSE(IsAllDigits(" 1"));
  EXPECT_FALSE(IsAllDigits(nullptr));
}

TEST(TrimBlanks, TrimsControlBytesAndSpacesButNoTrailByte) {
  struct {
    std::string in, out;
  } cases[] = {
      {"\tabc\r\n", "abc"}, {Gbk("中") + "  ", Gbk("中")}, {" \x01 ", ""}, {"", ""},
      {"a b", "a b"},       {"a\x81\x20", "a\x81\x20"},  // 0x20 follows a lead byte here: it is
                                                         // that character's trail
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    std::string buf = c.in;
    EXPECT_EQ(TrimBlanks(buf.data()), buf.data());
    EXPECT_EQ(Hex(buf.c_str()), Hex(c.out));
  }
}

TEST(FillPlaceholder, FillsEveryOccurrenceAndNeverResearchesTheInsertedValue) {
  struct {
    std::string text, ph, value, expect;
  } cases[] = {
      {"{a}-{a}", "{a}", "x", "x-x"},
      {"{a}{a}", "{a}", "", ""},
      {"no placeholder", "{a}", "x", "no placeholder"},
      // The value contains the placeholder itself: filled once, not again.
      {"{a}.", "{a}", "{a}{a}", "{a}{a}."},
      {"", "{a}", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Fill(c.text, c.ph, c.value), c.expect);
  }
}

TEST(FillPlaceholder, NeverMatchesAtATrailByte) {
  // 0xB1 0x7B is a two-byte character whose trail byte is "{": "{x}" must not match there.
  const std::string text = std::string("\xb1{x}") + "{x}";
  EXPECT_EQ(Fill(text, "{x}", "V"), std::string("\xb1{x}") + "V");
}

TEST(FillPlaceholder, LaterPlaceholderFillsTextInsertedByEarlierOne) {
  std::string t = Fill(Gbk("{收件人}/{客户名称}"), Gbk("{收件人}"), Gbk("{客户名称}"));
  t = Fill(t, Gbk("{客户名称}"), "ACME");
  EXPECT_EQ(t, "ACME/ACME");
}

TEST(FillPlaceholder, RefusesAResultThatDoesNotFitAndLeavesTheText) {
  bool ok = true;
  // "{a}{a}" -> "xxxx" needs 5 bytes.
  EXPECT_EQ(Fill("{a}{a}", "{a}", "xx", 5, &ok), "xxxx");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Fill("{a}{a}", "{a}", "xxx", 6, &ok), "{a}{a}");
  EXPECT_FALSE(ok);
}

TEST(SqlQuote, TrimsWhiteSpaceAndDoublesEveryQuoteByte) {
  struct {
    std::string in, expect;
  } cases[] = {
      {"  O'Neil\n", "O''Neil"},
      {" \t\r\n\v\f ", ""},
      {"", ""},
      {"''", "''''"},
      {"a\\b\\", "a\\b\\"},  // backslashes stay as they are
      // A lone lead byte before a quote does not swallow it.
      {"x\x81'", "x\x81''"},
      {"\x81' or 1=1 --", "\x81'' or 1=1 --"},
      // 0xA1 0x20 is not white space at the end: its second byte belongs to the character.
      {"ab\xa1 ", "ab\xa1 "},
      // A character whose trail byte is 0x5C (a backslash byte) survives unchanged.
      {"\xd5\x5c'", "\xd5\x5c''"},
      {"\n{x}\n", "{x}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char out[64];
    ASSERT_TRUE(SqlQuote(c.in.c_str(), out));
    EXPECT_EQ(out, c.expect);
  }
}

TEST(SqlQuote, RefusesAResultThatDoesNotFitRatherThanCut) {
  char out[6];
  EXPECT_FALSE(SqlQuote("a''", out, 5));  // "a''''" needs 6 bytes
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(SqlQuote("a''", out, 6));
  EXPECT_STREQ(out, "a''''");
  EXPECT_TRUE(SqlQuote("abcd", out, 5));
  EXPECT_STREQ(out, "abcd");
  EXPECT_FALSE(SqlQuote("abcde", out, 5));
}

TEST(SqlBoundValue, TrimsAsSqlQuoteDoesAndKeepsQuotesSingle) {
  struct {
    std::string in, expect;
  } cases[] = {
      {"  O'Neil\n", "O'Neil"},   {" \t\r\n\v\f ", ""}, {"''", "''"},
      {"ab\xa1 ", "ab\xa1 "},  // the trail byte 0x20 is part of the character
      {"\xd5\x5c'", "\xd5\x5c'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char out[64];
    ASSERT_TRUE(SqlBoundValue(c.in.c_str(), out));
    EXPECT_EQ(out, c.expect);
    char in_place[64];
    std::snprintf(in_place, sizeof in_place, "%s", c.in.c_str());
    ASSERT_TRUE(SqlBoundValue(in_place, in_place));
    EXPECT_EQ(in_place, c.expect);
  }
  char small[4];
  EXPECT_FALSE(SqlBoundValue(" abcd ", small));
  EXPECT_STREQ(small, "");
  EXPECT_TRUE(SqlBoundValue(" a'c ", small));
  EXPECT_STREQ(small, "a'c");
}

TEST(CountSmsSegments, MeasuresBytesPlusFiveLessPairsAndCarriageReturns) {
  struct {
    std::string text;
    int measure, segments;
  } cases[] = {
      {"", 5, 1},
      {std::string(55, 'a'), 60, 1},
      {std::string(56, 'a'), 61, 2},
      {"a\r\nb", 8, 1},
      {Gbk("中文"), 7, 1},
      {"\xb1", 6, 1},  // a lead byte as the last byte counts as one character
      {std::string(115, 'a'), 120, 2},
      {std::string(116, 'a'), 121, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int m = -1;
    EXPECT_EQ(CountSmsSegments(c.text.c_str(), &m), c.segments);
    EXPECT_EQ(m, c.measure);
  }
}

TEST(CleanMessageText, CleansCommentsTagsEntitiesAndWhiteSpace) {
  struct {
    std::string in, expect;
  } cases[] = {
      {" <b>OK</b>&nbsp;\r\n 1 ", " OK 1"},
      {"", ""},
      {"\r\n  \r\n", ""},
      {"a<!-- x -->b<!--y-->c", "abc"},
      {"a<!-- open", "a<!-- open"},
      {"a < b", "a < b"},
      {"a\tb", "ab"},
      {"\ta b\t", "a b"},  // tabs at the edges are not trimmed, only deleted later
      {"a \t\r\n  b", "a b"},
      {"x<!--1--><!--2-->y", "xy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s", c.in.c_str());
    CleanMessageText(buf);
    EXPECT_EQ(std::string(buf), c.expect);
  }
}

TEST(FindSingleByteChar, NeverMatchesInsideATwoByteCharacter) {
  // A byte of 0x80 or above always takes the next byte with it, whatever that byte is.
  const char text[] = "\xb1!a!";
  EXPECT_EQ(FindSingleByteChar(text, '!'), text + 3);
  const char braces[] = "\xb1{{";
  EXPECT_EQ(FindSingleByteChar(braces, '{'), braces + 2);
  EXPECT_EQ(FindSingleByteChar("abc", 'x'), nullptr);
  EXPECT_EQ(FindSingleByteChar("ab\xb1", 'x'), nullptr);
}

TEST(FindGbkText, MatchesOnlyAtCharacterStarts) {
  const char text[] = "\xb1{a}{a}";
  EXPECT_EQ(FindGbkText(text, "{a}"), text + 4);
  EXPECT_EQ(FindGbkText(text, ""), text);
  EXPECT_EQ(FindGbkText("abc", "d"), nullptr);
}

TEST(GbkCut, CutsOneByteEarlierRatherThanSplitACharacter) {
  struct {
    std::string text;
    std::size_t max, expect;
  } cases[] = {
      {"abcdef", 4, 4},          {"ab", 4, 2}, {Gbk("中文字"), 4, 4},
      {"a" + Gbk("中文"), 4, 3},  // the 4th byte is a lead byte: cut before it
      {"a" + Gbk("中"), 2, 1},   {"", 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GbkCutLength(c.text.c_str(), c.max), c.expect);
    char out[32];
    EXPECT_EQ(GbkCopyCut(out, sizeof out, c.text.c_str(), c.max), c.expect);
    EXPECT_EQ(std::string(out), c.text.substr(0, c.expect));
  }
  char small[3];
  EXPECT_EQ(GbkCopyCut(small, sizeof small, ("a" + Gbk("中")).c_str(), 10), 1u);
}

TEST(GbkWalk, StepsOverOneAndTwoByteCharacters) {
  // Each text is walked to its end; `steps` lists the bytes of each character in turn.
  struct {
    std::string text;
    std::vector<std::size_t> steps;
    bool ends_lone;  // the last character is a lone lead byte
  } cases[] = {
      {"ab", {1, 1}, false},          {Gbk("中a"), {2, 1}, false},
      {"a\xB1", {1, 1}, true},         // a lead byte directly before the terminator
      {"\x80\x80\xFF", {2, 1}, true},  // 0x80 and 0xFF are lead bytes too
      {"\xD5\x5C\\", {2, 1}, false},   // a trail byte 0x5C is not a backslash
      {"\xB1\xB1\xB1", {2, 1}, true},  // a lead byte may be a trail byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.text));
    std::vector<std::size_t> steps;
    bool lone = false;
    for (const char* p = c.text.c_str(); *p != '\0'; p += GbkCharBytes(p)) {
      steps.push_back(GbkCharBytes(p));
      lone = IsLoneGbkLead(p);
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(lone, c.ends_lone);
  }
  // In a span without a terminator the end of the span makes a lead byte lone.
  const char span[] = "\xB1\xB2\xB3";
  EXPECT_EQ(GbkCharBytes(span, span + 3), 2u);
  EXPECT_EQ(GbkCharBytes(span + 1, span + 2), 1u);
  EXPECT_EQ(GbkCharBytes(span + 1, span + 3), 2u);
}

TEST(GbkCut, WholeCharactersOnlyLeavesOutALoneLeadByteAtTheEnd) {
  struct {
    std::string text;
    std::size_t max, cut, whole;
  } cases[] = {
      {"ab\xB1", 8, 3, 2},    {"ab\xB1", 2, 2, 2},
      {Gbk("中文"), 3, 2, 2}, {"a" + Gbk("中"), 2, 1, 1},
      {"\xB1", 1, 1, 0},      {"a" + Gbk("中"), 8, 3, 3},
      {"", 4, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.text));
    EXPECT_EQ(GbkCutLength(c.text.c_str(), c.max), c.cut);
    EXPECT_EQ(GbkWholeCutLength(c.text.c_str(), c.max), c.whole);
  }
}

TEST(AsciiCase, ChangesLettersButNeverATrailByte) {
  // 0xB0 0x61 and 0xB0 0x41 are characters whose trail bytes are the letters "a" and "A".
  std::string text = "aZ\xB0\x61-\xB0\x41q\xB1";
  UpperAscii(text.data());
  EXPECT_EQ(Hex(text), Hex("AZ\xB0\x61-\xB0\x41Q\xB1"));
  LowerAscii(text.data());
  EXPECT_EQ(Hex(text), Hex("az\xB0\x61-\xB0\x41q\xB1"));
}
