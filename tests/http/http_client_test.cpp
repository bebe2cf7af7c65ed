// The HTTP client against real servers on 127.0.0.1 (plain and TLS), and the reply reader's
// header, cookie and date rules.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "http/http_reply.h"
#include "http/socket.h"
#include "http_test_server.h"

using kodra_test::HttpTestReply;
using kodra_test::HttpTestRequest;
using kodra_test::HttpTestServer;
using kodra_test::MakeReply;

namespace {

// A request record laid out as the cloud SMS API lays it out: a 64 KB block with the header
// area at offset 31000, a 1024-byte request text and a 256-byte cookie store.
struct Exchange {
  // The heap block, the request text and the cookie store all live inside the exchange, and req
  // holds raw pointers into them. An exchange must therefore stay where it was built: a copy's req
  // would still point into the first object.
  std::vector<char> block = std::vector<char>(65536);
  char request_text[1024] = {};
  char cookies[256] = {};
  HttpRequest req;

  Exchange(int port, int tls = 0, const char* host = "127.0.0.1") {
    req.host = host;
    req.port = port;
    req.useTls = tls;
    req.path = "/x";
    req.buffer = block.data();
    req.bufferSize = 65536;
    // The header area is part of the same block: it runs from 31000 to 63000 and leaves the end of
    // the 65536 bytes unused. The space ahead of it is much smaller than bufferSize suggests, and
    // the table below expects a declared body of 40000 bytes to be refused with -204.
    req.headerArea = block.data() + 31000;
    req.headerAreaSize = 32000;
    req.sendTimeoutMs = 3000;
    req.receiveTimeoutMs = 3000;
    req.connectTimeoutSec = 2;
  }
  int Perform() {
    // A request text that is not empty counts as ready-made and is used unchanged, as the last
    // part of LinesFollowTheRecord shows. Emptying it here makes every Perform build its text from
    // the current fields; otherwise a second call with a new path would repeat the first request.
    request_text[0] = 0;
    req.requestText = request_text;
    return HttpPerform(&req);
  }
  // The body is read as a C string, so the reader has to terminate it and a zero byte inside it
  // would end the comparison early. A null bodyStart reads as an empty body.
  std::string Body() const { return req.bodyStart != nullptr ? std::string(req.bodyStart) : ""; }
};

// Serves one fixed reply and closes the connection.
kodra_test::HttpTestHandler Fixed(std::string bytes, bool close = true) {
  // The lambda owns a copy of the bytes, because the server calls it long after Fixed has
  // returned. The request is ignored, so each connection gets the same reply.
  return [bytes, close](const HttpTestRequest&) { return HttpTestReply{bytes, close}; };
}

}  // namespace

