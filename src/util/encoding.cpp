// Character-set conversion and escaping.
//
// GBK <-> UTF-16 goes through the code page 936 tables of codepage.h; UTF-8 <-> UTF-16 is done
// here. Named character references are decoded in a single pass that gives the same result as
// applying the names one after another in their fixed order: a name ends at its ";" and holds
// no "&", so occurrences never overlap, and the only replacement that can start a new reference
// is "&amp;", whose "&" may begin any later name ("&amp;lt;" -> "<") but not "&quot;" or "&amp;".
#include "util/encoding.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "util/codepage.h"
#include "util/named_refs.h"

using kodra_util::HexValue;
using kodra_util::WorkArea;

namespace {

// A work area of this many units stays inside the object. With one unit for the terminating zero,
// that covers texts of up to 1023 bytes; longer ones take the heap.
constexpr std::size_t kLocalUnits = 1024;

bool IsDigit(char16_t u) {
  return u >= '0' && u <= '9';
}

// Looks up the name after "&" at `p` ("name;"). Returns its index in kNamedRefs and the units
// used including the ";", or -1.
int MatchNamedRef(const char16_t* p, std::size_t* used) {
  // At most nine characters are gathered, so a longer name fails the ";" test after the loop. The
  // text's terminating zero is neither letter nor digit, so the scan returns there and reads
  // nothing behind it.
  char name[10];
  std::size_t n = 0;
  while (n < sizeof name - 1) {
    char16_t u = p[n];
    if (u == ';') break;
    if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || IsDigit(u))) return -1;
    name[n++] = static_cast<char>(u);
  }
  if (n == 0 || p[n] != ';') return -1;
  std::string_view key(name, n);
  // Binary search over the half-open range [lo, hi). It relies on kNamedRefs being sorted by plain
  // byte comparison, upper case before lower case; an entry out of order could become unfindable.
  std::size_t lo = 0, hi = kodra_util::kNamedRefCount;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    std::string_view probe(kodra_util::kNamedRefs[mid].name);
    if (probe == key) {
      *used = n + 1;
      return static_cast<int>(mid);
    }
    if (probe < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return -1;
}

bool IsName(int index, const char* name) {
  return std::strcmp(kodra_util::kNamedRefs[index].name, name) == 0;
}

// Decodes the numeric reference at `p` ("&#..."). Returns the units consumed (0 when there is
// none) and stores its value.
std::size_t MatchNumericRef(const char16_t* p, char16_t* value) {
  // Hex form. Reading stops at the first non-hex unit, and p[5] or p[7] is looked at only when the
  // digits before it were present, so a short text is not read past its zero. "&#x41;" gives 0x41
  // and consumes 6 units.
  if (p[2] == 'x') {
    int h[4] = {-1, -1, -1, -1};
    for (int k = 0; k < 4; ++k) {
      h[k] = HexValue(p[3 + k]);
      if (h[k] < 0) break;
    }
    unsigned v = 0;
    std::size_t used = 0;
    if (h[0] >= 0 && h[1] >= 0 && p[5] == ';') {
      v = static_cast<unsigned>(h[0] * 16 + h[1]);
      used = 6;
    } else if (h[0] >= 0 && h[1] >= 0 && h[2] >= 0 && h[3] >= 0 && p[7] == ';') {
      v = static_cast<unsigned>(((h[0] * 16 + h[1]) * 16 + h[2]) * 16 + h[3]);
      used = 8;
    }
    // Zero covers both "no valid form" and a written value of 0. Storing a zero unit would end the
    // text early.
    if (v == 0) return 0;
    *value = static_cast<char16_t>(v);
    return used;
  }
  if (!IsDigit(p[2])) return 0;
  unsigned long v = 0;
  for (const char16_t* d = p + 2; IsDigit(*d); ++d) {
    // Once the value reaches 1000000 further digits are skipped, so a long digit run cannot
    // overflow; such a value is far above 65535 and is refused below.
    if (v < 1000000) v = v * 10 + (*d - '0');
  }
  if (v < 10 || v > 65535) return 0;
  // The digits consumed follow from the value; leading zeros make the written number longer,
  // never shorter, so these digits are always present.
  std::size_t digits = v < 100 ? 2 : v < 1000 ? 3 : v < 10000 ? 4 : 5;
  std::size_t used = 2 + digits;
  // The ";" is optional in the decimal form: "&#8364;" has four digits, so used is 6 and becomes 7
  // with the ";", while "&#8364 " consumes 6 and keeps the space.
  if (p[used] == ';') ++used;
  *value = static_cast<char16_t>(v);
  return used;
}

