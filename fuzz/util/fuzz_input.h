// Helpers for the fuzz targets: turn the fuzzer's bytes into zero-terminated texts in buffers of
// exactly the needed size (so AddressSanitizer sees any overrun), and check invariants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz_input {

// Reads the input front to back.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // The next `n` bytes (fewer at the end) as a zero-terminated text; an inner zero byte ends the
  // text early, as it would for any caller.
  std::vector<char> Text(std::size_t n) {
    if (n > size_ - pos_) n = size_ - pos_;
    std::vector<char> t(data_ + pos_, data_ + pos_ + n);
    t.push_back(0);
    pos_ += n;
    return t;
  }
  std::vector<char> Rest() { return Text(size_ - pos_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

}  // namespace fuzz_input
