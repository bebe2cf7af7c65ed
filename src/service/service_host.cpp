/*
 * Runs the application's work either under systemd or in the foreground, and writes, removes,
 * starts and stops the systemd unit for it. HandleCommandLine picks one action from the switches;
 * with none given, a set NOTIFY_SOCKET selects the service run and its absence a quiet foreground
 * run. Both runs block the stop signals first, then call Run, while a watching thread turns a
 * signal into Stop. For an installation, UnitSettingsFor derives the settings, SetUnitSettings
 * stores them and Install writes the text that UnitFileText builds, so the settings must be stored
 * before HandleCommandLine handles -i. The unit commands go through child processes of systemctl.
 */
#include "service/service_host.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "gateway/sms_hlpr.h"
#include "util/service_log.h"

// Handed to each child in Spawn, so systemctl runs with this process's environment.
extern char** environ;

namespace {

// UTF-8: Kodra短信服务器。完成短信接收、查件、自动短信通知等服务
constexpr char kDescription[] =
    "Kodra\xe7\x9f\xad\xe4\xbf\xa1\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8\xe3\x80\x82\xe5\xae\x8c"
    "\xe6\x88\x90\xe7\x9f\xad\xe4\xbf\xa1\xe6\x8e\xa5\xe6\x94\xb6\xe3\x80\x81\xe6\x9f\xa5\xe4\xbb"
    "\xb6\xe3\x80\x81\xe8\x87\xaa\xe5\x8a\xa8\xe7\x9f\xad\xe4\xbf\xa1\xe9\x80\x9a\xe7\x9f\xa5\xe7"
    "\xad\x89\xe6\x9c\x8d\xe5\x8a\xa1";

// Blocks the stop signals in every thread created afterwards and watches them on a thread of its
// own, calling `stop` for each stop signal until the watch ends.
class SignalWatch {
 public:
  // sigwait needs the signals blocked, and a new thread inherits its creator's mask. So the mask
  // is set before the watching thread starts, and the object must exist before any worker thread
  // that should leave these signals alone; threads already running keep their own mask.
  template <typename F>
  SignalWatch(bool hup_stops, F stop) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    sigaddset(&set_, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this, hup_stops, stop] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        // SIGUSR1 is the private wake-up of the destructor. One sent from outside while done_ is
        // still false matches none of the tests and the loop waits again.
        if (sig == SIGUSR1 && done_.load()) return;
        // `stop` runs on the watching thread as ordinary code, not in a signal handler, so it may
        // lock, print or allocate.
        if (sig == SIGINT || sig == SIGTERM || (sig == SIGHUP && hup_stops)) stop(sig);
        if (sig == SIGHUP && !hup_stops) ReopenServiceLog();  // after a log rotation
      }
    });
  }
  ~SignalWatch() {
    // The flag must be set before the signal is sent: the thread checks it only after waking, and
    // a wake-up that found it false would be dropped, leaving the join waiting.
    done_.store(true);
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
    pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  sigset_t set_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Sends one datagram to the socket systemd names in the environment. False covers every failure
// alike: no socket named, a path too long for the address, or a send that did not go through.
bool SendNotify(const std::string& message) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address length passed to sendto is counted from this value, without a terminator or
  // padding. An abstract name is compared over its full length, so passing the whole structure
  // would add zero bytes and name a different socket.
  std::size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n =
      ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
  return n == static_cast<ssize_t>(message.size());
}

}  // namespace

// Walks the arguments once. "-lbob" and "-l bob" both give the account "bob"; in the second form
// the index moves past "bob", so it is not read as an argument of its own. The next argument is
// taken even when it begins with "-": in "-l -i" the account is "-i" and no install is requested.
SwitchChoice ReadSwitches(int argc, char** argv) {
  SwitchChoice c;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') continue;
    char letter = a[1];
    switch (letter) {
      case 'd':
      case 'f':
        c.action = SwitchChoice::Action::kForeground;
        c.windowless = letter == 'f';
        // Returning here makes the foreground run win over an action read earlier, as in "-i -d",
        // while an account already read is kept.
        return c;
      case 'i':
        c.action = SwitchChoice::Action::kInstall;
        break;
      case 'u':
        c.action = SwitchChoice::Action::kRemove;
        break;
      case 's':
        c.action = SwitchChoice::Action::kStart;
        break;
      case 'e':
        c.action = SwitchChoice::Action::kStop;
        break;
      case 'l':
      case 'p': {
        std::string value;
        if (a[2] != '\0') {
          value = a + 2;
        } else if (i + 1 < argc) {
          value = argv[++i];
        }
        if (letter == 'l') {
          c.account = value;
        } else {
          // Only the fact that a password was given is kept, for the notice in HandleCommandLine;
          // its value is consumed so that it is not read as a switch.
          c.password_given = true;
        }
        break;
      }
      default:
        break;
    }
  }
  return c;
}

