// End to end through the outbound queue: a waiting notice goes out through the form-post
// provider or the cloud SMS API (a real local server each) and its row ends in state 1.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "gateway/sms_hlpr.h"
#include "http/http_client.h"
#include "http_test_server.h"
#include "pg_fixture.h"
#include "util/metrics.h"

using kodra_test::Gbk;
using kodra_test::HttpTestReply;
using kodra_test::HttpTestRequest;
using kodra_test::HttpTestServer;
using kodra_test::MakeReply;
using kodra_test::Scalar;
using kodra_test::Sql;

namespace {

// SetClock is given a plain function, which cannot carry state, so the time it returns is kept in
// this global. Tests set it before handing FakeNow to the link.
std::int64_t g_now = 0;
std::int64_t FakeNow() {
  return g_now;
}

// Today at 10:00 local time: daytime, so the queue sends.
std::int64_t TodayAtTen() {
  // Takes today's local date and replaces the time of day. Setting tm_isdst to -1 makes mktime
  // work out whether daylight saving applies at 10:00 instead of reusing the current flag.
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_hour = 10;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

// Adds a notice in state 0, with `made` written as local time to match the local clock used by
// TodayAtTen. The text must already be GBK.
int InsertNotice(const std::string& dest, const std::string& text_gbk, std::int64_t made) {
  std::time_t tt = static_cast<std::time_t>(made);
  std::tm local{};
  localtime_r(&tt, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  Sql("INSERT INTO dbo.sms_notice (ntype, nstate, ddate, cdes, ctext) VALUES (11, 0, '" +
      std::string(when) + "', '" + dest + "', '" + text_gbk + "')");
  // Reads the new row's id as the highest one, which holds as long as ids rise and nothing else
  // inserts meanwhile.
  return std::stoi(Scalar("SELECT max(siid) FROM dbo.sms_notice"));
}

// Sign-for notices handed over on `path` so far.
std::uint64_t HandedOver(MetricPath path) {
  return Metrics().handed_over[MetricNoticeIndex(11)][static_cast<std::size_t>(path)].load();
}

int State(int siid) {
  return std::stoi(Scalar("SELECT nstate FROM dbo.sms_notice WHERE siid=" + std::to_string(siid)));
}

class HttpQueue : public kodra_test::PgTest {};

TEST_F(HttpQueue, NoticeGoesOutThroughTheFormPostProvider) {
  HttpTestServer provider([](const HttpTestRequest&) {
    return HttpTestReply{MakeReply(200, "", "result=0"), true};
  });
  ASSERT_TRUE(provider.ok());
  SetCloudHostSuffix("");
  CSmsHlpr link;
  g_now = TodayAtTen();
  link.SetClock(&FakeNow);
  std::string settings = Gbk("服务器网址=127.0.0.1\n服务器端口=" + std::to_string(provider.port()) +
                             "\n短信发送接口=/sms/send\n短信发送成功标记=0\n"
                             "短信发送参数=to={短信号码}&msg={短信内容}\n");
  link.LoadSmsInterfaceSettings(settings.c_str());
  ASSERT_EQ(link.mt_iPlatform, 1);
  ASSERT_EQ(link.DoConnect(), 1);

  const int siid = InsertNotice("13800000001", Gbk("您的快件已签收"), g_now - 3600);
  const std::uint64_t form_posts = HandedOver(MetricPath::kFormPost);
  link.DoTick();
  EXPECT_EQ(State(siid), 1);
  EXPECT_EQ(HandedOver(MetricPath::kFormPost), form_posts + 1);
  auto reqs = provider.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "to=13800000001&msg=%C4%FA%B5%C4%BF%EC%BC%FE%D2%D1%C7%A9%CA%D5");
}

TEST_F(HttpQueue, NoticeGoesOutThroughTheCloudApi) {
  kodra_test::TestPki pki;
  std::string error;
  ASSERT_TRUE(kodra_test::MakeTestPki(&pki, &error)) << error;
  HttpSetCaFile(pki.ca_cert.c_str());
  {
    HttpTestServer cloud(
        [](const HttpTestRequest&) {
          return HttpTestReply{MakeReply(200, "", "{\"result\":0,\"errmsg\":\"OK\"}"), true};
        },
        pki.server_cert, pki.server_key);
    ASSERT_TRUE(cloud.ok());
    SetCloudHostSuffix("localhost");
    CSmsHlpr link;
    g_now = TodayAtTen();
    link.SetClock(&FakeNow);
    std::string settings = Gbk("服务器网址=localhost\n服务器端口=" + std::to_string(cloud.port()) +
                               "\n是SSL=1\n帐号=1400000000\n密码=key\n短信发送接口=/unused\n"
                               "短信发送成功标记=0\n短信发送参数=unused\n");
    link.LoadSmsInterfaceSettings(settings.c_str());
    ASSERT_EQ(link.mt_iPlatform, 1);
    ASSERT_EQ(link.DoConnect(), 1);

    const int siid = InsertNotice("13800000002", Gbk("您的快件已签收"), g_now - 3600);
    const std::uint64_t cloud_sends = HandedOver(MetricPath::kCloud);
    link.DoTick();
    EXPECT_EQ(State(siid), 1);
    EXPECT_EQ(HandedOver(MetricPath::kCloud), cloud_sends + 1);
    auto reqs = cloud.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path.rfind("/v5/tlssmssvr/sendsms?sdkappid=1400000000&random=", 0), 0u);
    EXPECT_NE(reqs[0].body.find("\"msg\":\"您的快件已签收\""), std::string::npos);
  }
  SetCloudHostSuffix("");
  HttpSetCaFile(nullptr);
  kodra_test::RemoveTestPki(pki);
}

}  // namespace