// Each row is sent by a real server and read through the full client. A positive result is the
// body length as the reader counts it: for unpacked chunks the line end after the last data chunk
// is included, so "hello" gives 5 + 2 = 7 and "hello" with " world" gives 5 + 6 + 2 = 13. A
// declared length is returned even when up to a few bytes are missing: 13 declared with 11 sent
// gives 13, while 20 declared with 9 sent gives -299.
TEST(HttpReply, RepliesAreReadAsTheirHeadersSay) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  struct Case {
    const char* name;
    std::string reply;
    int result;
    // The status is checked on failures too: a 400 reply gives result -102 but keeps status 400,
    // while a reply without a status line leaves 10.
    int status;
    std::string body;
  } cases[] = {
      {"100 block then 200 block",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 2, 200, "ok"},
      {"100 and 200 in one block",
       "HTTP/1.1 100 Continue\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 2, 200, "ok"},
      {"second line read as status",
       "HTTP/1.1 200 OK\r\nContent-Length: 150\r\n\r\n" + std::string(150, 'x'), 0, 150, ""},
      {"Content-Length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, 200, ""},
      {"body 2 bytes short gives the declared length",
       "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nhello world", 13, 200, "hello world"},
      {"body 11 bytes short", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n123456789", -299, 200,
       "123456789"},
      {"no length: read until close", "HTTP/1.0 200 OK\r\nServer: t\r\n\r\nuntil close", 11, 200,
       "until close"},
      {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 7,
       200, "hello\r\n"},
      {"several chunks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       13, 200, "hello world\r\n"},
      {"chunk line 1a;name=x is size 0",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=x\r\n" + alphabet +
           "\r\n0\r\n\r\n",
       2, 200, "ab"},
      {"chunks cut short",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n9\r\nabc", 8, 200,
       "helloabc"},
      {"gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(kodra_test::GzipBytes(alphabet).size()) + "\r\n\r\n" +
           kodra_test::GzipBytes(alphabet),
       26, 200, alphabet},
      {"gzip with a file name",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" +
           kodra_test::GzipBytes(alphabet, "a.txt"),
       -201, 200, ""},
      {"gzip in chunks",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [&] {
             // The whole gzip stream travels as one chunk, so the chunk framing has to come off
             // before decompression. The result is then the unpacked 26 letters, without the 2
             // bytes that uncompressed chunks add.
             std::string g = kodra_test::GzipBytes(alphabet);
             char h[16];
             // Chunk sizes are hexadecimal, hence %zx. The stream is well under a few hundred
             // bytes, so its digits, the line end and the terminator fit in 16 bytes.
             std::snprintf(h, sizeof h, "%zx\r\n", g.size());
             return std::string(h) + g + "\r\n0\r\n\r\n";
           }(),
       26, 200, alphabet},
      {"compressed chunks cut short give 0",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked\r\n\r\n40\r\n" +
           kodra_test::GzipBytes(alphabet).substr(0, 20),
       0, 200, ""},
      {"raw deflate",
       "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n\r\n" +
           kodra_test::RawDeflateBytes(alphabet),
       26, 200, alphabet},
      {"zlib deflate",
       "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n\r\n" + kodra_test::ZlibBytes(alphabet), 26,
       200, alphabet},
      {"damaged gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + std::string(40, 'z'),
       -201, 200, ""},
      {"302 is read like any other reply",
       MakeReply(302, "Location: https://host2:8443/x\r\n", "moved"), 5, 302, "moved"},
      {"status 500 is a reply like any other", MakeReply(500, "", "{\"result\":0}"), 12, 500,
       "{\"result\":0}"},
      {"status 400", MakeReply(400, "", "bad"), -102, 400, ""},
      {"no status line", "garbage\r\n\r\n", -102, 10, ""},
      {"empty reply", "", -102, 10, ""},
      {"declared body larger than the buffer",
       "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\nabc", -204, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(Fixed(c.reply));
    ASSERT_TRUE(server.ok());
    Exchange ex(server.port());
    EXPECT_EQ(ex.Perform(), c.result);
    EXPECT_EQ(ex.req.status, c.status);
    // The body is compared only when the call reports one. The text in rows with a zero or
    // negative result, such as "123456789" beside -299, is not checked.
    if (c.result > 0) {
      EXPECT_EQ(ex.Body(), c.body);
    }
    // No row asks for keep-alive, so the socket must be closed after success and failure alike.
    EXPECT_EQ(ex.req.socket, -1);
  }
}

// The result is 5, "abc" plus the line end after the chunk, the same count the socket path gives.
// The reply also carries a cookie, so header parsing, cookie merging and chunk reading all run on
// input that is split at every possible place.
TEST(HttpReply, RepliesReadFromMemoryMatchTheSocketPath) {
  // The fuzz target's path: the same reader over a buffer, handed out one byte at a time.
  std::string reply =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nSet-Cookie: s=1; Path=/\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n";
  std::vector<char> block(8192);
  char cookies[256] = "t=2";
  HttpRequest req;
  req.buffer = block.data();
  req.bufferSize = 8192;
  req.headerArea = block.data();  // header block read into the buffer itself
  req.cookies = cookies;
  // One less than the array, which leaves a byte for the terminator.
  req.cookieCapacity = 255;
  kodra_http::HttpMemorySource src(reply.data(), reply.size(), 1);
  // Starts as true so that the check below proves the reader cleared it: the final zero chunk was
  // read, so the connection is at a clean boundary and could carry another reply.
  bool must_close = true;
  EXPECT_EQ(kodra_http::HttpReadReply(&req, &src, &must_close, time(nullptr)), 5);
  EXPECT_FALSE(must_close);
  EXPECT_STREQ(req.bodyStart, "abc\r\n");
  // Headers and body share one buffer here. The body has to begin beyond the end of the header
  // text, or storing it would overwrite headers that are still needed.
  EXPECT_GT(req.bodyStart, req.headerArea + std::strlen(req.headerArea));
  // The new cookie is placed ahead of the one already stored.
  EXPECT_STREQ(cookies, "s=1;t=2");
}

// The parser is given a header block that ends in a lone carriage return after the last line, and
// it needs writable memory, hence data() of a non-const string. The lower-case "connection" shows
// that header names match in either case.
TEST(HttpReply, HeaderFactsAreParsed) {
  std::string block =
      "HTTP/1.1 302 Found\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Location: https://host2:8443/x\r\nconnection: keep-alive\r\nContent-Length: 7\r\n\r";
  HttpRequest req;
  req.keepAlive = 1;
  req.host = "h";
  req.port = 80;
  req.chunked = 1;  // left over from an earlier reply
  kodra_http::ParseReplyHeaders(&req, block.data(), time(nullptr));
  EXPECT_EQ(req.status, 302);
  EXPECT_EQ(req.serverKeepsAlive, 1);
  EXPECT_EQ(req.contentLength, 7);
  // This reply has no Transfer-Encoding, so the old value must be reset. A flag carried over on a
  // reused record would make the next plain body be read as chunks.
  EXPECT_EQ(req.chunked, 0);
  EXPECT_STREQ(req.replyContentType, "application/json; charset=utf-8");
  EXPECT_EQ(req.redirectTls, 1);
  EXPECT_EQ(req.redirectPort, 8443);
  EXPECT_STREQ(req.redirectHost, "host2");
  EXPECT_STREQ(req.redirectPath, "/x");

  struct Case {
    std::string location;
    int tls, port;
    const char* host;
    const char* path;
  } redirects[] = {
      {"http://Example.com/a?b=1", 0, 80, "Example.com", "/a?b=1"},
      {"HTTPS://h:80/p", 1, 443, "h", "/p"},  // ports below 81 are not taken
      {"/relative", 0, 8080, "orig", "/relative"},
      {"http://" + std::string(64, 'h') + "/p", 0, 80, "", ""},  // host too long: unusable
  };
  for (const auto& r : redirects) {
    SCOPED_TRACE(r.location);
    std::string b = "HTTP/1.1 301 Moved\r\nLocation: " + r.location + "\r\n\r";
    HttpRequest q;
    q.host = "orig";
    q.port = 8080;
    kodra_http::ParseReplyHeaders(&q, b.data(), time(nullptr));
    EXPECT_EQ(q.redirectTls, r.tls);
    EXPECT_EQ(q.redirectPort, r.port);
    EXPECT_STREQ(q.redirectHost, r.host);
    EXPECT_STREQ(q.redirectPath, r.path);
  }
  // The 601-character path does not fit redirectPath. That field then stays empty, and the path is
  // handed over as a pointer and a length, so a caller has to look at both places and must use the
  // length to find the end.
  std::string long_path = "/" + std::string(600, 'p');
  std::string b = "HTTP/1.1 302 Found\r\nLocation: " + long_path + "\r\n\r";
  HttpRequest q;
  q.host = "h";
  kodra_http::ParseReplyHeaders(&q, b.data(), time(nullptr));
  EXPECT_STREQ(q.redirectPath, "");
  ASSERT_NE(q.redirectLongPath, nullptr);
  EXPECT_EQ(std::string(q.redirectLongPath, q.redirectLongPathLength), long_path);
}

// New cookies go first, and stored ones follow unless a new cookie has the same name. Names are
// compared whole, so removing "a" leaves "ba", and only a Max-Age of exactly 0 removes. With
// capacity 68, "b=3;a=1" would take 7 characters and leave 61 free, under the 64 that must remain,
// so "a=1" is dropped. A new text of 302 characters exceeds 255 and leaves the store as it was.
TEST(HttpReply, CookiesAreMergedAndRemoved) {
  struct Case {
    const char* name;
    const char* store;
    std::string headers;
    const char* expect;
    int capacity = 255;
  } cases[] = {
      {"new cookie first, old ones kept", "a=1;b=2", "Set-Cookie: b=3; Path=/\r\n", "b=3;a=1"},
      {"Max-Age=0 removes", "a=1; b=2", "Set-Cookie: a=; Max-Age=0\r\n", "b=2"},
      {"Max-Age=0 removes only that name", "ba=1;a=2", "Set-Cookie: a=; Max-Age=0\r\n", "ba=1"},
      {"Max-Age=05 does not remove", "a=1", "Set-Cookie: a=2; Max-Age=05\r\n", "a=2"},
      {"expired cookie dropped", "a=1",
       "Set-Cookie: x=9; Path=/; Expires=Wed, 21 Oct 2015 07:28:00 GMT\r\n", "a=1"},
      {"future cookie kept", "",
       "Set-Cookie: x=9; expires=Fri, 01-Jan-2100 00:00:00 GMT; path=/\r\n", "x=9"},
      {"without attributes", "", "Set-Cookie: s=abc\r\n", "s=abc"},
      {"two cookies in order", "", "Set-Cookie: a=1; HttpOnly\r\nSet-Cookie: b=2; Path=/\r\n",
       "a=1;b=2"},
      {"control characters", "", "Set-Cookie: c=\x01x\r\n", "c=_x"},
      {"old items only while 64 bytes stay free", "a=1;b=2", "Set-Cookie: b=3; Path=/\r\n", "b=3",
       68},
      {"new text too long keeps the store", "a=1",
       "Set-Cookie: l=" + std::string(300, 'v') + "; Path=/\r\n", "a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The merge rewrites the store in place, so every row starts from a fresh writable copy.
    char store[256];
    std::strcpy(store, c.store);
    std::string block = "HTTP/1.1 200 OK\r\n" + c.headers + "\r";
    HttpRequest req;
    req.cookies = store;
    req.cookieCapacity = c.capacity;
    kodra_http::ParseReplyHeaders(&req, block.data(), time(nullptr));
    EXPECT_STREQ(store, c.expect);
  }
}

// The two forms of the date, with a four-digit year and with dashes and a two-digit year, give the
// same second: "15" is read as 2015. An Italian month name is accepted too. -1 stands for every
// date that yields no usable time: an unknown month, an empty text, and second 0 itself.
TEST(HttpReply, CookieDatesAreRead) {
  struct Case {
    const char* text;
    time_t expect;
  } cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", 1445412480},
      {"Mer, 21 OTT 2015 07:28:00 GMT", 1445412480},
      {"Thu, 01 Jan 1970 00:00:00 GMT", -1},  // not after 1970
      {"21 Foo 2015 07:28:00", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The end is passed as a pointer because in a real header the date is followed by further
    // attributes, as in "GMT; path=/", and not by a terminator.
    EXPECT_EQ(kodra_http::ParseCookieDate(c.text, c.text + std::strlen(c.text)), c.expect);
  }
}

// The Host line leaves out the port only when it is the default of the transport in use: 80 is
// dropped for plain HTTP but written for TLS, where 443 is the default. A null body makes a GET
// without a Content-Length, whereas an empty string makes a POST with length 0, so the two must
// not be swapped.
TEST(HttpRequestText, LinesFollowTheRecord) {
  struct Case {
    const char* name;
    int tls, port;
    const char* body;
    const char* cookies;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"port 80 plain",
       0,
       80,
       nullptr,
       nullptr,
       {"GET /p HTTP/1.1\r\n", "Host: h\r\n"},
       {"Content-Length"}},
      {"port 8080 plain", 0, 8080, nullptr, nullptr, {"Host: h:8080\r\n"}, {}},
      {"port 443 tls", 1, 443, nullptr, nullptr, {"Host: h\r\n"}, {}},
      {"port 80 tls", 1, 80, nullptr, nullptr, {"Host: h:80\r\n"}, {}},
      {"empty body",
       0,
       80,
       "",
       nullptr,
       {"POST /p HTTP/1.1\r\n",
        "Content-Length: 0\r\nContent-Type: application/x-www-form-urlencoded\r\n"},
       {}},
      {"cookie store trimmed", 0, 80, nullptr, "a=1; ", {"Cookie: a=1\r\n"}, {}},
      {"short cookie store", 0, 80, nullptr, "ab", {}, {"Cookie"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be writable, since building the text trims the cookie store itself.
    char store[64] = {};
    HttpRequest req;
    req.host = "h";
    req.path = "/p";
    req.useTls = c.tls;
    req.port = c.port;
    req.body = c.body;
    if (c.cookies != nullptr) {
      std::strcpy(store, c.cookies);
      req.cookies = store;
    }
    char out[2048];
    const char* text = BuildRequestText(&req, out, sizeof out);
    ASSERT_NE(text, nullptr);
    std::string t = text;
    for (const auto& p : c.present) EXPECT_NE(t.find(p), std::string::npos) << p;
    for (const auto& a : c.absent) EXPECT_EQ(t.find(a), std::string::npos) << a;
    // Whatever optional lines were left out, the text must end with the empty line that closes the
    // headers; without it a server would go on waiting.
    EXPECT_EQ(t.substr(t.size() - 4), "\r\n\r\n");
  }

  // Whole texts: the fixed order and spelling of every line, with each switch off and on.
  {
    HttpRequest req;
    req.host = "h";
    req.path = "/p";
    req.port = 80;
    // Changes the request line to HTTP/1.0; the next block leaves the field alone and gets
    // HTTP/1.1.
    req.version = 1.0;
    char out[2048];
    ASSERT_NE(BuildRequestText(&req, out, sizeof out), nullptr);
    EXPECT_STREQ(out,
                 "GET /p HTTP/1.0\r\n"
                 "Accept: text/html, application/xhtml+xml, image/png, image/gif, image/jpeg, "
                 "image/svg+xml, application/vnd.ms-excel, application/msword, "
                 "application/poscript, application/pdf, application/json, text/javascript, */*\r\n"
                 "Accept-Language: zh-cn\r\n"
                 "Host: h\r\n"
                 "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.0; Trident/5.0)\r\n"
                 "Connection: Close\r\n"
                 "Cache-Control: no-cache\r\n"
                 "\r\n");
  }
  {
    // The trailing separator and line end have to be trimmed before the text goes into the Cookie
    // line. Left in, the line end would close the header block too early.
    char store[64] = "sid=7;\r\n";
    HttpRequest req;
    req.host = "h";
    req.path = "/up";
    req.port = 8443;
    req.useTls = 1;
    req.body = "0123456789";
    req.ajaxHeader = 1;
    req.language = 1;
    req.acceptCompression = 1;
    req.userAgent = 1;
    req.keepAlive = 1;
    req.expectContinue = 1;
    req.referer = "http://r/";
    // Extra headers are inserted as they stand, so they bring their own line ends, and so does
    // acceptHeader, which replaces the whole Accept line. The referer is only the value and gets
    // its name and line end from the builder.
    req.extraHeaders = "X-One: 1\r\nX-Two: 2\r\n";
    req.boundary = "bnd";
    req.acceptHeader = "Accept: */*\r\n";
    req.cookies = store;
    char out[2048];
    ASSERT_NE(BuildRequestText(&req, out, sizeof out), nullptr);
    EXPECT_STREQ(out,
                 "POST /up HTTP/1.1\r\n"
                 "x-requested-with: XMLHttpRequest\r\n"
                 "Accept: */*\r\n"
                 "Accept-Language: en-us\r\n"
                 "Accept-Encoding: gzip, deflate\r\n"
                 "Host: h:8443\r\n"
                 "Referer: http://r/\r\n"
                 "X-One: 1\r\nX-Two: 2\r\n"
                 "User-Agent: Mozilla/5.0 (Windows NT 5.2) AppleWebKit/537.36 (KHTML, like Gecko) "
                 "Chrome/39.0.2171.95 Safari/537.36\r\n"
                 "Content-Length: 10\r\nContent-Type: multipart/form-data; boundary=bnd\r\n"
                 "Expect: 100-continue\r\n"
                 "Connection: Keep-Alive\r\n"
                 "Cache-Control: no-cache\r\n"
                 "Cookie: sid=7\r\n"
                 "\r\n");
    EXPECT_STREQ(store, "sid=7");  // trimmed in place
    // With the boundary gone the multipart type no longer applies, and contentType followed
    // directly by its suffix takes its place. The suffix therefore has to start with its own "; ".
    req.boundary = nullptr;
    req.contentType = "text/plain";
    req.contentTypeSuffix = "; charset=gbk";
    ASSERT_NE(BuildRequestText(&req, out, sizeof out), nullptr);
    EXPECT_NE(
        std::strstr(out, "\r\nContent-Length: 10\r\nContent-Type: text/plain; charset=gbk\r\n"),
        nullptr);
  }

  // A ready-made request text wins over the fields: the path "/other" does not appear in the
  // result.
  HttpRequest pre;
  char text[1024] = "GET /fixed HTTP/1.0\r\n\r\n";
  pre.requestText = text;
  pre.host = "h";
  pre.path = "/other";
  char out[64];
  EXPECT_STREQ(BuildRequestText(&pre, out, sizeof out), "GET /fixed HTTP/1.0\r\n\r\n");

  // A text that does not fit is refused, never cut.
  std::string long_path(2000, 'p');
  HttpRequest big;
  char small[1024] = {};
  big.requestText = small;
  big.requestTextSize = sizeof small;
  big.host = "h";
  big.path = long_path.c_str();
  EXPECT_EQ(BuildRequestText(&big, out, sizeof out), nullptr);
  // The buffer must stay empty after a refusal. A cut text left in it would pass for a ready-made
  // one on the next call and be sent.
  EXPECT_STREQ(small, "");
}

TEST(HttpClient, ArgumentsAndLimitsAreChecked) {
  int hits = 0;
  HttpTestServer server([&hits](const HttpTestRequest&) {
    ++hits;
    return HttpTestReply{MakeReply(200, "", "ok"), true};
  });
  {
    Exchange ex(server.port());
    ex.req.path = nullptr;
    EXPECT_EQ(ex.Perform(), kHttpMissingPath);
  }
  {
    Exchange ex(server.port());
    ex.req.host = nullptr;
    EXPECT_EQ(ex.Perform(), kHttpMissingBuffer);
  }
  {
    Exchange ex(server.port());
    // One byte below 4096. The header area moves to the start of the block because offset 31000
    // would lie outside so small a buffer.
    ex.req.bufferSize = 4095;
    ex.req.headerArea = ex.block.data();
    EXPECT_EQ(ex.Perform(), kHttpBufferTooSmall);
  }
  {
    Exchange ex(server.port());
    // 1100 characters cannot fit the 1024-byte request text of the exchange.
    std::string long_path(1100, 'p');
    ex.req.path = long_path.c_str();
    EXPECT_EQ(ex.Perform(), kHttpRequestTooLong);
  }
  // The four calls above must fail on their arguments alone, before anything is connected.
  EXPECT_EQ(server.connections(), 0);
  {
    Exchange ex(server.port());
    // Closing a record that was never connected, and closing it twice, must leave the same state:
    // no socket and no keep-alive.
    HttpClose(&ex.req);
    HttpClose(&ex.req);
    EXPECT_EQ(ex.req.socket, -1);
    EXPECT_EQ(ex.req.keepAlive, 0);
  }
  {
    // The ".invalid" domain is reserved and never resolves, so the lookup fails on any machine and
    // port 0 is never tried.
    Exchange ex(0, 0, "kodra-test-host.invalid");
    EXPECT_EQ(ex.Perform(), kHttpUnresolved);
    EXPECT_EQ(ex.req.socket, -1);
  }
}

TEST(HttpClient, ConnectGivesUpAtTheLimit) {
  // A listener whose accept queue is full: further connection requests go unanswered.
  kodra_test::LoopbackListener listener(0, /*backlog=*/0);
  ASSERT_TRUE(listener.ok());
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) fillers.push_back(kodra_test::ConnectLoopback(listener.port(), true));
  // Gives the filler connections time to settle in the queue before the measured attempt starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Exchange ex(listener.port());
  ex.req.connectTimeoutSec = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ex.Perform(), kHttpConnectTimeout);
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the client really waited for its 1-second limit instead of failing
  // at once; 100 ms are allowed for timer differences. There is no upper bound, so a slow machine
  // does not fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_EQ(ex.req.socket, -1);
  for (int fd : fillers) ::close(fd);
}

// A failed connect names its cause; the result codes tell a name from a connection fault.
TEST(TcpConnect, FailuresNameTheirCause) {
  kodra_http::Socket s;
  int cause = 0;
  kodra_http::ConnectLimits limits;
  limits.connect_timeout_ms = 2000;
  EXPECT_EQ(kodra_http::TcpConnect("no-such-host.invalid", 80, limits, &s, &cause), -103);
  EXPECT_STREQ(kodra_http::ConnectCauseText(-103, cause), "name not found");
  int port;
  {
    kodra_test::LoopbackListener gone;  // a port nothing listens on once it is closed
    port = gone.port();
  }
  EXPECT_EQ(kodra_http::TcpConnect("127.0.0.1", port, limits, &s, &cause), -123);
  EXPECT_STREQ(kodra_http::ConnectCauseText(-123, cause), "refused");
  EXPECT_FALSE(s.valid());
  struct Case {
    int cause;
    const char* text;
  } cases[] = {{ETIMEDOUT, "timed out"}, {EHOSTUNREACH, "no route"}, {ENETUNREACH, "no route"}};
  // These causes are hard to bring about on loopback, so only their translation into text is
  // checked.
  for (const Case& c : cases) EXPECT_STREQ(kodra_http::ConnectCauseText(-123, c.cause), c.text);
}

TEST(HttpClient, ExpectContinueWaitsForTheInterimReply) {
  HttpTestServer server([](const HttpTestRequest& r) {
    return HttpTestReply{MakeReply(200, "", "got " + r.body), true};
  });
  // Has to be set before the request, so that the server answers the Expect header with a 100
  // reply first. The client must pass over that reply and return the final one: "got a=1", 7
  // characters.
  server.set_send_continue(true);
  Exchange ex(server.port());
  ex.req.body = "a=1";
  ex.req.expectContinue = 1;
  EXPECT_EQ(ex.Perform(), 7);
  EXPECT_EQ(ex.Body(), "got a=1");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].head.find("Expect: 100-continue\r\n"), std::string::npos);
}

// The certificates are made once for the suite and shared by its tests. Setup cannot stop the
// suite by itself here, so it records the outcome in ok_ and each test asserts that first.
class HttpClientTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    pki_ = new kodra_test::TestPki;
    ok_ = kodra_test::MakeTestPki(pki_, &error);
    if (!ok_) std::fprintf(stderr, "%s\n", error.c_str());
    // The CA file is not part of a request record, so it applies to the later TLS requests of all
    // tests until it is changed.
    HttpSetCaFile(pki_->ca_cert.c_str());
  }
  static void TearDownTestSuite() {
    // The client lets go of the CA path before the files are removed, so that no later suite is
    // left with a path to a deleted file.
    HttpSetCaFile(nullptr);
    kodra_test::RemoveTestPki(*pki_);
    delete pki_;
  }
  static kodra_test::TestPki* pki_;
  static bool ok_;
};
kodra_test::TestPki* HttpClientTls::pki_ = nullptr;
bool HttpClientTls::ok_ = false;

