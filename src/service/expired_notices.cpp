/*
 * Runs one grouped COUNT over the waiting notices older than 24 hours and passes the result to the
 * caller's map, the status gauges and one warning line. The query is read to its end before a
 * gauge or the log is touched, so a failure part-way changes neither.
 */
#include "service/expired_notices.h"

#include <cstdio>
#include <string>

#include "db/pool.h"
#include "db/statement.h"
#include "util/metrics.h"
#include "util/service_log.h"

bool CountExpiredNotices(std::time_t now, std::map<int, long>* counts) {
  counts->clear();
  SlotHold hold;
  if (!hold.ok()) return false;
  DbSlot& slot = hold.slot();
  // The same window text as the queue's selection, whose notices are those at or after it.
  std::time_t start = now - 86400;
  std::tm local{};
  localtime_r(&start, &local);
  // At 2026.12.18 21:30:05 the text is "2026.12.17 21:30:05", unless the clocks changed in
  // between.
  char window[32];
  std::strftime(window, sizeof window, "%Y.%m.%d %H:%M:%S", &local);
  if (!FormatStatement(slot.stmt, kStatementBufferSize,
                       "SELECT ntype,COUNT(*) FROM kodra.dbo.sms_notice WHERE nstate=0 AND "
                       "ddate<'%s' GROUP BY ntype",
                       window)) {
    return false;
  }
  DbStatement select(slot.hdbc);
  std::int32_t ntype = 0, count = 0;
  if (!select.ok() || !select.Execute(slot.stmt) || !select.BindI32(1, &ntype) ||
      !select.BindI32(2, &count)) {
    return false;
  }
  FetchResult fetched;
  while ((fetched = select.Fetch()) == FetchResult::kRow) (*counts)[ntype] += count;
  // Rows already added are dropped, so a failed read leaves no partial counts.
  if (fetched == FetchResult::kError) {
    counts->clear();
    return false;
  }

  ServerMetrics& metrics = Metrics();
  // The query returns no row for a type without expired notices, so its gauge would otherwise keep
  // the previous count.
  for (auto& gauge : metrics.expired_notices) gauge.store(0);
  if (counts->empty()) return true;
  std::string text = "expired notices (waiting, older than 24 hours, never to be sent):";
  for (const auto& [type, n] : *counts) {
    text += " type " + std::to_string(type) + "=" + std::to_string(n);
    int index = MetricNoticeIndex(type);
    if (index >= 0) metrics.expired_notices[index].store(n);
  }
  ServiceLog(LogPriority::kWarning, text.c_str());
  return true;
}
