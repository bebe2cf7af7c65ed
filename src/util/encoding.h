// Character-set conversion and escaping: GBK (code page 936), UTF-16 and UTF-8, HTML-style
// character references, the two marked UTF-16 forms that carry wide text through GBK-only fields,
// Base64 and URL form encoding.
//
// Public interface. All text inside the service is GBK; these conversions are used where text
// leaves or enters through an HTTP SMS interface. Every function is a pure function on buffers
// the caller owns: it keeps no state between calls, throws nothing, and may be called from any
// thread at the same time. Every function first makes its output an empty string (when the
// output has room for at least the terminating zero), so an output a failure leaves untouched
// reads as empty. No function writes past the capacity it is given.
//
// Wide text is a zero-terminated sequence of 16-bit UTF-16 code units (char16_t). Code page 936
// comes from glibc iconv ("CP936"), read once per process into lookup tables; "?" is the default
// character towards GBK. Unless a comment says otherwise, a size counts bytes (or units) and
// includes the terminating zero.
#pragma once

#include <cstddef>
#include <string>

// Converts GBK text to UTF-8 into `out` (capacity `size`), decoding character references on the
// way (see DecodeCharRefs): GBK -> UTF-16 -> DecodeCharRefs -> UTF-8. When the UTF-8 form is
// longer than size - 1 bytes it is cut after the last whole character that fits; a character is
// never split. A GBK byte or pair that code page 936 does not map becomes "?". Returns the bytes
// written (without the zero); 0 with an empty output when GBK is unavailable or `size` is 0.
// Texts below 1024 bytes are converted without heap allocation.
std::size_t GbkToUtf8(const char* gbk, char* out, std::size_t size);

// Converts UTF-8 text to GBK in place. An empty or ASCII-only text is left untouched, and so is
// a text that is not well-formed UTF-8 (overlong forms, encoded surrogates and cut sequences
// count as malformed). Characters without a GBK code become "?". The GBK form is never longer
// than the UTF-8 form, so it always fits. Returns true when the text was converted. Texts below
// 1024 bytes are converted without heap allocation.
bool Utf8ToGbk(char* text);

// Converts `text` in code page `code_page` to wide text in `out` (room for `out_units` units,
// zero included). 936 is GBK, 65001 is UTF-8 (malformed sequences become U+FFFD, one per bad
// byte), 20932 and 51932 are EUC-JP; any other number is passed to iconv as "CP<number>".
// For 936 and 65001 a text longer than the output is cut. Returns the units written, or -1 when
// the code page is unavailable or, for the iconv code pages, when the text is malformed for it or
// does not fit the output; `out` is then empty.
long CodePageToWide(const char* text, int code_page, char16_t* out, std::size_t out_units);

// Converts wide text to UTF-8 into `out` (capacity `size`). A well-formed surrogate pair becomes
// one four-byte sequence, a lone surrogate U+FFFD, so the result is always valid UTF-8. A text
// that does not fit is cut after the last whole character that fits. Returns the bytes written.
std::size_t WideToUtf8(const char16_t* wide, char* out, std::size_t size);

// Replaces character references in wide text, in place (the text only shrinks).
//  - Numeric references, one left-to-right pass: "&#x" with exactly two or four hex digits and a
//    required ";" (value above 0); "&#" with a decimal value of 10 to 65535, where the number of
//    digits consumed follows from the value (2 below 100, 3 below 1000, 4 below 10000, else 5),
//    so "&#0065;" gives "A65;"; one ";" directly after those digits is consumed too.
//  - Named references: the 252 of HTML 4.01 plus "&apos;", case-sensitive, applied as if name by
//    name in the order "&quot;", "&amp;", "&apos;", "&lt;", "&gt;", then all others. So
//    "&amp;quot;" ends as "&quot;" but "&amp;lt;" ends as "<".
// A replaced reference is not scanned again. Does nothing for a null text.
void DecodeCharRefs(char16_t* wide);

