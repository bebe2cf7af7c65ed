// GBK-aware text scanning helpers.
#include "util/gbktext.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

bool IsLead(char c) {
  return static_cast<unsigned char>(c) >= 0x80;
}

char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsOneCharacter(const char* needle, std::size_t len) {
  return len == 2 && IsLead(needle[0]);
}

// Next occurrence of `needle` (length `len`, not 0) from `from` on, as FindText matches.
// `from` must be a character start: the text start or the end of an earlier match.
const char* FindFrom(const char* from, const char* needle, std::size_t len) {
  if (!IsOneCharacter(needle, len)) return std::strstr(from, needle);
  for (const char* p = from; *p != 0;) {
    if (IsLead(*p)) {
      if (p[1] == 0) return nullptr;
      if (p[0] == needle[0] && p[1] == needle[1]) return p;
      p += 2;
    } else {
      ++p;
    }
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
    if (IsLead(needle[i]) && i + 1 < nlen) {
      upper[i] = needle[i];
      upper[i + 1] = needle[i + 1];
      i += 2;
    } else {
      upper[i] = Upper(needle[i]);
      ++i;
    }
  }
  std::size_t tlen = std::strlen(text);
  if (nlen > tlen) return nullptr;
  for (std::size_t s = 0; s + nlen <= tlen; s += IsLead(text[s]) && text[s + 1] != 0 ? 2 : 1) {
    std::size_t j = 0;
    while (j < nlen) {
      if (IsLead(text[s + j])) {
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
  for (const char* p = text; *p != 0;) {
    if (*p >= '0' && *p <= '9') return p;
    if (IsLead(*p)) {
      if (p[1] == 0) break;
      p += 2;
    } else {
      ++p;
    }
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
    if (IsLead(*p) && p[1] != 0) {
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
