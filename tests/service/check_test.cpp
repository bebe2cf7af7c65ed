// kodra-smsd --check as a process against the test database and a real gateway peer: the lines
// and exit status of a healthy and of broken set-ups, and that the check writes nothing
// anywhere (no row, no log file, no registry rewrite, no frame beyond login and terminate).
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/lease.h"
#include "gateway/frames.h"
#include "loopback.h"
#include "pg_fixture.h"
#include "server_process.h"
#include "service/instance_lock.h"
#include "service/options.h"
#include "temp_dir.h"
#include "test_gateway.h"

namespace {

using kodra_test::Rows;
using kodra_test::Scalar;
using kodra_test::Sql;

// How the check process runs: environment variables set (or, with an empty value, removed)
// before it starts, and the user it runs as (0: this test's own).
struct RunAs {
  std::vector<std::pair<std::string, std::string>> env;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A user of its own for the cases that must not run as root (root may write any file), made
// when missing (tests run as root) and removed again by the destructor when it made it. uid()
// is 0 when no such user can be had.
class CheckUser {
 public:
  CheckUser() {
    if (::getpwnam(kName) == nullptr && ::geteuid() == 0) {
      made_ = std::system(
                  "useradd --system --no-create-home --shell /usr/sbin/nologin "
                  "kodra-check-t >/dev/null 2>&1") == 0;
    }
    if (const passwd* pw = ::getpwnam(kName)) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~CheckUser() {
    if (made_) std::system("userdel kodra-check-t >/dev/null 2>&1");
  }
  CheckUser(const CheckUser&) = delete;
  CheckUser& operator=(const CheckUser&) = delete;
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  static constexpr const char* kName = "kodra-check-t";
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// What one run of the program left behind. Status is the exit code, or 128 plus the signal number
// if a signal ended the process.
struct CheckRun {
  int status = -1;
  std::string out, err;
  // The line of `item` ("item: ..."), or "" when there is none.
  std::string Line(const std::string& item) const {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      // The item must start the line and be followed directly by ": ", so an item whose name
      // merely begins the same way does not match. The first match wins.
      if (line.rfind(item + ": ", 0) == 0) return line;
    }
    return "";
  }
};

class CheckTest : public kodra_test::PgTest {
 public:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    ::chmod(dir_.c_str(), 0755);  // the cases run as another user read the registry file here
    registry_ = dir_ + "/kodra.reg";
    log_ = dir_ + "/KodraMessageLog.txt";
    Healthy();
  }
  // A healthy set-up: the registry file and the gateway row.
  void Healthy() {
    std::remove(registry_.c_str());
    ASSERT_TRUE(kodra_test::SetRegistryValues(registry_, kodra_test::TestServerRegistryValues()))
        << registry_;
    kodra_test::ResetTables();
    Sql(kodra_test::kTestGatewayRowSql);
  }
  void SetValue(const std::string& name, const std::string& text) {
    ASSERT_TRUE(kodra_test::SetRegistryValues(registry_, {{name, text}})) << registry_;
  }
  CheckRun Check(std::vector<std::string> args, const RunAs& as = RunAs()) {
    CheckRun r;
    args.insert(args.begin(), {"--registry=" + registry_, "--log=" + log_});
    std::vector<std::string> env{"TZ=Asia/Shanghai"};
    for (const auto& [name, value] : as.env)
      env.push_back(value.empty() ? name : name + "=" + value);
    kodra_test::ChildProcess check = kodra_test::StartProcess(
        KODRA_SMSD_PATH, args, env, dir_ + "/check", -1, kodra_test::ProcessUser{as.uid, as.gid});
    r.status = check.Wait(std::chrono::minutes(2));
    r.out = check.Output();
    r.err = check.Errors();
    return r;
  }
  // The content of every table of the schema, to show that nothing changed.
  static std::string Snapshot() {
    std::string all;
    for (const auto& row : Rows("SELECT table_name FROM information_schema.tables WHERE "
                                "table_schema='dbo' AND table_type='BASE TABLE' ORDER BY 1")) {
      all += row[0] + "=" +
             Scalar(
                 "SELECT md5(COALESCE(string_agg(t::text, '|' ORDER BY t::text), '')) FROM "
                 "dbo." +
                 row[0] + " t") +
             "\n";
    }
    return all;
  }
  void ExpectNothingWritten(const std::string& before_tables, const std::string& before_registry) {
    EXPECT_EQ(Snapshot(), before_tables);
    EXPECT_EQ(kodra_test::ReadWholeFile(registry_), before_registry);
    struct stat st;
    EXPECT_NE(::stat(log_.c_str(), &st), 0) << "the check wrote a log file";
  }
  kodra_test::TempDir temp_{"check"};
  std::string dir_, registry_, log_;
};

TEST_F(CheckTest, HealthySetUpPassesEveryItemAndWritesNothing) {
  kodra_sim::GatewayPeer peer(kodra_test::TestGatewayPeerOptions());
  ASSERT_TRUE(peer.Start());
  std::string tables = Snapshot();
  std::string registry = kodra_test::ReadWholeFile(registry_);
  struct stat reg_before;
  ASSERT_EQ(::stat(registry_.c_str(), &reg_before), 0);

  CheckRun r = Check({"--check=gateway", "--gateway-port=" + std::to_string(peer.port()),
                      "--standby-group=pair-a"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
  for (const char* item :
       {"time zone", "table kodra.dbo.client_rec", "table kodra.dbo.sms_notice",
        "table kodra.dbo.check_detail", "procedure kodra.dbo.cp_sms_receive_add",
        "procedure kodra.dbo.cp_phone_memory_update", "gateway settings (sms_set row 0)",
        "http interface", "template sign-for", "template exception", "template dispatch",
        "template pickup", "template transfer", "standby group pair-a", "gateway login"}) {
    EXPECT_NE(r.Line(item).find(": ok"), std::string::npos) << item << "\n" << r.out;
  }
  EXPECT_NE(r.Line("registry " + registry_)
                .find("ok (set: Item0 gateway identity, Item1 data source, Item2 database "
                      "password, Item5 database user; default: none)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.Line(std::string("data source ") + std::getenv("KODRA_TEST_DSN")).find("DBMS PostgreSQL"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.Line("gateway settings (sms_set row 0)")
                .find("host 127.0.0.1, port " + std::to_string(peer.port()) + ", account kodra01"),
            std::string::npos);
  EXPECT_NE(r.Line("time zone").find("Asia/Shanghai"), std::string::npos);
  // No server runs beside it; the check does not make the lock file.
  EXPECT_NE(
      r.Line("server on this machine").find("no server holds the lock file " + registry_ + ".lock"),
      std::string::npos)
      << r.out;
  EXPECT_NE(::access((registry_ + ".lock").c_str(), F_OK), 0);
  // Never a secret.
  EXPECT_EQ(r.out.find(std::getenv("KODRA_TEST_DB_PASSWORD")), std::string::npos);
  EXPECT_EQ(r.out.find("gw-identity"), std::string::npos);

  // The peer saw one login and its SMS_TERMINATE, nothing else.
  ASSERT_TRUE(peer.WaitDisconnected(3000));
  EXPECT_EQ(peer.AcceptedLogins(), 1);
  std::vector<std::uint32_t> commands;
  for (const auto& f : peer.Frames()) commands.push_back(f.command);
  EXPECT_EQ(commands, (std::vector<std::uint32_t>{kSmsConnect, kSmsTerminate}));

  EXPECT_NE(r.Line("standby group pair-a").find("the lease is free"), std::string::npos);

  // The lease held by another session: the check says so and leaves it alone.
  const std::string key = std::to_string(DbLease::KeyOf("pair-a"));
  Sql("SELECT pg_advisory_lock(" + key + ")");
  r = Check({"--check", "--standby-group=pair-a"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.Line("standby group pair-a").find("held by another server"), std::string::npos)
      << r.out;
  EXPECT_EQ(Scalar("SELECT pg_advisory_unlock(" + key + ")"), "1");

  ExpectNothingWritten(tables, registry);
  struct stat reg_after;
  ASSERT_EQ(::stat(registry_.c_str(), &reg_after), 0);
  EXPECT_EQ(reg_after.st_mtim.tv_nsec, reg_before.st_mtim.tv_nsec);
  EXPECT_EQ(reg_after.st_ino, reg_before.st_ino);
}

// Each case breaks one thing by renaming it, runs the check and renames it back. Renaming keeps
// the data, so the snapshot taken before the break must match after the mend. With two columns
// missing, the expected order is icid, cwechat, although cwechat is renamed first.
TEST_F(CheckTest, BrokenSchemaNamesWhatIsMissing) {
  struct {
    const char* name;
    const char* breaks;
    const char* mends;
    const char* item;
    const char* expect;
  } specs[] = {
      {"missing table", "ALTER TABLE dbo.client_rec_weight RENAME TO client_rec_weight_gone",
       "ALTER TABLE dbo.client_rec_weight_gone RENAME TO client_rec_weight",
       "table kodra.dbo.client_rec_weight", "FAIL: the table is missing or cannot be read: "},
      {"missing column", "ALTER TABLE dbo.sys_phone_rec RENAME COLUMN cmemo TO cmemo_gone",
       "ALTER TABLE dbo.sys_phone_rec RENAME COLUMN cmemo_gone TO cmemo",
       "table kodra.dbo.sys_phone_rec", "FAIL: missing or unreadable column(s) cmemo: SQLSTATE"},
      {"two missing columns",
       "ALTER TABLE dbo.client_arc RENAME COLUMN cwechat TO cwechat_gone;"
       "ALTER TABLE dbo.client_arc RENAME COLUMN icid TO icid_gone",
       "ALTER TABLE dbo.client_arc RENAME COLUMN cwechat_gone TO cwechat;"
       "ALTER TABLE dbo.client_arc RENAME COLUMN icid_gone TO icid",
       "table kodra.dbo.client_arc", "FAIL: missing or unreadable column(s) icid, cwechat: "},
      {"missing procedure",
       "ALTER FUNCTION dbo.cp_phone_memory_update(integer) RENAME TO cp_phone_memory_gone",
       "ALTER FUNCTION dbo.cp_phone_memory_gone(integer) RENAME TO cp_phone_memory_update",
       "procedure kodra.dbo.cp_phone_memory_update",
       "FAIL: not in the catalogue (create it from the database scripts)"},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.name);
    std::string tables = Snapshot();
    std::string registry = kodra_test::ReadWholeFile(registry_);
    Sql(spec.breaks);
    CheckRun r = Check({"--check"});
    // Mended before anything is compared, so a failed expectation cannot leave the schema broken
    // for the next case.
    Sql(spec.mends);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.Line(spec.item).find(spec.expect), std::string::npos) << r.out;
    // Only the broken item fails.
    std::size_t fails = 0;
    for (std::size_t at = r.out.find("FAIL"); at != std::string::npos;
         at = r.out.find("FAIL", at + 1)) {
      ++fails;
    }
    // One broken item must not make others fail, so the word may occur just once in the whole
    // output, even with two missing columns.
    EXPECT_EQ(fails, 1u) << r.out;
    ExpectNothingWritten(tables, registry);
  }
}

TEST_F(CheckTest, ConfigurationFaultsNameTheirCause) {
  // A port with no listener, so the connection attempt itself fails, before any login.
  int closed = kodra_test::FreeLoopbackPort();
  const std::string dsn = std::getenv("KODRA_TEST_DSN");
  struct {
    const char* name;
    // Gets the fixture as a parameter because the table's functions capture nothing; through it
    // they reach SetValue and the registry path.
    std::function<void(CheckTest*)> prepare;
    std::vector<std::string> args;
    int status;
    std::string item;  // the line on standard output; empty: the text is on standard error
    const char* expect;
  } specs[] = {
      {"wrong password",
       [](CheckTest* t) { t->SetValue("Item2", "not-the-password"); },
       {"--check"},
       1,
       "data source " + dsn,
       "FAIL: SQLSTATE 08001: [unixODBC]connection to server at"},
      {"unreachable gateway",
       [](CheckTest*) {},
       {"--check=gateway", "--gateway-port=" + std::to_string(closed)},
       1,
       "gateway login",
       "FAIL: cannot connect to 127.0.0.1:"},
      {"no gateway row",
       [](CheckTest*) { Sql("DELETE FROM dbo.sms_set WHERE iid=0"); },
       {"--check"},
       1,
       "gateway settings (sms_set row 0)",
       "FAIL: no row iid=0: the gateway account and host are not set"},
      {"template with a placeholder no job fills",
       [](CheckTest*) {
         // Row 7 supplies the sign-for template, as the item expected for this case shows.
         Sql("INSERT INTO dbo.sms_set(iid,cvalue) VALUES(7,'Signed {no_such_field} ok')");
       },
       {"--check"},
       1,
       "template sign-for",
       "FAIL: placeholders the job does not know: {no_such_field}"},
      {"registry file missing",
       [](CheckTest* t) { std::remove(t->registry_.c_str()); },
       {"--check"},
       1,
       "data source",
       "FAIL: not checked: the registry file cannot be read"},
      // An unknown zone is refused before anything starts, the check included.
      {"unknown zone",
       [](CheckTest*) {},
       {"--check", "--time-zone=Mars/Olympus_Mons"},
       2,
       "",
       "unknown time zone \"Mars/Olympus_Mons\""},
  };
  for (auto& spec : specs) {
    SCOPED_TRACE(spec.name);
    // The order matters: restore the healthy state, apply the one fault, then take the snapshot.
    // Taken earlier, it would count the fault itself, such as the deleted gateway row, as a write
    // by the check.
    Healthy();
    spec.prepare(this);
    std::string tables = Snapshot();
    std::string registry = kodra_test::ReadWholeFile(registry_);
    CheckRun r = Check(spec.args);
    EXPECT_EQ(r.status, spec.status) << r.out << r.err;
    // The unknown zone ends the run with status 2 and a message on standard error before any item
    // is printed, so standard output must be empty. Faults found by the check give status 1 and a
    // line on standard output.
    if (spec.item.empty()) {
      EXPECT_NE(r.err.find(spec.expect), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.Line(spec.item).find(spec.expect), std::string::npos) << r.out << r.err;
    }
    // Tested for every case, though only the first one stores this password.
    EXPECT_EQ(r.out.find("not-the-password"), std::string::npos);
    ExpectNothingWritten(tables, registry);
  }
}

// Each set-up here passed the check once and then failed the real start or the first notice;
// each is now a FAIL of its item, and the items after a failed connection say they were not
// checked.
TEST_F(CheckTest, FaultsThatStopTheStartAreFails) {
  const CheckUser user;
  const uid_t other = user.uid();
  const gid_t gid = user.gid();
  const std::string dsn = std::getenv("KODRA_TEST_DSN");
  const std::string sysini = std::getenv("ODBCSYSINI");
  struct {
    const char* name;
    bool other_user;  // runs as the check's own user, not root
    std::function<void(CheckTest*, RunAs*)> prepare;
    const char* mend;  // SQL that undoes the prepared fault
    std::string item;
    std::string expect;
    std::string also_item;  // a second line, or ""
    std::string also_expect;
  } specs[] = {
      {"log file written by root before", true,
       [](CheckTest* t, RunAs*) {
         std::ofstream(t->log_) << "[26-12-18 09:00:00]first try as root\r\n";
         ::chmod(t->log_.c_str(), 0644);
       },
       "", "log file " + log_,
       "FAIL: user kodra-check-t cannot open it for appending: Permission denied (owner root, "
       "mode 0644): run the check as the service user",
       "lock file " + registry_ + ".lock",
       "FAIL: user kodra-check-t cannot open it for appending: it does not exist, and its "
       "folder " +
           dir_ + " does not let this user create it"},
      {"INSERT on the notice table revoked", false,
       [](CheckTest*, RunAs*) { Sql("REVOKE INSERT ON dbo.sms_notice FROM kodra"); },
       "GRANT INSERT ON dbo.sms_notice TO kodra", "database rights",
       "FAIL: the login kodra lacks INSERT on kodra.dbo.sms_notice: grant them", "", ""},
      {"UPDATE of a written column revoked", false,
       [](CheckTest*, RunAs*) { Sql("REVOKE UPDATE ON dbo.client_rec FROM kodra"); },
       "GRANT UPDATE ON dbo.client_rec TO kodra", "database rights",
       "FAIL: the login kodra lacks UPDATE on kodra.dbo.client_rec(dadate), UPDATE on "
       "kodra.dbo.client_rec(csign), UPDATE on kodra.dbo.client_rec(nstate), UPDATE on "
       "kodra.dbo.client_rec(creserve): grant them",
       "", ""},
      {"EXECUTE on a procedure revoked", false,
       [](CheckTest*, RunAs*) {
         Sql("REVOKE EXECUTE ON FUNCTION dbo.cp_sms_send_add FROM PUBLIC, kodra");
       },
       "GRANT EXECUTE ON FUNCTION dbo.cp_sms_send_add TO PUBLIC", "database rights",
       "FAIL: the login kodra lacks EXECUTE on kodra.dbo.cp_sms_send_add: grant them", "", ""},
      {"gateway row with CR LF line ends", false,
       [](CheckTest*, RunAs*) {
         Sql("UPDATE dbo.sms_set SET cvalue='kodra01'||chr(13)||chr(10)||'127.0.0.1'||chr(13)||"
             "chr(10) WHERE iid=0");
       },
       "", "gateway settings (sms_set row 0)",
       "FAIL: the account or host line ends with a carriage return", "", ""},
      {"a TZ without a zone file", false,
       [](CheckTest*, RunAs* as) {
         as->env.push_back({"TZ", "Mars/Olympus_Mons"});
       },
       "", "time zone", "FAIL: TZ=Mars/Olympus_Mons names no zone file under /usr/share/zoneinfo",
       "", ""},
      {"an ODBC file the user cannot read", true,
       [sysini](CheckTest* t, RunAs* as) {
         // The DSN only in a file of root's (0600); the driver registration stays readable.
         const std::string ini = t->dir_ + "/odbc.ini";
         std::ofstream(ini) << kodra_test::ReadWholeFile(sysini + "/odbc.ini");
         ::chmod(ini.c_str(), 0600);
         const std::string sys = t->dir_ + "/sys";
         ::mkdir(sys.c_str(), 0755);
         std::ofstream(sys + "/odbcinst.ini")
             << kodra_test::ReadWholeFile(sysini + "/odbcinst.ini");
         as->env.push_back({"ODBCINI", ini});
         as->env.push_back({"ODBCSYSINI", sys});
       },
       "", "data source " + dsn,
       "(this user cannot read the ODBC file " + dir_ +
           "/odbc.ini (from ODBCINI): Permission "
           "denied, and unixODBC ignores such a file",
       "table kodra.dbo.sms_notice", "not checked (no connection to the data source)"},
  };
  for (auto& spec : specs) {
    SCOPED_TRACE(spec.name);
    if (spec.other_user && other == 0) {
      ADD_FAILURE() << "no user of its own for the check (tests run as root)";
      continue;
    }
    Healthy();
    std::remove(log_.c_str());
    RunAs as;
    if (spec.other_user) {
      as.uid = other;
      as.gid = gid;
      ASSERT_EQ(::chown(registry_.c_str(), other, gid), 0);  // the service user's file
    }
    spec.prepare(this, &as);
    CheckRun r = Check({"--check"}, as);
    if (spec.mend[0] != '\0') Sql(spec.mend);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.Line(spec.item).find(spec.expect), std::string::npos) << r.out << r.err;
    if (!spec.also_item.empty()) {
      EXPECT_NE(r.Line(spec.also_item).find(spec.also_expect), std::string::npos) << r.out;
    }
    // Every item still has its line.
    for (const char* item : {"time zone", "server on this machine", "database rights",
                             "template transfer", "http interface"}) {
      EXPECT_NE(r.Line(item), "") << item << "\n" << r.out;
    }
  }
  std::remove(log_.c_str());
}

// A server holds this machine's lock: --check=gateway must not log in with the live account
// (the gateway would end the running server's session).
TEST_F(CheckTest, GatewayCheckBesideARunningServerDoesNotLogIn) {
  kodra_sim::GatewayPeer peer(kodra_test::TestGatewayPeerOptions());
  ASSERT_TRUE(peer.Start());
  InstanceLock lock;  // this test process stands for the running server
  std::string error;
  ASSERT_TRUE(lock.Acquire(registry_ + ".lock", &error)) << error;

  CheckRun r = Check({"--check=gateway", "--gateway-port=" + std::to_string(peer.port())});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.Line("gateway login")
                .find("FAIL: not logged in: process " + std::to_string(::getpid()) +
                      " holds the lock file " + registry_ + ".lock"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.Line("gateway login").find("run --check without =gateway"), std::string::npos);
  EXPECT_EQ(peer.AcceptedLogins(), 0);
  EXPECT_TRUE(peer.Frames().empty());
}

// The check's statements run under the database time-out: a table locked by another session
// makes its item fail in time instead of hanging the check.
TEST_F(CheckTest, LockedTableFailsWithinTheTimeOutInsteadOfHanging) {
  // A session that holds an exclusive lock on client_arc until its standard input closes.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  pid_t psql = ::fork();
  if (psql == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::execlp("psql", "psql", "-q", "-v", "ON_ERROR_STOP=1", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  const char lock[] = "BEGIN; LOCK TABLE dbo.client_arc IN ACCESS EXCLUSIVE MODE;\n";
  ASSERT_EQ(::write(in[1], lock, sizeof lock - 1), static_cast<ssize_t>(sizeof lock - 1));
  for (int i = 0; i < 100 && Scalar("SELECT count(*) FROM pg_locks l JOIN pg_class c ON "
                                    "c.oid=l.relation WHERE c.relname='client_arc' AND "
                                    "l.mode='AccessExclusiveLock' AND l.granted") != "1";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto start = std::chrono::steady_clock::now();
  CheckRun r = Check({"--check", "--db-timeout=2"});
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(in[1]);  // psql ends, the lock goes
  int status = 0;
  ::waitpid(psql, &status, 0);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.Line("table kodra.dbo.client_arc").find("FAIL: "), std::string::npos) << r.out;
  EXPECT_LT(took, std::chrono::seconds(30)) << r.out;
  EXPECT_NE(r.Line("table kodra.dbo.sms_notice").find(": ok"), std::string::npos) << r.out;
}

// What TZ may hold for the C library to use a real zone; anything else it silently takes as UTC.
TEST(TzEnvironment, NamesAZoneFileOrAPosixRule) {
  struct {
    const char* tz;
    bool ok;
  } specs[] = {
      {"Asia/Shanghai", true},
      {":Asia/Shanghai", true},
      {"UTC", true},
      {"/usr/share/zoneinfo/Asia/Shanghai", true},
      {":/usr/share/zoneinfo/Europe/Berlin", true},
      {"CST-8", true},
      {"<+08>-8", true},
      {"EST5EDT,M3.2.0,M11.1.0", true},
      {"Mars/Olympus_Mons", false},
      {"asia/shanghai", false},
      {":CST-8", false},  // a leading colon names a file
      {"CST", false},     // a name without an offset
      {"ab-8", false},
      {"/etc/passwd", false},
      {"../../etc/localtime", false},
      {"<+08", false},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.tz);
    EXPECT_EQ(TzNamesAZone(spec.tz), spec.ok);
  }
}

}  // namespace
