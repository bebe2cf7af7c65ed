/*
 * Cleans and parses inbound GBK text held in the caller's buffers. The in-place rewriters never
 * lengthen the text, so their write position cannot overtake the read position and no second
 * buffer is needed. The time reader and the phone-command parser take fixed offsets or marker
 * characters as their guide and reject input through their return value. A parsed command carries
 * flags for the parts found, and its own methods derive the signing decision and the courier
 * column from those flags.
 */
#include "inbound/inbound_text.h"

#include <cstring>

#include "inbound/inbound_texts.h"
#include "notice/gbk_texts.h"
#include "util/encoding.h"
#include "util/gbktext.h"

namespace {

bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// The one-byte form of a two-byte character of the 0xA1 row, or 0 when it has none.
char A1RowToAscii(unsigned char trail) {
  switch (trail) {
    case 0xA1:
      return ' ';
    case 0xAB:
      return '~';
    case 0xAE:
      return '`';
    case 0xAF:
      return '\'';
    case 0xB0:
      return '"';
    case 0xB1:
      return '"';
    case 0xE7:
      return '$';
    default:
      return 0;
  }
}

// The end of a part of a phone command: the first single-byte `a` or `b` at or after `p`, or
// the terminator.
const char* PartEnd(const char* p, char a, char b) {
  for (; *p; p += GbkCharBytes(p)) {
    // Stepping by whole characters matters for "@" (0x40), which is also a valid GBK trail byte
    // and would otherwise cut a part inside a character.
    if (!IsGbkLead(*p) && (*p == a || *p == b)) return p;
  }
  return p;
}

// The decimal number at `pos`, read as far as its digits go: 0 when there is no digit there
// (the zero bytes after a short text read so too), -1 for more than 9 digits.
long ReadNumberAt(const char* field, std::size_t len, std::size_t pos) {
  long v = 0;
  for (int n = 0; pos < len && IsAsciiDigit(field[pos]); ++pos, ++n) {
    // Tested before the tenth digit is added, so the value stays at or below 999999999 and fits a
    // 32-bit long. The -1 then fails every range check in ParseReceivedTime.
    if (n == 9) return -1;
    v = v * 10 + (field[pos] - '0');
  }
  return v;
}

int DaysInMonth(long year, long month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  // Needs a month of 1..12, otherwise the index leaves the table; ParseReceivedTime tests the
  // month before it calls this.
  return kDays[month - 1];
}

}  // namespace

void NormalizeFullWidth(char* text) {
  unsigned char* in = reinterpret_cast<unsigned char*>(text);
  unsigned char* out = in;
  while (*in) {
    // A single-byte character is kept; so is a lead byte as the last byte, which ends the text.
    if (GbkCharBytes(reinterpret_cast<const char*>(in)) == 1) {
      *out++ = *in++;
      continue;
    }
    // The pair 0xA3 0xA4 must be tested before the general 0xA3 range, which would turn it into
    // 0x24, a dollar sign. In that range 0xA3 0xB1 gives 0x31, the digit "1".
    const unsigned char lead = in[0], trail = in[1];
    if (lead == 0xA3 && trail == 0xA4) {
      *out++ = '\\';
    } else if (lead == 0xA3 && trail >= 0xA1 && trail <= 0xFE) {
      *out++ = static_cast<unsigned char>(trail - 0x80);
    } else if (lead == 0xA1 && A1RowToAscii(trail)) {
      *out++ = static_cast<unsigned char>(A1RowToAscii(trail));
    } else {
      *out++ = lead;
      *out++ = trail;
    }
    in += 2;
  }
  *out = 0;
}

int IsWaybillNumber(const char* text) {
  std::size_t n = 0;
  for (const char* p = text; *p; ++p, ++n) {
    const char c = *p;
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsAsciiDigit(c) || c == '-' || c == '_';
    // Here n counts the characters already accepted, so the 31st arrives with n == 30 and is
    // refused.
    if (!ok || n >= 30) return 0;
  }
  return n >= 4 ? 1 : 0;
}

int ReplaceMalformedGbk(char* text) {
  int replaced = 0;
  unsigned char* p = reinterpret_cast<unsigned char*>(text);
  while (*p) {
    const unsigned char c = *p;
    if (!IsGbkLead(c)) {
      ++p;
      continue;
    }
    // At the end of the text this reads the terminator, which fails the trail test. Only the lead
    // byte is replaced and the next byte is examined afresh: 0xB0 0x27 becomes "?" followed by the
    // quote.
    const unsigned char t = p[1];
    if (c >= 0x81 && c <= 0xFE && t >= 0x40 && t <= 0xFE && t != 0x7F) {
      p += 2;
      continue;
    }
    *p++ = '?';
    ++replaced;
  }
  return replaced;
}

