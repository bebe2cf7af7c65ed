#include "util/service_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

// The path is set once at start-up; the mutex serialises the writers so that no line is lost
// when two threads log at the same moment.
std::mutex g_log_mutex;
std::string g_log_path = "/var/log/kodra/KodraMessageLog.txt";
bool g_log_echo = false;

// Length of `text` cut to at most `max` bytes without splitting a two-byte GBK character.
std::size_t BoundedLength(const char* text, std::size_t max) {
  std::size_t n = 0;
  while (text[n] != '\0' && n < max) {
    if (static_cast<unsigned char>(text[n]) >= 0x80) {
      if (text[n + 1] == '\0' || n + 2 > max) break;
      n += 2;
    } else {
      ++n;
    }
  }
  return n;
}

}  // namespace

void SetServiceLogPath(const char* path) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_path = path;
}

const char* ServiceLogPath() {
  return g_log_path.c_str();
}

void SetServiceLogEcho(bool echo) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_echo = echo;
}

std::size_t FormatServiceLogLine(char* out, std::size_t size, long t, const char* text) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  int head = std::snprintf(out, size, "[%02d-%02d-%02d %02d:%02d:%02d]", tm.tm_year % 100,
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (head < 0 || static_cast<std::size_t>(head) + 3 > size) return 0;
  std::size_t room = size - static_cast<std::size_t>(head) - 3;  // CR LF and the zero
  std::size_t n = BoundedLength(text, room);
  std::memcpy(out + head, text, n);
  std::size_t len = static_cast<std::size_t>(head) + n;
  out[len++] = '\r';
  out[len++] = '\n';
  out[len] = '\0';
  return len;
}

void ServiceLog(const char* text) {
  if (text == nullptr) text = "";
  char line[1024];
  std::size_t len =
      FormatServiceLogLine(line, sizeof line, static_cast<long>(std::time(nullptr)), text);
  if (len == 0) return;
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (g_log_echo) {
    std::fwrite(line, 1, len - 2, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  int fd = ::open(g_log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(fd, line + done, len - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
}

void ServiceLogf(const char* format, ...) {
  char text[kServiceLogTextMax + 1];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  ServiceLog(text);
}
