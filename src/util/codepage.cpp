// Code page 936 tables read from glibc iconv, and UTF-8/UTF-16 primitives.
//
// Design note: converting a 140-byte message through iconv costs a descriptor (opened per call,
// or cached per thread) and a call whose fixed cost dominates short texts; several routines
// also ask per code unit whether GBK has a two-byte code for it. Reading the whole mapping once
// into two tables (48 KB GBK to UTF-16, 128 KB UTF-16 to GBK) answers both at array speed and
// keeps the mapping exactly the platform's: every entry is what iconv returns for it.
#include "util/codepage.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/gbktext.h"

namespace kodra_util {
namespace {

constexpr int kTrailCount = 0xFF - 0x40;  // trail bytes 0x40..0xFE

// In all three tables 0 means "no mapping", and the callers turn it into '?' or return it as it
// is. The value in from_unit also tells the length: below 0x100 it is one byte, otherwise the lead
// byte is in the high half and the trail byte in the low half.
struct GbkTables {
  bool ok = false;
  char16_t single[256] = {};
  char16_t pair[0x7F * kTrailCount] = {};  // lead 0x81..0xFE
  std::uint16_t from_unit[0x10000] = {};
};

GbkTables g_tables;
std::once_flag g_tables_once;

// Runs once, through Tables. If either converter cannot be opened, ok stays false and the tables
// stay empty.
void BuildTables() {
  Iconv to_wide("UTF-16LE", "CP936");
  Iconv to_gbk("CP936", "UTF-16LE");
  if (!to_wide.ok() || !to_gbk.ok()) return;
  char out[8];
  for (int b = 0; b < 0x100; ++b) {
    char in = static_cast<char>(b);
    // Exactly two bytes means one UTF-16 unit, low byte first. Any other result leaves the entry
    // 0.
    if (to_wide.Convert(&in, 1, out, sizeof out) == 2) {
      g_tables.single[b] = static_cast<char16_t>(static_cast<unsigned char>(out[0]) |
                                                 static_cast<unsigned char>(out[1]) << 8);
    }
  }
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      if (to_wide.Convert(in, 2, out, sizeof out) == 2) {
        // Rows are leads and columns are trails: B0 A1 lands at 47 * 191 + 97 = 9074 and holds
        // 0x554A, built from the bytes 4A 55.
        g_tables.pair[(lead - 0x81) * kTrailCount + (trail - 0x40)] = static_cast<char16_t>(
            static_cast<unsigned char>(out[0]) | static_cast<unsigned char>(out[1]) << 8);
      }
    }
  }
  for (int u = 1; u < 0x10000; ++u) {
    // Surrogates are halves of a pair and no characters of their own, so their entries stay 0.
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    char in[2] = {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    long n = to_gbk.Convert(in, 2, out, sizeof out);
    if (n == 1) {
      g_tables.from_unit[u] = static_cast<unsigned char>(out[0]);
    } else if (n == 2 && IsGbkLead(out[0])) {
      g_tables.from_unit[u] = static_cast<std::uint16_t>(static_cast<unsigned char>(out[0]) << 8 |
                                                         static_cast<unsigned char>(out[1]));
    }
  }
  g_tables.ok = true;
}

const GbkTables& Tables() {
  // Threads that arrive during the build wait for it, and after it the tables are only read, so no
  // lock is needed. A failed build also counts as done and is not tried again.
  std::call_once(g_tables_once, BuildTables);
  return g_tables;
}

}  // namespace

bool GbkAvailable() {
  return Tables().ok;
}

char16_t GbkSingleToUnit(unsigned char c) {
  return Tables().single[c];
}

// The range test keeps the index inside the table; a pair outside it gives 0, the same as an
// unmapped one.
char16_t GbkPairToUnit(unsigned char lead, unsigned char trail) {
  if (lead < 0x81 || lead > 0xFE || trail < 0x40 || trail > 0xFE) return 0;
  return Tables().pair[(lead - 0x81) * kTrailCount + (trail - 0x40)];
}

// Every char16_t value is a valid index, so no range test is needed.
std::uint16_t UnitToGbk(char16_t unit) {
  return Tables().from_unit[unit];
}

// Counts units, not characters: a surrogate pair counts as 2.
std::size_t WideLength(const char16_t* w) {
  std::size_t n = 0;
  while (w[n] != 0) ++n;
  return n;
}

// cap counts units including the terminator. Text that does not fit is cut without an error: 'A'
// B0 A1 gives 2 units with cap 3 but only 'A' with cap 2. When -1 is returned, nothing has been
// written to out.
long GbkToUnits(const char* gbk, std::size_t len, char16_t* out, std::size_t cap) {
  const GbkTables& t = Tables();
  if (!t.ok || cap == 0) return -1;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(gbk);
  std::size_t i = 0, n = 0;
  while (i < len && n + 1 < cap) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out[n++] = c;
      ++i;
      continue;
    }
    if (i + 1 < len && c >= 0x81 && c <= 0xFE && s[i + 1] >= 0x40 && s[i + 1] <= 0xFE) {
      char16_t u = t.pair[(c - 0x81) * kTrailCount + (s[i + 1] - 0x40)];
      // An unmapped pair is consumed whole and gives a single '?'.
      out[n++] = u != 0 ? u : u'?';
      i += 2;
      continue;
    }
    // Reached by 0x80, 0xFF, a lead byte at the end of the text and a lead byte without a valid
    // trail. Only this one byte is consumed, so a following line feed, for example, is still
    // decoded by itself.
    char16_t u = t.single[c];
    out[n++] = u != 0 ? u : u'?';
    ++i;
  }
  out[n] = 0;
  return static_cast<long>(n);
}

