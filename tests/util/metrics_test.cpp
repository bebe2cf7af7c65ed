/*
 * Checks the server's metrics from two sides: how a set of values is rendered as Prometheus text,
 * and how the increment functions change the values held for the whole process. The rendering
 * tests fill or default a local ServerMetrics and pass it to RenderMetrics, so counts made
 * elsewhere in the process cannot reach the expected text. The increment test works on the shared
 * object from Metrics() and mostly compares before and after. Frame names live outside both
 * objects, so NameFrames has to run before frame indexes are looked up or frame samples are
 * rendered.
 */
#include "util/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

namespace {

// The frame counters as the gateway's frame table names them (gateway/frames.h).
void NameFrames() {
  // The order here is the order of the samples in the exposition, so moving a row changes the
  // expected text below. A response carries its request's code with the top bit set: 0x00000005
  // and 0x80000005 are separate rows and are counted apart.
  static const struct {
    std::uint32_t command;
    const char* name;
  } frames[] = {
      {0x00000001, "SMS_CONNECT"},          {0x80000001, "SMS_CONNECT_RESP"},
      {0x00000002, "SMS_TERMINATE"},        {0x00000003, "SMS_SUBMIT"},
      {0x80000003, "SMS_SUBMIT_RESP"},      {0x00000004, "SMS_DELIVER"},
      {0x80000004, "SMS_DELIVER_RESP"},     {0x00000005, "SMS_TRANS"},
      {0x80000005, "SMS_TRANS_RESP"},       {0x00000008, "SMS_ACTIVE_TEST"},
      {0x80000008, "SMS_ACTIVE_TEST_RESP"},
  };
  for (std::size_t i = 0; i < sizeof frames / sizeof frames[0]; ++i) {
    // The row number becomes the counter's slot. The eleven rows take slots 0 to 10, and the slot
    // after them collects commands that are not in the table.
    MetricNameFrame(i, frames[i].command, frames[i].name);
  }
}

// A whole exposition: every family with its HELP and TYPE lines, counters ending "_total",
// labelled samples in their fixed order, fractions of seconds, and a label value that needs
// escaping.
TEST(RenderMetrics, ExactExposition) {
  // Has to come first: the MetricFrameIndex calls below find their slots by the command codes
  // registered here.
  NameFrames();
  // Fields not set below are expected to render as 0. Their samples still appear, so a family
  // keeps its full set of labels even when nothing was counted.
  ServerMetrics m;
  m.db_connected = 1;
  m.slots_in_use = 2;
  m.ticks = 17;
  // Held in milliseconds and rendered in seconds with three decimals: 1766000000123 becomes
  // 1766000000.123.
  m.last_tick_unix_ms = 1766000000123;
  m.link_up = 1;
  m.logins = 3;
  m.login_failures = 1;
  m.frames_sent[MetricFrameIndex(0x5)] = 4;
  m.frames_received[MetricFrameIndex(0x80000005)] = 4;
  // 0x7 is not in the frame table, so this count must come out under command="other".
  m.frames_received[MetricFrameIndex(0x7)] = 1;
  // Notice codes are not contiguous: 9, 10, 11, 12 and 18 map to the five slots pickup, dispatch,
  // sign_for, exception and transfer, in that order. Indexing with the raw code instead of
  // MetricNoticeIndex would miss the slot.
  m.notices_made[MetricNoticeIndex(11)] = 5;
  // Microseconds, rendered as seconds with six decimals: 1234567 becomes 1.234567.
  m.notice_run_us[MetricNoticeIndex(11)] = 1234567;
  // The small value checks the zero padding of the fraction: 42 microseconds must give 0.000042,
  // not 0.42.
  m.notice_run_us[MetricNoticeIndex(18)] = 42;
  // The first index is the notice type and the second the path. The exposition runs through the
  // paths within a type, so this is the first of the three sign_for samples.
  m.handed_over[MetricNoticeIndex(11)][static_cast<int>(MetricPath::kGateway)] = 4;
  m.handed_over[MetricNoticeIndex(18)][static_cast<int>(MetricPath::kCloud)] = 1;
  m.handover_failures[static_cast<int>(MetricPath::kFormPost)] = 2;
  m.confirmations = 4;
  m.expired_notices[MetricNoticeIndex(9)] = 7;
  m.notices_waiting[MetricNoticeIndex(10)] = 3;
  m.notices_unconfirmed[MetricNoticeIndex(12)] = 2;
  m.oldest_waiting_age_s = 95;
  m.inbound_spool_messages = 1;
  m.notices_released = 6;
  // '?' has a slot of its own, while 'x' on the next line is no known command character and is
  // expected under "other".
  m.inbound[MetricInboundIndex('?')] = 2;
  m.inbound[MetricInboundIndex('x')] = 1;
  m.replies_sent = 2;
  m.replies_refused = 1;
  // The second index is the result: 0 is "ok" and 1 is "failed", so this is one failed cloud send.
  m.http_sends[static_cast<int>(MetricProvider::kCloud)][1] = 1;
  // One field gives two samples: 0 renders as active 0 and standby 1, so exactly one of the roles
  // shows 1.
  m.role_active = 0;
  MetricBuildInfo build;
  build.version = "1.0\"x\\y\nz";
  // The raw string opens with a line break to keep the first line at the margin; the comparison
  // skips it with expect + 1.
  const char* expect = R"(
# HELP kodra_build_info The server's version; always 1.
# TYPE kodra_build_info gauge
kodra_build_info{version="1.0\"x\\y\nz"} 1
# HELP kodra_database_connected 1 while the database pool is connected.
# TYPE kodra_database_connected gauge
kodra_database_connected 1
# HELP kodra_pool_slots_in_use Database pool slots held right now.
# TYPE kodra_pool_slots_in_use gauge
kodra_pool_slots_in_use 2
# HELP kodra_ticks_total Main-loop ticks since start.
# TYPE kodra_ticks_total counter
kodra_ticks_total 17
# HELP kodra_last_tick_timestamp_seconds Time of the last main-loop tick (Unix seconds); 0 before the first.
# TYPE kodra_last_tick_timestamp_seconds gauge
kodra_last_tick_timestamp_seconds 1766000000.123
# HELP kodra_gateway_link_up 1 while the gateway link is logged in.
# TYPE kodra_gateway_link_up gauge
kodra_gateway_link_up 1
# HELP kodra_gateway_logins_total Gateway logins by result.
# TYPE kodra_gateway_logins_total counter
kodra_gateway_logins_total{result="ok"} 3
kodra_gateway_logins_total{result="failed"} 1
# HELP kodra_frames_sent_total Gateway frames sent by command.
# TYPE kodra_frames_sent_total counter
kodra_frames_sent_total{command="SMS_CONNECT"} 0
kodra_frames_sent_total{command="SMS_CONNECT_RESP"} 0
kodra_frames_sent_total{command="SMS_TERMINATE"} 0
kodra_frames_sent_total{command="SMS_SUBMIT"} 0
kodra_frames_sent_total{command="SMS_SUBMIT_RESP"} 0
kodra_frames_sent_total{command="SMS_DELIVER"} 0
kodra_frames_sent_total{command="SMS_DELIVER_RESP"} 0
kodra_frames_sent_total{command="SMS_TRANS"} 4
kodra_frames_sent_total{command="SMS_TRANS_RESP"} 0
kodra_frames_sent_total{command="SMS_ACTIVE_TEST"} 0
kodra_frames_sent_total{command="SMS_ACTIVE_TEST_RESP"} 0
kodra_frames_sent_total{command="other"} 0
# HELP kodra_frames_received_total Gateway frames received by command.
# TYPE kodra_frames_received_total counter
kodra_frames_received_total{command="SMS_CONNECT"} 0
kodra_frames_received_total{command="SMS_CONNECT_RESP"} 0
kodra_frames_received_total{command="SMS_TERMINATE"} 0
kodra_frames_received_total{command="SMS_SUBMIT"} 0
kodra_frames_received_total{command="SMS_SUBMIT_RESP"} 0
kodra_frames_received_total{command="SMS_DELIVER"} 0
kodra_frames_received_total{command="SMS_DELIVER_RESP"} 0
kodra_frames_received_total{command="SMS_TRANS"} 0
kodra_frames_received_total{command="SMS_TRANS_RESP"} 4
kodra_frames_received_total{command="SMS_ACTIVE_TEST"} 0
kodra_frames_received_total{command="SMS_ACTIVE_TEST_RESP"} 0
kodra_frames_received_total{command="other"} 1
# HELP kodra_notices_made_total Notice rows made by type.
# TYPE kodra_notices_made_total counter
kodra_notices_made_total{type="pickup"} 0
kodra_notices_made_total{type="dispatch"} 0
kodra_notices_made_total{type="sign_for"} 5
kodra_notices_made_total{type="exception"} 0
kodra_notices_made_total{type="transfer"} 0
# HELP kodra_notice_run_duration_seconds Duration of the last run of each notice job.
# TYPE kodra_notice_run_duration_seconds gauge
kodra_notice_run_duration_seconds{job="pickup"} 0.000000
kodra_notice_run_duration_seconds{job="dispatch"} 0.000000
kodra_notice_run_duration_seconds{job="sign_for"} 1.234567
kodra_notice_run_duration_seconds{job="exception"} 0.000000
kodra_notice_run_duration_seconds{job="transfer"} 0.000042
# HELP kodra_notices_handed_over_total Notices handed over by type and path.
# TYPE kodra_notices_handed_over_total counter
kodra_notices_handed_over_total{type="pickup",path="gateway"} 0
kodra_notices_handed_over_total{type="pickup",path="form_post"} 0
kodra_notices_handed_over_total{type="pickup",path="cloud"} 0
kodra_notices_handed_over_total{type="dispatch",path="gateway"} 0
kodra_notices_handed_over_total{type="dispatch",path="form_post"} 0
kodra_notices_handed_over_total{type="dispatch",path="cloud"} 0
kodra_notices_handed_over_total{type="sign_for",path="gateway"} 4
kodra_notices_handed_over_total{type="sign_for",path="form_post"} 0
kodra_notices_handed_over_total{type="sign_for",path="cloud"} 0
kodra_notices_handed_over_total{type="exception",path="gateway"} 0
kodra_notices_handed_over_total{type="exception",path="form_post"} 0
kodra_notices_handed_over_total{type="exception",path="cloud"} 0
kodra_notices_handed_over_total{type="transfer",path="gateway"} 0
kodra_notices_handed_over_total{type="transfer",path="form_post"} 0
kodra_notices_handed_over_total{type="transfer",path="cloud"} 1
# HELP kodra_handover_failures_total Failed hand-overs of notices by path.
# TYPE kodra_handover_failures_total counter
kodra_handover_failures_total{path="gateway"} 0
kodra_handover_failures_total{path="form_post"} 2
kodra_handover_failures_total{path="cloud"} 0
# HELP kodra_confirmations_total Hand-over confirmations from the gateway.
# TYPE kodra_confirmations_total counter
kodra_confirmations_total 4
# HELP kodra_expired_notices Waiting notices older than the sending window at the last daily count, by type.
# TYPE kodra_expired_notices gauge
kodra_expired_notices{type="pickup"} 7
kodra_expired_notices{type="dispatch"} 0
kodra_expired_notices{type="sign_for"} 0
kodra_expired_notices{type="exception"} 0
kodra_expired_notices{type="transfer"} 0
# HELP kodra_notices_waiting Notices waiting to be handed over (state 0, within the sending window), by type.
# TYPE kodra_notices_waiting gauge
kodra_notices_waiting{type="pickup"} 0
kodra_notices_waiting{type="dispatch"} 3
kodra_notices_waiting{type="sign_for"} 0
kodra_notices_waiting{type="exception"} 0
kodra_notices_waiting{type="transfer"} 0
# HELP kodra_notices_unconfirmed Notices handed to the gateway and not yet confirmed (state 100), by type.
# TYPE kodra_notices_unconfirmed gauge
kodra_notices_unconfirmed{type="pickup"} 0
kodra_notices_unconfirmed{type="dispatch"} 0
kodra_notices_unconfirmed{type="sign_for"} 0
kodra_notices_unconfirmed{type="exception"} 2
kodra_notices_unconfirmed{type="transfer"} 0
# HELP kodra_notice_oldest_waiting_age_seconds Age of the oldest waiting notice within the sending window; 0 when none waits.
# TYPE kodra_notice_oldest_waiting_age_seconds gauge
kodra_notice_oldest_waiting_age_seconds 95
# HELP kodra_inbound_spool_messages Inbound messages kept in the spool and not yet recorded.
# TYPE kodra_inbound_spool_messages gauge
kodra_inbound_spool_messages 1
# HELP kodra_notices_released_total Held notices put back to waiting by the release rule (each is handed over again).
# TYPE kodra_notices_released_total counter
kodra_notices_released_total 6
# HELP kodra_inbound_messages_total Inbound messages by command character.
# TYPE kodra_inbound_messages_total counter
kodra_inbound_messages_total{command="?"} 2
kodra_inbound_messages_total{command="!"} 0
kodra_inbound_messages_total{command=","} 0
kodra_inbound_messages_total{command="other"} 1
# HELP kodra_replies_sent_total Replies the gateway accepted.
# TYPE kodra_replies_sent_total counter
kodra_replies_sent_total 2
# HELP kodra_replies_refused_total Replies the gateway refused.
# TYPE kodra_replies_refused_total counter
kodra_replies_refused_total 1
# HELP kodra_http_interface 1 when notices go to the HTTP SMS interface.
# TYPE kodra_http_interface gauge
kodra_http_interface 0
# HELP kodra_http_sends_total HTTP SMS sends by provider and result.
# TYPE kodra_http_sends_total counter
kodra_http_sends_total{provider="form_post",result="ok"} 0
kodra_http_sends_total{provider="form_post",result="failed"} 0
kodra_http_sends_total{provider="cloud",result="ok"} 0
kodra_http_sends_total{provider="cloud",result="failed"} 1
# HELP kodra_role The role of this server in its standby pair.
# TYPE kodra_role gauge
kodra_role{role="active"} 0
kodra_role{role="standby"} 1
# HELP kodra_role_changed_timestamp_seconds Time of the last change of role (Unix seconds); 0 when it never changed.
# TYPE kodra_role_changed_timestamp_seconds gauge
kodra_role_changed_timestamp_seconds 0.000
# HELP kodra_takeovers_total Changes of this server from standby to active.
# TYPE kodra_takeovers_total counter
kodra_takeovers_total 0
)";
  // The process families follow; they depend on this process (see ProcessFamilies).
  const std::string text = RenderMetrics(m, build);
  // Cuts the text at the first process family, because those values differ from run to run. If
  // that heading is absent, find gives npos and the whole text is compared.
  EXPECT_EQ(text.substr(0, text.find("# HELP process_")), std::string(expect + 1));
}

