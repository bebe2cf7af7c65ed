// The text rules of the inbound services: full-width forms, waybill numbers, received times,
// sign-off keywords and the phone-order command grammar.
#include "inbound/inbound_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "pg_fixture.h"  // Gbk()

using kodra_test::Gbk;

namespace {

// Edits a by-value copy in place, then rebuilds the result from c_str(), so it ends at the first
// zero byte. That matters because the text shrinks: "？" goes in as two bytes and comes out as one,
// while s.size() still counts the old length.
std::string Normalized(std::string s) {
  NormalizeFullWidth(s.data());
  return s.c_str();
}

// In the 0xA3 row the expected ASCII byte is the second byte minus 0x80, so A3 FE gives 7E, "~".
// The yen sign breaks that pattern: A3 A4 would give 24, "$", but must become a backslash. The
// 0xA1 characters follow no offset, so each converted one has its own expected result.
TEST(NormalizeFullWidth, TurnsHandsetFullWidthFormsIntoAscii) {
  const struct {
    std::string in, out;
  } specs[] = {
      {Gbk("？ＡＢ１２３４"), "?AB1234"},
      {Gbk("，＃３４５＝１"), ",#345=1"},
      {Gbk("！ＡＢ１２３４５６７＝") + Gbk("门卫"), "!AB1234567=" + Gbk("门卫")},
      {"\xA3\xA4", "\\"},  // full-width yen sign -> backslash
      {"\xA3\xFE", "~"},   // last of the 0xA3 row
      {"\xA1\xA1\xA1\xAB\xA1\xAE\xA1\xAF", " ~`'"},
      {"\xA1\xB0\xA1\xB1\xA1\xE7", "\"\"$"},
      {"\xA1\xA2", "\xA1\xA2"},    // other 0xA1 characters stay
      {"\xA3\xA0x", "\xA3\xA0x"},  // outside the row: would give a control byte
      {"\xA3\x80", "\xA3\x80"},    // would give a zero byte
      {Gbk("门卫？"), Gbk("门卫") + "?"},
      {"a\xA3", "a\xA3"},  // lead byte at the end stays
      {"", ""},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.in);
    EXPECT_EQ(Normalized(spec.in), spec.out);
  }
}

// The length limits are tested on both sides: 3 and 31 characters fail, 4 and 30 pass. The whole
// string has to match, so a trailing newline or quote after a good "AB12" is enough to refuse it.
TEST(IsWaybillNumber, AcceptsFourToThirtyLettersDigitsHyphensUnderscores) {
  const struct {
    std::string in;
    int expect;
  } specs[] = {
      {"AB1", 0},
      {"AB12", 1},
      {std::string(30, '7'), 1},
      {std::string(31, '7'), 0},
      {"AB 1234", 0},
      {"ab-1_2", 1},
      {"AB12'", 0},
      {"", 0},
      {Gbk("运单1234"), 0},
      {"AB12\n", 0},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.in);
    EXPECT_EQ(IsWaybillNumber(spec.in.c_str()), spec.expect);
  }
}

// Each broken byte becomes exactly one "?", and a byte that cannot be a trail is judged again on
// its own: in B0 7F only the lead is replaced. The split literals keep a following letter such as
// "b" from being read as part of the hex escape.
TEST(ReplaceMalformedGbk, LeavesWellFormedTextAndRepairsBrokenBytes) {
  const struct {
    std::string in, out;
  } specs[] = {
      {Gbk("门卫A'b"), Gbk("门卫A'b")},
      {"\x95\x5C"
       "x",
       "\x95\x5C"
       "x"},              // trail byte 0x5C is a character, not a backslash
      {"a\x81'", "a?'"},  // a lead byte never takes a quote as its trail
      {"a\x81", "a?"},
      {"\x80\xFF"
       "b",
       "??b"},
      {"\xB0\x7F", "?\x7F"},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.in);
    std::string s = spec.in;
    ReplaceMalformedGbk(s.data());
    // Compares the whole string, not its c_str(), so the repair must also keep the length
    // unchanged.
    EXPECT_EQ(s, spec.out);
  }
}

// Any separators are accepted, and a date without a time is valid, but the day must exist in the
// calendar: 29 February passes in 2024 and fails in 2023.
TEST(ParseReceivedTime, ReadsTheSixNumbersAndRefusesInvalidTimes) {
  const struct {
    const char* in;
    bool valid;
  } specs[] = {
      {"2024-05-07 09:05:00", true},
      {"2024/05/07T09.05.00", true},
      {"2024-02-29 23:59:59", true},
      {"2023-02-29 10:00:00", false},
      {"2024-13-01 10:00:00", false},
      {"2024-00-10 10:00:00", false},
      {"2024-05-07 24:00:00", false},
      {"2024-05-07 10:60:00", false},
      {"2024-05-07 10:00:60", false},
      {"2024-05-07", true},
      {"", false},
      {"garbage", false},
      {"0000-05-07 10:00:00", false},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.in);
    // The zeroed field and the limit of 19 copied characters guarantee a terminator; a full
    // "YYYY-MM-DD HH:MM:SS" fits exactly.
    char field[20] = {};
    std::strncpy(field, spec.in, sizeof field - 1);
    std::time_t t = 0;
    EXPECT_EQ(ParseReceivedTime(field, sizeof field, &t), spec.valid);
  }
  char field[20] = {};
  std::strcpy(field, "2024-05-07 09:05:07");
  std::time_t t = 0;
  ASSERT_TRUE(ParseReceivedTime(field, sizeof field, &t));
  std::tm tm{};
  // Converting back with localtime_r shows that the text is taken as local time. tm_year counts
  // from 1900 and tm_mon from 0, so May 2024 reads as 124 and 4.
  localtime_r(&t, &tm);
  EXPECT_EQ(tm.tm_year, 124);
  EXPECT_EQ(tm.tm_mon, 4);
  EXPECT_EQ(tm.tm_mday, 7);
  EXPECT_EQ(tm.tm_hour, 9);
  EXPECT_EQ(tm.tm_min, 5);
  EXPECT_EQ(tm.tm_sec, 7);
  // A field without terminator is read within its 20 bytes.
  char full[20];
  // Copies 20 characters without the literal's terminator. The last one decides the result: with
  // it the seconds are 79, without it they would be a valid 07.
  std::memcpy(full, "2024-05-07 09:05:079", 20);
  EXPECT_FALSE(ParseReceivedTime(full, sizeof full, &t));  // second "079" is out of range
}