// Install is left out because it needs the unit settings, which are derived from the program
// options; the other three need only the service name.
bool IsServiceControl(const SwitchChoice& choice) {
  return choice.action == SwitchChoice::Action::kRemove ||
         choice.action == SwitchChoice::Action::kStart ||
         choice.action == SwitchChoice::Action::kStop;
}

// service_name must not be null, while a null display_name falls back to it. The watchdog decision
// is made once here and holds for the life of the object.
ServiceHost::ServiceHost(const char* service_name, const char* display_name)
    : service_name_(service_name), display_name_(display_name ? display_name : service_name) {
  // systemd watches the process when WATCHDOG_USEC is set and WATCHDOG_PID, if set, is ours.
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  // A missing, zero or non-numeric period turns the watchdog off, since atoll gives 0 for text
  // that is not a number. The process id test keeps a child that merely inherited the variables
  // from reporting in its parent's place.
  watchdog_ = usec != nullptr && std::atoll(usec) > 0 &&
              (pid == nullptr || *pid == '\0' || std::atoll(pid) == ::getpid());
}

void ServiceHost::NotifyWatchdog() {
  if (watchdog_) SendNotify("WATCHDOG=1");
}

bool ServiceHost::HandleCommandLine(int argc, char** argv) {
  SwitchChoice c = ReadSwitches(argc, argv);
  if (c.password_given) {
    std::printf("The password given with -p has no use on Linux and is ignored.\n");
  }
  // Stored before the action runs, because Install reads the account from unit_.
  if (!c.account.empty()) unit_.account = c.account;
  switch (c.action) {
    case SwitchChoice::Action::kForeground:
      // Set before the run starts, so that each ReportState call made from Run returns true
      // without looking for a systemd socket.
      foreground_.store(true);
      return RunInteractive(argc, argv, c.windowless);
    case SwitchChoice::Action::kInstall:
      return Install();
    case SwitchChoice::Action::kRemove:
      return Uninstall();
    case SwitchChoice::Action::kStart:
      return StartInstalled();
    case SwitchChoice::Action::kStop:
      return StopInstalled();
    case SwitchChoice::Action::kServiceRun:
      break;
  }
  const char* notify = std::getenv("NOTIFY_SOCKET");
  if (notify != nullptr && *notify != '\0') return RunDispatcher(argc, argv);
  foreground_.store(true);
  return RunInteractive(argc, argv, /*windowless=*/true);
}

// Builds one message per state. The second pending report with a hint of 3000 ms ends in
// "(checkpoint 2)" and asks for EXTEND_TIMEOUT_USEC=3000000; running and stopped reports carry
// neither and leave the counter as it is.
bool ServiceHost::ReportState(ServiceState state, int wait_hint_ms, int service_exit_code) {
  if (foreground_.load()) return true;
  std::string msg;
  int checkpoint = 0;
  if (state != ServiceState::kRunning && state != ServiceState::kStopped) {
    checkpoint = ++checkpoint_;
  }
  switch (state) {
    case ServiceState::kStartPending:
      msg = "STATUS=Starting";
      break;
    case ServiceState::kRunning:
      msg = "READY=1\nSTATUS=Running";
      break;
    case ServiceState::kStopPending:
      msg = "STOPPING=1\nSTATUS=Stopping";
      break;
    case ServiceState::kStopped:
      msg = service_exit_code != 0
                ? "STATUS=Stopped with error " + std::to_string(service_exit_code)
                : "STATUS=Stopped";
      break;
  }
  // STATUS= is the last line of both pending messages, so the checkpoint text extends the status;
  // a line added after it in the switch would receive the suffix instead. The multiplication is
  // done in long long because an int would overflow for hints above 2147483 ms.
  if (checkpoint > 0) {
    msg += " (checkpoint " + std::to_string(checkpoint) + ")";
    msg += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<long long>(wait_hint_ms) * 1000);
  }
  if (!SendNotify(msg)) {
    WriteEventLog("SetServiceStatus() failed", EventType::kError);
    return false;
  }
  return true;
}

