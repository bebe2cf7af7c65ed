// JSON writer and reader for the cloud SMS API.
//
// The reader decodes a string value in stages over a work area: JSON escapes become the "\x"
// forms of the characters they stand for, "\x" forms become bytes, "\u00XX" below 0x80 becomes
// a byte, and the result is taken as UTF-8 when it is multi-byte UTF-8, else as text with "\u"
// escapes when it still has some, else as GBK already. Rewriting escapes can double a text
// ("\"" becomes "\x22"), so the work area holds twice the input.
#include "util/json.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "util/codepage.h"
#include "util/encoding.h"
#include "util/gbktext.h"

using kodra_util::HexValue;
using kodra_util::WorkArea;

namespace {

// Appends to [cursor, end) and keeps room for the terminating zero. Once something did not fit,
// nothing more is written and Finish() restores the text as it was.
class Sink {
 public:
  Sink(char* cursor, const char* end) : start_(cursor), p_(cursor), end_(end) {}

  void Put(const char* s, std::size_t n) {
    if (!ok_ || p_ >= end_ || static_cast<std::size_t>(end_ - p_) <= n) {
      ok_ = false;
      return;
    }
    std::memcpy(p_, s, n);
    p_ += n;
  }
  void Put(const char* s) { Put(s, std::strlen(s)); }
  void Put(char c) { Put(&c, 1); }

  char* Finish() {
    if (!ok_) {
      if (start_ < end_) *start_ = 0;
      return nullptr;
    }
    *p_ = 0;
    return p_;
  }

 private:
  char* start_;
  char* p_;
  const char* end_;
  bool ok_ = true;
};

bool IsEscaped(unsigned char b) {
  return b == '"' || b == '\\' || b == '/' || b == '\b' || b == '\f' || b == '\n' || b == '\r' ||
         b == '\t';
}

void PutEscapedUtf8(Sink& sink, const char16_t* wide, bool fold) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  while (*wide != 0) {
    unsigned char b[4];
    int used = 0;
    int k = kodra_util::EncodeUtf8Char(wide, b, &used);
    wide += used;
    for (int i = 0; i < k; ++i) {
      if (!IsEscaped(b[i])) {
        sink.Put(static_cast<char>(b[i]));
      } else if (fold && b[i] == '\r') {
        continue;
      } else if (fold && b[i] == '\n') {
        sink.Put(' ');
      } else {
        char esc[6] = {'\\', 'u', '0', '0', kHex[b[i] >> 4], kHex[b[i] & 15]};
        sink.Put(esc, sizeof esc);
      }
    }
  }
}

void PutKey(Sink& sink, const char* key) {
  sink.Put('"');
  sink.Put(key != nullptr ? key : "");
  sink.Put("\":", 2);
}

// Copies `len` bytes of GBK into `out` (room for size bytes plus the zero); a longer text is
// cut, never inside a two-byte character.
void BoundedCopy(const char* src, std::size_t len, char* out, std::size_t size) {
  std::size_t n = 0;
  if (len <= size) {
    std::memcpy(out, src, len);
    n = len;
  } else {
    while (n < size) {
      const std::size_t step = GbkCharBytes(src + n, src + len);
      if (n + step > size) break;
      std::memcpy(out + n, src + n, step);
      n += step;
    }
  }
  out[n] = 0;
}

bool IsBlank(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

const char* SkipBlanks(const char* p) {
  for (;;) {
    if (IsBlank(*p)) {
      ++p;
    } else if (p[0] == '%' && p[1] == '2' && p[2] == '0') {
      p += 3;
    } else {
      return p;
    }
  }
}

// Rewrites the JSON escapes of `in` into `work` (room for 2 * len + 1); returns the length.
std::size_t RewriteEscapes(const char* in, std::size_t len, char* work) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < len;) {
    if (in[i] != '\\' || i + 1 >= len) {
      work[n++] = in[i++];
      continue;
    }
    const char* form = nullptr;
    switch (in[i + 1]) {
      case '"':
        form = "\\x22";
        break;
      case '/':
        form = "\\x2F";
        break;
      case '\\':
        form = "\\x5C";
        break;
      case 'n':
        form = "\\x0A";
        break;
      case 'r':
        form = "\\x0D";
        break;
      case 't':
        form = "\\x09";
        break;
      case '\'':
        form = "'";
        break;
      case 'a':
      case 'b':
      case 'f':
        form = " ";
        break;
      default:
        break;
    }
    if (form != nullptr) {
      std::size_t k = std::strlen(form);
      std::memcpy(work + n, form, k);
      n += k;
    } else {
      work[n++] = in[i];
      work[n++] = in[i + 1];
    }
    i += 2;
  }
  work[n] = 0;
  return n;
}

