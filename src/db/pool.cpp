#include "db/pool.h"

#include <cstring>
#include <mutex>

#include "service/service_log.h"

SQLHENV g_henv = SQL_NULL_HENV;
char g_szDsn[32] = "kodra";
char g_szDbUser[32] = "sa";
char g_szDbPassword[32] = "";
std::atomic<bool> g_bDbIsPostgres{false};

namespace {

DbSlot g_slots[kSlotCount];

// The pool lock: guards the scan for a free slot. Closed (g_pool_open false) until the pool
// has been connected; AcquireSlot on a closed pool has nothing to hand out and returns -1.
std::mutex g_pool_mutex;
bool g_pool_open = false;  // guarded by g_pool_mutex

bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

void FreeConnections() {
  for (DbSlot& slot : g_slots) {
    slot.free.store(0);
    if (slot.hdbc != SQL_NULL_HDBC) {
      SQLDisconnect(slot.hdbc);
      SQLFreeHandle(SQL_HANDLE_DBC, slot.hdbc);
      slot.hdbc = SQL_NULL_HDBC;
    }
  }
}

}  // namespace

bool AllocateEnvironment(bool log_failures) {
  FreeEnvironment();
  if (!Succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &g_henv))) {
    g_henv = SQL_NULL_HENV;
    if (log_failures) ServiceLog("!SQLAllocHandle(SQL_HANDLE_ENV...");
    return false;
  }
  if (!Succeeded(SQLSetEnvAttr(g_henv, SQL_ATTR_ODBC_VERSION,
                               reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    if (log_failures) ServiceLog("!SQLSetEnvAttr(g_henv...");
    SQLFreeHandle(SQL_HANDLE_ENV, g_henv);
    g_henv = SQL_NULL_HENV;
    return false;
  }
  return true;
}

void FreeEnvironment() {
  DisconnectPool();
  if (g_henv != SQL_NULL_HENV) {
    SQLFreeHandle(SQL_HANDLE_ENV, g_henv);
    g_henv = SQL_NULL_HENV;
  }
}

DbSlot& PoolSlot(int slot) { return g_slots[slot]; }

int AcquireSlot() {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  if (!g_pool_open) return -1;
  for (int i = 0; i < kSlotCount; ++i) {
    int expected = 1;
    if (g_slots[i].free.compare_exchange_strong(expected, 0)) {
      std::memset(g_slots[i].data, 0, sizeof g_slots[i].data);
      return i;
    }
  }
  return -1;
}

void ReleaseSlot(int slot) {
  if (slot >= 0 && slot < kSlotCount) g_slots[slot].free.store(1);
}

bool ConnectPool() {
  {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    g_pool_open = false;
  }
  FreeConnections();
  for (int i = 0; i < kSlotCount; ++i) {
    DbSlot& slot = g_slots[i];
    slot.free.store(1);
    std::memset(slot.stmt, 0, 1024);
    std::memset(slot.data, 0, sizeof slot.data);
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_DBC, g_henv, &slot.hdbc))) {
      slot.hdbc = SQL_NULL_HDBC;
      ServiceLog("!SQLAllocHandle(SQL_HANDLE_DBC...");
      return false;
    }
    SQLSetConnectAttr(slot.hdbc, SQL_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(20), 0);
    SQLRETURN rc = SQLConnect(slot.hdbc, reinterpret_cast<SQLCHAR*>(g_szDsn), SQL_NTS,
                              reinterpret_cast<SQLCHAR*>(g_szDbUser), SQL_NTS,
                              reinterpret_cast<SQLCHAR*>(g_szDbPassword), SQL_NTS);
    if (!Succeeded(rc)) {
      SQLFreeHandle(SQL_HANDLE_DBC, slot.hdbc);
      slot.hdbc = SQL_NULL_HDBC;
      return false;
    }
    if (i == 0) {
      char name[64] = {};
      SQLSMALLINT len = 0;
      if (Succeeded(SQLGetInfo(slot.hdbc, SQL_DBMS_NAME, name, sizeof name, &len))) {
        g_bDbIsPostgres.store(std::strncmp(name, "PostgreSQL", 10) == 0);
      }
    }
  }
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  g_pool_open = true;
  return true;
}

void DisconnectPool() {
  {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    g_pool_open = false;
  }
  FreeConnections();
}
