// Scrambled values and registry files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "service/registry.h"
#include "temp_dir.h"

namespace {

// Checks the decoding of scrambled 128-byte values and the loading and rewriting of registry
// export files. The value tests build a buffer with MakeHeader or ScrambleValue, then decode it in
// place with UnscrambleValue, which returns 0 or a code that tells the header fault. The file
// tests write export text under a fresh folder, then load it with LoadRegistryConfig or change it
// through RegKey. Scrambling and decoding share this one set of default masks; with different
// masks on the two sides, the headers would not decode.
const ScrambleMasks kMasks;

// A 128-byte value with the given decoded header and a key byte at the position.
void MakeHeader(unsigned char* b, int step, int position, int length, unsigned char key) {
  // The filler is nonzero, so a test can tell a byte that was never written from a terminator.
  std::memset(b, 0x41, 128);
  b[0] = static_cast<unsigned char>(step ^ kMasks.step);
  b[1] = static_cast<unsigned char>(position ^ kMasks.position);
  b[2] = static_cast<unsigned char>(length ^ kMasks.length);
  // The key goes in last, so a position below 3 would overwrite a header byte. Positions outside
  // the buffer are skipped, which lets a test give any header it likes.
  if (position >= 0 && position < 128) b[position] = key;
}

TEST(UnscrambleValueTest, HeaderChecks) {
  struct {
    // The rows sit on both sides of each limit: step 3 to 25 (else 1), position 5 to 126 (else 3),
    // length up to 64 (else 2).
    int step, position, length, result;
  } cases[] = {
      {25, 126, 3, 0}, {3, 5, 3, 0},    {26, 10, 3, 1},  {2, 10, 3, 1},
      {10, 4, 3, 3},   {10, 127, 3, 3}, {10, 10, 65, 2}, {10, 10, 64, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.step << "/" << c.position << "/" << c.length);
    unsigned char b[128];
    MakeHeader(b, c.step, c.position, c.length, 0x10);
    EXPECT_EQ(UnscrambleValue(b, 128, kMasks), c.result);
  }
}

TEST(UnscrambleValueTest, PositionOrLengthByteAbove127ReadsNegative) {
  unsigned char b[128];
  MakeHeader(b, 10, 10, 3, 0x10);
  // Decoding XORs with the same mask again and gives back 0x80, which is -128 as a signed byte and
  // so below the lowest position, 5.
  b[1] = 0x80 ^ kMasks.position;  // decodes negative: refused as position
  EXPECT_EQ(UnscrambleValue(b, 128, kMasks), 3);
  // A negative length passes and yields a two-character text.
  MakeHeader(b, 10, 10, 3, 0x20);
  b[2] = static_cast<unsigned char>(0xF0);
  // The second character is stored at index 3 as character XOR key, with the key 0x20 taken from
  // position 10.
  b[3] = 'y' ^ 0x20;
  ASSERT_EQ(UnscrambleValue(b, 128, kMasks), 0);
  // The first character has no data byte of its own: it is step XOR key, here 10 ^ 0x20 = 0x2A, an
  // asterisk.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b)), std::string(1, char(10 ^ 0x20)) + "y");
}

TEST(UnscrambleValueTest, LengthOneLeavesTheFollowingBytes) {
  unsigned char b[128];
  // The key is chosen to give the wanted first character: 'k' is 0x6B, the key is 0x6B ^ 0x0A =
  // 0x61, and step 10 XOR 0x61 is 'k' again.
  MakeHeader(b, 10, 10, 1, 'k' ^ 10);
  ASSERT_EQ(UnscrambleValue(b, 128, kMasks), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(b), "k");
  // Only the text and its terminator are meaningful after decoding, so callers must not compare or
  // copy the rest of the buffer as if it were zero.
  EXPECT_NE(b[2], 0);  // not cleared
}

TEST(UnscrambleValueTest, RoundTripsEveryLengthStepAndPosition) {
  // A fixed seed makes each run use the same texts, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int n = 0; n <= 64; ++n) {
    std::string text;
    // Gives 0x21 to 0x7E, printable characters without the space. A zero byte can't occur, so
    // c_str() passes the whole text.
    for (int i = 0; i < n; ++i) text += static_cast<char>(0x21 + rng() % 0x5E);
    // The steps and positions include both ends of the accepted ranges, with one value between
    // them.
    for (int step : {3, 7, 25}) {
      for (int position : {5, 40, 126}) {
        SCOPED_TRACE(testing::Message() << n << "/" << step << "/" << position);
        unsigned char b[128];
        // The last argument changes on each call; the text must come back whatever it is.
        ASSERT_TRUE(ScrambleValue(text.c_str(), b, step, position, kMasks, rng()));
        ASSERT_EQ(UnscrambleValue(b, 128, kMasks), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b)), text);
      }
    }
  }
  unsigned char b[128];
  // Each call breaks one limit by one: 65 characters, step 26, position 127.
  EXPECT_FALSE(ScrambleValue(std::string(65, 'x').c_str(), b, 10, 10, kMasks, 1));
  EXPECT_FALSE(ScrambleValue("abc", b, 26, 10, kMasks, 1));
  EXPECT_FALSE(ScrambleValue("abc", b, 10, 127, kMasks, 1));
}

