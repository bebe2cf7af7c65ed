// Benchmark: the HTTP client against libcurl on a local HTTPS server (127.0.0.1), measured side
// by side in one run.
//
//  1. 500 cloud-API sends (SendViaCloudApi: fresh record, fresh TLS connection, signed JSON
//     POST) against the same 500 requests made with libcurl, each on a fresh connection.
//  2. 500 HttpPerform exchanges reusing one kept connection against libcurl reusing its
//     connection, over TLS and over plain TCP.
//
// Usage: bench_http [ROUNDS]   (default 500 requests per measurement)
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "http_test_server.h"
#include "httpsms/sms_interface.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// libcurl fails a transfer whose write callback returns anything but the byte count it was given,
// so this returns `size * n` in full. It appends that many filler characters instead of the
// received bytes, so the sink tracks only their number.
size_t Discard(char*, size_t size, size_t n, void* sink) {
  static_cast<std::string*>(sink)->append(size * n, 'x');
  return size * n;
}

// Owns the easy handle and its header list. libcurl keeps a pointer to the list instead of copying
// it, so both live here together and are freed together. SetupCurl also hands libcurl the address
// of `sink`, so the object must stay where it is while the handle is in use.
struct CurlRun {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  std::string sink;
  ~CurlRun() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
};

// Sets up a libcurl handle for the cloud API's request: the same headers and body.
void SetupCurl(CurlRun* c, const std::string& url, const std::string& body, const std::string& ca,
               bool fresh) {
  c->headers = curl_slist_append(c->headers, "Accept: application/json, */*");
  c->headers = curl_slist_append(c->headers, "Accept-Language: zh-cn");
  c->headers = curl_slist_append(c->headers, "Content-Type: application/json; charset=utf-8");
  c->headers = curl_slist_append(c->headers, "Connection: Keep-Alive");
  c->headers = curl_slist_append(c->headers, "Cache-Control: no-cache");
  curl_easy_setopt(c->h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c->h, CURLOPT_HTTPHEADER, c->headers);
  curl_easy_setopt(c->h, CURLOPT_USERAGENT,
                   "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.0; Trident/5.0)");
  curl_easy_setopt(c->h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  // Turns the request into a POST and copies the text, so `body` need not outlive this call. The
  // length is taken up to the terminating zero.
  curl_easy_setopt(c->h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(c->h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(c->h, CURLOPT_WRITEDATA, &c->sink);
  // Peer verification stays at libcurl's default, which is on, so the handshake succeeds only if
  // the server's certificate checks out against this CA.
  curl_easy_setopt(c->h, CURLOPT_CAINFO, ca.c_str());
  // The option carries the minimum version in its low bits and the maximum in its high bits, hence
  // the OR: the minimum stays at the default and the maximum is TLS 1.2.
  curl_easy_setopt(
      c->h, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_DEFAULT) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  curl_easy_setopt(c->h, CURLOPT_NOSIGNAL, 1L);
  // FRESH_CONNECT ignores any cached connection and FORBID_REUSE closes the new one after its
  // transfer, so one handle can serve the whole loop and still connect anew for each request.
  if (fresh) {
    curl_easy_setopt(c->h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c->h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c->h, CURLOPT_SSL_SESSIONID_CACHE, 0L);  // a full handshake each time
  }
}

// A ratio below 1 means the kodra client took less time: 400 ms against 500 ms prints 0.800. `n`
// is a divisor and must not be zero.
void Report(const char* what, int n, double ours, double curl) {
  std::printf(
      "%-44s %5d req  kodra %8.1f ms (%6.3f ms/req)  libcurl %8.1f ms (%6.3f ms/req)  "
      "ratio %.3f\n",
      what, n, ours, ours / n, curl, curl / n, ours / curl);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
  kodra_test::TestPki pki;
  std::string error;
  if (!kodra_test::MakeTestPki(&pki, &error)) {
    std::fprintf(stderr, "kodra_http_bench: %s\n", error.c_str());
    return 1;
  }
  HttpSetCaFile(pki.ca_cert.c_str());
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string reply = kodra_test::MakeReply(
      200, "Content-Type: application/json\r\n",
      "{\"result\":0,\"errmsg\":\"OK\",\"ext\":\"\",\"sid\":\"8:abc\",\"fee\":1}");
  // Holds `reply` by reference, so `reply` must outlive both servers. Being declared before them,
  // it is destroyed after them.
  auto handler = [&reply](const kodra_test::HttpTestRequest&) {
    return kodra_test::HttpTestReply{reply, false};
  };
  kodra_test::HttpTestServer tls_server(handler, pki.server_cert, pki.server_key);
  kodra_test::HttpTestServer plain_server(handler);
  if (!tls_server.ok() || !plain_server.ok()) {
    std::fprintf(stderr, "kodra_http_bench: no server\n");
    return 1;
  }
  const std::string port = std::to_string(tls_server.port());

  // 1. Fresh connections: the cloud API against libcurl.
  SmsHttpInterface sms;
  SetCloudHostSuffix("localhost");
  // The port is spliced in at run time because it comes from the running server. A `\x` escape
  // swallows each hex digit that follows it, so a value placed straight after one must not begin
  // with 0-9 or a-f unless a new literal starts there.
  std::string settings =
      "\xb7\xfe\xce\xf1\xc6\xf7\xcd\xf8\xd6\xb7=localhost\n"  // server
      "\xb7\xfe\xce\xf1\xc6\xf7\xb6\xcb\xbf\xda=" +
      port +
      "\n"                                            // port
      "\xca\xc7SSL=1\n\xd5\xca\xba\xc5=1400000000\n"  // SSL, account
      "\xc3\xdc\xc2\xeb=benchkey\n"                   // password
      "\xb6\xcc\xd0\xc5\xb7\xa2\xcb\xcd\xbd\xd3\xbf\xda=/unused\n"
      "\xb6\xcc\xd0\xc5\xb7\xa2\xcb\xcd\xb3\xc9\xb9\xa6\xb1\xea\xbc\xc7=0\n"
      "\xb6\xcc\xd0\xc5\xb7\xa2\xcb\xcd\xb2\xce\xca\xfd=unused\n";
  sms.LoadSmsInterfaceSettings(settings.c_str());
  const char* text = "Your parcel 1234567890 has been signed for. Thank you.";
  // The signature and time are fixed text, so libcurl's figure contains no signing or JSON
  // building, while the cloud API's time does.
  const std::string body =
      "{\"ext\":\"\",\"extend\":\"\",\"msg\":\"Your parcel 1234567890 has been signed for. Thank "
      "you.\",\"sig\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\","
      "\"tel\":{\"mobile\":\"13800000000\",\"nationcode\":\"86\"},\"time\":1700000000,\"type\":0}";
  const std::string url =
      "https://localhost:" + port + "/v5/tlssmssvr/sendsms?sdkappid=1400000000&random=123456789";

  double ours = 0, theirs = 0;
  int failures = 0;
  // With 500 rounds the order is 250 kodra, 250 libcurl, 250 kodra, 250 libcurl, and each side's
  // two times are summed.
  for (int half = 0; half < 2; ++half) {  // two alternating halves against drift
    auto t0 = Clock::now();
    for (int i = 0; i < rounds / 2; ++i)
      failures += sms.SendViaHttpInterface("13800000000", text) != 1;
    ours += Ms(Clock::now() - t0);
    CurlRun c;
    SetupCurl(&c, url, body, pki.ca_cert, true);
    // Restarted after SetupCurl, so creating and configuring the handle is not charged to libcurl.
    t0 = Clock::now();
    for (int i = 0; i < rounds / 2; ++i) failures += curl_easy_perform(c.h) != CURLE_OK;
    theirs += Ms(Clock::now() - t0);
  }
  Report("cloud API, fresh TLS connection each", rounds, ours, theirs);

  // 2. Keep-alive reuse.
  for (int tls = 1; tls >= 0; --tls) {
    const int p = tls ? tls_server.port() : plain_server.port();
    std::vector<char> block(65536);
    char request_text[1024];
    HttpRequest req;
    req.host = "localhost";
    req.port = p;
    req.useTls = tls;
    req.path = "/v5/tlssmssvr/sendsms?sdkappid=1400000000&random=123456789";
    req.body = body.c_str();
    req.acceptCompression = 1;
    req.buffer = block.data();
    req.bufferSize = 65536;
    // The header area lies inside the same block as `buffer`: it starts at 31000 and ends at
    // 63000, within the 65536 bytes. Keep offset plus size within the block when changing either.
    req.headerArea = block.data() + 31000;
    req.headerAreaSize = 32000;
    req.requestText = request_text;
    req.requestTextSize = sizeof request_text;
    req.sendTimeoutMs = req.receiveTimeoutMs = 10000;
    req.connectTimeoutSec = 5;
    req.contentType = "application/json; charset=utf-8";
    req.acceptHeader = "Accept: application/json, */*\r\n";
    HttpSetKeepAlive(&req, 90000);
    CurlRun c;
    SetupCurl(&c,
              std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(p) + req.path,
              body, pki.ca_cert, false);
    // Warm both connections up, then measure.
    request_text[0] = 0;
    // This untimed exchange pays for the connection and, over TLS, the handshake, leaving the
    // timed loop to measure reuse. A result of zero or less counts as a failure.
    failures += HttpPerform(&req) <= 0;
    failures += curl_easy_perform(c.h) != CURLE_OK;
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      request_text[0] = 0;
      failures += HttpPerform(&req) <= 0;
    }
    double k = Ms(Clock::now() - t0);
    t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) failures += curl_easy_perform(c.h) != CURLE_OK;
    double l = Ms(Clock::now() - t0);
    // Closed after both times are taken, so the teardown is in neither figure. The next pass
    // builds a new request for the other server's port.
    HttpClose(&req);
    Report(tls ? "HttpPerform keep-alive reuse, TLS" : "HttpPerform keep-alive reuse, plain",
           rounds, k, l);
  }
  std::printf("failures: %d\n", failures);
  // Each CurlRun lives in a loop body, so its handle has already been cleaned up here, as libcurl
  // requires before global cleanup.
  curl_global_cleanup();
  kodra_test::RemoveTestPki(pki);
  // Failures of both clients, warm-up included, share one counter, so a single failed request
  // makes the run exit with 1 even though the timings were printed.
  return failures == 0 ? 0 : 1;
}
