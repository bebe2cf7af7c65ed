// DecodeCharRefs on wide text made of the input's byte pairs, and on the bytes taken as ASCII
// units (where references are much more likely).
#include "fuzz_input.h"
#include "util/encoding.h"

namespace {

void Check(std::vector<char16_t>& wide) {
  std::size_t before = 0;
  while (wide[before] != 0) ++before;
  DecodeCharRefs(wide.data());
  std::size_t after = 0;
  while (wide[after] != 0) ++after;
  FUZZ_CHECK(after <= before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<char16_t> pairs;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    pairs.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  }
  pairs.push_back(0);
  Check(pairs);

  std::vector<char16_t> bytes(data, data + size);
  bytes.push_back(0);
  Check(bytes);
  return 0;
}
