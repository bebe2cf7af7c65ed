// The outbound notice queue of the gateway link: the per-tick step (one notice, a poll or link
// maintenance), the queue step with its day and night rules, and the keep-alive trace row.
// All of it runs on the main-loop thread except TraceActiveTestResp (receive thread).
#include <atomic>
#include <cstdio>
#include <ctime>

#include "db/pool.h"
#include "db/statement.h"
#include "gateway/queue_hours.h"
#include "gateway/sms_hlpr.h"
#include "notice/recent_handovers.h"
#include "util/clock.h"
#include "util/metrics.h"
#include "util/service_log.h"

namespace {

constexpr int kPacingLimit = 17;
constexpr std::int64_t kReconnectSilence = 180;
constexpr std::int64_t kKeepAliveSilence = 28;
constexpr std::int64_t kTickGuardStale = 600;

std::atomic<int> g_noticesPerTick{1};

// The queue's statements, prepared once per pool connection. A notice is claimed (state 100)
// before anything of it leaves, so that the gateway's confirmation always finds it handed
// over: one statement selects the next waiting notice and claims it (NoticeClaimText, in the
// dialect of the database); a claim another server holds is passed over.

// A claimed notice of which nothing left waits again.
const PreparedText kPutBack("UPDATE kodra.dbo.sms_notice SET nstate=0 WHERE siid=? AND nstate=100");
// A claimed notice that the HTTP interface accepted is sent (state 1), unless something else
// (a confirmation) moved it meanwhile.
const PreparedText kMarkSent(
    "UPDATE kodra.dbo.sms_notice SET nstate=1 WHERE siid=? AND nstate=100");

// Runs one of the single-row updates above for `siid`: the number of rows it changed, 0 when
// the row was not in the state it expects (also when the driver ends the UPDATE with
// SQL_NO_DATA and reports no count), or -1 when the statement failed.
long UpdateNotice(DbSlot& slot, const PreparedText& text, std::uint32_t siid) {
  DbStatement st(slot, text);
  if (!st.ok() || !st.BindParamInt(1, static_cast<std::int32_t>(siid)) || !st.Execute()) {
    return -1;
  }
  const long rows = st.RowCount();
  return rows > 0 ? rows : 0;
}

MetricPath MetricPathOf(HandOverPath way) {
  switch (way) {
    case HandOverPath::kGateway:
      return MetricPath::kGateway;
    case HandOverPath::kFormPost:
      return MetricPath::kFormPost;
    case HandOverPath::kCloud:
      return MetricPath::kCloud;
  }
  return MetricPath::kGateway;
}

}  // namespace

void SetNoticesPerTick(int n) {
  g_noticesPerTick.store(n < 1 ? 1 : (n > kMaxNoticesPerTick ? kMaxNoticesPerTick : n));
}
int NoticesPerTick() {
  return g_noticesPerTick.load();
}

void CSmsHlpr::DoTick() {
  if (m_bSuspended.load()) return;
  if (!m_evTickGuard.Wait(1000)) {
    if (Now() - m_tLastRecv.load() > kTickGuardStale) m_evTickGuard.Set();
    return;
  }
  TickSendBudget budget(m_iSendWaitMs);
  if (m_nIdleSteps.load() == 0 || m_nPollSteps.load() == 0) {
    DoQueue();
  } else if (m_nIdleSteps.fetch_add(1) > kPacingLimit) {
    m_nIdleSteps.store(0);
    DoQueue();
  } else if (m_nPollSteps.fetch_add(1) > kPacingLimit) {
    m_nPollSteps.store(0);
    DoQueue();
  } else {
    const std::int64_t now = Now();
    const std::int64_t silence = now - m_tLastRecv.load();
    if (silence > kReconnectSilence) {
      m_tLastRecv.store(now);
      DoConnect();
    } else if (silence > kKeepAliveSilence) {
      DoActive();
    }
  }
  m_evTickGuard.Set();
}

