// ConnectDatabase: opens the pool, then reads the settings rows of sms_set and sys_dict and, when
// the external SMS interface is selected, its stored settings text.
#include "db/settings.h"

#include <strings.h>

#include <cstring>

#include "db/pool.h"
#include "db/statement.h"
#include "util/gbktext.h"
#include "util/service_log.h"

namespace {

// "对不起!系统中没有您查询的运单:[{运单号}]信息。"
constexpr char kDefaultNotFoundReply[] =
    "\xb6\xd4\xb2\xbb\xc6\xf0!\xcf\xb5\xcd\xb3\xd6\xd0\xc3\xbb\xd3\xd0\xc4\xfa\xb2\xe9\xd1\xaf"
    "\xb5\xc4\xd4\xcb\xb5\xa5:[{\xd4\xcb\xb5\xa5\xba\xc5}]\xd0\xc5\xcf\xa2\xa1\xa3";
// "{运单号}\n受理:{受理时间}\n收件:{收件人}\n签收:{签收人}"
constexpr char kDefaultQueryReply[] =
    "{\xd4\xcb\xb5\xa5\xba\xc5}\n\xca\xdc\xc0\xed:{\xca\xdc\xc0\xed\xca\xb1\xbc\xe4}\n"
    "\xca\xd5\xbc\xfe:{\xca\xd5\xbc\xfe\xc8\xcb}\n\xc7\xa9\xca\xd5:{\xc7\xa9\xca\xd5\xc8\xcb}";
// "系统配置"
constexpr char kSettingsCategory[] = "\xcf\xb5\xcd\xb3\xc5\xe4\xd6\xc3";

// Copies at most `n` bytes of `src` into `dst` (capacity `size`), never splitting a two-byte
// character and never writing past the field.
void CopyText(char* dst, std::size_t size, const char* src, std::size_t n) {
  if (n > size - 1) n = size - 1;
  const std::size_t i = GbkWholeCutLength(src, n);
  std::memcpy(dst, src, i);
  dst[i] = '\0';
}

enum class ReadResult { kFailed, kRow, kNoRow, kFetchError };

// Runs a one-column settings query on `hdbc` into the cleared `field`.
ReadResult ReadSetting(SQLHDBC hdbc, const char* query, char* field, std::size_t size) {
  std::memset(field, 0, size);
  DbStatement st(hdbc, /*plain_success_only=*/true);
  if (!st.ok()) return ReadResult::kFailed;
  if (!st.Execute(query)) return ReadResult::kFailed;
  st.BindText(1, field, size);
  switch (st.Fetch()) {
    case FetchResult::kRow:
      return ReadResult::kRow;
    case FetchResult::kNoData:
      return ReadResult::kNoRow;
    default:
      return ReadResult::kFetchError;
  }
}

// Takes a reply template when it is 11 to 127 bytes long.
void TakeReplyTemplate(char* setting, std::size_t size, const char* value, ReadResult r) {
  std::size_t n = std::strlen(value);
  if (r == ReadResult::kRow && n > 10 && n < size) CopyText(setting, size, value, n);
}

}  // namespace

char g_szGatewayAccount[32];
char g_szGatewayHost[256];
char g_szNotFoundReply[128];
char g_szQueryReply[128];
char g_szCompanyUrl[256];
char g_szDetailSuffix[4];

namespace {
struct DefaultsInit {
  DefaultsInit() { ResetDatabaseSettings(); }
} g_defaults_init;
}  // namespace

void ResetDatabaseSettings() {
  g_szGatewayAccount[0] = '\0';
  g_szGatewayHost[0] = '\0';
  CopyText(g_szNotFoundReply, sizeof g_szNotFoundReply, kDefaultNotFoundReply,
           sizeof kDefaultNotFoundReply - 1);
  CopyText(g_szQueryReply, sizeof g_szQueryReply, kDefaultQueryReply,
           sizeof kDefaultQueryReply - 1);
  g_szCompanyUrl[0] = '\0';
  g_szDetailSuffix[0] = '\0';
}

