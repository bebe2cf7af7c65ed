// The notice scanner. Design note: a run holds two slots from start to end. Slot A carries the
// release of held notices, the template and kind queries and the open selection (its text in
// slot A's statement buffer, the row fields in slot A's data area); slot B carries the inserts
// and the dispatch job's courier lookup, so slot A's selection stays open while its rows are
// fetched. On PostgreSQL the selection itself runs on the pool's block-reading connection, which
// reads 200 rows at a time, so that a selection of many thousand rows never sits whole in
// memory (the slots read whole results). Both slots are SlotHold objects, so every way out of a run
// gives them back.
#include "notice/notice_scanner.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "db/pool.h"
#include "db/settings.h"
#include "db/statement.h"
#include "notice/gbk_texts.h"
#include "notice/recent_handovers.h"
#include "notice/text_routines.h"
#include "util/gbktext.h"
#include "util/metrics.h"
#include "util/phone.h"
#include "util/service_log.h"

static_assert(std::is_trivial_v<NoticeRow>);
static_assert(sizeof(NoticeRow) <= kDataAreaSize);
static_assert(offsetof(DbSlot, data) % alignof(NoticeRow) == 0, "the row lives in the data area");

const char* ChooseTemplate(TemplateRule rule, const char* default_template, bool found,
                           const char* value) {
  const std::size_t len = found ? std::strlen(value) : 0;
  switch (rule) {
    case TemplateRule::kDefaultUnlessShort:
      return found && len < 128 ? value : default_template;
    case TemplateRule::kRequired:
      return found ? value : nullptr;
    case TemplateRule::kRequiredAtLeast10:
      return found && len >= 10 ? value : nullptr;
  }
  return nullptr;
}

bool TemplateWantsCourierPhone(const char* tmpl) {
  return FindGbkText(tmpl, gbk::kPhCourierPhone) != nullptr;
}

NoticeJobTemplate TemplateOfJob(const NoticeJob& job) {
  return {job.name,          job.notice_type,      job.template_query,
          job.template_rule, job.default_template, job.build};
}

