// The inbound spool file on its own: what it keeps across a restart, a torn or damaged line
// after a crash, taking messages out, and a file that cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "inbound/inbound_spool.h"
#include "inbound_support.h"
#include "util/service_log.h"

namespace {

// Code, siid and the received time follow the kind: 'T' gets 1, 77 and a time, any other kind 255,
// 0 and no time. The number is the largest 32-bit value, so a signed or narrower round trip would
// show.
SpooledMessage Message(char kind, const std::string& sender, const std::string& text) {
  SpooledMessage m;
  m.kind = kind;
  m.received_at = 1715043900;
  m.code = kind == 'T' ? 1 : 255;
  m.number = 0xFFFFFFFFu;
  m.siid = kind == 'T' ? 77 : 0;
  if (kind == 'T') m.received_time = "2024-05-07 09:05:00";
  m.sender = sender;
  m.text = text;
  return m;
}

// Compares field by field with EXPECT, so one damaged message reports each field that differs.
void ExpectSame(const SpooledMessage& a, const SpooledMessage& b) {
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.received_at, b.received_at);
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.number, b.number);
  EXPECT_EQ(a.siid, b.siid);
  EXPECT_EQ(a.received_time, b.received_time);
  EXPECT_EQ(a.sender, b.sender);
  EXPECT_EQ(a.text, b.text);
}

// Walks the spool without taking anything out. Next gets the last id seen and overwrites the same
// variable with the id it returns, so the walk starts at 0 and moves on until Next says false.
std::vector<SpooledMessage> All(const InboundSpool& spool) {
  std::vector<SpooledMessage> all;
  std::uint64_t id = 0;
  SpooledMessage m;
  while (spool.Next(id, &id, &m)) all.push_back(m);
  return all;
}

// A missing file reads as "", just like an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SpoolFileTest : public ::testing::Test {
 protected:
  void SetUp() override { SetServiceLogPath(folder.File("log.txt").c_str()); }
  inbound_test::TempFolder folder;
};

TEST_F(SpoolFileTest, MessagesComeBackAfterARestartInOrderAndByteForByte) {
  std::string every_byte;
  // Bytes 1 to 255 include the line feed, quotes and the high bytes, so a message must survive a
  // line-based file. substr(0, 1000) keeps all 255, as it stops at the end.
  for (int c = 1; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  const std::vector<SpooledMessage> kept = {
      Message('D', "13000000001", every_byte.substr(0, 1000)),
      Message('T', std::string(24, '7'), ""),  // a full sender field, an empty text
      Message('D', "", std::string(1000, '\'')),
  };
  const std::string path = folder.File("spool.dat");
  {
    // The inner scope closes the first spool before another one opens the same path.
    InboundSpool spool(path);
    for (const auto& m : kept) EXPECT_TRUE(spool.Append(m));
  }
  InboundSpool again(path);
  const auto read = All(again);
  ASSERT_EQ(read.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) ExpectSame(read[i], kept[i]);
  // New ids continue after the kept ones.
  std::uint64_t id = 0;
  EXPECT_TRUE(again.Append(Message('D', "x", "y"), &id));
  // The three kept messages hold ids 1 to 3.
  EXPECT_EQ(id, 4u);
}

TEST_F(SpoolFileTest, DoneMessagesStayOutAndTheLastOneEmptiesTheFile) {
  const std::string path = folder.File("spool.dat");
  std::uint64_t a = 0, b = 0, c = 0;
  {
    InboundSpool spool(path);
    spool.Append(Message('D', "1", "a"), &a);
    spool.Append(Message('D', "2", "b"), &b);
    spool.Append(Message('D', "3", "c"), &c);
    EXPECT_TRUE(spool.MarkDone(b));
  }
  {
    InboundSpool spool(path);
    const auto read = All(spool);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].text, "a");
    EXPECT_EQ(read[1].text, "c");
    EXPECT_TRUE(spool.MarkDone(a));
    EXPECT_TRUE(spool.MarkDone(c));
    EXPECT_TRUE(spool.empty());
  }
  EXPECT_TRUE(InboundSpool(path).empty());
  EXPECT_EQ(ReadFile(path), "");  // a start empties a file of done entries

  // A running server empties it when asked while nothing is kept, and by itself once many are
  // done, each message passing through.
  InboundSpool spool(path);
  const std::uint64_t first = spool.Keep(Message('D', "1", "first"));
  ASSERT_TRUE(spool.MarkAcknowledged(first) && spool.MarkDone(first));
  EXPECT_NE(ReadFile(path), "");
  spool.CompactIfDone();
  EXPECT_EQ(ReadFile(path), "");
  for (int i = 0; i < 1024; ++i) {
    const std::uint64_t kept = spool.Keep(Message('D', "1", "m" + std::to_string(i)));
    ASSERT_TRUE(spool.MarkAcknowledged(kept));
    if (i == 1023) {
      EXPECT_NE(ReadFile(path), "");  // until the last of them
    }
    ASSERT_TRUE(spool.MarkDone(kept));
  }
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_TRUE(spool.Append(Message('D', "2", "after")));
  const auto read = All(InboundSpool(path));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].text, "after");
}