bool ServiceHost::RunDispatcher(int argc, char** argv) {
  // The service run: the main thread watches the stop signals (the dispatcher's part) while the
  // service thread runs the work.
  // A first report that does not reach systemd (ReportState has logged it) leaves the work
  // undone, and the exit status says so.
  {
    // Created before the service thread so that this thread inherits the blocked signals. The
    // inner scope ends the watch, and with it any further call to Stop, before the stopped state
    // is reported.
    SignalWatch watch(/*hup_stops=*/false, [this](int) { Stop(); });
    if (!ReportState(ServiceState::kStartPending, 3000)) return false;
    std::thread service([this, argc, argv] { Run(argc, argv); });
    service.join();
  }
  ReportState(ServiceState::kStopped, 3000);
  return true;
}

bool ServiceHost::RunInteractive(int argc, char** argv, bool windowless) {
  if (!windowless) std::printf("Debugging %s.\n", display_name_.c_str());
  // When standard output is a pipe or a file it is buffered in blocks, and the line would
  // otherwise stay unseen while Run is working.
  std::fflush(stdout);
  // With console messages a hang-up (the terminal went away) stops the run like Ctrl+C; the
  // windowless run ignores it.
  SignalWatch watch(/*hup_stops=*/!windowless, [this, windowless](int) {
    if (!windowless) {
      std::printf("Stopping %s.\n", display_name_.c_str());
      std::fflush(stdout);
    }
    Stop();
  });
  // Runs on the calling thread and returns when the work has ended; the watch is destroyed after
  // that, so a signal can reach Stop for as long as Run lasts.
  Run(argc, argv);
  return true;
}

void ServiceHost::WriteEventLog(const char* text, EventType type) {
  int priority = type == EventType::kError     ? LOG_ERR
                 : type == EventType::kWarning ? LOG_WARNING
                                               : LOG_INFO;
  // openlog may keep the pointer instead of copying the name, which is sound because service_name_
  // outlives the call. The text is passed through "%s" so that a percent sign in it is not taken
  // as a format.
  openlog(service_name_.c_str(), LOG_PID, LOG_DAEMON);
  syslog(priority, "%s", text);
  closelog();
}

std::string ServiceHost::UnitFilePath() const {
  const char* dir = std::getenv("KODRA_SYSTEMD_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/etc/systemd/system") + "/" +
         service_name_ + ".service";
}

// An override folder, when set, is the only place considered, so the package's units are not
// looked at. When nothing is found the own path is returned anyway: the callers test it again and
// name it in their error message.
std::string ServiceHost::InstalledUnitPath() const {
  std::string own = UnitFilePath();
  const char* dir = std::getenv("KODRA_SYSTEMD_DIR");
  if ((dir != nullptr && *dir != '\0') || ::access(own.c_str(), F_OK) == 0) return own;
  // The package's unit.
  for (const char* packaged : {"/lib/systemd/system/", "/usr/lib/systemd/system/"}) {
    std::string path = packaged + service_name_ + ".service";
    if (::access(path.c_str(), F_OK) == 0) return path;
  }
  return own;
}

