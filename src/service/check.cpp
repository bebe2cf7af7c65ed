// The configuration check. Design: one ODBC connection of its own (never the pool), statements
// that only read (zero-row reads of every column list the server uses, catalogue reads for the
// procedures, the settings rows), the notice jobs' own template rules and text builders on a
// sample row, and with --check=gateway the link's own frames over the one connect routine. The
// service log is pointed at /dev/null first, so that nothing a called routine logs lands
// anywhere.
#include "service/check.h"

#include <fcntl.h>
#include <pwd.h>
#include <sql.h>
#include <sqlext.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "db/lease.h"
#include "db/pool.h"
#include "db/settings.h"
#include "db/statement.h"
#include "gateway/frames.h"
#include "gateway/queue_hours.h"
#include "http/socket.h"
#include "httpsms/sms_interface.h"
#include "notice/notice_jobs.h"
#include "notice/notice_row.h"
#include "service/instance_lock.h"
#include "service/registry.h"
#include "util/encoding.h"
#include "util/gbktext.h"
#include "util/service_log.h"

namespace {

// Every table the server reads or writes, with the columns it names (statement texts of
// src/db, src/notice, src/gateway and src/inbound). "check_detail" takes the detail suffix.
struct TableColumns {
  // Bare table name; CheckTables puts "kodra.dbo." in front of it.
  const char* table;
  // Names separated by single commas without spaces: CheckTables puts the whole text into one
  // SELECT, and splits it at the commas only when that SELECT fails.
  const char* columns;
};
constexpr TableColumns kTables[] = {
    {"client_rec",
     "irid,icid,cnum,cdes,creceiver,dadate,csign,csmsnumber,cserviceno,ddate,nstate,crsms,ndays,"
     "npayway,famount,fgoods,dsenddate,csender,cgoods,iitem,csphone,cbearer,iquantity,ctransnote,"
     "cemskind,dsysdate,cawb,creserve"},
    {"client_arc", "icid,cunitname,caccount,cwechat"},
    {"check_detail", "irid,npos,cdate,cplace,cinfo"},
    {"client_rec_pack", "cawb,cflightno,nstate"},
    {"client_rec_weight", "cno,ddate"},
    {"rec_trans", "iid,biid,icid,cf_num,drdate,irid"},
    {"ems_kind", "cemskind,nsmdays,nsmsign,nsmerror,nsmsend,nsmtake"},
    {"man_main", "mcname,mcsmphone"},
    {"sys_phone_rec",
     "piid,cnum,cdes,csmsnumber,cdman,cbearer,cref,ddate,dmdate,dtdate,dsdate,csign,npub,iidref,"
     "cmemo"},
    {"sms_notice", "siid,irid,icid,ntype,nstate,iitem,ddate,cdes,ctext"},
    {"sms_set", "iid,cvalue"},
    {"sys_dict", "dcname,dcvalue"},
    {"file_share", "iid,ngrade,ckind,cfilename,ilen,vdata"},
};
constexpr const char* kProcedures[] = {"cp_sms_receive_add", "cp_sms_trans_set", "cp_sms_send_add",
                                       "cp_phone_memory_update"};
// The rights the server uses: INSERT on the notice table, UPDATE on the columns it writes,
// EXECUTE on the procedures (column empty: the table or procedure as a whole).
struct Right {
  const char* privilege;  // INSERT, UPDATE, EXECUTE
  const char* object;     // table or procedure in kodra.dbo
  const char* column;
};
constexpr Right kRights[] = {
    {"INSERT", "sms_notice", ""},          {"UPDATE", "sms_notice", "nstate"},
    {"UPDATE", "client_rec", "dadate"},    {"UPDATE", "client_rec", "csign"},
    {"UPDATE", "client_rec", "nstate"},    {"UPDATE", "client_rec", "creserve"},
    {"UPDATE", "sys_phone_rec", "cnum"},   {"UPDATE", "sys_phone_rec", "csign"},
    {"UPDATE", "sys_phone_rec", "dtdate"}, {"UPDATE", "sys_phone_rec", "dsdate"},
    {"UPDATE", "sys_phone_rec", "npub"},   {"UPDATE", "sys_phone_rec", "cmemo"},
    {"EXECUTE", "cp_sms_receive_add", ""}, {"EXECUTE", "cp_sms_trans_set", ""},
    {"EXECUTE", "cp_sms_send_add", ""},    {"EXECUTE", "cp_phone_memory_update", ""},
};
constexpr const char* kRegistryItems[][2] = {{"Item0", "gateway identity"},
                                             {"Item1", "data source"},
                                             {"Item2", "database password"},
                                             {"Item5", "database user"}};
// Used as the connect, send and receive limit of the gateway login, and divided by 1000 for the
// "within 10 s" of its failure text.
constexpr int kGatewayWaitMs = 10000;

class Report {
 public:
  explicit Report(std::FILE* out) : out_(out) {}
  void Ok(const std::string& item, const std::string& detail = std::string()) {
    std::fprintf(out_, "%s: ok%s%s%s\n", item.c_str(), detail.empty() ? "" : " (", detail.c_str(),
                 detail.empty() ? "" : ")");
    std::fflush(out_);
  }
  void Fail(const std::string& item, const std::string& cause) {
    std::fprintf(out_, "%s: FAIL: %s\n", item.c_str(), cause.c_str());
    std::fflush(out_);
    failed_ = true;
  }
  // An item that could not be looked at because an earlier one failed.
  void NotChecked(const std::string& item, const std::string& why) {
    std::fprintf(out_, "%s: not checked (%s)\n", item.c_str(), why.c_str());
    std::fflush(out_);
  }
  bool failed() const { return failed_; }

