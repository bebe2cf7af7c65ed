// The production wiring: the real jobs of the main loop and the calls out of ConnectDatabase,
// joined to the gateway link, the notice jobs, the inbound services and the HTTP SMS interface.
//
// Internal to the program (compiled into kodra-smsd, not into the service library, so that the
// service host can be tested with recorded jobs).
#pragma once

#include "service/main_loop.h"
#include "service/registry.h"

class AppJobs : public MainLoopJobs {
 public:
  // The registry configuration of the application (the gateway identity), read at connect.
  void Attach(const RegistryConfig* config) { config_ = config; }
  // The application's "active server" flag: a standby's database connect leaves the
  // phone-record refresh out.
  void AttachRole(const bool* active) { active_ = active; }
  bool ConnectDatabase() override;
  int DoConnect() override;
  void DoTick() override;
  void RefreshPhoneBase() override;
  void ScanTransferNotices() override;
  void ScanSignNotices() override;
  void ScanPickupNotices() override;
  void ScanDispatchNotices() override;
  void ScanExceptionNotices() override;
  bool DatabaseLost() override;
  void DisconnectDatabase() override;
  void CheckDatabase() override;
  void DrainInboundSpool() override;
  void InterruptWaits() override;
  void CountExpiredNotices() override;
  void EndGatewayLink() override;
  void RefreshQueueGauges() override;

  // Closes the gateway link (the exit step).
  static void CloseGateway();

 private:
  const RegistryConfig* config_ = nullptr;
  const bool* active_ = nullptr;
};
