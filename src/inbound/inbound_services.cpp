// The inbound SMS services.
//
// Design note. Every message is handled to its end on the thread that handles it (the receive
// thread, or the main loop for spooled ones): it is recorded first (so nothing the gateway
// handed over is lost, whatever the command does), normalised, dispatched by its first byte,
// and answered through the link's SubmitReply; the reply is recorded only when the link
// reports it sent. Two steps go to the services' lane so that the handling thread does not
// wait for them one after the other: the lookups of a waybill query run there while the
// message is recorded (on a slot of their own; the reply waits for the recording), and the
// record of each reply sent runs there behind the earlier ones while the next message is
// handled. Each takes one pool slot at a time and gives it back before a reply is submitted,
// so a slow gateway never holds a connection.
//
// Inbound texts arrive parsed (gateway/frames.h: fields bounded, a missing terminator
// tolerated, a short body read as zeros), are copied into buffers of their own and repaired
// where the database could not take them. Every statement runs with its values bound:
// prepared once per pool connection (db/statement.h prepares again after a reconnect), except
// the phone-order update, whose assignments depend on the command and which runs as a text of
// fixed parts with its values bound. A text value is trimmed as SqlQuote trims a string
// literal, so the rows written are the ones a quoted literal would write.
#include "inbound/inbound_services.h"

#include <sqltypes.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "db/pool.h"
#include "db/settings.h"
#include "db/statement.h"
#include "db/transaction.h"
#include "gateway/frames.h"
#include "inbound/inbound_text.h"
#include "inbound/inbound_texts.h"
#include "notice/gbk_texts.h"
#include "notice/notice_row.h"
#include "notice/text_routines.h"
#include "util/clock.h"
#include "util/gbktext.h"
#include "util/metrics.h"
#include "util/phone.h"
#include "util/service_log.h"