TEST_F(SpoolFileTest, TornOrDamagedLinesAreDroppedAndNeverSwallowTheNextMessage) {
  const std::string path = folder.File("spool.dat");
  {
    InboundSpool spool(path);
    spool.Append(Message('D', "1", "first"));
    spool.Append(Message('D', "2", "second"));
    spool.Append(Message('D', "3", "third"));
  }
  std::string content = ReadFile(path);
  // Damage the second message's text (its checksum no longer fits) and cut the third short, as
  // a crash in the middle of its write would. The boot line comes first.
  ASSERT_EQ(content.rfind("B ", 0), 0u);
  const std::size_t first = content.find('\n') + 1;
  const std::size_t second = content.find('\n', first) + 1;
  const std::size_t third = content.find('\n', second) + 1;
  content[third - 12] = content[third - 12] == '0' ? '1' : '0';
  content.resize(third + 20);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  {
    InboundSpool spool(path);
    const auto read = All(spool);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].text, "first");
    EXPECT_TRUE(spool.Append(Message('D', "4", "after the crash")));
  }
  const auto read = All(InboundSpool(path));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].text, "first");
  EXPECT_EQ(read[1].text, "after the crash");
  EXPECT_NE(ReadFile(folder.File("log.txt")).find("2 damaged line(s) dropped"), std::string::npos);
}

TEST_F(SpoolFileTest, AFileThatCannotBeWrittenIsSaidOnceAndMessagesStayInMemory) {
  // The folder is never made, so opening fails on both appends.
  const std::string path = folder.File("missing-folder/spool.dat");
  InboundSpool spool(path);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(spool.Append(Message('D', "1", "a")));
  EXPECT_FALSE(spool.Append(Message('D', "2", "b")));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("inbound spool " + path + ": cannot open"), std::string::npos) << said;
  // Searches again from one past the first hit. The check above has to hold first, since this one
  // also passes when nothing was said.
  EXPECT_EQ(said.find("cannot", said.find("cannot") + 1), std::string::npos) << said;  // once
  const std::string log = ReadFile(folder.File("log.txt"));
  EXPECT_NE(log.find("Inbound spool " + path + ": cannot open"), std::string::npos) << log;
  const auto read = All(spool);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].text, "b");
}

// Once the file can be written again, the messages that missed it go in with the next write,
// each once.
TEST_F(SpoolFileTest, MessagesThatMissedTheFileReachItOnceWithTheNextWrite) {
  const std::string path = folder.File("later/spool.dat");
  {
    InboundSpool spool(path);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(spool.Append(Message('D', "1", "a")));
    ::testing::internal::GetCapturedStderr();
    // Only now can the path be opened. The same spool object goes on, still holding "a" in memory.
    ASSERT_EQ(::mkdir(folder.File("later").c_str(), 0700), 0);
    EXPECT_TRUE(spool.Append(Message('D', "2", "b")));
    EXPECT_TRUE(spool.Append(Message('D', "3", "c")));
  }
  const InboundSpool again(path);
  const auto read = All(again);
  // Three, not four: the append of "c" must not write "a" a second time.
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].text, "a");
  EXPECT_EQ(read[1].text, "b");
  EXPECT_EQ(read[2].text, "c");
}

