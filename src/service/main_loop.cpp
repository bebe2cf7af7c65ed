/*
 * Schedules the server's work by counting ticks and moves a standby pair's server between its
 * roles. RunTick is a chain of gates (lease lost, database down, standby, gateway down); a gate
 * that applies ends the tick, so the periodic jobs at the bottom run only when all are passed.
 * What must survive from tick to tick is kept in MainLoopState.
 */
#include "service/main_loop.h"

#include <chrono>
#include <ctime>

#include "service/instance_lock.h"
#include "util/metrics.h"
#include "util/service_log.h"

namespace {

// Records and says a role of a standby pair (also in the instance lock's file); `takeover`
// when a standby became active.
void SetRole(MainLoopState& state, bool active, bool takeover) {
  state.active = active;
  ServerMetrics& metrics = Metrics();
  metrics.role_active.store(active ? 1 : 0);
  if (takeover) metrics.takeovers.fetch_add(1);
  // One clock reading serves the metric, the log line and the lock file, so the three agree.
  auto now = std::chrono::system_clock::now();
  metrics.role_changed_unix_ms.store(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  ServiceLogf("standby pair: this server is %s since %s", active ? "active" : "standby", when);
  if (state.instance_lock != nullptr) {
    state.instance_lock->RecordRole(active ? "active" : "standby", when);
  }
}

// A statement found the pool's connections gone: the database is down until ConnectDatabase
// succeeds again.
void MarkDatabaseDown(MainLoopState& state, MainLoopJobs& jobs) {
  state.db_connected = false;
  jobs.DisconnectDatabase();
  ServiceLog("database connection lost: the pool is closed and connected again on the next ticks");
}

// The active work begins: on the last tick of the fencing wait, or at once without one.
void BecomeActive(MainLoopState& state, MainLoopJobs& jobs) {
  state.fence_left = 0;
  SetRole(state, true, state.fence_takeover);
  // The phone-record refresh that a standby's database connect left out.
  jobs.RefreshPhoneBase();
  BeginActiveWork(state, jobs);
}

// The lease was just taken: the fencing wait begins (says so once).
void StartFence(MainLoopState& state, bool takeover) {
  state.fence_left = state.lease_fence_ticks;
  state.fence_takeover = takeover;
  ServiceLogf(
      "standby pair: lease taken; the active work begins in %d ticks, once the previous holder "
      "has seen its loss",
      state.fence_left);
}

}  // namespace

int LeaseFenceTicks(int tick_ms, int db_timeout_s) {
  if (tick_ms < 1) tick_ms = 1;
  const long long limit_ms = static_cast<long long>(db_timeout_s < 0 ? 0 : db_timeout_s) * 1000;
  // Rounds the time limit up to whole ticks: with 5000 ms ticks and a 12 s limit, 1 + (12000 +
  // 4999) / 5000 = 4.
  return 1 + static_cast<int>((limit_ms + tick_ms - 1) / tick_ms);
}

void BeginActiveWork(MainLoopState& state, MainLoopJobs& jobs) {
  if (state.db_connected) state.gateway_connected = jobs.DoConnect();
  if (state.gateway_connected) ServiceLog("Begin running...");
  // RunTick increments first, so the next tick is 15 and a failed login is retried there by the
  // tick % 15 test.
  state.tick = 14;
}

bool TakeInitialRole(MainLoopState& state) {
  if (state.lease == nullptr) return state.active = true;
  const bool taken = state.db_connected && state.lease->TryAcquire();
  // With a fence the server starts as standby although it holds the lease; fence_left above 0
  // marks that state.
  SetRole(state, taken && state.lease_fence_ticks == 0, false);
  if (taken && !state.active) StartFence(state, /*takeover=*/false);
  return state.active;
}

void RunTick(MainLoopState& state, MainLoopJobs& jobs) {
  ++state.tick;
  if (state.db_connected && jobs.DatabaseLost()) MarkDatabaseDown(state, jobs);
  ServiceLogf("%u,DB(%c)", static_cast<unsigned>(state.tick), state.db_connected ? 'T' : 'F');
  MetricTick();
  MetricDbConnected(state.db_connected);
  if (state.lease != nullptr && (state.active || state.fence_left > 0) && !state.lease->Check()) {
    if (state.active) {
      SetRole(state, false, false);
    } else {
      ServiceLog("standby pair: the lease was lost before the active work began");
    }
    state.fence_left = 0;
    if (state.gateway_connected) jobs.EndGatewayLink();
    state.gateway_connected = 0;
    // With 3, the next three standby ticks with the database connected only count down, and the
    // fourth tries the lease.
    state.lease_pause = kLeasePauseTicks;
    return;
  }
  if (!state.db_connected) {
    state.db_connected = jobs.ConnectDatabase();
    MetricDbConnected(state.db_connected);
    return;
  }
  jobs.CheckDatabase();
  // Tested again because CheckDatabase may just have found the loss; the jobs below need a live
  // pool.
  if (jobs.DatabaseLost()) {
    MarkDatabaseDown(state, jobs);
    MetricDbConnected(false);
    return;
  }
  jobs.RefreshQueueGauges();
  if (!state.active) {
    if (state.fence_left > 0) {
      // Ticks that end earlier because the database is down are not counted, so an outage can only
      // lengthen the wait.
      if (--state.fence_left == 0) BecomeActive(state, jobs);
    } else if (state.lease_pause > 0) {
      --state.lease_pause;
    } else if (state.lease->TryAcquire()) {
      // Set here as well because BecomeActive reads it to count the takeover, and without a fence
      // StartFence is not called.
      state.fence_takeover = true;
      if (state.lease_fence_ticks > 0) {
        StartFence(state, /*takeover=*/true);
      } else {
        BecomeActive(state, jobs);
      }
    }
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
    // Zero is divisible by every period, so all the scans below run on this tick too. Otherwise,
    // within one count to 2880, scans coincide only at 1343 and 2686, the multiples of 17 * 79.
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