// "\xHH" (at least four characters from the backslash, HH not 00) becomes the byte HH. This
// covers the eight forms of the escape table.
std::size_t DecodeHexForms(char* work, std::size_t n) {
  std::size_t w = 0;
  for (std::size_t r = 0; r < n;) {
    if (work[r] == '\\' && r + 3 < n && work[r + 1] == 'x') {
      int hi = HexValue(static_cast<unsigned char>(work[r + 2]));
      int lo = HexValue(static_cast<unsigned char>(work[r + 3]));
      if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
        work[w++] = static_cast<char>(hi * 16 + lo);
        r += 4;
        continue;
      }
    }
    work[w++] = work[r++];
  }
  work[w] = 0;
  return w;
}

// "\u00XX" with XX below 0x80 becomes that byte ("\u0000" therefore ends the text).
std::size_t DecodeAsciiEscapes(char* work, std::size_t n) {
  std::size_t w = 0;
  for (std::size_t r = 0; r < n;) {
    if (work[r] == '\\' && r + 5 < n && work[r + 1] == 'u' && work[r + 2] == '0' &&
        work[r + 3] == '0' && work[r + 4] >= '0' && work[r + 4] <= '7') {
      int lo = HexValue(static_cast<unsigned char>(work[r + 5]));
      if (lo >= 0) {
        work[w++] = static_cast<char>((work[r + 4] - '0') * 16 + lo);
        r += 6;
        continue;
      }
    }
    work[w++] = work[r++];
  }
  work[w] = 0;
  return std::strlen(work);
}

// Text with "\u" escapes that is not UTF-8: "\uXXXX" gives that unit; the other bytes are GBK,
// the service's own character set (a byte that is no GBK character gives "?").
std::size_t DecodeUnicodeEscapes(const char* work, char16_t* wide, std::size_t max_units) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(work);
  std::size_t n = 0;
  for (std::size_t i = 0; s[i] != 0 && n < max_units;) {
    if (s[i] == '\\' && s[i + 1] == 'u') {
      int h[4] = {-1, -1, -1, -1};
      for (int k = 0; k < 4; ++k) {
        h[k] = HexValue(s[i + 2 + k]);
        if (h[k] < 0) break;
      }
      if (h[0] >= 0 && h[1] >= 0 && h[2] >= 0 && h[3] >= 0) {
        wide[n++] = static_cast<char16_t>(h[0] << 12 | h[1] << 8 | h[2] << 4 | h[3]);
        i += 6;
        continue;
      }
    }
    if (s[i] < 0x80) {
      wide[n++] = s[i++];
      continue;
    }
    char16_t u = s[i + 1] != 0 ? kodra_util::GbkPairToUnit(s[i], s[i + 1]) : 0;
    if (u != 0) {
      wide[n++] = u;
      i += 2;
    } else {
      u = kodra_util::GbkSingleToUnit(s[i]);
      wide[n++] = u != 0 ? u : u'?';
      ++i;
    }
  }
  wide[n] = 0;
  return n;
}

