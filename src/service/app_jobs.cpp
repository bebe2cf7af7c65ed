#include "service/app_jobs.h"

#include "db/pool.h"
#include "db/settings.h"
#include "gateway/sms_hlpr.h"
#include "inbound/inbound_services.h"
#include "notice/notice_jobs.h"
#include "service/expired_notices.h"
#include "service/queue_admin.h"
#include "util/service_log.h"

namespace {

// The inbound services of the one gateway link: the receive thread hands them every message.
// Never destroyed, like the link: a receive thread that outlived the exit step may still use
// them.
InboundServices& Inbound() {
  static InboundServices* const services = new InboundServices(g_SmsHlpr);
  return *services;
}

}  // namespace

bool AppJobs::ConnectDatabase() {
  g_SmsHlpr.SetInboundHandler(&Inbound());
  DbConnectHooks hooks;
  hooks.set_gateway_params = [this](const char* host, const char* account, int port) {
    g_SmsHlpr.SetGatewayParams(host, account, config_ ? config_->gateway_id.c_str() : "", port);
  };
  hooks.refresh_phone_base = [this] {
    if (active_ == nullptr || *active_) Inbound().RefreshPhoneBase();
  };
  hooks.load_interface_settings = [](const char* text) {
    g_SmsHlpr.LoadSmsInterfaceSettings(text);
    // "***第三方接口配置****"
    ServiceLog("***\xb5\xda\xc8\xfd\xb7\xbd\xbd\xd3\xbf\xda\xc5\xe4\xd6\xc3****");
    ServiceLog(g_SmsHlpr.mt_szServer);
    ServiceLog(g_szGatewayAccount);
    ServiceLog(g_SmsHlpr.mt_szServer);
    ServiceLog(g_SmsHlpr.mt_szSendPath);
    ServiceLog(g_SmsHlpr.mt_szSuccessMark);
    ServiceLogf("mt_iPort=%d,mt_iPlatform=%d", g_SmsHlpr.mt_iPort, g_SmsHlpr.mt_iPlatform);
  };
  if (!::ConnectDatabase(hooks)) return false;
  g_SmsHlpr.RestartQueuePacing();
  Inbound().ReplayConfirmations();  // before any notice job can release the confirmed notices
  return true;
}

int AppJobs::DoConnect() {
  // The loop connects only while this server is active: a link suspended when the server
  // went standby works again.
  if (g_SmsHlpr.Suspended()) g_SmsHlpr.Resume();
  return g_SmsHlpr.DoConnect();
}
void AppJobs::DoTick() {
  g_SmsHlpr.DoTick();
}
void AppJobs::RefreshPhoneBase() {
  Inbound().RefreshPhoneBase();
}
void AppJobs::ScanTransferNotices() {
  ::ScanTransferNotices(g_SmsHlpr.mt_bWeChat != 0);
}
void AppJobs::ScanSignNotices() {
  ::ScanSignNotices(g_SmsHlpr.mt_bWeChat != 0);
}
void AppJobs::ScanPickupNotices() {
  ::ScanPickupNotices(g_SmsHlpr.mt_bWeChat != 0);
}
void AppJobs::ScanDispatchNotices() {
  ::ScanDispatchNotices(g_SmsHlpr.mt_bWeChat != 0);
}
void AppJobs::ScanExceptionNotices() {
  ::ScanExceptionNotices(g_SmsHlpr.mt_bWeChat != 0);
}
bool AppJobs::DatabaseLost() {
  return DbConnectionLost();
}
void AppJobs::DisconnectDatabase() {
  DisconnectPool();
}
void AppJobs::CheckDatabase() {
  CheckPool();
}
void AppJobs::DrainInboundSpool() {
  Inbound().DrainSpool();
}
void AppJobs::InterruptWaits() {
  g_SmsHlpr.RequestStop();
}
void AppJobs::CountExpiredNotices() {
  std::map<int, long> counts;
  ::CountExpiredNotices(std::time(nullptr), &counts);
}
void AppJobs::EndGatewayLink() {
  g_SmsHlpr.Suspend();
}
void AppJobs::RefreshQueueGauges() {
  ::RefreshQueueGauges(Inbound().SpooledCount());
}
void AppJobs::CloseGateway() {
  g_SmsHlpr.DoClose();
  Inbound().WaitForReplyRecords();  // the replies sent before the close are recorded
}