// Decodes a marked UTF-16 form of GBK text into `out` (room for `out_units` units, zero
// included):
//  - Base64-marked: "?B?" and the Base64 of the UTF-16LE bytes; the text's length leaves
//    remainder 3 when divided by 4 and every character after the prefix is between "+" and "z".
//    "?B?" alone is the empty string.
//  - Hex-marked: "x" and four digits "0"-"9"/"A"-"F" per unit, low byte first; at least one unit
//    ("x" alone is ordinary text).
// Returns the units written (0 for a marked empty string), or -1 when the text is in neither
// form, does not decode or does not fit; `out` is then empty.
long DecodeMarkedText(const char* text, char16_t* out, std::size_t out_units);

// Writes wide text as GBK into `out`, which must have room for `budget` bytes plus the
// terminating zero. ASCII units take one byte. With `gbk` on, a unit that code page 936 maps to
// a two-byte character takes those two bytes; every other unit (all non-ASCII units with `gbk`
// off, and the euro sign, which code page 936 maps to a single byte) is written as "&#<decimal>;".
// Stops at the first unit that no longer fits the budget. Returns the bytes written.
std::size_t WideToGbkWithRefs(const char16_t* wide, char* out, std::size_t budget, bool gbk);

// Writes wide text into a GBK field of at most `max_len` bytes; `out` must have room for
// max_len + 1 bytes. The GBK form with references (WideToGbkWithRefs, at most 1023 bytes) when
// it fits; otherwise "?B?" and the Base64 of the UTF-16LE bytes when that fits; otherwise empty.
// Returns the bytes written.
std::size_t WideToGbkOrMarked(const char16_t* wide, char* out, std::size_t max_len);

// True when the text is well-formed UTF-8 with at least one multi-byte sequence (lead bytes with
// 2 to 6 leading one bits, each followed by that many minus one bytes 10xxxxxx). A leading
// EF BB BF is skipped when more follows. ASCII-only, empty and null texts give false.
bool IsMultibyteUtf8(const char* text);

// Base64 (RFC 4648 alphabet, "=" padding) of `count` bytes into `out` (capacity `size`). With
// `line_groups` above 0, CR LF follows every that many four-character groups except at the end.
// Returns 0, or -2 when `size` is smaller than the encoded length (nothing is written then but
// an empty string). The output is zero-terminated when `size` exceeds the encoded length.
int Base64Encode(const void* bytes, std::size_t count, char* out, std::size_t size,
                 int line_groups);

// Decodes Base64 `text` of `length` bytes into `out` (capacity `out_size`, room for the decoded
// bytes plus a terminating zero) and stores the byte count in `*count`. Before decoding, CR, LF,
// space and tab are removed; then each "\u00" followed by two hex digits whose first is 0-7 is
// replaced by that byte; then a leading "+ " is skipped. Groups of four: the first two must be
// alphabet characters, the third and fourth alphabet or "="; "=" third gives one byte, "=" fourth
// two. A trailing group of fewer than four characters is ignored. Returns 0; -1 when the prepared
// text is empty or holds any other character; -2 when `out` is too small. On failure `*count`
// is 0 and `out` is empty. Does not allocate for texts below 4096 bytes.
int Base64Decode(const char* text, std::size_t length, unsigned char* out, std::size_t out_size,
                 std::size_t* count);

// URL form encoding of GBK or UTF-8 text into `out` (capacity `size`). When `size` is below twice
// the text's length the output stays empty. Otherwise "0"-"9", "A"-"Z", "a"-"z", "*", "-", "."
// and "_" are copied, a space becomes "+", every other byte "%XX" (upper-case hex); encoding
// stops once the output position is less than five bytes before the end of the buffer, so a long
// text is cut without notice, possibly between the bytes of a character. Returns the bytes
// written.
std::size_t UrlFormEncode(const char* text, char* out, std::size_t size);

// Converts all of `in` from the iconv character set `from` to `to` (glibc names such as "UTF-8",
// "UTF-16LE", "CP936"; a byte-order mark is neither added nor removed) into `*out`, which may
// hold zero bytes (UTF-16) and is sized to the result (this one allocates). Returns false, with
// `*out` empty, when a character set is unknown, `in` is malformed or cut for `from`, or holds
// a character `to` lacks; nothing is replaced by "?".
bool ConvertCharset(const std::string& in, const char* to, const char* from, std::string* out);
