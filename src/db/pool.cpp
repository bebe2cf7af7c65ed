#include "db/pool.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "db/statement.h"
#include "util/metrics.h"
#include "util/service_log.h"
#include "util/thread_annotations.h"

OdbcEnvironment g_henv;
char g_szDsn[32] = "kodra";
char g_szDbUser[32] = "sa";
char g_szDbPassword[32] = "";
std::atomic<bool> g_bDbIsPostgres{false};

namespace {
std::atomic<int> g_db_timeout{30};
}  // namespace

void SetDbTimeout(int seconds) {
  g_db_timeout.store(seconds < 1 ? 1 : seconds);
}

int DbTimeout() {
  return g_db_timeout.load();
}

namespace {

DbSlot g_slots[kSlotCount];

// PostgreSQL only: the connection of the daily selections (BlockReadingConnection).
OdbcConnection g_block_reader;

// The pool lock: guards the scan for a free slot. Closed (g_pool_open false) until the pool
// has been connected; AcquireSlot on a closed pool has nothing to hand out and returns -1.
Mutex g_pool_mutex;
bool g_pool_open GUARDED_BY(g_pool_mutex) = false;

// Says on standard error why the connect on `hdbc` failed (bad data source, login refused,
// server unreachable), once for each new cause: the main loop retries every tick and the
// service log shows only DB(F). The driver's text names no password.
void ReportConnectFailure(SQLHDBC hdbc) {
  static char last[600];  // the cause reported last; only ConnectDatabase's thread gets here
  const DbDiagnostic d = ReadDiagnostic(SQL_HANDLE_DBC, hdbc);
  char cause[sizeof last];
  std::snprintf(cause, sizeof cause, "cannot connect to data source \"%s\": [%s] %s", g_szDsn,
                d.sqlstate, d.message);
  if (std::strcmp(cause, last) == 0) return;
  std::memcpy(last, cause, sizeof last);
  std::fprintf(stderr, "kodra-smsd: %s\n", cause);
}

std::atomic<bool> g_connection_lost{false};

// A slot whose connection is open and that someone holds.
bool Held(const DbSlot& slot) {
  return slot.free.load() == 0 && slot.hdbc.handle() != SQL_NULL_HDBC;
}

// Frees the connections of all slots; the pool lock is closed already, so no slot can be
// taken any more. A slot still held (the gateway receive thread may be inside a statement) is
// waited for: at most one statement time-out and two seconds more. Returns false, freeing
// only what is not held, when a holder did not give its slot back in that time.
bool FreeConnections() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(DbTimeout() + 2);
  for (;;) {
    bool any_held = false;
    for (const DbSlot& slot : g_slots) any_held = any_held || Held(slot);
    if (!any_held || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool all_freed = true;
  for (DbSlot& slot : g_slots) {
    if (Held(slot)) {
      all_freed = false;
      continue;
    }
    slot.free.store(0);
    slot.hdbc.Close();
  }
  g_block_reader.Close();  // used on the main-loop thread only, which is here
  if (!all_freed) ServiceLog("Database connections still in use; they are freed on a later try");
  return all_freed;
}

}  // namespace

bool OdbcEnvironment::Allocate(const char** failed_call) {
  if (!Free()) {
    *failed_call = "SQLFreeHandle";
    return false;
  }
  if (!DbSucceeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv_))) {
    henv_ = SQL_NULL_HENV;
    *failed_call = "SQLAllocHandle";
    return false;
  }
  if (!DbSucceeded(SQLSetEnvAttr(henv_, SQL_ATTR_ODBC_VERSION,
                                 reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    Free();
    *failed_call = "SQLSetEnvAttr";
    return false;
  }
  return true;
}

bool OdbcEnvironment::Free() {
  if (henv_ == SQL_NULL_HENV) return true;
  // The driver manager refuses while a connection on the environment is allocated; the handle
  // is then kept (forgetting it would leak it with that connection).
  if (!DbSucceeded(SQLFreeHandle(SQL_HANDLE_ENV, henv_))) return false;
  henv_ = SQL_NULL_HENV;
  return true;
}

bool OdbcConnection::Allocate(SQLHENV henv) {
  Close();
  if (!DbSucceeded(SQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc_))) {
    hdbc_ = SQL_NULL_HDBC;
    return false;
  }
  return true;
}

