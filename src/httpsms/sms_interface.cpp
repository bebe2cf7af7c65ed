// Placeholder of the HTTP SMS interface until its settings reader and senders land: a loaded
// settings text counts as incomplete, and nothing is sent.
#include "httpsms/sms_interface.h"

void SmsHttpInterface::LoadSmsInterfaceSettings(const char* text) {
  (void)text;
  mt_iPlatform = -1;
}

int SmsHttpInterface::SendViaHttpInterface(const char* dest, const char* text) {
  (void)dest;
  (void)text;
  return 0;
}
