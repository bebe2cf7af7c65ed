// GBK text routines: the lead-byte walk that every GBK-aware routine of the server steps with,
// search, cutting and bounded copying, case changes, replacing and placeholder filling,
// trimming, the SQL literal form, the clean-up of received text and the SMS length measure.
//
// Public interface. All text is GBK (code page 936) in zero-terminated byte arrays owned by the
// caller. A byte of 0x80 or above is a lead byte: it and the byte after it, whatever that byte is
// (0x5C, a backslash, included), form one character. A lead byte directly before the
// terminating zero (a lone lead byte: a character cut after its first byte) counts as one
// character and ends the walk; no routine reads past the terminator. Every routine is a pure
// function on buffers the caller owns; none keeps state or throws, none allocates unless it says
// so, and all may be called from any thread at the same time. Sizes count bytes and include the
// terminating zero.
#pragma once

#include <cstddef>

// ---- The lead-byte walk ---------------------------------------------------------------------

// True for a lead byte (0x80 to 0xFF).
constexpr bool IsGbkLead(char c) {
  return static_cast<unsigned char>(c) >= 0x80;
}
constexpr bool IsGbkLead(unsigned char c) {
  return c >= 0x80;
}

// The bytes of the character at `p`, which must not be the terminator: 2 for a lead byte and
// its trail byte, 1 for a single-byte character and for a lone lead byte.
constexpr std::size_t GbkCharBytes(const char* p) {
  return (IsGbkLead(p[0]) && p[1] != '\0') ? 2 : 1;
}

// The same in a span that ends at `end` instead of a terminator (p < end): a lead byte at
// end - 1 is lone.
constexpr std::size_t GbkCharBytes(const char* p, const char* end) {
  return (IsGbkLead(p[0]) && p + 1 < end) ? 2 : 1;
}

// True when `p`, a character start reached by the walk, is a lone lead byte: a lead byte
// directly before the terminator. (A trail byte of 0x80 or above before the terminator looks
// the same, so this tells nothing at a position the walk did not reach.)
constexpr bool IsLoneGbkLead(const char* p) {
  return IsGbkLead(p[0]) && p[1] == '\0';
}

// ---- Search ---------------------------------------------------------------------------------

// Finds `needle` in `text` without regard to the case of ASCII letters. Only character starts
// are tried (two bytes at a lead byte), so a match never begins on a trail byte; a two-byte
// character matches only the same two bytes. An empty needle matches at the start; a needle of
// 512 bytes or more is never found. A null text or needle gives nullptr. Returns the first
// match or nullptr.
const char* FindNoCase(const char* text, const char* needle);
inline char* FindNoCase(char* text, const char* needle) {
  return const_cast<char*>(FindNoCase(static_cast<const char*>(text), needle));
}

// Finds `needle` in `text` exactly. A needle of exactly two bytes whose first is a lead byte (one
// GBK character) is matched only at character starts; any other needle byte by byte, as strstr.
// An empty needle matches at the start; a null text or needle gives nullptr. Returns the first
// match or nullptr.
const char* FindText(const char* text, const char* needle);
inline char* FindText(char* text, const char* needle) {
  return const_cast<char*>(FindText(static_cast<const char*>(text), needle));
}

// The first occurrence of `needle` in `text` that begins at the first byte of a character (a
// match never begins at the trail byte of a two-byte character), or nullptr. An empty needle
// matches at the start. Neither may be null.
const char* FindGbkText(const char* text, const char* needle);

// The first occurrence of the single-byte character `c` (below 0x80) in `text`, never matched
// inside a two-byte character, or nullptr.
const char* FindSingleByteChar(const char* text, char c);
inline char* FindSingleByteChar(char* text, char c) {
  return const_cast<char*>(FindSingleByteChar(static_cast<const char*>(text), c));
}

// Returns the first ASCII digit of `text`, stepping over two-byte characters, or nullptr (also
// for a null text).
const char* FindFirstDigit(const char* text);
inline char* FindFirstDigit(char* text) {
  return const_cast<char*>(FindFirstDigit(static_cast<const char*>(text)));
}

// ---- Cutting and bounded copying ------------------------------------------------------------

// The length of the longest start of `text` of at most `max_bytes` bytes that does not split a
// two-byte character: a cut that would fall between a lead byte and its trail byte falls one
// byte earlier instead. A lone lead byte at the end is kept when it fits.
std::size_t GbkCutLength(const char* text, std::size_t max_bytes);

// As GbkCutLength, but a lone lead byte at the end of `text` is left out too: the start holds
// whole characters only.
std::size_t GbkWholeCutLength(const char* text, std::size_t max_bytes);