// A file written before confirmations and kept messages had entries of their own reads as it
// did; kept entries join it, and are replayed once marked acknowledged.
TEST_F(SpoolFileTest, AFileOfTheEarlierFormatReadsAndKeptEntriesJoinIt) {
  const std::string path = folder.File("spool.dat");
  {
    std::ofstream out(path, std::ios::binary);
    out << "M 1 D 1715043900 0 1 0 - 3133 6f6e65 2db00bc5\n"
        << "M 2 T 1715043900 0 9 55 323032342d30352d30372030393a30353a3030 3132 74776f 1aa88da8\n";
  }
  InboundSpool spool(path);
  auto read = All(spool);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].text, "one");
  EXPECT_EQ(read[1].kind, 'T');
  EXPECT_EQ(read[1].siid, 55u);
  EXPECT_EQ(read[1].received_time, "2024-05-07 09:05:00");

  SpooledMessage confirmation;
  confirmation.kind = 'C';
  confirmation.siid = 41;
  EXPECT_TRUE(spool.Append(confirmation));
  const std::uint64_t kept = spool.Keep(Message('D', "3", "kept"));
  EXPECT_EQ(kept, 4u);
  EXPECT_TRUE(spool.MarkAcknowledged(kept));
  EXPECT_EQ(All(spool).size(), 3u);  // the one in hand is not handed out
  spool.Release(kept);
  read = All(spool);
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[2].kind, 'C');
  EXPECT_EQ(read[2].siid, 41u);
  EXPECT_EQ(read[3].text, "kept");
  const auto again = All(InboundSpool(path));
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[3].text, "kept");
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> Texts(const InboundSpool& spool) {
  std::vector<std::string> texts;
  for (const SpooledMessage& m : All(spool)) texts.push_back(m.text);
  return texts;
}

