// Cutting, the SQL literal form, the SMS measure and the phone-number parse on any bytes: a cut
// ends on a character boundary within its limit, a quoted literal fits its buffer and doubles
// every quote, the parse leaves terminated digits.
#include <cstring>

#include "fuzz_input.h"
#include "util/gbktext.h"
#include "util/phone.h"

namespace {

bool IsCharacterBoundary(const char* text, std::size_t at) {
  std::size_t i = 0;
  while (i < at && text[i] != 0) i += GbkCharBytes(text + i);
  return i == at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input::Reader in(data, size);
  const std::size_t max = in.Byte();
  const std::size_t out_size = in.Byte();
  std::vector<char> text = in.Rest();
  const char* t = text.data();
  const std::size_t len = std::strlen(t);

  const std::size_t cut = GbkCutLength(t, max);
  FUZZ_CHECK(cut <= max && cut <= len && IsCharacterBoundary(t, cut));
  const std::size_t whole = GbkWholeCutLength(t, max);
  FUZZ_CHECK(whole <= cut && cut - whole <= 1 && IsCharacterBoundary(t, whole));
  std::vector<char> copy(out_size);
  const std::size_t copied = GbkCopyCut(copy.data(), out_size, t, max);
  FUZZ_CHECK(copied <= cut && (out_size == 0 || copy[copied] == 0));

  std::vector<char> quoted(out_size);
  if (SqlQuote(t, quoted.data(), out_size)) {
    const char* q = quoted.data();
    for (const char* p = std::strchr(q, '\''); p != nullptr; p = std::strchr(p + 2, '\'')) {
      FUZZ_CHECK(p[1] == '\'');
    }
  }

  int measure = 0;
  const int segments = CountSmsSegments(t, &measure);
  FUZZ_CHECK(measure >= 5 && measure <= static_cast<int>(len) + 5 && segments >= 1);

  char digits[kPhoneDigitsSize];
  (void)ParsePhoneNumber(t, digits);
  FUZZ_CHECK(std::strlen(digits) <= 14);
  (void)ClassifyPhoneNumber(t);
  return 0;
}