int ReplaceUnmappedGbk(char* text) {
  int replaced = 0;
  char* in = text;
  char* out = text;
  while (*in) {
    if (GbkCharBytes(in) == 1) {
      *out++ = *in++;
      continue;
    }
    // A mapped pair never decodes to "?", an unmapped one always does.
    const char pair[3] = {in[0], in[1], 0};
    char utf8[8];
    // Only a one-byte "?" result counts as unmapped; with any other result the pair is copied
    // unchanged.
    if (GbkToUtf8(pair, utf8, sizeof utf8) == 1 && utf8[0] == '?') {
      *out++ = '?';
      ++replaced;
    } else {
      *out++ = in[0];
      *out++ = in[1];
    }
    in += 2;
  }
  *out = 0;
  return replaced;
}

bool ParseReceivedTime(const char* field, std::size_t size, std::time_t* out) {
  // Positions at or past this length read as 0, so "2024-05-06" alone is accepted as midnight,
  // while a missing month or day fails its lower bound.
  const std::size_t len = strnlen(field, size < 20 ? size : 20);
  const long year = ReadNumberAt(field, len, 0);
  const long month = ReadNumberAt(field, len, 5);
  const long day = ReadNumberAt(field, len, 8);
  const long hour = ReadNumberAt(field, len, 11);
  const long minute = ReadNumberAt(field, len, 14);
  const long second = ReadNumberAt(field, len, 17);
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return false;
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  // A negative value makes mktime work out whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  *out = t;
  return true;
}

int SignOffState(const char* word) {
  static const struct {
    const char* word;
    int state;
  } kKeywords[] = {
      {gbk::kStatus6, 6},   {gbk::kStatus7, 7},   {gbk::kStatus8, 8},
      {gbk::kStatus10, 10}, {gbk::kException, 9}, {gbk::kStatus9, 9},
  };
  for (const auto& k : kKeywords) {
    if (std::strcmp(word, k.word) == 0) return k.state;
  }
  return 3;
}

bool PhoneCommand::signs() const {
  return has_word && std::strcmp(word, "0") != 0 && std::strcmp(word, "1") != 0;
}

const char* PhoneCommand::courier_column() const {
  return (by_waybill || signs()) ? "cbearer" : "cref";
}

bool ParsePhoneCommand(const char* rest, PhoneCommand* cmd) {
  *cmd = PhoneCommand{};
  const char* p = rest;
  if (*p == '#') {
    ++p;
    if (!IsAsciiDigit(*p)) return false;
    int digits = 0;
    while (IsAsciiDigit(*p)) {
      // Nine digits at most, counted with leading zeros.
      if (++digits > 9) return false;
      cmd->short_number = cmd->short_number * 10 + (*p - '0');
      ++p;
    }
    if (*p == '*') {
      const char* start = p + 1;
      const char* end = PartEnd(start, '=', '@');
      const std::size_t n = static_cast<std::size_t>(end - start);
      if (n >= 4 && n <= 30) {
        std::memcpy(cmd->waybill, start, n);
        cmd->waybill[n] = 0;
        cmd->has_waybill = true;
        p = end;
      } else {
        // "#5*=x" therefore still yields the word "x", while "#5*AB=x" stops at "A", finds no part
        // and is rejected.
        p = start;  // not skipped: "=" and "@" are looked for at its first character
      }
    }
  } else if (*p == '*') {
    cmd->by_waybill = true;
    const char* start = p + 1;
    const char* end = PartEnd(start, '=', '@');
    const std::size_t n = static_cast<std::size_t>(end - start);
    if (n < 4 || n > 30) return false;
    std::memcpy(cmd->waybill, start, n);
    cmd->waybill[n] = 0;
    cmd->has_waybill = true;
    p = end;
  } else {
    return false;
  }

  bool ended = false;
  if (*p == '=') {
    const char* start = p + 1;
    // Only "@" ends the word, so "=a=b" gives the word "a=b".
    const char* end = PartEnd(start, '@', '@');
    const std::size_t n = static_cast<std::size_t>(end - start);
    if (n >= 1 && n <= 30) {
      std::memcpy(cmd->word, start, n);
      cmd->word[n] = 0;
      cmd->has_word = true;
      p = end;
    } else {
      // An empty or overlong word also drops the memo: "#5=@hi" is rejected, but "#5*AB12=@hi"
      // passes on its waybill alone.
      ended = true;
    }
  }
  if (!ended && *p == '@' && p[1]) {
    cmd->has_memo = true;
    cmd->memo = p + 1;
  }

  // A waybill that names the order is not itself an instruction, so "*AB1234" fails while
  // "#5*AB1234" is accepted.
  if (cmd->by_waybill) return cmd->has_word || cmd->has_memo;
  return cmd->has_waybill || cmd->has_word || cmd->has_memo;
}
