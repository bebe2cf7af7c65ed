// The HTTP SMS interface: the settings text, the form-post gateway against a real local
// provider, and the cloud SMS API against a real local HTTPS server that checks the signature.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "http/http_client.h"
#include "http_test_server.h"
#include "httpsms/sms_interface.h"
#include "temp_dir.h"
#include "util/encoding.h"
#include "util/service_log.h"

using kodra_test::HttpTestReply;
using kodra_test::HttpTestRequest;
using kodra_test::HttpTestServer;
using kodra_test::MakeReply;

namespace {

// GBK form of a UTF-8 literal.
std::string G(const std::string& utf8) {
  // The conversion works in place on the string's own bytes, so the terminator is pushed first to
  // be part of the buffer. The result is then cut at the first zero byte, which drops leftover
  // bytes when the text shrinks: 测试 takes 6 bytes in UTF-8 and 4 in GBK.
  std::string buf = utf8;
  buf.push_back(0);
  Utf8ToGbk(buf.data());
  return std::string(buf.c_str());
}

// Converts to GBK before loading, because the settings keys and values are matched as GBK bytes.
// The converted text is handed back, though callers may ignore it.
std::string Load(SmsHttpInterface* s, const std::string& utf8_text) {
  std::string text = G(utf8_text);
  s->LoadSmsInterfaceSettings(text.c_str());
  return text;
}

// The value between `after` and the next `until` in `s`.
std::string Between(const std::string& s, const std::string& after, const std::string& until) {
  // A missing `after` gives an empty string, while a missing `until` gives the rest of `s`. The
  // second rule lets callers read a last field: "sign=" up to "&" works even when the signature
  // ends the body.
  std::size_t a = s.find(after);
  if (a == std::string::npos) return "";
  a += after.size();
  std::size_t b = s.find(until, a);
  return s.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

}  // namespace

// Each row is one settings text, the key looked up and the value expected. The rows fix where a
// comment starts: two spaces or a tab before "#" end the value, a single space or none leaves the
// "#" inside it. Quotes keep inner spaces, and an unclosed quote runs to the end of its line.
TEST(SettingsText, ValuesAreReadFromLineStartsOnly) {
  struct Case {
    std::string text;
    std::string key;
    std::string expect;
    // The default upper limit of 63 leaves one byte of the 64-byte buffer for the terminator. A
    // value outside the limits is refused whole, not cut: "abcd" with a maximum of 3 gives an
    // empty string.
    int min_len = 1, max_len = 63;
  } cases[] = {
      {"帐号=abc", "帐号=", "abc"},
      {"x帐号=abc", "帐号=", ""},
      {"abc 帐号=1", "帐号=", ""},
      {"# 说明\r\n帐号=abc\r\n密码=p", "帐号=", "abc"},
      {"帐号=first\n帐号=second", "帐号=", "first"},
      {"帐号=\t  spaced  ", "帐号=", "spaced"},
      {"密码=abc  # note", "密码=", "abc"},
      {"密码=abc\t# note", "密码=", "abc"},
      {"密码=abc # note", "密码=", "abc # note"},
      {"密码=abc#x", "密码=", "abc#x"},
      {"帐号=\"a b\"", "帐号=", "a b"},
      {"帐号=\"\"", "帐号=", ""},
      {"帐号='x\\'y'", "帐号=", "x\\'y"},
      {"帐号=\"open to the end\r\n密码=p", "帐号=", "open to the end"},
      {"帐号=中文名", "帐号=", "中文名"},
      {"帐号=\"昞\"", "帐号=", "昞"},  // its GBK trail byte is 0x5C: not an escape of the quote
      {"帐号=中  ", "帐号=", "中"},
      {"帐号=abcd", "帐号=", "", 1, 3},
      {"帐号=abc", "帐号=", "", 4, 254},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = G(c.text), key = G(c.key);
    // Starts with old content, so a row that expects an empty value passes only if the call clears
    // the buffer itself.
    char dest[64] = "junk";
    GetSettingText(key.c_str(), text.c_str(), dest, sizeof dest, c.min_len, c.max_len);
    EXPECT_EQ(std::string(dest), G(c.expect));
  }
  // A key that is found but has no number gives 0, so "yes" is 0 and not the default. Reading
  // stops at the first non-digit, as "-7x" gives -7, and a number too large for an int is held at
  // 2147483647.
  struct IntCase {
    std::string text;
    int expect;
  } ints[] = {{"是SSL=1", 1},    {"是SSL= 1", 1},  {"是SSL=yes", 0},
              {"是SSL=-7x", -7}, {"x是SSL=1", 42}, {"是SSL=99999999999", 2147483647}};
  for (const auto& c : ints) {
    SCOPED_TRACE(c.text);
    // 42 is the fallback, a value that no text in the table holds, so getting it back shows that
    // the key was not found at a line start.
    EXPECT_EQ(GetSettingInt(G("是SSL=").c_str(), G(c.text).c_str(), 42), c.expect);
  }
}

TEST(SettingsText, LoadFillsTheMembersAndDecidesCompleteness) {
  // Holds no port, SSL or charset line, so rows built on it alone show the defaults: port 80, SSL
  // off, GBK. Rows append further lines to it.
  const std::string base =
      "服务器网址=sms.example.com\r\n短信发送接口=/sms/send\r\n短信发送成功标记=0\r\n"
      "短信发送参数=to={短信号码}&msg={短信内容}\r\n";
  struct Case {
    const char* name;
    std::string text;
    // Platform 1 means the settings are complete, -1 that they are not. The numeric column counts
    // only for complete rows; it is 0 in the "port 0" row although the marker there is "0".
    int platform, port, ssl, utf8, numeric;
  } cases[] = {
      {"complete without account or password", base, 1, 80, 0, 0, 1},
      {"port 0 is incomplete", base + "服务器端口=0\r\n", -1, 0, 0, 0, 0},
      {"marker of 31 bytes is incomplete",
       "服务器网址=sms.example.com\n短信发送接口=/sms/send\n短信发送成功标记=" +
           std::string(31, 'k') + "\n短信发送参数=a=b&c\n",
       -1, 80, 0, 0, 0},
      {"text marker",
       "服务器网址=h.example\n短信发送接口=/send\n短信发送成功标记=OK\n短信发送参数=x={短信内容}\n",
       1, 80, 0, 0, 0},
      {"marker 0,ok is text",
       "服务器网址=h.example\n短信发送接口=/"
       "send\n短信发送成功标记=0,ok\n短信发送参数=x={短信内容}\n",
       1, 80, 0, 0, 0},
      {"SSL on", base + "是SSL=1\n服务器端口=443\n", 1, 443, 1, 0, 1},
      {"SSL with a space", base + "是SSL= 1\n", 1, 80, 1, 0, 1},
      {"SSL=2 stays off", base + "是SSL=2\n", 1, 80, 0, 0, 1},
      {"SSL=yes stays off", base + "是SSL=yes\n", 1, 80, 0, 0, 1},
      {"UTF-8 phrase with spaces does nothing", base + "字符集编码 = UTF-8\n", 1, 80, 0, 0, 1},
      {"UTF-8 phrase anywhere, any case", base + "# 字符集编码=utf-8\n", 1, 80, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each row, since a UTF-8 flag set by one load would still be on in the next.
    SmsHttpInterface s;
    Load(&s, c.text);
    EXPECT_EQ(s.mt_iPlatform, c.platform);
    EXPECT_EQ(s.mt_iPort, c.port);
    EXPECT_EQ(s.mt_bSsl, c.ssl);
    EXPECT_EQ(s.mt_bUtf8, c.utf8);
    // The marker kind and the posting host are compared only after a complete load, because an
    // incomplete one does not bring the host up to date.
    if (c.platform == 1) {
      EXPECT_EQ(s.mt_bNumericMark, c.numeric);
      EXPECT_STREQ(s.PostHost(), s.mt_szServer);
    }
  }

  // Later loads: a removed key empties its member; the UTF-8 flag stays on; WeChat follows.
  SmsHttpInterface s;
  // From here one object is loaded repeatedly, to show what a load resets and what it carries
  // over.
  Load(&s, base + "帐号=acc\n字符集编码=UTF-8\n使用微信通道=1\n");
  EXPECT_STREQ(s.mt_szAccount, "acc");
  EXPECT_EQ(s.mt_bWeChat, 1);
  // The base text names neither account, charset nor WeChat channel. The account goes back to
  // empty and WeChat to 0, but UTF-8 stays at 1, so returning to GBK takes a new object.
  Load(&s, base);
  EXPECT_STREQ(s.mt_szAccount, "");
  EXPECT_EQ(s.mt_bUtf8, 1);
  EXPECT_EQ(s.mt_bWeChat, 0);
  // An incomplete load keeps the host of the last complete one for the form post.
  Load(&s, "服务器网址=other.example\n");
  EXPECT_EQ(s.mt_iPlatform, -1);
  EXPECT_STREQ(s.PostHost(), "sms.example.com");
}

// ---- Form post -------------------------------------------------------------------------------

class FormPost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The suffix is set through a free function and not on s_, so it outlives a single test
    // object. Each fixture therefore sets the value it needs before loading settings.
    SetCloudHostSuffix("");
    // The handler reads reply_ when a request arrives, so a test can change the answer between
    // sends without restarting the server.
    server_ = std::make_unique<HttpTestServer>([this](const HttpTestRequest&) {
      return HttpTestReply{reply_, true};
    });
    ASSERT_TRUE(server_->ok());
  }
  // `extra` is appended last and is meant for keys not already written here: GetSettingText takes
  // the first line that holds a key, so a repeated key further down would not replace it.
  void Configure(const std::string& extra,
                 const std::string& params = "user=abc&to={短信号码}&msg={短信内容}",
                 const std::string& mark = "0") {
    Load(&s_, "服务器网址=127.0.0.1\n服务器端口=" + std::to_string(server_->port()) +
                  "\n短信发送接口=/sms/send\n短信发送成功标记=" + mark +
                  "\n短信发送参数=" + params + "\n" + extra);
    // A failed ASSERT here returns only from Configure; the calling test carries on with its next
    // statement.
    ASSERT_EQ(s_.mt_iPlatform, 1);
  }
  std::string LastBody() {
    auto r = server_->requests();
    return r.empty() ? "<none>" : r.back().body;
  }
  SmsHttpInterface s_;
  std::string reply_ = MakeReply(200, "", "0");
  // Declared last so that it is destroyed first, while the reply_ string its handler reads still
  // exists.
  std::unique_ptr<HttpTestServer> server_;
};