namespace {

// One word or value of a unit file: quoted, with '\\' and '"' escaped, '%' doubled, and control
// characters written as C escapes, so that no value can end its line. In a command line, where
// systemd also expands variables, '$' is doubled too.
std::string UnitWord(const std::string& word, bool command = false) {
  std::string out = "\"";
  for (char c : word) {
    // Plain char may be signed, and UTF-8 bytes would then compare as negative and fall below
    // 0x20. The unsigned copy lets them pass through unescaped.
    unsigned char u = static_cast<unsigned char>(c);
    // The first two branches add one character and fall through to the append at the end of the
    // loop, so '%' becomes "%%" and '"' becomes a backslash and a quote. The control character
    // branches write the whole escape and skip that append; a tab becomes \x09.
    if (c == '\\' || c == '"') {
      out += '\\';
    } else if (c == '%' || (command && c == '$')) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
      continue;
    } else if (u < 0x20 || u == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The unit does not start in the folder where -i was typed, so relative paths are fixed now. An
// empty path stays empty, which keeps an unset option unset. Nothing is normalised: "./a" typed in
// /srv becomes "/srv/./a".
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// "/var/log/a.log" gives "/var/log", "/a.log" gives "/" and "a.log" gives ".".
std::string Folder(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A prefix test including the trailing slash: "/home/a/x" matches, "/homes/x" does not.
bool UnderHome(const std::string& path) {
  for (const char* home : {"/home/", "/root/", "/run/user/"}) {
    if (path.rfind(home, 0) == 0) return true;
  }
  return false;
}

}  // namespace

namespace {

// A user name systemd takes as it stands: letters, digits, '_', '.' and '-', not leading '-'.
bool PlainUserName(const std::string& name) {
  if (name.empty() || name.size() > 32 || name[0] == '-') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') {
      return false;
    }
  }
  return true;
}

}  // namespace

// An empty result is what makes Install ask for an account and UnitFileText return no text.
std::string DefaultServiceUser() {
  return ::getpwnam("kodra") != nullptr ? "kodra" : "";
}

// Collects the command line, the environment, the folders to keep writable and the time limits
// from the options and the current environment. Without a program path it returns the defaults,
// whose empty exec_start Install refuses.
UnitSettings UnitSettingsFor(const std::string& program, const ProgramOptions& options) {
  UnitSettings u;
  if (program.empty()) return u;  // no program path: nothing to install
  std::string registry = AbsolutePath(options.registry);
  std::string log = options.log == "-" ? options.log : AbsolutePath(options.log);
  std::string lock = AbsolutePath(options.lock_file);
  u.exec_start = {program, "--registry=" + registry, "--log=" + log};
  for (const std::string& word : options.given) {
    std::size_t eq = word.find('=');
    // Each word must have the form shown. For "--log=a" the '=' is at index 5, so the name is the
    // 3 characters from index 2. Registry and log are skipped next because they already stand in
    // exec_start with absolute paths.
    std::string name = word.substr(2, eq - 2);  // "--name=value"
    if (name == "registry" || name == "log") continue;
    if (ProgramOptionIsPath(name)) {
      u.exec_start.push_back("--" + name + "=" + AbsolutePath(word.substr(eq + 1)));
    } else {
      u.exec_start.push_back(word);
    }
  }
  std::vector<std::string> names = ProgramOptionVariables();
  names.insert(names.end(), {"ODBCINI", "ODBCSYSINI", "TZ"});
  for (const std::string& name : names) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') continue;
    // A value of "-" in a path variable is not a file name and is carried over unchanged; turning
    // it into an absolute path would name a file called "-".
    bool path = name == "ODBCINI" || name == "ODBCSYSINI" ||
                (ProgramOptionIsPath(name) && std::strcmp(value, "-") != 0);
    std::string v = path ? AbsolutePath(value) : value;
    if (path && UnderHome(v)) u.home_visible = true;
    u.environment.push_back(name + "=" + v);
  }
  std::vector<std::string> folders;
  if (log != "-") {
    u.service_files = {log};
    folders.push_back(Folder(log));
  } else {
    // The log goes to the journal; the inbound spool, kept beside the log, is then in the
    // working folder: the default log's folder.
    u.working_directory = Folder(DefaultProgramOptions().log);
    folders.push_back(u.working_directory);
  }
  // A lock in the run folder lives in systemd's RuntimeDirectory; any other in its own folder.
  if (Folder(lock) == kRunFolder) {
    // Strips "/run/" because RuntimeDirectory= takes a name relative to it. The folder needs no
    // writable_paths entry, since systemd creates it and leaves it writable for the service.
    u.runtime_directory = std::string(kRunFolder).substr(std::strlen("/run/"));
  } else {
    folders.push_back(Folder(lock));
  }
  for (const std::string& folder : folders) {
    // The log and the lock may share a folder; it is then listed once, in the order first met.
    bool seen = false;
    for (const std::string& w : u.writable_paths) seen = seen || w == folder;
    if (!seen) u.writable_paths.push_back(folder);
  }
  for (const std::string& p : {registry, log, lock, AbsolutePath(options.ca_file)}) {
    if (UnderHome(p)) u.home_visible = true;
  }
  // Rounds the tick up to whole seconds: 1500 ms counts as 2 s. With a login wait of 180 s and a
  // database limit of 30 s the watchdog period is 6 + 180 + 60 = 246 s. The start limit is then 90
  // s, and 120 s for a database limit of 40 s.
  long tick_s = (static_cast<long>(options.tick_ms) + 999) / 1000;
  u.watchdog_s = static_cast<int>(3 * tick_s + kLoginWaitMs / 1000 + 2L * options.db_timeout_s);
  u.start_timeout_s = std::max(90, 3 * options.db_timeout_s);
  return u;
}