 private:
  std::FILE* out_;
  bool failed_ = false;
};

// Stored settings and templates are GBK bytes while the report is UTF-8, so such texts pass
// through here before they are printed.
std::string Utf8Of(const char* gbk) {
  char buf[1024];
  GbkToUtf8(gbk, buf, sizeof buf);
  return buf;
}

std::string DiagText(const DbDiagnostic& d) {
  return std::string("SQLSTATE ") + d.sqlstate + ": " + d.message;
}

// The one connection of the check, outside the pool: its statements are DbStatements (the
// server's query time-out, the one TOP rewrite, the driver's diagnostics) that never mark the
// pool's connection as lost.
struct Database {
  OdbcEnvironment env;
  OdbcConnection conn;
  // Set by CheckDataSource once connected. Read uses it to choose the row-limit form and
  // CheckStandby to choose the lock query, so both need it set beforehand.
  bool postgres = false;

  // Runs `text` and reads the first column of the first row as text (at most `size` - 1 bytes,
  // as the server's field of that size holds it) into `value` (may be null: only runs it).
  // Returns 1 with a row, 0 without, -1 on failure (`error` then holds the driver's diagnostic).
  int Read(const char* text, std::string* value, std::string* error, std::size_t size = 8192) {
    DbStatement st(conn);
    st.set_marks_connection_lost(false);
    if (!st.ok() || !st.Execute(text)) {
      *error = DiagText(st.diagnostic());
      return -1;
    }
    if (value == nullptr) return 0;
    std::vector<char> buf(size);
    if (!st.BindText(1, buf.data(), buf.size())) {
      *error = DiagText(st.diagnostic());
      return -1;
    }
    switch (st.Fetch()) {
      case FetchResult::kRow:
        value->assign(buf.data());
        return 1;
      case FetchResult::kNoData:
        return 0;
      case FetchResult::kError:
        break;
    }
    *error = DiagText(st.diagnostic());
    return -1;
  }
  std::string Info(SQLUSMALLINT what) {
    char buf[256] = {};
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLGetInfo(conn.handle(), what, buf, sizeof buf, &len))) return "?";
    return buf;
  }
};

// Two outcomes are kept apart: `ok` tells whether `config` can be used for the following steps,
// the report whether the item passed. A warning fails the item but leaves `ok` true, so the
// database is still checked.
void CheckRegistry(const ProgramOptions& o, Report& r, RegistryConfig* config, bool* ok) {
  std::string item = "registry " + o.registry;
  RegKey key(o.registry);
  if (key.Open(kRegistryKeyName, /*read_only=*/true) != 0) {
    r.Fail(item, key.error() + " (write it with kodra-reg set, or name it with --registry)");
    *ok = false;
    return;
  }
  // The names are read separately because the loaded configuration does not show here whether a
  // value was stored or is a default.
  std::vector<std::string> names = key.ValueNames();
  key.Close();
  std::string error;
  std::vector<std::string> warnings;
  if (!LoadRegistryConfig(o.registry, o.masks, config, &error, &warnings)) {
    r.Fail(item, error);
    *ok = false;
    return;
  }
  std::string set, defaulted;
  for (const auto& it : kRegistryItems) {
    bool present = false;
    // Names are compared without regard to case, so "item1" counts as Item1 being set.
    for (const auto& n : names) present = present || strcasecmp(n.c_str(), it[0]) == 0;
    std::string& list = present ? set : defaulted;
    if (!list.empty()) list += ", ";
    list += std::string(it[0]) + " " + it[1];
  }
  *ok = true;
  if (!warnings.empty()) {
    r.Fail(item, warnings.front());
    return;
  }
  r.Ok(item, "set: " + (set.empty() ? std::string("none") : set) +
                 "; default: " + (defaulted.empty() ? std::string("none") : defaulted));
}

