// Text routines shared by the notice jobs, the inbound services and the HTTP SMS interface:
// placeholder filling, quoting of SQL literals, the SMS length measure, the phone-number test,
// the clean-up of received text, GBK-aware search and cutting, the shipment status names and
// the date and window formats.
//
// Public interface. All text is GBK in zero-terminated byte arrays: a byte of 0x80 or above
// starts a two-byte character, and every routine here steps over both bytes of such a
// character (a lead byte directly before the terminating zero counts as one character and
// ends the walk; no routine reads past the terminator). Every routine is a pure function on
// buffers the caller owns; none allocates, keeps state or throws, and all may be called from
// any thread at the same time. Sizes count bytes and include the terminating zero.
#pragma once

#include <sqltypes.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// ---- Search and cutting ---------------------------------------------------------------------

// The first occurrence of `needle` in `text` that begins at the first byte of a character (a
// match never begins at the trail byte of a two-byte character), or nullptr. An empty needle
// matches at the start.
const char* FindGbkText(const char* text, const char* needle);

// The first occurrence of the single-byte character `c` (below 0x80) in `text`, never matched
// inside a two-byte character, or nullptr.
const char* FindSingleByteChar(const char* text, char c);
inline char* FindSingleByteChar(char* text, char c) {
  return const_cast<char*>(FindSingleByteChar(static_cast<const char*>(text), c));
}

// The length of the longest start of `text` of at most `max_bytes` bytes that does not split a
// two-byte character: a cut that would fall between a lead byte and its trail byte falls one
// byte earlier instead.
std::size_t GbkCutLength(const char* text, std::size_t max_bytes);

// Copies the start of `text` cut as GbkCutLength(text, max_bytes) into `out` (capacity
// `out_size`, at least 1), cutting further (again at a character boundary) when `out` is
// smaller. Returns the bytes copied.
std::size_t GbkCopyCut(char* out, std::size_t out_size, const char* text, std::size_t max_bytes);

// ---- Placeholders ---------------------------------------------------------------------------

// Replaces every occurrence of `placeholder` in `text` (a buffer of `capacity` bytes) by
// `value`. The search runs from the start, matches only at character starts, and goes on right
// after each inserted value, so a value is never searched again for the same placeholder (it
// is for placeholders filled later). An empty value removes the placeholder. Returns false,
// leaving `text` unchanged, when the result would not fit `capacity`; true otherwise (also
// when there is nothing to replace).
bool FillPlaceholder(char* text, std::size_t capacity, const char* placeholder, const char* value);

// ---- SQL literals ---------------------------------------------------------------------------

// The form in which a text enters a SQL string literal: white space (space, tab, LF, VT, FF,
// CR) removed at the end, walking whole characters so that a trail byte is never taken for
// white space, then at the start; then every single-quote byte doubled, whatever byte precedes
// it (a lone lead byte never swallows a quote). Backslashes are ordinary characters (the
// databases use standard string literals) and stay as they are. Writes the result into `out`
// (capacity `out_size`); returns false with `out` emptied (when it has room for the
// terminator) when the result does not fit. Never cuts.
bool SqlQuote(const char* in, char* out, std::size_t out_size);
template <std::size_t N>
bool SqlQuote(const char* in, char (&out)[N]) {
  return SqlQuote(in, out, N);
}

// ---- SMS measure and phone numbers ----------------------------------------------------------

// The SMS length measure of `text`: its length in bytes plus 5, less 1 for each two-byte
// character and each carriage return. Stores it in `*measure` (when given) and returns the
// number of 60-character segments, the measure divided by 60 and rounded up (120 gives 2, 121
// gives 3).
int CountSmsSegments(const char* text, int* measure = nullptr);

// Splits a phone number into an optional prefix and its subscriber digits. Works on the first
// 63 bytes of `text`. `digits` (a field of kPhoneDigitsSize bytes) receives at most 14 digits,
// zero-terminated. Returns 86 for a mainland mobile number (no prefix, 11 digits beginning with
// 1), the prefix (1 to 9999) when one was given, -1 when there was none (or a sign or
// parenthesis is followed by no digit), 0 for a prefix outside 1 to 9999, and -2 when the
// subscriber digits number fewer than 6 or more than 11.
inline constexpr std::size_t kPhoneDigitsSize = 20;
int ParsePhoneNumber(const char* text, char* digits);

// 0 for a mobile number (code 86), 1 for another positive code (a number with an area or
// country prefix), 255 for anything else. The notice jobs skip a recipient above 200.
int ClassifyPhoneNumber(const char* text);

// ---- Received text --------------------------------------------------------------------------

// Cleans a received text in place: removes "<!--...-->" comments (an unclosed "<!--" stays);
// removes CR, LF and spaces at the start, then at the end; replaces each tag "<...>" by one
// space (a "<" without a later ">" stays); replaces each "&nbsp;" by one space; deletes every
// CR, LF and tab; and shortens a run of white space that starts with a space to one space.
void CleanMessageText(char* text);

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
