// The request text of an exchange: request line and header lines in their fixed order, each
// switched on or off by the record, written into a bounded buffer.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "http/http_client.h"

namespace {

// Appends to a fixed buffer; once something does not fit, every later append is refused and
// the whole text counts as failed.
class BoundedText {
 public:
  // The capacity must be at least 1, because the terminating zero is written at once;
  // BuildRequestText turns smaller values away before it gets here.
  BoundedText(char* out, int cap) : out_(out), cap_(cap) { out_[0] = 0; }
  void Add(const char* s) {
    if (s == nullptr || failed_) return;
    std::size_t n = std::strlen(s);
    // The extra 1 keeps room for the terminating zero: with a capacity of 10 and 4 bytes stored, a
    // string of 5 still fits and one of 6 fails.
    if (len_ + n + 1 > static_cast<std::size_t>(cap_)) {
      failed_ = true;
      return;
    }
    std::memcpy(out_ + len_, s, n + 1);
    len_ += n;
  }
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (failed_) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(out_ + len_, cap_ - len_, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would need, so a cut-off piece shows up here.
    // Zeroing at len_ then drops the partial piece.
    if (n < 0 || len_ + static_cast<std::size_t>(n) + 1 > static_cast<std::size_t>(cap_)) {
      failed_ = true;
      out_[len_] = 0;
      return;
    }
    len_ += static_cast<std::size_t>(n);
  }
  bool failed() const { return failed_; }

 private:
  char* out_;
  int cap_;
  std::size_t len_ = 0;
  bool failed_ = false;
};

constexpr const char* kDefaultAccept =
    "Accept: text/html, application/xhtml+xml, image/png, image/gif, image/jpeg, "
    "image/svg+xml, application/vnd.ms-excel, application/msword, application/poscript, "
    "application/pdf, application/json, text/javascript, */*\r\n";
constexpr const char* kBrowserAgent =
    "User-Agent: Mozilla/5.0 (Windows NT 5.2) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/39.0.2171.95 Safari/537.36\r\n";
constexpr const char* kMsieAgent =
    "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.0; Trident/5.0)\r\n";

// Trims trailing CR, LF, spaces and ";" of a cookie store longer than two characters.
void TrimCookieStore(char* store) {
  std::size_t n = std::strlen(store);
  // Stores this short are left alone, as BuildRequestText sends none below three characters. A
  // longer one such as "a=1; " becomes "a=1".
  if (n <= 2) return;
  while (n > 0 && (store[n - 1] == '\r' || store[n - 1] == '\n' || store[n - 1] == ' ' ||
                   store[n - 1] == ';')) {
    store[--n] = 0;
  }
}

}  // namespace

const char* BuildRequestText(HttpRequest* req, char* fallback, int fallback_size) {
  // Text already in the record's buffer is used verbatim. Since a built text stays there, the same
  // record yields it again, even with changed fields, until the first byte is zeroed.
  if (req->requestText != nullptr && req->requestText[0] != 0) return req->requestText;
  char* out = fallback;
  int cap = fallback_size;
  if (req->requestText != nullptr) {
    out = req->requestText;
    cap = req->requestTextSize > 0 ? req->requestTextSize : 1024;
  }
  if (out == nullptr || cap <= 0) return nullptr;

  BoundedText t(out, cap);
  t.Printf("%s %s HTTP/%3.1f\r\n", req->body != nullptr ? "POST" : "GET",
           req->path != nullptr ? req->path : "", req->version);
  if (req->ajaxHeader == 1) t.Add("x-requested-with: XMLHttpRequest\r\n");
  t.Add(req->acceptHeader != nullptr ? req->acceptHeader : kDefaultAccept);
  t.Printf("Accept-Language: %s\r\n", req->language == 1 ? "en-us" : "zh-cn");
  if (req->acceptCompression == 1) t.Add("Accept-Encoding: gzip, deflate\r\n");
  // The port is left out only when it is the scheme's default: 443 with TLS gives the bare host,
  // 80 with TLS gives the host followed by ":80".
  int default_port = req->useTls ? 443 : 80;
  if (req->port == default_port) {
    t.Printf("Host: %s\r\n", req->host);
  } else {
    t.Printf("Host: %s:%u\r\n", req->host, static_cast<unsigned>(req->port));
  }
  if (req->referer != nullptr) {
    t.Add("Referer: ");
    t.Add(req->referer);
    t.Add("\r\n");
  }
  // Added as is, so each header line in it must bring its own CRLF; otherwise User-Agent would
  // join the last one.
  if (req->extraHeaders != nullptr) t.Add(req->extraHeaders);
  t.Add(req->userAgent == 1 ? kBrowserAgent : kMsieAgent);
  if (req->body != nullptr) {
    int length = static_cast<int>(std::strlen(req->body));
    if (req->boundary != nullptr) {
      t.Printf("Content-Length: %d\r\nContent-Type: multipart/form-data; boundary=%s\r\n", length,
               req->boundary);
    } else {
      t.Printf("Content-Length: %d\r\nContent-Type: %s%s\r\n", length,
               req->contentType != nullptr ? req->contentType : "application/x-www-form-urlencoded",
               req->contentTypeSuffix != nullptr ? req->contentTypeSuffix : "");
    }
  }
  if (req->expectContinue == 1) t.Add("Expect: 100-continue\r\n");
  t.Add(req->keepAlive ? "Connection: Keep-Alive\r\n" : "Connection: Close\r\n");
  t.Add("Cache-Control: no-cache\r\n");
  if (req->cookies != nullptr) {
    // Trims the caller's store in place. The length is tested afterwards, so "a; " shrinks to "a"
    // and sends no header.
    TrimCookieStore(req->cookies);
    if (std::strlen(req->cookies) >= 3) {
      t.Add("Cookie: ");
      t.Add(req->cookies);
      t.Add("\r\n");
    }
  }
  t.Add("\r\n");
  // One check is enough because a failure sticks. Emptying the buffer keeps a partial text from
  // being taken as ready-made by the next call.
  if (t.failed()) {
    out[0] = 0;
    return nullptr;
  }
  return out;
}
