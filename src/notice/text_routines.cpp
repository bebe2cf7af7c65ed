#include "notice/text_routines.h"

#include <cstdio>
#include <cstring>

#include "notice/gbk_texts.h"

namespace {

inline bool IsLead(char c) {
  return static_cast<unsigned char>(c) >= 0x80;
}

// Bytes of the character at `p`: 2 for a lead byte with a trail byte, else 1.
inline std::size_t CharBytes(const char* p) {
  return (IsLead(p[0]) && p[1] != '\0') ? 2 : 1;
}

inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// White space removed by SqlQuote.
inline bool IsSqlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a run of decimal digits at buf[*i], advancing *i; the value saturates above 9999.
long ReadPrefixRun(const char* buf, std::size_t* i) {
  long value = 0;
  while (IsDigit(buf[*i])) {
    if (value <= 9999) value = value * 10 + (buf[*i] - '0');
    ++*i;
  }
  return value;
}

// Skips one whole character at buf[*i], if the text goes on.
void SkipOneChar(const char* buf, std::size_t* i) {
  if (buf[*i] != '\0') *i += CharBytes(buf + *i);
}

}  // namespace

const char* FindGbkText(const char* text, const char* needle) {
  const std::size_t n = std::strlen(needle);
  for (const char* p = text;; p += CharBytes(p)) {
    if (std::strncmp(p, needle, n) == 0) return p;
    if (*p == '\0') return nullptr;
  }
}

const char* FindSingleByteChar(const char* text, char c) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (IsLead(*p)) {
      if (p[1] == '\0') return nullptr;  // a lead byte as the last byte ends the walk
      ++p;
      continue;
    }
    if (*p == c) return p;
  }
  return nullptr;
}

std::size_t GbkCutLength(const char* text, std::size_t max_bytes) {
  std::size_t i = 0;
  while (text[i] != '\0') {
    const std::size_t n = CharBytes(text + i);
    if (i + n > max_bytes) break;
    i += n;
  }
  return i;
}

std::size_t GbkCopyCut(char* out, std::size_t out_size, const char* text, std::size_t max_bytes) {
  if (out_size == 0) return 0;
  std::size_t limit = max_bytes < out_size - 1 ? max_bytes : out_size - 1;
  const std::size_t n = GbkCutLength(text, limit);
  std::memcpy(out, text, n);
  out[n] = '\0';
  return n;
}

bool FillPlaceholder(char* text, std::size_t capacity, const char* placeholder, const char* value) {
  const std::size_t ph_len = std::strlen(placeholder);
  if (ph_len == 0) return true;
  const std::size_t val_len = std::strlen(value);
  std::size_t len = std::strlen(text);

  // First pass: count the matches, which are the same before and after replacing, since the
  // search resumes at the character boundary right after each placeholder.
  std::size_t matches = 0;
  for (std::size_t i = 0; text[i] != '\0';) {
    if (std::strncmp(text + i, placeholder, ph_len) == 0) {
      ++matches;
      i += ph_len;
    } else {
      i += CharBytes(text + i);
    }
  }
  if (matches == 0) return true;
  const std::size_t new_len = len - matches * ph_len + matches * val_len;
  if (new_len + 1 > capacity) return false;

  for (std::size_t i = 0; text[i] != '\0';) {
    if (std::strncmp(text + i, placeholder, ph_len) == 0) {
      std::memmove(text + i + val_len, text + i + ph_len, len - i - ph_len + 1);
      std::memcpy(text + i, value, val_len);
      len = len - ph_len + val_len;
      i += val_len;
    } else {
      i += CharBytes(text + i);
    }
  }
  return true;
}

bool SqlQuote(const char* in, char* out, std::size_t out_size) {
  if (out_size > 0) out[0] = '\0';
  // End of the text without its trailing white space, walking whole characters.
  std::size_t end = 0;
  for (std::size_t i = 0; in[i] != '\0';) {
    const std::size_t n = CharBytes(in + i);
    if (n == 2 || !IsSqlSpace(in[i])) end = i + n;
    i += n;
  }
  std::size_t start = 0;
  while (start < end && IsSqlSpace(in[start])) ++start;

  std::size_t w = 0;
  for (std::size_t i = start; i < end; ++i) {
    const std::size_t need = in[i] == '\'' ? 2 : 1;
    if (w + need + 1 > out_size) {
      if (out_size > 0) out[0] = '\0';
      return false;
    }
    out[w++] = in[i];
    if (need == 2) out[w++] = '\'';
  }
  if (out_size == 0) return false;
  out[w] = '\0';
  return true;
}

int CountSmsSegments(const char* text, int* measure) {
  long m = static_cast<long>(std::strlen(text)) + 5;
  for (const char* p = text; *p != '\0'; ++p) {
    if (IsLead(*p)) {
      if (p[1] == '\0') break;
      ++p;
      --m;
    } else if (*p == '\r') {
      --m;
    }
  }
  if (measure != nullptr) *measure = static_cast<int>(m);
  return static_cast<int>((m + 59) / 60);
}

