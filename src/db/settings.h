// The settings held in the database, and ConnectDatabase, the step that connects the pool and
// loads them.
//
// Public interface. The settings are written only by ConnectDatabase (while nothing else runs)
// and read without locks afterwards.
#pragma once

#include <cstddef>
#include <functional>

extern char g_szGatewayAccount[32];  // sms_set row 0, line 1, lower-cased
extern char g_szGatewayHost[256];    // sms_set row 0, line 2, lower-cased
extern char g_szNotFoundReply[128];  // sms_set row 9 (11..127 bytes), else the built-in text
extern char g_szQueryReply[128];     // sms_set row 4 (11..127 bytes), else the built-in text
extern char g_szCompanyUrl[256];     // sys_dict '4'
extern char g_szDetailSuffix[4];     // "_en" when sys_dict '55' starts with "1"

inline constexpr int kGatewayPort = 30000;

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

// Resets the settings to their defaults (for tests).
void ResetDatabaseSettings();