// A zone given with --time-zone was checked and applied by the option parse (a name without a
// zone file is refused there); TZ from the environment is checked here by the same rule.
void CheckTime(const ProgramOptions& o, Report& r) {
  std::string zone = o.time_zone;
  if (zone.empty()) {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr && *tz != '\0' && !TzNamesAZone(tz)) {
      r.Fail("time zone", std::string("TZ=") + tz + " names no zone file under " +
                              TimeZoneDirectory() +
                              " (and is no POSIX rule such as CST-8): day and night would be "
                              "reckoned in UTC; set TZ to an IANA name such as Asia/Shanghai, "
                              "or use --time-zone");
      return;
    }
    zone = tz != nullptr && *tz != '\0' ? std::string("TZ=") + tz : "the system's, /etc/localtime";
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %Z (UTC%z)", &local);
  bool day = QueueSendsAtHour(local.tm_hour);
  r.Ok("time zone", zone + ", local time " + when + ", the queue is in its " +
                        (day ? "day step (sends notices)" : "night step (polls only)"));
}

std::string UserName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "uid " + std::to_string(::geteuid());
}

// Why `path` cannot be opened for appending by this process's user; empty when it can. Nothing
// is created or changed: an existing file is opened without O_CREAT and closed at once; for a
// missing one its folder must let this user create it.
std::string AppendFailure(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return "";
  }
  const int err = errno;
  if (err != ENOENT) {
    std::string cause = std::strerror(err);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      const passwd* owner = ::getpwuid(st.st_uid);
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      cause += std::string(" (owner ") +
               (owner != nullptr ? owner->pw_name : std::to_string(st.st_uid)) + ", mode " + mode +
               ")";
    }
    return cause;
  }
  const std::size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return "";
  const int dir_err = errno;
  // A folder under /run that is not there yet is made by systemd when the service starts
  // (RuntimeDirectory=), for the service's user.
  if (dir_err == ENOENT && dir.rfind("/run/", 0) == 0) return "";
  return "it does not exist, and its folder " + dir + " does not let this user create it (" +
         std::strerror(dir_err) + ")";
}

// The service log and the instance lock file: the server opens both for appending at start
// and exits when it cannot.
void CheckFiles(const ProgramOptions& o, Report& r) {
  struct {
    const char* what;
    std::string path;
  } files[] = {{"log file", o.log}, {"lock file", InstanceLockPath(o.registry, o.lock_file)}};
  for (const auto& f : files) {
    const std::string item = std::string(f.what) + " " + f.path;
    if (f.path == "-") {
      r.Ok(item, "standard output");
      continue;
    }
    const std::string failure = AppendFailure(f.path);
    struct stat st {};
    const std::size_t slash = f.path.rfind('/');
    if (failure.empty() && slash != std::string::npos && slash > 0 &&
        ::stat(f.path.substr(0, slash).c_str(), &st) != 0) {
      r.Ok(item, "its folder is made when the service starts (RuntimeDirectory=)");
      continue;
    }
    if (failure.empty()) {
      r.Ok(item, "user " + UserName() + " can open it for appending");
      continue;
    }
    r.Fail(item, "user " + UserName() + " cannot open it for appending: " + failure +
                     ": run the check as the service user (runuser -u kodra -- kodra-smsd "
                     "--check), and let that user write the file (chown)");
  }
}

// The server running beside the check on this machine, seen in its lock file and the kernel's
// lock table: nothing is locked or written.
// Returns whether a server holds the lock, with `*who` naming it.
bool CheckLockHolder(const ProgramOptions& o, Report& r, std::string* who) {
  std::string path = InstanceLockPath(o.registry, o.lock_file);
  InstanceLockHolder holder;
  if (!FindInstanceLockHolder(path, &holder)) {
    r.Ok("server on this machine", "no server holds the lock file " + path);
    return false;
  }
  std::string detail = "process " + std::to_string(holder.pid) + " holds the lock file " + path;
  if (!holder.role.empty()) detail += ", " + holder.role;
  r.Ok("server on this machine", detail);
  *who = detail;
  return true;
}

// The ODBC files unixODBC reads to find a DSN that exist (or are named by ODBCINI) but cannot be
// read by this user: unixODBC ignores such a file without a word. Empty when there is none.
std::string UnreadableOdbcFiles() {
  struct File {
    std::string path;
    const char* named_by;
  };
  std::vector<File> files;
  const char* ini = std::getenv("ODBCINI");
  const char* home = std::getenv("HOME");
  if (ini != nullptr && *ini != '\0') {
    files.push_back({ini, "ODBCINI"});
  } else if (home != nullptr && *home != '\0') {
    files.push_back({std::string(home) + "/.odbc.ini", nullptr});
  }
  const char* sys = std::getenv("ODBCSYSINI");
  const bool sys_set = sys != nullptr && *sys != '\0';
  const std::string dir = sys_set ? sys : "/etc";
  files.push_back({dir + "/odbc.ini", sys_set ? "ODBCSYSINI" : nullptr});
  files.push_back({dir + "/odbcinst.ini", sys_set ? "ODBCSYSINI" : nullptr});
  std::string list;
  for (const File& f : files) {
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    if (errno == ENOENT && (f.named_by == nullptr || std::strcmp(f.named_by, "ODBCINI") != 0)) {
      continue;
    }
    if (!list.empty()) list += ", ";
    list += f.path + (f.named_by != nullptr ? std::string(" (from ") + f.named_by + ")" : "") +
            ": " + std::strerror(errno);
  }
  return list;
}

