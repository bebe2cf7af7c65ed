// The five notice jobs: their tables of values for the notice scanner and their text builders.
#include "notice/notice_jobs.h"

#include <cstdio>
#include <cstring>

#include "db/pool.h"
#include "db/settings.h"
#include "db/statement.h"
#include "notice/gbk_texts.h"
#include "notice/notice_texts.h"
#include "notice/text_routines.h"
#include "util/gbktext.h"

namespace {

// A notice text under construction in a caller's buffer. Once an operation does not fit, the
// builder is failed and later operations do nothing.
class TextBuilder {
 public:
  // A buffer of size 0 has no room even for the terminator, so the builder starts out failed and
  // buf_[0] is not touched. Otherwise the buffer holds an empty string from the start, which Fill
  // and Contains need because they read it as terminated text.
  TextBuilder(char* buf, std::size_t size) : buf_(buf), size_(size), ok_(size > 0) {
    if (ok_) buf_[0] = '\0';
  }
  // Starts the text over, which is how a builder swaps a long template for its short form. It does
  // not clear a failure: once ok_ is false the old content stays and the notice is still refused.
  void Set(const char* s) {
    if (!ok_) return;
    buf_[0] = '\0';
    len_ = 0;
    Append(s);
  }
  void Append(const char* s) {
    if (!ok_) return;
    const std::size_t n = std::strlen(s);
    // The extra 1 is the terminator. With size_ 10 and len_ 6, a piece of 3 bytes just fits
    // (6+3+1=10) and one of 4 fails. A piece goes in whole or not at all, so a two-byte character
    // is never split here.
    if (len_ + n + 1 > size_) {
      ok_ = false;
      return;
    }
    // Copying n + 1 bytes brings the terminator along, so buf_ is a complete string after each
    // append.
    std::memcpy(buf_ + len_, s, n + 1);
    len_ += n;
  }
  void Fill(const char* placeholder, const char* value) {
    if (!ok_) return;
    ok_ = FillPlaceholder(buf_, size_, placeholder, value);
    // The replacement can lengthen or shorten the text, so the length is measured again. Append
    // writes at buf_ + len_ and would leave a gap or overwrite text if len_ were stale.
    len_ = std::strlen(buf_);
  }
  // A failed builder reports no placeholder, so callers skip the formatting that depends on one.
  bool Contains(const char* placeholder) const {
    return ok_ && FindGbkText(buf_, placeholder) != nullptr;
  }
  const char* text() const { return buf_; }
  bool ok() const { return ok_; }

