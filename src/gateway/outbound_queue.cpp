// The outbound notice queue of the gateway link: the per-tick step (one notice, a poll or link
// maintenance), the queue step with its day and night rules, and the keep-alive trace row.
// All of it runs on the main-loop thread except TraceActiveTestResp (receive thread).
#include <cstdio>
#include <ctime>

#include "db/pool.h"
#include "db/statement.h"
#include "gateway/sms_hlpr.h"

namespace {

constexpr int kPacingLimit = 17;
constexpr std::int64_t kReconnectSilence = 180;
constexpr std::int64_t kKeepAliveSilence = 28;
constexpr std::int64_t kTickGuardStale = 600;

std::tm LocalTime(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm local{};
  localtime_r(&tt, &local);
  return local;
}

}  // namespace

void CSmsHlpr::DoTick() {
  if (!m_evTickGuard.Wait(1000)) {
    if (Now() - m_tLastRecv.load() > kTickGuardStale) m_evTickGuard.Set();
    return;
  }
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

  if (local.tm_hour > 21 || local.tm_hour < 8) {
    // Night: no notice goes out; poll once for inbound messages.
    if (m_nPollSteps.load() != 0) return;
    m_nPollSteps.store(1);
    transport.Poll(NextSequence());
    return;
  }

  m_nIdleSteps.store(1);
  SlotHold hold;
  if (!hold.ok()) return;
  DbSlot& slot = hold.slot();

  char window[32];
  const std::tm start = LocalTime(now - 86400);
  std::strftime(window, sizeof window, "%Y.%m.%d %H:%M:%S", &start);
  const int last = m_nLastSiid.load();
  bool formatted;
  if (last > 0) {
    formatted = FormatStatement(slot.stmt, kStatementBufferSize,
                                "SELECT TOP 1 siid,cdes,ctext,ntype FROM kodra.dbo.sms_notice "
                                "WHERE nstate=0 AND ddate>='%s' AND siid<>%d",
                                window, last);
    m_nLastSiid.store(0);
  } else {
    formatted = FormatStatement(slot.stmt, kStatementBufferSize,
                                "SELECT TOP 1 siid,cdes,ctext,ntype FROM kodra.dbo.sms_notice "
                                "WHERE nstate=0 AND ddate>='%s'",
                                window);
  }
  if (!formatted) return;

  std::uint32_t siid = 0;
  std::uint32_t ntype = 0;
  char* cdes = slot.data;        // 32 bytes
  char* ctext = slot.data + 32;  // 256 bytes
  FetchResult fetched;
  {
    DbStatement select(slot.hdbc);
    if (!select.ok() || !select.Execute(slot.stmt)) return;
    select.BindU32(1, &siid);
    select.BindText(2, cdes, 32);
    select.BindText(3, ctext, 256);
    select.BindU32(4, &ntype);
    fetched = select.Fetch();
  }
  if (fetched == FetchResult::kError) return;
  if (fetched == FetchResult::kNoData) {
    if (m_nPollSteps.load() != 0) return;
    transport.Poll(NextSequence());
    return;
  }

  m_nLastSiid.store(static_cast<int>(siid));
  m_nIdleSteps.store(0);
  NoticeHandOver notice;
  notice.dest = cdes;
  notice.text = ctext;
  notice.type = ntype;
  notice.id = siid;
  if (transport.HandOver(notice, NextSequence())) {
    if (FormatStatement(slot.stmt, kStatementBufferSize,
                        "UPDATE kodra.dbo.sms_notice SET nstate=%d WHERE siid=%d",
                        transport.HandedOverState(), static_cast<int>(siid))) {
      DbStatement update(slot.hdbc);
      update.Execute(slot.stmt);
    }
  }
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