namespace {

constexpr int kMaxBody = kMaxBodySize;  // longest frame body the link passes on
constexpr std::size_t kSenderField = 24;
constexpr std::size_t kTimeField = 20;
constexpr std::size_t kValueTextSize = 2 * kMaxBody + 1;  // room for the quoted form first
constexpr std::size_t kValueShortSize = 2 * 64 + 1;

// ---- Statements, prepared once per pool connection ---------------------------------------------
//
// In a procedure call parameter 1 is the result; the values are bound from 2.

const PreparedText kReceiveAdd("{?=CALL kodra.dbo.cp_sms_receive_add(?,0,?,'',?,?,0)}");
const PreparedText kTransConfirmed("{?=CALL kodra.dbo.cp_sms_trans_set(?)}");
const PreparedText kTransMessage("{?=CALL kodra.dbo.cp_sms_trans_set(?,?,0,0,'',?,?,?)}");
const PreparedText kSendAdd("{?=CALL kodra.dbo.cp_sms_send_add(0,?,'',?,?,?,'',?)}");
const PreparedText kPhoneMemoryUpdate("{CALL kodra.dbo.cp_phone_memory_update(?)}");

// The shipment with its latest tracking entry, in the tracking table with the suffix given.
#define KODRA_SHIPMENT_SELECT(suffix)                                                          \
  "SELECT a.irid,a.cdes,a.dadate,a.csign,a.cawb,a.nstate,ISNULL(c.npos,255),c.cdate,c.cplace," \
  "c.cinfo FROM kodra.dbo.client_rec a LEFT OUTER JOIN kodra.dbo.check_detail" suffix          \
  " c ON(a.irid=c.irid) WHERE a.cnum=? AND (c.npos=(select ISNULL(MAX(npos),255) from "        \
  "kodra.dbo.check_detail" suffix " where irid=a.irid) OR c.npos IS NULL)"
const PreparedText kShipment(KODRA_SHIPMENT_SELECT(""));
const PreparedText kShipmentEnglish(KODRA_SHIPMENT_SELECT("_en"));
constexpr char kShipmentFormat[] = KODRA_SHIPMENT_SELECT("%s");  // any other suffix
#undef KODRA_SHIPMENT_SELECT

const PreparedText kConsolidation(
    "SELECT cflightno,nstate FROM kodra.dbo.client_rec_pack WHERE "
    "cawb=?");
const PreparedText kPhoneOrderByWaybill(
    "SELECT ddate,npub,dmdate,csign,dsdate,cdes,piid FROM kodra.dbo.sys_phone_rec WHERE cnum=?");
const PreparedText kWeighing("SELECT ddate FROM kodra.dbo.client_rec_weight WHERE cno=?");

const PreparedText kSignOffShipment(
    "SELECT TOP 1 a.irid,a.cdes,a.csmsnumber FROM kodra.dbo.client_rec AS a,kodra.dbo.man_main "
    "AS b WHERE a.cbearer=b.mcname AND b.mcsmphone=? AND a.cnum=? AND a.nstate<3");
const PreparedText kSignOffSigned(
    "UPDATE kodra.dbo.client_rec SET dadate=?,csign=?,nstate=3 WHERE irid=?");
const PreparedText kSignOffException(
    "UPDATE kodra.dbo.client_rec SET dadate='1900.1.1',csign='',nstate=?,creserve=? WHERE irid=?");

// The newest order of a courier, by the courier column, and by waybill or among two or three
// ids.
#define KODRA_PHONE_ORDER_SELECT(column, where)                                              \
  "SELECT TOP 1 a.piid,a.cnum,a.cdes,a.csmsnumber,a.cdman,a.ddate,a.npub,a.dtdate,a.iidref " \
  "FROM kodra.dbo.sys_phone_rec AS a,kodra.dbo.man_main AS b WHERE a." column                \
  "=b.mcname AND "                                                                           \
  "b.mcsmphone=? AND " where " ORDER BY a.piid DESC"
const PreparedText kPhoneOrders[2][3] = {
    {PreparedText(KODRA_PHONE_ORDER_SELECT("cref", "a.cnum=?")),
     PreparedText(KODRA_PHONE_ORDER_SELECT("cref", "a.piid IN(?,?)")),
     PreparedText(KODRA_PHONE_ORDER_SELECT("cref", "a.piid IN(?,?,?)"))},
    {PreparedText(KODRA_PHONE_ORDER_SELECT("cbearer", "a.cnum=?")),
     PreparedText(KODRA_PHONE_ORDER_SELECT("cbearer", "a.piid IN(?,?)")),
     PreparedText(KODRA_PHONE_ORDER_SELECT("cbearer", "a.piid IN(?,?,?)"))},
};
#undef KODRA_PHONE_ORDER_SELECT

// ---- Recording ---------------------------------------------------------------------------------

// Copies a received text (at most `max` bytes, up to its first zero byte) into `out`, which
// has room for `max` + 1 bytes, and makes it text the database takes: malformed GBK bytes and
// characters that code page 936 does not map become "?". True when the first byte is still the
// one received (and so may be a command character).
bool PrepareReceived(const std::string& received, std::size_t max, char* out) {
  CopyBounded(out, max + 1, received.data(), received.size() < max ? received.size() : max);
  ReplaceMalformedGbk(out);
  ReplaceUnmappedGbk(out);
  return received.empty() || out[0] == received[0];
}

// How a failed recording statement counts: the database away (a lost connection, a time-out,
// a transaction that may succeed when tried again) or a refusal of this message.
InboundServices::Recording FailedRecording(const DbStatement& st) {
  const char* state = st.diagnostic().sqlstate;
  if (!state[0] || DbConnectionLost() || IsConnectionLostState(state) ||
      std::strncmp(state, "HYT", 3) == 0 || std::strncmp(state, "40", 2) == 0) {
    return InboundServices::Recording::kDatabaseAway;
  }
  return InboundServices::Recording::kRefused;
}

// As FailedRecording, for a statement outside a transaction on `slot`: a general error that
// names no cause (psqlODBC reports a connection lost while it prepared the parameters as
// HY000) counts as a refusal only when the connection still answers a plain statement.
InboundServices::Recording FailedRecordingOn(const DbStatement& st, DbSlot& slot) {
  const InboundServices::Recording r = FailedRecording(st);
  if (r != InboundServices::Recording::kRefused ||
      std::strcmp(st.diagnostic().sqlstate, "HY000") != 0) {
    return r;
  }
  DbStatement probe(slot.hdbc);
  return probe.ok() && probe.Execute("SELECT 1") ? r : InboundServices::Recording::kDatabaseAway;
}

// The received sender and text as statement values.
struct ReceivedValues {
  char sender[kValueShortSize];
  char text[kValueTextSize];
  char when[kValueShortSize];
  ReceivedValues(const char* s, const char* t, const char* w) {
    SqlBoundValue(s, sender);
    SqlBoundValue(t, text);
    SqlBoundValue(w, when);
  }
};

// cp_sms_receive_add for an SMS_DELIVER, in a transaction of its own: a call that the database
// runs to its end after this process died (killed while the call waited) is rolled back, so
// the spool entry that the next start replays is the message's only record. The entry
// `spool_id` (0: none) leaves `spool` the moment the commit is answered, before the connection
// is given back its autocommit (a statement of its own on some drivers): a server killed
// between the two would record the message again at its next start.
InboundServices::Recording RecordDelivered(const SpooledMessage& m, const ReceivedValues& v,
                                           InboundSpool& spool, std::uint64_t spool_id) {
  SlotHold hold;
  if (!hold.ok()) return InboundServices::Recording::kDatabaseAway;
  DbTransaction tx(hold.slot());
  if (!tx.ok()) return InboundServices::Recording::kDatabaseAway;
  DbStatement st(hold.slot(), kReceiveAdd);
  if (!st.ok()) return InboundServices::Recording::kDatabaseAway;
  st.BindParamInt(2, static_cast<std::int32_t>(m.number));
  st.BindParamInt(3, static_cast<std::int32_t>(m.code));
  st.BindParamText(4, v.sender);
  st.BindParamText(5, v.text);
  if (!st.Execute()) return FailedRecording(st);
  // A commit whose answer was lost leaves the message to the drain: recorded twice at worst.
  if (!tx.Commit()) return InboundServices::Recording::kDatabaseAway;
  if (spool_id != 0) spool.MarkDone(spool_id);
  return InboundServices::Recording::kRecorded;
}

// The eight-value cp_sms_trans_set for an SMS_TRANS_RESP that carries a message; the link
// hears of it once a statement is open.
InboundServices::Recording RecordTransMessage(InboundLink& link, const SpooledMessage& m,
                                              const ReceivedValues& v) {
  SlotHold hold;
  if (!hold.ok()) return InboundServices::Recording::kDatabaseAway;
  DbStatement st(hold.slot(), kTransMessage);
  if (!st.ok()) return InboundServices::Recording::kDatabaseAway;
  link.ReportConfirmation(true);
  st.BindParamInt(2, m.code == 0 ? static_cast<std::int32_t>(m.siid) : 0);
  st.BindParamInt(3, static_cast<std::int32_t>(m.number));
  st.BindParamText(4, v.sender);
  st.BindParamText(5, v.text);
  st.BindParamText(6, v.when);
  return st.Execute() ? InboundServices::Recording::kRecorded : FailedRecordingOn(st, hold.slot());
}

// cp_sms_send_add for a reply the link reported sent, with its segment count. As for every
// procedure call here, the call's outcome is not examined (a failing call is logged by the
// statement layer); without a slot or a statement nothing is recorded.
void RecordReply(const SmsReplyRecord& record) {
  SlotHold hold;
  if (!hold.ok()) return;
  DbStatement st(hold.slot(), kSendAdd);
  if (!st.ok()) return;
  char vdest[kValueShortSize];
  char vtext[2 * sizeof record.szText + 1];
  if (!SqlBoundValue(record.szDest, vdest) || !SqlBoundValue(record.szText, vtext)) return;
  st.BindParamInt(2, record.nKind);
  st.BindParamText(3, vdest);
  st.BindParamText(4, vtext);
  st.BindParamInt(5, CountSmsSegments(record.szText));
  st.BindParamInt(6, record.iRef);
  st.Execute();
}

// Appends `text` to the zero-terminated contents of `buf`, cut at a character boundary.
template <std::size_t N>
void Append(char (&buf)[N], const char* text) {
  const std::size_t len = std::strlen(buf);
  if (len + 1 < N) GbkCopyCut(buf + len, N - len, text, N - len - 1);
}

// ---- The waybill query's lookups -------------------------------------------------------------

enum class Lookup { kFound, kNotFound, kFailed };

struct ShipmentRow {
  std::uint32_t irid = 0, nstate = 0, npos = 0;
  SQL_TIMESTAMP_STRUCT dadate{};
  char cdes[64] = {}, csign[32] = {}, cawb[32] = {}, cdate[32] = {}, cplace[128] = {},
       cinfo[256] = {};
};

// The shipment with its latest tracking entry: prepared for the two tracking tables, composed
// for any other suffix.
Lookup FetchShipment(DbSlot& slot, const char* number, ShipmentRow* row) {
  const bool english = std::strcmp(g_szDetailSuffix, "_en") == 0;
  const bool prepared = english || g_szDetailSuffix[0] == 0;
  DbStatement st =
      prepared ? DbStatement(slot, english ? kShipmentEnglish : kShipment) : DbStatement(slot.hdbc);
  if (!st.ok() || !st.BindParamText(1, number)) return Lookup::kFailed;
  bool executed;
  if (prepared) {
    executed = st.Execute();
  } else {
    char sql[kStatementBufferSize];
    executed =
        FormatStatement(sql, sizeof sql, kShipmentFormat, g_szDetailSuffix, g_szDetailSuffix) &&
        st.Execute(sql);
  }
  if (!executed) return Lookup::kFailed;
  st.BindU32(1, &row->irid);
  st.BindText(2, row->cdes, sizeof row->cdes);
  st.BindTimestamp(3, &row->dadate);
  st.BindText(4, row->csign, sizeof row->csign);
  st.BindText(5, row->cawb, sizeof row->cawb);
  st.BindU32(6, &row->nstate);
  st.BindU32(7, &row->npos);
  st.BindText(8, row->cdate, sizeof row->cdate);
  st.BindText(9, row->cplace, sizeof row->cplace);
  st.BindText(10, row->cinfo, sizeof row->cinfo);
  return st.Fetch() == FetchResult::kRow ? Lookup::kFound : Lookup::kNotFound;
}

// Appends the flight and state of the consolidation `cawb`; every failure keeps the reply as
// it is.
void AppendConsolidation(DbSlot& slot, const char* cawb, char (&reply)[kReplyTextSize]) {
  char vawb[kValueShortSize];
  std::int32_t pack_state = -1;
  char flight[16] = {};
  {
    DbStatement st(slot, kConsolidation);
    if (!st.ok() || !SqlBoundValue(cawb, vawb) || !st.BindParamText(1, vawb)) return;
    if (st.Execute()) {
      st.BindText(1, flight, sizeof flight);
      st.BindI32(2, &pack_state);
      if (st.Fetch() != FetchResult::kRow) pack_state = -1;
    }
  }
  if (pack_state < 0) return;
  if (flight[0]) {
    Append(reply, gbk::kQueryFlight);
    Append(reply, flight);
  }
  if (pack_state == 1) Append(reply, gbk::kQueryLoaded);
  if (pack_state == 2) Append(reply, gbk::kQueryShipped);
}

// The reply about a shipment found: delivered, its latest tracking entry, or its state with
// the consolidation it travels under.
void ComposeShipmentReply(DbSlot& slot, const ShipmentRow& row, const char* number,
                          const char* name, char (&reply)[kReplyTextSize]) {
  if (row.nstate == 3) {
    std::snprintf(reply, sizeof reply, gbk::kFmtQueryDelivered, number, row.dadate.month,
                  row.dadate.day, row.dadate.hour, row.dadate.minute);
    if (row.csign[0] && std::strcmp(row.csign, "OK.") != 0) {
      Append(reply, "\n");
      Append(reply, gbk::kShortSignedBy);
      Append(reply, row.csign);
    }
    return;
  }
  if (row.npos < 255 && (!row.cawb[0] || row.npos >= 50)) {
    std::snprintf(reply, sizeof reply, "%s\n%s\n%s\n%s\n%s", number, name, row.cdate, row.cinfo,
                  row.cplace);
    return;
  }
  std::snprintf(reply, sizeof reply, gbk::kFmtQueryStatus, number, name);
  if (row.cawb[0]) AppendConsolidation(slot, row.cawb, reply);
}

// A telephone order with this waybill number.
Lookup QueryPhoneOrder(DbSlot& slot, const char* number, char (&reply)[kReplyTextSize],
                       int* reference) {
  SQL_TIMESTAMP_STRUCT ddate{}, dmdate{}, dsdate{};
  std::uint32_t npub = 0, piid = 0;
  char order_sign[32] = {}, order_des[64] = {};
  {
    DbStatement st(slot, kPhoneOrderByWaybill);
    if (!st.ok() || !st.BindParamText(1, number) || !st.Execute()) return Lookup::kFailed;
    st.BindTimestamp(1, &ddate);
    st.BindU32(2, &npub);
    st.BindTimestamp(3, &dmdate);
    st.BindText(4, order_sign, sizeof order_sign);
    st.BindTimestamp(5, &dsdate);
    st.BindText(6, order_des, sizeof order_des);
    st.BindU32(7, &piid);
    if (st.Fetch() != FetchResult::kRow) return Lookup::kNotFound;
  }
  *reference = static_cast<int>(piid);
  if (dsdate.year > 2000) {
    std::snprintf(reply, sizeof reply, gbk::kFmtQueryDelivered, number, dsdate.month, dsdate.day,
                  dsdate.hour, dsdate.minute);
    if (order_sign[0]) {
      Append(reply, "\n");
      Append(reply, gbk::kShortSignedBy);
      Append(reply, order_sign);
    }
  } else if (dmdate.year > 2000) {
    std::snprintf(reply, sizeof reply, gbk::kFmtQueryDispatching, number, dmdate.month, dmdate.day,
                  dmdate.hour, dmdate.minute);
  } else {
    std::snprintf(reply, sizeof reply, gbk::kFmtQueryAccepted, number, ddate.month, ddate.day,
                  ddate.hour, ddate.minute);
  }
  return Lookup::kFound;
}

// A weighing scan of this waybill number.
Lookup QueryWeighing(DbSlot& slot, const char* number, char (&reply)[kReplyTextSize]) {
  SQL_TIMESTAMP_STRUCT scanned{};
  {
    DbStatement st(slot, kWeighing);
    if (!st.ok() || !st.BindParamText(1, number) || !st.Execute()) return Lookup::kFailed;
    st.BindTimestamp(1, &scanned);
    if (st.Fetch() != FetchResult::kRow) return Lookup::kNotFound;
  }
  std::snprintf(reply, sizeof reply, gbk::kFmtQueryWeighed, number, scanned.month, scanned.day,
                scanned.hour, scanned.minute);
  return Lookup::kFound;
}

// ---- Courier sign-off ------------------------------------------------------------------------

struct SignOffShipment {
  std::uint32_t irid = 0;
  char cdes[64] = {}, csmsnumber[32] = {};
};

// The shipment `number` not yet delivered whose deliverer has the registered number `sender`.
bool FindSignOffShipment(DbSlot& slot, const char* sender, const char* number,
                         SignOffShipment* shipment) {
  DbStatement st(slot, kSignOffShipment);
  if (!st.ok() || !st.BindParamText(1, sender) || !st.BindParamText(2, number) || !st.Execute()) {
    return false;
  }
  st.BindU32(1, &shipment->irid);
  st.BindText(2, shipment->cdes, sizeof shipment->cdes);
  st.BindText(3, shipment->csmsnumber, sizeof shipment->csmsnumber);
  return st.Fetch() == FetchResult::kRow;
}

// Marks the shipment signed for by `word` at `now` (state 3) or as the exception `state`;
// the outcome is not examined.
void UpdateSignedOff(DbSlot& slot, std::uint32_t irid, int state, const char* word,
                     const std::tm& now) {
  const int id = static_cast<int>(irid);
  if (state == 3) {
    DbStatement st(slot, kSignOffSigned);
    if (st.ok() && st.BindParamTimestamp(1, SqlTimestamp(now)) && st.BindParamText(2, word) &&
        st.BindParamInt(3, id)) {
      st.Execute();
    }
    return;
  }
  DbStatement st(slot, kSignOffException);
  if (st.ok() && st.BindParamInt(1, state) && st.BindParamText(2, gbk::kExceptionSmsRemark) &&
      st.BindParamInt(3, id)) {
    st.Execute();
  }
}

// ---- Phone-order commands --------------------------------------------------------------------

// The command's texts as statement values.
struct PhoneCommandValues {
  char sender[kValueShortSize], waybill[kValueShortSize], word[kValueShortSize];
  char memo[kValueTextSize + 2];  // with the line break after it
};

struct PhoneOrder {
  std::uint32_t piid = 0, npub = 0, iidref = 0;
  char cnum[32] = {}, cdes[64] = {}, csmsnumber[32] = {}, cdman[32] = {};
  SQL_TIMESTAMP_STRUCT ddate{}, dtdate{};
};

// The newest order of the sending courier: by short number in the block `base` and the blocks
// around it, or by waybill.
bool FindPhoneOrder(DbSlot& slot, const PhoneCommand& cmd, const PhoneCommandValues& v,
                    long long base, PhoneOrder* order) {
  const int column = std::strcmp(cmd.courier_column(), "cbearer") == 0 ? 1 : 0;
  long long ids[3] = {};
  int count = 0;
  if (!cmd.by_waybill) {
    const long long id = base * 100000 + cmd.short_number;
    if (base > 0) ids[count++] = id - 100000;
    ids[count++] = id;
    ids[count++] = id + 100000;
  }
  DbStatement st(slot, kPhoneOrders[column][cmd.by_waybill ? 0 : count - 1]);
  if (!st.ok() || !st.BindParamText(1, v.sender)) return false;
  if (cmd.by_waybill) {
    if (!st.BindParamText(2, v.waybill)) return false;
  } else {
    // An id beyond the column's range names no order: one that may takes its place.
    const auto in_range = [](long long id) { return id >= 0 && id <= INT32_MAX; };
    int usable = -1;
    for (int i = count - 1; i >= 0 && usable < 0; --i) {
      if (in_range(ids[i])) usable = i;
    }
    if (usable < 0) return false;
    for (int i = 0; i < count; ++i) {
      const long long id = in_range(ids[i]) ? ids[i] : ids[usable];
      if (!st.BindParamInt(2 + i, static_cast<std::int32_t>(id))) return false;
    }
  }
  if (!st.Execute()) return false;
  st.BindU32(1, &order->piid);
  st.BindText(2, order->cnum, sizeof order->cnum);
  st.BindText(3, order->cdes, sizeof order->cdes);
  st.BindText(4, order->csmsnumber, sizeof order->csmsnumber);
  st.BindText(5, order->cdman, sizeof order->cdman);
  st.BindTimestamp(6, &order->ddate);
  st.BindU32(7, &order->npub);
  st.BindTimestamp(8, &order->dtdate);
  st.BindU32(9, &order->iidref);
  return st.Fetch() == FetchResult::kRow;
}

// Runs the order's update, its assignments chosen by the command and its values bound, and the
// related record's procedure when there is one (outcomes not examined).
void UpdatePhoneOrder(DbSlot& slot, const PhoneCommand& cmd, const PhoneCommandValues& v,
                      const PhoneOrder& order) {
  // The assignments, each ending with a comma; the last comma gives way to the WHERE clause.
  char sql[kStatementBufferSize] = "UPDATE kodra.dbo.sys_phone_rec SET ";
  DbStatement st(slot.hdbc);
  int n = 0;
  bool bound = st.ok();
  if (cmd.has_waybill) {
    std::strcat(sql, "cnum=?,");
    bound = bound && st.BindParamText(++n, v.waybill);
  }
  if (order.dtdate.year < 2000) std::strcat(sql, "dtdate=GETDATE(),");
  const int units = static_cast<int>(order.npub % 10);
  if (cmd.has_word) {
    if (std::strcmp(cmd.word, "0") == 0 || std::strcmp(cmd.word, "1") == 0) {
      std::strcat(sql, "npub=?,");
    } else {
      std::strcat(sql, "csign=?,dsdate=GETDATE(),npub=?,");
      bound = bound && st.BindParamText(++n, v.word);
    }
    bound = bound && st.BindParamInt(++n, (cmd.word[0] == '0' && !cmd.word[1] ? 30 : 20) + units);
  }
  // A memo goes in front of the stored one; an order without a memo yet (NULL) gets it too.
  if (cmd.has_memo) {
    std::strcat(sql, "cmemo=?+ISNULL(cmemo,''),");
    bound = bound && st.BindParamText(++n, v.memo);
  }
  const std::size_t len = std::strlen(sql);
  const int piid = static_cast<int>(order.piid);
  if (sql[len - 1] == ',') {  // an accepted command always assigns something
    sql[len - 1] = 0;         // the last comma
    std::strcat(sql, " WHERE piid=?");
    if (bound && st.BindParamInt(++n, piid)) st.Execute(sql);
  }

  if (order.iidref > 0) {
    DbStatement call(slot, kPhoneMemoryUpdate);
    if (call.ok() && call.BindParamInt(1, piid)) call.Execute();
  }
}

// The customer's text about a signed order: the reply template filled, or its short form when
// that would need more than two segments.
void ComposePhoneReply(const PhoneCommand& cmd, const PhoneOrder& order,
                       char (&text)[kReplyTextSize]) {
  GbkCopyCut(text, sizeof text, g_szQueryReply, sizeof text - 1);
  if (FindGbkText(text, gbk::kPhAcceptedAt)) {
    char day[kDateTextSize], hour[kDateTextSize], accepted[2 * kDateTextSize];
    FormatMonthDay(day, sizeof day, order.ddate);
    FormatHourMinute(hour, sizeof hour, order.ddate);
    std::snprintf(accepted, sizeof accepted, "%s%s", day, hour);
    FillPlaceholder(text, sizeof text, gbk::kPhAcceptedAt, accepted);
  }
  FillPlaceholder(text, sizeof text, gbk::kPhWaybill, order.cnum);
  FillPlaceholder(text, sizeof text, gbk::kPhReceiver, order.cdman);
  FillPlaceholder(text, sizeof text, gbk::kPhSigner, cmd.word);
  if (CountSmsSegments(text) <= 2) return;
  char des[64];
  if (std::strlen(order.cdes) > 6) {
    GbkCopyCut(des, sizeof des, order.cdes, 4);
    Append(des, "*");
  } else {
    GbkCopyCut(des, sizeof des, order.cdes, sizeof des - 1);
  }
  std::snprintf(text, sizeof text, gbk::kFmtPhoneShortForm, des, order.cdman, order.cnum, cmd.word);
}

}  // namespace

