// The settings held in the database, and ConnectDatabase, the step that connects the pool and
// loads them.
//
// Public interface. The settings are written only by ConnectDatabase (while nothing else runs)
// and read without locks afterwards.
#pragma once

#include <sql.h>

#include <cstddef>
#include <functional>

extern char g_szGatewayAccount[32];  // sms_set row 0, line 1, lower-cased
extern char g_szGatewayHost[256];    // sms_set row 0, line 2, lower-cased
extern char g_szNotFoundReply[128];  // sms_set row 9 (11..127 bytes), else the built-in text
extern char g_szQueryReply[128];     // sms_set row 4 (11..127 bytes), else the built-in text
extern char g_szCompanyUrl[256];     // sys_dict '4'
extern char g_szDetailSuffix[4];     // "_en" when sys_dict '55' starts with "1"

inline constexpr int kGatewayPort = 30000;

// The rules by which start-up reads its settings rows, shared with the configuration check.
// Pure functions: no statement, no setting written.
//
// Row 0 of sms_set: line 1 the gateway account, line 2 the gateway host. A line counts only when
// a line feed follows it (a carriage return before the line feed stays part of the line); each is
// cut to its field (never half a two-byte character) and lower-cased. A missing line leaves its
// field unchanged. Returns the number of lines found: 0, 1 or 2.
int ParseGatewayRow(const char* value, char* account, std::size_t account_size, char* host,
                    std::size_t host_size);
// True when the gateway account selects the HTTP SMS interface (its first 10 characters are
// "SMS_SET_4S", in any case).
bool AccountSelectsSmsInterface(const char* account);
// True when sys_dict '55' (a row was found) selects the English tracking table: its first
// character is "1". The suffix is then kEnglishDetailSuffix.
bool SelectsEnglishDetails(const char* value);
inline constexpr char kEnglishDetailSuffix[] = "_en";

// Where the settings text of the HTTP SMS interface lives: the stored file "SMS_SET_4S.txt" of
// category "系统配置" in file_share, read into `text` (4096 bytes, cleared first, so the text is
// always followed by zero bytes) on connection `hdbc`. False when it is missing, not smaller
// than 4094 bytes or cannot be read (`failure`, when given, then holds the driver's diagnostic
// of the failed statement; an empty SQLSTATE when the file is simply not stored).
struct DbDiagnostic;
bool LoadSmsInterfaceText(SQLHDBC hdbc, char (&text)[4096], DbDiagnostic* failure = nullptr);

// Calls out of ConnectDatabase into the subsystems that take settings from it. Any member may
// be empty; the application wires the real ones (gateway link, phone-record base, HTTP SMS
// interface).
struct DbConnectHooks {
  // Step 11: the gateway link parameters.
  std::function<void(const char* host, const char* account, int port)> set_gateway_params;
  // Step 12: the phone-record base refresh.
  std::function<void()> refresh_phone_base;
  // Step 13: the stored settings text of the external SMS interface (zero-terminated, at most
  // 4093 bytes); the hook parses it and writes the settings log lines.
  std::function<void(const char* text)> load_interface_settings;
};

// Connects the pool and loads the settings; returns true on success, false when the pool
// cannot be connected or a settings statement fails (the main loop retries then). Reads on
// slot 0, held from the moment the pool opens until it returns, so other threads may take
// slots meanwhile (the hooks may too). Main-loop thread only.
bool ConnectDatabase(const DbConnectHooks& hooks);

// Copies the content of the stored file (file_share, grade 255) into `buf`; false when it is
// missing or not smaller than `capacity`. Adds no terminator. Runs on the connection of slot
// `slot`, which the caller holds (ConnectDatabase: slot 0).
bool LoadSharedFile(char* buf, std::size_t capacity, const char* file_name, const char* category,
                    int slot);
// The same on connection `hdbc`; `failure` as for LoadSmsInterfaceText.
bool LoadSharedFileOn(SQLHDBC hdbc, char* buf, std::size_t capacity, const char* file_name,
                      const char* category, DbDiagnostic* failure = nullptr);

// Resets the settings to their defaults (for tests).
void ResetDatabaseSettings();
