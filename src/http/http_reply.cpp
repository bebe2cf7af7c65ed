// Reply reading. Design note: the reader works on an HttpByteSource so that sockets, TLS
// channels and memory buffers (tests, fuzzing) go through one implementation. All text lives in
// the record's buffers; the only allocation is the temporary block for a compressed body.
//
// Header searches are case-insensitive substring searches (FindNoCase) over the header lines,
// not tied to line starts; the first occurrence counts. Where a search is limited to "the rest
// of the line", the line is cut at its line feed for the search and restored afterwards.
#include "http/http_reply.h"

#include <zlib.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "util/gbktext.h"

namespace kodra_http {

int HttpMemorySource::Read(char* dst, int n) {
  if (pos_ >= len_ || n <= 0) return 0;
  std::size_t take = std::min<std::size_t>(
      {static_cast<std::size_t>(n), len_ - pos_, static_cast<std::size_t>(max_chunk_)});
  std::memcpy(dst, data_ + pos_, take);
  pos_ += take;
  return static_cast<int>(take);
}

namespace {

// The decimal number at `s` as atoi reads it (leading white space, optional sign, digits),
// saturated to the range of int.
long long ReadDecimal(const char* s, const char* end = nullptr) {
  auto more = [&](const char* p) { return *p != 0 && (end == nullptr || p < end); };
  while (more(s) &&
         (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\v' || *s == '\f')) {
    ++s;
  }
  bool neg = false;
  if (more(s) && (*s == '+' || *s == '-')) {
    neg = *s == '-';
    ++s;
  }
  long long v = 0;
  while (more(s) && *s >= '0' && *s <= '9') {
    if (v < INT_MAX) v = v * 10 + (*s - '0');
    ++s;
  }
  if (v > INT_MAX) v = INT_MAX;
  return neg ? -v : v;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Cuts the text at the line feed at or after `p` for the lifetime of the object.
class LineCut {
 public:
  explicit LineCut(char* p) : lf_(std::strchr(p, '\n')) {
    if (lf_ != nullptr) *lf_ = 0;
  }
  ~LineCut() {
    if (lf_ != nullptr) *lf_ = '\n';
  }
  LineCut(const LineCut&) = delete;
  LineCut& operator=(const LineCut&) = delete;

 private:
  char* lf_;
};

// True when the rest of the line starting at `p` contains `needle` (any case).
bool LineContains(char* p, const char* needle) {
  LineCut cut(p);
  return FindNoCase(p, needle) != nullptr;
}

// Copies at most `cap` - 1 bytes of [from, to) into `out` and terminates it.
void CopyRange(char* out, std::size_t cap, const char* from, const char* to) {
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(to - from), cap - 1);
  std::memcpy(out, from, n);
  out[n] = 0;
}

// The start of the cookie item `name` (an item begins the store or follows a ";" and spaces;
// it is the name directly followed by "="), or nullptr.
char* FindCookieItem(char* store, const char* name, std::size_t len) {
  char* p = store;
  while (*p != 0) {
    while (*p == ' ') ++p;
    if (std::strncmp(p, name, len) == 0 && p[len] == '=') return p;
    char* semi = std::strchr(p, ';');
    if (semi == nullptr) return nullptr;
    p = semi + 1;
  }
  return nullptr;
}

void TrimTrailing(char* s, const char* chars) {
  std::size_t n = std::strlen(s);
  while (n > 0 && std::strchr(chars, s[n - 1]) != nullptr) s[--n] = 0;
}

// Removes every item named `name` (with its value, the ";" after it and the spaces after that)
// from the store, then trims trailing spaces and ";".
void RemoveCookie(char* store, const char* name, std::size_t len) {
  char* item;
  while ((item = FindCookieItem(store, name, len)) != nullptr) {
    char* next = std::strchr(item, ';');
    if (next == nullptr) {
      *item = 0;
    } else {
      ++next;
      while (*next == ' ') ++next;
      std::memmove(item, next, std::strlen(next) + 1);
    }
  }
  TrimTrailing(store, " ;");
}

const char* Earliest(const char* a, const char* b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  return a < b ? a : b;
}

// "Max-Age=0" as a whole value (not the start of "Max-Age=0123").
bool HasMaxAgeZero(const char* line) {
  const char* p = line;
  while ((p = FindNoCase(p, "Max-Age=0")) != nullptr) {
    char after = p[9];
    if (!(after >= '0' && after <= '9')) return true;
    p += 9;
  }
  return false;
}

}  // namespace

int ReadHeaderBlock(HttpByteSource* src, char* area, int limit) {
  int n = 0;
  int prev_lf = 0;
  while (n < limit) {
    char c;
    if (src->Read(&c, 1) <= 0) break;
    area[n] = c;
    if (c == '\n') {
      if (n - prev_lf < 5) break;
      prev_lf = n;
    }
    ++n;
  }
  if (limit >= 0) area[n] = 0;
  return n;
}

std::time_t ParseCookieDate(const char* text, const char* end) {
  char buf[64];
  const char* stop = text;
  while (*stop != 0 && stop < end && *stop != ';') ++stop;
  CopyRange(buf, sizeof buf, text, stop);
  const char* p = buf;
  while (*p != 0 && !(*p >= '0' && *p <= '9')) ++p;  // skip the weekday
  auto number = [&p](int max_digits) {
    int v = 0, d = 0;
    while (*p >= '0' && *p <= '9' && d < max_digits) {
      v = v * 10 + (*p - '0');
      ++p;
      ++d;
    }
    return d == 0 ? -1 : v;
  };
  auto skip_sep = [&p] {
    while (*p == ' ' || *p == '-' || *p == '\t' || *p == ',') ++p;
  };
  int day = number(2);
  skip_sep();
  char mon[4] = {};
  for (int i = 0; i < 3 && std::isalpha(static_cast<unsigned char>(*p)); ++i, ++p) {
    mon[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  while (std::isalpha(static_cast<unsigned char>(*p))) ++p;
  static const struct {
    const char* name;
    int month;
  } kMonths[] = {{"JAN", 1},  {"FEB", 2},  {"MAR", 3},  {"APR", 4},  {"MAY", 5},
                 {"JUN", 6},  {"JUL", 7},  {"AUG", 8},  {"SEP", 9},  {"OCT", 10},
                 {"NOV", 11}, {"DEC", 12}, {"GEN", 1},  {"MAJ", 5},  {"MAG", 5},
                 {"MAI", 5},  {"GIU", 6},  {"LUG", 7},  {"AGO", 8},  {"AGU", 8},
                 {"SET", 9},  {"OKT", 10}, {"OTT", 10}, {"DIC", 12}, {"DES", 12}};
  int month = 0;
  for (const auto& m : kMonths) {
    if (std::strcmp(mon, m.name) == 0) month = m.month;
  }
  skip_sep();
  const char* year_start = p;
  int year = number(4);
  if (year >= 0 && p - year_start <= 2) year += 2000;
  while (*p == ' ') ++p;
  int hh = number(2);
  if (*p == ':') ++p;
  int mm = number(2);
  if (*p == ':') ++p;
  int ss = number(2);
  if (day < 1 || day > 31 || month == 0 || year <= 1970 || hh < 0 || hh > 23 || mm < 0 || mm > 59 ||
      ss < 0 || ss > 60) {
    return -1;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  return timegm(&tm);
}

namespace {

enum class CookieLine { kPart, kSkip, kStop };

// The "name=value;" part of one Set-Cookie `line` (spaces dropped when attributes follow)
// into `part` (4096 bytes). kSkip: the line removes its cookie from `store` (Max-Age=0) or
// carries an expired one; kStop: a line without attributes and without ";" ends the merge.
CookieLine CookiePart(const char* line, char* store, std::time_t now, char* part,
                      std::size_t* plen) {
  if (HasMaxAgeZero(line) && std::strchr(line, '=') != nullptr) {
    std::size_t name_len = static_cast<std::size_t>(std::strchr(line, '=') - line);
    if (name_len > 0) RemoveCookie(store, line, name_len);
    return CookieLine::kSkip;
  }
  const char* path = FindNoCase(line, "Path=");
  const char* domain = FindNoCase(line, "Domain=");
  const char* expires = FindNoCase(line, "Expires");
  const char* path_or_domain = Earliest(path, domain);
  if (path_or_domain != nullptr && expires != nullptr) {
    const char* d = expires + 7;
    while (*d == ' ') ++d;
    if (*d == '=') ++d;
    std::time_t t = ParseCookieDate(d, line + std::strlen(line));
    if (t != -1 && t < now) return CookieLine::kSkip;  // expired: dropped
  }
  const char* attr = path_or_domain != nullptr ? Earliest(path_or_domain, expires) : expires;
  *plen = 0;
  if (attr != nullptr) {
    for (const char* q = line; q < attr; ++q) {
      if (*q == ' ') continue;
      part[(*plen)++] = *q;
      if (*q == ';') break;
    }
    if (*plen == 0 || part[*plen - 1] != ';') part[(*plen)++] = ';';
  } else {
    const char* e = line;
    while (*e != 0 && *e != '\r' && *e != ';') ++e;
    if (*e == 0) return CookieLine::kStop;
    for (const char* q = line; q < e; ++q) part[(*plen)++] = *q;
    part[(*plen)++] = ';';
  }
  return *plen <= 1 ? CookieLine::kSkip : CookieLine::kPart;  // an empty cookie is skipped
}

// Appends `part` to `work` (capacity `cap`): control characters 1-8 become "_", tab/CR/LF
// spaces, runs of spaces one space. False when it does not fit.
bool AppendCookiePart(char* work, std::size_t cap, std::size_t* wlen, const char* part,
                      std::size_t plen) {
  for (std::size_t i = 0; i < plen; ++i) {
    char c = part[i];
    if (c >= 1 && c <= 8) c = '_';
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    if (c == ' ' && *wlen > 0 && work[*wlen - 1] == ' ') continue;
    if (*wlen + 1 >= cap) return false;
    work[(*wlen)++] = c;
    work[*wlen] = 0;
  }
  return true;
}

// Appends to `store` (holding `len` bytes) the items of `old` whose names `work` does not
// set, while more than 64 bytes of `capacity` remain.
void KeepOldCookies(char* store, std::size_t capacity, std::size_t len, char* work, char* old) {
  char* item = old;
  while (*item != 0 && capacity - len > 64) {
    while (*item == ' ') ++item;
    char* semi = std::strchr(item, ';');
    std::size_t ilen = semi != nullptr ? static_cast<std::size_t>(semi - item) : std::strlen(item);
    const char* eq = static_cast<const char*>(std::memchr(item, '=', ilen));
    if (ilen > 0 && eq != nullptr && eq > item &&
        FindCookieItem(work, item, static_cast<std::size_t>(eq - item)) == nullptr &&
        len + ilen + 1 < capacity) {
      std::memcpy(store + len, item, ilen);
      len += ilen;
      store[len++] = ';';
      store[len] = 0;
    }
    if (semi == nullptr) break;
    item = semi + 1;
  }
}

}  // namespace

void MergeCookies(const char* lines, char* store, int capacity, std::time_t now) {
  if (store == nullptr || capacity <= 0) return;
  capacity = std::min(capacity, 4096);
  char work[256];
  std::size_t wlen = 0;
  work[0] = 0;
  const char* p = lines;
  while ((p = FindNoCase(p, "Set-Cookie:")) != nullptr) {
    p += 11;
    while (*p == ' ' || *p == '=') ++p;
    const char* lf = std::strchr(p, '\n');
    if (lf == nullptr) break;
    char line[4096];
    CopyRange(line, sizeof line, p, lf);
    p = lf;
    char part[4096];
    std::size_t plen = 0;
    const CookieLine kind = CookiePart(line, store, now, part, &plen);
    if (kind == CookieLine::kStop) break;
    if (kind == CookieLine::kSkip) continue;
    if (!AppendCookiePart(work, sizeof work, &wlen, part, plen)) return;  // too long
  }
  if (wlen == 0 || wlen >= static_cast<std::size_t>(capacity)) return;

  char old[4096];
  CopyRange(old, sizeof old, store, store + std::strlen(store));
  std::memcpy(store, work, wlen + 1);
  KeepOldCookies(store, static_cast<std::size_t>(capacity), wlen, work, old);
}

namespace {

void RecordRedirect(HttpRequest* req, char* lines) {
  req->redirectTls = req->useTls;
  req->redirectPort = req->port;
  req->redirectHost[0] = 0;
  if (req->host != nullptr && std::strlen(req->host) < sizeof req->redirectHost) {
    std::strcpy(req->redirectHost, req->host);
  }
  req->redirectPath[0] = 0;
  req->redirectLongPath = nullptr;
  req->redirectLongPathLength = 0;
  char* p = FindNoCase(lines, "Location:");
  if (p == nullptr) return;
  p += 9;
  while (*p == ' ') ++p;
  char* end = p;
  while (*end != 0 && *end != '\r' && *end != '\n') ++end;
  const char* path = p;
  int skip = 0;
  if (end - p >= 7 && strncasecmp(p, "http://", 7) == 0) {
    req->redirectTls = 0;
    req->redirectPort = 80;
    skip = 7;
  } else if (end - p >= 8 && strncasecmp(p, "https://", 8) == 0) {
    req->redirectTls = 1;
    req->redirectPort = 443;
    skip = 8;
  }
  if (skip > 0) {
    const char* h = p + skip;
    const char* slash = h;
    while (slash < end && *slash != '/') ++slash;
    if (slash - h >= static_cast<long>(sizeof req->redirectHost)) {
      req->redirectHost[0] = 0;  // unusable
      return;
    }
    const char* colon = static_cast<const char*>(std::memchr(h, ':', slash - h));
    const char* host_end = colon != nullptr ? colon : slash;
    CopyRange(req->redirectHost, sizeof req->redirectHost, h, host_end);
    if (colon != nullptr) {
      long long port = ReadDecimal(colon + 1, slash);
      if (port >= 81 && port <= 65534) req->redirectPort = static_cast<int>(port);
    }
    path = slash;
  }
  std::size_t plen = static_cast<std::size_t>(end - path);
  if (plen == 0 && skip > 0) {
    std::strcpy(req->redirectPath, "/");
  } else if (plen <= 511) {
    CopyRange(req->redirectPath, sizeof req->redirectPath, path, end);
  } else {
    req->redirectLongPath = path;
    req->redirectLongPathLength = static_cast<int>(plen);
  }
}

bool StatusAcceptable(const HttpRequest* req) {
  return req->status >= 100 && req->status <= 999 && (req->status != 400 || req->accept400);
}

}  // namespace

void ParseReplyHeaders(HttpRequest* req, char* block, std::time_t now) {
  req->serverKeepsAlive = 0;
  req->status = 10;
  // Facts of an earlier reply on the same record must not leak into this one.
  req->chunked = 0;
  req->contentEncoding = 0;
  req->replyContentType[0] = 0;
  if (block[0] == 0) return;

  char* lf = std::strchr(block, '\n');
  char* line_end = lf != nullptr ? lf : block + std::strlen(block);
  char* space = static_cast<char*>(std::memchr(block, ' ', line_end - block));
  if (space == nullptr) return;
  req->status = static_cast<int>(ReadDecimal(space + 1, line_end));
  if (!StatusAcceptable(req)) return;
  char* lines = lf != nullptr ? lf + 1 : line_end;

  if (req->status >= 100 && req->status <= 599 && lf != nullptr) {
    char* lf2 = std::strchr(lines, '\n');
    char* end2 = lf2 != nullptr ? lf2 : lines + std::strlen(lines);
    char* sp2 = static_cast<char*>(std::memchr(lines, ' ', end2 - lines));
    if (sp2 != nullptr && sp2[1] >= '0' && sp2[1] <= '9') {
      long long v = ReadDecimal(sp2 + 1, end2);
      if (v >= 100 && v <= 999) {
        req->status = static_cast<int>(v);
        lines = lf2 != nullptr ? lf2 + 1 : end2;
      }
    }
  }
  if (req->status < 200 || req->status >= 1000) return;
  if (req->status == 400 && !req->accept400) return;

  if (req->keepAlive == 1) {
    req->serverKeepsAlive = 1;
    char* c = lines;
    while ((c = FindNoCase(c, "Connection")) != nullptr) {
      c += 10;
      if (LineContains(c, "close")) {
        req->serverKeepsAlive = 0;
        break;
      }
    }
  }
  if (char* cl = FindNoCase(lines, "Content-Length"); cl != nullptr) {
    cl += 14;
    while (*cl == ' ' || *cl == '\t') ++cl;
    if (*cl == ':') ++cl;
    req->contentLength = static_cast<int>(ReadDecimal(cl));
  } else {
    req->contentLength = -1;
  }
  if (char* ct = FindNoCase(lines, "Content-Type"); ct != nullptr) {
    ct += 12;
    while (*ct == ':' || *ct == ' ') ++ct;
    char* e = ct;
    while (*e != 0 && *e != '\r' && *e != '\n') ++e;
    CopyRange(req->replyContentType, sizeof req->replyContentType, ct, e);
  }
  if (char* te = FindNoCase(lines, "Transfer-Encoding"); te != nullptr) {
    if (LineContains(te + 17, "chunked")) req->chunked = 1;
  }
  if (char* ce = FindNoCase(lines, "Content-Encoding"); ce != nullptr) {
    if (LineContains(ce + 16, "gzip")) {
      req->contentEncoding = 1;
    } else if (LineContains(ce + 16, "deflate")) {
      req->contentEncoding = 2;
    }
  }
  if (req->cookies != nullptr) {
    MergeCookies(lines, req->cookies, req->cookieCapacity, now);
    std::size_t n = std::strlen(req->cookies);
    if (n > 0 && req->cookies[n - 1] == ';') req->cookies[n - 1] = 0;
  }
  if (req->status == 301 || req->status == 302) RecordRedirect(req, lines);
}

namespace {

// Owns an inflate stream.
class Inflater {
 public:
  explicit Inflater(int window_bits) { ok_ = inflateInit2(&zs_, window_bits) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream* stream() { return &zs_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

// True when the data begins with a zlib (RFC 1950) header: deflate method, check bits.
bool HasZlibHeader(const unsigned char* d, long n) {
  return n >= 2 && (d[0] & 0x0F) == 8 && (d[0] >> 4) <= 7 && ((d[0] << 8) | d[1]) % 31 == 0;
}

int Inflate(HttpRequest* req, char* area, long cap, long len) {
  std::unique_ptr<unsigned char[]> tmp(new (std::nothrow) unsigned char[len]);
  if (!tmp) return kHttpNoMemory;
  std::memcpy(tmp.get(), area, static_cast<std::size_t>(len));
  const unsigned char* in = tmp.get();
  long in_len = len;
  int window_bits = -15;  // raw deflate
  if (req->contentEncoding == 1) {
    if (in_len <= 10) return kHttpInflateFailed;
    in += 10;  // the fixed gzip header; optional fields are not supported
    in_len -= 10;
  } else if (HasZlibHeader(in, in_len)) {
    window_bits = 15;  // "deflate" as the zlib format; raw deflate otherwise
  }
  Inflater inf(window_bits);
  if (!inf.ok()) return kHttpInflateFailed;
  z_stream* zs = inf.stream();
  zs->next_in = const_cast<unsigned char*>(in);
  zs->avail_in = static_cast<uInt>(in_len);
  zs->next_out = reinterpret_cast<unsigned char*>(area);
  zs->avail_out = static_cast<uInt>(cap);
  int rc = inflate(zs, Z_FINISH);
  long out = static_cast<long>(zs->total_out);
  if (rc != Z_STREAM_END || out <= 0 || out >= cap) return kHttpInflateFailed;
  area[out] = 0;
  req->contentLength = static_cast<int>(out);
  return static_cast<int>(out);
}

}  // namespace

namespace {

// The body area of a reply whose header block (`header_len` bytes) has been read: the start
// of the buffer, or right after the header text when the header block was read into the
// buffer itself. When a separate header area lies inside the buffer, the body stops where it
// begins, so the header block stays as read.
void BodyArea(HttpRequest* req, int header_len, char** area, long* cap) {
  if (req->headerArea != req->buffer) {
    *area = req->buffer;
    *cap = req->bufferSize - kHttpBufferReserve;
    if (req->headerArea > req->buffer && req->headerArea < req->buffer + req->bufferSize) {
      *cap = std::min<long>(*cap, req->headerArea - req->buffer);
    }
  } else {
    *area = req->buffer + header_len + 1;
    *cap = static_cast<long>(req->bufferSize) - kHttpBufferReserve - header_len - 1;
  }
}

// Reads `amount` bytes (or fewer when the data ends) in reads of at most 64 bytes.
long ReadPlainBody(HttpByteSource* src, char* area, long amount) {
  long got = 0;
  while (got < amount) {
    int n = src->Read(area + got, static_cast<int>(std::min<long>(64, amount - got)));
    if (n <= 0) break;
    got += n;
  }
  return got;
}

// The size of the next chunk from its size line (at most 31 bytes read; the hexadecimal
// digits, at most 7, directly before the line's end).
long ReadChunkSize(HttpByteSource* src) {
  char line[32];
  int ll = 0;
  while (ll < 31) {
    char c;
    if (src->Read(&c, 1) <= 0) break;
    line[ll++] = c;
    if (c == '\n') break;
  }
  int e = ll;
  while (e > 0 && static_cast<unsigned char>(line[e - 1]) < '0') --e;
  int s = e;
  while (s > 0 && e - s < 7 && IsHexDigit(line[s - 1])) --s;
  long size = 0;
  for (int i = s; i < e; ++i) size = size * 16 + HexDigitValue(line[i]);
  return size;
}

// Reads a chunked body into `area` (capacity `cap`), each chunk with its CR LF, the next
// chunk overwriting the CR LF before it. `*got` = bytes kept. False when a chunk other than
// the last was cut short (the connection cannot be used again).
bool ReadChunkedBody(HttpByteSource* src, char* area, long cap, long* got) {
  *got = 0;
  for (;;) {
    const long size = ReadChunkSize(src);
    const bool last = size <= 0;
    const long want = size + 2;
    long received = 0;
    while (received < want && *got + received < cap - 1) {
      long room = std::min(want - received, cap - 1 - *got - received);
      int n = src->Read(area + *got + received, static_cast<int>(std::min<long>(room, 1 << 20)));
      if (n <= 0) break;
      received += n;
    }
    *got += received;
    if (received < want) return last;
    if (last) return true;
    *got -= 2;  // the next chunk overwrites this chunk's CR LF
  }
}

}  // namespace

int HttpReadReply(HttpRequest* req, HttpByteSource* src, bool* must_close, std::time_t now) {
  *must_close = false;
  req->bodyStart = nullptr;
  std::memset(req->buffer, 0, static_cast<std::size_t>(req->bufferSize));
  const bool separate = req->headerArea != req->buffer;
  const int limit = separate ? req->headerAreaSize - 1 : req->bufferSize - 1;
  if (limit < 0) return kHttpBadStatus;
  int header_len;
  for (;;) {
    header_len = ReadHeaderBlock(src, req->headerArea, limit);
    if (req->headerArea[0] == 'V' || req->headerArea[0] == 'v') continue;
    ParseReplyHeaders(req, req->headerArea, now);
    if (req->status == 100) continue;
    break;
  }
  if (!StatusAcceptable(req)) return kHttpBadStatus;

  char* area;
  long cap;
  BodyArea(req, header_len, &area, &cap);
  if (req->contentLength == 0) {
    if (cap >= 1) req->bodyStart = area;
    return 0;
  }
  if (cap < 2) return kHttpBodyTooLarge;
  std::memset(area, 0, static_cast<std::size_t>(std::min<long>(cap, 64000)));
  if (req->contentLength > cap) return kHttpBodyTooLarge;
  const long amount =
      (req->contentLength > 0 && req->contentLength < cap) ? req->contentLength : cap - 1;

  long got = 0;
  if (!req->chunked) {
    got = ReadPlainBody(src, area, amount);
  } else if (!ReadChunkedBody(src, area, cap, &got)) {
    *must_close = true;
    area[got] = 0;
    req->bodyStart = area;
    if (req->contentEncoding != 0) return 0;
    req->contentLength = static_cast<int>(got);
    return static_cast<int>(got);
  }
  area[got] = 0;
  req->bodyStart = area;
  if (req->contentEncoding == 0 || got <= 1) {
    if (req->contentLength <= 0) {
      req->contentLength = static_cast<int>(got);
      return static_cast<int>(got);
    }
    if (got < req->contentLength - 10) return kHttpBodyShort;
    return req->contentLength;
  }
  return Inflate(req, area, cap, got);
}

}  // namespace kodra_http
