// Text rules of the inbound SMS services: full-width normalisation, the waybill-number test,
// the received time of a gateway answer, the sign-off keywords and the phone-order command
// grammar.
//
// Public interface (used by InboundServices and its tests). Every function is a pure function
// on buffers the caller owns: no state, no allocation, no exceptions; any thread may call.
// Text is GBK: a byte of 0x80 or above starts a two-byte character and every walk here steps
// over both bytes (a lead byte directly before the terminator ends the walk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Converts, in place and left to right, the full-width forms that handsets send for ASCII
// symbols: 0xA3 0xA4 (full-width yen sign) becomes a backslash, any other 0xA3 xx with xx in
// 0xA1..0xFE becomes the single byte xx - 0x80; in the 0xA1 row the ideographic space, tilde,
// the four quotation marks and the dollar sign become " ", "~", "`", "'", '"', '"' and "$".
// Every other character stays (so no conversion can produce a control character or a zero
// byte). The text shrinks by one byte per converted character.
void NormalizeFullWidth(char* text);

// 1 when `text` is 4 to 30 bytes of ASCII letters, digits, "-" and "_"; otherwise 0.
int IsWaybillNumber(const char* text);

// Replaces, in place, every byte that cannot be part of a well-formed GBK character by "?": a
// lead byte (0x81..0xFE) not followed by a trail byte (0x40..0xFE except 0x7F), and the bytes
// 0x80 and 0xFF. Well-formed text is left exactly as it is. Inbound texts pass through this
// before they are recorded, so that no database or driver can read a quote or a terminator
// as the second byte of a broken character, and a broken character does not make the whole
// record fail. Returns the number of bytes replaced.
int ReplaceMalformedGbk(char* text);

// Replaces, in place, every well-formed two-byte character that code page 936 does not map
// (the user-defined areas, e.g. 0xAA 0xA1, and the unassigned places) by one "?", so that a
// database with a code-page-936 text column or a GBK client character set takes the text. Run
// after ReplaceMalformedGbk; other bytes are left as they are (nothing is changed when the
// platform has no code page 936). Returns the number of characters replaced.
int ReplaceUnmappedGbk(char* text);

// Reads the received time of a message-carrying SMS_TRANS_RESP: the field of `size` bytes
// (at most 20 are looked at; a missing terminator is tolerated) holds year, month, day, hour,
// minute and second as decimal numbers starting at characters 0, 5, 8, 11, 14 and 17, each
// read as far as its digits go. Stores the local time in `*out` and returns true when the
// six numbers form a valid date and time (year 1900..9999); false otherwise.
bool ParseReceivedTime(const char* field, std::size_t size, std::time_t* out);

// The shipment state that a sign-off word stands for: 6, 7, 8, 10, 9, 9 for the exception
// keywords 地址错误, 快件丢失, 退件, 销毁, 异常, 其它异常 (compared whole and exactly, in
// that order), 3 (signed for, the word is the signer) for anything else.
int SignOffState(const char* word);

// A parsed courier command on a telephone order (the text after ",").
struct PhoneCommand {
  bool by_waybill = false;        // "*waybill" names the order; otherwise "#digits"
  std::int64_t short_number = 0;  // the digits after "#" (at most 9 of them)
  bool has_waybill = false;
  char waybill[31] = {};  // 4..30 bytes, as typed
  bool has_word = false;
  char word[31] = {};  // the result word, 1..30 bytes
  bool has_memo = false;
  const char* memo = nullptr;  // the rest of the text after "@" (points into the input)

  // True when a result word is present and is neither exactly "0" nor exactly "1": the order
  // is then signed for, with the word as the signer's name.
  bool signs() const;
  // The column of sys_phone_rec that must name the sender: "cbearer" for an order named by
  // waybill or one that is signed, "cref" otherwise.
  const char* courier_column() const;
};

// Parses the text after "," by the command grammar: "#" digits ["*" waybill] or "*" waybill,
// then ["=" word], then ["@" memo]. Markers are single-byte characters, never matched inside
// a two-byte character. Returns false (and `*cmd` is not to be used) when the text starts with
// neither "#" nor "*", when "#" is not followed by a digit or by more than 9 digits, when an
// order named by waybill has a waybill of bad length, or when the command is not accepted (by
// waybill: no result word and no memo; by short number: no waybill, word or memo). `*cmd`
// points into `rest`, which must outlive it.
bool ParsePhoneCommand(const char* rest, PhoneCommand* cmd);