int ParsePhoneNumber(const char* text, char* digits) {
  digits[0] = '\0';
  char buf[64];
  const std::size_t copy = strnlen(text, sizeof(buf) - 1);
  std::memcpy(buf, text, copy);
  buf[copy] = '\0';

  std::size_t i = 0;
  while (buf[i] == ' ') ++i;
  bool has_prefix = false;
  long prefix = 0;
  if (buf[i] == '0') {
    prefix = ReadPrefixRun(buf, &i);
    if (prefix < 1 || prefix > 9999) return 0;
    has_prefix = true;
    SkipOneChar(buf, &i);
  }
  if (buf[i] == '+' || buf[i] == '(' || buf[i] == ')' || buf[i] == '-') {
    while (buf[i] != '\0' && !IsDigit(buf[i])) i += CharBytes(buf + i);
    if (buf[i] == '\0') return -1;
    prefix = ReadPrefixRun(buf, &i);
    if (prefix < 1 || prefix > 9999) return 0;
    has_prefix = true;
    SkipOneChar(buf, &i);
  }
  int count = 0;
  while (count < 15 && IsDigit(buf[i])) {
    if (count < 14) digits[count] = buf[i];
    ++count;
    ++i;
  }
  digits[count < 14 ? count : 14] = '\0';
  if (count > 11 || count < 6) return -2;
  if (!has_prefix && digits[0] == '1' && count == 11) return 86;
  return has_prefix ? static_cast<int>(prefix) : -1;
}

int ClassifyPhoneNumber(const char* text) {
  char digits[kPhoneDigitsSize];
  const int code = ParsePhoneNumber(text, digits);
  if (code <= 0) return 255;
  return code == 86 ? 0 : 1;
}

void CleanMessageText(char* text) {
  if (text[0] == '\0') return;
  // The marks and white space searched for here are all below 0x40, so they never occur as
  // the trail byte of a two-byte character: a byte search finds only whole characters.
  // 1. Comments.
  for (char* from = text;;) {
    char* open = std::strstr(from, "<!--");
    if (open == nullptr) break;
    char* close = std::strstr(open + 4, "-->");
    if (close == nullptr) break;
    std::memmove(open, close + 3, std::strlen(close + 3) + 1);
    from = open;
  }
  // 2. CR, LF and spaces at the start, then at the end.
  auto edge = [](char c) { return c == '\r' || c == '\n' || c == ' '; };
  std::size_t lead = 0;
  while (edge(text[lead])) ++lead;
  if (lead > 0) std::memmove(text, text + lead, std::strlen(text + lead) + 1);
  std::size_t len = std::strlen(text);
  while (len > 0 && edge(text[len - 1])) text[--len] = '\0';
  // 3. Tags become one space each.
  for (char* from = text;;) {
    char* lt = std::strchr(from, '<');
    if (lt == nullptr) break;
    char* gt = std::strchr(lt + 1, '>');
    if (gt == nullptr) break;
    *lt = ' ';
    std::memmove(lt + 1, gt + 1, std::strlen(gt + 1) + 1);
    from = lt + 1;
  }
  // 4. "&nbsp;" becomes one space.
  for (char* from = text;;) {
    char* amp = std::strstr(from, "&nbsp;");
    if (amp == nullptr) break;
    *amp = ' ';
    std::memmove(amp + 1, amp + 6, std::strlen(amp + 6) + 1);
    from = amp + 1;
  }
  // 5. CR, LF and tab are deleted; a space keeps one space of the white space run it starts.
  auto blank = [](char c) { return c == '\r' || c == '\n' || c == '\t'; };
  std::size_t w = 0;
  for (std::size_t r = 0; text[r] != '\0';) {
    const char c = text[r];
    if (blank(c)) {
      ++r;
    } else if (c == ' ') {
      text[w++] = ' ';
      ++r;
      while (text[r] == ' ' || blank(text[r])) ++r;
    } else {
      text[w++] = c;
      ++r;
    }
  }
  text[w] = '\0';
}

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
  if (localtime_r(&t, &tm) == nullptr || std::strftime(out, size, "%Y.%m.%d %H:%M:%S", &tm) == 0) {
    out[0] = '\0';
  }
}

void FormatWindowStart(char* out, std::size_t size, std::time_t now, long days, long hours) {
  if (days < 0) days = 0;
  if (hours < 0) hours = 0;
  const std::time_t span =
      static_cast<std::time_t>(days) * 86400 + static_cast<std::time_t>(hours) * 3600;
  FormatLocalTime(out, size, now - span);
}

void FormatWindowStart(char* out, std::size_t size, long days, long hours) {
  FormatWindowStart(out, size, std::time(nullptr), days, hours);
}
