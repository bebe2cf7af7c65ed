// The database of a benchmark: the private PostgreSQL that scripts/bench starts, named by the
// variables it exports (as the test script does for the tests).
#pragma once

#include <cstdio>
#include <cstdlib>

#include "db/pool.h"

// Takes KODRA_TEST_DSN, KODRA_TEST_DB_USER and KODRA_TEST_DB_PASSWORD into the connection
// settings that ConnectDatabase uses. False when one of them is not set (nothing is taken then;
// the benchmark says how it is run).
inline bool UseBenchDatabase() {
  const char* dsn = std::getenv("KODRA_TEST_DSN");
  const char* user = std::getenv("KODRA_TEST_DB_USER");
  const char* password = std::getenv("KODRA_TEST_DB_PASSWORD");
  if (dsn == nullptr || dsn[0] == '\0' || user == nullptr || password == nullptr) return false;
  std::snprintf(g_szDsn, sizeof g_szDsn, "%s", dsn);
  std::snprintf(g_szDbUser, sizeof g_szDbUser, "%s", user);
  std::snprintf(g_szDbPassword, sizeof g_szDbPassword, "%s", password);
  return true;
}