bool ConnectDatabase(const DbConnectHooks& hooks) {
  // Steps 1-4: a fresh environment and the 20 connections (a repeated call releases the
  // handles of the previous attempt first).
  if (!AllocateEnvironment()) return false;
  // The settings are read on slot 0, which the pool opens already held by this call: the
  // gateway link may be running (a reconnect after a lost connection), and its receive thread
  // takes slots as soon as the pool is open. Given back on every way out.
  if (!ConnectPool(/*keep_slot0=*/true)) return false;
  struct SlotZeroHold {
    ~SlotZeroHold() { ReleaseSlot(0); }
  } slot0_hold;

  SQLHDBC hdbc = PoolSlot(0).hdbc;
  char value[512];

  // Row 0: line 1 the gateway account, line 2 the gateway host. A line counts only when a
  // line feed follows it.
  if (ReadSetting(hdbc, "SELECT cvalue FROM kodra.dbo.sms_set WHERE iid=0", value, sizeof value) ==
      ReadResult::kFailed) {
    return false;
  }
  ParseGatewayRow(value, g_szGatewayAccount, sizeof g_szGatewayAccount, g_szGatewayHost,
                  sizeof g_szGatewayHost);
  ServiceLog(g_szGatewayAccount);

  ReadResult r =
      ReadSetting(hdbc, "SELECT cvalue FROM kodra.dbo.sms_set WHERE iid=9", value, sizeof value);
  if (r == ReadResult::kFailed) return false;
  TakeReplyTemplate(g_szNotFoundReply, sizeof g_szNotFoundReply, value, r);

  r = ReadSetting(hdbc, "SELECT cvalue FROM kodra.dbo.sms_set WHERE iid=4", value, sizeof value);
  if (r == ReadResult::kFailed) return false;
  TakeReplyTemplate(g_szQueryReply, sizeof g_szQueryReply, value, r);

  char dict[128];
  r = ReadSetting(hdbc, "SELECT dcvalue FROM kodra.dbo.sys_dict WHERE dcname='4'", dict,
                  sizeof dict);
  if (r == ReadResult::kFailed) return false;
  if (r != ReadResult::kNoRow)
    CopyText(g_szCompanyUrl, sizeof g_szCompanyUrl, dict, std::strlen(dict));

  r = ReadSetting(hdbc, "SELECT dcvalue FROM kodra.dbo.sys_dict WHERE dcname='55'", dict,
                  sizeof dict);
  if (r == ReadResult::kFailed) return false;
  if (r != ReadResult::kNoRow && SelectsEnglishDetails(dict)) {
    std::strcpy(g_szDetailSuffix, kEnglishDetailSuffix);
  }

  if (hooks.set_gateway_params) {
    hooks.set_gateway_params(g_szGatewayHost, g_szGatewayAccount, kGatewayPort);
  }
  if (hooks.refresh_phone_base) hooks.refresh_phone_base();

  if (AccountSelectsSmsInterface(g_szGatewayAccount)) {
    UpperAscii(g_szGatewayAccount);
    static char text[4096];
    if (!LoadSmsInterfaceText(hdbc, text)) return true;
    if (hooks.load_interface_settings) hooks.load_interface_settings(text);
  }
  return true;
}

int ParseGatewayRow(const char* value, char* account, std::size_t account_size, char* host,
                    std::size_t host_size) {
  const char* lf1 = std::strchr(value, '\n');
  if (lf1 == nullptr) return 0;
  CopyText(account, account_size, value, static_cast<std::size_t>(lf1 - value));
  LowerAscii(account);
  const char* lf2 = std::strchr(lf1 + 1, '\n');
  if (lf2 == nullptr) return 1;
  CopyText(host, host_size, lf1 + 1, static_cast<std::size_t>(lf2 - lf1 - 1));
  LowerAscii(host);
  return 2;
}

bool AccountSelectsSmsInterface(const char* account) {
  return strncasecmp(account, "SMS_SET_4S", 10) == 0;
}

bool SelectsEnglishDetails(const char* value) {
  return value[0] == '1';
}

bool LoadSmsInterfaceText(SQLHDBC hdbc, char (&text)[4096], DbDiagnostic* failure) {
  std::memset(text, 0, sizeof text);
  return LoadSharedFileOn(hdbc, text, sizeof text - 2, "SMS_SET_4S.txt", kSettingsCategory,
                          failure);
}

bool LoadSharedFile(char* buf, std::size_t capacity, const char* file_name, const char* category,
                    int slot) {
  return LoadSharedFileOn(PoolSlot(slot).hdbc, buf, capacity, file_name, category);
}

bool LoadSharedFileOn(SQLHDBC hdbc, char* buf, std::size_t capacity, const char* file_name,
                      const char* category, DbDiagnostic* failure) {
  if (failure != nullptr) *failure = DbDiagnostic();
  auto failed = [failure](const DbStatement& st) {
    if (failure != nullptr) *failure = st.diagnostic();
    return false;
  };
  char query[512];
  std::uint32_t iid = 0;
  std::uint32_t ilen = 0;
  {
    DbStatement st(hdbc, /*plain_success_only=*/true);
    if (!st.ok()) return failed(st);
    if (!FormatStatement(query, sizeof query,
                         "SELECT iid,ilen FROM kodra.dbo.file_share WHERE ngrade=255 AND "
                         "ckind='%s' AND cfilename='%s'",
                         category, file_name)) {
      return false;
    }
    if (!st.Execute(query)) return failed(st);
    st.BindU32(1, &iid);
    st.BindU32(2, &ilen);
    const FetchResult fetched = st.Fetch();
    if (fetched == FetchResult::kError) return failed(st);
    if (fetched != FetchResult::kRow) return false;
  }
  if (ilen >= capacity) return false;
  DbStatement st(hdbc, /*plain_success_only=*/true);
  if (!st.ok()) return failed(st);
  FormatStatement(query, sizeof query, "SELECT vdata FROM kodra.dbo.file_share WHERE iid=%u", iid);
  if (!st.Execute(query)) return failed(st);
  // A zero-length file still needs a one-byte binding; the caller's buffer has room for it.
  st.BindBytes(1, buf, ilen > 0 ? ilen : 1);
  return st.Fetch() != FetchResult::kNoData;
}
