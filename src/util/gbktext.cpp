// GBK text routines.
#include "util/gbktext.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// White space removed by SqlQuote.
bool IsSqlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsOneCharacter(const char* needle, std::size_t len) {
  return len == 2 && IsGbkLead(needle[0]);
}

// Next occurrence of `needle` (length `len`, not 0) from `from` on, as FindText matches.
// `from` must be a character start: the text start or the end of an earlier match.
const char* FindFrom(const char* from, const char* needle, std::size_t len) {
  if (!IsOneCharacter(needle, len)) return std::strstr(from, needle);
  // A single-byte character or a lone lead byte never equals the two bytes of the needle.
  for (const char* p = from; *p != 0; p += GbkCharBytes(p)) {
    if (p[0] == needle[0] && p[1] == needle[1]) return p;
  }
  return nullptr;
}

// Writes `src` to `dst` with every occurrence of `needle` (as FindFrom finds them, left to right,
// without overlap) replaced by the `rlen` bytes of `rep`. `dst` may be `src` itself when rlen <=
// nlen: the writer then never overtakes the reader.
void Substitute(char* dst, const char* src, const char* needle, std::size_t nlen, const char* rep,
                std::size_t rlen) {
  const char* r = src;
  for (const char* p = FindFrom(r, needle, nlen); p != nullptr; p = FindFrom(r, needle, nlen)) {
    std::size_t keep = static_cast<std::size_t>(p - r);
    std::memmove(dst, r, keep);
    dst += keep;
    std::memcpy(dst, rep, rlen);
    dst += rlen;
    r = p + nlen;
  }
  std::memmove(dst, r, std::strlen(r) + 1);
}

}  // namespace

const char* FindNoCase(const char* text, const char* needle) {
  if (text == nullptr || needle == nullptr) return nullptr;
  std::size_t nlen = std::strlen(needle);
  if (nlen >= 512) return nullptr;
  char upper[512];
  for (std::size_t i = 0; i < nlen;) {
    const std::size_t n = GbkCharBytes(needle + i);
    if (n == 2) {
      upper[i] = needle[i];
      upper[i + 1] = needle[i + 1];
    } else {
      upper[i] = Upper(needle[i]);
    }
    i += n;
  }
  std::size_t tlen = std::strlen(text);
  if (nlen > tlen) return nullptr;
  // The step looks at the text's end, not at the next byte: it does not wait for that load.
  for (std::size_t s = 0; s + nlen <= tlen; s += GbkCharBytes(text + s, text + tlen)) {
    std::size_t j = 0;
    while (j < nlen) {
      if (IsGbkLead(text[s + j])) {
        // A two-byte character of the text must equal the needle's next two bytes.
        if (j + 1 >= nlen || text[s + j] != upper[j] || text[s + j + 1] != upper[j + 1]) break;
        j += 2;
      } else {
        if (Upper(text[s + j]) != upper[j]) break;
        ++j;
      }
    }
    if (j == nlen) return text + s;
  }
  return nullptr;
}

const char* FindText(const char* text, const char* needle) {
  if (text == nullptr || needle == nullptr) return nullptr;
  std::size_t len = std::strlen(needle);
  if (len == 0) return text;
  return FindFrom(text, needle, len);
}

const char* FindFirstDigit(const char* text) {
  if (text == nullptr) return nullptr;
  for (const char* p = text; *p != 0; p += GbkCharBytes(p)) {
    if (*p >= '0' && *p <= '9') return p;
  }
  return nullptr;
}

char* ReplaceAll(char* text, std::size_t capacity, const char* needle, const char* replacement) {
  if (text == nullptr) return nullptr;
  if (needle == nullptr || needle[0] == 0) return text;
  if (replacement == nullptr || replacement[0] == 0) return RemoveAll(text, needle);
  std::size_t nlen = std::strlen(needle), rlen = std::strlen(replacement);
  std::size_t tlen = std::strlen(text);

  std::size_t count = 0;
  for (const char* p = FindFrom(text, needle, nlen); p != nullptr;
       p = FindFrom(p + nlen, needle, nlen)) {
    ++count;
  }
  if (count == 0) return text;
  // The result must fit: result length + 1 <= capacity, computed without overflow.
  std::size_t result = tlen - count * nlen;
  if (count > (static_cast<std::size_t>(-1) - result) / rlen) return nullptr;
  result += count * rlen;
  if (result >= capacity) return nullptr;

  if (rlen <= nlen) {
    Substitute(text, text, needle, nlen, replacement, rlen);
    return text;
  }
  // Growing: rebuild from a copy of the original.
  char local[256];
  std::unique_ptr<char[]> heap;
  char* copy = local;
  if (tlen + 1 > sizeof local) {
    heap.reset(new (std::nothrow) char[tlen + 1]);
    copy = heap.get();
    if (copy == nullptr) return nullptr;
  }
  std::memcpy(copy, text, tlen + 1);
  Substitute(text, copy, needle, nlen, replacement, rlen);
  return text;
}

