// A table's part in its directory object's transaction.

#include "engine/session/data_directory.h"
#include "engine/session/data_table.h"
#include "platform/error_codes.h"

namespace koralt {

void TDataTable::StartTableTrans() {
  if (!is_open_ || ReadOnly || in_transaction_ || TemporaryResult) return;
  // An exclusive table's pending changes are its own, not the
  // transaction's: they reach the files before it starts.
  if (Exclusive) WriteBack(ForceBufferFlush());
  if (lock_slot_ != nullptr && directory_.Locks() != nullptr) {
    directory_.Locks()->MarkTransByteHeld(*lock_slot_, true);
  }
  // A change another writer left half-done goes before the transaction
  // reads anything (the directory transaction lock already covers the
  // table's transaction byte).
  // (A spent journal of this object's own, kept between the commits of a
  // statement, is no such change.)
  if (journal_ != nullptr && !journal_->Active() && journal_->Look(false) == TJournalLook::Present) {
    RecoverJournalLocked(false);
  }
  DetectChanges();
  in_transaction_ = true;
}

void TDataTable::CommitTableTrans(bool flush) {
  if (!in_transaction_) return;
  WriteTableTrans(flush, {});
  FinishTableTrans();
}

// Written first, the journal kept: a failure keeps the table in the
// transaction with its changed buffers (still dirty), its locks and its
// journal, so that a retry goes on where the write stopped and a rollback
// (or a crash) puts back what was written.
void TDataTable::WriteTableTrans(bool flush, const std::string& trans_name, bool trim) {
  if (!in_transaction_) return;
  if (journal_ != nullptr) journal_->SetTransName(trans_name);
  WriteBack(flush || ForceBufferFlush(), true, trim);
}

void TDataTable::FinishTableTrans(bool keep_journal) {
  if (!in_transaction_) return;
  if (journal_ != nullptr) {
    journal_->SetTransName({});
    if (journal_->EpochTransName().empty()) {
      // This journal's deletion (or spending) is the commit itself.
      journal_->Commit(keep_journal);
    } else {
      // Past the commit point a journal left behind is stale (its
      // transaction journal is gone): the next opener only discards it.
      try {
        journal_->Commit();
      } catch (const std::exception&) {
        // See above.
      }
    }
  }
  in_transaction_ = false;
  kept_for_transaction_ = false;
  UnlockAllRecords(true);
}

void TDataTable::RollbackTableTrans() {
  if (!in_transaction_) return;
  in_transaction_ = false;
  kept_for_transaction_ = false;
  if (journal_ != nullptr) journal_->SetTransName({});
  if (journal_ != nullptr && journal_->Active()) {
    try {
      journal_->RollBack();
    } catch (...) {
      rollback_failed_ = true;
      DiscardBuffers();
      UnlockAllRecords(true);
      throw;
    }
  }
  // A file kept from the statement's earlier commits goes with it.
  if (journal_ != nullptr) journal_->DropKept();
  DiscardBuffers();
  data_->ReadHeader();
  index_->ReReadHeader();
  if (blob_) blob_->ReadHeader();
  UnlockAllRecords(true);
}

}  // namespace koralt