TEST(ScrambleMasksTest, Parse) {
  ScrambleMasks m;
  // Hexadecimal with 0x and plain decimal may be mixed: 33 stays decimal 33, not 0x33.
  EXPECT_TRUE(ParseScrambleMasks("0x11,0x22,33", &m));
  EXPECT_EQ(m.step, 0x11);
  EXPECT_EQ(m.position, 0x22);
  EXPECT_EQ(m.length, 33);
  EXPECT_FALSE(ParseScrambleMasks("1,200,3", &m));  // second mask must be below 128
  // Exactly three masks are required, and each must fit in a byte, so 256 is refused too.
  EXPECT_FALSE(ParseScrambleMasks("1,2", &m));
  EXPECT_FALSE(ParseScrambleMasks("1,2,3,4", &m));
  EXPECT_FALSE(ParseScrambleMasks("256,2,3", &m));
}

class RegistryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_ / "kodra.reg";
  }
  void Write(const std::string& bytes) {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  static std::string Utf16(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
      out += c;
      out += '\0';
    }
    return out;
  }
  static std::string Hex(const unsigned char* b, std::size_t n, std::size_t wrap) {
    std::string s = "hex:";
    for (std::size_t i = 0; i < n; ++i) {
      char x[4];
      std::snprintf(x, sizeof x, "%02x", b[i]);
      s += x;
      if (i + 1 < n) s += (i % wrap == wrap - 1) ? ",\\\r\n  " : ",";
    }
    return s;
  }
  static std::string Scrambled(const char* text) {
    unsigned char b[128];
    ScrambleValue(text, b, 9, 77, kMasks, 42);
    return Hex(b, 128, 25);
  }
  kodra_test::TempDir dir_{"reg"};
  std::string path_;
};

// The section Other comes first and holds a valid Item1, so a reader that ignored section names
// could pick up "wrong".
TEST_F(RegistryFileTest, Utf16ExportWithContinuationLines) {
  Write(
      Utf16("Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n\"Item1\"=" +
            Scrambled("wrong") +
            "\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KODRA]\r\n"
            "\"Item0\"=" +
            Scrambled("gw01") +
            "\r\n"
            "\"Item1\"=" +
            Scrambled("kodra_dsn") +
            "\r\n"
            "\"Item5\"=" +
            Scrambled("kuser") + "\r\n"));
  RegistryConfig c;
  std::string error;
  ASSERT_TRUE(LoadRegistryConfig(path_, kMasks, &c, &error, nullptr)) << error;
  EXPECT_EQ(c.gateway_id, "gw01");
  EXPECT_EQ(c.dsn, "kodra_dsn");
  EXPECT_EQ(c.db_user, "kuser");
  EXPECT_EQ(c.db_password, "");  // no Item2: empty password
}

TEST_F(RegistryFileTest, Regedit4FileWithAScrambledValue) {
  Write(
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\KODRA]\n"
      "\"Item1\"=" +
      Scrambled("dsn4") + "\n");
  RegistryConfig c;
  ASSERT_TRUE(LoadRegistryConfig(path_, kMasks, &c, nullptr, nullptr));
  EXPECT_EQ(c.dsn, "dsn4");
  EXPECT_EQ(c.db_user, "sa");  // missing: the default
  EXPECT_EQ(c.db_password, "");
}

// A value that is present but cannot be decoded refuses the whole configuration and is named,
// instead of silently leaving its default in place.
TEST_F(RegistryFileTest, AValuePresentButNotDecodableIsRefusedByName) {
  unsigned char zeros[128] = {};
  // 200 bytes exceed the 128 of a scrambled value; the wrap of 1000 below keeps them on one line,
  // so only the size is at fault.
  unsigned char big[200];
  std::memset(big, 1, sizeof big);
  struct {
    const char* name;
    std::string data;
    const char* cause;
  } cases[] = {
      {"Item5", "\"plain text\"", "not a scrambled value"},
      {"Item2", "dword:00000010", "not a scrambled value"},
      {"Item1", Hex(big, sizeof big, 1000), "longer than 128 bytes"},
      {"Item0", Hex(zeros, sizeof zeros, 25), "not a scrambled value"},
      {"Item1", "hex:0g", "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(std::string("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\KODRA]\n\"") + c.name +
          "\"=" + c.data + "\n");
    RegistryConfig config;
    std::string error;
    EXPECT_FALSE(LoadRegistryConfig(path_, kMasks, &config, &error, nullptr));
    // The space after the name keeps Item1 from matching a longer name such as Item10.
    EXPECT_NE(error.find(std::string("registry value ") + c.name + " "), std::string::npos)
        << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
  }
}

