// JSON for the cloud SMS API: a flat writer that appends one member per call to a text buffer,
// and a search-based reader that finds a member of a reply by its quoted name. Values are GBK
// inside the service and UTF-8 on the wire; the conversions come from encoding.h.
//
// Public interface. Pure functions on caller-owned buffers; no state, no exceptions, safe to call
// from any thread at the same time. Nothing here builds a tree: the caller writes the braces and
// separators with AppendRaw, and a reader lookup takes the first occurrence of the quoted name
// anywhere in the reply, whatever the structure around it.
//
// Escapes. The writer writes eight characters as "\u00" and two upper-case hex digits: double
// quote, backslash, slash, backspace, form feed, line feed, carriage return and tab. The reader
// accepts the JSON escapes of these, "\u00XX" below 0x80 and "\uXXXX" in general.
#pragma once

#include <cstddef>

// ---- Writer ---------------------------------------------------------------------------------
//
// Every writer function takes `cursor`, the position of the text's terminating zero in a buffer
// whose end (one past its last byte) is `end`, appends at the cursor and returns the new
// position of the terminating zero. The buffer's capacity is always respected: an append that
// would not fit whole (with its terminating zero) writes nothing, leaves the text as it was and
// returns nullptr. A nullptr cursor is passed through, so a sequence of appends can be chained
// and checked once at the end:
//
//   char body[4096];
//   body[0] = 0;
//   char* p = AppendRaw(body, body + sizeof body, "{");
//   p = AppendStringMember(p, body + sizeof body, "msg", text, true);
//   ...
//   if (p == nullptr) { /* the request did not fit: do not send it */ }

// Appends `text` unchanged (braces, a comma, or a quoted member name with its colon). A null or
// empty text appends nothing.
char* AppendRaw(char* cursor, const char* end, const char* text);

// Appends "key":"value" and, with `comma`, a ",". The value is GBK text in `code_page` (936 in
// this system; 20932 is read as 51932) and is written as UTF-8 with the eight escapes:
//  - a value in one of the marked UTF-16 forms (see DecodeMarkedText) is taken as that UTF-16
//    string, without reference decoding;
//  - otherwise it is converted from its code page and character references are decoded
//    (DecodeCharRefs), so "&lt;" is written as "<"; a value whose conversion fails is written
//    as "".
// An empty value gives "", a null value the word null without quotes. With `fold_line_breaks`,
// a carriage return is dropped and a line feed becomes one space. The key is written as given.
// Values below 1024 bytes are encoded without heap allocation.
char* AppendStringMember(char* cursor, const char* end, const char* key, const char* value,
                         bool comma, int code_page = 936, bool fold_line_breaks = false);

// Appends "key":number (printf "%d") and, with `comma`, a ",".
char* AppendIntMember(char* cursor, const char* end, const char* key, int number, bool comma);

// ---- Reader ---------------------------------------------------------------------------------

// Finds member `key` (at most 61 bytes; a longer key is never found) in the zero-terminated
// UTF-8 `reply` and writes its value as GBK text into `out`, which has room for `size` bytes
// plus the terminating zero. Returns `out`. The first occurrence of "key" anywhere in the reply
// is the member; it must be followed by ":" (white space and "%20" around the colon are
// skipped), otherwise the member counts as not found. A string value is decoded (escapes, then
// UTF-8 or "\u" escapes to GBK); "null" and a missing member give an empty text; any other value
// is copied up to the next white space, ",", "]" or "}". Values are cut to `size` bytes without
// splitting a two-byte character. In `wide` mode a string whose GBK form does not fit, or that
// holds characters GBK lacks, is written as references or in the Base64-marked form
// (WideToGbkOrMarked). Never fails; uses no heap for string values below 4096 bytes.
char* GetMemberText(const char* key, const char* reply, char* out, std::size_t size, bool wide);

// Reads member `key` as GetMemberText does (at most 63 bytes, wide mode) and returns `def` when
// that is empty, otherwise its decimal value as atoi reads it: leading white space, an optional
// sign, digits; a text that does not start with a number gives 0. A value beyond the range of
// int is clamped to INT_MIN or INT_MAX. Uses no heap.
int GetMemberInt(const char* key, const char* reply, int def);
