// The notice scanner: the one procedure behind the five notice jobs. A job is a table of values
// (template query and rule, kind query, window, selections, columns, insert, log, text
// builder); RunNoticeScanner takes two pool slots, reads the template and the kinds, selects
// per kind the records that need the job's notice and have not had it, builds one text per
// record and inserts one sms_notice row per record.
//
// Internal header of src/notice (notice_jobs.h and notice_row.h are the public ones). Everything
// here runs on the main-loop thread; a run keeps nothing after it returns.
#pragma once

#include "notice/notice_row.h"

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

// Kind day counts above this are taken as this (about 100 years): every record is inside.
inline constexpr long kMaxWindowDays = 36500;

// One run of `job` on the channel `wechat`. Takes slot A and slot B (gives up at once when
// either is missing) and gives both back on every path. A failed template read or kind query,
// or a failed selection, ends the run; a notice whose text or insert does not fit is refused
// and logged, and the run goes on with the next row.
void RunNoticeScanner(const NoticeJob& job, bool wechat);
