// The message-sized paths of the conversions, the JSON writer and reader and ReplaceAll take no
// heap memory; the sizes just past each limit do, which shows the count is real.
//
// This executable counts operator new calls (counting_new.cpp), so it is kept apart from the other
// utility tests.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "counting_new.h"
#include "test_text.h"
#include "util/encoding.h"
#include "util/gbktext.h"
#include "util/json.h"

namespace {

// GBK text of `bytes` bytes: Chinese characters, then one ASCII byte when `bytes` is odd.
std::string GbkText(std::size_t bytes) {
  std::string zhong = test_text::Gbk("中");
  std::string text;
  while (text.size() + 2 <= bytes) text += zhong;
  if (text.size() < bytes) text += 'a';
  return text;
}

// UTF-8 text of `bytes` bytes: "中" (3 bytes each), then ASCII.
std::string Utf8Text(std::size_t bytes) {
  std::string text;
  while (text.size() + 3 <= bytes) text += "中";
  while (text.size() < bytes) text += 'a';
  return text;
}

long NewsDuring(const std::function<void()>& call) {
  long before = counting_new::Allocations();
  call();
  return counting_new::Allocations() - before;
}

}  // namespace

TEST(HeapUse, MessageSizedWorkStaysOffTheHeap) {
  static char out[70000];
  static char16_t wide[4096];
  const std::string gbk_1023 = GbkText(1023), gbk_1024 = GbkText(1024);
  const std::string utf8_1023 = Utf8Text(1023), utf8_1024 = Utf8Text(1024);
  // A reply whose string value is 4095 bytes of escapes and UTF-8, and one of 4096.
  auto reply = [](std::size_t value_bytes) {
    std::string value = "\\\"\\u4E2D";
    while (value.size() + 3 <= value_bytes) value += "中";
    while (value.size() < value_bytes) value += 'a';
    return "{\"result\":0,\"errmsg\":\"" + value + "\"}";
  };
  const std::string reply_4095 = reply(4095), reply_4096 = reply(4096);
  auto base64 = [](std::size_t bytes) {
    std::string text;
    while (text.size() + 4 <= bytes) text += "QUJD";
    while (text.size() < bytes) text += ' ';
    return text;
  };
  const std::string base64_4095 = base64(4095), base64_4096 = base64(4096);
  auto grow = [](std::size_t bytes, std::size_t capacity) {
    std::vector<char> buf(capacity, 0);
    for (std::size_t i = 0; i < bytes; ++i) buf[i] = i % 4 == 0 ? '-' : 'a';
    return buf;
  };
  std::vector<char> grow_255 = grow(255, 1024), grow_256 = grow(256, 1024);
  std::vector<char> in_place_1023(utf8_1023.begin(), utf8_1023.end()),
      in_place_1024(utf8_1024.begin(), utf8_1024.end());
  in_place_1023.push_back(0);
  in_place_1024.push_back(0);
  const std::u16string hangul(300, u'\uAC00');  // no GBK code: the marked form is tried

  GbkToUtf8("warm-up", out, sizeof out);  // the code page tables are built on first use

  struct {
    const char* what;
    std::function<void()> call;
    bool allocates;
  } cases[] = {
      {"GbkToUtf8 1023 bytes", [&] { GbkToUtf8(gbk_1023.c_str(), out, sizeof out); }, false},
      {"GbkToUtf8 1024 bytes", [&] { GbkToUtf8(gbk_1024.c_str(), out, sizeof out); }, true},
      {"Utf8ToGbk 1023 bytes", [&] { Utf8ToGbk(in_place_1023.data()); }, false},
      {"Utf8ToGbk 1024 bytes", [&] { Utf8ToGbk(in_place_1024.data()); }, true},
      {"AppendStringMember 1023 bytes",
       [&] {
         out[0] = 0;
         AppendStringMember(out, out + sizeof out, "msg", gbk_1023.c_str(), false);
       },
       false},
      {"AppendStringMember 1024 bytes",
       [&] {
         out[0] = 0;
         AppendStringMember(out, out + sizeof out, "msg", gbk_1024.c_str(), false);
       },
       true},
      {"GetMemberText 4095 bytes",
       [&] { GetMemberText("errmsg", reply_4095.c_str(), out, 8000, false); }, false},
      {"GetMemberText 4095 bytes, wide",
       [&] { GetMemberText("errmsg", reply_4095.c_str(), out, 8000, true); }, false},
      {"GetMemberText 4096 bytes",
       [&] { GetMemberText("errmsg", reply_4096.c_str(), out, 8000, false); }, true},
      {"GetMemberInt", [&] { GetMemberInt("result", reply_4096.c_str(), -1); }, false},
      {"WideToGbkOrMarked", [&] { WideToGbkOrMarked(hangul.c_str(), out, 2000); }, false},
      {"DecodeMarkedText",
       [&] {
         WideToGbkOrMarked(hangul.c_str(), out, 2000);
         DecodeMarkedText(out, wide, 4096);
       },
       false},
      {"Base64Decode 4095 bytes",
       [&] {
         std::size_t count = 0;
         Base64Decode(base64_4095.data(), base64_4095.size(), reinterpret_cast<unsigned char*>(out),
                      sizeof out, &count);
       },
       false},
      {"Base64Decode 4096 bytes",
       [&] {
         std::size_t count = 0;
         Base64Decode(base64_4096.data(), base64_4096.size(), reinterpret_cast<unsigned char*>(out),
                      sizeof out, &count);
       },
       true},
      {"ReplaceAll growing 255 bytes",
       [&] { ReplaceAll(grow_255.data(), grow_255.size(), "-", "--"); }, false},
      {"ReplaceAll growing 256 bytes",
       [&] { ReplaceAll(grow_256.data(), grow_256.size(), "-", "--"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    long news = NewsDuring(c.call);
    if (c.allocates) {
      EXPECT_GT(news, 0);
    } else {
      EXPECT_EQ(news, 0);
    }
  }
}
