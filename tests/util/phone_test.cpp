// Phone-number parsing and classification.
#include "util/phone.h"

#include <gtest/gtest.h>

#include <string>

// The code is the prefix read as a number, so "010" gives 10 and "+852" gives 852. Rows with a
// zero or negative code all have class 255.
TEST(PhoneNumbers, ParseAndClassify) {
  struct {
    std::string in;
    int code;
    std::string digits;
    int cls;
  } cases[] = {
      {"13912345678", 86, "13912345678", 0},
      {"  13912345678", 86, "13912345678", 0},
      {"+86 13912345678", 86, "13912345678", 0},
      {"010-12345678", 10, "12345678", 1},
      {"(010)12345678", 10, "12345678", 1},
      {"12345678", -1, "12345678", 255},
      {"010-123", -2, "123", 255},
      {"0", 0, "", 255},
      {"00000", 0, "", 255},
      {"0123456789012345678", 0, "", 255},  // prefix above 9999
      {"+", -1, "", 255},
      {"139 1234 5678", -2, "139", 255},
      {"", -2, "", 255},
      {"123456789012345678", -2, "12345678901234", 255},  // at most 14 digits stored
      {"23912345678", -1, "23912345678", 255},
      {"+852 12345678", 852, "12345678", 1},
      {"0755\xa3\xad"
       "12345678",
       755, "12345678", 1},  // a two-byte separator is one char
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char digits[kPhoneDigitsSize];
    EXPECT_EQ(ParsePhoneNumber(c.in.c_str(), digits), c.code);
    // With code 0 the digits are not compared: the buffer starts uninitialised and the test does
    // not count on it being filled.
    if (c.code != 0) {
      EXPECT_EQ(digits, c.digits);
    }
    EXPECT_EQ(ClassifyPhoneNumber(c.in.c_str()), c.cls);
  }
}

TEST(PhoneNumbers, LooksOnlyAtTheFirst63Bytes) {
  // The 60 spaces leave room for three digits within 63 bytes, so only "139" is seen and the
  // result is that of a number too short.
  std::string in = std::string(60, ' ') + "13912345678";
  char digits[kPhoneDigitsSize];
  EXPECT_EQ(ParsePhoneNumber(in.c_str(), digits), -2);
  EXPECT_STREQ(digits, "139");
}