// Stores the low byte first whatever the byte order of the machine, which is the order
// DecodeMarkedText reads back.
void PutLe16(unsigned char* b, char16_t u) {
  b[0] = static_cast<unsigned char>(u & 0xFF);
  b[1] = static_cast<unsigned char>(u >> 8);
}

// The inverse of kBase64Alphabet. "=" also gives -1, so Base64Decode has to handle padding before
// it calls this.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::size_t GbkToUtf8(const char* gbk, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = 0;
  if (gbk == nullptr) return 0;
  std::size_t len = std::strlen(gbk);
  // One unit per input byte plus the zero is always enough, because a GBK byte or pair yields at
  // most one unit. Decoding references afterwards only shrinks the text.
  WorkArea<char16_t, kLocalUnits> wide(len + 1);
  if (wide.data() == nullptr) return 0;
  if (kodra_util::GbkToUnits(gbk, len, wide.data(), len + 1) < 0) return 0;
  DecodeCharRefs(wide.data());
  return WideToUtf8(wide.data(), out, size);
}

bool Utf8ToGbk(char* text) {
  if (text == nullptr) return false;
  std::size_t len = 0;
  bool ascii = true;
  for (; text[len] != 0; ++len) {
    if (static_cast<unsigned char>(text[len]) >= 0x80) ascii = false;
  }
  if (ascii || !kodra_util::GbkAvailable()) return false;
  WorkArea<char16_t, kLocalUnits> wide(len + 1);
  if (wide.data() == nullptr) return false;
  // Strict decoding into a separate area comes first, so `text` is still unchanged if it proves
  // malformed. It is overwritten only once the whole text has decoded.
  if (kodra_util::Utf8ToUnits(text, len, wide.data(), len + 1, true) < 0) return false;
  // The old length is a sufficient limit: two- and three-byte sequences become at most two GBK
  // bytes, and a four-byte one becomes "?".
  kodra_util::UnitsToGbk(wide.data(), text, len);
  return true;
}

long CodePageToWide(const char* text, int code_page, char16_t* out, std::size_t out_units) {
  if (out == nullptr || out_units == 0) return -1;
  out[0] = 0;
  if (text == nullptr) return 0;
  std::size_t len = std::strlen(text);
  switch (code_page) {
    case 936:
      return kodra_util::GbkToUnits(text, len, out, out_units);
    case 65001:
      return kodra_util::Utf8ToUnits(text, len, out, out_units, false);
    case 20932:
    case 51932:
      return kodra_util::IconvToUnits("EUC-JP", text, len, out, out_units);
    default: {
      char name[24];
      std::snprintf(name, sizeof name, "CP%d", code_page);
      return kodra_util::IconvToUnits(name, text, len, out, out_units);
    }
  }
}

std::size_t WideToUtf8(const char16_t* wide, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = 0;
  if (wide == nullptr) return 0;
  std::size_t n = 0;
  while (*wide != 0) {
    unsigned char b[4];
    int used = 0;
    int k = kodra_util::EncodeUtf8Char(wide, b, &used);
    // Compares against size - 1 to keep a byte for the zero. Checking the whole character before
    // copying is what prevents a split sequence.
    if (n + static_cast<std::size_t>(k) > size - 1) break;
    std::memcpy(out + n, b, static_cast<std::size_t>(k));
    n += static_cast<std::size_t>(k);
    wide += used;
  }
  out[n] = 0;
  return n;
}

