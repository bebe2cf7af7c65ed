/*
 * Keeps the transaction's progress in two flags: begun_ means autocommit was turned off, ended_
 * that Commit has had its one try. The destructor undoes only what those flags show is still
 * outstanding.
 */
#include "db/transaction.h"

#include <sql.h>
#include <sqlext.h>

namespace {

// Notes a lost connection from the connection's first diagnostic record.
void NoteIfLost(SQLHDBC hdbc) {
  SQLCHAR state[6] = {};
  SQLCHAR text[256] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  if (SQL_SUCCEEDED(
          SQLGetDiagRec(SQL_HANDLE_DBC, hdbc, 1, state, &native, text, sizeof text, &len)) &&
      IsConnectionLostState(reinterpret_cast<const char*>(state))) {
    NoteDbConnectionLost(reinterpret_cast<const char*>(state), reinterpret_cast<const char*>(text));
  }
}

bool SetAutocommit(SQLHDBC hdbc, bool on) {
  return SQL_SUCCEEDED(SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT,
                                         reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(
                                             on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF)),
                                         SQL_IS_UINTEGER));
}

}  // namespace

DbTransaction::DbTransaction(DbSlot& slot) : hdbc_(slot.hdbc.handle()) {
  begun_ = hdbc_ != SQL_NULL_HDBC && SetAutocommit(hdbc_, false);
  // Read before any further ODBC call on this handle, which would replace the diagnostics.
  if (!begun_ && hdbc_ != SQL_NULL_HDBC) NoteIfLost(hdbc_);
}

DbTransaction::~DbTransaction() {
  if (!begun_) return;
  // Turning autocommit on commits whatever is still open, so the rollback has to come first.
  if (!ended_) SQLEndTran(SQL_HANDLE_DBC, hdbc_, SQL_ROLLBACK);
  if (!SetAutocommit(hdbc_, true)) NoteIfLost(hdbc_);
}

bool DbTransaction::Commit() {
  if (!begun_ || ended_) return false;
  // Set before the outcome is known: a failed commit is neither retried nor rolled back again by
  // the destructor.
  ended_ = true;
  if (SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, hdbc_, SQL_COMMIT))) return true;
  NoteIfLost(hdbc_);
  SQLEndTran(SQL_HANDLE_DBC, hdbc_, SQL_ROLLBACK);
  return false;
}
