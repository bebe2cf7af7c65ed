// Phone-number parsing and classification.
#include "util/phone.h"

#include <cstring>

#include "util/gbktext.h"

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads a run of decimal digits at buf[*i], advancing *i; the value saturates above 9999.
long ReadPrefixRun(const char* buf, std::size_t* i) {
  long value = 0;
  while (IsDigit(buf[*i])) {
    // Stops growing at five digits but still consumes the whole run: 123456 gives 12345, which the
    // caller rejects as above 9999. Leading zeros vanish, so "0086" gives 86.
    if (value <= 9999) value = value * 10 + (buf[*i] - '0');
    ++*i;
  }
  return value;
}

// Skips one whole character at buf[*i], if the text goes on.
void SkipOneChar(const char* buf, std::size_t* i) {
  if (buf[*i] != '\0') *i += GbkCharBytes(buf + *i);
}

}  // namespace

int ParsePhoneNumber(const char* text, char* digits) {
  digits[0] = '\0';
  char buf[64];
  // The bounded length leaves room for the zero that ends every later scan.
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
    // Steps over the separator: "010-12345678" gives prefix 10 and eight subscriber digits.
    SkipOneChar(buf, &i);
  }
  if (buf[i] == '+' || buf[i] == '(' || buf[i] == ')' || buf[i] == '-') {
    while (buf[i] != '\0' && !IsDigit(buf[i])) i += GbkCharBytes(buf + i);
    if (buf[i] == '\0') return -1;
    prefix = ReadPrefixRun(buf, &i);
    if (prefix < 1 || prefix > 9999) return 0;
    has_prefix = true;
    SkipOneChar(buf, &i);
  }
  int count = 0;
  while (count < 15 && IsDigit(buf[i])) {
    // A fifteenth digit is counted but not stored, which keeps `digits` within its limit.
    if (count < 14) digits[count] = buf[i];
    ++count;
    ++i;
  }
  digits[count < 14 ? count : 14] = '\0';
  if (count > 11 || count < 6) return -2;
  // "13800000000" without a prefix gives 86; after a prefix, the prefix itself is returned.
  if (!has_prefix && digits[0] == '1' && count == 11) return 86;
  return has_prefix ? static_cast<int>(prefix) : -1;
}

int ClassifyPhoneNumber(const char* text) {
  char digits[kPhoneDigitsSize];
  const int code = ParsePhoneNumber(text, digits);
  // Merges no prefix, a bad prefix and a bad length into one class.
  if (code <= 0) return 255;
  return code == 86 ? 0 : 1;
}