void DecodeCharRefs(char16_t* wide) {
  if (wide == nullptr) return;
  // Nothing before the first "&" changes.
  while (*wide != 0 && *wide != '&') ++wide;
  if (*wide == 0) return;
  // Numeric pass.
  std::size_t r = 0, w = 0;
  // Records whether an "&" is left after the numeric pass, whether copied or produced by a
  // reference. Without one the named pass has nothing to find and is skipped.
  bool any_amp = false;
  while (wide[r] != 0) {
    if (wide[r] == '&' && wide[r + 1] == '#') {
      char16_t value = 0;
      std::size_t used = MatchNumericRef(wide + r, &value);
      if (used != 0) {
        // A produced "&" can still start a name, since the named pass runs later: "&#38;lt;"
        // becomes "&lt;" and then "<". It cannot start another numeric reference: "&#38;#65;" ends
        // as "&#65;".
        if (value == '&') any_amp = true;
        wide[w++] = value;
        r += used;
        continue;
      }
    }
    if (wide[r] == '&') any_amp = true;
    wide[w++] = wide[r++];
  }
  wide[w] = 0;
  if (!any_amp) return;

  // Named pass.
  r = w = 0;
  // Reads at r and writes at w in the same buffer. This works because w never passes r: a
  // reference takes several units and leaves one.
  while (wide[r] != 0) {
    std::size_t used = 0;
    int index = wide[r] == '&' ? MatchNamedRef(wide + r + 1, &used) : -1;
    if (index < 0) {
      wide[w++] = wide[r++];
      continue;
    }
    r += 1 + used;
    if (IsName(index, "amp")) {
      // The "&" just produced may start a later name together with the text that follows.
      std::size_t more = 0;
      int next = MatchNamedRef(wide + r, &more);
      // "&amp;lt;" reaches this point with r at "lt;", so "<" is written and r moves past it. For
      // "amp" and "quot" the plain "&" is written below and the following name is copied as
      // ordinary text.
      if (next >= 0 && !IsName(next, "amp") && !IsName(next, "quot")) {
        wide[w++] = kodra_util::kNamedRefs[next].unit;
        r += more;
        continue;
      }
    }
    wide[w++] = kodra_util::kNamedRefs[index].unit;
  }
  wide[w] = 0;
}

