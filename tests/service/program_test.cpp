// The program as a process: start-up failures, the foreground runs against the test database,
// the database coming up late, stopping on signals, and the systemd unit commands.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <sys/wait.h>
#include <unistd.h>
#include <atomic>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "pg_fixture.h"
#include "server_process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error, so WaitForLog can poll for a
// log that does not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// "[yy-mm-dd hh:mm:ss]"
bool IsTimeStamp(const std::string& s) {
  // A '0' in the shape stands for any digit and every other character for itself. Only the form is
  // checked: "[99-99-99 99:99:99]" passes too.
  const char* shape = "[00-00-00 00:00:00]";
  if (s.size() != std::strlen(shape)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The cast is needed because std::isdigit is undefined for a negative char, which a byte above
    // 127 can be.
    if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// The ini text with its "Port=" line set to `port`.
std::string ReplacePort(const std::string& ini, int port) {
  std::istringstream in(ini);
  std::string out, line;
  while (std::getline(in, line)) {
    // The match is on the start of the line and is case-sensitive, and spaces before the '=' do
    // not matter: "Port = 5432" becomes "Port=6000" for port 6000. Each such line is replaced, so
    // all data sources in the ini move to the new port.
    if (line.rfind("Port", 0) == 0 && line.find('=') != std::string::npos) {
      line = "Port=" + std::to_string(port);
    }
    // getline drops the line end, so one is put back here; the last line gets one even if the
    // input had none.
    out += line + "\n";
  }
  return out;
}

using Child = kodra_test::ChildProcess;

// Keeps the registry file, the log and the output of each run under one temporary folder. SetUp
// only works out the paths. A test that needs a usable registry calls WriteTestRegistry before
// Start; one that wants the file missing leaves the call out.
class ProgramTest : public kodra_test::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    registry_ = dir_ + "/kodra.reg";
    log_ = dir_ + "/KodraMessageLog.txt";
  }
  // A failed ASSERT returns from this helper only. The failure is recorded, but the calling test
  // goes on to its next line.
  void SetValue(const std::string& name, const std::string& text) {
    ASSERT_TRUE(kodra_test::SetRegistryValues(registry_, {{name, text}})) << registry_;
  }
  void WriteTestRegistry(const std::string& dsn) {
    ASSERT_TRUE(kodra_test::SetRegistryValues(registry_, kodra_test::TestServerRegistryValues(dsn)))
        << registry_;
  }
  // The counter gives each process its own output path, run-1, run-2 and so on, so a test that
  // starts several programs can still read the output of each one separately.
  Child Start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return kodra_test::StartProcess(KODRA_SMSD_PATH, std::move(args), env,
                                    dir_ + "/run-" + std::to_string(++runs_));
  }
  // Searches the whole log every 20 ms until the text turns up or the limit passes. Text left by
  // an earlier run in the same file matches as well, so a test that starts the program repeatedly
  // and waits for the same line must remove the log in between.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
    // The steady clock keeps the limit right when the system time is changed during the wait.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ReadFile(log_).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  kodra_test::TempDir temp_{"prog"};
  std::string dir_, registry_, log_;
  int runs_ = 0;
};

TEST_F(ProgramTest, MissingRegistryFileEndsStartUpWithOneLineAndNoLog) {
  Child c = Start({"-d", "--registry=" + dir_ + "/none.reg", "--log=" + log_});
  EXPECT_EQ(c.Wait(5s), 2);
  std::string err = c.Errors();
  EXPECT_NE(err.find("none.reg"), std::string::npos) << err;
  // Exactly one newline means one line of explanation: neither silence nor a usage text after it.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(c.Output(), "");
  // A log path was given, so the missing file shows that the run ended without creating its log.
  EXPECT_NE(::access(log_.c_str(), F_OK), 0);
}

