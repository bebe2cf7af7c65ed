// The shared text routines: placeholder filling, SqlQuote, the SMS measure, phone numbers,
// received-text clean-up, GBK search and cutting, status names and date formats.
#include "notice/text_routines.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>

#include "notice/gbk_texts.h"

namespace {

// UTF-8 -> GBK for readable test tables.
std::string G(const std::string& utf8) {
  iconv_t cd = iconv_open("CP936", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* o = out.data();
  std::size_t out_left = out.size();
  iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

std::string Fill(std::string text, const std::string& ph, const std::string& value,
                 std::size_t cap = 512, bool* ok = nullptr) {
  char buf[2048];
  std::snprintf(buf, sizeof buf, "%s", text.c_str());
  const bool r = FillPlaceholder(buf, cap, ph.c_str(), value.c_str());
  if (ok) *ok = r;
  return buf;
}

TEST(GbkTexts, LiteralsAreTheGbkFormsOfTheirTexts) {
  EXPECT_EQ(G("{运单号}"), gbk::kPhWaybill);
  EXPECT_EQ(G("{派件人电话}"), gbk::kPhCourierPhone);
  EXPECT_EQ(G("{运单号}\n发往:{目的地},{收件人}\n已于{签收日期} {签收时间}签收:{签收人}"),
            gbk::kDefaultSignTemplate);
  EXPECT_EQ(G("{运单号}\n发往:{目的地},{收件人}\n{状态}\n"), gbk::kDefaultExceptionTemplate);
  EXPECT_EQ(G("来自:{运单号}\n{发件人}的快件已于{发件日期}发出,{到付运费}{代收货款}\n"),
            gbk::kDefaultDispatchTemplate);
  EXPECT_EQ(G("预计%d天到达"), gbk::kFmtExpectedDays);
  EXPECT_EQ(G("货款%.2f元"), gbk::kFmtCashOnDelivery);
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
  std::string t = Fill(G("{收件人}/{客户名称}"), G("{收件人}"), G("{客户名称}"));
  t = Fill(t, G("{客户名称}"), "ACME");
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

TEST(CountSmsSegments, MeasuresBytesPlusFiveLessPairsAndCarriageReturns) {
  struct {
    std::string text;
    int measure, segments;
  } cases[] = {
      {"", 5, 1},
      {std::string(55, 'a'), 60, 1},
      {std::string(56, 'a'), 61, 2},
      {"a\r\nb", 8, 1},
      {G("中文"), 7, 1},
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

TEST(PhoneNumbers, ParseAndClassify) {
  struct {
    std::string in;
    int code;
    std::string digits;
    int cls;
  } cases[] = {
      {"13912345678", 86, "13912345678", 0},
      {"  13912345678", 86, "13912345678", 0},
      {"+86 13912345678", 86, "13912345678", 0},
      {"010-12345678", 10, "12345678", 1},
      {"(010)12345678", 10, "12345678", 1},
      {"12345678", -1, "12345678", 255},
      {"010-123", -2, "123", 255},
      {"0", 0, "", 255},
      {"00000", 0, "", 255},
      {"0123456789012345678", 0, "", 255},  // prefix above 9999
      {"+", -1, "", 255},
      {"139 1234 5678", -2, "139", 255},
      {"", -2, "", 255},
      {"123456789012345678", -2, "12345678901234", 255},  // at most 14 digits stored
      {"23912345678", -1, "23912345678", 255},
      {"+852 12345678", 852, "12345678", 1},
      {"0755\xa3\xad"
       "12345678",
       755, "12345678", 1},  // a two-byte separator is one char
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char digits[kPhoneDigitsSize];
    EXPECT_EQ(ParsePhoneNumber(c.in.c_str(), digits), c.code);
    if (c.code != 0) {
      EXPECT_EQ(digits, c.digits);
    }
    EXPECT_EQ(ClassifyPhoneNumber(c.in.c_str()), c.cls);
  }
}

TEST(PhoneNumbers, LooksOnlyAtTheFirst63Bytes) {
  std::string in = std::string(60, ' ') + "13912345678";
  char digits[kPhoneDigitsSize];
  EXPECT_EQ(ParsePhoneNumber(in.c_str(), digits), -2);
  EXPECT_STREQ(digits, "139");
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
      {"abcdef", 4, 4},      {"ab", 4, 2},
      {G("中文字"), 4, 4},   {"a" + G("中文"), 4, 3},  // the 4th byte is a lead byte: cut before it
      {"a" + G("中"), 2, 1}, {"", 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GbkCutLength(c.text.c_str(), c.max), c.expect);
    char out[32];
    EXPECT_EQ(GbkCopyCut(out, sizeof out, c.text.c_str(), c.max), c.expect);
    EXPECT_EQ(std::string(out), c.text.substr(0, c.expect));
  }
  char small[3];
  EXPECT_EQ(GbkCopyCut(small, sizeof small, ("a" + G("中")).c_str(), 10), 1u);
}

TEST(StatusNames, ElevenNamesThenUnknown) {
  EXPECT_EQ(StatusName(0), G("未发"));
  EXPECT_EQ(StatusName(3), G("送达"));
  EXPECT_EQ(StatusName(5), G("海关延误"));
  EXPECT_EQ(StatusName(10), G("销毁"));
  EXPECT_EQ(StatusName(11), G("未知"));
  EXPECT_EQ(StatusName(0xffffffffu), G("未知"));
}

TEST(DateFormats, NumbersWithoutLeadingZeros) {
  SQL_TIMESTAMP_STRUCT t{};
  t.year = 2024;
  t.month = 5;
  t.day = 7;
  t.hour = 9;
  t.minute = 5;
  char out[kDateTextSize];
  FormatMonthDay(out, sizeof out, t);
  EXPECT_EQ(std::string(out), G("5月7日"));
  FormatHourMinute(out, sizeof out, t);
  EXPECT_EQ(std::string(out), G("9点5分"));
  t.day = 17;
  t.hour = 14;
  t.minute = 7;
  FormatDaySlashMonth(out, sizeof out, t);
  EXPECT_STREQ(out, "17/5");
  FormatHourColonMinute(out, sizeof out, t);
  EXPECT_STREQ(out, "14:7");
}

TEST(WindowStart, SubtractsDaysAndHoursFromLocalTime) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // 2024-05-10 21:05:00 +08:00.
  const std::time_t now = 1715346300;
  char out[kDateTextSize];
  FormatLocalTime(out, sizeof out, now);
  EXPECT_STREQ(out, "2024.05.10 21:05:00");
  FormatWindowStart(out, sizeof out, now, 3, 0);
  EXPECT_STREQ(out, "2024.05.07 21:05:00");
  FormatWindowStart(out, sizeof out, now, 2, 12);
  EXPECT_STREQ(out, "2024.05.08 09:05:00");
  FormatWindowStart(out, sizeof out, now, -5, 0);
  EXPECT_STREQ(out, "2024.05.10 21:05:00");
}

}  // namespace
