// The form-post SMS gateway: the body from its template, the optional MD5 signature, the
// minimal HTTP/1.0 exchange and the success test.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/http_reply.h"
#include "http/socket.h"
#include "httpsms/digest_hex.h"
#include "httpsms/gbk_keys.h"
#include "httpsms/sms_interface.h"
#include "util/encoding.h"
#include "util/gbktext.h"
#include "util/service_log.h"

int SmsHttpInterface::PostForm(const char* body, const char* path, char* reply,
                               std::size_t reply_size) {
  // Checked ahead of the other arguments because the next step writes the terminator; from there
  // on, failures leave an empty string in `reply`.
  if (reply == nullptr || reply_size == 0) return -102;
  reply[0] = 0;
  if (body == nullptr || path == nullptr) return -102;
  kodra_http::Socket s;
  kodra_http::ConnectLimits limits;
  limits.send_timeout_ms = limits.receive_timeout_ms = m_iPostTimeoutMs;
  limits.connect_timeout_ms = m_iPostConnectSec * 1000;
  int rc = kodra_http::TcpConnect(m_szPostHost, mt_iPort, limits, &s);
  // These two codes pass through unchanged; the remaining connect failures become -120, so a
  // refused connection (-123) is reported as -120.
  if (rc == kodra_http::kConnectNoSocket || rc == kodra_http::kConnectUnresolved) return rc;
  if (rc != kodra_http::kConnected) return -120;

  char header[4096];
  int n = std::snprintf(header, sizeof header,
                        "POST %s HTTP/1.0\r\nAccept: */*\r\nHost: %s\r\nUser-Agent: Mozilla/4.0\r\n"
                        "Content-Length: %d\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Connection: close\r\n\r\n",
                        path, m_szPostHost, static_cast<int>(std::strlen(body)));
  // A cut header would lack the blank line that ends it, so nothing is sent.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof header) return -102;
  // With an empty body nothing follows the header, so MSG_MORE is left off; otherwise the kernel
  // would hold the header back for a while.
  if (!kodra_http::SendAll(s.fd(), header, n, body[0] != 0) ||
      !kodra_http::SendAll(s.fd(), body, static_cast<long>(std::strlen(body)))) {
    return -102;
  }

  // One byte is kept for the terminator: a 100-byte buffer takes 99 bytes of reply, one of 4096 or
  // more takes 4095.
  const int limit = static_cast<int>((reply_size < 4096 ? reply_size : 4096) - 1);
  std::memset(reply, 0, static_cast<std::size_t>(limit) + 1);
  // One source serves header and body, since its read-ahead may already hold the start of the body
  // when the header ends.
  kodra_http::SocketSource src(s.fd());
  int status;
  for (;;) {
    int len = kodra_http::ReadHeaderBlock(&src, reply, limit);
    // In "HTTP/1.1 200 OK" the status digits start at offset 9. A shorter block gives 0, which
    // leaves the loop and fails the test for 200.
    status = len > 9 ? std::atoi(reply + 9) : 0;
    // A 100 is an interim answer; the final header block follows it on the same connection.
    if (status != 100) break;
    std::memset(reply, 0, static_cast<std::size_t>(limit) + 1);
  }
  if (status != 200) {
    reply[0] = 0;
    return -102;
  }
  std::memset(reply, 0, static_cast<std::size_t>(limit) + 1);
  int got = 0;
  // The body's end is the end of the data, as the request asked for "Connection: close";
  // Content-Length is not consulted. What lies beyond `limit` is dropped.
  while (got < limit) {
    int r = src.Read(reply + got, limit - got);
    if (r <= 0) break;
    got += r;
  }
  reply[got] = 0;
  return got;  // the socket is shut down and closed as it leaves scope
}

bool SmsHttpInterface::UsesCloudApi() const {
  const char* suffix = CloudHostSuffix();
  return suffix[0] != 0 && FindNoCase(mt_szServer, suffix) != nullptr;
}

int SmsHttpInterface::SendViaHttpInterface(const char* dest, const char* text) {
  if (dest == nullptr || text == nullptr) return 0;
  if (UsesCloudApi()) return SendViaCloudApi(dest, text);

  char body[4096];
  std::snprintf(body, sizeof body, "%s", mt_szSendParams);
  char message[4096];
  std::snprintf(message, sizeof message, "%s%s", text, mt_szFixedSign);

  // The message in its sending encoding (511 bytes usable in GBK, 510 in UTF-8).
  char sending[512];
  if (mt_bUtf8) {
    GbkToUtf8(message, sending, 511);
  } else {
    GbkCopyCut(sending, sizeof sending, message, sizeof sending - 1);
  }

  // The signature covers the number as given and the message in its sending encoding, both before
  // form encoding. It must therefore be made from `sending`, not from the encoded copies placed in
  // the body below.
  if (mt_szSignSource[0] != 0) {
    char signed_text[4096];
    std::snprintf(signed_text, sizeof signed_text, "%s", mt_szSignSource);
    char md5[33];
    if (ReplaceAll(signed_text, sizeof signed_text, gbk::kPhNumbers, dest) == nullptr ||
        ReplaceAll(signed_text, sizeof signed_text, gbk::kPhContent, sending) == nullptr ||
        !DigestHex(EVP_md5(), 16, signed_text, md5) ||
        ReplaceAll(body, sizeof body, gbk::kPhSignature, md5) == nullptr) {
      ServiceLogf("SendViaHttpInterface: the signed text does not fit (host %s)", m_szPostHost);
      return 0;
    }
  }

  char encoded[1020];
  UrlFormEncode(sending, encoded, sizeof encoded);
  // The numbers are form-encoded too, so that a "+" or "&" in them cannot change the form.
  char numbers[80];
  // Form encoding makes at most three characters of a byte, so 23 bytes of numbers need 69 and a
  // terminator.
  UrlFormEncode(dest, numbers, sizeof numbers);
  if (ReplaceAll(body, sizeof body, gbk::kPhContent, encoded) == nullptr ||
      ReplaceAll(body, sizeof body, gbk::kPhNumbers, numbers) == nullptr) {
    ServiceLogf("SendViaHttpInterface: the form body does not fit (host %s)", m_szPostHost);
    return 0;
  }

  char reply[4096];
  int rc = PostForm(body, mt_szSendPath, reply, sizeof reply);
  // A 200 reply with an empty body returns 0 and fails here too: it holds no success marker.
  if (rc <= 0) {
    ServiceLogf("SendViaHttpInterface: post to %s:%d failed (%d)", m_szPostHost, mt_iPort, rc);
    return 0;
  }
  // The marker comes from the GBK settings text, so the reply is converted before the two are
  // compared.
  if (mt_bUtf8) Utf8ToGbk(reply);
  if (mt_bNumericMark) {
    const char* digit = FindFirstDigit(reply);
    if (digit == nullptr) return 0;
    // Whole numbers are compared, not digits: with marker "1", a reply whose first number is 10 is
    // a failure, while "01" succeeds.
    return std::strtol(digit, nullptr, 10) == std::strtol(mt_szSuccessMark, nullptr, 10) ? 1 : 0;
  }
  return FindText(reply, mt_szSuccessMark) != nullptr ? 1 : 0;
}