TEST_F(ProgramTest, ForegroundRunTicksAndStopsOnSigintWithinATick) {
  WriteTestRegistry(std::getenv("KODRA_TEST_DSN"));
  Child c = Start({"-d", "--registry=" + registry_, "--log=" + log_, "--tick-ms=100"});
  // The wait is for the 16 line, while the checks further down look for the 15 line, which must be
  // in the log by then.
  ASSERT_TRUE(WaitForLog("16,DB(T)", 10s)) << ReadFile(log_) << c.Output();
  ::kill(c.pid, SIGINT);
  // Two seconds are twenty ticks of 100 ms, which leaves a slow machine room to finish an orderly
  // stop with status 0.
  EXPECT_EQ(c.Wait(2s), 0);
  std::string log = ReadFile(log_);
  // The leading ']' ties the text to the end of a time stamp, and the "\r\n" pins the line end of
  // the log file.
  EXPECT_NE(log.find("]InitInstance() ok.\r\n"), std::string::npos);
  std::size_t at = log.find("]15,DB(T)\r\n");
  ASSERT_NE(at, std::string::npos);
  // Guards the subtraction below: at is unsigned, so a value under 18 would wrap around to a huge
  // position.
  ASSERT_GE(at, 18u);
  // The stamp is 19 characters long and at points to its closing ']', so it begins 18 characters
  // earlier. With at = 18 the substring is characters 0 to 18.
  EXPECT_TRUE(IsTimeStamp(log.substr(at - 18, 19))) << log.substr(at - 18, 19);
  EXPECT_EQ(log.find("gw-identity"), std::string::npos);  // the identity is never logged
  std::string out = c.Output();
  EXPECT_NE(out.find("Debugging CS KodraMessage."), std::string::npos);
  EXPECT_NE(out.find("Stopping CS KodraMessage."), std::string::npos);
}

// The counterpart of ConsoleRunStopsWhenItsTerminalHangsUp: under -f the hang-up signal has no
// effect and SIGTERM ends the run, while under -d SIGHUP itself is a normal stop.
TEST_F(ProgramTest, WindowlessRunStopsOnSigtermAndIgnoresSighup) {
  WriteTestRegistry(std::getenv("KODRA_TEST_DSN"));
  Child c = Start({"-f", "--registry=" + registry_, "--log=" + log_, "--tick-ms=100"});
  ASSERT_TRUE(WaitForLog("15,DB(T)", 10s));
  ::kill(c.pid, SIGHUP);
  // Wait gives -1 when the time runs out with the process still alive. The 300 ms cover about
  // three ticks, so a stop that happens at a tick would show.
  EXPECT_EQ(c.Wait(300ms), -1);  // still running
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.Wait(2s), 0);
}