void ServiceHost::SetUnitSettings(const UnitSettings& settings) {
  std::string account = unit_.account;
  unit_ = settings;
  if (!account.empty()) unit_.account = account;  // -l read before
}

// Builds the text from unit_ alone, apart from looking up the default user. Install tests the same
// conditions beforehand and prints the cause, so the empty results here serve other callers.
std::string ServiceHost::UnitFileText() const {
  if (unit_.exec_start.empty() || unit_.exec_start[0].empty()) return std::string();
  std::string user = unit_.account.empty() ? DefaultServiceUser() : unit_.account;
  if (!PlainUserName(user)) return std::string();
  std::string exec;
  for (const std::string& w : unit_.exec_start) {
    if (!exec.empty()) exec += ' ';
    exec += UnitWord(w, true);
  }
  std::string t = "[Unit]\nDescription=" + display_name_ + " (" + kDescription + ")\n" +
                  "Documentation=man:kodra-smsd(8) file:/usr/share/doc/kodra-smsd/README.md\n" +
                  "After=network-online.target\nWants=network-online.target\n\n" +
                  "[Service]\nType=notify\nNotifyAccess=main\nExecStart=" + exec + "\n";
  // SIGHUP reopens the log (after a rotation, or to follow a moved --log).
  t += "ExecReload=/bin/kill -HUP $MAINPID\n";
  // The package's configuration file; what it sets wins over the Environment= lines.
  t += "EnvironmentFile=-/etc/kodra/kodra.env\n";
  if (!unit_.working_directory.empty()) {
    t += "WorkingDirectory=" + UnitWord(unit_.working_directory) + "\n";
  }
  // Dollar signs are not doubled here: systemd expands variables in ExecStart= but not in
  // Environment=, where a doubled sign would stay in the value.
  for (const std::string& e : unit_.environment) t += "Environment=" + UnitWord(e) + "\n";
  t += "User=" + user + "\n";
  if (!unit_.runtime_directory.empty()) {
    // Kept when the service stops, as the package's tmpfiles entry makes it at boot: a check
    // or a run by hand finds the same folder.
    t += "RuntimeDirectory=" + unit_.runtime_directory +
         "\nRuntimeDirectoryMode=0750\nRuntimeDirectoryPreserve=yes\n";
  }
  // A refused command line or configuration (2), another instance holding the lock (4) and a
  // log that cannot be written (5) stay so however often the service is restarted.
  t += "Restart=on-failure\nRestartSec=5\nRestartPreventExitStatus=2 4 5\nTimeoutStartSec=" +
       std::to_string(unit_.start_timeout_s) + "\nTimeoutStopSec=30\n";
  if (unit_.watchdog_s > 0) t += "WatchdogSec=" + std::to_string(unit_.watchdog_s) + "\n";
  // The server needs the network (gateway, database, HTTP providers, status endpoint), its log
  // folder and lock file, and nothing else of the system.
  t += "UMask=0027\n"
       "NoNewPrivileges=yes\n"
       "ProtectSystem=strict\n";
  // ProtectSystem=strict makes the file system read-only for the service, so a folder it writes
  // must be listed here. The leading "-" lets the unit start even when the folder does not exist.
  for (const std::string& w : unit_.writable_paths)
    t += "ReadWritePaths=" + UnitWord("-" + w) + "\n";
  // "yes" would hide the home folders entirely, so a setting that lies under one needs the weaker
  // "read-only".
  t += std::string("ProtectHome=") + (unit_.home_visible ? "read-only" : "yes") + "\n" +
       "PrivateTmp=yes\n"
       "PrivateDevices=yes\n"
       "PrivateUsers=yes\n"
       "ProtectKernelTunables=yes\n"
       "ProtectKernelModules=yes\n"
       "ProtectKernelLogs=yes\n"
       "ProtectControlGroups=yes\n"
       "ProtectClock=yes\n"
       "ProtectHostname=yes\n"
       "ProtectProc=invisible\n"
       "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
       "RestrictNamespaces=yes\n"
       "LockPersonality=yes\n"
       "MemoryDenyWriteExecute=yes\n"
       "RestrictRealtime=yes\n"
       "RestrictSUIDSGID=yes\n"
       "RemoveIPC=yes\n"
       "CapabilityBoundingSet=\n"
       "AmbientCapabilities=\n"
       "SystemCallArchitectures=native\n"
       "SystemCallFilter=@system-service\n"
       "SystemCallFilter=~@privileged\n"
       "SystemCallErrorNumber=EPERM\n\n"
       "[Install]\nWantedBy=multi-user.target\n";
  return t;
}