// Reads up to the zero unit. max_len does not include the terminator, so out must hold max_len + 1
// bytes. Without the tables ASCII still passes and everything else becomes '?'.
std::size_t UnitsToGbk(const char16_t* wide, char* out, std::size_t max_len) {
  const GbkTables& t = Tables();
  std::size_t n = 0;
  for (std::size_t i = 0; wide[i] != 0; ++i) {
    char16_t u = wide[i];
    std::uint16_t code = u < 0x80 ? u : t.from_unit[u];
    if (code == 0) {
      code = '?';
      // Skips the second half so that a character outside the 16-bit range gives one '?' and not
      // two. Reading wide[i + 1] stays inside the text because wide[i] is not the terminator.
      if (u >= 0xD800 && u <= 0xDBFF && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) ++i;
    }
    if (code < 0x100) {
      if (n + 1 > max_len) break;
      out[n++] = static_cast<char>(code);
    } else {
      // Stops before a character would be split: with max_len 3 and two double-byte characters,
      // the first is written and the result is 2.
      if (n + 2 > max_len) break;
      out[n++] = static_cast<char>(code >> 8);
      out[n++] = static_cast<char>(code & 0xFF);
    }
  }
  out[n] = 0;
  return n;
}

// Strict mode returns -1 with an empty text at the first malformed sequence; otherwise each bad
// byte becomes U+FFFD. Running out of room is no error in either mode: the text is cut, and the
// bytes after the cut are not checked.
long Utf8ToUnits(const char* utf8, std::size_t len, char16_t* out, std::size_t cap, bool strict) {
  if (cap == 0) return -1;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(utf8);
  std::size_t i = 0, n = 0;
  while (i < len && n + 1 < cap) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out[n++] = c;
      ++i;
      continue;
    }
    // extra stays 0 for bytes that cannot start a sequence (80 to C1, F5 to FF), which marks them
    // bad below. min is the smallest code point that needs this length.
    std::size_t extra = 0;
    std::uint32_t cp = 0, min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    }
    bool good = extra != 0 && i + extra < len;
    for (std::size_t k = 1; good && k <= extra; ++k) {
      unsigned char d = s[i + k];
      good = (d & 0xC0) == 0x80;
      cp = cp << 6 | (d & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 gives 0, below 0x800), encoded surrogates and values beyond
    // Unicode. E2 82 AC passes as 0x20AC.
    good = good && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!good) {
      if (strict) {
        out[0] = 0;
        return -1;
      }
      out[n++] = 0xFFFD;
      // Moves on by one byte only, so a valid character after a broken sequence survives: E2 82 41
      // gives U+FFFD, U+FFFD, 'A'.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // Needs room for both halves and the terminator, so a pair is not cut in two.
      if (n + 2 >= cap) break;
      cp -= 0x10000;
      // U+1F600 leaves 0xF600 after the subtraction, which gives D83D and DE00.
      out[n++] = static_cast<char16_t>(0xD800 | cp >> 10);
      out[n++] = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      out[n++] = static_cast<char16_t>(cp);
    }
    i += extra + 1;
  }
  out[n] = 0;
  return static_cast<long>(n);
}

// Writes 1 to 4 bytes without a terminator and returns their number; the caller advances by
// *consumed. w[1] is read only when w[0] is a high surrogate, so zero-terminated text is enough. A
// lone surrogate is encoded as U+FFFD.
int EncodeUtf8Char(const char16_t* w, unsigned char buf[4], int* consumed) {
  std::uint32_t cp = w[0];
  *consumed = 1;
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    if (cp <= 0xDBFF && w[1] >= 0xDC00 && w[1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, encoded below as F0 9F 98 80.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[1] - 0xDC00);
      *consumed = 2;
    } else {
      cp = 0xFFFD;
    }
  }
  if (cp < 0x80) {
    buf[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    buf[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
    buf[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    buf[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
    buf[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
    buf[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  buf[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
  buf[1] = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
  buf[2] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
  buf[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

// Opens a converter for each call and does not use the tables, so it works for any charset iconv
// knows. On failure it returns -1, with out empty unless cap is 0.
long IconvToUnits(const char* charset, const char* in, std::size_t len, char16_t* out,
                  std::size_t cap) {
  if (cap == 0) return -1;
  out[0] = 0;
  Iconv cd("UTF-16LE", charset);
  if (!cd.ok()) return -1;
  // Units are written as little-endian byte pairs and then assembled, which keeps this
  // independent of the host's byte order.
  char* bytes = reinterpret_cast<char*>(out);
  // Converts straight into out as bytes, keeping one unit back for the terminator.
  long n = cd.Convert(in, len, bytes, (cap - 1) * sizeof(char16_t));
  // An odd byte count would leave half a unit at the end.
  if (n < 0 || n % 2 != 0) {
    out[0] = 0;
    return -1;
  }
  long units = n / 2;
  // Assembling in place works because unit k covers exactly the bytes 2k and 2k + 1, which have
  // just been read.
  for (long k = 0; k < units; ++k) {
    unsigned char lo = static_cast<unsigned char>(bytes[2 * k]);
    unsigned char hi = static_cast<unsigned char>(bytes[2 * k + 1]);
    out[k] = static_cast<char16_t>(lo | hi << 8);
  }
  out[units] = 0;
  return units;
}

}  // namespace kodra_util