 private:
  // The buffer belongs to the caller and must outlive the builder. text() points into it, so the
  // finished notice needs no copying out.
  char* buf_;
  std::size_t size_;
  std::size_t len_ = 0;
  bool ok_;
};

// The destination of the short forms: a destination longer than 6 bytes becomes its first 4
// bytes (3 when the fourth byte starts a two-byte character) followed by "*".
void AppendShortDestination(TextBuilder& t, const char* cdes) {
  // The cut form takes at most 5 bytes, so a destination of 7 bytes or more always gets shorter.
  // For example, four two-byte characters (8 bytes) become the first two and "*", 5 bytes in all.
  if (std::strlen(cdes) <= 6) {
    t.Append(cdes);
    return;
  }
  char cut[8];
  GbkCopyCut(cut, sizeof cut, cdes, 4);
  t.Append(cut);
  t.Append("*");
}

// The common end of the builders that count segments. `*segments` is written only on success, so a
// caller must not read a new count from it after false.
bool Finish(const TextBuilder& t, int* segments) {
  if (!t.ok()) return false;
  *segments = CountSmsSegments(t.text());
  return true;
}

// ---- Job values -----------------------------------------------------------------------------

constexpr char kInsertOne[] =
    "INSERT INTO kodra.dbo.sms_notice(irid,icid,ntype,nstate,iitem,ddate,cdes,ctext) "
    "VALUES(%d,%d,%d,0,1,GETDATE(),'%s','%s') ";
// Unlike kInsertOne, which writes 1 into iitem, this one takes the segment count as its fourth
// value. A job using it must set insert_has_segments, since NoticeInserter decides by that flag
// whether to pass the count. Without it, the values after the third would land on the wrong
// markers.
constexpr char kInsertSegmentsD[] =
    "INSERT INTO kodra.dbo.sms_notice(irid,icid,ntype,nstate,iitem,ddate,cdes,ctext) "
    "VALUES(%d,%d,%d,0,%d,GETDATE(),'%s','%s') ";
// Differs from kInsertSegmentsD only in the %u for the count. BoundText turns both %d and %u into
// a parameter marker, so the two run as the same prepared text.
constexpr char kInsertSegmentsU[] =
    "INSERT INTO kodra.dbo.sms_notice(irid,icid,ntype,nstate,iitem,ddate,cdes,ctext) "
    "VALUES(%d,%d,%d,0,%u,GETDATE(),'%s','%s') ";

// The dispatch job's courier lookup, by name.
const PreparedText kCourierPhone("SELECT mcsmphone FROM kodra.dbo.man_main WHERE mcname=?");

// The transfer job has one selection: it addresses WeChat ids only.
constexpr char kTransferSelect[] =
    "SELECT a.iid,a.biid,a.icid,a.cf_num,a.drdate,b.cwechat FROM kodra.dbo.rec_trans AS a INNER "
    "JOIN kodra.dbo.client_arc AS b ON(a.icid=b.icid) WHERE a.drdate>'%s' AND b.cwechat<>'' AND "
    "a.irid<1 AND NOT EXISTS(SELECT 1 FROM kodra.dbo.sms_notice WHERE ntype=%d AND irid=a.iid)";

using F = RowField;

// The scanner binds entry i to result column i + 1, so each list must follow the select list of
// its job exactly, for both channels. Here the eighth column is a.csmsnumber or b.cwechat, and
// both land in kRecipient. A column added to or moved in one selection must change in the other
// and in this list too.
constexpr RowField kSignColumns[] = {
    F::kIrid,  F::kIcid,      F::kCnum,       F::kCdes,  F::kCreceiver, F::kDadate,
    F::kCsign, F::kRecipient, F::kCserviceno, F::kDdate, F::kCunitname, F::kCaccount,
};

// The recipient is the fifth column here, before the receiver. kNpos receives ISNULL(c.npos,255),
// so 255 stands for a missing tracking position, and BuildExceptionText tests for it.
constexpr RowField kExceptionColumns[] = {
    F::kIrid,      F::kIcid,       F::kCnum,  F::kCdes,      F::kRecipient,
    F::kCreceiver, F::kNpos,       F::kCdate, F::kCplace,    F::kCinfo,
    F::kNstate,    F::kCserviceno, F::kDdate, F::kCunitname, F::kCaccount,
};

// On the SMS channel the recipient is a.crsms, not the a.csmsnumber that the sign-for, exception
// and pickup selections use.
constexpr RowField kDispatchColumns[] = {
    F::kIrid,    F::kIcid,       F::kCnum,       F::kCdes,      F::kRecipient, F::kNdays,
    F::kNpayway, F::kFamount,    F::kFgoods,     F::kDsenddate, F::kCsender,   F::kCreceiver,
    F::kCgoods,  F::kCserviceno, F::kIitem,      F::kCunitname, F::kCaccount,  F::kCsphone,
    F::kCbearer, F::kIquantity,  F::kCtransnote,
};

constexpr RowField kPickupColumns[] = {
    F::kIrid,      F::kIcid,       F::kCnum,  F::kCdes,      F::kCreceiver,
    F::kRecipient, F::kCserviceno, F::kDdate, F::kCunitname, F::kCaccount,
};

// kIrid receives a.iid and kCnum receives a.cf_num. The insert therefore stores the transfer
// record's iid as irid, which is what the selection's NOT EXISTS compares to keep a record from
// being noticed twice.
constexpr RowField kTransferColumns[] = {
    F::kIrid, F::kBiid, F::kIcid, F::kCnum, F::kDrdate, F::kRecipient,
};

// Taking the array by reference lets the compiler deduce its length, so column_count follows the
// list by itself. A plain pointer would not compile here.
template <std::size_t N>
constexpr int Count(const RowField (&)[N]) {
  return static_cast<int>(N);
}

}  // namespace

