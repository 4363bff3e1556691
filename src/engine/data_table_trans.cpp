// A table's part in its directory object's transaction.

#include "engine/data_directory.h"
#include "engine/data_table.h"

namespace koralt {

void TDataTable::StartTableTrans() {
  if (!is_open_ || ReadOnly || in_transaction_ || TemporaryResult) return;
  // An exclusive table's pending changes are its own, not the
  // transaction's: they reach the files before it starts.
  if (Exclusive) WriteBack(ForceBufferFlush());
  if (lock_slot_ != nullptr && directory_.Locks() != nullptr) {
    directory_.Locks()->MarkTransByteHeld(*lock_slot_, true);
  }
  DetectChanges();
  in_transaction_ = true;
}

void TDataTable::CommitTableTrans(bool flush) {
  if (!in_transaction_) return;
  // Written first: a failure keeps the table in the transaction with its
  // changed buffers (still dirty) and its locks.
  WriteBack(flush || ForceBufferFlush());
  in_transaction_ = false;
  UnlockAllRecords(true);
}

void TDataTable::RollbackTableTrans() {
  if (!in_transaction_) return;
  in_transaction_ = false;
  DiscardBuffers();
  data_->ReadHeader();
  index_->ReReadHeader();
  if (blob_) blob_->ReadHeader();
  UnlockAllRecords(true);
}

}  // namespace koralt
