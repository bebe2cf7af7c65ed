// GBK-aware search, replace and trim helpers.
#include "util/gbktext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_text.h"

using test_text::Gbk;
using test_text::Hex;

namespace {

long Pos(const char* text, const char* found) {
  return found == nullptr ? -1 : found - text;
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