namespace {

// The release of held notices: each notice in state 100 goes back to 0 unless it was handed to
// the gateway within the confirmation window (its confirmation may still be on its way).
const PreparedText kSelectHeld("SELECT siid FROM kodra.dbo.sms_notice WHERE nstate=100");
const PreparedText kReleaseHeld(
    "UPDATE kodra.dbo.sms_notice SET nstate=0 WHERE siid=? AND nstate=100");

constexpr std::size_t kTemplateSize = kStoredTemplateSize;

struct Kind {
  char code[16];  // ems_kind.cemskind, at most 15 bytes
  long days;      // ems_kind.nsmdays; NULL reads as 0
};

bool BindField(DbStatement& st, int column, RowField field, NoticeRow& r) {
  switch (field) {
    case RowField::kIrid:
      return st.BindU32(column, &r.irid);
    case RowField::kIcid:
      return st.BindU32(column, &r.icid);
    case RowField::kBiid:
      return st.BindU32(column, &r.biid);
    case RowField::kNstate:
      return st.BindU32(column, &r.nstate);
    case RowField::kNpos:
      return st.BindU32(column, &r.npos);
    case RowField::kNdays:
      return st.BindU32(column, &r.ndays);
    case RowField::kNpayway:
      return st.BindU32(column, &r.npayway);
    case RowField::kIitem:
      return st.BindU32(column, &r.iitem);
    case RowField::kIquantity:
      return st.BindI32(column, &r.iquantity);
    case RowField::kFamount:
      return st.BindDouble(column, &r.famount);
    case RowField::kFgoods:
      return st.BindDouble(column, &r.fgoods);
    case RowField::kDdate:
      return st.BindTimestamp(column, &r.ddate);
    case RowField::kDadate:
      return st.BindTimestamp(column, &r.dadate);
    case RowField::kDsenddate:
      return st.BindTimestamp(column, &r.dsenddate);
    case RowField::kDrdate:
      return st.BindTimestamp(column, &r.drdate);
    case RowField::kCnum:
      return st.BindText(column, r.cnum, sizeof r.cnum);
    case RowField::kCdes:
      return st.BindText(column, r.cdes, sizeof r.cdes);
    case RowField::kCreceiver:
      return st.BindText(column, r.creceiver, sizeof r.creceiver);
    case RowField::kCsign:
      return st.BindText(column, r.csign, sizeof r.csign);
    case RowField::kRecipient:
      return st.BindText(column, r.recipient, sizeof r.recipient);
    case RowField::kCserviceno:
      return st.BindText(column, r.cserviceno, sizeof r.cserviceno);
    case RowField::kCunitname:
      return st.BindText(column, r.cunitname, sizeof r.cunitname);
    case RowField::kCaccount:
      return st.BindText(column, r.caccount, sizeof r.caccount);
    case RowField::kCdate:
      return st.BindText(column, r.cdate, sizeof r.cdate);
    case RowField::kCplace:
      return st.BindText(column, r.cplace, sizeof r.cplace);
    case RowField::kCinfo:
      return st.BindText(column, r.cinfo, sizeof r.cinfo);
    case RowField::kCsender:
      return st.BindText(column, r.csender, sizeof r.csender);
    case RowField::kCgoods:
      return st.BindText(column, r.cgoods, sizeof r.cgoods);
    case RowField::kCsphone:
      return st.BindText(column, r.csphone, sizeof r.csphone);
    case RowField::kCbearer:
      return st.BindText(column, r.cbearer, sizeof r.cbearer);
    case RowField::kCtransnote:
      return st.BindText(column, r.ctransnote, sizeof r.ctransnote);
  }
  return false;
}

// Reads the job's template into `tmpl` by its rule. False ends the run: the query cannot be
// opened, executed or fetched, or a required row is missing or too short. A missing row of a
// job with a default gives the default.
bool ReadTemplate(DbSlot& a, const NoticeJob& job, char (&tmpl)[kTemplateSize]) {
  if (!FormatStatement(a.stmt, sizeof a.stmt, "%s", job.template_query)) return false;
  DbStatement st(a.hdbc);
  char value[kTemplateSize] = {};
  if (!st.ok() || !st.BindText(1, value, sizeof value) || !st.Execute(a.stmt)) return false;
  const FetchResult fetched = st.Fetch();
  if (fetched == FetchResult::kError) return false;
  const char* chosen =
      ChooseTemplate(job.template_rule, job.default_template, fetched == FetchResult::kRow, value);
  if (chosen == nullptr) return false;
  std::snprintf(tmpl, sizeof tmpl, "%s", chosen);
  return true;
}

// Reads every row of the kind query. False (end of the run) when it cannot run, fails on the
// way, or returns no row.
bool ReadKinds(DbSlot& a, const char* query, std::vector<Kind>& kinds) {
  if (!FormatStatement(a.stmt, sizeof a.stmt, "%s", query)) return false;
  DbStatement st(a.hdbc);
  Kind k{};
  std::int32_t days = 0;
  if (!st.ok() || !st.BindText(1, k.code, sizeof k.code) || !st.BindI32(2, &days) ||
      !st.Execute(a.stmt)) {
    return false;
  }
  for (;;) {
    const FetchResult r = st.Fetch();
    if (r == FetchResult::kError) return false;
    if (r == FetchResult::kNoData) break;
    k.days = days;
    kinds.push_back(k);
  }
  return !kinds.empty();
}

// Puts the held notices (state 100) back to 0 on slot A, except those that RecentHandOvers
// still keeps inside the confirmation window, and counts each one released. The held notices
// are read first and the cursor closed, then released one by one (each only while it is still
// held). False when no statement can be opened (the run ends). A statement that fails ends
// the release (the next release takes the rest) and the run goes on: the outcome of the
// release is not examined.
bool ReleaseHeldNotices(DbSlot& a) {
  std::vector<std::uint32_t> held;
  {
    DbStatement st(a, kSelectHeld);
    if (!st.ok()) return false;
    std::uint32_t siid = 0;
    if (!st.BindU32(1, &siid) || !st.Execute()) return true;
    while (st.Fetch() == FetchResult::kRow) held.push_back(siid);
  }
  const RecentHandOvers& recent = RecentGatewayHandOvers();
  int released = 0;
  for (const std::uint32_t siid : held) {
    if (recent.IsRecent(siid)) continue;
    DbStatement st(a, kReleaseHeld);
    if (!st.ok()) return false;
    if (!st.BindParamInt(1, static_cast<std::int32_t>(siid)) || !st.Execute()) break;
    if (st.RowCount() > 0) ++released;
  }
  if (released > 0) MetricNoticesReleased(released);
  return true;
}

// The text a selection or an insert runs as: its format with each quoted '%s' and each %d or
// %u replaced by a parameter marker, and each bare %s (the suffix of the tracking table, part
// of a table name) by `suffix`.
std::string BoundText(const char* format, const char* suffix) {
  std::string text;
  for (const char* p = format; *p != '\0'; ++p) {
    if (std::strncmp(p, "'%s'", 4) == 0) {
      text += '?';
      p += 3;
    } else if (std::strncmp(p, "%d", 2) == 0 || std::strncmp(p, "%u", 2) == 0) {
      text += '?';
      ++p;
    } else if (std::strncmp(p, "%s", 2) == 0) {
      text += suffix;
      ++p;
    } else if (std::strncmp(p, "%%", 2) == 0) {
      text += '%';
      ++p;
    } else {
      text += *p;
    }
  }
  return text;
}

// The prepared form of `format` for `suffix` (with `param_sets` sets of parameter arrays), made
// at its first use and kept for the life of
// the process (a deque never moves its elements, so each text stays where its PreparedText
// points). Main-loop thread only.
const PreparedText& Prepared(const char* format, const char* suffix, int param_sets = 1) {
  struct Entry {
    Entry(const char* f, const char* s, int sets)
        : format(f), suffix(s), text(BoundText(f, s)), prepared(text.c_str(), sets) {}
    const char* format;
    std::string suffix;
    std::string text;
    PreparedText prepared;
  };
  static std::deque<Entry> entries;
  for (const Entry& e : entries) {
    if (e.format == format && e.suffix == suffix && e.prepared.param_sets() == param_sets) {
      return e.prepared;
    }
  }
  return entries.emplace_back(format, suffix, param_sets).prepared;
}

// The window start as a date-time value (the text is "yyyy.mm.dd hh:mm:ss").
SQL_TIMESTAMP_STRUCT WindowValue(const char* window) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  std::sscanf(window, "%d.%d.%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec);
  SQL_TIMESTAMP_STRUCT ts = {};
  ts.year = static_cast<SQLSMALLINT>(y);
  ts.month = static_cast<SQLUSMALLINT>(mo);
  ts.day = static_cast<SQLUSMALLINT>(d);
  ts.hour = static_cast<SQLUSMALLINT>(h);
  ts.minute = static_cast<SQLUSMALLINT>(mi);
  ts.second = static_cast<SQLUSMALLINT>(sec);
  return ts;
}

// Binds the values of a selection to its prepared form, in the order of its markers.
bool BindSelection(DbStatement& st, const NoticeJob& job, const char* kind,
                   const SQL_TIMESTAMP_STRUCT& window) {
  const int type = job.notice_type;
  switch (job.selection_values) {
    case SelectionValues::kKindWindowType:
    case SelectionValues::kSuffixKindWindowSuffixType:
      return st.BindParamText(1, kind) && st.BindParamTimestamp(2, window) &&
             st.BindParamInt(3, type);
    case SelectionValues::kWindowKindType:
      return st.BindParamTimestamp(1, window) && st.BindParamText(2, kind) &&
             st.BindParamInt(3, type);
    case SelectionValues::kWindowType:
      return st.BindParamTimestamp(1, window) && st.BindParamInt(2, type);
  }
  return false;
}

// Formats the selection text with its values filled in, as the log shows it.
bool FormatSelection(DbSlot& a, const NoticeJob& job, bool wechat, const char* kind,
                     const char* window) {
  const char* format = wechat ? job.select_wechat : job.select_sms;
  const int type = job.notice_type;
  switch (job.selection_values) {
    case SelectionValues::kKindWindowType:
      return FormatStatement(a.stmt, sizeof a.stmt, format, kind, window, type);
    case SelectionValues::kSuffixKindWindowSuffixType:
      return FormatStatement(a.stmt, sizeof a.stmt, format, g_szDetailSuffix, kind, window,
                             g_szDetailSuffix, type);
    case SelectionValues::kWindowKindType:
      return FormatStatement(a.stmt, sizeof a.stmt, format, window, kind, type);
    case SelectionValues::kWindowType:
      return FormatStatement(a.stmt, sizeof a.stmt, format, window, type);
  }
  return false;
}

// True when the row's recipient cannot receive the notice on this channel.
bool SkipRecipient(const NoticeRow& row, bool wechat) {
  if (wechat) return std::strlen(row.recipient) < 4;
  return ClassifyPhoneNumber(row.recipient) > 200;
}

void RefuseNotice(const NoticeJob& job, const NoticeRow& row, const char* what) {
  ServiceLogf("%s notice for record %u refused: %s does not fit", job.name, row.irid, what);
}

// ---- Inserts ----------------------------------------------------------------------------------

// Notices inserted together: one execution of the job's insert with parameter arrays of this
// many sets (one round trip instead of a hundred).
constexpr int kInsertSets = 100;
// A text of a set holds at most this many bytes (the statement layer's array texts); a longer
// one is inserted alone.
constexpr std::size_t kSetTextBytes = 255;

// One notice's values as they are bound: the recipient and the text trimmed as a quoted
// literal would store them.
struct NoticeValues {
  std::int32_t irid;
  std::int32_t icid;
  std::int32_t segments;
  char recipient[sizeof NoticeRow::recipient];
  char text[kSetTextBytes + 1];
};

// The inserts of a run on slot B. Notices wait in sets of up to kInsertSets and go in as one
// execution of the job's insert with parameter arrays, on a prepared statement of their own;
// a text too long for a set, and every notice when the driver takes no arrays, goes alone on
// the one-row insert. Notices go in in the order they came. Whether an insert succeeds is not
// examined: a record whose notice did not go in (a failed execution, also of a whole set) is
// selected again by a later run while it is inside the window, and nothing is sent twice.
class NoticeInserter {
 public:
  NoticeInserter(DbSlot& b, const NoticeJob& job) : b_(b), job_(job) {
    pending_.reserve(kInsertSets);
  }
  ~NoticeInserter() { Flush(); }
  NoticeInserter(const NoticeInserter&) = delete;
  NoticeInserter& operator=(const NoticeInserter&) = delete;

