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

struct DbPrepared;  // statement.h

inline constexpr int kSlotCount = 20;
inline constexpr std::size_t kStatementBufferSize = 2048;
inline constexpr std::size_t kDataAreaSize = 16000;

// An ODBC environment handle (ODBC version 3), freed by its destructor. Not copyable.
class OdbcEnvironment {
 public:
  OdbcEnvironment() = default;
  ~OdbcEnvironment() { Free(); }
  OdbcEnvironment(const OdbcEnvironment&) = delete;
  OdbcEnvironment& operator=(const OdbcEnvironment&) = delete;

  // Allocates the handle (freeing an earlier one first) and sets ODBC version 3. On failure
  // nothing new stays allocated and the name of the failing call ("SQLFreeHandle",
  // "SQLAllocHandle" or "SQLSetEnvAttr") is stored in *failed_call.
  bool Allocate(const char** failed_call);
  // Frees the handle. False, keeping the handle, when the driver manager refuses (a
  // connection allocated on it is still open); true when it is freed or none is allocated.
  bool Free();
  SQLHENV handle() const { return henv_; }
  operator SQLHENV() const { return henv_; }

 private:
  SQLHENV henv_ = SQL_NULL_HENV;
};

// An ODBC connection handle and the statements prepared on it, all freed by Close and by the
// destructor (prepared statements first, then the connection). Belongs to the holder of its
// slot; not copyable.
class OdbcConnection {
 public:
  OdbcConnection() = default;
  ~OdbcConnection() { Close(); }
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  // Allocates the handle on `henv`; false when that fails.
  bool Allocate(SQLHENV henv);
  // How a connection reads the rows of a result. Only psqlODBC is asked (the connection
  // string keywords UseDeclareFetch and Fetch, which override the data source's own): FreeTDS
  // streams rows and is always connected as configured. A psqlODBC connection is also asked
  // for "Protocol=7.4-1": a statement that fails inside a transaction rolls the whole
  // transaction back, as on SQL Server, instead of the default statement-level rollback, which
  // sends a SAVEPOINT (one more round trip) ahead of every statement in a transaction; every
  // transaction of the server is rolled back on any failure in it anyway.
  enum class Fetch {
    kAsConfigured,  // as the data source says (SQLConnect)
    kWholeResults,  // a whole result at once, no cursor: "UseDeclareFetch=0"
    kBlocks,        // through a cursor, 200 rows at a time: "UseDeclareFetch=1;Fetch=200"
  };
  // Connects the allocated handle (login time-out `login_timeout` seconds): with SQLConnect
  // for kAsConfigured, else with SQLDriverConnect over "DSN=...;UID=...;PWD=..." and the
  // keywords of `fetch` (the connection string is wiped after the call and never logged). On
  // failure the handle stays allocated, so the caller can read its diagnostics before Close.
  bool Connect(const char* dsn, const char* user, const char* password, int login_timeout,
               Fetch fetch = Fetch::kAsConfigured);
  // Frees every prepared statement, disconnects and frees the handle. Harmless when closed.
  void Close();

  SQLHDBC handle() const { return hdbc_; }
  operator SQLHDBC() const { return hdbc_; }
  bool connected() const { return connected_; }

  // The statement prepared for id `id` (see PreparedText in statement.h), or nullptr when it
  // has not been prepared on this connection yet.
  DbPrepared* prepared(int id) const;
  // Keeps `prepared` as the prepared statement of `id`; it is freed with the connection.
  void KeepPrepared(int id, DbPrepared* prepared);

  // Most statement ids a connection keeps prepared statements for.
  static constexpr int kMaxPrepared = 128;

 private:
  SQLHDBC hdbc_ = SQL_NULL_HDBC;
  bool connected_ = false;
  DbPrepared* prepared_[kMaxPrepared] = {};
};

struct DbSlot {
  std::atomic<int> free{0};  // 1: free, 0: held (or not connected yet)
  OdbcConnection hdbc;       // opened by ConnectDatabase, kept until DisconnectPool
  // The statement buffer and the data area follow each other: a holder owns one block of
  // kStatementBufferSize + kDataAreaSize bytes.
  char stmt[kStatementBufferSize];
  char data[kDataAreaSize];
};

// The ODBC environment (ODBC version 3) and the connection parameters, each at most 31 bytes.
extern OdbcEnvironment g_henv;
extern char g_szDsn[32];
extern char g_szDbUser[32];
extern char g_szDbPassword[32];

