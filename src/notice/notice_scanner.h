// The notice scanner: the one procedure behind the five notice jobs. A job is a table of values
// (template query and rule, kind query, window, selections, columns, insert, log, text
// builder); RunNoticeScanner takes two pool slots, reads the template and the kinds, selects
// per kind the records that need the job's notice and have not had it, builds one text per
// record and inserts one sms_notice row per record.
//
// Internal header of src/notice (notice_jobs.h is the public one). Everything here runs on the
// main-loop thread; a run keeps nothing after it returns.
#pragma once

#include <sqltypes.h>

#include <cstddef>
#include <cstdint>

struct DbSlot;

// The fields of one selected row: the union of the columns of all five jobs, with the widths
// of the column table (N bytes kept in a field of N+1). A run keeps it in slot A's data area.
// Each fetch rewrites every bound field (NULL reads as empty text or 0), so nothing of one
// row survives into the next.
struct NoticeRow {
  std::uint32_t irid;  // shipment id; in transfer notices the transfer record's iid
  std::uint32_t icid;
  std::uint32_t biid;
  std::uint32_t nstate;
  std::uint32_t npos;
  std::uint32_t ndays;
  std::uint32_t npayway;
  std::uint32_t iitem;
  std::int32_t iquantity;
  double famount;
  double fgoods;
  SQL_TIMESTAMP_STRUCT ddate;
  SQL_TIMESTAMP_STRUCT dadate;
  SQL_TIMESTAMP_STRUCT dsenddate;
  SQL_TIMESTAMP_STRUCT drdate;
  char cnum[32];  // waybill number; in transfer notices rec_trans.cf_num
  char cdes[64];
  char creceiver[64];
  char csign[32];
  char recipient[32];  // SMS number or WeChat id, by channel
  char cserviceno[32];
  char cunitname[64];
  char caccount[32];
  char cdate[32];
  char cplace[128];
  char cinfo[256];
  char csender[32];
  char cgoods[256];
  char csphone[64];
  char cbearer[32];
  char ctransnote[64];
};

// The fields a selection column can be bound to.
enum class RowField : unsigned char {
  kIrid,
  kIcid,
  kBiid,
  kNstate,
  kNpos,
  kNdays,
  kNpayway,
  kIitem,
  kIquantity,
  kFamount,
  kFgoods,
  kDdate,
  kDadate,
  kDsenddate,
  kDrdate,
  kCnum,
  kCdes,
  kCreceiver,
  kCsign,
  kRecipient,
  kCserviceno,
  kCunitname,
  kCaccount,
  kCdate,
  kCplace,
  kCinfo,
  kCsender,
  kCgoods,
  kCsphone,
  kCbearer,
  kCtransnote,
};

// Room for a notice text while it is built. A text that would grow beyond it is refused.
inline constexpr std::size_t kNoticeTextSize = 2048;

// What a text builder gets besides the row.
struct NoticeBuildContext {
  const char* tmpl = "";            // the template of this run
  DbSlot* slot_b = nullptr;         // the insert slot, for lookups; nullptr: no lookups
  bool fill_courier_phone = false;  // the template contains "{派件人电话}"
};

// Builds the text of one notice into `text` (capacity `size`) and stores its SMS segment count
// in `*segments`. Returns false when the text does not fit `size`: the notice is then refused.
using NoticeTextBuilder = bool (*)(const NoticeRow& row, const NoticeBuildContext& ctx, char* text,
                                   std::size_t size, int* segments);

// How a stored template is taken.
enum class TemplateRule {
  kDefaultUnlessShort,  // a stored value shorter than 128 bytes replaces the default
  kRequired,            // the row is required; any length
  kRequiredAtLeast10,   // the row is required and must hold at least 10 bytes
};

// The values that fill a selection, in order.
enum class SelectionValues {
  kKindWindowType,              // kind, window start, notice type
  kSuffixKindWindowSuffixType,  // detail suffix, kind, window start, detail suffix, type
  kWindowKindType,              // window start, kind, notice type
  kWindowType,                  // window start, notice type (no kinds)
};

enum class SelectionLog {
  kNone,
  kAfterEachKind,  // the selection text, after its rows are done
  kBeforeExecute,  // the selection text, before it runs
};

struct NoticeJob {
  const char* name;   // for log lines ("sign-for", ...)
  int notice_type;    // sms_notice.ntype
  bool wechat_only;   // the job runs only on the WeChat channel
  bool release_held;  // put state-100 notices back to 0 first
  const char* template_query;
  TemplateRule template_rule;
  const char* default_template;  // for kDefaultUnlessShort
  const char* kind_query;        // nullptr: one selection without kinds
  bool window_per_kind;          // true: max(nsmdays, window_days) per kind;
                                 // false: window_days/window_hours once after the kinds
  long window_days;
  long window_hours;
  const char* select_sms;
  const char* select_wechat;
  SelectionValues selection_values;
  const RowField* columns;  // the selection's columns, in order
  int column_count;
  const char* insert;        // the insert format
  bool insert_has_segments;  // the insert takes the segment count after the type
  SelectionLog log;
  NoticeTextBuilder build;
};

// The value that the SQL literal of `quoted` (a text passed through SqlQuote: trimmed, quotes
// doubled) stands for, written to `out`: the text as a formatted statement would store or
// compare it, for binding it instead. `out` needs strlen(quoted) + 1 bytes; it may be `quoted`.
void LiteralValue(const char* quoted, char* out);

// Kind day counts above this are taken as this (about 100 years): every record is inside.
inline constexpr long kMaxWindowDays = 36500;

// One run of `job` on the channel `wechat`. Takes slot A and slot B (gives up at once when
// either is missing) and gives both back on every path. A failed template read or kind query,
// or a failed selection, ends the run; a notice whose text or insert does not fit is refused
// and logged, and the run goes on with the next row.
void RunNoticeScanner(const NoticeJob& job, bool wechat);
