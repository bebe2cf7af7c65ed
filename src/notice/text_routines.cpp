/*
 * Turns shipment states and timestamps into short texts and computes where a scan window begins.
 * One window overload reads the clock, the other subtracts the span, and FormatLocalTime prints
 * the result. Text too long for its buffer is cut by the snprintf formats but becomes empty in
 * FormatLocalTime.
 */
#include "notice/text_routines.h"

#include <cstdio>

#include "notice/gbk_texts.h"

// StatusName indexes this table by state number, so the order must stay.
const char* const kStatusNames[kStatusNameCount] = {
    gbk::kStatus0, gbk::kStatus1, gbk::kStatus2, gbk::kStatus3, gbk::kStatus4,  gbk::kStatus5,
    gbk::kStatus6, gbk::kStatus7, gbk::kStatus8, gbk::kStatus9, gbk::kStatus10,
};

const char* StatusName(std::uint32_t nstate) {
  return nstate < static_cast<std::uint32_t>(kStatusNameCount) ? kStatusNames[nstate]
                                                               : gbk::kStatusUnknown;
}

void FormatMonthDay(char* out, std::size_t size, const SQL_TIMESTAMP_STRUCT& t) {
  std::snprintf(out, size, gbk::kFmtMonthDay, static_cast<int>(t.month), static_cast<int>(t.day));
}

void FormatHourMinute(char* out, std::size_t size, const SQL_TIMESTAMP_STRUCT& t) {
  std::snprintf(out, size, gbk::kFmtHourMinute, static_cast<int>(t.hour),
                static_cast<int>(t.minute));
}

void FormatDaySlashMonth(char* out, std::size_t size, const SQL_TIMESTAMP_STRUCT& t) {
  std::snprintf(out, size, "%d/%d", static_cast<int>(t.day), static_cast<int>(t.month));
}

void FormatHourColonMinute(char* out, std::size_t size, const SQL_TIMESTAMP_STRUCT& t) {
  std::snprintf(out, size, "%d:%d", static_cast<int>(t.hour), static_cast<int>(t.minute));
}

void FormatLocalTime(char* out, std::size_t size, std::time_t t) {
  if (size == 0) return;
  std::tm tm{};
  // When strftime returns 0 the buffer contents are undefined, hence the explicit empty text.
  if (localtime_r(&t, &tm) == nullptr || std::strftime(out, size, "%Y.%m.%d %H:%M:%S", &tm) == 0) {
    out[0] = '\0';
  }
}

void FormatWindowStart(char* out, std::size_t size, std::time_t now, long days, long hours) {
  // Each part is clamped separately: -1 days with 5 hours still goes back 5 hours.
  if (days < 0) days = 0;
  if (hours < 0) hours = 0;
  // For example, 2 days and 3 hours give 172800 + 10800 = 183600 seconds.
  const std::time_t span =
      static_cast<std::time_t>(days) * 86400 + static_cast<std::time_t>(hours) * 3600;
  FormatLocalTime(out, size, now - span);
}

void FormatWindowStart(char* out, std::size_t size, long days, long hours) {
  FormatWindowStart(out, size, std::time(nullptr), days, hours);
}