// ---- Text builders --------------------------------------------------------------------------

bool BuildSignText(const NoticeRow& row, const NoticeBuildContext& ctx, char* text,
                   std::size_t size, int* segments) {
  // Fills the whole template first and measures the result afterwards, since the length depends on
  // the values. The steps are not checked one by one: after a failure the rest do nothing, and
  // Finish reports it.
  TextBuilder t(text, size);
  char date[kDateTextSize];
  t.Set(ctx.tmpl);
  t.Fill(gbk::kPhWaybill, row.cnum);
  t.Fill(gbk::kPhServiceNo, row.cserviceno);
  t.Fill(gbk::kPhDestination, row.cdes);
  t.Fill(gbk::kPhSigner, row.csign);
  t.Fill(gbk::kPhReceiver, row.creceiver);
  // The one date buffer serves several placeholders in turn. This works because Fill puts the
  // value into the text before the buffer is written again.
  FormatMonthDay(date, sizeof date, row.ddate);
  t.Fill(gbk::kPhTakenDate, date);
  t.Fill(gbk::kPhCustomerName, row.cunitname);
  t.Fill(gbk::kPhCustomerAccount, row.caccount);
  // A sign date in 2000 or earlier (the year-1900 value of an exception report) is no date.
  const bool dated = row.dadate.year > 2000;
  // The placeholder is filled even when there is no sign date, with empty text, so that it does
  // not stay visible in the notice.
  if (t.Contains(gbk::kPhSignDate)) {
    if (dated)
      FormatMonthDay(date, sizeof date, row.dadate);
    else
      date[0] = '\0';
    t.Fill(gbk::kPhSignDate, date);
  }
  if (t.Contains(gbk::kPhSignTime)) {
    if (dated)
      FormatHourMinute(date, sizeof date, row.dadate);
    else
      date[0] = '\0';
    t.Fill(gbk::kPhSignTime, date);
  }
  // Two segments are kept, three or more are replaced by a fixed short sentence with only the
  // destination, waybill number, sign date and signer. The ok() test comes first so that a failed
  // text is not measured.
  if (t.ok() && CountSmsSegments(t.text()) > 2) {
    t.Set(gbk::kShortYourShipmentTo);
    AppendShortDestination(t, row.cdes);
    t.Append(gbk::kShortShipment);
    t.Append(row.cnum);
    // Without a usable sign date the sentence uses the "already" wording, so it still reads as
    // complete instead of showing an empty date.
    if (dated) {
      t.Append(gbk::kShortOn);
      FormatMonthDay(date, sizeof date, row.dadate);
      t.Append(date);
    } else {
      t.Append(gbk::kShortAlready);
    }
    t.Append(gbk::kShortSignedBy);
    t.Append(row.csign);
  }
  // Counts again because the short form may have replaced the text. The sign-for insert has iitem
  // fixed at 1, so the scanner does not store this count.
  return Finish(t, segments);
}

