// Registry files and scrambled values.
//
// A registry file is parsed into sections of named values, each kept as the text after its
// "=" exactly as the file has it; reading decodes that text into the raw bytes a registry
// read would give. Writing regenerates the whole file in the encoding it was read in (new
// files: UTF-16LE with BOM, as the registry editor exports) and replaces it atomically.
#include "service/registry.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "util/durable_file.h"
#include "util/encoding.h"

namespace {

// LF is not stripped because the lines come from getline, which has removed it already. A string
// of nothing but blanks gives an empty one.
std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// Parses a quoted registry string starting at s[*pos] == '"'; unescapes \\ and \".
bool ParseQuoted(const std::string& s, std::size_t* pos, std::string* out) {
  // On success *pos is just past the closing quote, where ParseValueLine goes on to look for the
  // "=". On failure *pos is unchanged, but *out may hold part of the text.
  if (*pos >= s.size() || s[*pos] != '"') return false;
  out->clear();
  for (std::size_t i = *pos + 1; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      *out += s[++i];
    } else if (s[i] == '"') {
      *pos = i + 1;
      return true;
    } else {
      *out += s[i];
    }
  }
  return false;
}

// The inverse of ParseQuoted: a backslash or quote gets a backslash in front, so a"b is written as
// "a\"b".
std::string EscapeQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Takes two-digit bytes separated by commas or blanks. Empty input is valid and gives no bytes,
// and a trailing comma is accepted; "1,2" fails because a byte needs two digits.
bool ParseHexBytes(const std::string& s, std::string* out) {
  out->clear();
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    if (i >= s.size()) break;
    if (i + 1 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 1]))) {
      return false;
    }
    *out += static_cast<char>(std::strtoul(s.substr(i, 2).c_str(), nullptr, 16));
    i += 2;
    // A byte must be followed by a separator or the end, so "0a0b" is refused instead of being
    // read as two bytes.
    if (i < s.size() && s[i] != ',' && s[i] != ' ' && s[i] != '\t') return false;
  }
  return true;
}

// The text of an export file's bytes: UTF-16LE after its byte-order mark (`*utf16` set), or
// 8-bit text with or without a UTF-8 mark. False when the UTF-16 text does not convert.
bool DecodeExport(const std::string& raw, std::string* text, bool* utf16) {
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF &&
      static_cast<unsigned char>(raw[1]) == 0xFE) {
    *utf16 = true;
    // `*utf16` is what makes Save write UTF-16LE again. In the 8-bit case below, a UTF-8 mark is
    // dropped and Save does not put it back.
    return ConvertCharset(raw.substr(2), "UTF-8", "UTF-16LE", text);
  }
  *utf16 = false;
  *text = raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0 ? raw.substr(3) : raw;
  return true;
}

