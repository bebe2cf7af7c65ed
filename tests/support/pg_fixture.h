// Test support: the PostgreSQL of the test run.
//
// The test script starts a private PostgreSQL with the schema of sql/postgres and exports
// KODRA_TEST_DSN, KODRA_TEST_DB_USER and KODRA_TEST_DB_PASSWORD. PgTest connects the server's
// pool to it once per suite and resets every table before each test; the helpers run SQL on a
// connection of their own, outside the pool, so they never take a slot.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kodra_test {

// True when the test database is configured (the environment above is set).
bool HaveTestDatabase();

// Copies the test DSN, user and password into the pool's connection parameters.
void UseTestDatabaseParameters();

// Runs one statement on the helper connection; fails the current test on error.
void Sql(const std::string& text);
// Runs one statement; returns whether it succeeded (no test failure).
bool TrySql(const std::string& text);
// All rows of a query as texts (GBK bytes as the driver returns them); NULL reads as "NULL".
std::vector<std::vector<std::string>> Rows(const std::string& query);
// The first column of the first row, or "" when there is no row.
std::string Scalar(const std::string& query);
// Empties every table and call record (sql function dbo.kodra_test_reset).
void ResetTables();

// GBK <-> UTF-8, so tests can write their texts in UTF-8.
std::string Gbk(const std::string& utf8);
std::string Utf8(const std::string& gbk);

// A literal for SQL text: the value between single quotes with quotes doubled.
std::string Quote(const std::string& value);

// Connects the pool (ConnectDatabase with no hooks) once per suite and resets the tables before
// every test. Skips the suite when the test database is not configured.
class PgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
};

}  // namespace kodra_test