  // Inserts, or keeps for the next set, the notice of `row` with `text`. The insert keeps the
  // limit of the statement buffer: a notice whose insert would not fit it as a text is refused
  // and logged.
  void Add(const NoticeRow& row, const char* text, int segments);
  // Sends the notices kept so far.
  void Flush();

 private:
  bool Fits(const NoticeRow& row, const char* text, int segments);
  void InsertOne(const NoticeValues& v, const char* text);
  bool BindValues(DbStatement& st, const NoticeValues& v, const char* text);

  DbSlot& b_;
  const NoticeJob& job_;
  std::vector<NoticeValues> pending_;
};

bool NoticeInserter::Fits(const NoticeRow& row, const char* text, int segments) {
  char recipient[2 * sizeof row.recipient];
  char quoted_text[kStatementBufferSize];
  if (!SqlQuote(row.recipient, recipient) || !SqlQuote(text, quoted_text)) {
    RefuseNotice(job_, row, "the quoted text");
    return false;
  }
  const int irid = static_cast<int>(row.irid);
  const int icid = static_cast<int>(row.icid);
  const bool fits = job_.insert_has_segments
                        ? FormatStatement(b_.stmt, sizeof b_.stmt, job_.insert, irid, icid,
                                          job_.notice_type, segments, recipient, quoted_text)
                        : FormatStatement(b_.stmt, sizeof b_.stmt, job_.insert, irid, icid,
                                          job_.notice_type, recipient, quoted_text);
  if (!fits) RefuseNotice(job_, row, "the insert statement");
  return fits;
}

bool NoticeInserter::BindValues(DbStatement& st, const NoticeValues& v, const char* text) {
  int n = 0;
  bool bound = st.BindParamInt(++n, v.irid) && st.BindParamInt(++n, v.icid) &&
               st.BindParamInt(++n, job_.notice_type);
  if (job_.insert_has_segments) bound = bound && st.BindParamInt(++n, v.segments);
  return bound && st.BindParamText(++n, v.recipient) && st.BindParamText(++n, text);
}

void NoticeInserter::InsertOne(const NoticeValues& v, const char* text) {
  DbStatement st(b_, Prepared(job_.insert, ""));
  if (st.ok() && BindValues(st, v, text) && st.Execute()) MetricNoticeMade(job_.notice_type);
}

void NoticeInserter::Add(const NoticeRow& row, const char* text, int segments) {
  if (!Fits(row, text, segments)) return;
  NoticeValues v;
  v.irid = static_cast<std::int32_t>(row.irid);
  v.icid = static_cast<std::int32_t>(row.icid);
  v.segments = segments;
  SqlBoundValue(row.recipient, v.recipient);  // never longer than the row's field
  char value[kNoticeTextSize];
  SqlBoundValue(text, value);
  if (std::strlen(value) > kSetTextBytes) {
    Flush();  // the notices before it go in first
    InsertOne(v, value);
    return;
  }
  std::memcpy(v.text, value, std::strlen(value) + 1);
  pending_.push_back(v);
  if (pending_.size() == kInsertSets) Flush();
}

void NoticeInserter::Flush() {
  if (pending_.empty()) return;
  const int count = static_cast<int>(pending_.size());
  bool alone = true;  // the driver takes no arrays, or refused this many sets
  {
    DbStatement st(b_, Prepared(job_.insert, "", kInsertSets));
    if (st.ok() && st.param_sets() >= count) {
      bool bound = true;
      for (int i = 0; i < count && bound; ++i) {
        bound = st.SelectParamSet(i) && BindValues(st, pending_[i], pending_[i].text);
      }
      int inserted = 0;
      if (bound && st.ExecuteSets(count, &inserted) != DbStatement::SetsResult::kRefused) {
        alone = false;
        for (int i = 0; i < inserted; ++i) MetricNoticeMade(job_.notice_type);
      }
    }
  }
  if (alone) {
    for (const NoticeValues& v : pending_) InsertOne(v, v.text);
  }
  pending_.clear();
}

}  // namespace

