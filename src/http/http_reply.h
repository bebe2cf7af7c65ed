// Reading an HTTP reply: the header block, the header facts, cookies, the redirect target, the
// body (by length, until close, or in chunks) and gzip/deflate decompression.
//
// Interface of src/http shared by the two transports of the client, the form-post gateway
// (header block only), the tests and the fuzz target. The reader takes its bytes from an
// HttpByteSource, so the same code reads from a socket, a TLS channel or a memory buffer.
// Functions here keep no state; a reader call uses one record and one source on one thread.
#pragma once

#include <cstddef>
#include <ctime>

#include "http/http_client.h"

namespace kodra_http {

// Where reply bytes come from.
class HttpByteSource {
 public:
  virtual ~HttpByteSource() = default;
  // Reads at most `n` (> 0) bytes into `dst`. Returns the count (> 0), or 0 at the end of the
  // data (orderly close, time limit, or an error that ends the reply).
  virtual int Read(char* dst, int n) = 0;
};

// A source over a memory buffer; it hands out at most `max_chunk` bytes per call.
class HttpMemorySource : public HttpByteSource {
 public:
  HttpMemorySource(const char* data, std::size_t len, int max_chunk = 1 << 30)
      : data_(data), len_(len), max_chunk_(max_chunk) {}
  int Read(char* dst, int n) override;

 private:
  const char* data_;
  std::size_t len_;
  std::size_t pos_ = 0;
  int max_chunk_;
};

// Reads one header block byte by byte into `area`, at most `limit` bytes, until the end of the
// data or a line feed less than five bytes after the previous one (or after the block's start).
// The byte where reading stopped (the last line feed, or the position after the last byte read)
// becomes the terminating zero. Returns the block's length (the zero's offset).
int ReadHeaderBlock(HttpByteSource* src, char* area, int limit);

// Parses a header block: status (with the second-line rule), persistence, Content-Length,
// Content-Type, Transfer-Encoding, Content-Encoding, then the cookies and, for 301/302, the
// redirect target. `now` is the current time (seconds since 1970, UTC) for cookie expiry.
void ParseReplyHeaders(HttpRequest* req, char* block, std::time_t now);

// Merges the Set-Cookie headers of `lines` (header lines of a reply block) into `store`
// (capacity `capacity`, terminating zero included, at most 4096 used). See http_reply.cpp for
// the rules. Does not remove the final ";" (ParseReplyHeaders does).
void MergeCookies(const char* lines, char* store, int capacity, std::time_t now);

// Reads an HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT", "Wednesday, 21-Oct-15 07:28:00 GMT",
// Italian, German and Spanish month forms GEN MAJ MAG MAI GIU LUG AGO AGU SET OKT OTT DIC DES)
// from `text` up to `end` (or the zero). Returns the time in seconds since 1970 UTC, or -1.
std::time_t ParseCookieDate(const char* text, const char* end);

// Reads the whole reply of one exchange from `src` into `req` (header block, body, inflate).
// Returns the body length or a negative code (-102, -200, -201, -204, -299). Sets
// `*must_close` when the connection cannot carry another exchange even though the result is
// not a failure (a chunked body cut short). `now` as for ParseReplyHeaders.
int HttpReadReply(HttpRequest* req, HttpByteSource* src, bool* must_close, std::time_t now);

}  // namespace kodra_http
