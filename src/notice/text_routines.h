// Notice text routines: the shipment status names and the date and window formats of the
// notices (the inbound services use them too). The GBK text routines they are built with
// (search, cutting, placeholders, SQL literals, the SMS measure) are in util/gbktext.h, phone
// numbers in util/phone.h.
//
// Public interface. All text is GBK in zero-terminated byte arrays. Every routine is a pure
// function on buffers the caller owns (the window formats read the clock and the time zone);
// none allocates, keeps state or throws, and all may be called from any thread at the same
// time. Sizes count bytes and include the terminating zero.
#pragma once

#include <sqltypes.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// ---- Status names ---------------------------------------------------------------------------

// The names of the shipment states 0 to 10 (client_rec.nstate), GBK.
inline constexpr int kStatusNameCount = 11;
extern const char* const kStatusNames[kStatusNameCount];
// The status name of `nstate`, or "未知" (no such status) for 11 or more.
const char* StatusName(std::uint32_t nstate);

// ---- Dates and windows ----------------------------------------------------------------------

// Room for any of the date texts below and for a window start.
inline constexpr std::size_t kDateTextSize = 32;

// "%d月%d日": month then day, no leading zeros (7 May gives "5月7日").
void FormatMonthDay(char* out, std::size_t size, const SQL_TIMESTAMP_STRUCT& t);
// "%d点%d分": hour then minute (09:05 gives "9点5分").
void FormatHourMinute(char* out, std::size_t size, const SQL_TIMESTAMP_STRUCT& t);
// "%d/%d": day then month (17 May gives "17/5").
void FormatDaySlashMonth(char* out, std::size_t size, const SQL_TIMESTAMP_STRUCT& t);
// "%d:%d": hour then minute without leading zeros (09:05 gives "9:5").
void FormatHourColonMinute(char* out, std::size_t size, const SQL_TIMESTAMP_STRUCT& t);

// Formats `t` in local time (localtime_r, so TZ governs) as "%Y.%m.%d %H:%M:%S", every field
// zero-padded. `out` needs kDateTextSize bytes.
void FormatLocalTime(char* out, std::size_t size, std::time_t t);
// The start of a scan window: `now` minus `days` days and `hours` hours (as seconds), printed
// by FormatLocalTime. Negative spans count as 0.
void FormatWindowStart(char* out, std::size_t size, std::time_t now, long days, long hours);
// The same for the current time.
void FormatWindowStart(char* out, std::size_t size, long days, long hours);