long DecodeMarkedText(const char* text, char16_t* out, std::size_t out_units) {
  if (out == nullptr || out_units == 0) return -1;
  out[0] = 0;
  if (text == nullptr) return -1;
  std::size_t len = std::strlen(text);

  // The prefix is 3 characters and Base64 comes in fours, hence the remainder of 3.
  if (len % 4 == 3 && std::strncmp(text, "?B?", 3) == 0) {
    bool in_range = true;
    for (std::size_t i = 3; i < len && in_range; ++i) {
      in_range = text[i] >= '+' && text[i] <= 'z';
    }
    if (in_range) {
      // Handled here because Base64Decode reports an empty text as an error, while a bare prefix
      // means an empty string.
      if (len == 3) return 0;
      unsigned char bytes[4096];
      std::size_t count = 0;
      if (Base64Decode(text + 3, len - 3, bytes, sizeof bytes, &count) != 0) return -1;
      std::size_t units = count / 2;
      // Wide text is zero-terminated, so the first zero unit ends it and anything after it is
      // dropped. An odd last byte was already left out by the division.
      for (std::size_t k = 0; k < units; ++k) {
        if (bytes[2 * k] == 0 && bytes[2 * k + 1] == 0) {
          units = k;
          break;
        }
      }
      if (units >= out_units) return -1;
      for (std::size_t k = 0; k < units; ++k) {
        out[k] = static_cast<char16_t>(bytes[2 * k] | bytes[2 * k + 1] << 8);
      }
      out[units] = 0;
      return static_cast<long>(units);
    }
  }

  if (text[0] == 'x') {
    std::size_t rest = len - 1;
    // Each unit takes four digits, so rest / 4 is the unit count; it must stay below out_units to
    // leave room for the zero.
    if (rest == 0 || rest % 4 != 0 || rest / 4 >= out_units) return -1;
    // All digits are checked before anything is written, so a failure leaves `out` empty. HexValue
    // would accept lower case too; this test is what limits the form to upper case.
    for (std::size_t i = 1; i < len; ++i) {
      char c = text[i];
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return -1;
    }
    std::size_t units = 0;
    for (std::size_t i = 1; i < len; i += 4) {
      int lo = HexValue(text[i]) * 16 + HexValue(text[i + 1]);
      int hi = HexValue(text[i + 2]) * 16 + HexValue(text[i + 3]);
      // The low byte is written first: "x4100" gives lo 0x41 and hi 0x00, so the unit is 0x0041,
      // "A".
      char16_t u = static_cast<char16_t>(hi << 8 | lo);
      if (u == 0) break;
      out[units++] = u;
    }
    out[units] = 0;
    return static_cast<long>(units);
  }
  return -1;
}

std::size_t WideToGbkWithRefs(const char16_t* wide, char* out, std::size_t budget, bool gbk) {
  if (out == nullptr) return 0;
  out[0] = 0;
  if (wide == nullptr) return 0;
  std::size_t n = 0, left = budget;
  for (; *wide != 0 && left >= 1; ++wide) {
    char16_t u = *wide;
    if (u < 0x80) {
      out[n++] = static_cast<char>(u);
      --left;
      continue;
    }
    if (gbk) {
      if (left < 2) break;
      std::uint16_t code = kodra_util::UnitToGbk(u);
      // Codes below 0x100 fall through to a reference. The euro sign, 0x80 in GBK, is therefore
      // written as "&#8364;". Surrogates are handled unit by unit, so a pair becomes two
      // references, which DecodeCharRefs turns back into the pair.
      if (code >= 0x100) {
        out[n++] = static_cast<char>(code >> 8);
        out[n++] = static_cast<char>(code & 0xFF);
        left -= 2;
        continue;
      }
    }
    // The longest reference, "&#65535;", has 8 characters. Requiring that much room for every
    // reference means the formatted text always fits.
    if (left < 8) break;
    char ref[12];
    int k = std::snprintf(ref, sizeof ref, "&#%u;", static_cast<unsigned>(u));
    std::memcpy(out + n, ref, static_cast<std::size_t>(k));
    n += static_cast<std::size_t>(k);
    left -= static_cast<std::size_t>(k);
  }
  out[n] = 0;
  return n;
}

std::size_t WideToGbkOrMarked(const char16_t* wide, char* out, std::size_t max_len) {
  if (out == nullptr) return 0;
  out[0] = 0;
  if (wide == nullptr || wide[0] == 0) return 0;
  char area[1024];
  std::size_t n = WideToGbkWithRefs(wide, area, sizeof area - 1, true);
  if (n <= max_len) {
    std::memcpy(out, area, n + 1);
    return n;
  }
  // The Base64 form may take at most 1023 characters: 255 groups, 765 bytes, 382 units.
  std::size_t units = kodra_util::WideLength(wide);
  // 382 units are 764 bytes, or 255 groups and 1020 characters, which fit b64 with the zero. 383
  // units would need 256 groups, 1024 characters, leaving no room for the zero that strlen needs.
  if (units > 382) return 0;
  unsigned char bytes[766];
  for (std::size_t k = 0; k < units; ++k) PutLe16(bytes + 2 * k, wide[k]);
  char b64[1024];
  // No line breaks are requested: CR and LF lie outside the character range DecodeMarkedText
  // accepts, and they would upset its length test.
  if (Base64Encode(bytes, units * 2, b64, sizeof b64, 0) != 0) return 0;
  std::size_t m = std::strlen(b64);
  if (3 + m > max_len) return 0;
  std::memcpy(out, "?B?", 3);
  std::memcpy(out + 3, b64, m + 1);
  return 3 + m;
}

