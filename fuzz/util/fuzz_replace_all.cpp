// ReplaceAll, RemoveAll and FillPlaceholder with every capacity: the result fits, or the text is
// unchanged.
#include <cstring>

#include "fuzz_input.h"
#include "util/gbktext.h"

// Needle, replacement and spare room come from the front of the input, the text from the rest.
// Each in-place edit starts from the same original text, which stays untouched for comparison.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input::Reader in(data, size);
  std::size_t extra = in.Byte();
  std::vector<char> needle = in.Text(in.Byte() % 16);
  std::vector<char> replacement = in.Text(in.Byte() % 32);
  std::vector<char> text = in.Rest();
  std::size_t len = std::strlen(text.data());

  // A text of 10 bytes with extra 3 gets 14 bytes, so it can grow by 3 at most.
  std::size_t capacity = len + 1 + extra;
  std::vector<char> buf(capacity);
  std::memcpy(buf.data(), text.data(), len + 1);
  char* r = ReplaceAll(buf.data(), capacity, needle.data(), replacement.data());
  if (r == nullptr) {
    // Comparing len + 1 bytes covers the terminator too.
    FUZZ_CHECK(std::memcmp(buf.data(), text.data(), len + 1) == 0);
  } else {
    FUZZ_CHECK(r == buf.data() && std::strlen(buf.data()) < capacity);
  }

  // Restores the original, which ReplaceAll may have changed.
  std::memcpy(buf.data(), text.data(), len + 1);
  if (FillPlaceholder(buf.data(), capacity, needle.data(), replacement.data())) {
    FUZZ_CHECK(std::strlen(buf.data()) < capacity);
  } else {
    FUZZ_CHECK(std::memcmp(buf.data(), text.data(), len + 1) == 0);
  }

  // Removal can only shorten the text, so a plain copy has enough room.
  std::vector<char> removed(text);
  FUZZ_CHECK(RemoveAll(removed.data(), needle.data()) == removed.data());
  FUZZ_CHECK(std::strlen(removed.data()) <= len);
  return 0;
}
