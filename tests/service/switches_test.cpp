// The switch reader, the long options and the unit that -i writes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/options.h"
#include "service/service_host.h"
#include "temp_dir.h"

namespace {

using Action = SwitchChoice::Action;

// Each row is handed to ReadSwitches as a command line. The rows show that the last action wins,
// so "-i -s" gives kStart, and that a switch counts by its first letter, so "-install" is "-i". -d
// and -f end the reading, which is why "-i -f -u" is not a removal. Words the reader doesn't know,
// such as "x", "-z" or a long option, are passed over without stopping it.
TEST(SwitchesTest, Table) {
  struct {
    std::vector<std::string> args;
    Action action;
    bool windowless;
    std::string account;
  } cases[] = {
      {{}, Action::kServiceRun, false, ""},
      {{"-i"}, Action::kInstall, false, ""},
      {{"-install"}, Action::kInstall, false, ""},
      {{"-i", "-s"}, Action::kStart, false, ""},
      {{"-s", "-u"}, Action::kRemove, false, ""},
      {{"-e"}, Action::kStop, false, ""},
      {{"-d", "-i"}, Action::kForeground, false, ""},
      {{"-i", "-f", "-u"}, Action::kForeground, true, ""},
      {{"-lkodra", "-i"}, Action::kInstall, false, "kodra"},
      {{"-l", "kodra", "-i"}, Action::kInstall, false, "kodra"},
      {{"-i", "-l"}, Action::kInstall, false, ""},
      {{"x", "-z", "--registry=/x.reg", "-i"}, Action::kInstall, false, ""},
      {{"-d", "-lkodra"}, Action::kForeground, false, ""},  // -d ends the reading
  };
  for (const auto& c : cases) {
    std::string joined;
    // No null pointer closes this vector, so the reader has argc as its only bound. The const_cast
    // only fits the char* type of argv.
    std::vector<char*> argv{const_cast<char*>("kodra-smsd")};
    // The reference matters: argv keeps a.c_str(), and a copy made for the loop would be gone
    // before ReadSwitches runs.
    for (const auto& a : c.args) {
      joined += a + " ";
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    SCOPED_TRACE(joined);
    SwitchChoice s = ReadSwitches(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(s.action, c.action);
    // The other rows hold false only as a filler, so the flag is compared for foreground runs
    // alone.
    if (c.action == Action::kForeground) {
      EXPECT_EQ(s.windowless, c.windowless);
    }
    EXPECT_EQ(s.account, c.account);
  }
  // "pw" has to be taken as the value of -p, and the reading must go on behind it, or -i would not
  // give kInstall.
  std::vector<char*> argv{const_cast<char*>("kodra-smsd"), const_cast<char*>("-p"),
                          const_cast<char*>("pw"), const_cast<char*>("-i")};
  SwitchChoice s = ReadSwitches(4, argv.data());
  EXPECT_TRUE(s.password_given);
  EXPECT_EQ(s.action, Action::kInstall);
}

// The rows set the variable, the option or both. With KODRA_TICK_MS=200 and --tick-ms=50 the
// result is 50, with the variable alone it is 200, and with neither it is 5000. The third row also
// gives --log its value as a separate word and mixes in a switch.
TEST(ProgramOptionsTest, OptionBeatsEnvironmentAndBadValuesAreRefused) {
  struct {
    const char* env_tick;  // KODRA_TICK_MS, nullptr: unset
    std::vector<std::string> args;
    bool ok;
    int tick_ms;
    std::string log;
  } cases[] = {
      {nullptr, {}, true, 5000, "/var/log/kodra/KodraMessageLog.txt"},
      {"200", {}, true, 200, "/var/log/kodra/KodraMessageLog.txt"},
      {"200", {"--tick-ms=50", "--log", "/tmp/l.txt", "-d"}, true, 50, "/tmp/l.txt"},
      {nullptr, {"--tick-ms=5"}, false, 0, ""},  // below the bound
      {nullptr, {"--tick-ms=1x"}, false, 0, ""},
      {"abc", {}, false, 0, ""},  // a bad variable is refused too
      {nullptr, {"--no-such=1"}, false, 0, ""},
      {nullptr, {"--log"}, false, 0, ""},  // no value
  };
  // The rows without --log expect the default path, which a value inherited from the shell would
  // replace.
  unsetenv("KODRA_LOG");
  for (const auto& c : cases) {
    std::string joined = c.env_tick ? std::string("KODRA_TICK_MS=") + c.env_tick + " " : "";
    std::vector<char*> argv{const_cast<char*>("kodra-smsd")};
    for (const auto& a : c.args) {
      joined += a + " ";
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    SCOPED_TRACE(joined);
    if (c.env_tick) {
      setenv("KODRA_TICK_MS", c.env_tick, 1);
    } else {
      // The first row with nullptr needs this when the shell that runs the test has the variable
      // set.
      unsetenv("KODRA_TICK_MS");
    }
    // A fresh object for each row, so that no value of an earlier row can make a later one pass.
    ProgramOptions o;
    std::string error;
    bool ok = ParseProgramOptions(static_cast<int>(argv.size()), argv.data(), &o, &error);
    // Cleared before the checks because a refused row leaves through continue, and the last row
    // must not hand its value to the tests that follow.
    unsetenv("KODRA_TICK_MS");
    EXPECT_EQ(ok, c.ok) << error;
    // A refusal must come with a message. The tick and log of such a row are fillers, as the
    // options of a failed parse are not looked at.
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(o.tick_ms, c.tick_ms);
    EXPECT_EQ(o.log, c.log);
  }
}

// Parses `args` (after the program name) with the environment as it is.
bool Parse(const std::vector<std::string>& args, ProgramOptions* o, std::string* error,
           OptionScope scope = OptionScope::kServer) {
  // The pointers lead into `args`, so they hold for the length of this call, even when the caller
  // passes a temporary list.
  std::vector<char*> argv{const_cast<char*>("kodra-smsd")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  return ParseProgramOptions(static_cast<int>(argv.size()), argv.data(), o, error, scope);
}

// The bounds are tried on both sides: 1 and 100 pass where 0 and 101 fail. A zone is refused for
// the form of its name as well as for not existing: "Asia/./Shanghai" would lead to the same file
// as the accepted "Asia/Shanghai". The switch rows differ from SwitchesTest, where the reader
// passes over what it doesn't know; this parser refuses it.
TEST(ProgramOptionsTest, NewOptionsKeepTheirBoundsAndAnythingElseIsRefused) {
  struct {
    std::vector<std::string> args;
    bool ok;
    // Looked for anywhere in the message, so the wording around it may change. Accepted rows leave
    // it empty and it isn't read.
    const char* error_part;  // for a refusal
  } cases[] = {
      {{"--db-timeout=1", "--notices-per-tick=100"}, true, ""},
      {{"--db-timeout=0"}, false, "--db-timeout"},
      {{"--notices-per-tick=0"}, false, "1 to 100"},
      {{"--notices-per-tick=101"}, false, "1 to 100"},
      {{"--time-zone=Asia/Shanghai"}, true, ""},
      {{"--time-zone=UTC"}, true, ""},
      {{"--time-zone=Asia/Nowhere"}, false, "unknown time zone"},
      {{"--time-zone=Asia"}, false, "unknown time zone"},  // a folder, not a zone
      {{"--time-zone=../../../etc/passwd"}, false, "unknown time zone"},
      {{"--time-zone=/usr/share/zoneinfo/UTC"}, false, "unknown time zone"},
      {{"--time-zone=Asia/./Shanghai"}, false, "unknown time zone"},
      {{"--check=other"}, false, "unknown option"},
      // The switches by their first letter, and the values of -l and -p.
      {{"-install", "-l", "kodra", "-p", "pw", "-start"}, true, ""},
      {{"-lkodra", "-d"}, true, ""},
      {{"-h"}, false, "unknown switch -h"},
      {{"-v"}, false, "unknown switch -v"},
      {{"-help"}, false, "unknown switch -help"},
      {{"-"}, false, "unknown switch"},
      {{"status"}, false, "unexpected argument status"},
      {{"-d", "status"}, false, "unexpected argument status"},
      // -l and -p need their value: never nothing, never the next option.
      {{"-i", "-l"}, false, "-l needs an account"},
      {{"-i", "-p"}, false, "-p needs a password"},
      {{"-l", "--lock-file=/x.lock", "-d"}, false, "-l needs an account, not --lock-file=/x.lock"},
      {{"-p", "-d"}, false, "-p needs a password, not -d"},
      {{"-p-secret", "-i"}, true, ""},  // a value of its own may begin with "-"
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ProgramOptions o;
    std::string error;
    EXPECT_EQ(Parse(c.args, &o, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
  }
}

// The lock file follows the registry file unless it is given. The default registry has its lock in
// /run/kodra, /srv/k.reg gets /srv/k.reg.lock, and --lock-file overrides both.
TEST(ProgramOptionsTest, DefaultsCheckActionAndTheOptionsGiven) {
  // A value inherited from the shell would take the place of the defaults compared below.
  unsetenv("KODRA_LOCK_FILE");
  unsetenv("KODRA_REGISTRY");
  ProgramOptions o;
  std::string error;
  // The default registry file's lock is in the packaged service's run folder.
  ASSERT_TRUE(Parse({}, &o, &error)) << error;
  EXPECT_EQ(o.lock_file, "/run/kodra/kodra.lock");
  EXPECT_EQ(o.registry, "/etc/kodra/kodra.reg");
  EXPECT_EQ(o.tick_ms, 5000);
  EXPECT_EQ(o.gateway_port, 30000);
  // Parsed into the same object on purpose: the lock path of the first parse must not survive, but
  // be worked out again from the new registry path.
  ASSERT_TRUE(Parse({"-d", "--registry", "/srv/k.reg", "--check"}, &o, &error)) << error;
  EXPECT_EQ(o.lock_file, "/srv/k.reg.lock");  // beside the registry file
  EXPECT_EQ(o.db_timeout_s, 30);
  EXPECT_EQ(o.notices_per_tick, 1);
  EXPECT_TRUE(o.status_listen.empty() && o.time_zone.empty() && o.standby_group.empty());
  EXPECT_TRUE(o.check);
  // Plain --check leaves the gateway out; --check=gateway, further down, sets both flags.
  EXPECT_FALSE(o.check_gateway);
  // The option was given as two words and is kept in the joined form. The switch -d and --check
  // are not kept.
  EXPECT_EQ(o.given, std::vector<std::string>{"--registry=/srv/k.reg"});

  ProgramOptions g;
  // No option below names the group, so the value can come from the variable alone.
  setenv("KODRA_STANDBY_GROUP", "pair-a", 1);
  ASSERT_TRUE(Parse({"--check=gateway", "--lock-file=/run/k.lock"}, &g, &error)) << error;
  unsetenv("KODRA_STANDBY_GROUP");
  EXPECT_TRUE(g.check && g.check_gateway);
  EXPECT_EQ(g.lock_file, "/run/k.lock");
  EXPECT_EQ(g.standby_group, "pair-a");
}

// In this scope plain words such as "set Item1 kodra" are let through, while the server's scope
// refuses them as unexpected arguments. In return, options that only the server uses are unknown
// here.
TEST(ProgramOptionsTest, RegistryToolTakesOnlyItsOwnOptions) {
  ProgramOptions o;
  std::string error;
  EXPECT_TRUE(Parse({"--registry=/x.reg", "--registry-masks=1,2,3", "set", "Item1", "kodra"}, &o,
                    &error, OptionScope::kRegistryTool))
      << error;
  EXPECT_EQ(o.registry, "/x.reg");
  // The server's scope takes all three, so it is the scope that makes them fail and not their
  // form.
  for (const char* other : {"--log=/x", "--tick-ms=100", "--check"}) {
    SCOPED_TRACE(other);
    ProgramOptions r;
    EXPECT_FALSE(Parse({other, "list"}, &r, &error, OptionScope::kRegistryTool));
    EXPECT_NE(error.find("unknown option"), std::string::npos) << error;
  }
}

TEST(ProgramOptionsTest, HelpFitsEightyColumns) {
  std::istringstream help(ProgramOptionsHelp("kodra-smsd"));
  std::string line;
  int lines = 0;
  while (std::getline(help, line)) {
    ++lines;
    // size() counts bytes, so a character outside ASCII would take more than one of the eighty.
    EXPECT_LE(line.size(), 80u) << line;
  }
  // Without a lower bound an empty help text would pass, as the loop would have nothing to check.
  EXPECT_GT(lines, 20);
}

// Every default that --help shows as a value is the one the parser fills in: giving it changes
// nothing.
TEST(ProgramOptionsTest, HelpShowsTheDefaultsTheParserFillsIn) {
  // With every variable gone, `plain` holds the built-in defaults and nothing from the shell.
  for (const std::string& n : ProgramOptionVariables()) unsetenv(n.c_str());
  ProgramOptions plain;
  std::string error;
  ASSERT_TRUE(Parse({}, &plain, &error)) << error;
  std::istringstream help(ProgramOptionsHelp("kodra-smsd"));
  std::string line, option;
  int compared = 0;
  while (std::getline(help, line)) {
    // An option's line begins with two spaces and "--", and its name ends before the '='. In "
    // --tick-ms=" the '=' is at index 11, so nine characters from index 2 give "--tick-ms". The
    // name is kept over the following lines, so a default shown on a continuation line still
    // belongs to it.
    if (line.rfind("  --", 0) == 0) option = line.substr(2, line.find('=') - 2);
    std::size_t at = line.find("(default ");
    if (at == std::string::npos || option.empty()) continue;
    // "(default " is nine characters long, and the value runs from there to the last ')' of the
    // line: "(default 5000)" gives "5000".
    std::string value = line.substr(at + 9, line.rfind(')') - at - 9);
    // A default with a space in it is a description, and "off" and "none" are words for the reader
    // of the help, so none of them can be given back to the parser.
    if (value.find(' ') != std::string::npos || value == "off" || value == "none") continue;
    SCOPED_TRACE(option + "=" + value);
    ProgramOptions given;
    ASSERT_TRUE(Parse({option + "=" + value}, &given, &error)) << error;
    // The fields are listed by hand. A new option with a shown default is parsed by the loop, but
    // compared only once its field is added here.
    EXPECT_EQ(given.registry, plain.registry);
    EXPECT_EQ(given.log, plain.log);
    EXPECT_EQ(given.tick_ms, plain.tick_ms);
    EXPECT_EQ(given.gateway_port, plain.gateway_port);
    EXPECT_EQ(given.db_timeout_s, plain.db_timeout_s);
    EXPECT_EQ(given.notices_per_tick, plain.notices_per_tick);
    EXPECT_EQ(given.masks.step, plain.masks.step);
    EXPECT_EQ(given.masks.position, plain.masks.position);
    EXPECT_EQ(given.masks.length, plain.masks.length);
    ++compared;
  }
  // Guards the search itself: if the layout of the help changed, the loop could find no defaults
  // and pass without comparing.
  EXPECT_GE(compared, 7);  // registry, log, tick, port, masks, time limit, rate
}

// A rule with an offset, such as "CST-8" or "<+08>-8", passes without a zone file, and a leading
// ':' is allowed before a zone's name. "bogus" has neither an offset nor a zone file. An unset or
// empty variable passes too.
TEST(ProgramOptionsTest, TzMustNameAZone) {
  struct {
    const char* tz;
    bool ok;
  } specs[] = {
      {"", true},
      {"Asia/Shanghai", true},
      {":Asia/Shanghai", true},
      {"UTC", true},
      {"CST-8", true},
      {"<+08>-8", true},
      {"EST5EDT", true},
      {"Asia/Nowhere", false},
      {"bogus", false},
      {"/etc/passwd", false},
      {"../../etc/passwd", false},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.tz);
    EXPECT_EQ(TzNamesAZone(spec.tz), spec.ok);
  }
  EXPECT_TRUE(TzNamesAZone(nullptr));
  // An absolute path is accepted inside the zone folder, whereas "/etc/passwd" above is refused.
  EXPECT_TRUE(TzNamesAZone((TimeZoneDirectory() + "/UTC").c_str()));
}

// The least that can be instantiated: the unit's text is asked for without running the service, so
// Run and Stop have nothing to do.
class TestHost : public ServiceHost {
 public:
  TestHost() : ServiceHost("CSKodraMessage", "CS KodraMessage") {}
  void Run(int, char**) override {}
  void Stop() override {}
};

// The environment variables the unit copies, set for one test and restored afterwards.
class ScopedEnv {
 public:
  // Everything listed is cleared first, whether the test sets it or not. Otherwise an ODBCINI or
  // TZ of the machine that runs the test would add an Environment line to the unit.
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (const char* name : {"ODBCINI", "ODBCSYSINI", "TZ"}) names_.push_back(name);
    for (const std::string& n : ProgramOptionVariables()) names_.push_back(n);
    for (const std::string& n : names_) {
      const char* v = std::getenv(n.c_str());
      // The value is copied into a string before unsetenv, after which the pointer from getenv may
      // no longer be used.
      if (v != nullptr) saved_.emplace_back(n, v);
      unsetenv(n.c_str());
    }
    // Has to come after the loop above, which would clear these values again.
    for (const auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Clearing comes first, so that a variable which was unset before the test is unset again;
    // saved_ then brings back the others.
    for (const std::string& n : names_) unsetenv(n.c_str());
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::string> names_;
  // Holds only variables that existed, also those with an empty value, which is not the same as
  // being unset.
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Takes the path of an installation: parse, turn the options into unit settings, hand them to a
// host and ask for its text. The environment is read on the way, so a ScopedEnv of the caller must
// still be alive. An empty result means that the host refused to write a unit.
std::string UnitFor(const std::vector<std::string>& args, const std::string& account) {
  ProgramOptions o;
  std::string error;
  // EXPECT and not ASSERT, because an ASSERT can't return from a function that yields a value.
  EXPECT_TRUE(Parse(args, &o, &error)) << error;
  UnitSettings settings = UnitSettingsFor("/usr/sbin/kodra-smsd", o);
  // The User line comes from this argument, so an -l among `args` does not decide it.
  settings.account = account;
  TestHost host;
  host.SetUnitSettings(settings);
  return host.UnitFileText();
}

// The lines of `unit` that begin with `key` + "=".
std::vector<std::string> Lines(const std::string& unit, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream in(unit);
  std::string line;
  while (std::getline(in, line)) {
    // The '=' is part of the match, so "Restart" doesn't pick up RestartPreventExitStatus. Only
    // the start of a line counts, so a "User=root" inside a quoted value isn't taken for a
    // setting. Repeated lines are all returned, which lets a test see one too many.
    if (line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
  }
  return out;
}

TEST(UnitTest, ExecStartAndEnvironmentCarryTheSettingsInForce) {
  ScopedEnv env({{"ODBCINI", "/etc/kodra/odbc.ini"},
                 {"ODBCSYSINI", "/etc/kodra"},
                 {"TZ", "Asia/Shanghai"},
                 {"KODRA_STATUS_LISTEN", "127.0.0.1:9187"},
                 {"KODRA_SYSTEMCTL", "/bin/true"}});  // not a setting of the server
  std::string unit =
      UnitFor({"-i", "--registry=/etc/kodra/kodra.reg", "--log", "/var/log/kodra/sms.txt",
               "--tick-ms=1000", "--gateway-port=30001", "--cloud-host-suffix=.cloud.example",
               "--ca-file=/etc/ssl/ca.pem", "--registry-masks=0x11,0x22,0x33",
               "--lock-file=/run/kodra/kodra.lock", "--time-zone=Asia/Shanghai", "-lsms"},
              "sms");
  // The long options come back in the order given, each quoted and in its joined form. The
  // switches -i and -lsms are left out, since they steer the installation and not the running
  // server.
  EXPECT_EQ(Lines(unit, "ExecStart"),
            std::vector<std::string>{
                "\"/usr/sbin/kodra-smsd\" \"--registry=/etc/kodra/kodra.reg\" "
                "\"--log=/var/log/kodra/sms.txt\" \"--tick-ms=1000\" \"--gateway-port=30001\" "
                "\"--cloud-host-suffix=.cloud.example\" \"--ca-file=/etc/ssl/ca.pem\" "
                "\"--registry-masks=0x11,0x22,0x33\" \"--lock-file=/run/kodra/kodra.lock\" "
                "\"--time-zone=Asia/Shanghai\""});
  EXPECT_EQ(Lines(unit, "Environment"),
            (std::vector<std::string>{"\"KODRA_STATUS_LISTEN=127.0.0.1:9187\"",
                                      "\"ODBCINI=/etc/kodra/odbc.ini\"",
                                      "\"ODBCSYSINI=/etc/kodra\"", "\"TZ=Asia/Shanghai\""}));
  EXPECT_EQ(Lines(unit, "User"), std::vector<std::string>{"sms"});
  // The lock in the run folder lives in systemd's RuntimeDirectory, not in a writable path.
  EXPECT_EQ(Lines(unit, "ReadWritePaths"), std::vector<std::string>{"\"-/var/log/kodra\""});
  EXPECT_EQ(Lines(unit, "RuntimeDirectory"), std::vector<std::string>{"kodra"});
  EXPECT_EQ(Lines(unit, "RuntimeDirectoryPreserve"), std::vector<std::string>{"yes"});
  // A restart cannot mend a refused configuration, a second instance or an unwritable log.
  EXPECT_EQ(Lines(unit, "RestartPreventExitStatus"), std::vector<std::string>{"2 4 5"});
  EXPECT_EQ(Lines(unit, "ExecReload"), std::vector<std::string>{"/bin/kill -HUP $MAINPID"});
  EXPECT_EQ(Lines(unit, "ProtectHome"), std::vector<std::string>{"yes"});
  EXPECT_EQ(Lines(unit, "Restart"), std::vector<std::string>{"on-failure"});
  // Three ticks, the gateway's 180 s login wait and two database time limits.
  EXPECT_EQ(Lines(unit, "WatchdogSec"), std::vector<std::string>{"243"});
  EXPECT_EQ(Lines(unit, "Type"), std::vector<std::string>{"notify"});
}

TEST(UnitTest, RelativePathsBecomeAbsoluteAndNoValueEndsItsLine) {
  ScopedEnv env({{"ODBCINI", "odbc.ini"}, {"KODRA_TICK_MS", "5000"}});
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string here = cwd;
  // The suffix carries what could break a unit line: a line feed, a '%' that systemd would expand,
  // a quote and a backslash. They must come out as \n in two characters, %%, \" and \\, all within
  // the one quoted argument.
  std::string unit = UnitFor(
      {"--registry=k.reg", "--log=logs/l.txt", "--cloud-host-suffix=a\nUser=root %h \"q\" \\"},
      "kodra");
  std::vector<std::string> exec = Lines(unit, "ExecStart");
  // An ASSERT, because exec[0] is read next.
  ASSERT_EQ(exec.size(), 1u) << unit;
  EXPECT_NE(exec[0].find("\"--registry=" + here + "/k.reg\""), std::string::npos);
  EXPECT_NE(exec[0].find("\"--log=" + here + "/logs/l.txt\""), std::string::npos);
  EXPECT_NE(exec[0].find("\"--cloud-host-suffix=a\\nUser=root %%h \\\"q\\\" \\\\\""),
            std::string::npos)
      << exec[0];
  EXPECT_EQ(Lines(unit, "User"), std::vector<std::string>{"kodra"});  // never the injected one
  EXPECT_EQ(
      Lines(unit, "Environment"),
      (std::vector<std::string>{"\"KODRA_TICK_MS=5000\"", "\"ODBCINI=" + here + "/odbc.ini\""}));
  // 3 * 5 + 180 + 2 * 30 = 255.
  EXPECT_EQ(Lines(unit, "WatchdogSec"), std::vector<std::string>{"255"});  // 5 s tick, 30 s limit
  // Three times the database time limit in both cases: 30 s gives 90 and 60 s gives 180.
  EXPECT_EQ(Lines(unit, "TimeoutStartSec"), std::vector<std::string>{"90"});
  EXPECT_EQ(Lines(UnitFor({"--db-timeout=60"}, "kodra"), "TimeoutStartSec"),
            std::vector<std::string>{"180"});
  // The journal's log: no log path to make absolute or writable; the spool in the log folder.
  std::string journal = UnitFor({"--log=-"}, "kodra");
  // "-" must not be treated as a relative path, or it would turn into a file named "-" in the
  // current folder.
  EXPECT_NE(Lines(journal, "ExecStart")[0].find("\"--log=-\""), std::string::npos) << journal;
  EXPECT_EQ(Lines(journal, "WorkingDirectory"), std::vector<std::string>{"\"/var/log/kodra\""});
  EXPECT_EQ(Lines(journal, "ReadWritePaths"), std::vector<std::string>{"\"-/var/log/kodra\""});
  // A setting under a home folder stays readable.
  if (here.rfind("/home/", 0) == 0 || here.rfind("/root/", 0) == 0) {
    // With "yes" systemd hides /home and /root from the service; "read-only" leaves the registry
    // file there readable. It is checked only when the test runs below one of them.
    EXPECT_EQ(Lines(unit, "ProtectHome"), std::vector<std::string>{"read-only"});
  }
}

TEST(UnitTest, NoPathOrAccountAddsALine) {
  ScopedEnv env({});
  // A '$' on the command line would be a variable to systemd; a line feed in a log folder or an
  // account would start a line of its own.
  std::string unit =
      UnitFor({"--log=/var/log/a b\nUser=root/$x.txt", "--cloud-host-suffix=$HOME"}, "kodra");
  EXPECT_EQ(Lines(unit, "User"), std::vector<std::string>{"kodra"}) << unit;
  // The folder is what stands before the last '/', so the text after the line feed belongs to it
  // and has to stay inside the quotes.
  EXPECT_EQ(Lines(unit, "ReadWritePaths")[0], "\"-/var/log/a b\\nUser=root\"");
  // systemd turns "$$" back into a single '$', so the server receives the text as it was given.
  EXPECT_NE(Lines(unit, "ExecStart")[0].find("\"--cloud-host-suffix=$$HOME\""), std::string::npos);
  EXPECT_NE(Lines(unit, "ExecStart")[0].find("User=root/$$x.txt\""), std::string::npos);
  // An account is not escaped like a path: a line feed, a leading '-', a space or a '%' in it
  // means no unit at all.
  for (const char* account : {"kodra\nUser=root", "-x", "a b", "%n"}) {
    EXPECT_EQ(UnitFor({}, account), "") << account;
  }
}

TEST(UnitTest, NoUserMeansNoUnitUnlessTheServiceUserExists) {
  ScopedEnv env({});
  std::string unit = UnitFor({}, "");
  // The outcome depends on the machine, so both are accepted: no unit where the service user is
  // missing, and that user where it exists.
  if (DefaultServiceUser().empty()) {
    EXPECT_EQ(unit, "");  // never root by default
  } else {
    EXPECT_EQ(Lines(unit, "User"), std::vector<std::string>{"kodra"});
  }
}

// systemd's own rating of the unit's hardening, where systemd-analyze can rate a unit file.
TEST(UnitTest, SystemdRatesTheHardeningAtMostThree) {
  if (std::system("systemd-analyze --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no systemd-analyze";
  }
  ScopedEnv env({{"TZ", "Asia/Shanghai"}, {"KODRA_DB_TIMEOUT", "30"}});
  kodra_test::TempDir dir("unit");
  ASSERT_FALSE(dir.path().empty());
  std::string path = dir / "CSKodraMessage.service";
  // The stream is a temporary that closes at the end of this statement, so the whole unit is on
  // disk before systemd-analyze opens it.
  std::ofstream(path) << UnitFor({"--status-listen=127.0.0.1:9187"}, "kodra");
  std::string out_path = dir / "rating.txt";
  std::string cmd =
      "systemd-analyze security --offline=yes --threshold=30 " + path + " > " + out_path + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream f(out_path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string out = ss.str();
  // An older systemd-analyze may lack these options. Its failure says nothing about the unit, so
  // the test is skipped instead of failed.
  if (out.find("Unknown option") != std::string::npos ||
      out.find("unrecognized option") != std::string::npos) {
    GTEST_SKIP() << "this systemd-analyze cannot rate a unit file: " << out;
  }
  EXPECT_EQ(rc, 0) << out;  // --threshold=30: fails above 3.0
  std::size_t at = out.find("Overall exposure level");
  ASSERT_NE(at, std::string::npos) << out;
  // Prints the one line with the rating, so that the figure shows in the test's output also when
  // it passes.
  std::printf("%s\n", out.substr(at, out.find('\n', at) - at).c_str());
}

// The package's unit is the one -i writes for the default command line and the user kodra.
TEST(UnitTest, PackagedUnitIsTheInstalledOne) {
  ScopedEnv env({});
  std::string source = __FILE__;  // .../tests/service/switches_test.cpp
  // Finds the source tree from the path this file was compiled under, so the tree must still be
  // there when the test runs.
  std::string root = source.substr(0, source.rfind("/tests/service/"));
  std::ifstream f(root + "/packaging/debian/CSKodraMessage.service");
  ASSERT_TRUE(f.good()) << root;
  std::stringstream packaged;
  packaged << f.rdbuf();
  // Compared byte for byte, so a change to the unit's text or to a default in it needs the same
  // change in the packaged file.
  EXPECT_EQ(packaged.str(), UnitFor({}, "kodra"));
}

}  // namespace
