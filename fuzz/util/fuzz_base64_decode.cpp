// Base64Decode into outputs of every size; decoded bytes encode and decode back unchanged.
#include <cstring>

#include "fuzz_input.h"
#include "util/encoding.h"

// The first byte picks an even output size from 0 to 510 and the rest is the text to decode. A
// refused decode ends the run after its count is checked; an accepted one goes through
// Base64Encode and a second decode, which must reproduce the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input::Reader in(data, size);
  std::size_t out_size = static_cast<std::size_t>(in.Byte()) * 2;
  std::vector<char> text = in.Rest();  // may hold zero bytes: the length is passed explicitly
  std::size_t length = text.size() - 1;

  std::vector<unsigned char> out(out_size == 0 ? 1 : out_size);
  // Starts nonzero so that the check after a failed decode proves the count was really set to 0.
  std::size_t count = 99;
  int rc = Base64Decode(text.data(), length, out.data(), out_size, &count);
  FUZZ_CHECK(rc == 0 || rc == -1 || rc == -2);
  if (rc != 0) {
    FUZZ_CHECK(count == 0);
    return 0;
  }
  FUZZ_CHECK(count < out_size && out[count] == 0);

  // Four characters for each started group of three bytes, plus the terminator: count 4 gives 4 *
  // 2 + 1 = 9.
  std::vector<char> encoded(4 * ((count + 2) / 3) + 1);
  FUZZ_CHECK(Base64Encode(out.data(), count, encoded.data(), encoded.size(), 0) == 0);
  if (count == 0) return 0;
  std::vector<unsigned char> back(count + 1);
  std::size_t back_count = 0;
  FUZZ_CHECK(
      Base64Decode(encoded.data(), encoded.size() - 1, back.data(), back.size(), &back_count) == 0);
  FUZZ_CHECK(back_count == count && std::memcmp(back.data(), out.data(), count) == 0);
  return 0;
}
