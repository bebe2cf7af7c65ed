// FindNoCase (and the other scanning helpers): a match lies inside the text and starts on a
// character boundary.
#include <cstring>

#include "fuzz_input.h"
#include "util/gbktext.h"

namespace {

// Walks whole characters from the start, because a byte alone does not tell whether it begins a
// character. With p at offset 1 inside a two-byte character, q steps from 0 to 2 and the result is
// false.
bool IsCharacterStart(const char* text, const char* p) {
  const char* q = text;
  while (q < p && *q != 0) q += GbkCharBytes(q);
  return q == p;
}

}  // namespace

// Takes the needle's length from the first byte, the needle next and the text from what remains,
// then runs each helper on that text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input::Reader in(data, size);
  std::vector<char> needle = in.Text(in.Byte());
  std::vector<char> text = in.Rest();
  // Measured to the first zero byte, since the vector may hold more input behind it.
  std::size_t len = std::strlen(text.data());

  const char* found = FindNoCase(text.data(), needle.data());
  if (found != nullptr) {
    FUZZ_CHECK(found >= text.data() && found + std::strlen(needle.data()) <= text.data() + len);
    FUZZ_CHECK(IsCharacterStart(text.data(), found));
  }
  const char* exact = FindText(text.data(), needle.data());
  if (exact != nullptr) {
    FUZZ_CHECK(std::strncmp(exact, needle.data(), std::strlen(needle.data())) == 0);
  }
  const char* digit = FindFirstDigit(text.data());
  if (digit != nullptr) FUZZ_CHECK(*digit >= '0' && *digit <= '9');
  (void)IsAllDigits(text.data());
  // TrimBlanks gets a copy because it works on a writable buffer.
  std::vector<char> trimmed(text);
  FUZZ_CHECK(std::strlen(TrimBlanks(trimmed.data())) <= len);
  return 0;
}