bool IsMultibyteUtf8(const char* text) {
  if (text == nullptr) return false;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t len = std::strlen(text), i = 0;
  if (len > 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) i = 3;
  bool multi = false;
  while (i < len) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The number of leading one bits is the sequence length: 0xE4 is 11100100, so 3. One leading
    // bit is a stray continuation byte, and 7 or 8 (0xFE, 0xFF) start no sequence. Only this
    // structure is checked, not the encoded value.
    std::size_t ones = static_cast<std::size_t>(std::countl_one(c));
    if (ones < 2 || ones > 6 || ones > len - i) return false;
    for (std::size_t k = 1; k < ones; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    multi = true;
    i += ones;
  }
  return multi;
}

int Base64Encode(const void* bytes, std::size_t count, char* out, std::size_t size,
                 int line_groups) {
  if (bytes == nullptr) count = 0;
  std::size_t groups = (count + 2) / 3;
  std::size_t len = 4 * groups;
  if (line_groups > 0 && groups > 0) {
    // Breaks stand only between groups, so the last group has none after it. With 5 groups and
    // line_groups 2 there are (5 - 1) / 2 = 2 breaks, 24 characters in all.
    len += 2 * ((groups - 1) / static_cast<std::size_t>(line_groups));
  }
  if (out == nullptr) return -2;
  if (size > 0) out[0] = 0;
  if (size < len) return -2;
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  std::size_t n = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    if (line_groups > 0 && g > 0 && g % static_cast<std::size_t>(line_groups) == 0) {
      out[n++] = '\r';
      out[n++] = '\n';
    }
    std::size_t i = g * 3, left = count - i;
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes; absent bytes count as
    // zero. The single byte 0x4D gives 0x4D0000, indexes 19 and 16, and so "TQ==".
    unsigned v = static_cast<unsigned>(in[i]) << 16;
    if (left > 1) v |= static_cast<unsigned>(in[i + 1]) << 8;
    if (left > 2) v |= in[i + 2];
    out[n++] = kBase64Alphabet[v >> 18 & 63];
    out[n++] = kBase64Alphabet[v >> 12 & 63];
    out[n++] = left > 1 ? kBase64Alphabet[v >> 6 & 63] : '=';
    out[n++] = left > 2 ? kBase64Alphabet[v & 63] : '=';
  }
  // A size equal to the encoded length is accepted, but the output then has no terminating zero,
  // so a caller that wants a string must pass at least one more.
  if (size > len) out[len] = 0;
  return 0;
}

