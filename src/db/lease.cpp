#include "db/lease.h"

#include <utility>

#include "db/statement.h"
#include "util/service_log.h"

namespace {

// SQL Server: the lock of the session, taken without waiting; the procedure's result is the
// last column (0 or 1: granted; below 0: not granted).
constexpr char kMssqlAcquire[] =
    "SET NOCOUNT ON; DECLARE @r int; EXEC @r=sp_getapplock @Resource=?,@LockMode='Exclusive',"
    "@LockOwner='Session',@LockTimeout=0; SELECT @r";
constexpr char kMssqlCheck[] =
    "SELECT CASE WHEN APPLOCK_MODE('public',?,'Session')='Exclusive' "
    "THEN 1 ELSE 0 END";
constexpr char kMssqlRelease[] =
    "SET NOCOUNT ON; DECLARE @r int; EXEC @r=sp_releaseapplock @Resource=?,@LockOwner='Session'";

// PostgreSQL: a session-level advisory lock on one 64-bit key (pg_locks shows its high half in
// classid, its low half in objid, and objsubid 1).
constexpr char kPgAcquire[] = "SELECT CASE WHEN pg_try_advisory_lock(?) THEN 1 ELSE 0 END";
constexpr char kPgCheck[] =
    "SELECT count(*) FROM pg_locks WHERE locktype='advisory' AND pid=pg_backend_pid() AND "
    "granted AND objsubid=1 AND ((classid::bigint<<32)|objid::bigint)=?";
constexpr char kPgRelease[] = "SELECT pg_advisory_unlock(?)";

// Is the lock free, without taking it: no granted lock on the key by any session.
constexpr char kMssqlFree[] = "SELECT APPLOCK_TEST('public',?,'Exclusive','Session')";
constexpr char kPgFree[] =
    "SELECT CASE WHEN count(*)=0 THEN 1 ELSE 0 END FROM pg_locks WHERE locktype='advisory' AND "
    "granted AND objsubid=1 AND ((classid::bigint<<32)|objid::bigint)=?";

}  // namespace

DbLease::DbLease(std::string group) : group_(std::move(group)) {}

DbLease::~DbLease() {
  Release();
}

std::int64_t DbLease::KeyOf(const std::string& group) {
  const std::uint64_t hash = Fnv1a64(group.data(), group.size());
  return static_cast<std::int64_t>(hash & 0x7fffffffffffffffull);
}

bool DbLease::Connect() {
  if (connection_.connected()) return true;
  const char* failed = nullptr;
  if (environment_.handle() == SQL_NULL_HENV && !environment_.Allocate(&failed)) return false;
  if (!connection_.Allocate(environment_)) return false;
  if (!connection_.Connect(g_szDsn, g_szDbUser, g_szDbPassword, DbTimeout())) {
    connection_.Close();
    return false;
  }
  postgres_ = DbmsIsPostgres(connection_);
  return true;
}

void DbLease::Close() {
  held_ = false;
  connection_.Close();
}

namespace {

// Runs a query of the lease with the group (or its key) bound and reads the first column of
// the first result that has columns into *value. False when the statement failed or gave no
// row.
bool LeaseQuery(SQLHDBC hdbc, const char* text, bool postgres, const std::string& group,
                long* value, DbDiagnostic* failure = nullptr) {
  DbStatement st(hdbc);
  auto fail = [&st, failure] {
    if (failure != nullptr) *failure = st.diagnostic();
    return false;
  };
  st.set_marks_connection_lost(false);  // the pool's connections are not concerned
  const bool bound =
      postgres ? st.BindParamInt64(1, DbLease::KeyOf(group)) : st.BindParamText(1, group.c_str());
  if (!st.ok() || !bound || !st.Execute(text)) return fail();
  do {
    SQLSMALLINT columns = 0;
    if (SQL_SUCCEEDED(SQLNumResultCols(st.handle(), &columns)) && columns > 0) {
      char text_value[24] = "";
      if (!st.BindText(1, text_value, sizeof text_value) || st.Fetch() != FetchResult::kRow) {
        return fail();
      }
      *value = std::strtol(text_value, nullptr, 10);
      return true;
    }
  } while (SQL_SUCCEEDED(SQLMoreResults(st.handle())));
  return fail();
}

}  // namespace

int DbLease::Probe(SQLHDBC hdbc, bool postgres, const std::string& group, DbDiagnostic* failure) {
  long r = 0;
  if (!LeaseQuery(hdbc, postgres ? kPgFree : kMssqlFree, postgres, group, &r, failure)) return -1;
  return r == 1 ? 1 : 0;
}

bool DbLease::TryAcquire() {
  if (held_) return Check();
  if (!Connect()) return false;
  long r = 0;
  if (!LeaseQuery(connection_, postgres_ ? kPgAcquire : kMssqlAcquire, postgres_, group_, &r)) {
    Close();
    return false;
  }
  // pg_try_advisory_lock: 1 taken, 0 held elsewhere. sp_getapplock: 0 or 1 granted, -1 held
  // elsewhere (the time-out of 0), below that refused.
  held_ = postgres_ ? r == 1 : r >= 0;
  return held_;
}

bool DbLease::Check() {
  if (!held_ || !connection_.connected()) {
    held_ = false;
    return false;
  }
  long r = 0;
  if (!LeaseQuery(connection_, postgres_ ? kPgCheck : kMssqlCheck, postgres_, group_, &r) ||
      r != 1) {
    ServiceLogf("Lease of standby group \"%s\" is no longer held", group_.c_str());
    Close();
    return false;
  }
  return true;
}

void DbLease::Release() {
  long ignored = 0;
  if (held_ && connection_.connected()) {
    LeaseQuery(connection_, postgres_ ? kPgRelease : kMssqlRelease, postgres_, group_, &ignored);
  }
  Close();
}
