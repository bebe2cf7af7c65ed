// GBK-aware text scanning helpers: substring search with and without regard to case, the first
// digit of a text, replacing and removing every occurrence of a text, the digits-only test and
// trimming of blanks.
//
// Public interface. Functions on zero-terminated GBK text owned by the caller (a byte of 0x80 or
// above is a lead byte, followed by its trail byte); no state, no exceptions, safe to call from
// any thread. A null text or needle gives nullptr (searches) or leaves the text unchanged.
#pragma once

#include <cstddef>

// Finds `needle` in `text` without regard to the case of ASCII letters. Only character starts
// are tried (two bytes at a lead byte), so a match never begins on a trail byte; a two-byte
// character matches only the same two bytes. An empty needle matches at the start; a needle of
// 512 bytes or more is never found. Returns the first match or nullptr.
const char* FindNoCase(const char* text, const char* needle);
inline char* FindNoCase(char* text, const char* needle) {
  return const_cast<char*>(FindNoCase(static_cast<const char*>(text), needle));
}

// Finds `needle` in `text` exactly. A needle of exactly two bytes whose first is a lead byte (one
// GBK character) is matched only at character starts; any other needle byte by byte, as strstr.
// An empty needle matches at the start. Returns the first match or nullptr.
const char* FindText(const char* text, const char* needle);
inline char* FindText(char* text, const char* needle) {
  return const_cast<char*>(FindText(static_cast<const char*>(text), needle));
}

// Returns the first ASCII digit of `text`, stepping over two-byte characters, or nullptr.
const char* FindFirstDigit(const char* text);
inline char* FindFirstDigit(char* text) {
  return const_cast<char*>(FindFirstDigit(static_cast<const char*>(text)));
}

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

// True when every byte is "0"-"9"; an empty text counts as all digits, a null text does not.
bool IsAllDigits(const char* text);

// Removes leading, then trailing bytes with codes 1 to 32, in place; the trail byte of a
// two-byte character is never removed. Returns `text`.
char* TrimBlanks(char* text);