char* RemoveAll(char* text, const char* needle) {
  if (text == nullptr || needle == nullptr || needle[0] == 0) return text;
  Substitute(text, text, needle, std::strlen(needle), "", 0);
  return text;
}

bool IsAllDigits(const char* text) {
  if (text == nullptr) return false;
  for (; *text != 0; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

char* TrimBlanks(char* text) {
  if (text == nullptr) return text;
  auto blank = [](char c) { return c >= 1 && c <= 32; };
  char* s = text;
  while (blank(*s)) ++s;
  // Walk by characters to find the end of the last one that is not blank.
  char* keep_end = s;
  for (char* p = s; *p != 0;) {
    if (GbkCharBytes(p) == 2) {
      p += 2;
      keep_end = p;
    } else {
      if (!blank(*p)) keep_end = p + 1;
      ++p;
    }
  }
  std::size_t n = static_cast<std::size_t>(keep_end - s);
  std::memmove(text, s, n);
  text[n] = 0;
  return text;
}

const char* FindGbkText(const char* text, const char* needle) {
  const std::size_t n = std::strlen(needle);
  for (const char* p = text;; p += GbkCharBytes(p)) {
    if (std::strncmp(p, needle, n) == 0) return p;
    if (*p == '\0') return nullptr;
  }
}

const char* FindSingleByteChar(const char* text, char c) {
  for (const char* p = text; *p != '\0'; p += GbkCharBytes(p)) {
    if (*p == c && !IsGbkLead(*p)) return p;
  }
  return nullptr;
}

std::size_t GbkCutLength(const char* text, std::size_t max_bytes) {
  std::size_t i = 0;
  while (text[i] != '\0') {
    const std::size_t n = GbkCharBytes(text + i);
    if (i + n > max_bytes) break;
    i += n;
  }
  return i;
}

std::size_t GbkWholeCutLength(const char* text, std::size_t max_bytes) {
  std::size_t i = 0;
  while (text[i] != '\0' && !IsLoneGbkLead(text + i)) {
    const std::size_t n = GbkCharBytes(text + i);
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

void UpperAscii(char* text) {
  for (char* p = text; *p != '\0'; p += GbkCharBytes(p)) *p = Upper(*p);
}

void LowerAscii(char* text) {
  for (char* p = text; *p != '\0'; p += GbkCharBytes(p)) *p = Lower(*p);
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
      i += GbkCharBytes(text + i);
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
      i += GbkCharBytes(text + i);
    }
  }
  return true;
}

namespace {

// The span of `in` that SqlQuote and SqlBoundValue keep: white space removed at the end,
// walking whole characters, then at the start.
void SqlTrimmedSpan(const char* in, std::size_t* start, std::size_t* end) {
  std::size_t e = 0;
  for (std::size_t i = 0; in[i] != '\0';) {
    const std::size_t n = GbkCharBytes(in + i);
    if (n == 2 || !IsSqlSpace(in[i])) e = i + n;
    i += n;
  }
  std::size_t s = 0;
  while (s < e && IsSqlSpace(in[s])) ++s;
  *start = s;
  *end = e;
}

}  // namespace

bool SqlQuote(const char* in, char* out, std::size_t out_size) {
  if (out_size > 0) out[0] = '\0';
  std::size_t start = 0, end = 0;
  SqlTrimmedSpan(in, &start, &end);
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

bool SqlBoundValue(const char* in, char* out, std::size_t out_size) {
  std::size_t start = 0, end = 0;
  SqlTrimmedSpan(in, &start, &end);
  const std::size_t n = end - start;
  if (n + 1 > out_size) {
    if (out_size > 0) out[0] = '\0';
    return false;
  }
  std::memmove(out, in + start, n);  // `out` may be `in`
  out[n] = '\0';
  return true;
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

int CountSmsSegments(const char* text, int* measure) {
  long m = static_cast<long>(std::strlen(text)) + 5;
  for (const char* p = text; *p != '\0';) {
    if (GbkCharBytes(p) == 2) {
      p += 2;
      --m;
    } else {
      if (*p == '\r') --m;
      ++p;
    }
  }
  if (measure != nullptr) *measure = static_cast<int>(m);
  return static_cast<int>((m + 59) / 60);
}
