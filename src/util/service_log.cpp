#include "util/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "util/clock.h"
#include "util/gbktext.h"
#include "util/thread_annotations.h"

namespace {

// The file stays open between lines. Before a line is written the path is looked at again (at
// most once a second, or at once after a reopen request): when it no longer names the open file
// (renamed by a log rotation, deleted), the file is closed and the path opened afresh.
// State below is protected by g_log_mutex, which also serialises the writers, so that no line
// is lost or interleaved when several threads log at the same moment.
Mutex g_log_mutex;
std::string g_log_path GUARDED_BY(g_log_mutex);  // none until SetServiceLogPath
bool g_log_echo GUARDED_BY(g_log_mutex) = false;
bool g_log_stdout GUARDED_BY(g_log_mutex) = false;  // the path is "-"
int g_log_fd GUARDED_BY(g_log_mutex) = -1;
dev_t g_log_dev GUARDED_BY(g_log_mutex) = 0;
ino_t g_log_ino GUARDED_BY(g_log_mutex) = 0;
std::chrono::steady_clock::time_point g_log_checked GUARDED_BY(g_log_mutex);
// The cause last said on standard error and syslog; 0: none.
int g_log_reported_errno GUARDED_BY(g_log_mutex) = 0;
std::atomic<bool> g_log_reopen{false};

constexpr auto kPathCheckPeriod = std::chrono::seconds(1);

// Says a log failure on standard error and through syslog, once for each new cause.
void ReportLogFailure(const char* what, int err) REQUIRES(g_log_mutex) {
  if (err == g_log_reported_errno) return;
  g_log_reported_errno = err;
  char text[600];
  std::snprintf(text, sizeof text, "%s the log file %s: %s", what, g_log_path.c_str(),
                std::strerror(err));
  std::fprintf(stderr, "kodra-smsd: %s\n", text);
  std::fflush(stderr);
  openlog("CSKodraMessage", LOG_PID, LOG_DAEMON);
  syslog(LOG_ERR, "%s", text);
  closelog();
}

void CloseLogFile() REQUIRES(g_log_mutex) {
  if (g_log_fd >= 0) ::close(g_log_fd);
  g_log_fd = -1;
}

// Opens the path (appending, creating it when missing). Returns the errno of a failure, or 0.
int OpenLogFile() REQUIRES(g_log_mutex) {
  CloseLogFile();
  int fd = ::open(g_log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    g_log_dev = st.st_dev;
    g_log_ino = st.st_ino;
  }
  g_log_fd = fd;
  g_log_checked = std::chrono::steady_clock::now();
  return 0;
}

// Makes sure the open file is the one the path names, within the check period.
int EnsureLogFile() REQUIRES(g_log_mutex) {
  if (g_log_fd < 0) return OpenLogFile();
  auto now = std::chrono::steady_clock::now();
  bool reopen = g_log_reopen.exchange(false);
  if (!reopen && now - g_log_checked < kPathCheckPeriod) return 0;
  g_log_checked = now;
  struct stat st;
  if (!reopen && ::stat(g_log_path.c_str(), &st) == 0 && st.st_dev == g_log_dev &&
      st.st_ino == g_log_ino) {
    return 0;
  }
  return OpenLogFile();
}

}  // namespace

void SetServiceLogPath(const char* path) {
  MutexLock lock(g_log_mutex);
  g_log_path = path;
  g_log_stdout = g_log_path == "-";
  CloseLogFile();
  g_log_reported_errno = 0;
}

bool OpenServiceLog(std::string* error) {
  MutexLock lock(g_log_mutex);
  if (g_log_stdout) return true;
  int err = OpenLogFile();
  if (err == 0) return true;
  if (error != nullptr) {
    *error = "cannot open the log file " + g_log_path + ": " + std::strerror(err);
  }
  ReportLogFailure("cannot open", err);
  return false;
}

void ReopenServiceLog() {
  g_log_reopen.store(true);
}

// Unlocked: the path is set at start-up (and by tests) while no other thread logs, and the
// pointer is good until the next SetServiceLogPath.
const char* ServiceLogPath() NO_THREAD_SAFETY_ANALYSIS {
  return g_log_path.c_str();
}

void SetServiceLogEcho(bool echo) {
  MutexLock lock(g_log_mutex);
  g_log_echo = echo;
}

std::size_t FormatServiceLogLine(char* out, std::size_t size, long t, const char* text) {
  const std::tm tm = LocalTime(static_cast<std::time_t>(t));
  int head = std::snprintf(out, size, "[%02d-%02d-%02d %02d:%02d:%02d]", tm.tm_year % 100,
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (head < 0 || static_cast<std::size_t>(head) + 3 > size) return 0;
  std::size_t room = size - static_cast<std::size_t>(head) - 3;  // CR LF and the zero
  std::size_t n = GbkWholeCutLength(text, room);
  std::memcpy(out + head, text, n);
  std::size_t len = static_cast<std::size_t>(head) + n;
  out[len++] = '\r';
  out[len++] = '\n';
  out[len] = '\0';
  return len;
}

namespace {

// Writes `text` (cut as a file line would be) to standard output, each physical line with the
// priority in front.
void WriteJournalLines(LogPriority priority, const char* text) REQUIRES(g_log_mutex) {
  const std::size_t n = GbkWholeCutLength(text, kServiceLogTextMax);
  const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
  std::string out = prefix;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] == '\r' && (i + 1 == n || text[i + 1] == '\n')) continue;
    out += text[i];
    if (text[i] == '\n' && i + 1 < n) out += prefix;
  }
  if (out.back() != '\n') out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void ServiceLog(const char* text) {
  ServiceLog(LogPriority::kInformation, text);
}

void ServiceLog(LogPriority priority, const char* text) {
  if (text == nullptr) text = "";
  char line[1024];
  std::size_t len =
      FormatServiceLogLine(line, sizeof line, static_cast<long>(std::time(nullptr)), text);
  if (len == 0) return;
  MutexLock lock(g_log_mutex);
  if (g_log_stdout) {
    WriteJournalLines(priority, text);
    return;
  }
  if (g_log_echo) {
    std::fwrite(line, 1, len - 2, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  if (int err = EnsureLogFile(); err != 0) {
    ReportLogFailure("cannot open", err);
    return;
  }
  std::size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(g_log_fd, line + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // The line is lost; the next one opens the path afresh.
      ReportLogFailure("cannot write", w < 0 ? errno : EIO);
      CloseLogFile();
      return;
    }
    done += static_cast<std::size_t>(w);
  }
  g_log_reported_errno = 0;
}

void ServiceLogf(const char* format, ...) {
  char text[kServiceLogTextMax + 1];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  ServiceLog(text);
}