// True when the connected DBMS is PostgreSQL (asked of the driver at connect); DbStatement then
// applies the one translation "SELECT TOP n ..." -> "SELECT ... LIMIT n".
extern std::atomic<bool> g_bDbIsPostgres;

// The one DBMS test: true when the driver of the connected `hdbc` names the DBMS PostgreSQL
// (SQL_DBMS_NAME), false for any other DBMS or when the driver cannot say.
bool DbmsIsPostgres(SQLHDBC hdbc);

// Allocates g_henv (freeing an earlier one with its connections) and sets ODBC version 3.
// Returns false on error, logging the failing call when `log_failures` is set, and when the
// earlier connections could not be freed (see DisconnectPool).
bool AllocateEnvironment(bool log_failures = true);
// Disconnects the pool and frees g_henv if allocated. False (g_henv kept) when DisconnectPool
// could not free every connection, or another connection is still open on g_henv. Nothing
// outside the pool allocates a connection on g_henv (the standby lease has an environment of
// its own).
bool FreeEnvironment();

// Returns a free slot number 0..19, marking it held and clearing its data area, or -1 at once
// when none is free. Waits only for the pool lock, which is closed until the pool has been
// connected once. Safe to call from any thread.
int AcquireSlot();
// Gives a slot back (a plain store). Safe to call from any thread.
void ReleaseSlot(int slot);
// The slot by number, for its holder.
DbSlot& PoolSlot(int slot);

// The connection of the daily selections (the notice jobs' selections, which can return many
// thousands of rows): on PostgreSQL a connection of its own, opened and closed with the pool,
// that reads in blocks of 200 rows (OdbcConnection::Fetch::kBlocks), while the 20 slots read
// whole results; nullptr on any other DBMS, whose driver streams rows (the selection then runs
// on its slot's connection). Main-loop thread only, like the jobs.
OdbcConnection* BlockReadingConnection();

// Opens all 20 connections with the connection parameters (login time-out DbTimeout()), then opens
// the pool lock and clears DbConnectionLost. On PostgreSQL the slots' connections read whole
// results whatever the data source says (slot 0 is connected as configured, asked for its
// DBMS, and connected again so), and the block-reading connection is opened after them.
// Returns false at the first failure (logging
// allocation failures; a failed connect is not logged, but its cause goes to standard error
// once for each new cause). A repeated call first disconnects what an earlier call opened
// (as DisconnectPool, and false when that fails). With `keep_slot0`, the pool opens with slot
// 0 already held by the caller (no other thread can take it in between), who gives it back
// with ReleaseSlot(0). Main thread only.
bool ConnectPool(bool keep_slot0 = false);
// Closes the pool lock (AcquireSlot returns -1 from now on), waits for the slots still held
// to be given back (another thread may be inside a statement: at most the statement time-out
// and two seconds more), then disconnects and frees the connections with the statements
// prepared on them. Returns false when a slot was still held after that wait: its
// connection stays open and is freed by a later call. Main thread only.
bool DisconnectPool();

// One cheap statement ("SELECT 1") on a free pool connection, so that a server whose work
// runs no statement for a while (a standby, a tick without the gateway link) still finds out
// that its connections are gone: a lost one sets DbConnectionLost. False when the statement
// failed; true when it succeeded or no slot was free (they are in use, which tries them).
// Any thread.
bool CheckPool();

// True once a statement on a pool connection failed because its connection is gone (SQLSTATE
// class 08; 57P01, 57P02 or 57P03, PostgreSQL ending the session; or a connection the driver
// reports dead). The first such failure logs one line with its SQLSTATE and the driver's
// message. Cleared by a ConnectPool that succeeds. The main loop reads it on each tick: when
// set, the database counts as down (DisconnectPool, then ConnectDatabase on later ticks).
// Safe to call from any thread.
bool DbConnectionLost();
// Marks the database as lost (DbStatement calls it; tests may too). Any thread.
void NoteDbConnectionLost(const char* sqlstate, const char* message);
// True for the SQLSTATEs above.
bool IsConnectionLostState(const char* sqlstate);

// Time limit in seconds of every connect (login time-out) and every statement (query
// time-out); default 30. Set before ConnectDatabase (the --db-timeout setting); a value below
// 1 is taken as 1.
void SetDbTimeout(int seconds);
int DbTimeout();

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
