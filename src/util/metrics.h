// The server's counters and gauges: what the status endpoint shows an operator.
//
// Public interface. Every value is a std::atomic word updated where its event happens, by any
// thread, without a lock; a reader (the status endpoint's thread) only loads them, so reading
// never waits for the main loop, a pool slot or a sender. The label sets are fixed here: each
// labelled value is an array indexed by a small enum. RenderMetrics turns one set of values into
// the Prometheus text exposition format.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// The notice types (sms_notice.ntype 9, 10, 11, 12, 18); each is also the job that makes them.
enum class MetricNotice { kPickup, kDispatch, kSignFor, kException, kTransfer };
inline constexpr std::size_t kMetricNoticeCount = 5;
// The index of a notice type code, or -1 for a code that is none of the five.
int MetricNoticeIndex(int ntype);
// The label name of each notice type, in the order of MetricNoticeIndex ("sign_for", ...).
inline constexpr const char* kMetricNoticeNames[kMetricNoticeCount] = {
    "pickup", "dispatch", "sign_for", "exception", "transfer"};

// How a notice was handed over.
enum class MetricPath { kGateway, kFormPost, kCloud };
inline constexpr std::size_t kMetricPathCount = 3;

// The HTTP providers.
enum class MetricProvider { kFormPost, kCloud };
inline constexpr std::size_t kMetricProviderCount = 2;

// Inbound messages by their command character: "?", "!", "," and everything else.
inline constexpr std::size_t kMetricInboundCount = 4;
int MetricInboundIndex(char first);

// Gateway frame commands: the entries of the gateway's frame table (gateway/frames.h), which
// names them through MetricNameFrame, then "other" for every command not named.
inline constexpr std::size_t kMetricFrameCount = 12;
// Names counter `index` (below kMetricFrameCount - 1; others are ignored) for `command`.
// `name` must live for the process. Until an index is named it counts nothing and is not
// rendered. Safe to call from any thread.
void MetricNameFrame(std::size_t index, std::uint32_t command, const char* name);
int MetricFrameIndex(std::uint32_t command);

using MetricCounter = std::atomic<std::uint64_t>;
using MetricGauge = std::atomic<std::int64_t>;

struct ServerMetrics {
  // Gateway link.
  MetricGauge link_up{0};
  MetricCounter logins{0};
  MetricCounter login_failures{0};
  MetricCounter frames_sent[kMetricFrameCount] = {};
  MetricCounter frames_received[kMetricFrameCount] = {};
  // Notices.
  MetricCounter notices_made[kMetricNoticeCount] = {};
  MetricGauge notice_run_us[kMetricNoticeCount] = {};  // the last run of each job
  MetricCounter handed_over[kMetricNoticeCount][kMetricPathCount] = {};
  MetricCounter handover_failures[kMetricPathCount] = {};
  MetricCounter confirmations{0};
  MetricGauge expired_notices[kMetricNoticeCount] = {};  // the last daily count
  // The queue as the main loop's last refresh saw it (at most every 30 s).
  MetricGauge notices_waiting[kMetricNoticeCount] = {};      // state 0, within the window
  MetricGauge notices_unconfirmed[kMetricNoticeCount] = {};  // state 100
  MetricGauge oldest_waiting_age_s{0};                       // 0 when none waits
  MetricGauge inbound_spool_messages{0};                     // kept, not yet recorded
  MetricCounter notices_released{0};  // held notices put back to waiting by the release rule
  // Inbound messages and replies.
  MetricCounter inbound[kMetricInboundCount] = {};
  MetricCounter replies_sent{0};
  MetricCounter replies_refused{0};
  // HTTP SMS interface.
  MetricGauge http_interface{0};  // 1 when notices go to the HTTP interface, not the gateway
  MetricCounter http_sends[kMetricProviderCount][2] = {};  // [provider][0 ok, 1 failed]
  // Database.
  MetricGauge db_connected{0};
  MetricGauge slots_in_use{0};
  // Main loop.
  MetricCounter ticks{0};
  MetricGauge last_tick_unix_ms{0};    // wall clock, for the gauge
  MetricGauge last_tick_steady_ms{0};  // steady clock, for the health check; 0: no tick yet
  // Standby pair.
  MetricGauge role_active{1};  // 1 active (also without a standby group), 0 standby
  MetricCounter takeovers{0};
  MetricGauge role_changed_unix_ms{0};
};

// The values of the process. Lives for the whole process (never destroyed).
ServerMetrics& Metrics();

// Milliseconds of the steady clock, the base of last_tick_steady_ms.
std::int64_t MetricSteadyMs();

// The increments, one call where each event happens. All are safe from any thread.
void MetricFrameSent(std::uint32_t command);
void MetricFrameReceived(std::uint32_t command);
void MetricLogin(bool ok);
void MetricLinkUp(bool up);
void MetricNoticeMade(int ntype);
void MetricNoticeRun(int ntype, std::int64_t microseconds);
void MetricHandedOver(int ntype, MetricPath path);
void MetricHandOverFailed(MetricPath path);
void MetricConfirmation();
void MetricExpired(int ntype, std::int64_t count);
// `n` held notices were put back to waiting by the release rule (each will be handed over
// again).
void MetricNoticesReleased(int n);
// The queue gauges of one refresh: the counts by notice type code (other codes are left out),
// the age of the oldest waiting notice in seconds (0: none) and the spool's length.
struct MetricQueueCounts {
  std::int64_t waiting[kMetricNoticeCount] = {};
  std::int64_t unconfirmed[kMetricNoticeCount] = {};
  std::int64_t oldest_waiting_age_s = 0;
  std::int64_t spool_messages = 0;
};
void MetricQueue(const MetricQueueCounts& counts);
void MetricInbound(char first);
void MetricReply(bool sent);
void MetricHttpInterface(bool selected);
void MetricHttpSend(MetricProvider provider, bool ok);
void MetricDbConnected(bool connected);
void MetricSlotTaken();
void MetricSlotGiven();
void MetricTick();

// Times one run of a notice job for a scope: the duration is stored when it ends.
class MetricNoticeRunTimer {
 public:
  explicit MetricNoticeRunTimer(int ntype);
  ~MetricNoticeRunTimer();
  MetricNoticeRunTimer(const MetricNoticeRunTimer&) = delete;
  MetricNoticeRunTimer& operator=(const MetricNoticeRunTimer&) = delete;

 private:
  int ntype_;
  std::int64_t start_us_;
};

// Everything RenderMetrics shows besides the values.
struct MetricBuildInfo {
  const char* version = "";
};

// The Prometheus text exposition format (version 0.0.4) of `m`: for each metric a HELP and a
// TYPE line, then its samples; names start "kodra_", counters end "_total", label values are
// escaped (backslash, double quote, line feed). Loads `m`'s atomics, then adds the standard
// process_* families of Prometheus client libraries (CPU seconds, resident and virtual memory,
// open and maximum file descriptors, start time), read from /proc/self at each call.
std::string RenderMetrics(const ServerMetrics& m, const MetricBuildInfo& build);