bool BuildExceptionText(const NoticeRow& row, const NoticeBuildContext& ctx, char* text,
                        std::size_t size, int* segments) {
  TextBuilder t(text, size);
  char date[kDateTextSize];
  t.Set(ctx.tmpl);
  t.Fill(gbk::kPhWaybill, row.cnum);
  t.Fill(gbk::kPhServiceNo, row.cserviceno);
  t.Fill(gbk::kPhDestination, row.cdes);
  t.Fill(gbk::kPhReceiver, row.creceiver);
  FormatMonthDay(date, sizeof date, row.ddate);
  t.Fill(gbk::kPhTakenDate, date);
  t.Fill(gbk::kPhCustomerName, row.cunitname);
  t.Fill(gbk::kPhCustomerAccount, row.caccount);
  // Kept in a variable because the name is used twice: for the template's placeholder and, if the
  // text is too long, at the end of the short form.
  const char* status = StatusName(row.nstate);
  t.Fill(gbk::kPhStatus, status);
  // Leaves before any measuring, because the room left for the tracking entry is worked out from
  // m, which means something only for a complete text.
  if (!t.ok()) return false;

  // The length CountSmsSegments gives through its second argument. It is the running total against
  // which the tracking pieces below are judged.
  int m = 0;
  if (CountSmsSegments(t.text(), &m) > 2) {
    t.Set(gbk::kShortYourShipmentTo);
    AppendShortDestination(t, row.cdes);
    t.Append(gbk::kShortShipment);
    t.Append(row.cnum);
    t.Append(status);
    // m still holds the length of the long text here. Without a new count the short form would
    // seem to have no room, and the tracking entry would be left out.
    CountSmsSegments(t.text(), &m);
  }
  // The latest tracking entry, piece by piece, while the text stays within two segments.
  if (m < 100 && row.npos < 255) {
    int d = 0, i = 0, p = 0;
    CountSmsSegments(row.cdate, &d);
    CountSmsSegments(row.cinfo, &i);
    CountSmsSegments(row.cplace, &p);
    // Each piece is judged on its own, so one that is too long is skipped and a later, shorter one
    // can still go in. With m=90, d=16, i=30 and p=10: 106 fits and m becomes 107 with the line
    // break, 137 is skipped, 117 fits. The strict comparison leaves room for the line break, so
    // the total reaches 120 at most.
    if (m + d < 120) {
      t.Append("\n");
      t.Append(row.cdate);
      m += d + 1;
    }
    if (m + i < 120) {
      t.Append("\n");
      t.Append(row.cinfo);
      m += i + 1;
    }
    // The last piece, so m needs no update after it. An empty place adds no line break.
    if (m + p < 120 && row.cplace[0] != '\0') {
      t.Append("\n");
      t.Append(row.cplace);
    }
  }
  return Finish(t, segments);
}

bool BuildDispatchText(const NoticeRow& row, const NoticeBuildContext& ctx, char* text,
                       std::size_t size, int* segments) {
  // This builder has no short form: a long text stays as it is, and its segment count goes into
  // iitem through the job's insert.
  TextBuilder t(text, size);
  // One scratch buffer for goods, dates, numbers and amounts. It is sized by cgoods, the longest
  // of them, so an uncut goods text always fits. Each value must be filled in before the next is
  // formatted.
  char value[kDateTextSize + sizeof row.cgoods];
  t.Set(ctx.tmpl);
  t.Fill(gbk::kPhWaybill, row.cnum);
  t.Fill(gbk::kPhServiceNo, row.cserviceno);
  t.Fill(gbk::kPhDestination, row.cdes);
  t.Fill(gbk::kPhSender, row.csender);
  t.Fill(gbk::kPhSenderPhone, row.csphone);
  t.Fill(gbk::kPhReceiver, row.creceiver);
  t.Fill(gbk::kPhCompanyUrl, g_szCompanyUrl);
  if (std::strlen(row.cgoods) > 20) {
    // n is the length actually copied, which can be less than 20 so as not to split a two-byte
    // character. The 3 bytes written there are the two dots and the terminator, so 30 bytes of
    // goods end up as 22 at most.
    const std::size_t n = GbkCopyCut(value, sizeof value, row.cgoods, 20);
    std::memcpy(value + n, "..", 3);
  } else {
    std::snprintf(value, sizeof value, "%s", row.cgoods);
  }
  t.Fill(gbk::kPhGoods, value);
  FormatMonthDay(value, sizeof value, row.dsenddate);
  t.Fill(gbk::kPhSendDate, value);
  std::snprintf(value, sizeof value, "%d", static_cast<int>(row.iitem));
  t.Fill(gbk::kPhPieces, value);
  std::snprintf(value, sizeof value, "%d", row.iquantity);
  t.Fill(gbk::kPhQuantity, value);
  t.Fill(gbk::kPhCustomerName, row.cunitname);
  t.Fill(gbk::kPhCustomerAccount, row.caccount);
  t.Fill(gbk::kPhCourier, row.cbearer);
  t.Fill(gbk::kPhTransNote, row.ctransnote);

  // The flag comes from the template once per run, so a template without the courier's phone costs
  // no query per notice.
  if (ctx.fill_courier_phone) {
    // The courier's mobile number from the staff table; empty without a courier, without a
    // staff row, or when the lookup fails.
    char phone[24] = "";
    char name[2 * sizeof row.cbearer];
    if (row.cbearer[0] != '\0' && ctx.slot_b != nullptr && SqlBoundValue(row.cbearer, name)) {
      // Runs on slot B because the selection being fetched may be open on slot A. Slot B is free
      // at this point: NoticeInserter opens its statements only inside its own calls, and this one
      // is local to the block, so it is gone before the notice is added.
      DbStatement st(*ctx.slot_b, kCourierPhone);
      // The steps run in order and stop at the first that fails. The phone is then cleared,
      // because a failed fetch should leave nothing in the bound buffer for the text. The notice
      // is still made, only without a number.
      if (!st.ok() || !st.BindText(1, phone, sizeof phone) || !st.BindParamText(1, name) ||
          !st.Execute() || st.Fetch() != FetchResult::kRow) {
        phone[0] = '\0';
      }
    }
    t.Fill(gbk::kPhCourierPhone, phone);
  }

  // From here on each optional value starts out empty, so a condition that does not hold removes
  // its placeholder from the text. A NULL ndays reads as 0 and gives no expected days.
  value[0] = '\0';
  if (row.ndays > 0) {
    std::snprintf(value, sizeof value, gbk::kFmtExpectedDays, static_cast<int>(row.ndays));
  }
  t.Fill(gbk::kPhExpectedDays, value);
  value[0] = '\0';
  // The amounts are doubles, so they are compared with 0.01 and not with zero: 0.004 leaves the
  // phrase out, 12.5 prints it. Freight also needs npayway 2, while the goods amount below does
  // not depend on npayway.
  if (row.npayway == 2 && row.famount >= 0.01) {
    std::snprintf(value, sizeof value, gbk::kFmtFreight, row.famount);
  }
  t.Fill(gbk::kPhFreightDue, value);
  value[0] = '\0';
  if (row.fgoods >= 0.01) std::snprintf(value, sizeof value, gbk::kFmtCashOnDelivery, row.fgoods);
  t.Fill(gbk::kPhCashOnDelivery, value);
  return Finish(t, segments);
}

