// The text builders of the five notice jobs, on rows made in memory: template filling, short
// forms, tracking lines, amounts, goods cut, segment counts.
#include "notice/notice_texts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "db/settings.h"
#include "pg_fixture.h"

namespace {

using kodra_test::Gbk;
using kodra_test::Utf8;

// Only the parts down to the minute are set. Seconds and fraction stay zero from the value
// initialisation, and a call without a time means midnight.
SQL_TIMESTAMP_STRUCT Ts(int y, int mo, int d, int h = 0, int mi = 0) {
  SQL_TIMESTAMP_STRUCT t{};
  t.year = static_cast<SQLSMALLINT>(y);
  t.month = static_cast<SQLUSMALLINT>(mo);
  t.day = static_cast<SQLUSMALLINT>(d);
  t.hour = static_cast<SQLUSMALLINT>(h);
  t.minute = static_cast<SQLUSMALLINT>(mi);
  return t;
}

// Converts to GBK first, so lengths count GBK bytes, two for each Chinese character. snprintf ends
// the field with a null and cuts a value longer than size - 1 bytes.
void Set(char* field, std::size_t size, const std::string& utf8) {
  std::snprintf(field, size, "%s", Gbk(utf8).c_str());
}
// A macro, because sizeof must see the array itself; passed to a function, the field would decay
// to a pointer and lose its size. Use it only on char array members.
#define SET(field, utf8) Set(field, sizeof field, utf8)

// A signed-for shipment to Beijing: waybill W1, receiver 张三, signed by 李四 on 7 May 09:05.
NoticeRow SampleRow() {
  // Value initialisation leaves the fields not set below empty or zero, so a test sets only what
  // its case needs. Two values matter later: npos 255 gives an exception text without tracking
  // lines, and nstate 5 reads 海关延误.
  NoticeRow r{};
  r.irid = 1;
  r.icid = 1;
  SET(r.cnum, "W1");
  SET(r.cdes, "北京");
  SET(r.creceiver, "张三");
  SET(r.csign, "李四");
  SET(r.csender, "王五");
  SET(r.cunitname, "ACME");
  SET(r.caccount, "A-1");
  r.ddate = Ts(2024, 5, 6, 8, 0);
  r.dadate = Ts(2024, 5, 7, 9, 5);
  r.dsenddate = Ts(2024, 5, 7, 10, 0);
  r.nstate = 5;
  r.npos = 255;
  r.iitem = 1;
  return r;
}

// The outcome of one builder call. After a refusal text is empty, and segments stays -1 if the
// builder did not write it.
struct Built {
  bool ok;
  std::string text;  // UTF-8
  int segments;
};

// Runs one builder the way the tables need it: template to GBK, build, result back to UTF-8. The
// size is the capacity the builder is told, so it may be smaller than the real buffer to force a
// refusal, but must not exceed kNoticeTextSize.
Built Build(NoticeTextBuilder build, const NoticeRow& row, const std::string& tmpl_utf8,
            std::size_t size = kNoticeTextSize) {
  const std::string tmpl = Gbk(tmpl_utf8);
  // The context only points at the local template, so tmpl has to outlive the call to build.
  NoticeBuildContext ctx;
  ctx.tmpl = tmpl.c_str();
  char text[kNoticeTextSize];
  int segments = -1;
  Built b;
  b.ok = build(row, ctx, text, size, &segments);
  // The buffer starts uninitialised, so it is read only after a success.
  b.text = b.ok ? Utf8(text) : "";
  b.segments = segments;
  return b;
}

// ASCII filler has the same length in UTF-8 and GBK. In these tables its measure is the length
// plus 5, so Xs(115) measures 120 and Xs(116) measures 121.
std::string Xs(int n) {
  return std::string(static_cast<std::size_t>(n), 'x');
}

// The template is filled up to measure 120; at 121 it is dropped for a fixed short form. Years up
// to 2000 count as no date and leave the date placeholders empty. A long destination in the short
// form keeps 4 bytes and a star; "A上海浦东" keeps 3, because byte 4 is the first half of 海. A
// filled-in value may bring a placeholder that a later replacement fills, as {客户名称} becoming ACME
// shows.
TEST(SignText, FillsTheTemplateAndFallsBackToTheShortFormBeyondTwoSegments) {
  struct {
    const char* what;
    std::string tmpl;
    std::string cdes;
    SQL_TIMESTAMP_STRUCT dadate;
    std::string creceiver;
    std::string expect;
  } cases[] = {
      {"default template",
       "{运单号}\n发往:{目的地},{收件人}\n已于{签收日期} {签收时间}签收:{签收人}", "北京",
       Ts(2024, 5, 7, 9, 5), "张三", "W1\n发往:北京,张三\n已于5月7日 9点5分签收:李四"},
      {"year-1900 sign date", "{运单号}\n已于{签收日期} {签收时间}签收:{签收人}", "北京",
       Ts(1900, 1, 1), "张三", "W1\n已于 签收:李四"},
      {"year 2000 is no date", "{签收日期}|{签收时间}", "北京", Ts(2000, 12, 31, 23, 59), "张三",
       "|"},
      {"weight stays as written", "{运单号}{重量}", "北京", Ts(2024, 5, 7), "张三", "W1{重量}"},
      {"placeholder twice", "{运单号}/{运单号}", "北京", Ts(2024, 5, 7), "张三", "W1/W1"},
      {"value holding a later placeholder is filled again", "{收件人}", "北京", Ts(2024, 5, 7),
       "{客户名称}", "ACME"},
      {"no sign date placeholders", "{运单号}签收{收件日期}", "北京", Ts(2024, 5, 7), "张三",
       "W1签收5月6日"},
      {"measure 120 stays", Xs(115), "北京", Ts(2024, 5, 7), "张三", Xs(115)},
      {"measure 121 becomes the short form", Xs(116), "北京", Ts(2024, 5, 7, 9, 5), "张三",
       "您发往北京快件W1于5月7日签收:李四"},
      {"short form, 8-byte destination cut to 4 bytes", Xs(116), "ABCDEFGH", Ts(2024, 5, 7), "张三",
       "您发往ABCD*快件W1于5月7日签收:李四"},
      {"short form, 6-byte destination whole", Xs(116), "ABCDEF", Ts(2024, 5, 7), "张三",
       "您发往ABCDEF快件W1于5月7日签收:李四"},
      {"short form cuts one byte earlier rather than split a character", Xs(116), "A上海浦东",
       Ts(2024, 5, 7), "张三", "您发往A上*快件W1于5月7日签收:李四"},
      {"short form without a sign date", Xs(116), "北京", Ts(1900, 1, 1), "张三",
       "您发往北京快件W1已签收:李四"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh row for each case, so nothing set for one case reaches the next.
    NoticeRow r = SampleRow();
    SET(r.cdes, c.cdes);
    SET(r.creceiver, c.creceiver);
    r.dadate = c.dadate;
    Built b = Build(BuildSignText, r, c.tmpl);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.text, c.expect);
  }
}

// Tracking lines are added only when the text measures below 100, in the order date, description,
// place, each after a line break. In the case with the 200-byte description, 40 + 35 gives 75, the
// description's 205 is skipped, and the place brings the sum to 90. The short form names the
// status even though its template has no {状态}.
TEST(ExceptionText, StatusShortFormAndTrackingLinesWhileTheyFit) {
  struct {
    const char* what;
    std::string tmpl;
    std::uint32_t nstate, npos;
    std::string cdate, cinfo, cplace;
    std::string expect;
  } cases[] = {
      {"default template, no tracking", "{运单号}\n发往:{目的地},{收件人}\n{状态}\n", 5, 255, "",
       "", "", "W1\n发往:北京,张三\n海关延误\n"},
      {"state 12 is unknown", "{状态}", 12, 255, "", "", "", "未知"},
      {"default template with tracking", "{运单号}\n发往:{目的地},{收件人}\n{状态}\n", 5, 1,
       "2024-05-07 10:00", "到达", "上海",
       "W1\n发往:北京,张三\n海关延误\n\n2024-05-07 10:00\n到达\n上海"},
      // Measure 40, a 30-byte date (35), a 200-byte description (205), a 10-byte place (15).
      {"a piece that does not fit is left out, the next still tried", Xs(35), 5, 1, Xs(30),
       std::string(200, 'i'), std::string(10, 'p'),
       Xs(35) + "\n" + Xs(30) + "\n" + std::string(10, 'p')},
      {"measure 100 gets no tracking lines", Xs(95), 5, 1, "d", "i", "p", Xs(95)},
      {"measure 99 does", Xs(94), 5, 1, "d", "i", "p", Xs(94) + "\nd\ni\np"},
      {"an empty date that fits adds an empty line, an empty place none", "s", 5, 1, "", "i", "",
       "s\n\ni"},
      {"the short form always carries the status", Xs(116), 6, 1, "d", "i", "",
       "您发往北京快件W1地址错误\nd\ni"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NoticeRow r = SampleRow();
    r.nstate = c.nstate;
    r.npos = c.npos;
    SET(r.cdate, c.cdate);
    SET(r.cinfo, c.cinfo);
    SET(r.cplace, c.cplace);
    Built b = Build(BuildExceptionText, r, c.tmpl);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.text, c.expect);
  }
}

// Freight is printed only when npayway is 2 and the amount is not zero; the other two values
// depend on their own field alone. Goods keep at most 20 bytes before "..". The mixed case is 1 +
// 10 * 2 = 21 bytes, and a cut at 20 would halve 十, so 19 bytes stay.
TEST(DispatchText, AmountsDaysAndGoodsFollowTheirRules) {
  struct {
    const char* what;
    std::uint32_t npayway;
    double famount, fgoods;
    std::uint32_t ndays;
    std::string goods;
    std::string expect;
  } cases[] = {
      {"freight collect without amount", 2, 0, 0, 0, "", "||"},
      {"amount without freight collect", 1, 15, 0, 0, "", "||"},
      {"freight collect", 2, 15, 0, 0, "", "运费15.00元||"},
      {"freight 0.01 is printed", 2, 0.01, 0, 0, "", "运费0.01元||"},
      {"cash on delivery 0.005 is not", 1, 0, 0.005, 0, "", "||"},
      {"cash on delivery 0.01 is", 1, 0, 0.01, 0, "", "|货款0.01元|"},
      {"expected days", 1, 0, 0, 3, "", "||预计3天到达"},
      {"goods of 20 bytes whole", 1, 0, 0, 0, std::string(20, 'g'), "||" + std::string(20, 'g')},
      {"goods of 21 bytes cut", 1, 0, 0, 0, std::string(21, 'g'),
       "||" + std::string(20, 'g') + ".."},
      {"goods cut one byte earlier rather than split a character", 1, 0, 0, 0,
       "A一二三四五六七八九十", "||A一二三四五六七八九.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NoticeRow r = SampleRow();
    r.npayway = c.npayway;
    r.famount = c.famount;
    r.fgoods = c.fgoods;
    r.ndays = c.ndays;
    SET(r.cgoods, c.goods);
    Built b = Build(BuildDispatchText, r, "{到付运费}|{代收货款}|{预计天数}{物品名称}");
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.text, c.expect);
  }
}

TEST(DispatchText, DefaultTemplateAndTheOtherPlaceholders) {
  NoticeRow r = SampleRow();
  r.npayway = 2;
  r.famount = 12.5;
  r.iitem = 4;
  // Negative on purpose: {物品数量} is expected to print the sign, unlike {件数}, which takes iitem.
  r.iquantity = -2;
  SET(r.cbearer, "赵六");
  SET(r.csphone, "010-1234");
  SET(r.ctransnote, "易碎");
  SET(r.cserviceno, "S9");
  // The company address is a global shared by the tests in this process, so it is emptied again
  // once the second text has been checked.
  std::snprintf(g_szCompanyUrl, sizeof g_szCompanyUrl, "http://kodra.example");
  Built b = Build(BuildDispatchText, r,
                  "来自:{运单号}\n{发件人}的快件已于{发件日期}发出,{到付运费}{代收货款}\n");
  EXPECT_EQ(b.text, "来自:W1\n王五的快件已于5月7日发出,运费12.50元\n");
  b = Build(BuildDispatchText, r,
            "{件数}/{物品数量}/{派件人}/{托运备注}/{公司网址}/{发件人电话}/{转单号}/{派件人电话}");
  // {派件人电话} is not filled by this builder and therefore stays in the text as written.
  EXPECT_EQ(b.text, "4/-2/赵六/易碎/http://kodra.example/010-1234/S9/{派件人电话}");
  g_szCompanyUrl[0] = '\0';
  // A text measuring 130 is kept whole and counts 3 segments.
  b = Build(BuildDispatchText, r, Xs(125));
  EXPECT_EQ(b.text, Xs(125));
  // Dispatch has no short form. The counts in these tests agree with one segment per 60 of
  // measure, rounded up: 130 gives 3, 61 gives 2, and an empty text, measuring 5, gives 1.
  EXPECT_EQ(b.segments, 3);
}

TEST(PickupAndTransferText, FillTheirPlaceholders) {
  NoticeRow r = SampleRow();
  SET(r.cserviceno, "S9");
  Built b =
      Build(BuildPickupText, r, "{运单号}{转单号}{目的地}{收件人}{收件日期}{客户名称}{客户帐号}");
  EXPECT_EQ(b.text, "W1S9北京张三5月6日ACMEA-1");
  b = Build(BuildPickupText, r, Xs(56));  // measure 61
  EXPECT_EQ(b.segments, 2);
  b = Build(BuildPickupText, r, "");
  EXPECT_EQ(b.text, "");
  EXPECT_EQ(b.segments, 1);

  // The transfer text takes its day and time from drdate, prints the day before the month, and
  // leaves {收件人} unfilled.
  r.drdate = Ts(2024, 5, 17, 14, 7);
  b = Build(BuildTransferText, r, "{运单号} {日期} {时间} {收件人}");
  EXPECT_EQ(b.text, "W1 17/5 14:7 {收件人}");
  EXPECT_EQ(b.segments, 1);
}

TEST(NoticeText, ATextThatDoesNotFitIsRefusedNotCut) {
  NoticeRow r = SampleRow();
  SET(r.cunitname, std::string(63, 'n'));
  // Twice 63 bytes is 126, too much for a buffer of 100, while a single name fits.
  EXPECT_FALSE(Build(BuildPickupText, r, "{客户名称}{客户名称}", 100).ok);
  EXPECT_TRUE(Build(BuildPickupText, r, "{客户名称}", 100).ok);
  // Tracking lines that fit the measure but not the buffer.
  r.npos = 1;
  SET(r.cdate, "d");
  SET(r.cinfo, "ii");
  // 90 bytes, then "\nd" (2) and "\nii" (3) make 95, and the closing null needs one more. So 95 is
  // refused and 96 is just enough; the empty place adds nothing.
  EXPECT_FALSE(Build(BuildExceptionText, r, Xs(90), 95).ok);
  EXPECT_TRUE(Build(BuildExceptionText, r, Xs(90), 96).ok);
}

}  // namespace
