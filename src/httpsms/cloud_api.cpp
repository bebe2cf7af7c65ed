// The cloud SMS API (SMS API version 5): one JSON POST per message, signed with SHA-256 over the
// application key, a random number, the time and the destination number. The key itself is
// never sent and never logged.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <random>

#include "http/http_client.h"
#include "httpsms/digest_hex.h"
#include "httpsms/sms_interface.h"
#include "util/json.h"
#include "util/phone.h"
#include "util/service_log.h"

namespace {

// Overwrites a buffer that held the application key when it leaves scope.
struct Wipe {
  char* p;
  std::size_t n;
  ~Wipe() { OPENSSL_cleanse(p, n); }
};

constexpr int kReplyBlockSize = 65536;

// The request's signature: SHA-256 of the key, the random number, the time and the number
// (national form for code 86, "+code number" otherwise), as 64 hexadecimal digits.
bool CloudSignature(const char* appkey, unsigned random, unsigned now, int code,
                    const char* national, char (&sig)[65]) {
  char sig_text[4096];
  Wipe wipe{sig_text, sizeof sig_text};
  int n;
  if (code == 86) {
    n = std::snprintf(sig_text, sizeof sig_text, "appkey=%s&random=%u&time=%u&mobile=%s", appkey,
                      random, now, national);
  } else {
    n = std::snprintf(sig_text, sizeof sig_text, "appkey=%s&random=%u&time=%u&tel=+%u%s", appkey,
                      random, now, static_cast<unsigned>(code), national);
  }
  return n >= 0 && static_cast<std::size_t>(n) < sizeof sig_text &&
         DigestHex(EVP_sha256(), 32, sig_text, sig);
}

// The JSON request body into [body, end); null when it does not fit.
char* CloudBody(char* body, const char* end, const char* text, const char* sig, int code,
                const char* national, unsigned now) {
  body[0] = 0;
  char* p = AppendRaw(body, end, "{");
  p = AppendStringMember(p, end, "ext", "", true);
  p = AppendStringMember(p, end, "extend", "", true);
  p = AppendStringMember(p, end, "msg", text, true);
  p = AppendStringMember(p, end, "sig", sig, true);
  p = AppendRaw(p, end, "\"tel\":");
  char piece[64];
  if (code == 86) {
    p = AppendRaw(p, end, "{");
    p = AppendStringMember(p, end, "mobile", national, true);
    std::snprintf(piece, sizeof piece, "%d", code);
    p = AppendStringMember(p, end, "nationcode", piece, false);
    p = AppendRaw(p, end, "}");
  } else {
    std::snprintf(piece, sizeof piece, "\"+%d%s\"", code, national);
    p = AppendRaw(p, end, piece);
  }
  p = AppendRaw(p, end, ",");
  // "time" as an unsigned decimal, the same digits as in the signature text.
  std::snprintf(piece, sizeof piece, "\"time\":%u,", now);
  p = AppendRaw(p, end, piece);
  p = AppendIntMember(p, end, "type", 0, false);
  return AppendRaw(p, end, "}");
}

}  // namespace

int SmsHttpInterface::SendViaCloudApi(const char* dest, const char* text) {
  if (dest == nullptr || text == nullptr) return 0;
  const unsigned now = static_cast<unsigned>(std::time(nullptr));
  // Two draws of 0..32767 from a generator seeded with the time: messages sent within the same
  // second carry the same random number. The C library's global generator is left alone.
  std::minstd_rand gen(now);
  const unsigned first = static_cast<unsigned>(gen() % 32768);
  const unsigned second = static_cast<unsigned>(gen() % 32768);
  const unsigned random = first * 10000u + second;

  char national[kPhoneDigitsSize];
  const int code = ParsePhoneNumber(dest, national);
  if (code <= 0) return 0;  // not a usable number: no request

  char sig[65];
  if (!CloudSignature(mt_szPassword, random, now, code, national, sig)) return 0;
  char body[4096];
  if (CloudBody(body, body + sizeof body, text, sig, code, national, now) == nullptr) {
    ServiceLog("SendViaCloudApi: the request body does not fit");
    return 0;
  }
  char path[512];
  const int n = std::snprintf(path, sizeof path, "/v5/tlssmssvr/send%ssms?sdkappid=%s&random=%u",
                              code == 86 ? "" : "i", mt_szAccount, random);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return 0;
  return PostCloudRequest(path, body);
}

int SmsHttpInterface::PostCloudRequest(const char* path, const char* body) {
  std::unique_ptr<char[]> block(new (std::nothrow) char[kReplyBlockSize]);
  if (!block) return 0;
  char request_text[1024] = {};
  char cookies[256] = {};
  HttpRequest req;
  req.version = 1.1;
  req.acceptCompression = 1;
  req.useTls = mt_bSsl ? 1 : 0;
  req.port = mt_iPort;
  req.host = mt_szServer;
  req.path = path;
  req.body = body;
  req.sendTimeoutMs = 10000;
  req.receiveTimeoutMs = 10000;
  req.connectTimeoutSec = 5;
  req.buffer = block.get();
  req.bufferSize = kReplyBlockSize;
  req.headerArea = block.get() + 31000;
  req.headerAreaSize = 32000;
  req.requestText = request_text;
  req.requestTextSize = sizeof request_text;
  req.cookies = cookies;
  req.cookieCapacity = 255;
  req.contentType = "application/json; charset=utf-8";
  req.acceptHeader = "Accept: application/json, */*\r\n";
  HttpSetKeepAlive(&req, 90000);

  const int rc = HttpPerform(&req);
  HttpClose(&req);
  if (rc <= 0) {
    ServiceLogf("SendViaCloudApi: %s:%d failed (%d)", mt_szServer, mt_iPort, rc);
    return 0;
  }
  if (req.status < 200 || req.status > 299) {
    ServiceLogf("SendViaCloudApi: %s:%d answered status %d", mt_szServer, mt_iPort, req.status);
    return 0;
  }
  const int result = GetMemberInt("result", req.bodyStart, -1);
  if (result != 0) {
    ServiceLogf("SendViaCloudApi: %s:%d answered result %d", mt_szServer, mt_iPort, result);
    return 0;
  }
  return 1;
}
