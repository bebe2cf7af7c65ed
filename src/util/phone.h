// Phone numbers: splitting a recipient's number into its prefix and subscriber digits, and the
// class the notice jobs and the inbound services sort recipients by.
//
// Public interface. The number is GBK text in a zero-terminated array owned by the caller (a
// two-byte character is stepped over whole, as util/gbktext.h walks). Pure functions: no state,
// no allocation, no exceptions, safe from any thread.
#pragma once

#include <cstddef>

// Room for the subscriber digits ParsePhoneNumber writes.
inline constexpr std::size_t kPhoneDigitsSize = 20;

// Splits a phone number into an optional prefix and its subscriber digits. Works on the first
// 63 bytes of `text`. `digits` (a field of kPhoneDigitsSize bytes) receives at most 14 digits,
// zero-terminated. Returns 86 for a mainland mobile number (no prefix, 11 digits beginning with
// 1), the prefix (1 to 9999) when one was given, -1 when there was none (or a sign or
// parenthesis is followed by no digit), 0 for a prefix outside 1 to 9999, and -2 when the
// subscriber digits number fewer than 6 or more than 11.
int ParsePhoneNumber(const char* text, char* digits);

// 0 for a mobile number (code 86), 1 for another positive code (a number with an area or
// country prefix), 255 for anything else. The notice jobs skip a recipient above 200.
int ClassifyPhoneNumber(const char* text);
