// What the rest of the system may use of the notice scanner: the row a notice is built from,
// the text builders' context, the rule by which a job takes its stored template and the
// courier-phone test, for the configuration check (which renders each job's template on a sample
// row) and the inbound services.
//
// Public interface of src/notice. Pure functions and plain data: safe from any thread.
#pragma once

#include <sqltypes.h>

#include <cstddef>
#include <cstdint>

struct DbSlot;
struct NoticeJob;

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

// A stored template (sms_set.cvalue) is read into a field of this size: at most 511 bytes.
inline constexpr std::size_t kStoredTemplateSize = 512;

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

// The template a job takes: `value` when a row was `found` and the rule takes it, the job's
// `default_template` for kDefaultUnlessShort otherwise, or nullptr when the rule refuses (a
// required row missing or too short: the run then makes no notices).
const char* ChooseTemplate(TemplateRule rule, const char* default_template, bool found,
                           const char* value);

// True when `tmpl` contains "{派件人电话}": the dispatch builder then looks the courier's phone up.
bool TemplateWantsCourierPhone(const char* tmpl);

// The template side of a job (notice_jobs.h gives the tables): for the configuration check.
struct NoticeJobTemplate {
  const char* name;
  int notice_type;
  const char* template_query;
  TemplateRule template_rule;
  const char* default_template;
  NoticeTextBuilder build;
};
NoticeJobTemplate TemplateOfJob(const NoticeJob& job);