TEST_F(RegistryFileTest, MissingFileOrKeyCannotBeOpened) {
  RegistryConfig c;
  std::string error;
  EXPECT_FALSE(LoadRegistryConfig(path_ + ".missing", kMasks, &c, &error, nullptr));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
  // This file can be read but lacks the wanted key, which must give a different message from a
  // missing file.
  Write("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Else]\r\n");
  EXPECT_FALSE(LoadRegistryConfig(path_, kMasks, &c, &error, nullptr));
  EXPECT_NE(error.find("no key"), std::string::npos);
  // The key present but empty: every default stays.
  Write("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\KODRA]\r\n");
  ASSERT_TRUE(LoadRegistryConfig(path_, kMasks, &c, &error, nullptr));
  EXPECT_EQ(c.dsn, "kodra");
  EXPECT_EQ(c.db_user, "sa");
}

TEST_F(RegistryFileTest, GarbageGivesAClearErrorAndNeverCrashes) {
  std::mt19937 rng(3);
  const std::string headers[] = {
      "", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\KODRA]\n\"Item1\"=", "\xFF\xFE"};
  // The rounds cycle through three beginnings: nothing, a valid header cut off inside Item1, and a
  // bare byte order mark.
  for (int round = 0; round < 200; ++round) {
    std::string bytes = headers[round % 3];
    int n = static_cast<int>(rng() % 600);
    for (int i = 0; i < n; ++i) bytes += static_cast<char>(rng());
    Write(bytes);
    RegistryConfig c;
    std::string error;
    // Random bytes may happen to load, so success is allowed; a refusal must carry a message.
    if (!LoadRegistryConfig(path_, kMasks, &c, &error, nullptr)) {
      EXPECT_FALSE(error.empty());
    }
  }
  Write("just some text\n");
  RegistryConfig c;
  std::string error;
  EXPECT_FALSE(LoadRegistryConfig(path_, kMasks, &c, &error, nullptr));
  EXPECT_NE(error.find("not a registry export"), std::string::npos);
}

// A value that decodes but is too long only costs a warning and keeps its default, while an
// undecodable one refuses the whole configuration. Item5 after it is still read.
TEST_F(RegistryFileTest, ValuesLongerThanTheirFieldAreRefused) {
  Write(
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\KODRA]\n"
      "\"Item0\"=" +
      Scrambled("a-gateway-identity") +
      "\n"  // 18 bytes > 15
      "\"Item5\"=" +
      Scrambled("u") + "\n");
  RegistryConfig c;
  std::vector<std::string> warnings;
  ASSERT_TRUE(LoadRegistryConfig(path_, kMasks, &c, nullptr, &warnings));
  EXPECT_EQ(c.dsn, "kodra");
  EXPECT_EQ(c.gateway_id, "");
  EXPECT_EQ(c.db_user, "u");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Item0"), std::string::npos);
}

TEST_F(RegistryFileTest, WriteThenReadKeepsOtherSectionsAndEncoding) {
  Write(Utf16(
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\X]\r\n\"a\"=\"b\"\r\n"));
  {
    // The inner block ends this key before the file is opened again, so the checks below see what
    // reached the disk.
    RegKey key(path_);
    // The file holds only the other section so far; opening with false succeeds all the same, and
    // the writes add the key.
    ASSERT_EQ(key.Open(kRegistryKeyName, false), 0);
    unsigned char b[128];
    ASSERT_TRUE(ScrambleValue("secret", b, 5, 9, kMasks, 1));
    ASSERT_EQ(key.WriteBinary("Item2", b, sizeof b), 0);
    ASSERT_EQ(key.WriteText("Description", "text \"quoted\""), 0);
  }
  RegKey key(path_);
  ASSERT_EQ(key.Open("HKEY_CURRENT_USER\\X", true), 0);
  char a[8];
  std::size_t size = sizeof a;
  ASSERT_EQ(key.ReadRaw("a", a, &size), 0);
  EXPECT_STREQ(a, "b");
  RegistryConfig c;
  ASSERT_TRUE(LoadRegistryConfig(path_, kMasks, &c, nullptr, nullptr));
  EXPECT_EQ(c.db_password, "secret");
  std::ifstream f(path_, std::ios::binary);
  // The byte order mark is still there, so the rewritten file stayed UTF-16 like the one it
  // replaced.
  EXPECT_EQ(f.get(), 0xFF);
  EXPECT_EQ(f.get(), 0xFE);
}

TEST_F(RegistryFileTest, RewritingKeepsTheModeOfTheFileItReplaces) {
  // Two different modes show that the old mode is carried over and not fixed at 0600; 0600 is what
  // a new file gets.
  struct {
    bool exists;
    mode_t mode;
    mode_t after;
  } cases[] = {{true, 0640, 0640}, {true, 0600, 0600}, {false, 0, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode);
    ::unlink(path_.c_str());
    if (c.exists) {
      Write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\KODRA]\n");
      ASSERT_EQ(::chmod(path_.c_str(), c.mode), 0);
    }
    RegKey key(path_);
    ASSERT_EQ(key.Open(kRegistryKeyName, false), 0);
    ASSERT_EQ(key.WriteText("Item9", "x"), 0);
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
}

}  // namespace
