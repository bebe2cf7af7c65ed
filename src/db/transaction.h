// A transaction on a held slot's connection, for a write that must take effect only when its
// holder says so: the connection leaves autocommit while the transaction lives, Commit ends it,
// and the destructor rolls back what was not committed and turns autocommit on again. A
// statement that a database runs to its end after its client died (a client killed while the
// statement waited) is then rolled back instead of committed.
//
//   SlotHold hold;
//   DbTransaction tx(hold.slot());
//   DbStatement st(hold.slot(), kText);
//   if (tx.ok() && st.ok() && st.Execute() && tx.Commit()) { /* on disk in the database */ }
//
// Public interface. Used by the holder of the slot on its own thread, with the slot held for
// the transaction's whole life. Only SQLSetConnectAttr(SQL_ATTR_AUTOCOMMIT) and SQLEndTran,
// which psqlODBC and FreeTDS both implement.
#pragma once

#include "db/pool.h"

class DbTransaction {
 public:
  // Begins: autocommit off on the slot's connection. ok() is false when that failed (the
  // connection is then as it was).
  explicit DbTransaction(DbSlot& slot);
  ~DbTransaction();
  DbTransaction(const DbTransaction&) = delete;
  DbTransaction& operator=(const DbTransaction&) = delete;

  bool ok() const { return begun_; }
  // Commits. True when the database said so; false when the commit failed or its answer was
  // lost (whether it took effect is then unknown; a lost connection is noted as for any
  // statement). A transaction is committed at most once.
  bool Commit();

 private:
  SQLHDBC hdbc_;
  bool begun_ = false;
  bool ended_ = false;
};