bool CheckDataSource(const ProgramOptions& o, const RegistryConfig& c, Report& r, Database* db) {
  std::string item = "data source " + c.dsn;
  const char* failed_call = nullptr;
  if (!db->env.Allocate(&failed_call)) {
    r.Fail(item, "the ODBC environment is not available (is unixODBC installed?)");
    return false;
  }
  if (!db->conn.Allocate(db->env)) {
    r.Fail(item, "no ODBC connection handle: " +
                     DiagText(ReadDiagnostic(SQL_HANDLE_ENV, db->env.handle())));
    return false;
  }
  SetDbTimeout(o.db_timeout_s);
  if (!db->conn.Connect(c.dsn.c_str(), c.db_user.c_str(), c.db_password.c_str(), o.db_timeout_s)) {
    const DbDiagnostic d = ReadDiagnostic(SQL_HANDLE_DBC, db->conn.handle());
    const std::string state = d.sqlstate;
    const std::string diag = DiagText(d);
    std::string hint;
    const std::string unreadable = UnreadableOdbcFiles();
    if (!unreadable.empty()) {
      hint = " (this user cannot read the ODBC file " + unreadable +
             ", and unixODBC ignores such a file: make it readable by this user, for example "
             "an ODBCSYSINI folder with odbc.ini and odbcinst.ini readable by the service "
             "user)";
    } else if (state == "IM002") {
      hint = " (no data source of that name: check odbc.ini, ODBCINI, and Item1)";
    } else if (state == "28000" || diag.find("password") != std::string::npos ||
               diag.find("Login failed") != std::string::npos) {
      hint = " (check the user Item5 and the password Item2 with kodra-reg)";
    } else if (state.rfind("08", 0) == 0) {
      hint = " (the database server cannot be reached: check the host and port of the DSN)";
    }
    r.Fail(item, diag + hint);
    return false;
  }
  // Ask for a read-only session where the driver supports it; the check writes nothing anyway.
  SQLSetConnectAttr(db->conn.handle(), SQL_ATTR_ACCESS_MODE, (SQLPOINTER)SQL_MODE_READ_ONLY, 0);
  std::string dbms = db->Info(SQL_DBMS_NAME);
  db->postgres = DbmsIsPostgres(db->conn);
  // The one DBMS test picks the dialect of every DbStatement of this process.
  g_bDbIsPostgres.store(db->postgres);
  r.Ok(item, "driver " + db->Info(SQL_DRIVER_NAME) + " " + db->Info(SQL_DRIVER_VER) + ", DBMS " +
                 dbms + " " + db->Info(SQL_DBMS_VER) + ", user " + db->Info(SQL_USER_NAME));
  return true;
}

