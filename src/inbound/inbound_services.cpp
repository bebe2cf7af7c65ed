// The inbound SMS services.
//
// Design note. Every message is handled to its end on the receive thread: it is recorded
// first (so nothing the gateway handed over is lost, whatever the command does), normalised,
// dispatched by its first byte, and answered through the link's DoSubmit; the reply is
// recorded only when the link reports it sent. The services take one pool slot at a time and
// give it back before the reply is submitted, so a slow gateway never holds a connection.
//
// Inbound texts are copied out of the frame into zero-filled buffers of their own (a field
// without its terminator, or a body shorter than its layout, reads as zeros), repaired where
// their GBK is broken, and quoted with SqlQuote. Their statements are composed with
// FormatStatement in buffers of kLongStatementSize bytes: a 971-byte text of quotes doubles to
// nearly 2000 bytes, more than a slot's statement buffer holds.
#include "inbound/inbound_services.h"

#include <sqltypes.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "db/pool.h"
#include "db/settings.h"
#include "db/statement.h"
#include "gateway/frames.h"
#include "gateway/sms_hlpr.h"
#include "inbound/inbound_text.h"
#include "inbound/inbound_texts.h"
#include "notice/gbk_texts.h"
#include "notice/text_routines.h"

namespace {

constexpr int kMaxBody = kMaxBodySize;  // longest frame body the link passes on
constexpr int kDeliverSenderAt = 5;     // SMS_DELIVER body: sender, 24 bytes
constexpr int kDeliverTextAt = 29;      //                   text to the end
constexpr int kTransTimeAt = 9;         // SMS_TRANS_RESP body: received time, 20 bytes
constexpr int kTransSenderAt = 29;      //                      sender, 24 bytes
constexpr int kTransTextAt = 53;        //                      text to the end
constexpr int kTransMessageBody = 70;   // longer bodies carry a message
constexpr std::size_t kSenderField = 24;
constexpr std::size_t kTimeField = 20;
constexpr std::size_t kLongStatementSize = 4096;
constexpr std::size_t kQuotedTextSize = 2 * kMaxBody + 1;
constexpr std::size_t kQuotedShortSize = 2 * 64 + 1;

std::uint32_t ReadU32BE(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// A received frame body in a zero-filled buffer of its own: bytes past the body read as 0.
struct Body {
  unsigned char bytes[kMaxBody + 1] = {};
  int length = 0;

  Body(const unsigned char* body, int n) {
    length = n < 0 ? 0 : (n > kMaxBody ? kMaxBody : n);
    if (length > 0 && body) std::memcpy(bytes, body, static_cast<std::size_t>(length));
  }
  // The text field at `at`, at most `max` bytes, up to its first zero byte, copied into `out`
  // (which must have room for `max` + 1 bytes) with broken GBK bytes repaired.
  void Text(int at, std::size_t max, char* out) const {
    std::size_t n = 0;
    if (at < length) {
      const std::size_t avail = static_cast<std::size_t>(length - at);
      n = strnlen(reinterpret_cast<const char*>(bytes + at), avail < max ? avail : max);
      std::memcpy(out, bytes + at, n);
    }
    out[n] = 0;
    ReplaceMalformedGbk(out);
  }
};

// Appends `text` to the zero-terminated contents of `buf`, cut at a character boundary.
template <std::size_t N>
void Append(char (&buf)[N], const char* text) {
  const std::size_t len = std::strlen(buf);
  if (len + 1 < N) GbkCopyCut(buf + len, N - len, text, N - len - 1);
}

}  // namespace

InboundServices::InboundServices(CSmsHlpr& link) : m_link(link) {
  const char* const names[12] = {
      gbk::kReplyStatus0, gbk::kStatus2,      gbk::kStatus2,  gbk::kReplyStatus3,
      gbk::kStatus4,      gbk::kReplyStatus5, gbk::kStatus6,  gbk::kStatus7,
      gbk::kStatus8,      gbk::kStatus9,      gbk::kStatus10, "",
  };
  for (int i = 0; i < 12; ++i) GbkCopyCut(m_ReplyStatus[i], sizeof m_ReplyStatus[i], names[i], 15);
}

const char* InboundServices::ReplyStatusName(unsigned nstate) const {
  return m_ReplyStatus[nstate < 12 ? nstate : 11];
}

void InboundServices::OnDeliver(const unsigned char* body, int length, int /*sequence*/) {
  const Body b(body, length);
  char sender[kSenderField + 1];
  char text[kMaxBody + 1];
  b.Text(kDeliverSenderAt, kSenderField, sender);
  b.Text(kDeliverTextAt, kMaxBody, text);
  const int code = b.bytes[0];
  const int number = static_cast<std::int32_t>(ReadU32BE(b.bytes + 1));
  {
    SlotHold hold;
    if (!hold.ok()) return;
    DbStatement st(hold.slot().hdbc);
    if (!st.ok()) return;
    char qsender[kQuotedShortSize];
    char qtext[kQuotedTextSize];
    char sql[kLongStatementSize];
    if (SqlQuote(sender, qsender) && SqlQuote(text, qtext) &&
        FormatStatement(sql, sizeof sql,
                        "{?=CALL kodra.dbo.cp_sms_receive_add(%d,0,%d,'','%s','%s',0)}", number,
                        code, qsender, qtext)) {
      st.Execute(sql);
    }
  }
  NormalizeFullWidth(text);
  DispatchCommand(text, sender);
}

void InboundServices::OnTransResp(const unsigned char* body, int length, int /*sequence*/) {
  const Body b(body, length);
  const int status = b.bytes[0];
  const bool has_message = b.length > kTransMessageBody;
  if (status != 0 && !has_message) return;

  char when[kTimeField + 1] = {};
  char sender[kSenderField + 1] = {};
  char text[kMaxBody + 1] = {};
  {
    SlotHold hold;
    if (!hold.ok()) return;
    // A statement that cannot be opened leaves the poll steps as they were.
    DbStatement st(hold.slot().hdbc);
    if (!st.ok()) return;
    const int siid = status == 0 ? static_cast<std::int32_t>(ReadU32BE(b.bytes + 1)) : 0;
    char sql[kLongStatementSize];
    bool composed;
    if (!has_message) {
      m_link.m_nPollSteps = 1;
      composed = FormatStatement(sql, sizeof sql, "{?=CALL kodra.dbo.cp_sms_trans_set(%d)}", siid);
    } else {
      m_link.m_nPollSteps = 0;
      const int number = static_cast<std::int32_t>(ReadU32BE(b.bytes + 5));
      b.Text(kTransTimeAt, kTimeField, when);
      b.Text(kTransSenderAt, kSenderField, sender);
      b.Text(kTransTextAt, kMaxBody, text);
      char qwhen[kQuotedShortSize];
      char qsender[kQuotedShortSize];
      char qtext[kQuotedTextSize];
      composed = SqlQuote(when, qwhen) && SqlQuote(sender, qsender) && SqlQuote(text, qtext) &&
                 FormatStatement(sql, sizeof sql,
                                 "{?=CALL kodra.dbo.cp_sms_trans_set(%d,%d,0,0,'','%s','%s','%s')}",
                                 siid, number, qsender, qtext, qwhen);
    }
    if (composed) st.Execute(sql);
  }
  if (!has_message) return;

  std::time_t received;
  if (!ParseReceivedTime(when, sizeof when, &received)) return;
  if (received + 24 * 3600 < std::time(nullptr)) return;  // older than a day: not answered
  NormalizeFullWidth(text);
  DispatchCommand(text, sender);
}

void InboundServices::DispatchCommand(char* text, const char* sender) {
  char reply[kReplyTextSize] = {};
  char dest[kReplyDestSize] = {};
  GbkCopyCut(dest, sizeof dest, sender, kReplyDestSize - 1);
  int reference = 0;
  char* rest = text[0] ? text + 1 : text;
  switch (text[0]) {
    case '?':
      if (!IsWaybillNumber(rest)) return;
      DoQuery(reply, rest, &reference);
      // A lookup that could not run leaves no text: an empty SMS would tell the asker
      // nothing, so none is sent.
      if (!reply[0]) return;
      DoReply(dest, reply, kReplyKindQuery, reference);
      return;
    case ',':
      if (DoPhoneCommand(reply, dest, rest, &reference)) {
        DoReply(dest, reply, kReplyKindPhone, reference);
      }
      return;
    case '!':
      if (DoSignOff(reply, dest, rest, &reference)) {
        DoReply(dest, reply, kReplyKindSignOff, reference);
      }
      return;
    default:
      return;
  }
}

int InboundServices::DoReply(const char* dest, const char* text, int kind, int reference) {
  SmsReplyRecord record;
  GbkCopyCut(record.szDest, sizeof record.szDest, dest, sizeof record.szDest - 1);
  GbkCopyCut(record.szText, sizeof record.szText, text, sizeof record.szText - 1);
  record.iRef = reference;
  record.nKind = static_cast<unsigned char>(kind);
  if (m_link.DoSubmit(&record) == 0) return 0;

  SlotHold hold;
  if (!hold.ok()) return 0;
  DbStatement st(hold.slot().hdbc);
  if (!st.ok()) return 0;
  const int segments = CountSmsSegments(record.szText);
  char qdest[kQuotedShortSize];
  char qtext[2 * sizeof record.szText + 1];
  char sql[kLongStatementSize];
  if (SqlQuote(record.szDest, qdest) && SqlQuote(record.szText, qtext) &&
      FormatStatement(sql, sizeof sql,
                      "{?=CALL kodra.dbo.cp_sms_send_add(0,%d,'','%s','%s',%d,'',%d)}", kind, qdest,
                      qtext, segments, reference)) {
    st.Execute(sql);
  }
  return 1;
}

int InboundServices::DoQuery(char (&reply)[kReplyTextSize], char* number, int* reference) {
  SlotHold hold;
  if (!hold.ok()) return 0;
  const SQLHDBC hdbc = hold.slot().hdbc;
  UpperAscii(number);
  // The number is a checked waybill number (letters, digits, "-", "_"); it is quoted all the
  // same, which leaves it unchanged.
  char qnum[kQuotedShortSize];
  if (!SqlQuote(number, qnum)) return 0;
  char sql[kStatementBufferSize];

  // The shipment with its latest tracking entry.
  std::uint32_t irid = 0, nstate = 0, npos = 0;
  SQL_TIMESTAMP_STRUCT dadate{};
  char cdes[64] = {}, csign[32] = {}, cawb[32] = {}, cdate[32] = {}, cplace[128] = {},
       cinfo[256] = {};
  FetchResult found;
  {
    DbStatement st(hdbc);
    if (!st.ok()) return 0;
    if (!FormatStatement(
            sql, sizeof sql,
            "SELECT a.irid,a.cdes,a.dadate,a.csign,a.cawb,a.nstate,ISNULL(c.npos,255),c.cdate,"
            "c.cplace,c.cinfo FROM kodra.dbo.client_rec a LEFT OUTER JOIN "
            "kodra.dbo.check_detail%s c ON(a.irid=c.irid) WHERE a.cnum='%s' AND "
            "(c.npos=(select ISNULL(MAX(npos),255) from kodra.dbo.check_detail%s where "
            "irid=a.irid) OR c.npos IS NULL)",
            g_szDetailSuffix, qnum, g_szDetailSuffix) ||
        !st.Execute(sql)) {
      return 0;
    }
    st.BindU32(1, &irid);
    st.BindText(2, cdes, sizeof cdes);
    st.BindTimestamp(3, &dadate);
    st.BindText(4, csign, sizeof csign);
    st.BindText(5, cawb, sizeof cawb);
    st.BindU32(6, &nstate);
    st.BindU32(7, &npos);
    st.BindText(8, cdate, sizeof cdate);
    st.BindText(9, cplace, sizeof cplace);
    st.BindText(10, cinfo, sizeof cinfo);
    found = st.Fetch();
  }
  if (found == FetchResult::kRow) {
    *reference = static_cast<int>(irid);
    const char* name = ReplyStatusName(nstate);
    if (nstate == 3) {
      std::snprintf(reply, sizeof reply, gbk::kFmtQueryDelivered, number, dadate.month, dadate.day,
                    dadate.hour, dadate.minute);
      if (csign[0] && std::strcmp(csign, "OK.") != 0) {
        Append(reply, "\n");
        Append(reply, gbk::kShortSignedBy);
        Append(reply, csign);
      }
      return 1;
    }
    if (npos < 255 && (!cawb[0] || npos >= 50)) {
      std::snprintf(reply, sizeof reply, "%s\n%s\n%s\n%s\n%s", number, name, cdate, cinfo, cplace);
      return 1;
    }
    std::snprintf(reply, sizeof reply, gbk::kFmtQueryStatus, number, name);
    if (!cawb[0]) return 1;

    // The consolidation the shipment travels under: every failure keeps the status reply.
    char qawb[kQuotedShortSize];
    std::int32_t pack_state = -1;
    char flight[16] = {};
    {
      DbStatement st(hdbc);
      if (!st.ok() || !SqlQuote(cawb, qawb) ||
          !FormatStatement(sql, sizeof sql,
                           "SELECT cflightno,nstate FROM kodra.dbo.client_rec_pack WHERE "
                           "cawb='%s'",
                           qawb)) {
        return 1;
      }
      if (st.Execute(sql)) {
        st.BindText(1, flight, sizeof flight);
        st.BindI32(2, &pack_state);
        if (st.Fetch() != FetchResult::kRow) {
          pack_state = -1;
          flight[0] = 0;
        }
      }
    }
    if (pack_state >= 0) {
      if (flight[0]) {
        Append(reply, gbk::kQueryFlight);
        Append(reply, flight);
      }
      if (pack_state == 1) Append(reply, gbk::kQueryLoaded);
      if (pack_state == 2) Append(reply, gbk::kQueryShipped);
    }
    return 1;
  }

  // A telephone order with this waybill number.
  {
    SQL_TIMESTAMP_STRUCT ddate{}, dmdate{}, dsdate{};
    std::uint32_t npub = 0, piid = 0;
    char order_sign[32] = {}, order_des[64] = {};
    FetchResult order;
    {
      DbStatement st(hdbc);
      if (!st.ok()) return 0;
      if (!FormatStatement(sql, sizeof sql,
                           "SELECT ddate,npub,dmdate,csign,dsdate,cdes,piid FROM "
                           "kodra.dbo.sys_phone_rec WHERE cnum='%s'",
                           qnum) ||
          !st.Execute(sql)) {
        return 0;
      }
      st.BindTimestamp(1, &ddate);
      st.BindU32(2, &npub);
      st.BindTimestamp(3, &dmdate);
      st.BindText(4, order_sign, sizeof order_sign);
      st.BindTimestamp(5, &dsdate);
      st.BindText(6, order_des, sizeof order_des);
      st.BindU32(7, &piid);
      order = st.Fetch();
    }
    if (order == FetchResult::kRow) {
      *reference = static_cast<int>(piid);
      if (dsdate.year > 2000) {
        std::snprintf(reply, sizeof reply, gbk::kFmtQueryDelivered, number, dsdate.month,
                      dsdate.day, dsdate.hour, dsdate.minute);
        if (order_sign[0]) {
          Append(reply, "\n");
          Append(reply, gbk::kShortSignedBy);
          Append(reply, order_sign);
        }
      } else if (dmdate.year > 2000) {
        std::snprintf(reply, sizeof reply, gbk::kFmtQueryDispatching, number, dmdate.month,
                      dmdate.day, dmdate.hour, dmdate.minute);
      } else {
        std::snprintf(reply, sizeof reply, gbk::kFmtQueryAccepted, number, ddate.month, ddate.day,
                      ddate.hour, ddate.minute);
      }
      return 1;
    }
  }

  // A weighing scan of this waybill number.
  {
    SQL_TIMESTAMP_STRUCT scanned{};
    FetchResult scan;
    {
      DbStatement st(hdbc);
      if (!st.ok()) return 0;
      if (!FormatStatement(sql, sizeof sql,
                           "SELECT ddate FROM kodra.dbo.client_rec_weight WHERE cno='%s'", qnum) ||
          !st.Execute(sql)) {
        return 0;
      }
      st.BindTimestamp(1, &scanned);
      scan = st.Fetch();
    }
    if (scan == FetchResult::kRow) {
      std::snprintf(reply, sizeof reply, gbk::kFmtQueryWeighed, number, scanned.month, scanned.day,
                    scanned.hour, scanned.minute);
      return 1;
    }
  }

  GbkCopyCut(reply, sizeof reply, g_szNotFoundReply, sizeof reply - 1);
  FillPlaceholder(reply, sizeof reply, gbk::kPhWaybill, number);
  return 0;
}

int InboundServices::DoSignOff(char (&reply)[kReplyTextSize], char (&dest)[kReplyDestSize],
                               char* rest, int* reference) {
  char* eq = FindSingleByteChar(rest, '=');
  if (!eq) return 0;
  *eq = 0;
  char* number = rest;
  char* word = eq + 1;
  const std::size_t number_len = std::strlen(number);
  const std::size_t word_len = std::strlen(word);
  if (number_len < 7 || number_len > 30 || word_len < 1 || word_len > 30) return 0;
  CleanMessageText(word);
  UpperAscii(number);

  char qsender[kQuotedShortSize], qnum[kQuotedShortSize], qword[kQuotedShortSize];
  // The sender must be a courier's registered number; an empty one is nobody's. A word that
  // the clean-up leaves empty (or white space only) names no signer and no exception: it is
  // refused, so that a shipment is never marked delivered to nobody.
  if (!SqlQuote(dest, qsender) || !qsender[0] || !SqlQuote(number, qnum) ||
      !SqlQuote(word, qword) || !qword[0]) {
    return 0;
  }

  SlotHold hold;
  if (!hold.ok()) return 0;
  const SQLHDBC hdbc = hold.slot().hdbc;
  char sql[kStatementBufferSize];
  std::uint32_t irid = 0;
  char cdes[64] = {}, csmsnumber[32] = {};
  {
    DbStatement st(hdbc);
    if (!st.ok()) return 0;
    if (!FormatStatement(sql, sizeof sql,
                         "SELECT TOP 1 a.irid,a.cdes,a.csmsnumber FROM kodra.dbo.client_rec AS "
                         "a,kodra.dbo.man_main AS b WHERE a.cbearer=b.mcname AND "
                         "b.mcsmphone='%s' AND a.cnum='%s' AND a.nstate<3",
                         qsender, qnum) ||
        !st.Execute(sql)) {
      return 0;
    }
    st.BindU32(1, &irid);
    st.BindText(2, cdes, sizeof cdes);
    st.BindText(3, csmsnumber, sizeof csmsnumber);
    if (st.Fetch() != FetchResult::kRow) return 0;
  }

  const std::time_t now_t = std::time(nullptr);
  std::tm now{};
  localtime_r(&now_t, &now);
  const int state = SignOffState(word);
  bool composed;
  if (state == 3) {
    char when[kDateTextSize];
    FormatLocalTime(when, sizeof when, now_t);
    composed = FormatStatement(
        sql, sizeof sql,
        "UPDATE kodra.dbo.client_rec SET dadate='%s',csign='%s',nstate=3 WHERE irid=%d", when,
        qword, static_cast<int>(irid));
  } else {
    composed = FormatStatement(sql, sizeof sql,
                               "UPDATE kodra.dbo.client_rec SET dadate='1900.1.1',csign='',"
                               "nstate=%d,creserve='%s' WHERE irid=%d",
                               state, gbk::kExceptionSmsRemark, static_cast<int>(irid));
  }
  if (composed) {
    DbStatement st(hdbc);
    if (st.ok()) st.Execute(sql);
  }

  if (ClassifyPhoneNumber(csmsnumber) > 10) return 0;  // updated; nobody to tell
  std::snprintf(reply, sizeof reply,
                state == 3 ? gbk::kFmtSignOffSigned : gbk::kFmtSignOffException, cdes, number,
                now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, word);
  GbkCopyCut(dest, sizeof dest, csmsnumber, sizeof dest - 1);
  *reference = static_cast<int>(irid);
  return 1;
}

int InboundServices::DoPhoneCommand(char (&reply)[kReplyTextSize], char (&dest)[kReplyDestSize],
                                    const char* rest, int* reference) {
  PhoneCommand cmd;
  if (!ParsePhoneCommand(rest, &cmd)) return 0;
  if (cmd.by_waybill) UpperAscii(cmd.waybill);

  char qsender[kQuotedShortSize], qwaybill[kQuotedShortSize], qword[kQuotedShortSize];
  char qmemo[kQuotedTextSize];
  // The sender must be a courier's registered number; an empty one is nobody's.
  if (!SqlQuote(dest, qsender) || !qsender[0] || !SqlQuote(cmd.waybill, qwaybill) ||
      !SqlQuote(cmd.word, qword) || !SqlQuote(cmd.has_memo ? cmd.memo : "", qmemo)) {
    return 0;
  }

  SlotHold hold;
  if (!hold.ok()) return 0;
  const SQLHDBC hdbc = hold.slot().hdbc;
  char sql[kLongStatementSize];
  // The newest order of that courier: by short number in the current block and the blocks
  // around it, or by waybill.
  static constexpr char kSelect[] =
      "SELECT TOP 1 a.piid,a.cnum,a.cdes,a.csmsnumber,a.cdman,a.ddate,a.npub,a.dtdate,a.iidref "
      "FROM kodra.dbo.sys_phone_rec AS a,kodra.dbo.man_main AS b WHERE a.%s=b.mcname AND "
      "b.mcsmphone='%s' AND ";
  char head[kStatementBufferSize];
  if (!FormatStatement(head, sizeof head, kSelect, cmd.courier_column(), qsender)) return 0;
  bool composed;
  if (cmd.by_waybill) {
    composed =
        FormatStatement(sql, sizeof sql, "%sa.cnum='%s' ORDER BY a.piid DESC", head, qwaybill);
  } else {
    const long long base = m_nPhoneBase.load();
    const long long id = base * 100000 + cmd.short_number;
    if (base > 0) {
      composed =
          FormatStatement(sql, sizeof sql, "%sa.piid IN(%lld,%lld,%lld) ORDER BY a.piid DESC", head,
                          id - 100000, id, id + 100000);
    } else {
      composed = FormatStatement(sql, sizeof sql, "%sa.piid IN(%lld,%lld) ORDER BY a.piid DESC",
                                 head, id, id + 100000);
    }
  }
  if (!composed) return 0;

  std::uint32_t piid = 0, npub = 0, iidref = 0;
  char cnum[32] = {}, cdes[64] = {}, csmsnumber[32] = {}, cdman[32] = {};
  SQL_TIMESTAMP_STRUCT ddate{}, dtdate{};
  {
    DbStatement st(hdbc);
    if (!st.ok() || !st.Execute(sql)) return 0;
    st.BindU32(1, &piid);
    st.BindText(2, cnum, sizeof cnum);
    st.BindText(3, cdes, sizeof cdes);
    st.BindText(4, csmsnumber, sizeof csmsnumber);
    st.BindText(5, cdman, sizeof cdman);
    st.BindTimestamp(6, &ddate);
    st.BindU32(7, &npub);
    st.BindTimestamp(8, &dtdate);
    st.BindU32(9, &iidref);
    if (st.Fetch() != FetchResult::kRow) return 0;
  }
  if (npub != 10 && npub != 11) return 0;

  // The assignments, each ending with a comma; the last comma gives way to the WHERE clause.
  char set_waybill[kQuotedShortSize + 16] = {};
  char set_result[kQuotedShortSize + 64] = {};
  char set_memo[kQuotedTextSize + 48] = {};
  const int units = static_cast<int>(npub % 10);
  if (cmd.has_waybill &&
      !FormatStatement(set_waybill, sizeof set_waybill, "cnum='%s',", qwaybill)) {
    return 0;
  }
  const char* set_first_action = dtdate.year < 2000 ? "dtdate=GETDATE()," : "";
  if (cmd.has_word) {
    bool ok;
    if (std::strcmp(cmd.word, "0") == 0) {
      ok = FormatStatement(set_result, sizeof set_result, "npub=%d,", 30 + units);
    } else if (std::strcmp(cmd.word, "1") == 0) {
      ok = FormatStatement(set_result, sizeof set_result, "npub=%d,", 20 + units);
    } else {
      ok = FormatStatement(set_result, sizeof set_result, "csign='%s',dsdate=GETDATE(),npub=%d,",
                           qword, 20 + units);
    }
    if (!ok) return 0;
  }
  // A memo goes in front of the stored one; an order without a memo yet (NULL) gets it too.
  if (cmd.has_memo &&
      !FormatStatement(set_memo, sizeof set_memo, "cmemo='%s\r\n'+ISNULL(cmemo,''),", qmemo)) {
    return 0;
  }
  char sets[kLongStatementSize];
  if (!FormatStatement(sets, sizeof sets, "%s%s%s%s", set_waybill, set_first_action, set_result,
                       set_memo)) {
    return 0;
  }
  const std::size_t sets_len = std::strlen(sets);
  if (sets_len == 0) return 0;  // an accepted command always assigns something
  sets[sets_len - 1] = 0;       // the last comma
  if (FormatStatement(sql, sizeof sql, "UPDATE kodra.dbo.sys_phone_rec SET %s WHERE piid=%d", sets,
                      static_cast<int>(piid))) {
    DbStatement st(hdbc);
    if (st.ok()) st.Execute(sql);
  }
  if (iidref > 0 && FormatStatement(sql, sizeof sql, "{CALL kodra.dbo.cp_phone_memory_update(%d)}",
                                    static_cast<int>(piid))) {
    DbStatement st(hdbc);
    if (st.ok()) st.Execute(sql);
  }

  if (!cmd.signs()) return 0;
  if (ClassifyPhoneNumber(csmsnumber) > 10) return 0;

  char text[kReplyTextSize];
  GbkCopyCut(text, sizeof text, g_szQueryReply, sizeof text - 1);
  if (FindGbkText(text, gbk::kPhAcceptedAt)) {
    char day[kDateTextSize], hour[kDateTextSize], accepted[2 * kDateTextSize];
    FormatMonthDay(day, sizeof day, ddate);
    FormatHourMinute(hour, sizeof hour, ddate);
    std::snprintf(accepted, sizeof accepted, "%s%s", day, hour);
    FillPlaceholder(text, sizeof text, gbk::kPhAcceptedAt, accepted);
  }
  FillPlaceholder(text, sizeof text, gbk::kPhWaybill, cnum);
  FillPlaceholder(text, sizeof text, gbk::kPhReceiver, cdman);
  FillPlaceholder(text, sizeof text, gbk::kPhSigner, cmd.word);
  if (CountSmsSegments(text) > 2) {
    char des[64];
    if (std::strlen(cdes) > 6) {
      GbkCopyCut(des, sizeof des, cdes, 4);
      Append(des, "*");
    } else {
      GbkCopyCut(des, sizeof des, cdes, sizeof des - 1);
    }
    std::snprintf(text, sizeof text, gbk::kFmtPhoneShortForm, des, cdman, cnum, cmd.word);
  }
  GbkCopyCut(reply, sizeof reply, text, sizeof reply - 1);
  GbkCopyCut(dest, sizeof dest, csmsnumber, sizeof dest - 1);
  *reference = static_cast<int>(piid);
  return 1;
}

int InboundServices::RefreshPhoneBase() {
  SlotHold hold;
  if (!hold.ok()) return 0;
  DbStatement st(hold.slot().hdbc);
  if (!st.ok() || !st.Execute("SELECT ISNULL(MAX(piid),0) FROM kodra.dbo.sys_phone_rec")) {
    return 0;
  }
  std::uint32_t top = 0;
  st.BindU32(1, &top);
  m_nPhoneBase = st.Fetch() == FetchResult::kRow ? static_cast<int>(top / 100000) : 0;
  return 1;
}
