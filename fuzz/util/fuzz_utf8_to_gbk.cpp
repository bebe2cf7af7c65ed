// Utf8ToGbk in place, with IsMultibyteUtf8 and CodePageToWide on the same text.
#include <cstring>

#include "fuzz_input.h"
#include "util/encoding.h"

// Runs the read-only helpers first, then converts the buffer in place and compares it with a saved
// copy if the conversion is refused.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input::Reader in(data, size);
  std::vector<char> text = in.Rest();
  std::vector<char> before = text;
  std::size_t len = std::strlen(text.data());

  (void)IsMultibyteUtf8(text.data());
  // One unit per byte suffices: a four-byte sequence becomes two UTF-16 units.
  std::vector<char16_t> wide(len + 1);
  FUZZ_CHECK(CodePageToWide(text.data(), 65001, wide.data(), wide.size()) >= 0);

  bool converted = Utf8ToGbk(text.data());
  FUZZ_CHECK(std::strlen(text.data()) <= len);
  if (!converted) FUZZ_CHECK(std::memcmp(text.data(), before.data(), len + 1) == 0);
  return 0;
}