// --log=- is the journal's form: the lines on standard output with their priority, no time
// stamp, and no log file anywhere.
TEST_F(ProgramTest, LogDashWritesPrioritisedLinesToStandardOutput) {
  WriteTestRegistry(std::getenv("KODRA_TEST_DSN"));
  Child c = Start({"-f", "--registry=" + registry_, "--log=-", "--tick-ms=100"});
  auto end = std::chrono::steady_clock::now() + 10s;
  // WaitForLog is no help here because nothing is written to log_, so the captured output is
  // polled instead. The loop asserts nothing itself; the checks below run on whatever has arrived
  // by its end.
  while (c.Output().find("<6>16,DB(T)\n") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.Wait(2s), 0);
  std::string out = c.Output();
  EXPECT_NE(out.find("<6>InitInstance() ok.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("<6>15,DB(T)\n"), std::string::npos) << out;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // rfind with position 0 is a starts-with test. The three prefixes are the syslog levels for
    // error, warning and information, and a line without one of them fails.
    EXPECT_TRUE(line.rfind("<3>", 0) == 0 || line.rfind("<4>", 0) == 0 || line.rfind("<6>", 0) == 0)
        << line;
    // The log file ends its lines with "\r\n"; on standard output a bare newline is expected.
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  // The dash must be taken as a mode and not as the name of a file to create.
  EXPECT_NE(::access((dir_ + "/-").c_str(), F_OK), 0);
}

TEST_F(ProgramTest, AFailingConnectSaysWhyOnceOnStandardError) {
  // Each row breaks one thing. The first names a data source that does not exist; the second keeps
  // the working one and gives it a wrong password. A null password leaves the registry value as
  // WriteTestRegistry set it.
  struct {
    const char* dsn;  // nullptr: the test data source
    const char* password;
    const char* cause;
  } cases[] = {{"no_such_dsn", nullptr, "\"no_such_dsn\""},
               {nullptr, "wrong-pass-7731", "authentication failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    // Without this the second case would find "18,DB(F)" in the log of the first and send its
    // signal before the new process had tried to connect.
    std::remove(log_.c_str());
    WriteTestRegistry(c.dsn ? c.dsn : std::getenv("KODRA_TEST_DSN"));
    // Has to follow WriteTestRegistry, so that the wrong password is the value that stands when
    // the program reads the file.
    if (c.password) SetValue("Item2", c.password);
    Child run = Start({"-f", "--registry=" + registry_, "--log=" + log_, "--tick-ms=50"});
    // The signal goes out only after the 18 line is logged, and the errors are read after the
    // exit, so the once-only check covers the output of the whole run.
    ASSERT_TRUE(WaitForLog("18,DB(F)", 10s)) << ReadFile(log_);
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.Wait(3s), 0);
    std::string err = run.Errors();
    EXPECT_NE(err.find(c.cause), std::string::npos) << err;
    std::size_t first = err.find("kodra-smsd: cannot connect");
    EXPECT_NE(first, std::string::npos) << err;
    // Searching from first + 1 skips the message already found, so any hit is a second one. If the
    // first search failed, npos + 1 wraps to 0 and the whole text is searched.
    EXPECT_EQ(err.find("kodra-smsd:", first + 1), std::string::npos) << err;  // once, not per tick
    EXPECT_EQ(err.find("wrong-pass"), std::string::npos);
    // The reason belongs on standard error alone; the log keeps to its DB(F) lines.
    EXPECT_EQ(ReadFile(log_).find("cannot connect"), std::string::npos);
  }
}

// Same signal as in the windowless test, but with -d it must end the program with status 0 and the
// usual stopping message.
TEST_F(ProgramTest, ConsoleRunStopsWhenItsTerminalHangsUp) {
  WriteTestRegistry(std::getenv("KODRA_TEST_DSN"));
  Child c = Start({"-d", "--registry=" + registry_, "--log=" + log_, "--tick-ms=100"});
  ASSERT_TRUE(WaitForLog("15,DB(T)", 10s));
  ::kill(c.pid, SIGHUP);
  EXPECT_EQ(c.Wait(2s), 0);
  EXPECT_NE(c.Output().find("Stopping CS KodraMessage."), std::string::npos);
}

// A TCP relay on 127.0.0.1 to the test database, opened when the test says so: until then
// connections to its port are refused, as from a database server that is down.
class Relay {
 public:
  // Nothing listens on the port until Open.
  explicit Relay(int target_port)
      : target_port_(target_port), port_(kodra_test::FreeLoopbackPort()) {}
  // The flag has to be set before the join, or Serve would never leave its loop. The join must
  // come before the members are destroyed, since Serve uses listener_ and destroying a joinable
  // std::thread ends the process. A relay that was never opened has no thread to join.
  ~Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The number is fixed in the constructor, so a test can write it into a configuration file
  // before anything listens there.
  int port() const { return port_; }
  // The listener must exist before the thread starts, because Serve reads it at once without a
  // lock. Call this once per relay: assigning to thread_ while it is still joinable would end the
  // process.
  void Open() {
    listener_ = std::make_unique<kodra_test::LoopbackListener>(port_);
    ASSERT_TRUE(listener_->ok());
    thread_ = std::thread([this] { Serve(); });
  }

 private:
  // Runs on thread_ until stop_ is set. The connection pairs are local to it, so the flag is the
  // only thing that changes on both sides while it runs, and no lock is needed.
  void Serve() {
    std::vector<std::pair<int, int>> pairs;
    while (!stop_) {
      // The list is rebuilt each round: entry 0 is the listener, and pair k sits at 2k + 1 (client
      // side) and 2k + 2 (database side). The forwarding loop relies on this layout.
      std::vector<pollfd> fds{{listener_->fd(), POLLIN, 0}};
      for (auto& p : pairs) {
        fds.push_back({p.first, POLLIN, 0});
        fds.push_back({p.second, POLLIN, 0});
      }
      // The 50 ms limit brings an idle relay back to the stop_ check; without it the destructor
      // could wait in join for ever.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = listener_->Accept();
        // Each accepted client gets its own connection to the database. If that one fails, the
        // client is closed, which it sees as a lost connection.
        int s = kodra_test::ConnectLoopback(target_port_);
        if (s >= 0) {
          // The new pair is not in fds yet. The loop below is bounded by fds.size(), so it first
          // serves this pair in the next round.
          pairs.emplace_back(c, s);
        } else {
          ::close(c);
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // Turns the list position back into a pair and a direction. Entry 3 gives pair (3 - 1) / 2
        // = 1 and is odd, so data goes from client to database; entry 4 is the same pair, from
        // database to client.
        auto& p = pairs[(i - 1) / 2];
        int from = (i % 2 == 1) ? p.first : p.second, to = (i % 2 == 1) ? p.second : p.first;
        char buf[16384];
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        // MSG_NOSIGNAL turns a write to a closed peer into an error return. The default SIGPIPE
        // would end the whole test program.
        if (n > 0) ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
    }
    for (auto& p : pairs) {
      ::close(p.first);
      ::close(p.second);
    }
  }
  int target_port_;
  int port_ = 0;
  std::unique_ptr<kodra_test::LoopbackListener> listener_;
  // Atomic because the destructor sets it on the test's thread while Serve reads it on its own.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ProgramTest, DatabaseDownAtStartIsRetriedEachTickUntilItComesUp) {
  // A private ODBC ini whose DSN reaches the database through the relay.
  std::string ini = ReadFile(std::getenv("ODBCINI"));
  // The relay has its port number now but does not listen, so the program's first attempts to
  // connect are refused.
  Relay relay(std::atoi(std::getenv("PGPORT")));
  std::string through = ReplacePort(ini, relay.port());
  std::string private_ini = dir_ + "/odbc.ini";
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before the program starts and reads it.
  std::ofstream(private_ini) << through;
  WriteTestRegistry(std::getenv("KODRA_TEST_DSN"));
  // ODBCINI is set for the child alone. The test's own process keeps its direct way to the
  // database.
  Child c = Start({"-f", "--registry=" + registry_, "--log=" + log_, "--tick-ms=100"},
                  {"ODBCINI=" + private_ini});
  ASSERT_TRUE(WaitForLog("17,DB(F)", 15s)) << ReadFile(log_);
  relay.Open();
  // No tick number is given here, because how many attempts fail before the relay opens depends on
  // timing. The registry and the process are the same throughout, so the program must recover
  // without a restart.
  ASSERT_TRUE(WaitForLog(",DB(T)", 15s)) << ReadFile(log_);
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.Wait(3s), 0);
}

TEST_F(ProgramTest, InstallAndRemoveWriteTheSystemdUnit) {
  WriteTestRegistry(std::getenv("KODRA_TEST_DSN"));
  // The fake systemctl appends the arguments of each call to this file, one call per line, which
  // lets the test see what the program asked for.
  std::string systemctl_log = dir_ + "/systemctl.log";
  std::string fake = dir_ + "/systemctl";
  // For is-active the script prints "inactive" and ends with status 3, as the real command does
  // for a stopped unit. Other calls succeed without doing anything.
  std::ofstream(fake) << "#!/bin/sh\necho \"$@\" >> " << systemctl_log
                      << "\n[ \"$1\" = is-active ] && { echo inactive; exit 3; }\nexit 0\n";
  ::chmod(fake.c_str(), 0755);
  // Both variables are needed to keep the machine's own systemd out of the test: one redirects the
  // folder for unit files, the other the command that is run.
  std::vector<std::string> env = {"KODRA_SYSTEMD_DIR=" + dir_, "KODRA_SYSTEMCTL=" + fake};
  Child install =
      Start({"-i", "-l", "kodra", "-p", "pw", "--registry=" + registry_, "--log=" + log_}, env);
  EXPECT_EQ(install.Wait(10s), 0);
  std::string unit = ReadFile(dir_ + "/CSKodraMessage.service");
  EXPECT_NE(unit.find("Type=notify"), std::string::npos);
  EXPECT_NE(unit.find("User=kodra\n"), std::string::npos);
  // The unit has to repeat the paths given to -i, or the service would later run with another
  // registry and log than the ones it was installed with.
  EXPECT_NE(unit.find("--registry=" + registry_), std::string::npos);
  EXPECT_NE(unit.find("--log=" + log_), std::string::npos);
  std::string out = install.Output();
  EXPECT_NE(out.find("CS KodraMessage installed."), std::string::npos) << out;
  EXPECT_NE(out.find("has no use on Linux"), std::string::npos);
  EXPECT_NE(ReadFile(systemctl_log).find("enable CSKodraMessage.service"), std::string::npos);
  // Start-up ran in full before the command: the database was connected.
  EXPECT_NE(ReadFile(log_).find("InitInstance() ok."), std::string::npos);
  EXPECT_NE(unit.find("ProtectSystem=strict\n"), std::string::npos);
  EXPECT_NE(unit.find("WatchdogSec="), std::string::npos);
  // Run as root, -i hands the log it has just written to the service user.
  struct stat st {};
  const passwd* kodra = ::getpwnam("kodra");
  // The ownership check needs root and an account named kodra on the machine; elsewhere it is
  // passed over without a failure. The stat call comes last in the condition and fills st for the
  // comparison.
  if (::geteuid() == 0 && kodra != nullptr && ::stat(log_.c_str(), &st) == 0) {
    EXPECT_EQ(st.st_uid, kodra->pw_uid);
  }

  Child remove = Start({"-u", "--registry=" + registry_, "--log=" + log_}, env);
  EXPECT_EQ(remove.Wait(10s), 0);
  // After the removal the unit file itself must be gone; the success message alone would not prove
  // it.
  EXPECT_NE(::access((dir_ + "/CSKodraMessage.service").c_str(), F_OK), 0);
  out = remove.Output();
  EXPECT_NE(out.find("CS KodraMessage removed."), std::string::npos) << out;
  EXPECT_EQ(out.find("Stopping"), std::string::npos);  // not running: no stopping messages

  // A unit folder that does not exist is named with the real cause.
  Child missing =
      Start({"-i", "-l", "kodra", "--registry=" + registry_, "--log=" + log_},
            {"KODRA_SYSTEMD_DIR=" + dir_ + "/no-such-folder", "KODRA_SYSTEMCTL=" + fake});
  EXPECT_EQ(missing.Wait(10s), 1);
  out = missing.Output();
  // The message must carry the path below the folder, as the trailing slash shows, and it is
  // expected on standard output together with the system's error text.
  EXPECT_NE(out.find("CreateService failed - " + dir_ + "/no-such-folder/"), std::string::npos)
      << out;
  EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
}

TEST_F(ProgramTest, StartAndStopTheInstalledServiceWaitWhileTheJobRuns) {
  WriteTestRegistry(std::getenv("KODRA_TEST_DSN"));
  // A systemctl whose unit state lives in a file; start and stop take 1.5 s like a real job,
  // and a start refused by systemd ends with status 1.
  std::string state = dir_ + "/state", fake = dir_ + "/systemctl";
  std::ofstream(state) << "inactive\n";
  // is-active ends with status 0 here whatever the state, so the state is told by the printed word
  // alone. The refuse file is tested before the sleep, so a refused start returns at once.
  std::ofstream(fake) << "#!/bin/sh\ncase \"$1\" in\n"
                      << "is-active) cat " << state << "; exit 0;;\n"
                      << "start) [ -e " << dir_ << "/refuse ] && exit 1; sleep 1.5; "
                      << "echo active > " << state << ";;\n"
                      << "stop) sleep 1.5; echo inactive > " << state << ";;\n"
                      << "esac\nexit 0\n";
  ::chmod(fake.c_str(), 0755);
  // A nearly empty unit file is enough for the service to count as installed.
  std::ofstream(dir_ + "/CSKodraMessage.service") << "[Unit]\n";
  std::vector<std::string> env = {"KODRA_SYSTEMD_DIR=" + dir_, "KODRA_SYSTEMCTL=" + fake};
  // The order matters, because each step starts from the state file the previous one left: start
  // makes it active, stop makes it inactive, the second stop then finds nothing to stop, and the
  // last start meets the refuse file.
  struct {
    const char* action;
    bool refuse;
    int status;
    std::string output;
  } steps[] = {
      {"-s", false, 0, "Starting up CS KodraMessage..\nCS KodraMessage started.\n"},
      {"-e", false, 0, "Stopping CS KodraMessage..\nCS KodraMessage stopped.\n"},
      {"-e", false, 1, ""},  // not running: the stop is refused without a message
      {"-s", true, 1,
       "Starting up CS KodraMessage.\nCS KodraMessage failed to start: systemctl start ended "
       "with status 1\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.output);
    if (step.refuse) std::ofstream(dir_ + "/refuse") << "";
    Child c = Start({step.action, "--registry=" + registry_, "--log=" + log_}, env);
    EXPECT_EQ(c.Wait(15s), step.status);
    // The whole output is compared, dots included. A job of 1.5 s must show a second dot for the
    // time spent waiting, while the start refused at once shows only one.
    EXPECT_EQ(c.Output(), step.output);
  }
}

TEST_F(ProgramTest, ServiceRunReportsToTheNotifySocket) {
  WriteTestRegistry(std::getenv("KODRA_TEST_DSN"));
  std::string sock_path = dir_ + "/notify.sock";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back from the copy, so the path stays terminated
  // even at full length.
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  // The socket must be bound before the program starts, or its first message would find no
  // receiver.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Child c = Start({"--registry=" + registry_, "--log=" + log_, "--tick-ms=100"},
                  {"NOTIFY_SOCKET=" + sock_path});
  std::vector<std::string> messages;
  // Five seconds per receive: a message that never comes fails the test instead of hanging it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[512];
  // On a datagram socket each recv returns exactly one message, so the index into messages is the
  // order in which they were sent.
  for (int i = 0; i < 3; ++i) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    messages.emplace_back(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(messages[0].find("(checkpoint 1)"), std::string::npos);
  EXPECT_NE(messages[1].find("(checkpoint 2)"), std::string::npos);
  // Readiness must come third, after both checkpoints of the start-up.
  EXPECT_EQ(messages[2].rfind("READY=1", 0), 0u);
  ::kill(c.pid, SIGTERM);
  // The next two messages after READY=1 have to be those of the stop. This run is given no
  // WATCHDOG_USEC, so no ping is expected in between.
  for (int i = 0; i < 2; ++i) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    messages.emplace_back(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(messages[3].rfind("STOPPING=1", 0), 0u);
  EXPECT_NE(messages[3].find("(checkpoint 3)"), std::string::npos);
  EXPECT_EQ(messages[4], "STATUS=Stopped");
  EXPECT_EQ(c.Wait(3s), 0);
  ::close(fd);
}

TEST_F(ProgramTest, ServiceRunPingsTheWatchdogOnEveryTickWhenAsked) {
  WriteTestRegistry(std::getenv("KODRA_TEST_DSN"));
  struct {
    const char* watchdog_pid;  // nullptr: unset
    bool pings;
  } cases[] = {{nullptr, true}, {"1", false}};  // WATCHDOG_PID of another process: not ours
  for (const auto& c : cases) {
    SCOPED_TRACE(c.watchdog_pid ? c.watchdog_pid : "no WATCHDOG_PID");
    // Both cases use the same path. The socket file outlives its descriptor, and bind fails on a
    // path that exists, so the old file is unlinked first.
    std::string sock_path = dir_ + "/watchdog.sock";
    ::unlink(sock_path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The value is in microseconds, so the watchdog time is 20 s. The pings are still expected at
    // the pace of the 100 ms ticks.
    std::vector<std::string> env = {"NOTIFY_SOCKET=" + sock_path, "WATCHDOG_USEC=20000000"};
    if (c.watchdog_pid) env.push_back(std::string("WATCHDOG_PID=") + c.watchdog_pid);
    Child run = Start({"--registry=" + registry_, "--log=" + log_, "--tick-ms=100"}, env);
    // A receive gives up after 200 ms, so the loop gets back to its time check even in the case
    // where no ping arrives.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int pings = 0;
    auto end = std::chrono::steady_clock::now() + 3s;
    char buf[512];
    while (std::chrono::steady_clock::now() < end) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Other messages, such as those of the start-up, are read from the same socket and not
      // counted; only an exact match is a ping.
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == "WATCHDOG=1") ++pings;
    }
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(run.Wait(3s), 0);
    ::close(fd);
    if (c.pings) {
      // Three seconds hold at most about 30 ticks of 100 ms. Asking for 10 leaves room for the
      // start-up and a slow machine.
      EXPECT_GE(pings, 10);  // about one per 100 ms tick
    } else {
      EXPECT_EQ(pings, 0);
    }
  }
}

// One run of `program` with `args` (and `env` added), its output in files under `dir`.
struct Ran {
  int status = -1;
  std::string out, err;
};
Ran RunProgram(const char* program, const std::vector<std::string>& args, const std::string& dir,
               const std::vector<std::string>& env = {}) {
  Ran r;
  // Each call uses the same output path, so the texts are copied into the result before another
  // run can replace them.
  kodra_test::ChildProcess run = kodra_test::StartProcess(program, args, env, dir + "/run");
  // A program that starts anything would run on: a few seconds are plenty for an answer.
  r.status = run.Wait(std::chrono::seconds(5));
  // Comes after Wait, so a program that did not end by itself keeps its -1 as status, and before
  // the output is read, so nothing more is written to it.
  run.Kill();
  r.out = run.Output();
  r.err = run.Errors();
  return r;
}

// Derives from the plain test class and not from PgTest: these cases must hold without a database.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }
  kodra_test::TempDir temp_{"cmd"};
  std::string dir_;
};

TEST_F(CommandLineTest, HelpVersionAndRefusalsAgreeOnAllThreePrograms) {
  const std::string log = "--log=" + dir_ + "/log.txt";
  // Status 2 marks a refused command line. Among the rows are near misses: port 65536 is one above
  // the largest, "80x" has a digit start, and "-l" followed by an option must not take that option
  // as the account.
  struct {
    const char* program;
    std::vector<std::string> args;
    int status;
    const char* out_part;  // on standard output (status 0) or standard error
    std::vector<std::string> env = {};
  } cases[] = {
      {KODRA_SMSD_PATH, {"--help"}, 0, "Usage: kodra-smsd"},
      {KODRA_SMSD_PATH, {"--version"}, 0, "kodra-smsd "},
      {KODRA_SMSD_PATH, {"-h", log}, 2, "unknown switch -h"},
      {KODRA_SMSD_PATH, {"-v", log}, 2, "unknown switch -v"},
      {KODRA_SMSD_PATH, {"-help", log}, 2, "unknown switch -help"},
      {KODRA_SMSD_PATH, {"status", log}, 2, "unexpected argument status"},
      {KODRA_SMSD_PATH, {"--stauts", log}, 2, "unknown option --stauts"},
      {KODRA_SMSD_PATH, {"-d", "--time-zone=Asia/Atlantis", log}, 2, "unknown time zone"},
      {KODRA_SMSD_PATH, {"-d", "--time-zone=../../etc/passwd", log}, 2, "unknown time zone"},
      {KODRA_SMSD_PATH,
       {"-d", log},
       2,
       "unknown time zone \"Asia/Nowhere\" in TZ",
       {"TZ=Asia/Nowhere"}},
      {KODRA_SMSD_PATH, {"-f", log, "-l"}, 2, "-l needs an account"},
      {KODRA_SMSD_PATH, {"-f", log, "-p"}, 2, "-p needs a password"},
      {KODRA_SMSD_PATH,
       {"-l", "--lock-file=" + dir_ + "/x.lock", "-f", log},
       2,
       "-l needs an account, not --lock-file="},
      {KODRA_REG_PATH, {"--help"}, 0, "Usage: kodra-reg"},
      {KODRA_REG_PATH, {"--version"}, 0, "kodra-reg "},
      {KODRA_REG_PATH, {"--log=/x", "list"}, 2, "unknown option --log=/x"},
      {KODRA_REG_PATH, {"-h"}, 2, "unknown option -h"},
      {KODRA_REG_PATH, {"get", "Item3"}, 2, "unknown value name"},
      {KODRA_REG_PATH, {"set", "item1", "x"}, 2, "unknown value name"},
      {KODRA_REG_PATH, {"status"}, 2, "unknown command"},
      {KODRA_SIM_PATH, {"--help"}, 0, "Usage: kodra-gateway-sim"},
      {KODRA_SIM_PATH, {"--version"}, 0, "kodra-gateway-sim "},
      {KODRA_SIM_PATH, {"--port=65536"}, 2, "bad value for --port"},
      {KODRA_SIM_PATH, {"--port=-1"}, 2, "bad value for --port"},
      {KODRA_SIM_PATH, {"--port=80x"}, 2, "bad value for --port"},
      {KODRA_SIM_PATH, {"-h"}, 2, "unknown option -h"},
  };
  for (const auto& c : cases) {
    std::string joined = c.program;
    for (const auto& a : c.args) joined += " " + a;
    SCOPED_TRACE(joined);
    Ran r = RunProgram(c.program, c.args, dir_, c.env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 0) {
      EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
      std::istringstream lines(r.out);
      // Help and version texts have to fit a terminal of 80 columns, line by line.
      std::string line;
      while (std::getline(lines, line)) EXPECT_LE(line.size(), 80u) << line;
    } else {
      EXPECT_NE(r.err.find(c.out_part), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
      // A refusal leaves standard output empty, so a script that reads it never takes an error for
      // a result.
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_NE(::access((dir_ + "/log.txt").c_str(), F_OK), 0);  // nothing was started
}

TEST_F(CommandLineTest, TimeZoneOptionGovernsTheProcessOverTz) {
  // The check prints the local time with its offset; nothing else is needed for that line.
  Ran r = RunProgram(KODRA_SMSD_PATH,
                     {"--check", "--time-zone=Pacific/Kiritimati", "--registry=" + dir_ + "/none"},
                     dir_, {"TZ=UTC"});
  EXPECT_EQ(r.status, 1);  // the registry file is missing
  std::size_t at = r.out.find("time zone: ok");
  ASSERT_NE(at, std::string::npos) << r.out;
  // Cuts out the one line from its label up to the newline, so the zone name and the offset must
  // stand together there and not elsewhere in the output.
  std::string line = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_NE(line.find("Pacific/Kiritimati"), std::string::npos) << line;
  // Pacific/Kiritimati is 14 hours ahead of UTC, so with TZ=UTC in the environment this offset can
  // only come from the option.
  EXPECT_NE(line.find("+14"), std::string::npos) << line;
}

TEST_F(CommandLineTest, ServiceControlNeedsNeitherRegistryNorDatabase) {
  std::string fake = dir_ + "/systemctl";
  std::ofstream(fake)
      << "#!/bin/sh\n[ \"$1\" = is-active ] && { echo inactive; exit 3; }\nexit 0\n";
  ::chmod(fake.c_str(), 0755);
  // A registry file that does not exist and a data source that would hang: neither is read.
  std::vector<std::string> env = {"KODRA_SYSTEMD_DIR=" + dir_, "KODRA_SYSTEMCTL=" + fake,
                                  "ODBCINI=/nonexistent/odbc.ini"};
  std::vector<std::string> common = {"--registry=" + dir_ + "/none.reg",
                                     "--log=" + dir_ + "/log.txt"};
  Ran remove = RunProgram(KODRA_SMSD_PATH, {"-u", common[0], common[1]}, dir_, env);
  // With no unit file there is nothing to open, so the removal fails with status 1, and its
  // message is expected on standard output.
  EXPECT_EQ(remove.status, 1);
  EXPECT_NE(remove.out.find("OpenService failed"), std::string::npos) << remove.out;
  // From here the service counts as installed. The stop has to be tried before the removal, which
  // takes the file away again.
  std::ofstream(dir_ + "/CSKodraMessage.service") << "[Unit]\n";
  Ran stop = RunProgram(KODRA_SMSD_PATH, {"-e", common[0], common[1]}, dir_, env);
  EXPECT_EQ(stop.status, 1);  // not running: refused without a message
  EXPECT_EQ(stop.out, "");
  Ran removed = RunProgram(KODRA_SMSD_PATH, {"-u", common[0], common[1]}, dir_, env);
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_NE(removed.out.find("CS KodraMessage removed."), std::string::npos);
  for (const Ran* r : {&remove, &stop, &removed}) EXPECT_EQ(r->err, "");
  EXPECT_NE(::access((dir_ + "/log.txt").c_str(), F_OK), 0);
}

}  // namespace
