// GbkToUtf8 into outputs of every size: the result fits and is valid UTF-8.
#include <cstring>

#include "fuzz_input.h"
#include "util/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input::Reader in(data, size);
  std::size_t out_size = static_cast<std::size_t>(in.Byte()) * 4;
  std::vector<char> text = in.Rest();

  std::vector<char> out(out_size == 0 ? 1 : out_size);
  std::size_t n = GbkToUtf8(text.data(), out.data(), out_size);
  if (out_size == 0) return 0;
  FUZZ_CHECK(n < out_size);
  FUZZ_CHECK(std::strlen(out.data()) == n);
  // Valid UTF-8: converting back to UTF-16 strictly must succeed (Utf8ToGbk would leave a
  // malformed text unchanged, so check through a copy).
  std::vector<char> copy(out.begin(), out.begin() + static_cast<long>(n) + 1);
  bool ascii = true;
  for (std::size_t i = 0; i < n; ++i) ascii = ascii && static_cast<unsigned char>(copy[i]) < 0x80;
  if (!ascii) FUZZ_CHECK(Utf8ToGbk(copy.data()));
  return 0;
}
