// The lease of a standby pair: an exclusive application lock named after the group, held by
// one database session of its own (one ODBC connection outside the 20 pool slots). Whoever
// holds it is the active server.
//
// Public interface. One thread uses a DbLease (the main loop). No call waits for the lock:
// each runs one short statement under the statement time-out (DbTimeout in pool.h). On SQL
// Server the lock is "sp_getapplock" with @LockOwner='Session', @LockMode='Exclusive' and
// @LockTimeout=0, checked with APPLOCK_MODE; on PostgreSQL (the same DBMS test as the pool's
// one translation) pg_try_advisory_lock on a 63-bit key derived from the group name by FNV-1a,
// checked in pg_locks for this session's own backend. Either way the lock belongs to the
// session: when the session ends (a crash, a partition the database notices, a connection
// killed from the database side) the lock is gone and another server can take it.
#pragma once

#include <cstdint>
#include <string>

#include "db/pool.h"

struct DbDiagnostic;

class DbLease {
 public:
  // `group` names the lock (the --standby-group setting). Connects nothing yet.
  explicit DbLease(std::string group);
  ~DbLease();  // Release()
  DbLease(const DbLease&) = delete;
  DbLease& operator=(const DbLease&) = delete;

  // Takes the lock without waiting, first opening the lease connection (on an ODBC
  // environment of the lease's own, so that the pool's reconnect, which frees and allocates
  // g_henv again, never touches the session; the pool's connection parameters; login time-out
  // DbTimeout) when it is not open. True when this
  // session holds the lock now (also when it held it already and Check confirms it). False
  // when another session holds it (the connection stays open for the next try), or when the
  // connection or the statement failed (the connection is closed; the next try opens it
  // again).
  bool TryAcquire();
  // One cheap statement on the lease connection: true while the lock is still held by this
  // session. False when it is not held, the statement failed or the session is gone; the
  // connection is then closed and the lease counts as not held.
  bool Check();
  // Gives the lock up (when held) and closes the connection. Harmless when nothing is open.
  void Release();

  bool held() const { return held_; }
  // Whether the lock of `group` is free, looked at on `hdbc` without taking it (pg_locks for the
  // advisory key on PostgreSQL, APPLOCK_TEST on SQL Server): 1 free, 0 held by some session,
  // -1 when the statement failed (`failure` then holds the driver's diagnostic). For the
  // configuration check, which must not take the lock.
  static int Probe(SQLHDBC hdbc, bool postgres, const std::string& group, DbDiagnostic* failure);
  // The PostgreSQL advisory-lock key of a group name: FNV-1a over its bytes, top bit cleared.
  static std::int64_t KeyOf(const std::string& group);

 private:
  bool Connect();
  void Close();

  std::string group_;
  OdbcEnvironment environment_;  // declared before the connection: freed after it
  OdbcConnection connection_;
  bool postgres_ = false;
  bool held_ = false;
};
