// Test helpers: GBK and UTF-16 literals written in UTF-8 source, converted with iconv directly so
// that expectations do not depend on the code under test.
#pragma once

#include <iconv.h>

#include <string>

namespace test_text {

inline std::string Iconv(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<iconv_open failed>";
  std::string out(in.size() * 4 + 8, '\0');
  char* src = const_cast<char*>(in.data());
  char* dst = out.data();
  size_t left = in.size(), room = out.size();
  size_t rc = iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return "<iconv failed>";
  out.resize(out.size() - room);
  return out;
}

// GBK bytes of a UTF-8 literal.
inline std::string Gbk(const std::string& utf8) {
  return Iconv("CP936", "UTF-8", utf8);
}

// UTF-16 of a UTF-8 literal.
inline std::u16string Wide(const std::string& utf8) {
  std::string bytes = Iconv("UTF-16LE", "UTF-8", utf8);
  std::u16string w;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    w.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                      static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return w;
}

// Printable form for failure messages.
inline std::string Hex(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

inline std::string Narrow(const std::u16string& w) {
  std::string out;
  for (char16_t u : w) {
    char buf[8];
    if (u >= 0x20 && u < 0x7F) {
      out += static_cast<char>(u);
    } else {
      snprintf(buf, sizeof buf, "<%04X>", static_cast<unsigned>(u));
      out += buf;
    }
  }
  return out;
}

}  // namespace test_text
