// The configuration check (kodra-smsd --check[=gateway]): reads what start-up reads and tries
// what the server will need, without the main loop and without writing anything anywhere.
//
// Public interface. Runs on the main thread of a process that does nothing else. Writes one
// line per item to `out`, "ITEM: ok (detail)" or "ITEM: FAIL: cause", with a cause an operator
// can act on; never a password, a key or the gateway identity. Nothing is written to the
// database, the gateway (beyond the login and its SMS_TERMINATE with --check=gateway), the
// registry file or the service log.
#pragma once

#include <cstdio>

#include "service/options.h"

// Returns the exit status: 0 when every item passed, 1 otherwise.
int RunConfigurationCheck(const ProgramOptions& options, std::FILE* out);