namespace {

// Appends "key=value;" to `out` (capacity `size`, used `*len`), the value in braces (a "}"
// in it doubled) when it holds a character that would end or open a value. False when it
// does not fit.
bool AppendAttribute(char* out, std::size_t size, std::size_t* len, const char* key,
                     const char* value) {
  const bool braces = std::strpbrk(value, ";{}=") != nullptr || value[0] == ' ' ||
                      (value[0] != '\0' && value[std::strlen(value) - 1] == ' ');
  std::size_t n = *len;
  auto put = [&](char c) {
    if (n + 1 >= size) return false;
    out[n++] = c;
    return true;
  };
  for (const char* k = key; *k != '\0'; ++k) {
    if (!put(*k)) return false;
  }
  if (!put('=') || (braces && !put('{'))) return false;
  for (const char* v = value; *v != '\0'; ++v) {
    if (!put(*v) || (braces && *v == '}' && !put('}'))) return false;
  }
  if ((braces && !put('}')) || !put(';')) return false;
  out[n] = '\0';
  *len = n;
  return true;
}

// Overwrites a buffer that held a password, in a way the compiler keeps.
void Wipe(char* buf, std::size_t size) {
  volatile char* p = buf;
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

}  // namespace

bool OdbcConnection::Connect(const char* dsn, const char* user, const char* password,
                             int login_timeout, Fetch fetch) {
  SQLSetConnectAttr(hdbc_, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(login_timeout)), 0);
  SQLRETURN rc;
  if (fetch == Fetch::kAsConfigured) {
    rc = SQLConnect(hdbc_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(dsn)), SQL_NTS,
                    reinterpret_cast<SQLCHAR*>(const_cast<char*>(user)), SQL_NTS,
                    reinterpret_cast<SQLCHAR*>(const_cast<char*>(password)), SQL_NTS);
  } else {
    // psqlODBC's keywords: UseDeclareFetch (B6) says whether SELECTs run through a cursor,
    // Fetch (A7) how many rows each block of the cursor reads, Protocol (A1) with the suffix
    // -1 the rollback of the whole transaction on an error. They override the DSN's.
    char text[512];
    std::size_t len = 0;
    text[0] = '\0';
    const bool fits = AppendAttribute(text, sizeof text, &len, "DSN", dsn) &&
                      AppendAttribute(text, sizeof text, &len, "UID", user) &&
                      AppendAttribute(text, sizeof text, &len, "PWD", password) &&
                      AppendAttribute(text, sizeof text, &len, "Protocol", "7.4-1") &&
                      (fetch == Fetch::kWholeResults
                           ? AppendAttribute(text, sizeof text, &len, "UseDeclareFetch", "0")
                           : AppendAttribute(text, sizeof text, &len, "UseDeclareFetch", "1") &&
                                 AppendAttribute(text, sizeof text, &len, "Fetch", "200"));
    SQLSMALLINT out_len = 0;
    rc = fits ? SQLDriverConnect(hdbc_, nullptr, reinterpret_cast<SQLCHAR*>(text), SQL_NTS, nullptr,
                                 0, &out_len, SQL_DRIVER_NOPROMPT)
              : SQL_ERROR;
    Wipe(text, sizeof text);
  }
  connected_ = DbSucceeded(rc);
  return connected_;
}

void OdbcConnection::Close() {
  for (DbPrepared*& p : prepared_) {
    DbFreePrepared(p);
    p = nullptr;
  }
  if (hdbc_ == SQL_NULL_HDBC) return;
  if (connected_) SQLDisconnect(hdbc_);
  connected_ = false;
  SQLFreeHandle(SQL_HANDLE_DBC, hdbc_);
  hdbc_ = SQL_NULL_HDBC;
}

DbPrepared* OdbcConnection::prepared(int id) const {
  return id >= 0 && id < kMaxPrepared ? prepared_[id] : nullptr;
}

void OdbcConnection::KeepPrepared(int id, DbPrepared* prepared) {
  if (id >= 0 && id < kMaxPrepared) prepared_[id] = prepared;
}

bool AllocateEnvironment(bool log_failures) {
  if (!FreeEnvironment()) return false;
  const char* failed = nullptr;
  if (g_henv.Allocate(&failed)) return true;
  if (log_failures) {
    ServiceLog(std::strcmp(failed, "SQLSetEnvAttr") == 0 ? "!SQLSetEnvAttr(g_henv..."
                                                         : "!SQLAllocHandle(SQL_HANDLE_ENV...");
  }
  return false;
}

bool FreeEnvironment() {
  if (!DisconnectPool()) return false;  // connections of the environment still in use
  if (g_henv.Free()) return true;
  ServiceLog("!SQLFreeHandle(SQL_HANDLE_ENV...: a connection is still open on the environment");
  return false;
}

DbSlot& PoolSlot(int slot) {
  return g_slots[slot];
}

