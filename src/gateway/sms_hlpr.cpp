// The gateway link object: parameters, the transport seam and the HTTP SMS interface as a
// transport. The TCP link itself (connection, login, receive thread, sends, submits) is
// gateway/tcp_link.*; the outbound queue is outbound_queue.cpp.
#include "gateway/sms_hlpr.h"

#include <cstring>

#include "util/metrics.h"
#include "util/service_log.h"

CSmsHlpr& SmsHlprInstance() {
  // Never destroyed: a receive thread that outlived the exit step may still use it.
  static CSmsHlpr* const link = new CSmsHlpr;
  return *link;
}
CSmsHlpr& g_SmsHlpr = SmsHlprInstance();

namespace {
std::atomic<int> g_gatewayPortOverride{0};
}  // namespace

void SetGatewayPortOverride(int port) {
  g_gatewayPortOverride.store(port > 0 ? port : 0);
}
int GatewayPortOverride() {
  return g_gatewayPortOverride.load();
}

// ---------------------------------------------------------------------------------------------
// Construction, parameters

namespace {
TcpLinkWiring WiringOf(CSmsHlpr& link, TcpLinkSettings& settings,
                       std::atomic<std::int32_t>& sequence, std::atomic<std::int64_t>& last_recv,
                       const std::atomic<LinkClockFn>& clock,
                       const std::atomic<InboundHandler*>& inbound) {
  TcpLinkWiring w;
  w.settings = &settings;
  w.sequence = &sequence;
  w.last_recv = &last_recv;
  w.clock = &clock;
  w.inbound = &inbound;
  w.keep_alive_answered = [&link](const unsigned char* header, int count, std::uint32_t command,
                                  std::uint32_t seq) {
    link.TraceActiveTestResp(header, count, command, seq);
  };
  return w;
}
}  // namespace

CSmsHlpr::CSmsHlpr()
    : m_link(WiringOf(*this, *this, m_nSequence, m_tLastRecv, m_clock, m_pInbound)),
      m_RespTable(m_link.Answers()) {}

CSmsHlpr::~CSmsHlpr() {
  m_link.Close();
  ExpireAnswers(0);
}

void CSmsHlpr::Suspend() {
  m_bSuspended.store(true);
  m_link.Close(TcpLink::CloseMode::kFarewell);
}

void CSmsHlpr::Resume() {
  m_bSuspended.store(false);
}

void CSmsHlpr::SetGatewayParams(const char* host, const char* account, const char* identity,
                                int port) {
  const int override_port = GatewayPortOverride();
  m_link.SetParams(host, account, identity, override_port > 0 ? override_port : port);
}

void CSmsHlpr::ExpireAnswers(int seconds) {
  m_link.ExpireAnswers(seconds);
}

// ---------------------------------------------------------------------------------------------
// The transport seam

void CSmsHlpr::LoadSmsInterfaceSettings(const char* text) {
  SmsHttpInterface::LoadSmsInterfaceSettings(text);
  SelectTransport();
}

void CSmsHlpr::SelectTransport() {
  SmsTransport* t = &m_tcpTransport;
  if (mt_iPlatform > 0) t = &m_httpTransport;
  if (mt_iPlatform < 0) t = &m_httpIncomplete;
  m_transport.store(t, std::memory_order_release);
  MetricHttpInterface(t != &m_tcpTransport);
}

int CSmsHlpr::DoConnect() {
  if (m_bSuspended.load()) return 0;
  return Transport().Connect();
}
void CSmsHlpr::DoClose() {
  Transport().Close();
}
void CSmsHlpr::DoActive() {
  if (m_bSuspended.load()) return;
  Transport().KeepAlive();
}
int CSmsHlpr::DoSend(const unsigned char* frame, int length) {
  if (m_bSuspended.load()) return 0;
  return Transport().SendFrame(frame, length);
}
int CSmsHlpr::DoSubmit(SmsReplyRecord* rec) {
  rec->iSeq = NextSequence();
  if (m_bSuspended.load()) return 0;
  return Transport().Submit(rec);
}

int CSmsHlpr::TcpTransport::HandOver(const NoticeHandOver& notice, std::int32_t sequence) {
  unsigned char frame[kTransBufferSize];
  const int length = BuildTrans(frame, sequence, notice.type, notice.id, notice.dest, notice.text);
  if (length <= 0) return 0;
  bool cut = false;
  if (link_.SendFrame(frame, length, &cut) == 1) return 1;
  return cut ? -1 : 0;
}
int CSmsHlpr::TcpTransport::Poll(std::int32_t sequence) {
  unsigned char frame[kEmptyPollSize];
  return link_.SendFrame(frame, BuildEmptyPoll(frame, sequence));
}

namespace {
// The destination and text of a message as they would travel in its frame: the destination
// cut to 23 bytes, the text to `text_max` bytes, both up to their first zero byte.
struct HttpMessage {
  char dest[kMessageDestSize] = {};
  char text[512] = {};
  HttpMessage(const char* d, const char* t, std::size_t text_max) {
    CopyBounded(dest, sizeof dest, d, kMessageDestSize - 1);
    CopyBounded(text, sizeof text, t, text_max);
  }
};
}  // namespace

// One message to the HTTP SMS interface, counted by provider and result.
static int CountedHttpSend(CSmsHlpr& link, const char* dest, const char* text) {
  const int sent = link.SendViaHttpInterface(dest, text);
  MetricHttpSend(link.UsesCloudApi() ? MetricProvider::kCloud : MetricProvider::kFormPost,
                 sent != 0);
  return sent;
}

int CSmsHlpr::HttpTransport::SendFrame(const unsigned char* frame, int length) {
  // Only SMS_SUBMIT and SMS_TRANS frames with a non-empty text are longer than 50 bytes.
  if (length <= kMessageOverhead) return 0;
  return CountedHttpSend(link_, reinterpret_cast<const char*>(frame + kMessageDestOffset),
                         reinterpret_cast<const char*>(frame + kMessageTextOffset));
}
int CSmsHlpr::HttpTransport::HandOver(const NoticeHandOver& notice, std::int32_t) {
  const HttpMessage m(notice.dest, notice.text, 255);
  if (m.text[0] == 0) return 0;
  return CountedHttpSend(link_, m.dest, m.text);
}
int CSmsHlpr::HttpTransport::Submit(SmsReplyRecord* rec) {
  const HttpMessage m(rec->szDest, rec->szText, sizeof rec->szText - 1);
  if (m.text[0] == 0) return 0;
  return CountedHttpSend(link_, m.dest, m.text) != 0 ? 1 : 0;
}
