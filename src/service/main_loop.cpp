#include "service/main_loop.h"

#include "util/service_log.h"

void RunTick(MainLoopState& state, MainLoopJobs& jobs) {
  ++state.tick;
  if (state.db_connected && jobs.DatabaseLost()) {
    state.db_connected = false;
    jobs.DisconnectDatabase();
    ServiceLog(
        "database connection lost: the pool is closed and connected again on the next ticks");
  }
  ServiceLogf("%u,DB(%c)", static_cast<unsigned>(state.tick), state.db_connected ? 'T' : 'F');
  if (!state.db_connected) {
    state.db_connected = jobs.ConnectDatabase();
    return;
  }
  if (!state.gateway_connected) {
    if (state.tick % 15 == 0) {
      state.gateway_connected = jobs.DoConnect();
      ServiceLog(state.gateway_connected ? "g_SmsHlpr.DoConnect() --Ok ."
                                         : "g_SmsHlpr.DoConnect() --Fail .");
    }
    return;
  }
  jobs.DrainInboundSpool();
  jobs.DoTick();
  if (state.tick % 2880 == 0) {
    jobs.RefreshPhoneBase();
    jobs.CountExpiredNotices();
    state.tick = 0;
  }
  if (state.tick % 17 == 0) jobs.ScanTransferNotices();
  if (state.tick % 179 == 0) jobs.ScanSignNotices();
  if (state.tick % 79 == 0) {
    jobs.ScanPickupNotices();
    jobs.ScanDispatchNotices();
    jobs.ScanExceptionNotices();
  }
}