namespace {

// Starts `program` with `args`; its standard output goes to `out_fd` when that is not -1.
// Returns the child's id, or -1 when it cannot be started.
pid_t Spawn(const char* program, const std::vector<std::string>& args, int out_fd) {
  // The array borrows the strings of `args` and must end with a null pointer. The casts only
  // satisfy the signature; posix_spawnp does not change the strings.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 stays open across exec, while the pipe's own descriptors are
  // close-on-exec and vanish in the child. That matters to the reader, which sees the end of the
  // output only when no writer is left.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// A child ended by a signal gives -1, the same value the callers use for a program that could not
// be run.
int ExitStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char* SystemctlProgram() {
  const char* program = std::getenv("KODRA_SYSTEMCTL");
  return program != nullptr && *program != '\0' ? program : "systemctl";
}

}  // namespace

// Captures the output even when `out` is null, which keeps it off the console. `out` is written
// only after the child has been waited for, so it keeps its old content on failure.
int ServiceHost::Systemctl(const std::vector<std::string>& args, std::string* out) const {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = Spawn(SystemctlProgram(), args, pipefd[1]);
  ::close(pipefd[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  // Reads to the end before waiting, because a child that filled the pipe would block while this
  // process waited for it. The loop can end only because the parent's own write end was closed
  // above; after a failed spawn it ends at once.
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  if (out != nullptr) *out = text;
  return ExitStatus(status);
}

// Polls for the child instead of blocking so that dots can be printed meanwhile. The child writes
// straight to the console because no output descriptor is passed.
int ServiceHost::SystemctlJob(const char* verb) const {
  pid_t pid = Spawn(SystemctlProgram(), {verb, service_name_ + ".service"}, -1);
  if (pid < 0) return -1;
  // systemctl returns when the job is done: the unit is pending until then.
  auto next_dot = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return ExitStatus(status);
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= next_dot) {
      std::printf(".");
      std::fflush(stdout);
      // Advancing from the previous due time, not from now, keeps the dots one second apart on
      // average despite the 50 ms sleeps.
      next_dot += std::chrono::milliseconds(1000);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The exit status is ignored because is-active returns non-zero for a unit that is not active yet
// still prints its state. If systemctl cannot be run the result is empty, which the callers count
// as neither running, stopped nor started.
std::string ServiceHost::ActiveState() const {
  std::string out;
  Systemctl({"is-active", service_name_ + ".service"}, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool ServiceHost::IsRunning() const {
  std::string state = ActiveState();
  return state == "active" || state == "activating" || state == "reloading";
}

bool ServiceHost::StopAndWait() {
  std::printf("Stopping %s.", display_name_.c_str());
  std::fflush(stdout);
  // The status of the command is not used; the state asked for afterwards decides. A unit that
  // ended as "failed" also counts as stopped, since it is no longer running.
  SystemctlJob("stop");
  std::string state = ActiveState();
  bool stopped = state == "inactive" || state == "failed";
  std::printf(stopped ? "\n%s stopped.\n" : "\n%s failed to stop.\n", display_name_.c_str());
  return stopped;
}

// Checks the settings, writes the unit, hands the log to the service user, then enables the unit
// without starting it. Failing to write the unit ends it with false; later trouble only prints a
// message.
bool ServiceHost::Install() {
  if (unit_.exec_start.empty() || unit_.exec_start[0].empty()) {
    std::printf("Unable to install %s - %s\n", display_name_.c_str(), "no program path");
    return false;
  }
  if (unit_.account.empty() && DefaultServiceUser().empty()) {
    std::printf("Unable to install %s - %s\n", display_name_.c_str(),
                "no service user: create the system user kodra or name one with -l ACCOUNT");
    return false;
  }
  if (!unit_.account.empty() && !PlainUserName(unit_.account)) {
    std::printf("Unable to install %s - %s\n", display_name_.c_str(),
                "the account given with -l is not a user name");
    return false;
  }
  std::string path = UnitFilePath();
  // Written beside the target and renamed over it, so a reader finds the old unit or the complete
  // new one. The temporary file is in the same folder because rename does not work across file
  // systems.
  std::string tmp = path + ".tmp";
  {
    // Each step says its own cause (a missing folder, no right, a full disk).
    const std::string text = UnitFileText();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::printf("CreateService failed - %s: %s\n", tmp.c_str(), std::strerror(errno));
      return false;
    }
    // A short write counts as a failure. close is checked too, since some file systems report a
    // write error only there; the rename happens only if both succeeded, and the first error is
    // the one printed.
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int err = written ? 0 : (errno != 0 ? errno : EIO);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && std::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
      std::printf("CreateService failed - %s: %s\n", path.c_str(), std::strerror(err));
      std::remove(tmp.c_str());
      return false;
    }
  }
  std::printf("%s installed.\n", display_name_.c_str());
  // Start-up has just written the log as root: the service user must go on appending to it.
  std::string user = unit_.account.empty() ? DefaultServiceUser() : unit_.account;
  // Only root may give files away, so in other runs the lookup is skipped and the loop below
  // changes nothing.
  const passwd* pw = ::geteuid() == 0 ? ::getpwnam(user.c_str()) : nullptr;
  for (const std::string& file : unit_.service_files) {
    struct stat st {};
    if (pw != nullptr && ::stat(file.c_str(), &st) == 0 && st.st_uid == 0 && pw->pw_uid != 0) {
      if (::chown(file.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        std::printf("%s stays owned by root: %s\n", file.c_str(), std::strerror(errno));
      }
    }
  }
  // The reload comes first so that systemd knows the new file before it is enabled; if it fails,
  // enable is not tried.
  if (Systemctl({"daemon-reload"}) != 0 || Systemctl({"enable", service_name_ + ".service"}) != 0) {
    std::printf("systemctl could not enable %s; enable it by hand.\n", service_name_.c_str());
  }
  WriteEventLog("Service installed", EventType::kInformation);
  return true;
}

// Looks only at UnitFilePath, so a unit supplied by the package is reported as not found instead
// of being deleted.
bool ServiceHost::Uninstall() {
  std::string path = UnitFilePath();
  if (::access(path.c_str(), F_OK) != 0) {
    std::printf("OpenService failed - %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  // A failed stop does not prevent the removal that follows.
  if (IsRunning()) StopAndWait();  // not running: no stopping messages
  // Disabled while the file still exists, because systemctl reads its [Install] section to find
  // the links to remove. The reload after the deletion makes systemd forget the unit.
  Systemctl({"disable", service_name_ + ".service"});
  if (std::remove(path.c_str()) != 0) {
    std::printf("DeleteService failed - %s\n", std::strerror(errno));
    return false;
  }
  Systemctl({"daemon-reload"});
  std::printf("%s removed.\n", display_name_.c_str());
  return true;
}

// False means either that no unit was found, that it was not running, or that it did not stop;
// only the first and last print a message.
bool ServiceHost::StopInstalled() {
  std::string path = InstalledUnitPath();
  if (::access(path.c_str(), F_OK) != 0) {
    std::printf("OpenService failed - %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  if (!IsRunning()) return false;  // nothing to stop: no message
  return StopAndWait();
}

bool ServiceHost::StartInstalled() {
  std::string path = InstalledUnitPath();
  if (::access(path.c_str(), F_OK) != 0) {
    std::printf("OpenService failed - %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::printf("Starting up %s.", display_name_.c_str());
  std::fflush(stdout);
  // With Type=notify this command waits until the service sends READY=1, which ReportState does
  // for kRunning, or until the start fails or times out.
  int rc = SystemctlJob("start");
  if (rc != 0) {
    std::printf("\n%s failed to start: systemctl start ended with status %d\n",
                display_name_.c_str(), rc);
    return false;
  }
  // Asked again because the service may have ended right after its start; "activating" does not
  // count as started here, although IsRunning accepts it.
  bool started = ActiveState() == "active";
  std::printf(started ? "\n%s started.\n" : "\n%s failed to start.\n", display_name_.c_str());
  return started;
}