InboundServices::InboundServices(InboundLink& link)
    : InboundServices(link, SpoolPathBesideLog(ServiceLogPath())) {}

InboundServices::InboundServices(InboundLink& link, std::string spool_path)
    : m_link(link), m_spool(std::move(spool_path)) {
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

namespace {
// An SMS_DELIVER as received now.
SpooledMessage DeliveredMessage(const MessageBody& message) {
  SpooledMessage m;
  m.kind = 'D';
  m.received_at = static_cast<std::int64_t>(NowSeconds());
  m.code = message.code;
  m.number = message.number;
  m.sender.assign(message.phone, ::strnlen(message.phone, kSenderField));
  if (message.text) m.text.assign(message.text, static_cast<std::size_t>(message.text_length));
  return m;
}

// The message an SMS_TRANS_RESP carries, as received now.
SpooledMessage TransMessage(const TransRespBody& resp) {
  SpooledMessage m;
  m.kind = 'T';
  m.received_at = static_cast<std::int64_t>(NowSeconds());
  m.code = resp.status;
  m.number = resp.message_number;
  m.siid = resp.siid;
  m.received_time.assign(resp.received_time, ::strnlen(resp.received_time, kTimeField));
  m.sender.assign(resp.sender, ::strnlen(resp.sender, kSenderField));
  if (resp.text) m.text.assign(resp.text, static_cast<std::size_t>(resp.text_length));
  return m;
}

// The one-value cp_sms_trans_set of a status-0 answer without a message; `link`, when given,
// hears of it once a statement is open.
InboundServices::Recording RecordConfirmation(InboundLink* link, std::uint32_t siid) {
  SlotHold hold;
  if (!hold.ok()) return InboundServices::Recording::kDatabaseAway;
  DbStatement st(hold.slot(), kTransConfirmed);
  if (!st.ok()) return InboundServices::Recording::kDatabaseAway;
  if (link) link->ReportConfirmation(false);
  st.BindParamInt(2, static_cast<std::int32_t>(siid));
  return st.Execute() ? InboundServices::Recording::kRecorded : FailedRecordingOn(st, hold.slot());
}

bool IsConfirmation(char kind) {
  return kind == 'C' || kind == 'T';
}
}  // namespace

std::uint64_t InboundServices::KeepDelivered(const MessageBody& message, int /*sequence*/) {
  return m_spool.Keep(DeliveredMessage(message));
}

bool InboundServices::Acknowledging(std::uint64_t kept) {
  return kept == 0 || m_spool.MarkAcknowledged(kept);
}

void InboundServices::Unacknowledged(std::uint64_t kept) {
  if (kept != 0) m_spool.MarkDone(kept);
}

void InboundServices::OnDeliver(const MessageBody& message, int /*sequence*/, std::uint64_t kept) {
  Arrive(DeliveredMessage(message), kept);
}

bool InboundServices::KeepWhileWaiting(const TransRespBody& resp) {
  m_spool.Append(TransMessage(resp));  // a file that cannot be written keeps it in memory
  return true;
}

void InboundServices::OnTransResp(const TransRespBody& resp, int /*sequence*/) {
  if (resp.has_message) {
    Arrive(TransMessage(resp), 0);
    return;
  }
  if (resp.status != 0) return;
  if (resp.siid != 0) MetricConfirmation();  // an empty poll's answer confirms no notice
  // Recorded at once, whatever the spool holds; with the database away it is kept for the
  // replay (a lost one would leave its notice to be released and sent again).
  if (RecordConfirmation(&m_link, resp.siid) != Recording::kDatabaseAway) return;
  SpooledMessage c;
  c.kind = 'C';
  c.received_at = static_cast<std::int64_t>(NowSeconds());
  c.siid = resp.siid;
  m_spool.Append(c);
}

void InboundServices::Arrive(const SpooledMessage& message, std::uint64_t kept) {
  // The main loop is handling spooled messages, or older ones wait for the database: this one
  // joins them, in arrival order, for the main loop's drain.
  if (!m_handling.try_lock()) {
    if (kept != 0) {
      m_spool.Release(kept);
    } else {
      m_spool.Append(message);
    }
    return;
  }
  if (OlderWaiting(kept)) {
    if (kept != 0) {
      m_spool.Release(kept);
    } else {
      m_spool.Append(message);
    }
  } else {
    Handle(message, kept);
  }
  m_handling.unlock();
}

bool InboundServices::OlderWaiting(std::uint64_t kept) const {
  std::uint64_t id = 0;
  SpooledMessage m;
  while (m_spool.Next(id, &id, &m)) {
    if (kept != 0 && id > kept) return false;
    if (m.kind != 'C' && m_refused.count(id) == 0) return true;
  }
  return false;
}

bool InboundServices::ReplayConfirmations() {
  MutexLock lock(m_handling);
  int recorded = 0;
  return ReplayLocked(SteadyMs() + kDrainTimeMs, &recorded);
}

bool InboundServices::ReplayLocked(std::int64_t deadline, int* recorded) {
  std::uint64_t id = 0;
  SpooledMessage m;
  int tried = 0;
  while (m_spool.Next(id, &id, &m)) {
    if (!IsConfirmation(m.kind) || m_refused.count(id) > 0) continue;
    if (tried++ == kDrainBudget || SteadyMs() >= deadline) return false;
    Recording r;
    if (m.kind == 'C') {
      r = RecordConfirmation(nullptr, m.siid);
    } else {
      // Recorded now; its answer (a reply through the link, which may not be up yet) is left
      // to the drains, as an 'A' entry behind the others.
      char sender[kSenderField + 1], text[kMaxBody + 1], when[kTimeField + 1];
      PrepareReceived(m.text, kMaxBody, text);
      PrepareReceived(m.sender, kSenderField, sender);
      PrepareReceived(m.received_time, kTimeField, when);
      const ReceivedValues values(sender, text, when);
      r = RecordTransMessage(m_link, m, values);
      if (r == Recording::kRecorded) {
        m.kind = 'A';
        m_spool.Append(m);
      }
    }
    if (r == Recording::kDatabaseAway) return false;
    if (r == Recording::kRecorded) {
      m_spool.MarkDone(id);
      ++*recorded;
    } else if (m_refused.insert(id).second) {
      ServiceLogf(
          "Inbound spool: the database refused spooled confirmation %llu; it stays in the spool "
          "and is tried again on every tick",
          static_cast<unsigned long long>(id));
    }
  }
  return true;
}

int InboundServices::DrainSpool() {
  int recorded = 0;
  const std::int64_t deadline = SteadyMs() + kDrainTimeMs;
  // A few rounds: messages that the receive thread spooled while this one ran are taken too.
  for (int round = 0; round < 3 && !m_spool.empty(); ++round) {
    if (!m_handling.try_lock()) break;  // the receive thread is handling a message
    bool held = false;
    const std::size_t before = m_spool.size();
    if (ReplayLocked(deadline, &recorded)) {
      recorded += DrainLocked(round == 0, kDrainBudget, &held, deadline);
    } else {
      held = true;
    }
    const std::size_t after = m_spool.size();
    m_handling.unlock();
    if (held || after >= before) break;
  }
  m_spool.CompactIfDone();
  return recorded;
}

int InboundServices::DrainLocked(bool retry_refused, int budget, bool* held,
                                 std::int64_t deadline_ms) {
  *held = false;
  int recorded = 0, tried = 0;
  std::uint64_t id = 0;
  SpooledMessage m;
  while (m_spool.Next(id, &id, &m)) {
    const bool refused_before = m_refused.count(id) > 0;
    if (refused_before && !retry_refused) continue;
    if (tried++ == budget || (deadline_ms != 0 && SteadyMs() >= deadline_ms)) {
      // the rest waits for the next call, still ahead of new ones
      *held = true;
      break;
    }
    Recording r;
    if (m.kind == 'C') {
      r = RecordConfirmation(nullptr, m.siid);
      if (r == Recording::kRecorded) {
        m_spool.MarkDone(id);
        m_refused.erase(id);
      }
    } else {
      r = Handle(m, id);
    }
    switch (r) {
      case Recording::kRecorded:
        if (m.kind != 'A') ++recorded;  // an 'A' entry was counted when it was recorded
        break;
      case Recording::kDatabaseAway:
        *held = true;
        return recorded;
      case Recording::kRefused:
        // Handle keeps a refused message aside itself.
        if (m.kind == 'C' && m_refused.insert(id).second) {
          ServiceLogf(
              "Inbound spool: the database refused spooled confirmation %llu; it stays in the "
              "spool and is tried again on every tick",
              static_cast<unsigned long long>(id));
        }
        break;
    }
  }
  return recorded;
}

InboundServices::Recording InboundServices::Handle(const SpooledMessage& message,
                                                   std::uint64_t spool_id) {
  char sender[kSenderField + 1];
  char text[kMaxBody + 1];
  char when[kTimeField + 1];
  const bool command = PrepareReceived(message.text, kMaxBody, text);
  PrepareReceived(message.sender, kSenderField, sender);
  const bool answer = message.kind == 'T' || message.kind == 'A';
  if (answer) {
    PrepareReceived(message.received_time, kTimeField, when);
  } else {
    when[0] = 0;
  }
  // Recorded as received (repaired); the command is read from the text normalised after that.
  const ReceivedValues values(sender, text, when);
  // A first character that was not well-formed is no command; an answer is not answered when
  // its received time is invalid or more than a day old.
  bool dispatch = command;
  if (dispatch && answer) {
    std::time_t received;
    dispatch =
        ParseReceivedTime(when, sizeof when, &received) && !OlderThanADay(received, NowSeconds());
  }
  if (dispatch) NormalizeFullWidth(text);

  // A waybill query is looked up on the lane while its message is recorded here (a read: it
  // changes nothing, and its reply goes out only once the message is recorded).
  const bool record = message.kind != 'A';  // an 'A' entry has been recorded already
  const bool query = record && dispatch && text[0] == '?' && IsWaybillNumber(text + 1);
  QueryAnswer looked_up;
  const unsigned long long lookup =
      query ? m_lane.Post([&] { DoQuery(looked_up.reply, text + 1, &looked_up.reference); }) : 0;
  // Out of the spool as soon as it is recorded: a server killed in between replays the message
  // at its next start, so nothing may wait there (not even the lookup).
  Recording r = Recording::kRecorded;
  if (message.kind == 'T') {
    r = RecordTransMessage(m_link, message, values);
    if (r == Recording::kRecorded && spool_id != 0) m_spool.MarkDone(spool_id);
  } else if (record) {
    r = RecordDelivered(message, values, m_spool, spool_id);
  } else if (spool_id != 0) {
    m_spool.MarkDone(spool_id);
  }
  if (r == Recording::kRecorded && spool_id != 0) m_refused.erase(spool_id);
  if (query) m_lane.WaitFor(lookup);  // the lookup uses this frame's buffers

  if (r != Recording::kRecorded) {
    std::uint64_t id = spool_id;
    if (id == 0) {
      m_spool.Append(message, &id);  // kept before its handling is given up
    } else {
      m_spool.Release(id);  // left to the drain
    }
    // Refused by a reachable database: kept, but it holds up no message behind it.
    if (r == Recording::kRefused && m_refused.insert(id).second) {
      ServiceLogf(
          "Inbound spool: the database refused message %llu; it stays in the spool and is "
          "tried again on every tick",
          static_cast<unsigned long long>(id));
    }
    return r;
  }
  if (dispatch) DispatchCommand(text, sender, query ? &looked_up : nullptr);
  return r;
}

void InboundServices::DispatchCommand(char* text, const char* sender,
                                      const QueryAnswer* looked_up) {
  char reply[kReplyTextSize] = {};
  char dest[kReplyDestSize] = {};
  GbkCopyCut(dest, sizeof dest, sender, kReplyDestSize - 1);
  int reference = 0;
  char* rest = text[0] ? text + 1 : text;
  MetricInbound(text[0]);
  switch (text[0]) {
    case '?': {
      if (!IsWaybillNumber(rest)) return;
      QueryAnswer own;
      if (looked_up == nullptr) {
        DoQuery(own.reply, rest, &own.reference);
        looked_up = &own;
      }
      // A lookup that could not run leaves no text: an empty SMS would tell the asker
      // nothing, so none is sent.
      if (!looked_up->reply[0]) return;
      DoReply(dest, looked_up->reply, kReplyKindQuery, looked_up->reference);
      return;
    }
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
  const int submitted = m_link.SubmitReply(&record);
  MetricReply(submitted != 0);
  if (submitted == 0) return 0;
  // Recorded on the lane, in the order the replies went out, while this thread goes on.
  m_lane.Post([record] { RecordReply(record); });
  return 1;
}

void InboundServices::WaitForReplyRecords() {
  m_lane.WaitIdle();
}

int InboundServices::DoQuery(char (&reply)[kReplyTextSize], char* number, int* reference) {
  SlotHold hold;
  if (!hold.ok()) return 0;
  DbSlot& slot = hold.slot();
  UpperAscii(number);
  // The number is a checked waybill number (letters, digits, "-", "_"): its value is itself.
  ShipmentRow row;
  Lookup found = FetchShipment(slot, number, &row);
  if (found == Lookup::kFound) {
    *reference = static_cast<int>(row.irid);
    ComposeShipmentReply(slot, row, number, ReplyStatusName(row.nstate), reply);
    return 1;
  }
  if (found == Lookup::kNotFound) found = QueryPhoneOrder(slot, number, reply, reference);
  if (found == Lookup::kNotFound) found = QueryWeighing(slot, number, reply);
  if (found != Lookup::kNotFound) return found == Lookup::kFound ? 1 : 0;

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

  char vsender[kValueShortSize], vnum[kValueShortSize], vword[kValueShortSize];
  // The sender must be a courier's registered number; an empty one is nobody's. A word that
  // the clean-up leaves empty (or white space only) names no signer and no exception: it is
  // refused, so that a shipment is never marked delivered to nobody.
  if (!SqlBoundValue(dest, vsender) || !vsender[0] || !SqlBoundValue(number, vnum) ||
      !SqlBoundValue(word, vword) || !vword[0]) {
    return 0;
  }

  SlotHold hold;
  if (!hold.ok()) return 0;
  SignOffShipment shipment;
  if (!FindSignOffShipment(hold.slot(), vsender, vnum, &shipment)) return 0;

  const std::tm now = LocalTime(NowSeconds());
  const int state = SignOffState(word);
  UpdateSignedOff(hold.slot(), shipment.irid, state, vword, now);

  if (ClassifyPhoneNumber(shipment.csmsnumber) > 10) return 0;  // updated; nobody to tell
  std::snprintf(reply, sizeof reply,
                state == 3 ? gbk::kFmtSignOffSigned : gbk::kFmtSignOffException, shipment.cdes,
                number, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, word);
  GbkCopyCut(dest, sizeof dest, shipment.csmsnumber, sizeof dest - 1);
  *reference = static_cast<int>(shipment.irid);
  return 1;
}

int InboundServices::DoPhoneCommand(char (&reply)[kReplyTextSize], char (&dest)[kReplyDestSize],
                                    const char* rest, int* reference) {
  PhoneCommand cmd;
  if (!ParsePhoneCommand(rest, &cmd)) return 0;
  if (cmd.by_waybill) UpperAscii(cmd.waybill);
  PhoneCommandValues v;
  // The sender must be a courier's registered number; an empty one is nobody's.
  if (!SqlBoundValue(dest, v.sender) || !v.sender[0] || !SqlBoundValue(cmd.waybill, v.waybill) ||
      !SqlBoundValue(cmd.word, v.word) || !SqlBoundValue(cmd.has_memo ? cmd.memo : "", v.memo)) {
    return 0;
  }
  std::strcat(v.memo, "\r\n");  // the memo and a line break in front of the stored memo

  SlotHold hold;
  if (!hold.ok()) return 0;
  PhoneOrder order;
  if (!FindPhoneOrder(hold.slot(), cmd, v, m_nPhoneBase.load(), &order)) return 0;
  if (order.npub != 10 && order.npub != 11) return 0;
  UpdatePhoneOrder(hold.slot(), cmd, v, order);

  if (!cmd.signs()) return 0;
  if (ClassifyPhoneNumber(order.csmsnumber) > 10) return 0;
  char text[kReplyTextSize];
  ComposePhoneReply(cmd, order, text);
  GbkCopyCut(reply, sizeof reply, text, sizeof reply - 1);
  GbkCopyCut(dest, sizeof dest, order.csmsnumber, sizeof dest - 1);
  *reference = static_cast<int>(order.piid);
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