bool BuildPickupText(const NoticeRow& row, const NoticeBuildContext& ctx, char* text,
                     std::size_t size, int* segments) {
  // A plain fill of the template without a length limit of its own. A long text is kept, and its
  // segment count is recorded by the insert.
  TextBuilder t(text, size);
  char date[kDateTextSize];
  t.Set(ctx.tmpl);
  t.Fill(gbk::kPhWaybill, row.cnum);
  t.Fill(gbk::kPhServiceNo, row.cserviceno);
  t.Fill(gbk::kPhDestination, row.cdes);
  t.Fill(gbk::kPhReceiver, row.creceiver);
  FormatMonthDay(date, sizeof date, row.ddate);
  t.Fill(gbk::kPhTakenDate, date);
  t.Fill(gbk::kPhCustomerName, row.cunitname);
  t.Fill(gbk::kPhCustomerAccount, row.caccount);
  return Finish(t, segments);
}

bool BuildTransferText(const NoticeRow& row, const NoticeBuildContext& ctx, char* text,
                       std::size_t size, int* segments) {
  TextBuilder t(text, size);
  char date[kDateTextSize];
  t.Set(ctx.tmpl);
  t.Fill(gbk::kPhWaybill, row.cnum);
  FormatDaySlashMonth(date, sizeof date, row.drdate);
  t.Fill(gbk::kPhDate, date);
  // Date and time come from the same drdate. The date is already in the text, so the buffer can be
  // used again.
  FormatHourColonMinute(date, sizeof date, row.drdate);
  t.Fill(gbk::kPhTime, date);
  *segments = 1;  // a transfer notice records one segment
  // Finish is not used because nothing is counted here. `*segments` is therefore 1 even when the
  // text is refused.
  return t.ok();
}

// ---- The jobs -------------------------------------------------------------------------------

