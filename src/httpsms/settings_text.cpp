// The settings text of the HTTP SMS interface: the line-key reader (GetSettingText,
// GetSettingInt), the cloud host suffix, and LoadSmsInterfaceSettings.
#include <climits>
#include <cstring>

#include "httpsms/gbk_keys.h"
#include "httpsms/sms_interface.h"
#include "util/gbktext.h"

namespace {

// Turns the settings text into the members the senders read. Both value readers find their line
// through FindKeyAtLineStart; LoadSmsInterfaceSettings calls them key by key and marks the
// interface ready only after checking the required values together. The host for form posts is
// replaced last, so an incomplete text leaves the earlier host in place. The cloud suffix is
// separate process-wide state that loading does not touch.
char g_cloud_suffix[256] = {};

// The first occurrence of `key` that begins a line (the start of the text, or directly after a
// CR or LF), or nullptr.
const char* FindKeyAtLineStart(const char* text, const char* key) {
  // An empty key would compare equal at the first byte of a non-empty text, so it is refused.
  if (text == nullptr || key == nullptr || key[0] == 0) return nullptr;
  const std::size_t klen = std::strlen(key);
  const char* p = text;
  while (*p != 0) {
    if (std::strncmp(p, key, klen) == 0) return p;
    while (*p != 0 && *p != '\r' && *p != '\n') ++p;
    // Steps over one break byte. After CR LF the next pass starts at the LF, matches no key and
    // moves on.
    if (*p != 0) ++p;
  }
  return nullptr;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

void SetCloudHostSuffix(const char* suffix) {
  // Cleared first, so a null or overlong suffix switches the cloud route off; a shortened one
  // could match other hosts.
  g_cloud_suffix[0] = 0;
  if (suffix != nullptr && std::strlen(suffix) < sizeof g_cloud_suffix) {
    std::strcpy(g_cloud_suffix, suffix);
  }
}

const char* CloudHostSuffix() {
  return g_cloud_suffix;
}

void GetSettingText(const char* key, const char* text, char* dest, std::size_t dest_size,
                    int min_len, int max_len) {
  if (dest == nullptr || dest_size == 0) return;
  // Emptied before the search, so a key missing from a new text also erases the value of the
  // previous load.
  dest[0] = 0;
  const char* k = FindKeyAtLineStart(text, key);
  if (k == nullptr) return;
  const char* v = k + std::strlen(key);
  while (IsBlank(*v)) ++v;
  const char* line_end = v;
  while (*line_end != 0 && *line_end != '\r' && *line_end != '\n') ++line_end;

  const char* start = v;
  const char* end = line_end;
  if (*v == '\'' || *v == '"') {
    const char quote = *v;
    start = v + 1;
    bool after_backslash = false;
    for (const char* p = start; p < line_end;) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (IsGbkLead(c)) {  // a two-byte character: its trail byte (0x5C included) escapes nothing
        p += GbkCharBytes(p, line_end);
        after_backslash = false;
        continue;
      }
      if (c == static_cast<unsigned char>(quote) && !after_backslash) {
        end = p;
        break;
      }
      // Only the byte directly before counts: after two backslashes a quote still does not close
      // the value.
      after_backslash = c == '\\';
      ++p;
    }
  } else {
    // "1 #2" stays whole, while "1", two spaces and "#2" gives "1". A "#" directly after the "="
    // belongs to the value.
    for (const char* p = v; p < line_end;) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (IsGbkLead(c)) {
        p += GbkCharBytes(p, line_end);
        continue;
      }
      // Spaces and tabs are below 0x40, so they are never trail bytes.
      if (c == '#' && p > text &&
          (p[-1] == '\t' || (p[-1] == ' ' && p - 1 > text && IsBlank(p[-2])))) {
        end = p;
        break;
      }
      ++p;
    }
  }
  char value[4096];
  std::size_t n = static_cast<std::size_t>(end - start);
  if (n >= sizeof value) return;
  std::memcpy(value, start, n);
  value[n] = 0;
  TrimBlanks(value);
  const std::size_t len = std::strlen(value);
  // Lengths are checked after trimming, so a quoted value of blanks counts as 0 and fails a
  // minimum of 1.
  if (static_cast<long>(len) < min_len || static_cast<long>(len) > max_len || len >= dest_size) {
    return;
  }
  std::memcpy(dest, value, len + 1);
}

int GetSettingInt(const char* key, const char* text, int def) {
  const char* k = FindKeyAtLineStart(text, key);
  if (k == nullptr) return def;
  const char* s = k + std::strlen(key);
  while (*s == ' ' || *s == '\t' || *s == '\v' || *s == '\f') ++s;  // not past the line end
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  long long v = 0;
  while (*s >= '0' && *s <= '9') {
    // Growth stops once v passes INT_MAX, so v cannot overflow: 99999999999 stops at 9999999999
    // and is clamped to 2147483647.
    if (v <= INT_MAX) v = v * 10 + (*s - '0');
    ++s;
  }
  if (neg) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

void SmsHttpInterface::LoadSmsInterfaceSettings(const char* text) {
  if (text == nullptr) return;
  // Set first, so the early return below leaves the interface marked incomplete.
  mt_iPlatform = -1;
  mt_bSsl = GetSettingInt(gbk::kKeySsl, text, 0) == 1 ? 1 : 0;
  GetSettingText(gbk::kKeyAccount, text, mt_szAccount, sizeof mt_szAccount, 1, 63);
  GetSettingText(gbk::kKeyPassword, text, mt_szPassword, sizeof mt_szPassword, 1, 63);
  GetSettingText(gbk::kKeyServer, text, mt_szServer, sizeof mt_szServer, 4, 254);
  GetSettingText(gbk::kKeySendPath, text, mt_szSendPath, sizeof mt_szSendPath, 4, 254);
  GetSettingText(gbk::kKeySuccessMark, text, mt_szSuccessMark, sizeof mt_szSuccessMark, 1, 30);
  GetSettingText(gbk::kKeyFixedSign, text, mt_szFixedSign, sizeof mt_szFixedSign, 1, 30);
  GetSettingText(gbk::kKeySendParams, text, mt_szSendParams, sizeof mt_szSendParams, 4, 254);
  GetSettingText(gbk::kKeySignSource, text, mt_szSignSource, sizeof mt_szSignSource, 4, 254);
  mt_bWeChat = GetSettingInt(gbk::kKeyWeChat, text, 0) == 1 ? 1 : 0;
  if (FindNoCase(text, gbk::kUtf8Phrase) != nullptr) mt_bUtf8 = 1;  // sticky until restart
  // 80 applies only when the key is absent; a port line without a number gives 0 and fails the
  // check below.
  mt_iPort = GetSettingInt(gbk::kKeyPort, text, 80);
  if (mt_szServer[0] == 0 || mt_szSendPath[0] == 0 || mt_szSuccessMark[0] == 0 ||
      mt_szSendParams[0] == 0 || mt_iPort <= 0) {
    return;
  }
  mt_bNumericMark = IsAllDigits(mt_szSuccessMark) ? 1 : 0;
  mt_iPlatform = 1;
  std::strcpy(m_szPostHost, mt_szServer);
}