// The standard process families, read from /proc: plausible values for this very process.
TEST(RenderMetrics, ProcessFamilies) {
  // Left at its defaults, since the values checked here come from the running process and not from
  // this object.
  ServerMetrics m;
  const std::string text = RenderMetrics(m, MetricBuildInfo());
  // Reads one unlabelled sample. The leading newline and trailing space make the name match only
  // as a whole name at the start of a line, not inside a HELP or TYPE line or as part of a longer
  // name. The offset adds 2 for those two characters, and stod stops at the line's end. A missing
  // sample is reported and gives -1, so the remaining checks still run.
  auto value = [&text](const std::string& name) {
    const std::size_t at = text.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name << "\n" << text;
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
  };
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  EXPECT_GE(value("process_cpu_seconds_total"), 0.0);
  // The bound also catches a wrong unit: 5 MB reported in kilobytes would be about 5000 and fail.
  EXPECT_GT(value("process_resident_memory_bytes"), 1e6);
  EXPECT_GE(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GE(value("process_open_fds"), 3.0);  // at least the standard three
  EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
  const double now = static_cast<double>(std::time(nullptr));
  // time() drops the fraction of a second, so a process started at 100.7 can be checked while now
  // is still 100; the extra second allows for that.
  EXPECT_LE(value("process_start_time_seconds"), now + 1);
  // Assumes the test process started within the last hour. A start time counted from boot rather
  // than from the Unix epoch would normally fall far below this bound.
  EXPECT_GT(value("process_start_time_seconds"), now - 3600);
}

// The increments land in the process's values; codes outside the label sets go to "other" or
// are dropped, never outside an array.
TEST(Metrics, IncrementsAndUnknownCodes) {
  // Repeated here so that this test also works when run alone; a second call writes the same rows
  // again.
  NameFrames();
  ServerMetrics& m = Metrics();
  // The last slot is the one for unknown commands. Starting values are kept because other code in
  // this process may already have counted frames.
  auto other_sent = m.frames_sent[kMetricFrameCount - 1].load();
  auto submit_resp = m.frames_received[MetricFrameIndex(0x80000003)].load();
  MetricFrameSent(0x00000007);
  // The top bit alone is not a known response either, so together with 0x7 it raises the "other"
  // slot by 2.
  MetricFrameSent(0x80000000);
  MetricFrameReceived(0x80000003);
  EXPECT_EQ(m.frames_sent[kMetricFrameCount - 1].load(), other_sent + 2);
  EXPECT_EQ(m.frames_received[MetricFrameIndex(0x80000003)].load(), submit_resp + 1);

  // Sums over all the types, so a dropped code that wrongly landed in some other type's slot would
  // still show. Of the codes 13 and 12 only 12 counts, and the sum grows by 1.
  std::uint64_t made = 0;
  for (const auto& c : m.notices_made) made += c.load();
  MetricNoticeMade(13);  // not a notice type: dropped
  MetricHandedOver(0, MetricPath::kGateway);
  MetricNoticeMade(12);
  MetricHandedOver(12, MetricPath::kFormPost);
  std::uint64_t made_after = 0;
  for (const auto& c : m.notices_made) made_after += c.load();
  EXPECT_EQ(made_after, made + 1);
  // An absolute value, unlike the checks above: it holds only while nothing else in this process
  // hands over a type 12 notice by form post. Index 1 is MetricPath::kFormPost.
  EXPECT_EQ(m.handed_over[MetricNoticeIndex(12)][1].load(), 1u);

  // The slots follow the label order "?", "!", ",", "other", so an empty command falls in slot 3.
  EXPECT_EQ(MetricInboundIndex('\0'), 3);
  EXPECT_EQ(MetricInboundIndex(','), 2);

  MetricSlotTaken();
  MetricSlotTaken();
  MetricSlotGiven();
  // Two taken less one given leaves 1, provided no slot was held when the test began.
  EXPECT_EQ(m.slots_in_use.load(), 1);
  // Gives back the second slot so that the shared gauge returns to where it started.
  MetricSlotGiven();

  // Read before the tick, so the stored steady time can be equal, within the same millisecond, or
  // later, but not earlier.
  std::int64_t before = MetricSteadyMs();
  MetricTick();
  EXPECT_GE(m.last_tick_steady_ms.load(), before);
  // Checks the unit as well: a time in seconds is around 1.7e9 and would fail.
  EXPECT_GT(m.last_tick_unix_ms.load(), 1700000000000);

  {
    // The inner block matters: the run time is stored when the timer is destroyed at its closing
    // brace, so the check has to stand after it.
    MetricNoticeRunTimer timer(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // sleep_for waits at least the 3 ms asked for, which is 3000 in the microseconds stored. There
  // is no upper bound, because a busy machine may sleep longer.
  EXPECT_GE(m.notice_run_us[MetricNoticeIndex(10)].load(), 3000);
}

}  // namespace