// The lines of `text` without their CR, a line ending in a backslash joined with the next
// (whose leading blanks are dropped).
std::vector<std::string> LogicalLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string logical;
  std::istringstream ls(text);
  std::string line;
  while (std::getline(ls, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first piece is kept as it stands and later ones are trimmed, so `"v"=hex:01,\` followed
    // by `  02` becomes `"v"=hex:01,02`.
    std::string piece = logical.empty() ? line : Trim(line);
    // A quoted string ends in its closing quote, so an escaped backslash at the end of its text is
    // not taken for a continuation.
    if (!piece.empty() && piece.back() == '\\') {
      piece.pop_back();
      logical += piece;
      continue;
    }
    logical += piece;
    lines.push_back(logical);
    logical.clear();
  }
  // Input that ends in a continued line still yields what was gathered.
  if (!logical.empty()) lines.push_back(logical);
  return lines;
}

// A trimmed value line: `"name"=data` or `@=data` (the default value, empty name). False for
// anything else.
bool ParseValueLine(const std::string& l, std::string* name, std::string* data) {
  std::size_t pos = 0;
  name->clear();
  if (l[0] == '@') {
    pos = 1;
  } else if (!ParseQuoted(l, &pos, name)) {
    return false;
  }
  while (pos < l.size() && (l[pos] == ' ' || l[pos] == '\t')) ++pos;
  // The data after the "=" may be empty; the line is then kept, and ReadRaw returns 13 for that
  // value.
  if (pos >= l.size() || l[pos] != '=') return false;
  *data = Trim(l.substr(pos + 1));
  return true;
}

}  // namespace

bool ParseScrambleMasks(const char* text, ScrambleMasks* masks) {
  unsigned long v[3];
  const char* p = text;
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hexadecimal and leading-0 octal, so "0xA5,0x5A,0x3C" and
    // "165,90,60" mean the same.
    v[i] = std::strtoul(p, &end, 0);
    if (end == p || errno != 0 || v[i] > 255) return false;
    p = end;
    if (i < 2) {
      if (*p != ',') return false;
      ++p;
    }
  }
  // UnscrambleValue widens the second and third header bytes as signed char before the XOR. A mask
  // of 128 or more would set the top bit of the stored byte, and the decoded position or length
  // would come out negative.
  if (*p != '\0' || v[1] > 127 || v[2] > 127) return false;
  masks->step = static_cast<std::uint8_t>(v[0]);
  masks->position = static_cast<std::uint8_t>(v[1]);
  masks->length = static_cast<std::uint8_t>(v[2]);
  return true;
}

// Decodes a value in place. The first three bytes hold the column step S, the key position P and
// the text length N, each XORed with its mask. The key K is at b[P] and the first character is P ^
// K; the others are XORed with K and spread in columns S bytes apart from offset 3. Returns 0, or
// 1, 2 or 3 when the step, length or position is out of range, with the buffer then unchanged. `b`
// must have `length` readable and writable bytes.
int UnscrambleValue(unsigned char* b, int length, const ScrambleMasks& masks) {
  const int L = length;
  const int S = b[0] ^ masks.step;
  const int P = static_cast<signed char>(b[1]) ^ masks.position;
  const int N = static_cast<signed char>(b[2]) ^ masks.length;
  // For 128 bytes the limits are S 3 to 25, N up to 64 and P 5 to 126. The lower bound on S also
  // keeps the column loop moving forward.
  if (S > L / 5 || S < 3) return 1;
  if (N > L / 2) return 2;
  if (P < 5 || P > L - 2) return 3;
  const unsigned char K = b[P];
  const unsigned char first = static_cast<unsigned char>((P & 0xFF) ^ K);
  // For a single character only two bytes are written and the rest of the buffer keeps its old
  // content, so callers must stop at the first NUL.
  if (N == 1) {
    b[0] = first;
    b[1] = 0;
    return 0;
  }
  // The size relies on the check N <= L / 2, which is 64 for the 128-byte values used here.
  unsigned char text[72];
  int count = 0;
  text[count++] = first;
  // b[3] lies before the smallest key position, 5, so a two-character text needs no closing of the
  // gap that the key leaves. An empty text also comes this way: its key equals P, so `first` is 0
  // and the copy at the end stops at once.
  if (N <= 2) {
    text[count++] = b[3] ^ K;
  } else {
    // Takes the key byte out and closes the gap, which restores the column layout that
    // ScrambleValue filled before it inserted the key.
    std::memmove(b + P, b + P + 1, static_cast<std::size_t>(L - 1 - P));
    for (int c = 0; count < N && 3 + c < L; ++c) {
      // With L = 128 and S = 25 the first column is b[3], b[28], b[53], b[78], b[103], and the
      // next one starts at b[4]. The bound keeps the index at or below L - 4.
      for (int off = 0; off < L - 6 - c && count < N; off += S) {
        text[count++] = b[3 + c + off] ^ K;
      }
    }
  }
  // The buffer is cleared only now, because the characters were read out of it above. The text is
  // shorter than L, so the zeros also terminate it.
  std::memset(b, 0, static_cast<std::size_t>(L));
  for (int i = 0; i < count && text[i] != 0; ++i) b[i] = text[i];
  return 0;
}

// The inverse of UnscrambleValue for a block of 128 bytes, which `out` must have room for. Returns
// false, with `out` untouched, when the text is over 64 bytes or the step or position is outside
// the limits that the decoder checks. `seed` affects the filler bytes alone, not the decoded text.
bool ScrambleValue(const char* text, unsigned char* out, int step, int position,
                   const ScrambleMasks& masks, std::uint32_t seed) {
  constexpr int L = 128;
  const int n = static_cast<int>(std::strlen(text));
  if (n > L / 2 || step < 3 || step > L / 5 || position < 5 || position > L - 2) return false;
  // Filler: a small linear congruential sequence, so equal texts need not look alike.
  std::uint32_t x = seed * 2654435761u + 1;
  unsigned char moved[L];
  for (unsigned char& c : moved) {
    x = x * 1103515245u + 12345u;
    // Bits from the middle of x are used because the low bits of such a sequence repeat after
    // short periods.
    c = static_cast<unsigned char>(x >> 16);
  }
  const unsigned char first = n > 0 ? static_cast<unsigned char>(text[0]) : 0;
  // The first character is stored in the key itself: for "A" (0x41) at position 10 the key is 0x0A
  // ^ 0x41 = 0x4B, and the decoder gets 0x0A ^ 0x4B = 0x41 back.
  const unsigned char K = static_cast<unsigned char>((position & 0xFF) ^ first);
  const int N = n == 0 ? 0 : n;
  if (N == 2 || N <= 0) {
    moved[3] = static_cast<unsigned char>((N == 2 ? text[1] : 0) ^ K);
  }
  if (N > 2) {
    int count = 1;
    for (int c = 0; count < N; ++c) {
      // This walk must stay identical to the one in UnscrambleValue, or the characters come back
      // in the wrong order.
      for (int off = 0; off < L - 6 - c && count < N; off += step) {
        moved[3 + c + off] = static_cast<unsigned char>(text[count++]) ^ K;
      }
    }
    // Put the key byte in place, moving the rest one place back.
    std::memmove(moved + position + 1, moved + position,
                 static_cast<std::size_t>(L - 1 - position));
  }
  // For more than two characters this overwrites the duplicate that the move left behind; for
  // shorter texts it replaces a filler byte, since the position is at least 5 and the text uses
  // slot 3 at most.
  moved[position] = K;
  moved[0] = static_cast<unsigned char>(step ^ masks.step);
  moved[1] = static_cast<unsigned char>(position ^ masks.position);
  moved[2] = static_cast<unsigned char>(N ^ masks.length);
  std::memcpy(out, moved, L);
  return true;
}

// Replaces the sections in memory with those of the file. Returns 0, 2 for a missing file, 5 for
// another failure to open it, or 13 when the content is not a registry export; `error_` holds the
// reason.
int RegKey::Load() {
  sections_.clear();
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    int err = errno;
    error_ = "cannot read " + file_ + ": " + std::strerror(err);
    return err == ENOENT ? 2 : 5;  // only a missing file may be created afresh
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text;
  if (!DecodeExport(ss.str(), &text, &utf16_)) {
    error_ = file_ + " is not valid UTF-16 text";
    return 13;
  }
  std::vector<std::string> lines = LogicalLines(text);
  std::size_t i = 0;
  while (i < lines.size() && Trim(lines[i]).empty()) ++i;
  if (i == lines.size()) {
    error_ = file_ + " is empty, not a registry export";
    return 13;
  }
  std::string header = Trim(lines[i]);
  if (header == "Windows Registry Editor Version 5.00") {
    regedit4_ = false;
  } else if (header == "REGEDIT4") {
    regedit4_ = true;  // 8-bit text in the ANSI code page: strings are taken as their bytes
  } else {
    error_ = file_ + " is not a registry export (first line \"" + header.substr(0, 40) + "\")";
    return 13;
  }
  Section* current = nullptr;
  for (++i; i < lines.size(); ++i) {
    std::string l = Trim(lines[i]);
    if (l.empty() || l[0] == ';') continue;
    if (l[0] == '[') {
      // The last "]" ends the name, so a key name may itself contain brackets.
      std::size_t close = l.rfind(']');
      if (close == std::string::npos) {
        // Without a current section, the values under a malformed heading are skipped instead of
        // being added to the key before it.
        current = nullptr;
        continue;
      }
      sections_.push_back({l.substr(1, close - 1), {}});
      current = &sections_.back();
      continue;
    }
    Value value;
    // Lines that do not parse are dropped, as comment lines are, so the next Save writes the file
    // without them.
    if (current != nullptr && ParseValueLine(l, &value.name, &value.data)) {
      current->values.push_back(std::move(value));
    }
  }
  return 0;
}

int RegKey::Save() const {
  std::string text =
      regedit4_ ? "REGEDIT4\r\n\r\n" : "Windows Registry Editor Version 5.00\r\n\r\n";
  for (const Section& s : sections_) {
    text += "[" + s.name + "]\r\n";
    for (const Value& v : s.values) {
      text += (v.name.empty() ? std::string("@") : EscapeQuoted(v.name)) + "=" + v.data + "\r\n";
    }
    text += "\r\n";
  }
  std::string bytes;
  if (utf16_) {
    if (!ConvertCharset(text, "UTF-16LE", "UTF-8", &bytes)) return 13;
    bytes.insert(0, "\xFF\xFE");
  } else {
    bytes = text;
  }
  // The replacement keeps the owner and mode of the file it replaces, so that a file the
  // service account may read stays readable to it. A new file, or one whose owner the writer
  // cannot give it to, is readable by the writer only.
  int err = 0;
  const char* step = nullptr;
  if (!ReplaceFileDurably(file_, bytes, 0600, true, &err, &step)) return 5;
  return 0;
}

RegKey::Section* RegKey::FindSection(const std::string& name) {
  for (Section& s : sections_) {
    // Names compare without regard to case. When a file has the same section twice, the first one
    // is used for both reading and writing.
    if (strcasecmp(s.name.c_str(), name.c_str()) == 0) return &s;
  }
  return nullptr;
}
const RegKey::Section* RegKey::FindSection(const std::string& name) const {
  // The cast is harmless because the other overload modifies nothing; the result is const again
  // for the caller.
  return const_cast<RegKey*>(this)->FindSection(name);
}

int RegKey::Open(const std::string& key, bool read_only) {
  // Cleared first, so that after a failed Open both ReadRaw and Store return 6.
  open_ = false;
  error_.clear();
  key_ = key;
  int rc = Load();
  if (rc != 0) {
    // Only a missing file may count as new. Going on after another error would let the next Store
    // replace a file that could not be read or is no registry export.
    if (read_only || rc != 2) return rc;
    sections_.clear();  // a new file
    utf16_ = true;
    regedit4_ = false;
  }
  // When opened for writing, a missing key is no error: Store adds the section, and nothing
  // reaches the disk until then.
  if (read_only && FindSection(key) == nullptr) {
    error_ = file_ + " has no key [" + key + "]";
    return 2;
  }
  open_ = true;
  return 0;
}

// On entry `*size` is the room in `buffer`, on success the number of bytes copied. Returns 6 when
// not open, 2 for a missing key or value, 13 for data that does not parse, and 234 when the buffer
// is too small, with the needed size in `*size` and nothing copied.
int RegKey::ReadRaw(const std::string& name, void* buffer, std::size_t* size) const {
  if (!open_) return 6;
  const Section* s = FindSection(key_);
  if (s == nullptr) return 2;
  const Value* v = nullptr;
  for (const Value& each : s->values) {
    if (strcasecmp(each.name.c_str(), name.c_str()) == 0) {
      v = &each;
      break;
    }
  }
  if (v == nullptr) return 2;
  std::string bytes;
  const std::string& d = v->data;
  if (!d.empty() && d[0] == '"') {
    std::size_t pos = 0;
    std::string textval;
    if (!ParseQuoted(d, &pos, &textval)) return 13;
    // Strings read as their bytes in the code page of the server (GBK).
    if (regedit4_ || !ConvertCharset(textval, "CP936", "UTF-8", &bytes)) bytes = textval;
    // The terminator counts towards the size, so "abc" reads as four bytes.
    bytes += '\0';
  } else if (strncasecmp(d.c_str(), "dword:", 6) == 0) {
    char* end = nullptr;
    unsigned long x = std::strtoul(d.c_str() + 6, &end, 16);
    if (end == d.c_str() + 6) return 13;
    // Lowest byte first: dword:00000102 gives 02 01 00 00.
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((x >> (8 * i)) & 0xFF);
  } else if (strncasecmp(d.c_str(), "hex", 3) == 0) {
    std::size_t colon = d.find(':');
    if (colon == std::string::npos) return 13;
    int type = 3;
    // The number in "hex(7):" is hexadecimal; plain "hex:" keeps type 3, whose bytes are returned
    // unconverted.
    if (d[3] == '(') type = static_cast<int>(std::strtol(d.c_str() + 4, nullptr, 16));
    if (!ParseHexBytes(d.substr(colon + 1), &bytes)) return 13;
    // These types hold UTF-16LE text in a version 5 file and are converted like the quoted
    // strings; if the conversion fails, the bytes stay as they are. In a REGEDIT4 file they are
    // 8-bit already.
    if (!regedit4_ && (type == 1 || type == 2 || type == 7)) {
      std::string ansi;
      if (ConvertCharset(bytes, "CP936", "UTF-16LE", &ansi)) bytes = ansi;
    }
  } else {
    return 13;
  }
  if (bytes.size() > *size) {
    *size = bytes.size();
    return 234;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  *size = bytes.size();
  return 0;
}

// Replaces or adds one value under the open key and rewrites the whole file each time. `data` must
// already be in file syntax, quoted or with its "hex:" prefix. When Save fails, the change remains
// in memory and its code is returned.
int RegKey::Store(const std::string& name, const std::string& data) {
  if (!open_) return 6;
  Section* s = FindSection(key_);
  if (s == nullptr) {
    sections_.push_back({key_, {}});
    s = &sections_.back();
  }
  for (Value& v : s->values) {
    if (strcasecmp(v.name.c_str(), name.c_str()) == 0) {
      v.data = data;
      return Save();
    }
  }
  s->values.push_back({name, data});
  return Save();
}

int RegKey::WriteBinary(const std::string& name, const void* data, std::size_t size) {
  std::string hex = "hex:";
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", p[i]);
    hex += b;
    // Breaks the line after 25 bytes (i = 24, 49 and so on) with the backslash form that
    // LogicalLines joins on loading. The last byte gets no comma.
    if (i + 1 < size) hex += (i % 25 == 24) ? ",\\\r\n  " : ",";
  }
  return Store(name, hex);
}

int RegKey::WriteText(const std::string& name, const std::string& text) {
  // The text must be UTF-8 when the file is UTF-16, because Save converts it from that; otherwise
  // Save fails with 13.
  return Store(name, EscapeQuoted(text));
}

std::vector<std::string> RegKey::ValueNames() const {
  std::vector<std::string> names;
  // A closed object or a missing key gives an empty list. The default value appears as an empty
  // name.
  if (const Section* s = open_ ? FindSection(key_) : nullptr) {
    for (const Value& v : s->values) names.push_back(v.name);
  }
  return names;
}

// Reads the four scrambled settings into `config`. A missing value or one that is too long leaves
// its field alone, while one that cannot be decoded ends the load with false; fields handled
// before it are then already set. `error` and `warnings` may be null.
bool LoadRegistryConfig(const std::string& file, const ScrambleMasks& masks, RegistryConfig* config,
                        std::string* error, std::vector<std::string>* warnings) {
  RegKey key(file);
  if (key.Open(kRegistryKeyName, /*read_only=*/true) != 0) {
    if (error) *error = "cannot open the registry key: " + key.error();
    return false;
  }
  struct {
    const char* name;
    std::string* field;
    std::size_t max;
  } items[] = {{"Item0", &config->gateway_id, 15},
               {"Item1", &config->dsn, 31},
               {"Item2", &config->db_password, 31},
               {"Item5", &config->db_user, 31}};
  for (const auto& item : items) {
    // Cleared for each item, so a stored value shorter than 128 bytes is padded with zeros and
    // UnscrambleValue can still work on the full length.
    unsigned char buf[128] = {};
    std::size_t size = sizeof buf;
    int rc = key.ReadRaw(item.name, buf, &size);
    if (rc == 2) continue;  // missing: the default stays
    int header = rc == 0 ? UnscrambleValue(buf, 128, masks) : 0;
    if (rc != 0 || header != 0) {
      if (error) {
        const char* cause = rc == 234     ? "it is longer than 128 bytes"
                            : rc != 0     ? "its data cannot be read"
                            : header == 1 ? "not a scrambled value (column step out of range)"
                            : header == 2 ? "not a scrambled value (text length out of range)"
                                          : "not a scrambled value (key position out of range)";
        *error = std::string("registry value ") + item.name + " in " + file +
                 " cannot be decoded: " + cause +
                 " (store it again with kodra-reg set, or remove it for its default)";
      }
      return false;
    }
    // Stops at the first NUL, which matters for one-character values: UnscrambleValue leaves old
    // bytes behind their terminator.
    std::string value(reinterpret_cast<char*>(buf), strnlen(reinterpret_cast<char*>(buf), 128));
    if (value.size() > item.max) {
      if (warnings) {
        warnings->push_back(std::string("registry value ") + item.name + " is longer than " +
                            std::to_string(item.max) + " bytes; ignored");
      }
      continue;
    }
    *item.field = value;
  }
  key.Close();
  return true;
}
