// The HTTP SMS interface: the settings text that selects and configures an outside SMS provider
// (a form-post gateway or the cloud SMS API), and the sending operation the gateway link hands
// messages to when that interface is in use.
//
// Public interface. The gateway link object (CSmsHlpr) carries these members. The settings are
// written by LoadSmsInterfaceSettings on the main-loop thread while nothing else runs, and read
// without locks afterwards. Sending runs on the main-loop thread (the outbound queue); it blocks
// that thread for at most the connect limit plus the send and receive limits of each socket
// operation (form post: 8 s + 30 s; cloud API: 5 s + 10 s).
//
// Secrets: the password (form post) and the application key (cloud API) are never written to
// the service log; failure lines name the host, the port and the result code, status or
// "result" only (never the path or the body, which may carry credentials).
#pragma once

#include <cstddef>

// ---- Settings text -----------------------------------------------------------------------------
//
// A settings text is GBK, one "key=value" per line (CR LF or LF). A key counts only where it
// begins a line; the first such occurrence wins.

// Reads the text value of `key` from `text` into `dest` (capacity `dest_size`). The value starts
// after the "=" and any spaces and tabs. A value in apostrophes or double quotes ends before the
// next same quote on its line not directly preceded by a backslash (which stays in the value);
// without a closing quote it runs to the end of the line. An unquoted value ends at the end of
// the line or where a comment begins: a "#" after a tab, or after a space that follows a space
// or tab. Leading and trailing bytes 1-32 are removed (never half a two-byte character). The
// value is copied only when its length lies within [min_len, max_len] and it fits `dest`;
// otherwise, and without the key, `dest` is left empty.
void GetSettingText(const char* key, const char* text, char* dest, std::size_t dest_size,
                    int min_len, int max_len);

// The number after `key`'s "=" as atoi reads it (0 when it does not start with a number,
// clamped to the range of int), or `def` without the key.
int GetSettingInt(const char* key, const char* text, int def);

// The host-name suffix of the cloud SMS API (the --cloud-host-suffix setting): a server address
// containing it, in any case, sends through the cloud API. Empty (the default) never matches.
// Set at start-up before other threads run.
void SetCloudHostSuffix(const char* suffix);
const char* CloudHostSuffix();

class SmsHttpInterface {
 public:
  SmsHttpInterface() = default;
  virtual ~SmsHttpInterface() = default;
  SmsHttpInterface(const SmsHttpInterface&) = delete;
  SmsHttpInterface& operator=(const SmsHttpInterface&) = delete;

  // Fills the members below from the stored settings text (GBK, zero-terminated). Sets
  // mt_iPlatform to 1 when the text is complete (server address, sending interface, success
  // marker and sending parameters present, port above 0), else -1. A null text changes nothing.
  void LoadSmsInterfaceSettings(const char* text);

  // Sends one message (destination numbers, at most 23 bytes, and GBK text, at most 255 bytes)
  // through the cloud SMS API when the server address holds the cloud host suffix, otherwise as
  // a form post. Returns 1 when the provider accepted it, 0 otherwise.
  virtual int SendViaHttpInterface(const char* dest, const char* text);
  // True when SendViaHttpInterface goes to the cloud SMS API (the server address holds the
  // cloud host suffix), false for a form post.
  bool UsesCloudApi() const;

  // The cloud SMS API: one signed JSON POST. Returns 1 when the reply's "result" is 0 (and the
  // HTTP status is 2xx), 0 on any failure, including an unusable number (no request is made).
  int SendViaCloudApi(const char* dest, const char* text);

  // The form-post exchange (HTTP/1.0 POST of `body` to `path` on the published host and
  // mt_iPort). Writes the reply body into `reply` (capacity `reply_size`, at most 4096 used).
  // Returns its length (0 or more), or -100 (no socket), -103 (host not resolved), -120 (time
  // limits, socket mode or no connection within 8 seconds), -102 (status other than 200, or the
  // request could not be sent).
  int PostForm(const char* body, const char* path, char* reply, std::size_t reply_size);

  // The host of the last complete settings load (where form posts go).
  const char* PostHost() const { return m_szPostHost; }

  // 0: no interface (the TCP gateway is used); -1: a settings text was loaded but is
  // incomplete; 1: the interface is ready.
  int mt_iPlatform = 0;
  int mt_iPort = 80;
  int mt_bUtf8 = 0;
  char mt_szServer[256] = {};
  char mt_szSendPath[256] = {};
  char mt_szAccount[64] = {};
  char mt_szPassword[64] = {};
  int mt_bSsl = 0;
  char mt_szFixedSign[32] = {};
  char mt_szSuccessMark[32] = {};
  int mt_bNumericMark = 0;
  char mt_szSendParams[256] = {};
  char mt_szSignSource[256] = {};
  int mt_bWeChat = 0;

  // Form-post exchange limits (milliseconds and seconds); tests shorten them.
  int m_iPostTimeoutMs = 30000;
  int m_iPostConnectSec = 8;

 private:
  // The cloud API's exchange: POSTs `body` to `path` on the configured server; 1 when the
  // reply's status is 2xx and its "result" 0 (each failure is logged without path or body).
  int PostCloudRequest(const char* path, const char* body);

  char m_szPostHost[256] = {};
};