// Works from cheap to exact: all columns in one zero-row SELECT, then the table alone, then column
// by column. The later stages run only after a failure, and their purpose is to name the cause;
// each table gives one report line whatever happens.
void CheckTables(Database& db, const std::string& detail_suffix, Report& r) {
  for (const TableColumns& t : kTables) {
    std::string table = t.table;
    // With the suffix "_en" the table read and reported is check_detail_en; the column list stays
    // the same.
    if (table == "check_detail") table += detail_suffix;
    std::string item = "table kodra.dbo." + table;
    std::string error;
    std::string all = std::string("SELECT TOP 0 ") + t.columns + " FROM kodra.dbo." + table;
    if (db.Read(all.c_str(), nullptr, &error) == 0) {
      r.Ok(item, t.columns);
      continue;
    }
    // Selects a constant and names no column, so a failure here points at the table or the right
    // to read it, and the column loop would only repeat the same error.
    std::string probe = "SELECT TOP 0 1 FROM kodra.dbo." + table;
    std::string table_error;
    if (db.Read(probe.c_str(), nullptr, &table_error) != 0) {
      r.Fail(item, "the table is missing or cannot be read: " + table_error);
      continue;
    }
    std::string missing;
    std::string first_error;
    std::string columns = t.columns;
    std::size_t start = 0;
    // For "iid,cvalue" the first comma is at 3, giving "iid" and start 4; the next search finds no
    // comma, so the rest, "cvalue", is tried and the loop ends.
    while (start <= columns.size()) {
      std::size_t comma = columns.find(',', start);
      std::string column =
          columns.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      std::string one = "SELECT TOP 0 " + column + " FROM kodra.dbo." + table;
      std::string column_error;
      // A failed SELECT does not stop the loop, so the report can name every column that is
      // missing, with the driver's text for the first one.
      if (db.Read(one.c_str(), nullptr, &column_error) != 0) {
        missing += (missing.empty() ? "" : ", ") + column;
        if (first_error.empty()) first_error = column_error;
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // If each column can be read alone although the full list failed, there is nothing to name:
    // the line then shows "?" and the error of the full SELECT.
    r.Fail(item, "missing or unreadable column(s) " + (missing.empty() ? "?" : missing) + ": " +
                     (first_error.empty() ? error : first_error));
  }
}

void CheckProcedures(Database& db, Report& r) {
  for (const char* p : kProcedures) {
    std::string item = std::string("procedure kodra.dbo.") + p;
    std::string q = std::string(
                        "SELECT ROUTINE_NAME FROM kodra.INFORMATION_SCHEMA.ROUTINES WHERE "
                        "ROUTINE_SCHEMA='dbo' AND ROUTINE_NAME='") +
                    p + "'";
    std::string value, error;
    // Told apart by the result: 1 is a listed procedure, 0 an empty catalogue answer, and -1 a
    // failed query, which says nothing about whether the procedure exists.
    int found = db.Read(q.c_str(), &value, &error);
    if (found == 1) {
      r.Ok(item);
    } else if (found == 0) {
      r.Fail(item, "not in the catalogue (create it from the database scripts)");
    } else {
      r.Fail(item, "the catalogue cannot be read: " + error);
    }
  }
}

// The statement that tells whether this login holds `right`: 1 yes, 0 no, no row or an empty
// value when the table, column or procedure does not exist (its own line says so). The one
// DBMS test picks HAS_PERMS_BY_NAME (SQL Server) or the privilege functions of PostgreSQL.
std::string RightQuery(const Right& right, bool postgres) {
  const std::string object = right.object;
  const std::string privilege = right.privilege;
  const std::string column = right.column;
  if (!postgres) {
    return "SELECT HAS_PERMS_BY_NAME('kodra.dbo." + object + "','OBJECT','" + privilege + "'" +
           (column.empty() ? std::string() : ",'" + column + "','COLUMN'") + ")";
  }
  if (privilege == "EXECUTE") {
    return "SELECT CASE WHEN bool_and(has_function_privilege(p.oid,'EXECUTE')) THEN 1 ELSE 0 END "
           "FROM pg_proc p JOIN pg_namespace n ON n.oid=p.pronamespace WHERE n.nspname='dbo' AND "
           "p.proname='" +
           object + "' HAVING count(*)>0";
  }
  if (column.empty()) {
    return "SELECT CASE WHEN has_table_privilege(c.oid,'" + privilege +
           "') THEN 1 ELSE 0 END FROM pg_class c WHERE c.oid=to_regclass('dbo." + object + "')";
  }
  return "SELECT CASE WHEN has_column_privilege(a.attrelid,a.attnum,'" + privilege +
         "') THEN 1 ELSE 0 END FROM pg_attribute a WHERE a.attrelid=to_regclass('dbo." + object +
         "') AND a.attname='" + column + "' AND NOT a.attisdropped";
}

// The rights of the login on what the server writes and calls.
void CheckRights(Database& db, Report& r) {
  const char* item = "database rights";
  std::string lacking, missing;
  for (const Right& right : kRights) {
    std::string name = std::string(right.privilege) + " on kodra.dbo." + right.object;
    if (right.column[0] != '\0') name += "(" + std::string(right.column) + ")";
    std::string value, error;
    const int found = db.Read(RightQuery(right, db.postgres).c_str(), &value, &error, 16);
    if (found < 0) {
      r.Fail(item, "the rights cannot be looked at: " + error);
      return;
    }
    if (found == 1 && value == "1") continue;
    std::string& list = found == 1 && value == "0" ? lacking : missing;
    list += (list.empty() ? "" : ", ") + name;
  }
  const std::string user = db.Info(SQL_USER_NAME);
  if (!lacking.empty()) {
    r.Fail(item, "the login " + user + " lacks " + lacking +
                     ": grant them (GRANT INSERT, UPDATE or EXECUTE ON the object TO the login; "
                     "sql-server-prerequisites.sql does it all)");
    return;
  }
  std::string detail = "the login " + user +
                       " may insert notices, update the columns the server writes and execute "
                       "the procedures";
  if (!missing.empty()) detail += "; not checked, as they do not exist: " + missing;
  r.Ok(item, detail);
}

// The items that need the database, when it cannot be used: each says why it was not checked.
void DatabaseItemsNotChecked(const ProgramOptions& o, Report& r, const std::string& why) {
  if (!o.standby_group.empty()) r.NotChecked("standby group " + o.standby_group, why);
  for (const TableColumns& t : kTables)
    r.NotChecked(std::string("table kodra.dbo.") + t.table, why);
  for (const char* p : kProcedures) r.NotChecked(std::string("procedure kodra.dbo.") + p, why);
  r.NotChecked("database rights", why);
  r.NotChecked("gateway settings (sms_set row 0)", why);
  r.NotChecked("http interface", why);
  int count = 0;
  const NoticeJob* const* jobs = NoticeJobTables(&count);
  for (int i = 0; i < count; ++i) {
    r.NotChecked(std::string("template ") + TemplateOfJob(*jobs[i]).name, why);
  }
  if (o.check_gateway) r.NotChecked("gateway login", why);
}

// Whether the standby pair's lock is free, looked at as the lease does, without taking it.
void CheckStandby(Database& db, const std::string& group, Report& r) {
  std::string item = "standby group " + group;
  DbDiagnostic failure;
  const int free = DbLease::Probe(db.conn, db.postgres, group, &failure);
  if (free < 0) {
    r.Fail(item, "the lease cannot be looked at: " + DiagText(failure));
    return;
  }
  r.Ok(item, free == 1 ? "the lease is free: this server would become active"
                       : "the lease is held by another server: this server would be standby");
}

struct GatewayRow {
  bool read = false;                // the row could be read (it may still be missing)
  bool interface_selected = false;  // the account names the HTTP SMS interface
  std::string account, host;
};

// Reads row 0 of sms_set and takes it apart with start-up's own rule.
bool CheckGatewayRow(Database& db, const ProgramOptions& o, Report& r, GatewayRow* g) {
  std::string value, error;
  int found = db.Read("SELECT cvalue FROM kodra.dbo.sms_set WHERE iid=0", &value, &error, 512);
  const char* item = "gateway settings (sms_set row 0)";
  if (found < 0) {
    r.Fail(item, error);
    return false;
  }
  g->read = true;
  if (found == 0) {
    r.Fail(item, "no row iid=0: the gateway account and host are not set");
    return false;
  }
  char account[sizeof g_szGatewayAccount] = "";
  char host[sizeof g_szGatewayHost] = "";
  ParseGatewayRow(value.c_str(), account, sizeof account, host, sizeof host);
  g->account = account;
  g->host = host;
  g->interface_selected = AccountSelectsSmsInterface(account);
  if (g->interface_selected) {
    r.Ok(item, "account SMS_SET_4S: notices go to the HTTP SMS interface");
    return true;
  }
  if (g->account.empty() || g->host.empty()) {
    r.Fail(item,
           "the value needs the account on its first line and the gateway host on its "
           "second, each ended by a line feed");
    return false;
  }
  // Start-up keeps a carriage return before the line feed as part of the line: a value written
  // with CR LF line ends gives an account and a host that the gateway never knows.
  if (g->account.find('\r') != std::string::npos || g->host.find('\r') != std::string::npos) {
    r.Fail(item,
           "the account or host line ends with a carriage return (the value has CR LF line "
           "ends), which start-up keeps as part of the line: write it with line feeds only");
    return false;
  }
  r.Ok(item, "host " + Utf8Of(g->host.c_str()) + ", port " + std::to_string(o.gateway_port) +
                 ", account " + Utf8Of(g->account.c_str()));
  return true;
}

void CheckHttpInterface(Database& db, const ProgramOptions& o, const GatewayRow& g, Report& r) {
  const char* item = "http interface";
  if (!g.read) {
    r.NotChecked(item, "sms_set row 0 cannot be read");
    return;
  }
  if (!g.interface_selected) {
    r.Ok(item, "not used: notices go to the TCP gateway");
    return;
  }
  static char text[4096];
  DbDiagnostic failure;
  if (!LoadSmsInterfaceText(db.conn, text, &failure)) {
    r.Fail(item, failure.sqlstate[0] != '\0'
                     ? "the settings text SMS_SET_4S.txt cannot be read: " + DiagText(failure)
                     : "the settings text SMS_SET_4S.txt is not stored in kodra.dbo.file_share "
                       "(grade 255), or it is 4094 bytes or longer: no notice can be sent");
    return;
  }
  SetCloudHostSuffix(o.cloud_host_suffix.c_str());
  SmsHttpInterface settings;
  settings.LoadSmsInterfaceSettings(text);
  if (settings.mt_iPlatform != 1) {
    r.Fail(item,
           "the settings text SMS_SET_4S.txt is incomplete (it needs the server address, "
           "the sending interface, the success marker and the sending parameters, and a "
           "port above 0)");
    return;
  }
  const bool cloud = settings.UsesCloudApi();
  r.Ok(item, std::string("platform ") + std::to_string(settings.mt_iPlatform) + ", provider " +
                 (cloud ? "cloud SMS API" : "form post") + ", host " +
                 Utf8Of(settings.mt_szServer) + ", port " + std::to_string(settings.mt_iPort) +
                 (settings.mt_bWeChat != 0 ? ", WeChat channel on" : ""));
}

// Gives the template builders a row with plausible contents, so that they can run without a real
// notice. Clearing it first makes each field not set below zero or an empty string.
void FillSampleRow(NoticeRow* row) {
  std::memset(row, 0, sizeof *row);
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  t.tm_sec = 0;
  const SQL_TIMESTAMP_STRUCT ts = SqlTimestamp(t);
  row->ddate = row->dadate = row->dsenddate = row->drdate = ts;
  row->irid = 1;
  row->icid = 1;
  row->nstate = 4;
  row->npos = 1;
  row->ndays = 2;
  row->iitem = 1;
  row->iquantity = 1;
  row->famount = 12.5;
  row->fgoods = 100;
  // snprintf cuts a text that is too long for its field and always ends it with a zero byte.
  auto set = [](char* field, std::size_t size, const char* text) {
    std::snprintf(field, size, "%s", text);
  };
  set(row->cnum, sizeof row->cnum, "KD1234567890");
  set(row->cdes, sizeof row->cdes, "13800138000");
  set(row->recipient, sizeof row->recipient, "13800138000");
  set(row->creceiver, sizeof row->creceiver, "\xd5\xc5\xc8\xfd");  // a two-character name
  set(row->csign, sizeof row->csign, "\xd5\xc5\xc8\xfd");
  set(row->csender, sizeof row->csender, "\xc0\xee\xcb\xc4");
  set(row->cserviceno, sizeof row->cserviceno, "95000");
  set(row->cunitname, sizeof row->cunitname, "Kodra");
  set(row->caccount, sizeof row->caccount, "kodra");
  set(row->cdate, sizeof row->cdate, "2026-01-01 09:00:00");
  set(row->cplace, sizeof row->cplace, "Shenzhen");
  set(row->cinfo, sizeof row->cinfo, "delayed");
  set(row->cgoods, sizeof row->cgoods, "documents");
  set(row->csphone, sizeof row->csphone, "13900139000");
  set(row->cbearer, sizeof row->cbearer, "\xcd\xf5\xce\xe5");
  set(row->ctransnote, sizeof row->ctransnote, "note");
}

// The "{...}" left in a built text: placeholders the job does not fill.
std::string UnknownPlaceholders(const char* text) {
  std::string found;
  const char* p = text;
  // A plain byte search would not do: the second byte of a GBK character can have the value of '{'
  // or '}'. For "Dear {x}, {y}" the result is "{x}, {y}"; an opening brace without a closing one
  // ends the scan.
  while ((p = FindSingleByteChar(p, '{')) != nullptr) {
    const char* end = FindSingleByteChar(p, '}');
    if (end == nullptr) break;
    std::string name(p, static_cast<std::size_t>(end - p + 1));
    if (!found.empty()) found += ", ";
    found += Utf8Of(name.c_str());
    p = end + 1;
  }
  return found;
}

void CheckTemplates(Database& db, Report& r) {
  int count = 0;
  const NoticeJob* const* jobs = NoticeJobTables(&count);
  NoticeRow row;
  FillSampleRow(&row);
  for (int i = 0; i < count; ++i) {
    const NoticeJobTemplate job = TemplateOfJob(*jobs[i]);
    std::string item = std::string("template ") + job.name;
    std::string value, error;
    int found = db.Read(job.template_query, &value, &error, kStoredTemplateSize);
    if (found < 0) {
      r.Fail(item, error);
      continue;
    }
    const char* chosen =
        ChooseTemplate(job.template_rule, job.default_template, found == 1, value.c_str());
    if (chosen == nullptr) {
      r.Ok(item, "no stored template: the job makes no notices");
      continue;
    }
    const std::string tmpl = chosen;
    const char* source = "stored";
    if (chosen == job.default_template) {
      source = found == 1 ? "built-in (the stored one is 128 bytes or longer)" : "built-in";
    }
    NoticeBuildContext ctx;
    ctx.tmpl = tmpl.c_str();
    ctx.slot_b = nullptr;  // no lookups
    ctx.fill_courier_phone = TemplateWantsCourierPhone(ctx.tmpl);
    char text[kNoticeTextSize];
    int segments = 0;
    if (!job.build(row, ctx, text, sizeof text, &segments)) {
      r.Fail(item, "the text of a sample notice does not fit " + std::to_string(sizeof text) +
                       " bytes: shorten the template");
      continue;
    }
    std::string detail = std::string(source) + ", sample " + std::to_string(std::strlen(text)) +
                         " bytes, " + std::to_string(segments) + " SMS segment" +
                         (segments == 1 ? "" : "s");
    std::string unknown = UnknownPlaceholders(text);
    if (!unknown.empty()) {
      r.Fail(item, "placeholders the job does not know: " + unknown + " (" + detail + ")");
      continue;
    }
    r.Ok(item, detail);
  }
}

// Connect, login and SMS_TERMINATE over the link's own frames and the one connect routine.
void CheckGatewayLogin(const ProgramOptions& o, const RegistryConfig& c, const GatewayRow& g,
                       Report& r) {
  const char* item = "gateway login";
  if (g.interface_selected) {
    r.Ok(item, "not used: notices go to the HTTP SMS interface");
    return;
  }
  char host[32], account[16], identity[16];
  // The copies keep at most 31 bytes of the host and 15 each of the account and identity, plus the
  // terminator; the connection and the login both use these copies.
  std::snprintf(host, sizeof host, "%s", g.host.c_str());
  std::snprintf(account, sizeof account, "%s", g.account.c_str());
  std::snprintf(identity, sizeof identity, "%s", c.gateway_id.c_str());
  kodra_http::ConnectLimits limits;
  limits.connect_timeout_ms = kGatewayWaitMs;
  limits.send_timeout_ms = kGatewayWaitMs;
  limits.receive_timeout_ms = kGatewayWaitMs;
  kodra_http::Socket socket;
  int cause = 0;
  int rc = kodra_http::TcpConnect(host, o.gateway_port, limits, &socket, &cause);
  std::string where = std::string(host) + ":" + std::to_string(o.gateway_port);
  if (rc != 0) {
    r.Fail(item, "cannot connect to " + where + ": " + kodra_http::ConnectCauseText(rc, cause) +
                     " (check the host in sms_set row 0, --gateway-port and the firewall)");
    return;
  }
  unsigned char login[kConnectSize];
  if (BuildConnect(login, 1, account, host, identity,
                   static_cast<std::uint32_t>(std::time(nullptr))) != kConnectSize ||
      !kodra_http::SendAll(socket.fd(), reinterpret_cast<const char*>(login), kConnectSize)) {
    r.Fail(item, "the login could not be sent to " + where + ": " + std::strerror(errno));
    return;
  }
  unsigned char answer[kConnectRespSize] = {};
  int got = 0;
  // TCP may deliver the answer in pieces, so reading goes on until it is complete. A closed
  // connection, an error or a timeout ends the loop early and leaves got below kConnectRespSize.
  while (got < kConnectRespSize) {
    ssize_t n =
        ::recv(socket.fd(), answer + got, static_cast<std::size_t>(kConnectRespSize - got), 0);
    if (n <= 0) break;
    got += static_cast<int>(n);
  }
  bool accepted = LoginAccepted(answer, got);
  unsigned char terminate[kTerminateSize];
  BuildTerminate(terminate, 2);
  // Sent after a refusal or a missing answer as well. The result is ignored because the verdict is
  // already in `accepted`, and the socket is closed next in any case.
  kodra_http::SendAll(socket.fd(), reinterpret_cast<const char*>(terminate), kTerminateSize);
  socket.Close();
  if (accepted) {
    r.Ok(item, "logged in to " + where + " as " + Utf8Of(account) + ", then SMS_TERMINATE");
  } else if (got < kConnectRespSize) {
    r.Fail(item, "no login answer from " + where + " within " +
                     std::to_string(kGatewayWaitMs / 1000) + " s (is it the SMS gateway?)");
  } else {
    r.Fail(item, "the gateway at " + where + " refused the login (status " +
                     std::to_string(answer[12]) +
                     "): check the account in sms_set row 0 and the identity Item0");
  }
}

}  // namespace

int RunConfigurationCheck(const ProgramOptions& options, std::FILE* out) {
  // Whatever a called routine logs goes nowhere.
  SetServiceLogPath("/dev/null");
  SetServiceLogEcho(false);
  Report r(out);

  RegistryConfig config;
  bool registry_ok = false;
  CheckRegistry(options, r, &config, &registry_ok);
  CheckTime(options, r);
  std::string lock_holder;
  const bool server_running = CheckLockHolder(options, r, &lock_holder);
  CheckFiles(options, r);
  if (!registry_ok) {
    r.Fail("data source", "not checked: the registry file cannot be read");
    DatabaseItemsNotChecked(options, r, "the registry file cannot be read");
    return 1;
  }
  Database db;
  if (!CheckDataSource(options, config, r, &db)) {
    DatabaseItemsNotChecked(options, r, "no connection to the data source");
    return 1;
  }

  std::string suffix_value, error;
  std::string detail_suffix;
  if (db.Read("SELECT dcvalue FROM kodra.dbo.sys_dict WHERE dcname='55'", &suffix_value, &error,
              128) == 1 &&
      SelectsEnglishDetails(suffix_value.c_str())) {
    detail_suffix = kEnglishDetailSuffix;
  }
  if (!options.standby_group.empty()) CheckStandby(db, options.standby_group, r);
  CheckTables(db, detail_suffix, r);
  CheckProcedures(db, r);
  CheckRights(db, r);
  GatewayRow gateway;
  bool gateway_ok = CheckGatewayRow(db, options, r, &gateway);
  CheckHttpInterface(db, options, gateway, r);
  CheckTemplates(db, r);
  if (options.check_gateway) {
    if (!gateway_ok) {
      r.NotChecked("gateway login", "the gateway settings are not usable");
    } else if (server_running && !gateway.interface_selected) {
      // A second login with the live account would end the running server's session.
      r.Fail("gateway login",
             "not logged in: " + lock_holder +
                 ", and a second login with its account would end that server's gateway "
                 "session; run --check without =gateway, or stop the server first");
    } else {
      CheckGatewayLogin(options, config, gateway, r);
    }
  }
  return r.failed() ? 1 : 0;
}
