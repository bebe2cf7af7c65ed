#include "service/app_jobs.h"

#include "db/settings.h"

bool AppJobs::ConnectDatabase() {
  DbConnectHooks hooks;
  return ::ConnectDatabase(hooks);
}

int AppJobs::DoConnect() { return 0; }
void AppJobs::DoTick() {}
void AppJobs::RefreshPhoneBase() {}
void AppJobs::ScanTransferNotices() {}
void AppJobs::ScanSignNotices() {}
void AppJobs::ScanPickupNotices() {}
void AppJobs::ScanDispatchNotices() {}
void AppJobs::ScanExceptionNotices() {}
void AppJobs::CloseGateway() {}