const NoticeJob kSignJob = {
    .name = "sign-for",
    .notice_type = 11,
    .wechat_only = false,
    .release_held = true,
    .template_query = "SELECT cvalue FROM kodra.dbo.sms_set WHERE iid=7",
    .template_rule = TemplateRule::kDefaultUnlessShort,
    .default_template = gbk::kDefaultSignTemplate,
    .kind_query = "SELECT cemskind,nsmdays FROM kodra.dbo.ems_kind WHERE nsmsign=1",
    .window_per_kind = true,
    .window_days = 3,
    .window_hours = 0,
    .select_sms =
        "SELECT a.irid,a.icid,a.cnum,a.cdes,a.creceiver,a.dadate,a.csign,a.csmsnumber,a.cserviceno,"
        "a.ddate,b.cunitname,b.caccount FROM kodra.dbo.client_rec AS a INNER JOIN "
        "kodra.dbo.client_arc AS b ON(a.icid=b.icid) WHERE a.nstate=3 AND a.csmsnumber<>'' AND "
        "a.cemskind='%s' AND a.ddate>='%s' AND NOT EXISTS(SELECT 1 FROM kodra.dbo.sms_notice WHERE "
        "ntype=%d AND irid=a.irid)",
    .select_wechat =
        "SELECT a.irid,a.icid,a.cnum,a.cdes,a.creceiver,a.dadate,a.csign,b.cwechat,a.cserviceno,"
        "a.ddate,b.cunitname,b.caccount FROM kodra.dbo.client_rec AS a INNER JOIN "
        "kodra.dbo.client_arc AS b ON(a.icid=b.icid) WHERE a.nstate=3 AND b.cwechat<>'' AND "
        "a.cemskind='%s' AND a.ddate>='%s' AND NOT EXISTS(SELECT 1 FROM kodra.dbo.sms_notice WHERE "
        "ntype=%d AND irid=a.irid)",
    .selection_values = SelectionValues::kKindWindowType,
    .columns = kSignColumns,
    .column_count = Count(kSignColumns),
    .insert = kInsertOne,
    .insert_has_segments = false,
    .log = SelectionLog::kAfterEachKind,
    .build = BuildSignText,
};

// The tracking table's suffix appears twice in the selections, so the log text takes five values:
// suffix, kind, window, suffix, type. In the prepared form the suffix becomes part of the text,
// which leaves three markers: kind, window, type. The 7 days are a minimum per kind: nsmdays 0
// gives 7, while a larger nsmdays is used up to kMaxWindowDays.
const NoticeJob kExceptionJob = {
    .name = "exception",
    .notice_type = 12,
    .wechat_only = false,
    .release_held = false,
    .template_query = "SELECT cvalue FROM kodra.dbo.sms_set WHERE iid=8",
    .template_rule = TemplateRule::kDefaultUnlessShort,
    .default_template = gbk::kDefaultExceptionTemplate,
    .kind_query = "SELECT cemskind,nsmdays FROM kodra.dbo.ems_kind WHERE nsmerror=1",
    .window_per_kind = true,
    .window_days = 7,
    .window_hours = 0,
    .select_sms =
        "SELECT a.irid,a.icid,a.cnum,a.cdes,a.csmsnumber,a.creceiver,ISNULL(c.npos,255),c.cdate,"
        "c.cplace,c.cinfo,a.nstate,a.cserviceno,a.ddate,b.cunitname,b.caccount FROM "
        "kodra.dbo.client_rec AS a INNER JOIN kodra.dbo.client_arc AS b ON(a.icid=b.icid) LEFT "
        "OUTER JOIN kodra.dbo.check_detail%s AS c ON(a.irid=c.irid) WHERE a.nstate>3 AND "
        "a.csmsnumber<>'' AND a.cemskind='%s' AND a.ddate>='%s' AND c.npos=(select "
        "ISNULL(max(npos),255) from kodra.dbo.check_detail%s where irid=a.irid) AND NOT "
        "EXISTS(SELECT 1 FROM kodra.dbo.sms_notice WHERE ntype=%d AND irid=a.irid)",
    .select_wechat =
        "SELECT a.irid,a.icid,a.cnum,a.cdes,b.cwechat,a.creceiver,ISNULL(c.npos,255),c.cdate,"
        "c.cplace,c.cinfo,a.nstate,a.cserviceno,a.ddate,b.cunitname,b.caccount FROM "
        "kodra.dbo.client_rec AS a INNER JOIN kodra.dbo.client_arc AS b ON(a.icid=b.icid) LEFT "
        "OUTER JOIN kodra.dbo.check_detail%s AS c ON(a.irid=c.irid) WHERE a.nstate>3 AND "
        "b.cwechat<>'' AND a.cemskind='%s' AND a.ddate>='%s' AND c.npos=(select "
        "ISNULL(max(npos),255) from kodra.dbo.check_detail%s where irid=a.irid) AND NOT "
        "EXISTS(SELECT 1 FROM kodra.dbo.sms_notice WHERE ntype=%d AND irid=a.irid)",
    .selection_values = SelectionValues::kSuffixKindWindowSuffixType,
    .columns = kExceptionColumns,
    .column_count = Count(kExceptionColumns),
    .insert = kInsertOne,
    .insert_has_segments = false,
    .log = SelectionLog::kNone,
    .build = BuildExceptionText,
};

