// The service log: the exact line format, bounded lines, and no line lost between threads.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

#include "util/service_log.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A log file in a folder of the test's own, removed with the object.
struct TempLog {
  kodra_test::TempDir dir{"log"};
  std::string path = dir / "KodraMessageLog.txt";
};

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
  TempLog log;
  const std::string& path = log.path;
  SetServiceLogPath(path.c_str());
  ServiceLog("a\nb");
  std::string content = ReadFile(path);
  EXPECT_EQ(content.substr(19), "a\nb\r\n");
}

TEST(ServiceLogTest, ManyThreadsLoseNoLine) {
  TempLog log;
  const std::string& path = log.path;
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

// The texts of the lines of `path` (time stamp and CR LF removed); a line of another shape
// fails the test.
std::vector<std::string> Texts(const std::string& path) {
  std::istringstream in(ReadFile(path));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_TRUE(line.size() >= 20 && line[0] == '[' && line.back() == '\r') << line;
    if (line.size() >= 20) out.push_back(line.substr(19, line.size() - 20));
  }
  return out;
}

// A rotation renames the file while several threads log: every line lands whole in one of the
// two files, none is lost, and a second after the rename the lines go to the new file.
TEST(ServiceLogTest, ARenamedFileIsLeftWithinASecondWithoutLosingALine) {
  TempLog log;
  const std::string& path = log.path;
  SetServiceLogPath(path.c_str());
  constexpr int kThreads = 6;
  std::atomic<bool> renamed{false}, late{false}, done{false};
  std::atomic<int> written[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !done.load() || i < 50; ++i) {
        bool is_late = late.load();  // read before the line is written
        ServiceLogf("thread %d line %d%s", t, i, is_late ? " late" : "");
        written[t].store(i + 1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  renamed = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  late = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  for (auto& th : threads) th.join();

  std::vector<std::string> old_lines = Texts(path + ".1"), new_lines = Texts(path);
  EXPECT_FALSE(new_lines.empty());
  std::set<std::string> seen;
  for (const auto& l : old_lines) {
    EXPECT_EQ(l.find(" late"), std::string::npos) << "written into the moved file: " << l;
    seen.insert(l);
  }
  for (const auto& l : new_lines) seen.insert(l);
  std::size_t total = 0;
  for (int t = 0; t < kThreads; ++t) total += static_cast<std::size_t>(written[t].load());
  EXPECT_EQ(old_lines.size() + new_lines.size(), total);
  EXPECT_EQ(seen.size(), total);  // each line once, none cut or mixed with another
}

TEST(ServiceLogTest, AReopenRequestOrADeletedFileOpensThePathAfresh) {
  TempLog log;
  const std::string& path = log.path;
  SetServiceLogPath(path.c_str());
  ServiceLog("one");
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  ReopenServiceLog();  // the hang-up after a rotation: at once, not a second later
  ServiceLog("two");
  EXPECT_EQ(Texts(path + ".1"), std::vector<std::string>{"one"});
  EXPECT_EQ(Texts(path), std::vector<std::string>{"two"});
  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  ServiceLog("three");
  EXPECT_EQ(Texts(path), std::vector<std::string>{"three"});
}

// Standard error of the process, captured while `body` runs.
template <typename F>
std::string CaptureStderr(F body) {
  TempLog log;
  std::string file = log.path + ".stderr";
  std::fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, 2);
  ::close(fd);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return ReadFile(file);
}

TEST(ServiceLogTest, APathThatCannotBeOpenedIsSaidOnceWithItsCause) {
  const char* bad = "/nonexistent-dir/for/sure/log.txt";
  std::string error;
  std::string err = CaptureStderr([&] {
    SetServiceLogPath(bad);
    EXPECT_FALSE(OpenServiceLog(&error));
    ServiceLog("dropped");
    ServiceLog("dropped too");
  });
  EXPECT_NE(error.find(bad), std::string::npos) << error;
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  EXPECT_EQ(err, std::string("kodra-smsd: cannot open the log file ") + bad +
                     ": No such file or directory\n");
  TempLog log;
  const std::string& good = log.path;
  SetServiceLogPath(good.c_str());
  EXPECT_TRUE(OpenServiceLog(&error));
  ServiceLog("kept");
  EXPECT_EQ(Texts(good), std::vector<std::string>{"kept"});
}

}  // namespace
