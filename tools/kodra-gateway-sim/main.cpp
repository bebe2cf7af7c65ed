// kodra-gateway-sim: an SMS gateway on a loopback port for the demo and for trying the server
// by hand. Prints every frame it receives, decoded, one line each; takes commands on its
// standard input. See --help.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "gateway_peer.h"

namespace {

const char kHelp[] =
    "Usage: kodra-gateway-sim [options]\n"
    "An SMS gateway peer on a loopback address, speaking the gateway protocol.\n"
    "\n"
    "Options:\n"
    "  --listen=ADDR        loopback IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port=N             port, 1 to 65535; 0 picks a free one (default 30000).\n"
    "                       The port in use is printed first as\n"
    "                       \"listening 127.0.0.1:PORT\".\n"
    "  --account=TEXT       account the server logs in with (as sent, lower case)\n"
    "  --login-host=TEXT    host text the server uses in the login authenticator\n"
    "                       (its configured gateway host)\n"
    "  --identity=TEXT      gateway identity (or environment KODRA_SIM_IDENTITY)\n"
    "  --no-login-check     accept any login\n"
    "  --login-status=N     answer a correct login with status N (0 = accept;\n"
    "                       default 0); a wrong authenticator or account is\n"
    "                       answered with status 3\n"
    "  --submit-status=N    status of every SMS_SUBMIT_RESP (default 0)\n"
    "  --trans-status=N     status of every SMS_TRANS_RESP (default 0)\n"
    "  --delay-ms=N         send every answer but the login answer N ms late\n"
    "  --drop               send no answers but the login answer\n"
    "  --silent             send no answers at all\n"
    "  --nagle              send with Nagle's algorithm (no TCP_NODELAY): a small\n"
    "                       frame waits for the ACK of the data sent before it\n"
    "  --quiet              print nothing but the listening line\n"
    "  --help               this text\n"
    "  --version            the version\n"
    "\n"
    "Commands on standard input, one per line:\n"
    "  deliver SENDER TEXT...      push an SMS_DELIVER (TEXT in UTF-8, sent as GBK)\n"
    "  trans-msg SENDER TEXT...    carry this message in the next SMS_TRANS_RESP\n"
    "  login-status N              status for later logins (0 accepts)\n"
    "  submit-status N             status for later SMS_SUBMIT_RESP\n"
    "  trans-status N              status for later SMS_TRANS_RESP\n"
    "  delay MS                    delay later answers by MS milliseconds (0 = none)\n"
    "  drop on|off                 drop (or send again) the answers\n"
    "  silent on|off               send no answers at all (or again)\n"
    "  active                      push an SMS_ACTIVE_TEST\n"
    "  terminate                   send SMS_TERMINATE\n"
    "  close                       reset the connection abruptly\n"
    "  bad-length                  send a frame header with total length 5000\n"
    "  quit                        end the program\n"
    "\n"
    "Output lines: \"<- NAME seq=.. len=.. fields\" for frames received,\n"
    "\"-> NAME seq=..\" for frames sent, \"== ...\" for connection events, \"!! ...\" for\n"
    "errors.\n";

constexpr char kVersion[] = "1.0.0";

// Set by the signal handler and by the quit command, and polled by main and by the input thread.
// It goes from 0 to 1 and is not set back.
volatile std::sig_atomic_t g_stop = 0;
// Only sets the flag, because little else is allowed inside a signal handler; the actual shutdown
// happens in main once its loop sees the flag.
void OnSignal(int) {
  g_stop = 1;
}

// Matches "NAME=VALUE". With name "--port", n is 6, so "--port=30001" yields "30001". A bare
// "--port" does not match and ends up as an unknown option, while "--port=" matches with an empty
// value. On a mismatch *value is left alone.
bool Option(const char* arg, const char* name, std::string* value) {
  const std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

// A whole decimal number within [min, max].
bool Number(const std::string& text, long min, long max, int* out) {
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  // The end pointer must have reached the terminator, so "80x" fails, and the empty text needs its
  // own test because there strtol stops at the terminator too. *out is written only on success, so
  // a rejected option keeps its default.
  if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

// Returns the exit status 2 so that main can report and leave in one statement; a failed start
// exits with 1 instead.
int Usage(const std::string& error) {
  std::fprintf(stderr,
               "kodra-gateway-sim: %s\nUsage: kodra-gateway-sim [--port=N] [--listen=ADDR] "
               "[options]\nTry 'kodra-gateway-sim --help'.\n",
               error.c_str());
  return 2;
}

// Whatever is not one of these exact words counts as off, including an empty argument, "ON" or
// "on" followed by a space.
bool OnOff(const std::string& v) {
  return v == "on" || v == "1" || v == "yes";
}

// Runs on the input thread while the peer's own thread serves the connection, and relies on the
// peer's operations being callable from any thread.
void RunCommand(kodra_sim::GatewayPeer& peer, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::string rest;
  std::getline(in >> std::ws, rest);
  // Splits off the first word and keeps the inner spaces of what follows: "deliver 1001 hello
  // there" gives rest "1001 hello there", then sender "1001" and text "hello there". A missing
  // part stays empty.
  auto first_and_rest = [&](std::string* a, std::string* b) {
    std::istringstream r(rest);
    r >> *a;
    std::getline(r >> std::ws, *b);
  };
  bool ok = true;
  if (cmd.empty() || cmd[0] == '#') return;
  if (cmd == "deliver") {
    std::string sender, text;
    first_and_rest(&sender, &text);
    // An empty sender stops the push from being tried. An empty text is allowed. True means the
    // push was accepted for the peer's thread, not that it has been sent.
    ok = !sender.empty() && peer.PushDeliver(sender, text);
  } else if (cmd == "trans-msg") {
    std::string sender, text;
    first_and_rest(&sender, &text);
    // Needs no logged-in connection, since the message waits in the peer's queue until an
    // SMS_TRANS_RESP carries it.
    ok = !sender.empty();
    if (ok) peer.QueueTransMessage(sender, text);
  } else if (cmd == "login-status") {
    // atoi turns a missing or non-numeric argument into 0, so a bare "login-status" goes back to
    // accepting logins. The other numeric commands read their argument the same way.
    peer.SetLoginStatus(std::atoi(rest.c_str()));
  } else if (cmd == "submit-status") {
    peer.SetSubmitStatus(std::atoi(rest.c_str()));
  } else if (cmd == "trans-status") {
    peer.SetTransStatus(std::atoi(rest.c_str()));
  } else if (cmd == "delay") {
    peer.SetAnswerDelayMs(std::atoi(rest.c_str()));
  } else if (cmd == "drop") {
    peer.SetDropAnswers(OnOff(rest));
  } else if (cmd == "silent") {
    peer.SetSilent(OnOff(rest));
  } else if (cmd == "active") {
    ok = peer.PushActiveTest();
  } else if (cmd == "terminate") {
    ok = peer.PushTerminate();
  } else if (cmd == "close") {
    ok = peer.CloseAbruptly();
  } else if (cmd == "bad-length") {
    ok = peer.PushBadLength();
  } else if (cmd == "quit") {
    // The input loop tests the flag before reading another line, so the reader finishes on its own
    // and main can join it.
    g_stop = 1;
  } else {
    std::printf("!! unknown command: %s\n", cmd.c_str());
    std::fflush(stdout);
    // Leaves early so that the "not done" message below is not printed as well.
    return;
  }
  if (!ok) {
    std::printf("!! %s: not done (no logged-in connection or missing argument)\n", cmd.c_str());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kodra_sim::PeerOptions opt;
  opt.port = 30000;
  opt.echo = stdout;
  if (const char* id = std::getenv("KODRA_SIM_IDENTITY")) opt.identity = id;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    std::string v;
    if (std::strcmp(a, "--help") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (std::strcmp(a, "--version") == 0) {
      std::printf("kodra-gateway-sim %s\n", kVersion);
      return 0;
    } else if (Option(a, "--listen", &v)) {
      opt.listen_address = v;
    } else if (Option(a, "--port", &v)) {
      if (!Number(v, 0, 65535, &opt.port)) {
        return Usage("bad value for --port: \"" + v + "\" (1 to 65535, or 0 for a free one)");
      }
    } else if (Option(a, "--account", &v)) {
      opt.account = v;
    } else if (Option(a, "--login-host", &v)) {
      opt.login_host = v;
    } else if (Option(a, "--identity", &v)) {
      opt.identity = v;
    } else if (std::strcmp(a, "--no-login-check") == 0) {
      opt.check_login = false;
    } else if (Option(a, "--login-status", &v)) {
      if (!Number(v, 0, 255, &opt.login_status))
        return Usage("bad value for --login-status: \"" + v + "\"");
    } else if (Option(a, "--submit-status", &v)) {
      if (!Number(v, 0, 255, &opt.submit_status))
        return Usage("bad value for --submit-status: \"" + v + "\"");
    } else if (Option(a, "--trans-status", &v)) {
      if (!Number(v, 0, 255, &opt.trans_status))
        return Usage("bad value for --trans-status: \"" + v + "\"");
    } else if (Option(a, "--delay-ms", &v)) {
      if (!Number(v, 0, 3600000, &opt.answer_delay_ms)) {
        return Usage("bad value for --delay-ms: \"" + v + "\"");
      }
    } else if (std::strcmp(a, "--drop") == 0) {
      opt.drop_answers = true;
    } else if (std::strcmp(a, "--nagle") == 0) {
      opt.nodelay = false;
    } else if (std::strcmp(a, "--silent") == 0) {
      opt.silent = true;
    } else if (std::strcmp(a, "--quiet") == 0) {
      opt.echo = nullptr;
    } else {
      return Usage(std::string("unknown option ") + a);
    }
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);

  kodra_sim::GatewayPeer peer(opt);
  std::string error;
  if (!peer.Start(&error)) {
    std::fprintf(stderr, "kodra-gateway-sim: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening %s:%d\n", opt.listen_address.c_str(), peer.port());
  std::fflush(stdout);

  // Standard input is read on a thread of its own so that a signal ends the program even
  // while no line comes; the reader is joined only when input has ended.
  std::atomic<bool> input_done{false};
  std::thread reader([&peer, &input_done] {
    std::string line;
    while (!g_stop && std::getline(std::cin, line)) RunCommand(peer, line);
    input_done.store(true);
  });
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  peer.Stop();
  if (input_done.load()) {
    reader.join();
  } else {
    // Still blocked in a read of the terminal: the process exits around it.
    std::fflush(stdout);
    std::_Exit(0);
  }
  return 0;
}