// The window is the same for every kind, so the nsmdays read by kind_query has no effect here. The
// date stands before the kind in both selections, which is why selection_values is
// kWindowKindType. Reordering the conditions means changing that value too.
const NoticeJob kDispatchJob = {
    .name = "dispatch",
    .notice_type = 10,
    .wechat_only = false,
    .release_held = false,
    .template_query = "SELECT cvalue FROM kodra.dbo.sms_set WHERE iid=6",
    .template_rule = TemplateRule::kDefaultUnlessShort,
    .default_template = gbk::kDefaultDispatchTemplate,
    .kind_query = "SELECT cemskind,nsmdays FROM kodra.dbo.ems_kind WHERE nsmsend=1",
    .window_per_kind = false,
    .window_days = 2,
    .window_hours = 12,
    .select_sms =
        "SELECT a.irid,a.icid,a.cnum,a.cdes,a.crsms,a.ndays,a.npayway,a.famount,a.fgoods,"
        "a.dsenddate,a.csender,a.creceiver,a.cgoods,a.cserviceno,a.iitem,b.cunitname,b.caccount,"
        "a.csphone,a.cbearer,a.iquantity,a.ctransnote FROM kodra.dbo.client_rec AS a INNER JOIN "
        "kodra.dbo.client_arc AS b ON(a.icid=b.icid) WHERE a.dsenddate>'%s' AND a.crsms<>'' AND "
        "a.nstate<3 AND a.cemskind='%s' AND NOT EXISTS(SELECT 1 FROM kodra.dbo.sms_notice WHERE "
        "ntype=%d AND irid=a.irid)",
    .select_wechat =
        "SELECT a.irid,a.icid,a.cnum,a.cdes,b.cwechat,a.ndays,a.npayway,a.famount,a.fgoods,"
        "a.dsenddate,a.csender,a.creceiver,a.cgoods,a.cserviceno,a.iitem,b.cunitname,b.caccount,"
        "a.csphone,a.cbearer,a.iquantity,a.ctransnote FROM kodra.dbo.client_rec AS a INNER JOIN "
        "kodra.dbo.client_arc AS b ON(a.icid=b.icid) WHERE a.dsenddate>'%s' AND b.cwechat<>'' AND "
        "a.nstate<3 AND a.cemskind='%s' AND NOT EXISTS(SELECT 1 FROM kodra.dbo.sms_notice WHERE "
        "ntype=%d AND irid=a.irid)",
    .selection_values = SelectionValues::kWindowKindType,
    .columns = kDispatchColumns,
    .column_count = Count(kDispatchColumns),
    .insert = kInsertSegmentsD,
    .insert_has_segments = true,
    .log = SelectionLog::kAfterEachKind,
    .build = BuildDispatchText,
};