// The host is both the address to connect to and the name checked against the certificate. A wrong
// name and an unknown CA give the same result code, so a caller cannot tell them apart by it.
TEST_F(HttpClientTls, CertificateChainAndNameAreChecked) {
  ASSERT_TRUE(ok_);
  auto ok = Fixed(MakeReply(200, "", "secure"));
  struct Case {
    const char* name;
    std::string cert, key;
    const char* host;
    int result;
  } cases[] = {
      {"trusted, name matches", pki_->server_cert, pki_->server_key, "localhost", 6},
      {"trusted, address matches", pki_->server_cert, pki_->server_key, "127.0.0.1", 6},
      {"wrong host name", pki_->wrong_host_cert, pki_->wrong_host_key, "localhost",
       kHttpTlsProtocol},
      {"unknown CA", pki_->unknown_ca_cert, pki_->unknown_ca_key, "localhost", kHttpTlsProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(ok, c.cert, c.key);
    ASSERT_TRUE(server.ok());
    Exchange ex(server.port(), 1, c.host);
    EXPECT_EQ(ex.Perform(), c.result);
    if (c.result > 0) {
      EXPECT_EQ(ex.Body(), "secure");
    }
    EXPECT_EQ(ex.req.socket, -1);
  }
  // Without the test CA, the system roots do not know the server.
  HttpSetCaFile(nullptr);
  HttpTestServer server(ok, pki_->server_cert, pki_->server_key);
  Exchange ex(server.port(), 1, "localhost");
  EXPECT_EQ(ex.Perform(), kHttpTlsProtocol);
  // Puts the test CA back, because the suite's other tests rely on the setting made once in
  // SetUpTestSuite.
  HttpSetCaFile(pki_->ca_cert.c_str());
}

// The limit is the buffer size less 4096 bytes for the request: 65536 - 4096 = 61440. The body is
// one byte longer, at 61441, and must be refused before any connection is made.
TEST_F(HttpClientTls, BodyMustFitTheBufferWithRoomForTheRequest) {
  ASSERT_TRUE(ok_);
  HttpTestServer server(Fixed(MakeReply(200, "", "x")), pki_->server_cert, pki_->server_key);
  Exchange ex(server.port(), 1, "localhost");
  std::string body(65536 - 4096 + 1, 'b');
  ex.req.body = body.c_str();
  EXPECT_EQ(ex.Perform(), kHttpTlsBodyTooLarge);
  EXPECT_EQ(server.connections(), 0);
}

// Keep-alive behaviour, over both transports.
class HttpKeepAlive : public HttpClientTls, public ::testing::WithParamInterface<int> {};

// The server's connection count tells reuse from reconnection: it stays at 1 for the first two
// requests, becomes 2 after the idle limit and 3 after the server has closed. The results are the
// lengths of the echoed paths, "n/x" with 3 and "n/close" with 7.
TEST_P(HttpKeepAlive, ConnectionIsReusedWithinTheIdleLimitOnly) {
  ASSERT_TRUE(ok_);
  const int tls = GetParam();
  auto handler = [](const HttpTestRequest& r) {
    bool close = r.path == "/close";
    return HttpTestReply{MakeReply(200, close ? "Connection: close\r\n" : "", "n" + r.path), close};
  };
  // An empty certificate and key give a plain server, so the same steps run over both transports.
  HttpTestServer server(handler, tls ? pki_->server_cert : "", tls ? pki_->server_key : "");
  Exchange ex(server.port(), tls, "localhost");
  HttpSetKeepAlive(&ex.req, 90000);

  EXPECT_EQ(ex.Perform(), 3);
  EXPECT_EQ(ex.req.serverKeepsAlive, 1);
  EXPECT_GE(ex.req.socket, 0);
  EXPECT_EQ(ex.Perform(), 3);
  EXPECT_EQ(server.connections(), 1);
  if (tls) {
    // Reuse has to cover the TLS session as well: two requests, one handshake.
    EXPECT_EQ(server.handshakes(), 1);
  }

  // After the idle limit a new connection is made.
  ex.req.idleLimitMs = 50;
  // 120 ms is well past the 50 ms limit set above, so the open socket counts as too old although
  // the server has not closed it.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(ex.Perform(), 3);
  EXPECT_EQ(server.connections(), 2);

  // "Connection: close" ends persistence even though the record asked for it.
  ex.req.idleLimitMs = 90000;
  ex.req.path = "/close";
  EXPECT_EQ(ex.Perform(), 7);
  EXPECT_EQ(ex.req.serverKeepsAlive, 0);
  EXPECT_EQ(ex.req.socket, -1);
  ex.req.path = "/x";
  // The earlier close must not harm the record: the next request simply opens the third
  // connection.
  EXPECT_EQ(ex.Perform(), 3);
  EXPECT_EQ(server.connections(), 3);

  // The last reply left the connection open, so this close has a live socket to release, and it
  // also switches keep-alive off in the record.
  HttpClose(&ex.req);
  EXPECT_EQ(ex.req.socket, -1);
  EXPECT_EQ(ex.req.keepAlive, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, HttpKeepAlive, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& p) {
                           // The returned text becomes part of the test's name, so it has to be
                           // different for each parameter and made of letters, digits or
                           // underscores only.
                           return p.param ? "Tls" : "Plain";
                         });