int Base64Decode(const char* text, std::size_t length, unsigned char* out, std::size_t out_size,
                 std::size_t* count) {
  if (count != nullptr) *count = 0;
  if (out == nullptr || out_size == 0 || count == nullptr) return -2;
  out[0] = 0;
  if (text == nullptr) return -1;

  // Text is prepared in a copy, leaving the caller's input unchanged. The extra element keeps the
  // size above zero for an empty input.
  WorkArea<char, 4096> area(length + 1);
  char* work = area.data();
  if (work == nullptr) return -1;
  // 1. White space out.
  std::size_t n = 0;
  for (std::size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') work[n++] = c;
  }
  // 2. "\u00XX" with XX below 0x80 becomes that byte.
  if (n >= 2 && std::memchr(work, '\\', n) != nullptr) {
    std::size_t w = 0;
    for (std::size_t r = 0; r < n;) {
      if (r + 5 < n && work[r] == '\\' && work[r + 1] == 'u' && work[r + 2] == '0' &&
          work[r + 3] == '0' && work[r + 4] >= '0' && work[r + 4] <= '7' &&
          HexValue(static_cast<unsigned char>(work[r + 5])) >= 0) {
        work[w++] = static_cast<char>((work[r + 4] - '0') * 16 +
                                      HexValue(static_cast<unsigned char>(work[r + 5])));
        r += 6;
      } else {
        work[w++] = work[r++];
      }
    }
    n = w;
  }
  // 3. A leading "+ " is skipped.
  std::size_t start = (n >= 2 && work[0] == '+' && work[1] == ' ') ? 2 : 0;
  if (n == start) return -1;

  std::size_t k = 0;
  for (std::size_t g = start; g + 4 <= n; g += 4) {
    const unsigned char* c = reinterpret_cast<const unsigned char*>(work + g);
    int v0 = Base64Value(c[0]), v1 = Base64Value(c[1]);
    // Padding counts as zero bits here, and the byte count below decides how much is kept. It does
    // not end the loop, so "TQ==TQ==" decodes to two bytes.
    int v2 = c[2] == '=' ? 0 : Base64Value(c[2]);
    int v3 = c[3] == '=' ? 0 : Base64Value(c[3]);
    if (v0 < 0 || v1 < 0 || v2 < 0 || v3 < 0) {
      out[0] = 0;
      return -1;
    }
    std::size_t bytes = c[2] == '=' ? 1 : c[3] == '=' ? 2 : 3;
    // The extra 1 reserves the terminating zero, so k stays below out_size. A failure here needs
    // no reset of the count, which is stored only after the last group.
    if (k + bytes + 1 > out_size) {
      out[0] = 0;
      return -2;
    }
    unsigned v = static_cast<unsigned>(v0 << 18 | v1 << 12 | v2 << 6 | v3);
    out[k++] = static_cast<unsigned char>(v >> 16);
    if (bytes > 1) out[k++] = static_cast<unsigned char>(v >> 8 & 0xFF);
    if (bytes > 2) out[k++] = static_cast<unsigned char>(v & 0xFF);
  }
  out[k] = 0;
  *count = k;
  return 0;
}

std::size_t UrlFormEncode(const char* text, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = 0;
  if (text == nullptr) return 0;
  std::size_t len = std::strlen(text);
  if (len > size / 2) return 0;  // size below twice the length
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t p = 0;
  // One input byte writes at most three characters, so starting at p <= size - 5 ends at size - 2
  // or less, leaving room for the zero. With a size below 5 nothing is encoded.
  for (std::size_t i = 0; i < len && p + 5 <= size; ++i) {
    // The unsigned value keeps c >> 4 within 0 to 15 for bytes from 0x80 up; as a signed char the
    // index into kHex could be negative.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out[p++] = static_cast<char>(c);
    } else if (c == ' ') {
      out[p++] = '+';
    } else {
      out[p++] = '%';
      out[p++] = kHex[c >> 4];
      out[p++] = kHex[c & 15];
    }
  }
  out[p] = 0;
  return p;
}

// `out` must not be the same string as `in`, because it is cleared before `in` is read.
bool ConvertCharset(const std::string& in, const char* to, const char* from, std::string* out) {
  out->clear();
  kodra_util::Iconv cd(to, from);
  if (!cd.ok()) return false;
  // Room for the widest of the conversions between UTF-8, UTF-16, UTF-32 and GBK (one byte to
  // four) and a byte-order mark.
  std::string result(in.size() * 4 + 8, '\0');
  const long n = cd.Convert(in.data(), in.size(), result.data(), result.size());
  if (n < 0) return false;
  // The length comes from the converter and not from a search for a zero, so UTF-16 output keeps
  // its zero bytes.
  result.resize(static_cast<std::size_t>(n));
  *out = std::move(result);
  return true;
}