// There is no default template: without a stored row the run ends at the template step. The
// release of held notices comes before that step, so it still takes place. The window is tested on
// a.dsysdate, although the date shown in the text is ddate.
const NoticeJob kPickupJob = {
    .name = "pickup",
    .notice_type = 9,
    .wechat_only = false,
    .release_held = true,
    .template_query = "SELECT cvalue FROM kodra.dbo.sms_set WHERE iid=5",
    .template_rule = TemplateRule::kRequired,
    .default_template = nullptr,
    .kind_query = "SELECT cemskind,nsmdays FROM kodra.dbo.ems_kind WHERE nsmtake=1",
    .window_per_kind = false,
    .window_days = 1,
    .window_hours = 0,
    .select_sms =
        "SELECT a.irid,a.icid,a.cnum,a.cdes,a.creceiver,a.csmsnumber,a.cserviceno,a.ddate,"
        "b.cunitname,b.caccount FROM kodra.dbo.client_rec AS a INNER JOIN "
        "kodra.dbo.client_arc AS b ON(a.icid=b.icid) WHERE a.csmsnumber<>'' AND a.cemskind='%s' "
        "AND a.dsysdate>='%s' AND NOT "
        "EXISTS(SELECT 1 FROM kodra.dbo.sms_notice WHERE ntype=%d AND irid=a.irid)",
    .select_wechat =
        "SELECT a.irid,a.icid,a.cnum,a.cdes,a.creceiver,b.cwechat,a.cserviceno,a.ddate,b.cunitname,"
        "b.caccount FROM kodra.dbo.client_rec AS a INNER JOIN kodra.dbo.client_arc AS b "
        "ON(a.icid=b.icid) WHERE b.cwechat<>'' AND a.cemskind='%s' AND a.dsysdate>='%s' AND NOT "
        "EXISTS(SELECT 1 FROM kodra.dbo.sms_notice WHERE ntype=%d AND irid=a.irid)",
    .selection_values = SelectionValues::kKindWindowType,
    .columns = kPickupColumns,
    .column_count = Count(kPickupColumns),
    .insert = kInsertSegmentsU,
    .insert_has_segments = true,
    .log = SelectionLog::kAfterEachKind,
    .build = BuildPickupText,
};

// Without a kind query the scanner goes round once with an empty kind, and kWindowType binds only
// the window and the type. The selection is logged before it runs, so the log shows it even when
// it fails.
const NoticeJob kTransferJob = {
    .name = "transfer",
    .notice_type = 18,
    .wechat_only = true,
    .release_held = false,
    .template_query = "SELECT cvalue FROM kodra.dbo.sms_set WHERE iid=14",
    .template_rule = TemplateRule::kRequiredAtLeast10,
    .default_template = nullptr,
    .kind_query = nullptr,
    .window_per_kind = false,
    .window_days = 3,
    .window_hours = 12,
    .select_sms = kTransferSelect,  // never used: the job runs on the WeChat channel only
    .select_wechat = kTransferSelect,
    .selection_values = SelectionValues::kWindowType,
    .columns = kTransferColumns,
    .column_count = Count(kTransferColumns),
    .insert = kInsertSegmentsD,
    .insert_has_segments = true,
    .log = SelectionLog::kBeforeExecute,
    .build = BuildTransferText,
};

// ---- Entry points ---------------------------------------------------------------------------

void ScanSignNotices(bool bWeChat) {
  // The entry points only pair a job table with the scanner. They return nothing, so a run that
  // ended early looks the same to the caller as one that found no records.
  RunNoticeScanner(kSignJob, bWeChat);
}
void ScanExceptionNotices(bool bWeChat) {
  RunNoticeScanner(kExceptionJob, bWeChat);
}
void ScanDispatchNotices(bool bWeChat) {
  RunNoticeScanner(kDispatchJob, bWeChat);
}
void ScanPickupNotices(bool bWeChat) {
  RunNoticeScanner(kPickupJob, bWeChat);
}
void ScanTransferNotices(bool bWeChat) {
  RunNoticeScanner(kTransferJob, bWeChat);
}

// The array is static and points to the job tables of this file, so the result stays valid for the
// whole process and must not be freed. `count` is written without a test and must not be null.
const NoticeJob* const* NoticeJobTables(int* count) {
  static const NoticeJob* const kJobs[] = {&kSignJob, &kExceptionJob, &kDispatchJob, &kPickupJob,
                                           &kTransferJob};
  *count = static_cast<int>(sizeof kJobs / sizeof kJobs[0]);
  return kJobs;
}