// Copies the start of `text` cut as GbkCutLength(text, max_bytes) into `out` (capacity
// `out_size`), cutting further (again at a character boundary) when `out` is smaller. Returns
// the bytes copied; an `out_size` of 0 copies nothing.
std::size_t GbkCopyCut(char* out, std::size_t out_size, const char* text, std::size_t max_bytes);

// ---- Case -----------------------------------------------------------------------------------

// Upper-cases (lower-cases) the ASCII letters of `text` in place, stepping over two-byte
// characters, whose trail bytes are never changed.
void UpperAscii(char* text);
void LowerAscii(char* text);

// ---- Replacing and placeholders -------------------------------------------------------------

// Replaces every occurrence of `needle` (found as FindText finds it, left to right, without
// overlap) by `replacement`, in `text`, whose buffer holds `capacity` bytes including the
// terminating zero. Scanning resumes after each inserted replacement, so a replacement that
// contains the needle is not replaced again. An empty needle changes nothing; an empty or null
// replacement removes the needle (RemoveAll). Returns `text`. When the result would not fit the
// capacity, nothing is replaced, the text stays as it was and nullptr is returned; nullptr is
// also returned for a null text and when the work copy cannot be allocated. A longer replacement
// rebuilds the text from a copy: on the stack for texts below 256 bytes, else on the heap.
char* ReplaceAll(char* text, std::size_t capacity, const char* needle, const char* replacement);

// Removes every occurrence of `needle` from `text` (left to right, without overlap, found as
// FindText finds it), closing the gaps. Returns `text`.
char* RemoveAll(char* text, const char* needle);

// Replaces every occurrence of `placeholder` in `text` (a buffer of `capacity` bytes) by
// `value`. The search runs from the start, matches only at character starts, and goes on right
// after each inserted value, so a value is never searched again for the same placeholder (it
// is for placeholders filled later). An empty value removes the placeholder. Returns false,
// leaving `text` unchanged, when the result would not fit `capacity`; true otherwise (also
// when there is nothing to replace). Never allocates.
bool FillPlaceholder(char* text, std::size_t capacity, const char* placeholder, const char* value);

// ---- Digits and blanks ----------------------------------------------------------------------

// True when every byte is "0"-"9"; an empty text counts as all digits, a null text does not.
bool IsAllDigits(const char* text);

// Removes leading, then trailing bytes with codes 1 to 32, in place; the trail byte of a
// two-byte character is never removed. Returns `text` (a null text stays null).
char* TrimBlanks(char* text);

// ---- SQL literals ---------------------------------------------------------------------------

// The form in which a text enters a SQL string literal: white space (space, tab, LF, VT, FF,
// CR) removed at the end, walking whole characters so that a trail byte is never taken for
// white space, then at the start; then every single-quote byte doubled, whatever byte precedes
// it (a lone lead byte never swallows a quote). Backslashes are ordinary characters (the
// databases use standard string literals) and stay as they are. Writes the result into `out`
// (capacity `out_size`); returns false with `out` emptied (when it has room for the
// terminator) when the result does not fit. Never cuts.
bool SqlQuote(const char* in, char* out, std::size_t out_size);
template <std::size_t N>
bool SqlQuote(const char* in, char (&out)[N]) {
  return SqlQuote(in, out, N);
}

// The value a text stands for when it is bound to a statement parameter instead of written as
// a literal: trimmed as SqlQuote trims it, its quotes left single (what a literal made by
// SqlQuote stores). Writes it into `out` (capacity `out_size`), which may be `in` itself;
// returns false with `out` emptied (when it has room for the terminator) when it does not fit.
bool SqlBoundValue(const char* in, char* out, std::size_t out_size);
template <std::size_t N>
bool SqlBoundValue(const char* in, char (&out)[N]) {
  return SqlBoundValue(in, out, N);
}

// ---- Received text --------------------------------------------------------------------------

// Cleans a received text in place: removes "<!--...-->" comments (an unclosed "<!--" stays);
// removes CR, LF and spaces at the start, then at the end; replaces each tag "<...>" by one
// space (a "<" without a later ">" stays); replaces each "&nbsp;" by one space; deletes every
// CR, LF and tab; and shortens a run of white space that starts with a space to one space.
void CleanMessageText(char* text);

// ---- SMS measure ----------------------------------------------------------------------------

// The SMS length measure of `text`: its length in bytes plus 5, less 1 for each two-byte
// character and each carriage return. Stores it in `*measure` (when given) and returns the
// number of 60-character segments, the measure divided by 60 and rounded up (120 gives 2, 121
// gives 3).
int CountSmsSegments(const char* text, int* measure = nullptr);
