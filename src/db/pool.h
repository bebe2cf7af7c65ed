// The database pool: 20 ODBC connections, each in a slot with a statement buffer and a data
// area, shared by the main-loop thread and the gateway receive thread.
//
// Public interface. A holder takes a slot with AcquireSlot (never waits for a busy pool), runs
// its statements on the slot's connection with DbStatement, and gives the slot back with
// ReleaseSlot on every path (SlotHold does that in its destructor).
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstddef>

inline constexpr int kSlotCount = 20;
inline constexpr std::size_t kStatementBufferSize = 2048;
inline constexpr std::size_t kDataAreaSize = 16000;

struct DbSlot {
  std::atomic<int> free{0};      // 1: free, 0: held (or not connected yet)
  SQLHDBC hdbc = SQL_NULL_HDBC;  // opened by ConnectDatabase, kept until DisconnectPool
  // The statement buffer and the data area follow each other: a holder owns one block of
  // kStatementBufferSize + kDataAreaSize bytes.
  char stmt[kStatementBufferSize];
  char data[kDataAreaSize];
};

// The ODBC environment (ODBC version 3) and the connection parameters, each at most 31 bytes.
extern SQLHENV g_henv;
extern char g_szDsn[32];
extern char g_szDbUser[32];
extern char g_szDbPassword[32];

// True when the connected DBMS is PostgreSQL (asked of the driver at connect); DbStatement then
// applies the one translation "SELECT TOP n ..." -> "SELECT ... LIMIT n".
extern std::atomic<bool> g_bDbIsPostgres;

// Allocates g_henv (freeing an earlier one with its connections) and sets ODBC version 3.
// Returns false on error, logging the failing call when `log_failures` is set.
bool AllocateEnvironment(bool log_failures = true);
// Frees g_henv if allocated.
void FreeEnvironment();

// Returns a free slot number 0..19, marking it held and clearing its data area, or -1 at once
// when none is free. Waits only for the pool lock, which is closed until the pool has been
// connected once. Safe to call from any thread.
int AcquireSlot();
// Gives a slot back (a plain store). Safe to call from any thread.
void ReleaseSlot(int slot);
// The slot by number, for its holder (and for ConnectDatabase, which uses slot 0 directly).
DbSlot& PoolSlot(int slot);

// Opens all 20 connections with the connection parameters (login time-out 20 s), then opens
// the pool lock. Returns false at the first failure (logging allocation failures; a failed
// connect is not logged, but its cause goes to standard error once for each new cause). A
// repeated call first disconnects what an earlier call opened. Main thread only.
bool ConnectPool();
// Disconnects and frees the 20 connections and closes the pool lock.
void DisconnectPool();

// Holds one slot for a scope and gives it back on every path.
class SlotHold {
 public:
  SlotHold() : slot_(AcquireSlot()) {}
  ~SlotHold() {
    if (slot_ >= 0) ReleaseSlot(slot_);
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

  bool ok() const { return slot_ >= 0; }
  int number() const { return slot_; }
  DbSlot& slot() const { return PoolSlot(slot_); }

 private:
  int slot_;
};
