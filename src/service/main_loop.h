// The main loop's schedule: the work it calls on each five-second tick.
//
// Public interface. MainLoopJobs is the list of jobs the loop schedules; the application
// supplies the real ones (database, gateway link, notice jobs, phone-record refresh), tests
// supply recorders. RunTick runs one tick and is called only by the main-loop thread.
#pragma once

#include <cstdint>

class InstanceLock;

class MainLoopJobs {
 public:
  virtual ~MainLoopJobs() = default;
  virtual bool ConnectDatabase() = 0;  // returns the new "database connected" flag
  virtual int DoConnect() = 0;         // gateway link connect: 1 connected, 0 failed
  virtual void DoTick() = 0;           // the link's per-tick step
  virtual void RefreshPhoneBase() = 0;
  virtual void ScanTransferNotices() = 0;
  virtual void ScanSignNotices() = 0;
  virtual void ScanPickupNotices() = 0;
  virtual void ScanDispatchNotices() = 0;
  virtual void ScanExceptionNotices() = 0;
  // True when a statement failed because its database connection was lost since the last
  // connect; the loop then marks the database down and calls DisconnectDatabase.
  virtual bool DatabaseLost() = 0;
  // Frees the pool's connections (after a loss; ConnectDatabase opens new ones).
  virtual void DisconnectDatabase() = 0;
  // One cheap statement on the pool; a connection found lost makes DatabaseLost true.
  virtual void CheckDatabase() = 0;
  // Records and answers the inbound messages kept in the spool while recording failed.
  virtual void DrainInboundSpool() = 0;
  // Ends the gateway link's connect and login waits at once (a stop request). Safe to call
  // from any thread.
  virtual void InterruptWaits() = 0;
  // Counts the waiting notices too old ever to be sent, with one log line when there are any.
  virtual void CountExpiredNotices() = 0;
  // Ends the gateway link (SMS_TERMINATE when it can, then closed) for good: the server is no
  // longer the active one of its standby pair.
  virtual void EndGatewayLink() = 0;
  // Refreshes the queue gauges of the metrics (at most once every 30 s); on every tick with
  // the database connected.
  virtual void RefreshQueueGauges() {}
};

// The lease of a standby pair: a lock held by one database session of its own (not a pool
// slot). Whoever holds it is the active server. Main-loop thread only; no call waits for the
// lock (each is bounded by the database time limit).
class LeaseOps {
 public:
  virtual ~LeaseOps() = default;
  // Takes the lease without waiting (connecting its session first when needed); true when
  // this server holds it now.
  virtual bool TryAcquire() = 0;
  // A cheap statement on the lease's session: true while the lease is still held; false when
  // the session failed or the lock is gone.
  virtual bool Check() = 0;
  // Gives the lease up and closes its session.
  virtual void Release() = 0;
};

// State the loop keeps between ticks.
struct MainLoopState {
  std::int32_t tick = 14;     // the first tick is 15
  bool db_connected = false;  // m_bDbConnected; false again when the connection is lost
  int gateway_connected = 0;  // g_bGatewayConnected
  LeaseOps* lease = nullptr;  // the standby pair's lease (not owned); null: no standby pair
  bool active = true;         // this server holds the lease (always without a standby pair)
  int lease_pause = 0;        // ticks before a server that lost its lease tries it again
  // Ticks a server that took the lease waits before the active work (LeaseFenceTicks; 0: none),
  // and how many of them are still to come (above 0 while it holds the lease as a standby).
  int lease_fence_ticks = 0;
  int fence_left = 0;
  bool fence_takeover = false;  // the wait began on a tick (a takeover), not at the start
  // The server's instance lock (not owned); null in tests. Each change of role is written into
  // its file.
  InstanceLock* instance_lock = nullptr;
};

inline constexpr int kLeasePauseTicks = 3;

// The fencing of a standby pair: a server that takes the lease begins the active work (login,
// hand-overs, answers) only on its N-th tick after it, when the previous holder must have seen
// its loss. That holder checks its lease on every tick, within one tick (`tick_ms`) plus one
// statement time limit (`db_timeout_s`) of the loss; ticks are at least `tick_ms` apart, so
// N = 1 + ceil(db_timeout_s * 1000 / tick_ms) ticks cover it. Both servers of a pair run with
// the same --tick-ms and --db-timeout.
int LeaseFenceTicks(int tick_ms, int db_timeout_s);

// What the server does when it becomes the active one (at the start of the loop, or at a
// takeover): the gateway login when the database is connected, "Begin running..." when it
// succeeded, and the tick schedule from its start (the next tick is 15).
void BeginActiveWork(MainLoopState& state, MainLoopJobs& jobs);

// For a standby pair, before the loop: tries the lease once the database is connected and
// says the role; returns whether this server is active. A lease taken here is fenced as at a
// takeover (the previous holder may have lost it a moment ago): the server starts as standby
// and begins the active work after state.lease_fence_ticks ticks.
bool TakeInitialRole(MainLoopState& state);

// Runs one tick: the status line, then the work due on this tick, in the fixed order. Every
// tick on which the database is connected runs one cheap statement on the pool first
// (CheckDatabase), whatever the role, so a server whose tick would run none (a standby, a
// gateway link that is down) still notices a database restart. A lost database connection
// ends the tick and is noticed at the start of the next one at the latest: the database is
// then down, so the status line says so and the tick reconnects as it does after a failed
// start-up connect. The inbound spool is drained on every tick on which the database and the
// gateway link are up, before the link's own step.
// With a standby pair, the active server checks its lease on every tick, the database down or
// not (a server cut off from the database gives up first): when the check fails it ends its
// gateway link and becomes standby, and leaves the lease to the other server for the next
// kLeasePauseTicks ticks. A standby tries the lease on every tick on which the database is
// connected and does nothing else (but the pool check); when it gets the lease it checks it on
// every tick as the active one does and, state.lease_fence_ticks ticks later, refreshes the
// phone records (which its database connect leaves out) and begins the active work. Every
// change of role is one log line with its time.
void RunTick(MainLoopState& state, MainLoopJobs& jobs);