// Any word outside the keyword list gives 3, the ordinary sign-off. One different character (其他异常
// for 其它异常) or a trailing space is enough to miss a keyword.
TEST(SignOffState, MatchesTheExceptionKeywordsWholeAndExactly) {
  const struct {
    std::string word;
    int state;
  } specs[] = {
      {Gbk("地址错误"), 6}, {Gbk("快件丢失"), 7}, {Gbk("退件"), 8},     {Gbk("销毁"), 10},
      {Gbk("异常"), 9},     {Gbk("其它异常"), 9}, {Gbk("其他异常"), 3}, {Gbk("门卫"), 3},
      {Gbk("退件 "), 3},    {"a=b", 3},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.word);
    EXPECT_EQ(SignOffState(spec.word.c_str()), spec.state);
  }
}

// After "#number" or "*waybill" come the optional parts "*waybill", "=word" and "@memo", in that
// order, and at least one must be read for acceptance. A bad part ends the parsing but keeps what
// came before: "#345*AB1234=" with a 31-byte word and "@m" is accepted with the waybill alone. In
// the accepted rows the column is "cbearer" for "*" commands and for "#" commands whose word is
// neither "0" nor "1", otherwise "cref".
TEST(ParsePhoneCommand, FollowsTheGrammarAndItsAcceptanceRules) {
  const struct {
    std::string in;
    bool accepted;
    bool by_waybill;
    long long number;
    std::string waybill, word, memo;
    const char* column;
  } specs[] = {
      {"#345=1", true, false, 345, "", "1", "", "cref"},
      {"#345=0", true, false, 345, "", "0", "", "cref"},
      {"#345=" + Gbk("前台"), true, false, 345, "", Gbk("前台"), "", "cbearer"},
      {"#345*AB12345678", true, false, 345, "AB12345678", "", "", "cref"},
      {"#345*ab12345678=1@" + Gbk("到付"), true, false, 345, "ab12345678", "1", Gbk("到付"),
       "cref"},
      {"#345@" + Gbk("到付"), true, false, 345, "", "", Gbk("到付"), "cref"},
      {"#12*=1", true, false, 12, "", "1", "", "cref"},     // bad waybill is not skipped
      {"#12*abc=1", false, false, 12, "", "", "", "cref"},  // ... so "abc" ends the parsing
      {"#345", false, false, 345, "", "", "", "cref"},
      {"#x=1", false, false, 0, "", "", "", "cref"},
      {"#345x=1", false, false, 345, "", "", "", "cref"},
      {"#1234567890=1", false, false, 0, "", "", "", "cref"},  // more than 9 digits
      {"#345=" + std::string(31, 'w'), false, false, 345, "", "", "", "cref"},
      {"#345=" + std::string(30, 'w'), true, false, 345, "", std::string(30, 'w'), "", "cbearer"},
      {"#345=@memo", false, false, 345, "", "", "", "cref"},  // empty word ends the parsing
      {"#345*AB1234=" + std::string(31, 'w') + "@m", true, false, 345, "AB1234", "", "", "cref"},
      {"*ab12345678=0", true, true, 0, "ab12345678", "0", "", "cbearer"},
      {"*abc=1", false, true, 0, "", "", "", "cbearer"},
      {"*" + std::string(31, 'A') + "=1", false, true, 0, "", "", "", "cbearer"},
      {"*AB12345678", false, true, 0, "", "", "", "cbearer"},
      {"*AB12345678@x@y", true, true, 0, "AB12345678", "", "x@y", "cbearer"},
      {"#345@", false, false, 345, "", "", "", "cref"},
      {"345=1", false, false, 0, "", "", "", "cref"},
      // "@" (0x40) as the trail byte of a two-byte character is no marker.
      {"#345=\x81\x40"
       "b",
       true, false, 345, "",
       "\x81\x40"
       "b",
       "", "cbearer"},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.in);
    PhoneCommand cmd;
    const bool accepted = ParsePhoneCommand(spec.in.c_str(), &cmd);
    EXPECT_EQ(accepted, spec.accepted);
    // For a refused command only the return value is checked; the row's other columns are not
    // compared.
    if (!accepted) continue;
    EXPECT_EQ(cmd.by_waybill, spec.by_waybill);
    if (!spec.by_waybill) {
      EXPECT_EQ(cmd.short_number, spec.number);
    }
    // An empty string in the table means the part is absent, so the has_ flags are derived from
    // it.
    EXPECT_EQ(cmd.has_waybill, !spec.waybill.empty());
    EXPECT_EQ(cmd.waybill, spec.waybill);
    EXPECT_EQ(cmd.has_word, !spec.word.empty());
    EXPECT_EQ(cmd.word, spec.word);
    EXPECT_EQ(cmd.has_memo, !spec.memo.empty());
    if (cmd.has_memo) {
      EXPECT_EQ(cmd.memo, spec.memo);
    }
    // Compares characters, since EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(cmd.courier_column(), spec.column);
  }
}

}  // namespace