TEST_F(FormPost, BodyCarriesTheEncodedMessage) {
  // Bodies are compared byte for byte. 测试 becomes four escaped bytes in GBK and six in UTF-8. In
  // GBK mode "&amp;" is escaped as plain text, giving "%26amp%3B". The fixed signature follows the
  // message inside the same field, and without a signature source the placeholder stays in the
  // body as raw GBK bytes.
  struct Case {
    const char* name;
    std::string extra, params, text, body;
  } cases[] = {
      {"GBK", "", "user=abc&to={短信号码}&msg={短信内容}", "测试",
       "user=abc&to=13800000000&msg=%B2%E2%CA%D4"},
      {"UTF-8", "字符集编码=UTF-8\n", "user=abc&to={短信号码}&msg={短信内容}", "测试",
       "user=abc&to=13800000000&msg=%E6%B5%8B%E8%AF%95"},
      {"reference kept in GBK", "", "msg={短信内容}", "a&amp;b", "msg=a%26amp%3Bb"},
      {"fixed signature appended", "短信固定签名=【签名】\n", "m={短信内容}", "测试",
       "m=%B2%E2%CA%D4%A1%BE%C7%A9%C3%FB%A1%BF"},
      {"no signature source leaves the placeholder", "", "m={短信内容}&s={数字签名}", "x",
       "m=x&s=" + G("{数字签名}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmsHttpInterface fresh;  // the UTF-8 flag is sticky: each case starts anew
    Load(&fresh, "服务器网址=127.0.0.1\n服务器端口=" + std::to_string(server_->port()) +
                     "\n短信发送接口=/sms/send\n短信发送成功标记=0\n短信发送参数=" + c.params +
                     "\n" + c.extra);
    std::string text = G(c.text);
    EXPECT_EQ(fresh.SendViaHttpInterface("13800000000", text.c_str()), 1);
    EXPECT_EQ(LastBody(), c.body);
  }
  // UTF-8 mode decodes the reference before encoding.
  SmsHttpInterface utf8;
  Load(&utf8, "服务器网址=127.0.0.1\n服务器端口=" + std::to_string(server_->port()) +
                  "\n短信发送接口=/"
                  "path\n短信发送成功标记=0\n短信发送参数=msg={短信内容}\n字符集编码=UTF-8\n");
  // The same input as the GBK row gives a different body here: "&amp;" first becomes "&", which is
  // then escaped to "%26".
  EXPECT_EQ(utf8.SendViaHttpInterface("1", "a&amp;b"), 1);
  EXPECT_EQ(LastBody(), "msg=a%26b");

  // The whole header block is pinned, including order and letter case. Content-Length 9 is the
  // size of "msg=a%26b", and Host carries no port although the server listens on a chosen one.
  EXPECT_EQ(server_->requests().back().head,
            "POST /path HTTP/1.0\r\nAccept: */*\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/4.0\r\n"
            "Content-Length: 9\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Connection: close\r\n\r\n");
}

TEST_F(FormPost, PostFormReportsEachFailure) {
  // PostForm returns the length of the reply body, 8 for "result=0", or a negative code. A bad
  // status and a missing status line share -102, an unresolved name gives -103 and a refused
  // connection -120.
  struct Case {
    const char* name;
    std::string host;
    int port;  // 0: the test server
    std::string reply;
    int result;
    const char* body;
  } cases[] = {
      {"reply body", "127.0.0.1", 0, MakeReply(200, "", "result=0"), 8, "result=0"},
      {"status 500", "127.0.0.1", 0, MakeReply(500, "", "0"), -102, ""},
      {"no status line", "127.0.0.1", 0, "nonsense\r\n\r\n0", -102, ""},
      {"host not resolved", "kodra-test-host.invalid", 0, "", -103, ""},
      {"nothing listening", "127.0.0.1", 1, "", -120, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply_ = c.reply;
    SmsHttpInterface s;
    s.m_iPostConnectSec = 2;
    // PostForm gets its body and path as arguments, so these parameters only serve to make the
    // load complete; the host and port are what each row varies.
    Load(&s, "服务器网址=" + c.host +
                 "\n服务器端口=" + std::to_string(c.port != 0 ? c.port : server_->port()) +
                 "\n短信发送接口=/send\n短信发送成功标记=0\n短信发送参数=a=bc\n");
    ASSERT_EQ(s.mt_iPlatform, 1);
    // Old content again: every failing row expects the buffer to be emptied, even for status 500,
    // whose reply does have a body.
    char reply[4096] = "junk";
    EXPECT_EQ(s.PostForm("a=b", "/send", reply, sizeof reply), c.result);
    EXPECT_STREQ(reply, c.body);
  }
}

TEST_F(FormPost, SignatureIsTheMd5OfTheFilledSource) {
  // The signature source uses the same placeholders as the parameters. Its digest goes into
  // {数字签名}, which stands last in the body, so Between reads it to the end.
  Configure("短信固定签名=【签名】\n数字签名原文={短信号码}{短信内容}xyz\n",
            "to={短信号码}&msg={短信内容}&sign={数字签名}");
  std::string text = G("测试");
  EXPECT_EQ(s_.SendViaHttpInterface("13800000000", text.c_str()), 1);
  // The digest covers raw GBK bytes before any form encoding, with the fixed signature already
  // joined to the message: number, 测试【签名】, then "xyz". Signing the escaped text would give another
  // value.
  std::string expect = kodra_test::Md5Hex("13800000000" + G("测试【签名】") + "xyz");
  EXPECT_EQ(Between(LastBody(), "sign=", "&"), expect);
  // A "+" in the numbers is form-encoded in the body, signed as it stands.
  EXPECT_EQ(s_.SendViaHttpInterface("+85261234567", "x"), 1);
  EXPECT_EQ(Between(LastBody(), "to=", "&"), "%2B85261234567");
  EXPECT_EQ(Between(LastBody(), "sign=", "&"),
            kodra_test::Md5Hex("+85261234567x" + G("【签名】") + "xyz"));
}

TEST_F(FormPost, SuccessIsDecidedByTheMarker) {
  // A numeric marker is compared with the first digits in the reply and the sign is ignored, so
  // "-1" reads as 1 and does not match 0. A matching body does not help when the status is 302 or
  // 500, and an interim 100 response is skipped to reach the final 200.
  struct Case {
    const char* name;
    std::string mark, reply;
    int result;
  } cases[] = {
      {"numeric, reply 0", "0", MakeReply(200, "", "0"), 1},
      {"numeric, first number 0", "0", MakeReply(200, "", "result=0,msg=ok"), 1},
      {"numeric, -1 reads as 1", "0", MakeReply(200, "", "-1"), 0},
      {"numeric, no digit", "0", MakeReply(200, "", "failed"), 0},
      {"text OK", "OK", MakeReply(200, "", "OK:1"), 1},
      {"text is case-sensitive", "OK", MakeReply(200, "", "ok"), 0},
      {"status 302", "0", MakeReply(302, "Location: /x\r\n", "0"), 0},
      {"status 500", "0", MakeReply(500, "", "0"), 0},
      {"empty body", "0", MakeReply(200, "", ""), 0},
      {"100 before 200", "0", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply_ = c.reply;
    // Reloads the same object for each row, since the marker is part of the settings text; reply_
    // only affects the server's side.
    Configure("", "to={短信号码}&msg={短信内容}", c.mark);
    EXPECT_EQ(s_.SendViaHttpInterface("13800000000", "hi"), c.result);
  }
}

// ---- Cloud API -------------------------------------------------------------------------------

class CloudApi : public ::testing::Test {
 protected:
  // The certificates are made once and shared by all tests of the suite. The outcome is kept in
  // ok_ so that SetUp can fail each test if making them did not work.
  static void SetUpTestSuite() {
    pki_ = new kodra_test::TestPki;
    std::string error;
    ok_ = kodra_test::MakeTestPki(pki_, &error);
    HttpSetCaFile(pki_->ca_cert.c_str());
  }
  static void TearDownTestSuite() {
    // The CA setting is cleared before the files are removed and before the object holding the
    // path string is deleted, so the HTTP client is not left pointing at either.
    HttpSetCaFile(nullptr);
    kodra_test::RemoveTestPki(*pki_);
    delete pki_;
    SetCloudHostSuffix("");
  }
  void SetUp() override {
    ASSERT_TRUE(ok_);
    // The case differs from the "localhost" in the settings, so these tests reach the cloud API
    // only if the suffix match ignores case.
    SetCloudHostSuffix("LocalHost");  // the server address "localhost" routes to the cloud API
    // Passing a certificate and key makes this an HTTPS server. The client accepts it through the
    // CA file set for the suite.
    server_ =
        std::make_unique<HttpTestServer>([this](const HttpTestRequest& r) { return Answer(r); },
                                         pki_->server_cert, pki_->server_key);
    ASSERT_TRUE(server_->ok());
    // The path, marker and parameters belong to the form post and are filled in to make the load
    // complete; the cloud request uses its own path and body. The fixed signature 【不用】 is likewise
    // absent from the message that goes out.
    Load(&s_, "服务器网址=localhost\n服务器端口=" + std::to_string(server_->port()) +
                  "\n是SSL=1\n帐号=1400000000\n密码=" + kKey +
                  "\n短信发送接口=/unused\n短信发送成功标记=0\n短信发送参数=unused\n"
                  "短信固定签名=【不用】\n");
    ASSERT_EQ(s_.mt_iPlatform, 1);
  }
  // Checks the signature as the provider does; a bad one is answered with result 4.
  HttpTestReply Answer(const HttpTestRequest& r) {
    // The random number ends the path, so no "&" follows it and Between returns everything up to
    // the end.
    std::string random = Between(r.path, "random=", "&");
    std::string time = Between(r.body, "\"time\":", ",");
    std::string sig = Between(r.body, "\"sig\":\"", "\"");
    // The number sits in different places for the two calls: sendisms sends "tel" as a plain
    // string, sendsms as an object with the number under "mobile". The signed text changes its
    // label to match.
    std::string tel = r.path.find("sendisms") != std::string::npos
                          ? "tel=" + Between(r.body, "\"tel\":\"", "\"")
                          : "mobile=" + Between(r.body, "\"mobile\":\"", "\"");
    // Recomputes SHA-256 over key, random, time and number in this fixed order, using the values
    // found in the request itself. For a domestic number the signed part is "mobile=13800000000",
    // without the 86.
    bool good = sig == kodra_test::Sha256Hex("appkey=" + std::string(kKey) + "&random=" + random +
                                             "&time=" + time + "&" + tel);
    // Because a wrong signature is answered with result 4, a send that returns 1 in this fixture
    // also proves that the signature was right.
    std::string body = good ? reply_body_ : "{\"result\":4,\"errmsg\":\"bad sig\"}";
    return HttpTestReply{MakeReply(status_, extra_headers_, body), true};
  }
  static constexpr const char* kKey = "k3y-Secret-0123";
  static kodra_test::TestPki* pki_;
  static bool ok_;
  SmsHttpInterface s_;
  int status_ = 200;
  std::string extra_headers_;
  std::string reply_body_ = "{\"result\":0,\"errmsg\":\"OK\"}";
  // Destroyed before the status, header and body members above it, which its handler reads through
  // Answer.
  std::unique_ptr<HttpTestServer> server_;
};
kodra_test::TestPki* CloudApi::pki_ = nullptr;
bool CloudApi::ok_ = false;

TEST_F(CloudApi, RequestIsSignedAndFormedExactly) {
  // Spaces and the 0086 prefix are removed, so the second row gives the same "tel" object as the
  // first. Another country code switches to the sendisms call, where the number keeps its "+".
  struct Case {
    const char* dest;
    const char* call;
    std::string tel;
  } cases[] = {
      {"13800000000", "sendsms", "{\"mobile\":\"13800000000\",\"nationcode\":\"86\"}"},
      {"0086 13800000000", "sendsms", "{\"mobile\":\"13800000000\",\"nationcode\":\"86\"}"},
      {"+852 61234567", "sendisms", "\"+85261234567\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    std::string text = G("您的快件已签收");
    ASSERT_EQ(s_.SendViaHttpInterface(c.dest, text.c_str()), 1);
    auto r = server_->requests().back();
    // The random number, time and signature differ on each send, so they are taken from the
    // request and put back into the expected text. Everything around them must match exactly.
    std::string random = Between(r.path, "random=", "&");
    EXPECT_EQ(r.path,
              std::string("/v5/tlssmssvr/") + c.call + "?sdkappid=1400000000&random=" + random);
    std::string time = Between(r.body, "\"time\":", ",");
    std::string sig = Between(r.body, "\"sig\":\"", "\"");
    // The JSON is compared as text, so its keys must stay in this alphabetical order with no
    // spaces. The message went in as GBK and must come out as UTF-8.
    EXPECT_EQ(r.body, "{\"ext\":\"\",\"extend\":\"\",\"msg\":\"您的快件已签收\",\"sig\":\"" + sig +
                          "\",\"tel\":" + c.tel + ",\"time\":" + time + ",\"type\":0}");
    // Allows five seconds either way between building the request and this check.
    EXPECT_LE(std::labs(std::atol(time.c_str()) - static_cast<long>(::time(nullptr))), 5);
    // Unlike the form post, this header block uses HTTP/1.1 and names the port in Host.
    EXPECT_EQ(r.head,
              "POST " + r.path +
                  " HTTP/1.1\r\nAccept: application/json, */*\r\n"
                  "Accept-Language: zh-cn\r\nAccept-Encoding: gzip, deflate\r\n"
                  "Host: localhost:" +
                  std::to_string(server_->port()) +
                  "\r\n"
                  "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.0; Trident/5.0)\r\n"
                  "Content-Length: " +
                  std::to_string(r.body.size()) +
                  "\r\n"
                  "Content-Type: application/json; charset=utf-8\r\nConnection: Keep-Alive\r\n"
                  "Cache-Control: no-cache\r\n\r\n");
  }
  // Escapes and references in the message.
  ASSERT_EQ(s_.SendViaHttpInterface("13800000000", "a\"b\nc"), 1);
  EXPECT_EQ(Between(server_->requests().back().body, "\"msg\":\"", "\","), "a\\u0022b\\u000Ac");
  std::string ref = G("&lt;通知&gt;");
  // References are decoded here although the settings do not switch on UTF-8, whereas the form
  // post in GBK mode keeps them.
  ASSERT_EQ(s_.SendViaHttpInterface("13800000000", ref.c_str()), 1);
  EXPECT_EQ(Between(server_->requests().back().body, "\"msg\":\"", "\","), "<通知>");
}

TEST_F(CloudApi, UnusableNumberMakesNoRequest) {
  // Eight digits without a country code are refused before any network use; the connection count
  // shows that not even a handshake was tried.
  EXPECT_EQ(s_.SendViaHttpInterface("88888888", "x"), 0);
  EXPECT_EQ(server_->connections(), 0);
}

TEST_F(CloudApi, ReplyDecidesTheResult) {
  // Success needs both status 200 and a result of 0. A reply without "result" counts as failure,
  // so a missing field is not read as 0, and a gzip body is unpacked before it is parsed.
  struct Case {
    const char* name;
    int status;
    std::string headers, body;
    int result;
  } cases[] = {
      {"result 0", 200, "", "{\"result\":0,\"errmsg\":\"OK\"}", 1},
      {"result 1", 200, "", "{\"result\":1,\"errmsg\":\"x\"}", 0},
      {"no result", 200, "", "{}", 0},
      {"status 500", 500, "", "{\"result\":0}", 0},
      {"gzip reply", 200, "Content-Encoding: gzip\r\n",
       kodra_test::GzipBytes("{\"result\":0,\"errmsg\":\"OK\"}"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answer reads these three members for each request, so they must be set before the send.
    status_ = c.status;
    extra_headers_ = c.headers;
    reply_body_ = c.body;
    EXPECT_EQ(s_.SendViaHttpInterface("13800000000", "x"), c.result);
  }
}

TEST_F(CloudApi, SecretsNeverReachTheLog) {
  kodra_test::TempFile log_file("httpsms-log");
  ASSERT_FALSE(log_file.path().empty());
  const char* path = log_file.path().c_str();
  SetServiceLogPath(path);
  // Failures of every kind, through both providers.
  status_ = 500;
  EXPECT_EQ(s_.SendViaHttpInterface("13800000000", "x"), 0);
  reply_body_ = "{\"result\":3}";
  status_ = 200;
  EXPECT_EQ(s_.SendViaHttpInterface("13800000000", "x"), 0);
  SmsHttpInterface form;
  Load(&form,
       std::string("服务器网址=127.0.0.1\n服务器端口=1\n短信发送接口=/s\n短信发送成功标记=0\n"
                   "密码=FormPa55word\n短信发送参数=u=a&p=FormPa55word&m={短信内容}\n"));
  EXPECT_EQ(form.SendViaHttpInterface("13800000000", "x"), 0);
  std::ifstream in(path);
  std::stringstream log;
  log << in.rdbuf();
  ::unlink(path);
  EXPECT_NE(log.str().find("SendViaCloudApi"), std::string::npos);
  EXPECT_NE(log.str().find("SendViaHttpInterface"), std::string::npos);
  EXPECT_EQ(log.str().find(kKey), std::string::npos);
  EXPECT_EQ(log.str().find("FormPa55word"), std::string::npos);
}
