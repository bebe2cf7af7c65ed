// Code page tables, UTF-8/UTF-16 primitives and the iconv wrapper shared by the encoding and
// JSON components.
//
// Internal header of src/util: callers outside src/util use encoding.h. The code page 936 (GBK)
// mapping is read once per process from glibc iconv ("CP936") into two lookup tables; every
// conversion between GBK and UTF-16 in this library goes through them, so a conversion needs no
// iconv descriptor, no heap and no lock. All functions are safe to call from any thread.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace kodra_util {

// A work area of `n` elements: inside the object when n <= N, otherwise on the heap (nothrow).
// data() is null when the heap allocation failed; callers treat that as a failed conversion.
template <typename T, std::size_t N>
class WorkArea {
 public:
  explicit WorkArea(std::size_t n) : data_(local_) {
    if (n > N) {
      heap_.reset(new (std::nothrow) T[n]);
      data_ = heap_.get();
    }
  }
  WorkArea(const WorkArea&) = delete;
  WorkArea& operator=(const WorkArea&) = delete;
  T* data() { return data_; }

 private:
  T local_[N];
  std::unique_ptr<T[]> heap_;
  T* data_;
};

// The GBK tables, built on first use. Returns false when the platform has no CP936 converter;
// every GBK conversion then counts as failed.
bool GbkAvailable();

// The UTF-16 unit of GBK byte `c` (below 0x80: the byte itself; 0x80: the euro sign), or 0
// when code page 936 gives `c` no single-byte meaning.
char16_t GbkSingleToUnit(unsigned char c);
// The UTF-16 unit of the two-byte GBK character `lead`,`trail`, or 0 when it has none.
char16_t GbkPairToUnit(unsigned char lead, unsigned char trail);
// The GBK code of `unit`: below 0x100 a single byte (ASCII, or 0x80 for the euro sign), from
// 0x8140 up a two-byte character (lead byte in the high half), 0 when code page 936 lacks it.
std::uint16_t UnitToGbk(char16_t unit);

// Decodes `len` bytes of GBK into `out` (room for `cap` units, terminating zero included).
// A byte or pair that code page 936 does not map becomes "?"; decoding stops when `out` is
// full. Returns the number of units written (without the zero), or -1 when GBK is unavailable
// or `cap` is 0.
long GbkToUnits(const char* gbk, std::size_t len, char16_t* out, std::size_t cap);

// Writes wide text as GBK into `out` (room for `max_len` bytes plus the terminating zero).
// Characters without a GBK code become "?" (a well-formed surrogate pair is one character);
// a character that does not fit whole ends the output. Returns the bytes written.
std::size_t UnitsToGbk(const char16_t* wide, char* out, std::size_t max_len);

// Strict UTF-8 to UTF-16. Overlong forms, encoded surrogates, values above U+10FFFF and cut
// sequences make it fail. When `strict` is false each bad byte becomes U+FFFD instead. Writes at
// most `cap` units including the terminating zero; returns the units written, or -1 on failure
// (strict mode) or when `cap` is 0.
long Utf8ToUnits(const char* utf8, std::size_t len, char16_t* out, std::size_t cap, bool strict);

// Encodes one character of wide text starting at `w` as UTF-8 into `buf` (4 bytes). A
// well-formed surrogate pair is one character; a lone surrogate becomes U+FFFD. Sets
// `*consumed` to the units used (1 or 2) and returns the byte count (1 to 4).
int EncodeUtf8Char(const char16_t* w, unsigned char buf[4], int* consumed);

// The one iconv wrapper of the server: owns one descriptor (closed by the destructor) and
// converts whole texts with it. Every conversion through iconv, here and in encoding.h, uses it.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  // False when iconv knows either character set not.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of the `len` bytes at `in` into `out` (room for `cap` bytes; no terminating
  // zero), from the initial shift state and back to it. Returns the output bytes, or -1 on any
  // error: a descriptor that is not ok, input malformed or cut for the source character set, a
  // character the target lacks, or too little room.
  long Convert(const char* in, std::size_t len, char* out, std::size_t cap) {
    if (!ok()) return -1;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in);
    char* dst = out;
    std::size_t left = len, room = cap;
    if (iconv(cd_, &src, &left, &dst, &room) == static_cast<std::size_t>(-1)) return -1;
    if (iconv(cd_, nullptr, nullptr, &dst, &room) == static_cast<std::size_t>(-1)) return -1;
    return static_cast<long>(dst - out);
  }

 private:
  iconv_t cd_;
};

inline int HexValue(unsigned c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

std::size_t WideLength(const char16_t* w);

// Converts `len` bytes in the iconv character set `charset` to UTF-16 (room for `cap` units,
// terminating zero included). Returns the units written, or -1 when the character set is unknown,
// the input is malformed or `out` is too small; `out` is then empty.
long IconvToUnits(const char* charset, const char* in, std::size_t len, char16_t* out,
                  std::size_t cap);

}  // namespace kodra_util