void DecodeStringValue(const char* in, std::size_t len, char* out, std::size_t size, bool wide) {
  if (len >= 4096 && !(len < 65536 && size > 4095)) {
    BoundedCopy(in, len, out, size);
    return;
  }
  WorkArea<char, 8192> area(2 * len + 1);
  WorkArea<char16_t, 4097> units(len + 1);
  char* work = area.data();
  if (work == nullptr || units.data() == nullptr) {
    BoundedCopy(in, len, out, size);
    return;
  }
  std::size_t n = RewriteEscapes(in, len, work);
  if (std::strstr(work, "\\x") != nullptr) n = DecodeHexForms(work, n);
  if (std::strstr(work, "\\u") != nullptr) n = DecodeAsciiEscapes(work, n);

  if (IsMultibyteUtf8(work)) {
    CodePageToWide(work, 65001, units.data(), len + 1);
    if (wide) {
      WideToGbkOrMarked(units.data(), out, size);
    } else {
      kodra_util::UnitsToGbk(units.data(), out, size);
    }
  } else if (std::strstr(work, "\\u") != nullptr) {
    DecodeUnicodeEscapes(work, units.data(), size < len ? size : len);
    if (wide) {
      WideToGbkOrMarked(units.data(), out, size);
    } else {
      kodra_util::UnitsToGbk(units.data(), out, size);
    }
  } else {
    BoundedCopy(work, n, out, size);
  }
}

int Atoi(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (v <= static_cast<long long>(INT_MAX) + 1) v = v * 10 + (*s - '0');
  }
  if (negative) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

char* AppendRaw(char* cursor, const char* end, const char* text) {
  if (cursor == nullptr) return nullptr;
  Sink sink(cursor, end);
  if (text != nullptr) sink.Put(text);
  return sink.Finish();
}

char* AppendStringMember(char* cursor, const char* end, const char* key, const char* value,
                         bool comma, int code_page, bool fold_line_breaks) {
  if (cursor == nullptr) return nullptr;
  Sink sink(cursor, end);
  PutKey(sink, key);
  if (value == nullptr) {
    sink.Put("null", 4);
  } else {
    sink.Put('"');
    std::size_t len = std::strlen(value);
    WorkArea<char16_t, 1024> wide(len + 1);
    if (wide.data() != nullptr) {
      long units = DecodeMarkedText(value, wide.data(), len + 1);
      if (units < 0) {
        units = CodePageToWide(value, code_page == 20932 ? 51932 : code_page, wide.data(), len + 1);
        if (units > 0) DecodeCharRefs(wide.data());
      }
      if (units > 0) PutEscapedUtf8(sink, wide.data(), fold_line_breaks);
    }
    sink.Put('"');
  }
  if (comma) sink.Put(',');
  return sink.Finish();
}

char* AppendIntMember(char* cursor, const char* end, const char* key, int number, bool comma) {
  if (cursor == nullptr) return nullptr;
  Sink sink(cursor, end);
  PutKey(sink, key);
  char digits[16];
  int k = std::snprintf(digits, sizeof digits, "%d", number);
  sink.Put(digits, static_cast<std::size_t>(k));
  if (comma) sink.Put(',');
  return sink.Finish();
}

char* GetMemberText(const char* key, const char* reply, char* out, std::size_t size, bool wide) {
  if (out == nullptr) return out;
  out[0] = 0;
  if (key == nullptr || reply == nullptr) return out;
  std::size_t klen = std::strlen(key);
  if (klen > 61) return out;
  char needle[64];
  needle[0] = '"';
  std::memcpy(needle + 1, key, klen);
  needle[klen + 1] = '"';
  needle[klen + 2] = 0;

  const char* p = std::strstr(reply, needle);
  if (p == nullptr) return out;
  p = SkipBlanks(p + klen + 2);
  if (*p != ':') return out;
  p = SkipBlanks(p + 1);

  if (*p == '"') {
    const char* s = p + 1;
    if (*s == '"') return out;
    const char* e = s;
    while (*e != 0 && !(*e == '"' && e[-1] != '\\')) ++e;
    if (*e == 0) return out;
    DecodeStringValue(s, static_cast<std::size_t>(e - s), out, size, wide);
    return out;
  }
  if (std::strncmp(p, "null", 4) == 0) return out;
  std::size_t n = 0;
  while (n < size && p[n] != 0 && !IsBlank(p[n]) && p[n] != ',' && p[n] != ']' && p[n] != '}') {
    out[n] = p[n];
    ++n;
  }
  out[n] = 0;
  return out;
}

int GetMemberInt(const char* key, const char* reply, int def) {
  char text[64];
  GetMemberText(key, reply, text, sizeof text - 1, true);
  if (text[0] == 0) return def;
  return Atoi(text);
}