void CSmsHlpr::DoQueue() {
  const std::int64_t now = Now();
  const std::tm local = LocalTime(now);
  SmsTransport& transport = Transport();

  if (!QueueSendsAtHour(local.tm_hour)) {
    // Night: no notice goes out; poll once for inbound messages.
    if (m_nPollSteps.load() != 0) return;
    m_nPollSteps.store(1);
    transport.Poll(NextSequence());
    return;
  }

  m_nIdleSteps.store(1);
  SlotHold hold;
  if (!hold.ok()) return;
  const SQL_TIMESTAMP_STRUCT window = SqlTimestamp(LocalTime(now - kQueueWindowSeconds));
  // Up to NoticesPerTick() day steps on one slot, each one notice as a tick of its own would
  // take it; the first step that hands nothing over ends the tick.
  const int steps = NoticesPerTick();
  for (int i = 0; i < steps; ++i) {
    if (i > 0) m_nIdleSteps.store(1);
    if (!DayStep(hold.slot(), window, transport)) return;
  }
}

bool CSmsHlpr::DayStep(DbSlot& slot, const SQL_TIMESTAMP_STRUCT& window, SmsTransport& transport) {
  std::uint32_t siid = 0;
  std::uint32_t ntype = 0;
  char* cdes = slot.data;        // 32 bytes
  char* ctext = slot.data + 32;  // 256 bytes
  FetchResult fetched;
  {
    const int last = m_nLastSiid.load();
    const NoticeClaim form = NoticeClaimText(last > 0);
    DbStatement claim(slot, form.text);
    if (!claim.ok()) return false;
    claim.BindParamTimestamp(1, window);
    if (last > 0) {
      claim.BindParamInt(2, last);
      m_nLastSiid.store(0);
    }
    // A failed claim changed nothing (the statement layer logs its cause): the next step
    // tries again.
    if (!claim.Execute()) return false;
    if (form.empty_has_no_result && claim.RowCount() == 0) {
      fetched = FetchResult::kNoData;  // nothing claimed, and no result to fetch
    } else {
      claim.BindU32(1, &siid);
      claim.BindText(2, cdes, 32);
      claim.BindText(3, ctext, 256);
      claim.BindU32(4, &ntype);
      fetched = claim.Fetch();
    }
  }
  if (fetched == FetchResult::kError) return false;
  if (fetched == FetchResult::kNoData) {
    if (m_nPollSteps.load() == 0) transport.Poll(NextSequence());
    return false;
  }

  m_nLastSiid.store(static_cast<int>(siid));
  m_nIdleSteps.store(0);

  NoticeHandOver notice;
  notice.dest = cdes;
  notice.text = ctext;
  notice.type = ntype;
  notice.id = siid;
  const HandOverPath way = transport.Path();
  const MetricPath path = MetricPathOf(way);
  // The release of held notices leaves a notice handed to the gateway alone while its
  // confirmation may still come.
  RecentHandOvers& recent = RecentGatewayHandOvers();
  if (way == HandOverPath::kGateway) recent.Record(siid);
  const int handed = transport.HandOver(notice, NextSequence());
  if (handed != 1) {
    MetricHandOverFailed(path);
    // A frame cut short leaves the notice handed over (100): the release of held notices
    // sends it again once its confirmation window has passed.
    if (handed == 0) recent.Forget(siid);
    if (handed == 0 && UpdateNotice(slot, kPutBack, siid) < 0) {
      ServiceLogf(
          "DoQueue: notice %u was not handed over and could not be put back; it stays "
          "in state 100 until the release of held notices",
          siid);
    }
    return false;
  }
  MetricHandedOver(static_cast<int>(ntype), path);
  // A notice handed to the gateway stays in state 100 until its confirmation settles it.
  if (way != HandOverPath::kGateway && UpdateNotice(slot, kMarkSent, siid) < 0) {
    ServiceLogf(
        "DoQueue: notice %u was sent but could not be marked sent; the release of held "
        "notices will send it again",
        siid);
  }
  return true;
}

void CSmsHlpr::TraceActiveTestResp(const unsigned char* header, int count, std::uint32_t command,
                                   std::uint32_t sequence) {
  SlotHold hold;
  if (!hold.ok()) return;
  DbSlot& slot = hold.slot();
  DbStatement st(slot.hdbc);
  if (!st.ok()) return;
  char hex[2 * kHeaderSize + 1];
  HexDump(header, static_cast<std::size_t>(count > kHeaderSize ? kHeaderSize : count), hex,
          sizeof hex);
  char stamp[32];
  const std::tm local = LocalTime(Now());
  std::strftime(stamp, sizeof stamp, "%y-%m-%d %H:%M:%S", &local);
  if (FormatStatement(slot.stmt, kStatementBufferSize,
                      "insert into test.dbo.test_sms values('%s->%u-%u-%s')", stamp, command,
                      sequence, hex)) {
    st.Execute(slot.stmt);
  }
}
