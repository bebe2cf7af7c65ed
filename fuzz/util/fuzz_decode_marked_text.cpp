// DecodeMarkedText with outputs of every size; what WideToGbkOrMarked marks decodes back.
#include <cstring>

#include "fuzz_input.h"
#include "util/encoding.h"

// Two leading bytes set the limits, the output units of the first decode and the byte limit of the
// marked form; the rest is the text. The decoded text is then fed to WideToGbkOrMarked, and where
// the marked form was needed, it is decoded again and compared.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input::Reader in(data, size);
  std::size_t units = in.Byte();
  std::size_t max_len = in.Byte();
  std::vector<char> text = in.Rest();

  // Filled with '#' so that a zero found later was written by the decoder.
  std::vector<char16_t> out(units == 0 ? 1 : units, u'#');
  long n = DecodeMarkedText(text.data(), out.data(), units);
  if (units == 0) return 0;
  FUZZ_CHECK(n < static_cast<long>(units));
  if (n < 0) {
    FUZZ_CHECK(out[0] == 0);
    return 0;
  }
  FUZZ_CHECK(out[static_cast<std::size_t>(n)] == 0);

  std::vector<char> marked(max_len + 1);
  std::size_t m = WideToGbkOrMarked(out.data(), marked.data(), max_len);
  FUZZ_CHECK(m <= max_len && std::strlen(marked.data()) == m);
  std::vector<char> gbk(1024);
  // The marked form is expected only when the GBK text with references exceeds max_len; otherwise
  // there is no "?B?" prefix to check.
  bool gbk_fits = WideToGbkWithRefs(out.data(), gbk.data(), 1023, true) <= max_len;
  if (!gbk_fits && m > 0) {
    FUZZ_CHECK(std::memcmp(marked.data(), "?B?", 3) == 0);
    // One unit more than the text, for the terminator.
    std::vector<char16_t> back(static_cast<std::size_t>(n) + 1);
    FUZZ_CHECK(DecodeMarkedText(marked.data(), back.data(), back.size()) == n);
    FUZZ_CHECK(
        std::memcmp(back.data(), out.data(), sizeof(char16_t) * static_cast<std::size_t>(n)) == 0);
  }
  return 0;
}
