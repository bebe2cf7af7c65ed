// The HTTP SMS interface: the settings text that selects and configures an outside SMS provider
// (a form-post gateway or the cloud SMS API), and the sending operation the gateway link hands
// messages to when that interface is in use.
//
// Public interface. The gateway link object (CSmsHlpr) carries these members. The settings are
// written by LoadSmsInterfaceSettings on the main-loop thread while nothing else runs, and read
// without locks afterwards.
#pragma once

class SmsHttpInterface {
 public:
  SmsHttpInterface() = default;
  virtual ~SmsHttpInterface() = default;
  SmsHttpInterface(const SmsHttpInterface&) = delete;
  SmsHttpInterface& operator=(const SmsHttpInterface&) = delete;

  // Fills the members below from the stored settings text (GBK, zero-terminated).
  void LoadSmsInterfaceSettings(const char* text);

  // Sends one message (destination number and GBK text) through the configured provider.
  // Returns 1 when the provider accepted it, 0 otherwise. Called on the main-loop thread by the
  // outbound queue and on the receive thread by replies, through the link's DoSend.
  virtual int SendViaHttpInterface(const char* dest, const char* text);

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
};
