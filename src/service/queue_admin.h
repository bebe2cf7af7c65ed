// The notice queue for an operator: the queue gauges of /metrics, refreshed by the main loop,
// and the commands that look at the queue (kodra-smsd --queue[=SIID]) or act on one notice
// (kodra-smsd --notice=resend|drop SIID).
//
// Public interface. RefreshQueueGauges runs on the main-loop thread (it takes a pool slot);
// the commands run on the main thread of a process that does nothing else, each on one
// database connection of its own (never the pool), as the configuration check does.
//
// The gauges come from one grouped statement over the index sms_notice (nstate, ddate):
//   SELECT ntype,nstate,count(*),min(ddate) FROM kodra.dbo.sms_notice
//   WHERE (nstate=0 AND ddate>=<window start>) OR nstate=100 GROUP BY ntype,nstate
// so its cost follows the waiting and unconfirmed notices, not the size of the table.
#pragma once

#include <sql.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "service/options.h"
#include "util/metrics.h"

struct DbDiagnostic;

// The state of a notice taken out of the queue by an operator (--notice=drop): neither the
// queue (which takes state 0) nor the release rule (which puts state 100 back to 0) touches it.
inline constexpr int kNoticeDropped = 200;

// Reads the queue gauges on `hdbc` at time `now`: the waiting notices (state 0, made within the
// sending window) and the unconfirmed ones (state 100) by type, and the age in seconds of the
// oldest waiting one (of any type). `counts->spool_messages` is left alone. `waiting_any`, when
// given, receives the waiting notices of every type, the five and others. False when the
// statement fails (`failure`, when given, then holds the driver's diagnostic).
bool ReadQueueGauges(SQLHDBC hdbc, std::time_t now, MetricQueueCounts* counts,
                     DbDiagnostic* failure = nullptr, long* waiting_any = nullptr);

// The main loop's refresh: at most once every kQueueGaugePeriodMs of `steady_ms` (the first
// call always runs), reads the gauges on a pool slot and stores them with `spool_messages` in
// the metrics. Without a free slot, or when the statement fails, the gauges keep their values
// until the next period.
inline constexpr std::int64_t kQueueGaugePeriodMs = 30000;
void RefreshQueueGauges(std::size_t spool_messages, std::int64_t steady_ms = MetricSteadyMs());

// kodra-smsd --queue: the notices counted by state and type, the oldest waiting notice and the
// length of the inbound spool; with --queue=SIID that notice's row (type, state, destination,
// text, created). Reads only. Returns 0, or 1 when the database cannot be used or the notice
// does not exist (the cause on `err`).
int RunQueueReport(const ProgramOptions& options, std::FILE* out, std::FILE* err);

// kodra-smsd --notice=resend SIID puts the notice back to waiting (state 0; one made before the
// sending window is stamped with the current time, or the queue would never take it);
// --notice=drop SIID takes a waiting or unconfirmed notice out of the queue (kNoticeDropped).
// Refused with the reason when the notice does not exist, is already waiting (resend), is no
// longer in the queue (drop), or changed its state meanwhile. One service-log line names the
// operator's action. Returns 0 when done, 1 when refused or the database cannot be used.
int RunNoticeAction(const ProgramOptions& options, std::FILE* out, std::FILE* err);
