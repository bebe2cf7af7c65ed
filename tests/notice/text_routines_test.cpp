// The notice text routines: the GBK literals of the notice texts, status names and date formats.
#include "notice/text_routines.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>

#include "notice/gbk_texts.h"

namespace {

// UTF-8 -> GBK for readable test tables.
std::string G(const std::string& utf8) {
  // GBK bytes are what the routines return, so expected values are converted before comparing. An
  // unavailable converter gives an empty string.
  iconv_t cd = iconv_open("CP936", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  // Twice the input length is ample, since a GBK character takes at most two bytes.
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* o = out.data();
  std::size_t out_left = out.size();
  iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  // iconv lowers out_left by each byte it writes, so the difference is the length of the result.
  out.resize(out.size() - out_left);
  return out;
}

// Compared byte for byte. The last two are printf formats, so their % parts must survive
// unchanged.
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

// Indexes 0 to 10 have names; the first one past the end and the largest unsigned value both give
// 未知.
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
  // The expected strings are local times, so the zone is fixed first; tzset makes the change take
  // effect for the whole process.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // 2024-05-10 21:05:00 +08:00.
  const std::time_t now = 1715346300;
  char out[kDateTextSize];
  FormatLocalTime(out, sizeof out, now);
  EXPECT_STREQ(out, "2024.05.10 21:05:00");
  FormatWindowStart(out, sizeof out, now, 3, 0);
  EXPECT_STREQ(out, "2024.05.07 21:05:00");
  // Two days and twelve hours are 60 hours back: 10 May 21:05 becomes 8 May 09:05.
  FormatWindowStart(out, sizeof out, now, 2, 12);
  EXPECT_STREQ(out, "2024.05.08 09:05:00");
  // A negative number of days subtracts nothing, so the window never starts in the future.
  FormatWindowStart(out, sizeof out, now, -5, 0);
  EXPECT_STREQ(out, "2024.05.10 21:05:00");
}

}  // namespace