int AcquireSlot() {
  int found = -1;
  {
    MutexLock lock(g_pool_mutex);
    if (!g_pool_open) return -1;
    for (int i = 0; i < kSlotCount && found < 0; ++i) {
      int expected = 1;
      if (g_slots[i].free.compare_exchange_strong(expected, 0)) found = i;
    }
  }
  // The slot is ours now: its data area is cleared outside the lock.
  if (found >= 0) std::memset(g_slots[found].data, 0, sizeof g_slots[found].data);
  if (found >= 0) MetricSlotTaken();
  return found;
}

void ReleaseSlot(int slot) {
  if (slot >= 0 && slot < kSlotCount && g_slots[slot].free.exchange(1) == 0) MetricSlotGiven();
}

bool DbmsIsPostgres(SQLHDBC hdbc) {
  char name[64] = {};
  SQLSMALLINT len = 0;
  return DbSucceeded(SQLGetInfo(hdbc, SQL_DBMS_NAME, name, sizeof name, &len)) &&
         std::strncmp(name, "PostgreSQL", 10) == 0;
}

OdbcConnection* BlockReadingConnection() {
  return g_block_reader.connected() ? &g_block_reader : nullptr;
}

namespace {

// Allocates and connects `connection` with the connection parameters; on failure its cause
// goes to standard error (ReportConnectFailure) and it is closed again.
bool OpenConnection(OdbcConnection& connection, OdbcConnection::Fetch fetch) {
  if (!connection.Allocate(g_henv)) {
    ServiceLog("!SQLAllocHandle(SQL_HANDLE_DBC...");
    return false;
  }
  if (!connection.Connect(g_szDsn, g_szDbUser, g_szDbPassword, DbTimeout(), fetch)) {
    ReportConnectFailure(connection);
    connection.Close();
    return false;
  }
  return true;
}

}  // namespace

bool ConnectPool(bool keep_slot0) {
  {
    MutexLock lock(g_pool_mutex);
    g_pool_open = false;
  }
  if (!FreeConnections()) return false;
  bool postgres = false;
  for (int i = 0; i < kSlotCount; ++i) {
    DbSlot& slot = g_slots[i];
    slot.free.store(1);
    // The connect step clears the first 1024 bytes of each statement buffer (not all 2048)
    // and the whole data area: the size the pool has always cleared.
    std::memset(slot.stmt, 0, 1024);
    std::memset(slot.data, 0, sizeof slot.data);
    // Slot 0 tells the DBMS; on PostgreSQL every slot then reads whole results, whatever the
    // data source says, so that no short lookup runs through a cursor.
    using Fetch = OdbcConnection::Fetch;
    if (!OpenConnection(slot.hdbc, postgres ? Fetch::kWholeResults : Fetch::kAsConfigured)) {
      return false;
    }
    if (i == 0) {
      postgres = DbmsIsPostgres(slot.hdbc);
      g_bDbIsPostgres.store(postgres);
      if (postgres && !OpenConnection(slot.hdbc, Fetch::kWholeResults)) return false;
    }
  }
  if (postgres && !OpenConnection(g_block_reader, OdbcConnection::Fetch::kBlocks)) return false;
  g_connection_lost.store(false);
  MutexLock lock(g_pool_mutex);
  if (keep_slot0) {
    g_slots[0].free.store(0);
    MetricSlotTaken();
  }
  g_pool_open = true;
  return true;
}

bool DisconnectPool() {
  {
    MutexLock lock(g_pool_mutex);
    g_pool_open = false;
  }
  return FreeConnections();
}

bool CheckPool() {
  SlotHold hold;
  return !hold.ok() || ExecuteDirect(hold.slot().hdbc, "SELECT 1");
}

bool IsConnectionLostState(const char* sqlstate) {
  // Class 08: connection exceptions (FreeTDS and psqlODBC report a lost link as 08S01).
  // 57P01-57P03: PostgreSQL ends the session (administrator command, crash of another server
  // process, server starting up); psqlODBC passes these on for the first statement after it.
  return std::strncmp(sqlstate, "08", 2) == 0 || std::strcmp(sqlstate, "57P01") == 0 ||
         std::strcmp(sqlstate, "57P02") == 0 || std::strcmp(sqlstate, "57P03") == 0;
}

void NoteDbConnectionLost(const char* sqlstate, const char* message) {
  if (g_connection_lost.exchange(true)) return;
  ServiceLogf("Database connection lost: [%s] %.300s", sqlstate, message);
}

bool DbConnectionLost() {
  return g_connection_lost.load();
}
