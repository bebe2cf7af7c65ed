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
#include "util/metrics.h"

namespace {

constexpr int kPacingLimit = 17;
constexpr std::int64_t kReconnectSilence = 180;
constexpr std::int64_t kKeepAliveSilence = 28;
constexpr std::int64_t kTickGuardStale = 600;

std::atomic<int> g_noticesPerTick{1};

// The queue's statements, prepared once per pool connection. The window start and the
// excluded siid are bound; so are the state and the siid of the update, which moves only a
// row that still waits, so that a confirmation that came first is never undone.
const PreparedText kSelectWaiting(
    "SELECT TOP 1 siid,cdes,ctext,ntype FROM kodra.dbo.sms_notice WHERE nstate=0 AND ddate>=?");
const PreparedText kSelectWaitingExcept(
    "SELECT TOP 1 siid,cdes,ctext,ntype FROM kodra.dbo.sms_notice "
    "WHERE nstate=0 AND ddate>=? AND siid<>?");
const PreparedText kMarkHandedOver(
    "UPDATE kodra.dbo.sms_notice SET nstate=? WHERE siid=? AND nstate=0");

std::tm LocalTime(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm local{};
  localtime_r(&tt, &local);
  return local;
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
    DbStatement select(slot, last > 0 ? kSelectWaitingExcept : kSelectWaiting);
    if (!select.ok()) return false;
    select.BindParamTimestamp(1, window);
    if (last > 0) {
      select.BindParamInt(2, last);
      m_nLastSiid.store(0);
    }
    if (!select.Execute()) return false;
    select.BindU32(1, &siid);
    select.BindText(2, cdes, 32);
    select.BindText(3, ctext, 256);
    select.BindU32(4, &ntype);
    fetched = select.Fetch();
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
  const MetricPath path = transport.HandedOverState() == 100 ? MetricPath::kGateway
                          : UsesCloudApi()                   ? MetricPath::kCloud
                                                             : MetricPath::kFormPost;
  if (!transport.HandOver(notice, NextSequence())) {
    MetricHandOverFailed(path);
    return false;
  }
  MetricHandedOver(static_cast<int>(ntype), path);
  DbStatement update(slot, kMarkHandedOver);
  if (update.ok()) {
    update.BindParamInt(1, transport.HandedOverState());
    update.BindParamInt(2, static_cast<std::int32_t>(siid));
    update.Execute();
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
