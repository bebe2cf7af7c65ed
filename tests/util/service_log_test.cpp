// The service log: the exact line format, bounded lines, and no line lost between threads.
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/service_log.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string TempLog() {
  char dir[] = "/tmp/kodra-log-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  return std::string(dir) + "/KodraMessageLog.txt";
}

TEST(ServiceLogTest, LineFormat) {
  setenv("TZ", "UTC", 1);
  tzset();
  char line[64];
  // 2018-08-06 08:29:43 UTC
  std::size_t n = FormatServiceLogLine(line, sizeof line, 1533544183L, "15,DB(T)");
  EXPECT_EQ(std::string(line, n), "[18-08-06 08:29:43]15,DB(T)\r\n");
}

TEST(ServiceLogTest, LongTextIsCutAtACharacterBoundaryAndNeverOverrunsTheLine) {
  std::string text(2000, 'x');
  text[1001] = '\xb5';  // a two-byte character straddling the 1002-byte limit
  text[1002] = '\xa5';
  char line[1024];
  std::size_t n = FormatServiceLogLine(line, sizeof line, 0, text.c_str());
  EXPECT_EQ(n, 19u + 1001u + 2u);
  EXPECT_EQ(line[n - 2], '\r');
  EXPECT_EQ(line[n - 1], '\n');
}

TEST(ServiceLogTest, EmbeddedLineFeedsAppendAsTheyAre) {
  std::string path = TempLog();
  SetServiceLogPath(path.c_str());
  ServiceLog("a\nb");
  std::string content = ReadFile(path);
  EXPECT_EQ(content.substr(19), "a\nb\r\n");
}

TEST(ServiceLogTest, ManyThreadsLoseNoLine) {
  std::string path = TempLog();
  SetServiceLogPath(path.c_str());
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) ServiceLogf("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(ReadFile(path));
  std::set<std::string> seen;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ASSERT_EQ(line.back(), '\r');
    seen.insert(line.substr(19, line.size() - 20));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(ServiceLogTest, UnwritablePathLosesTheLineQuietly) {
  SetServiceLogPath("/nonexistent-dir/for/sure/log.txt");
  ServiceLog("dropped");  // must neither crash nor throw
  SUCCEED();
}

}  // namespace
