// Fuzz target: the HTTP reply reader (header block, status rules, header facts, cookie merging,
// redirect recording, chunk sizes, bodies and inflate) fed from a buffer.
//
// The first two bytes choose the record's layout: header area inside the buffer or separate,
// keepAlive, accept400, the cookie store's capacity and the size of each read. The rest is the
// reply as a server would send it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "http/http_client.h"
#include "http/http_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const uint8_t chunk = data[1];
  data += 2;
  size -= 2;

  const int buffer_size = (mode & 1) ? 4096 : 8192;
  // Exactly bufferSize bytes, so that a write past the record's buffer is caught.
  std::vector<char> block(static_cast<size_t>(buffer_size));
  char cookies[256] = "a=1; b=2;sid=xyz";
  HttpRequest req;
  req.buffer = block.data();
  req.bufferSize = buffer_size;
  if (mode & 2) {
    req.headerArea = block.data();  // the header block read into the buffer itself
    req.headerAreaSize = buffer_size;
  } else {
    req.headerArea = block.data() + buffer_size / 2;  // inside the buffer, as the cloud API
    req.headerAreaSize = buffer_size / 2;
  }
  req.keepAlive = (mode >> 2) & 1;
  req.accept400 = (mode >> 3) & 1;
  req.host = "fuzz.invalid";
  req.port = 80;
  if (mode & 0x10) {
    req.cookies = cookies;
    req.cookieCapacity = (mode & 0x20) ? 70 : 255;
  }
  kodra_http::HttpMemorySource src(reinterpret_cast<const char*>(data), size,
                                   chunk == 0 ? 1 : chunk);
  bool must_close = false;
  int result = kodra_http::HttpReadReply(&req, &src, &must_close, 1700000000);
  if (result > 0 && req.bodyStart != nullptr) {
    // The body lies inside the buffer and is terminated there.
    volatile size_t n = std::strlen(req.bodyStart);
    (void)n;
  }
  if (req.cookies != nullptr) {
    volatile size_t n = std::strlen(req.cookies);
    (void)n;
  }
  return 0;
}