void RunNoticeScanner(const NoticeJob& job, bool wechat) {
  if (job.wechat_only && !wechat) return;
  MetricNoticeRunTimer run_timer(job.notice_type);

  // 1. Two slots, or nothing.
  SlotHold hold_a;
  if (!hold_a.ok()) return;
  SlotHold hold_b;
  if (!hold_b.ok()) return;
  DbSlot& a = hold_a.slot();
  DbSlot& b = hold_b.slot();

  // 2. Held notices back to the queue, except those whose confirmation may still come.
  if (job.release_held && !ReleaseHeldNotices(a)) return;

  // 3. The row fields live in slot A's data area, cleared.
  NoticeRow* row = new (a.data) NoticeRow{};

  // 4. The template.
  char tmpl[kTemplateSize];
  if (!ReadTemplate(a, job, tmpl)) return;

  // 5. The kinds (a job without kinds makes one selection).
  std::vector<Kind> kinds;
  if (job.kind_query != nullptr) {
    if (!ReadKinds(a, job.kind_query, kinds)) return;
  } else {
    kinds.push_back(Kind{});
  }

  char window[kDateTextSize];
  if (!job.window_per_kind) {
    FormatWindowStart(window, sizeof window, job.window_days, job.window_hours);
  }
  NoticeBuildContext ctx;
  ctx.tmpl = tmpl;
  ctx.slot_b = &b;
  ctx.fill_courier_phone = TemplateWantsCourierPhone(tmpl);

  // 6. Kind by kind, front to back.
  NoticeInserter inserter(b, job);
  for (const Kind& kind : kinds) {
    if (job.window_per_kind) {
      long days = kind.days < job.window_days ? job.window_days : kind.days;
      if (days > kMaxWindowDays) days = kMaxWindowDays;
      FormatWindowStart(window, sizeof window, days, 0);
    }
    char quoted_kind[2 * sizeof kind.code];
    if (!SqlQuote(kind.code, quoted_kind) ||
        !FormatSelection(a, job, wechat, quoted_kind, window)) {
      return;
    }
    if (job.log == SelectionLog::kBeforeExecute) ServiceLog(a.stmt);
    {
      // The selection reads in blocks on PostgreSQL's block-reading connection (the slots read
      // whole results); elsewhere on slot A, whose driver streams the rows.
      const PreparedText& selection =
          Prepared(wechat ? job.select_wechat : job.select_sms, g_szDetailSuffix);
      OdbcConnection* reader = BlockReadingConnection();
      DbStatement st =
          reader != nullptr ? DbStatement(*reader, selection) : DbStatement(a, selection);
      if (!st.ok()) return;
      for (int i = 0; i < job.column_count; ++i) {
        if (!BindField(st, i + 1, job.columns[i], *row)) return;
      }
      char kind_value[sizeof kind.code];
      SqlBoundValue(kind.code, kind_value);
      if (!BindSelection(st, job, kind_value, WindowValue(window)) || !st.Execute()) return;
      // A failed fetch counts as the end of the rows.
      while (st.Fetch() == FetchResult::kRow) {
        if (SkipRecipient(*row, wechat)) continue;
        char text[kNoticeTextSize];
        int segments = 1;
        if (!job.build(*row, ctx, text, sizeof text, &segments)) {
          RefuseNotice(job, *row, "the text");
          continue;
        }
        inserter.Add(*row, text, segments);
      }
      inserter.Flush();  // the kind's notices are in before its log line and the next kind
    }
    if (job.log == SelectionLog::kAfterEachKind) ServiceLog(a.stmt);
  }
}