// A kept SMS_DELIVER is replayed after the process ended only once it was marked acknowledged;
// one never marked is a message the gateway was not told the server has: left to it when the
// file was begun in this boot, replayed (as a plain "D" entry) when the system may have
// restarted since, or when the file does not say which boot began it.
TEST_F(SpoolFileTest, KeptMessagesAreReplayedOnceAcknowledgedAndOthersOnlyAfterAnotherBoot) {
  const std::string boot = "f1b3854a-bf49-42c2-ba14-e18e0136d610";
  std::string with_boot, without_boot;
  for (const std::string& b : {boot, std::string()}) {
    const std::string path = folder.File("written.dat");
    ::unlink(path.c_str());
    {
      InboundSpool spool(path, b);
      const std::uint64_t acknowledged = spool.Keep(Message('D', "1", "acknowledged"));
      spool.Keep(Message('D', "2", "never acknowledged"));  // the process dies before
      ASSERT_TRUE(spool.MarkAcknowledged(acknowledged));
    }  // what a kill leaves: nothing more is written at the end
    (b.empty() ? without_boot : with_boot) = ReadFile(path);
  }
  ASSERT_EQ(with_boot.rfind("B " + boot + " ", 0), 0u) << with_boot;  // its first line
  EXPECT_NE(with_boot.find(" U "), std::string::npos) << with_boot;
  EXPECT_EQ(without_boot.find("B "), std::string::npos) << without_boot;

  const struct {
    const char* name;
    const std::string* file;
    std::string boot;  // of the restart
    std::vector<std::string> replayed;
  } cases[] = {
      {"same boot", &with_boot, boot, {"acknowledged"}},
      {"another boot",
       &with_boot,
       "0d6e1a5c-2f3b-4e5d-8a9b-1c2d3e4f5a6b",
       {"acknowledged", "never acknowledged"}},
      {"no boot line", &without_boot, boot, {"acknowledged", "never acknowledged"}},
      {"no boot known", &with_boot, "", {"acknowledged", "never acknowledged"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.File("restart-" + std::to_string(++n) + ".dat");
    WriteFile(path, *c.file);
    {
      InboundSpool spool(path, c.boot);
      EXPECT_EQ(Texts(spool), c.replayed);
      for (const SpooledMessage& m : All(spool)) EXPECT_EQ(m.kind, 'D');
    }
    // Written anew at the start (a dropped entry, or a file of another boot): a later start of
    // this boot reads the same, and nothing kept is marked "U" any more.
    EXPECT_EQ(Texts(InboundSpool(path, c.boot)), c.replayed);
    EXPECT_EQ(ReadFile(path).find(" U "), std::string::npos) << ReadFile(path);
    if (!c.boot.empty()) {
      EXPECT_EQ(ReadFile(path).rfind("B " + c.boot + " ", 0), 0u);
    }
  }
  EXPECT_NE(ReadFile(folder.File("log.txt")).find("1 message(s) never acknowledged"),
            std::string::npos);
}

// A file written anew while messages are kept (here: 1024 done entries) keeps the rule: an
// acknowledged entry is written as "D", one not acknowledged yet as "U", behind the boot line.
TEST_F(SpoolFileTest, AFileWrittenAnewKeepsWhichKeptMessagesWereAcknowledged) {
  const std::string boot = "f1b3854a-bf49-42c2-ba14-e18e0136d610";
  const std::string path = folder.File("spool.dat");
  std::string file;
  {
    InboundSpool spool(path, boot);
    const std::uint64_t acknowledged = spool.Keep(Message('D', "1", "acknowledged"));
    ASSERT_TRUE(spool.MarkAcknowledged(acknowledged));
    spool.Keep(Message('D', "2", "waiting"));
    for (int i = 0; i < 1025; ++i) ASSERT_TRUE(spool.MarkDone(spool.Keep(Message('D', "3", "x"))));
    file = ReadFile(path);
    // Written anew after the 1024th done line: the boot line, then the kept two, then the
    // lines appended since.
    ASSERT_EQ(file.rfind("B " + boot + " ", 0), 0u) << file.substr(0, 200);
    EXPECT_EQ(file.find("K "), std::string::npos) << file.substr(0, 300);
    EXPECT_NE(file.find("\nM 1 D "), std::string::npos) << file.substr(0, 300);
    EXPECT_NE(file.find("\nM 2 U "), std::string::npos) << file.substr(0, 300);
  }
  EXPECT_EQ(Texts(InboundSpool(path, boot)), std::vector<std::string>{"acknowledged"});
  WriteFile(path, file);
  EXPECT_EQ(Texts(InboundSpool(path, "another-boot")),
            (std::vector<std::string>{"acknowledged", "waiting"}));
}

// A sync that fails (here: the file is a character device, which cannot be synced) is said
// once, as a failed write is; the file is then written anew from memory, and the kept messages
// reach it. A file that cannot be written at all makes the mark say false (the message is
// still acknowledged and handled from memory), said once too.
TEST_F(SpoolFileTest, ASyncThatFailsIsSaidOnceAndTheFileIsWrittenAnew) {
  const std::string path = folder.File("spool.dat");
  ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0);
  {
    InboundSpool spool(path);
    ::testing::internal::CaptureStderr();
    const std::uint64_t first = spool.Keep(Message('D', "1", "first"));
    EXPECT_TRUE(spool.MarkAcknowledged(first));  // on disk in the file written anew
    const std::uint64_t second = spool.Keep(Message('D', "2", "second"));
    EXPECT_TRUE(spool.MarkAcknowledged(second));
    EXPECT_TRUE(spool.Append(Message('T', "3", "third")));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("inbound spool " + path + ": cannot write (Invalid argument)"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("cannot", said.find("cannot") + 1), std::string::npos) << said;  // once
  }
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));  // the link replaced by the file, the device untouched
  EXPECT_EQ(Texts(InboundSpool(path)), (std::vector<std::string>{"first", "second", "third"}));

  const std::string nowhere = folder.File("missing-folder/spool.dat");
  InboundSpool spool(nowhere);
  ::testing::internal::CaptureStderr();
  const std::uint64_t a = spool.Keep(Message('D', "1", "a"));
  EXPECT_FALSE(spool.MarkAcknowledged(a));
  const std::uint64_t b = spool.Keep(Message('D', "2", "b"));
  EXPECT_FALSE(spool.MarkAcknowledged(b));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("cannot open"), std::string::npos) << said;
  EXPECT_EQ(said.find("cannot", said.find("cannot") + 1), std::string::npos) << said;  // once
  spool.Release(a);
  spool.Release(b);
  EXPECT_EQ(Texts(spool), (std::vector<std::string>{"a", "b"}));  // in memory
}

// Only the part after the last slash is replaced: a file in the root keeps its slash, and a bare
// name stays relative.
TEST(SpoolPath, BesideTheLog) {
  EXPECT_EQ(SpoolPathBesideLog("/var/log/kodra/KodraMessageLog.txt"),
            "/var/log/kodra/KodraMessageSpool.dat");
  EXPECT_EQ(SpoolPathBesideLog("/log.txt"), "/KodraMessageSpool.dat");
  EXPECT_EQ(SpoolPathBesideLog("log.txt"), "KodraMessageSpool.dat");
}

}  // namespace
