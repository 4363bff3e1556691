// Transactions of a directory object.
//
// A transaction rests on the buffer cache. While it runs, the tables in it
// write nothing back (their changed buffers stay cached, the cache growing
// past its limits rather than write one), their record and table unlocks
// are postponed, and the directory transaction lock keeps every other
// writer of the database out: the per-operation write lock of another
// process first needs its table's transaction byte, which that lock covers.
// The commit writes each table's cache under the all-tables write lock, so
// that no reader sees a table half written; the rollback drops the caches
// and reads the headers again, so the files never held any of it.
//
// Only tables whose InTransaction is set are committed or rolled back: an
// exclusive table outside the transaction keeps its pending changes, and a
// temporary result never joins.

#include <algorithm>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "storage/files/table_journal.h"

namespace koralt {

void TDataDirectory::StartTrans() {
  if (read_only_ || InTransaction) return;
  locks_->TransLock();
  std::vector<TDataTable*> started;
  try {
    for (auto& table : tables_) {
      if (!table->IsOpen() || table->InTransaction()) continue;
      table->StartTableTrans();
      if (table->InTransaction()) started.push_back(table.get());
    }
  } catch (...) {
    // Only the tables that had started go back; the others never changed.
    for (auto it = started.rbegin(); it != started.rend(); ++it) {
      try {
        (*it)->RollbackTableTrans();
      } catch (const std::exception&) {
        // The start's own failure is the one to report.
      }
    }
    try {
      locks_->TransUnlock();
    } catch (const std::exception&) {
      // As above.
    }
    throw;
  }
  InTransaction = true;
}

void TDataDirectory::JoinTransaction(TDataTable& table) {
  if (!InTransaction || table.TemporaryResult || table.InTransaction()) return;
  try {
    table.StartTableTrans();
  } catch (...) {
    try {
      CloseTable(table);
    } catch (const std::exception&) {
      // The join's failure is the one to report.
    }
    throw;
  }
}

void TDataDirectory::CommitTrans(bool flush, bool another_follows) {
  if (read_only_ || !InTransaction) return;
  locks_->AllTablesWriteLock();
  std::vector<TDataTable*> parts;
  for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) {
    if ((*it)->InTransaction()) parts.push_back(it->get());
  }
  try {
    std::vector<std::string> journals;
    for (TDataTable* table : parts) {
      if (!table->HasJournal()) continue;
      const std::string path = table->JournalPath();
      journals.push_back(path.substr(path.rfind('/') + 1));
    }
    const bool durable = flush || session_.ForceBufferFlush;
    if (trans_journal_ == nullptr && journals.size() > 1) {
      trans_journal_ = std::make_unique<TTransJournal>(path_, journals, durable);
    }
    const std::string trans_name = trans_journal_ != nullptr ? trans_journal_->Name() : std::string();
    for (TDataTable* table : parts) table->WriteTableTrans(flush, trans_name, !another_follows);
    // The commit point: from here on every table's change stands.
    if (trans_journal_ != nullptr) {
      trans_journal_->Commit(durable);
      trans_journal_.reset();
    }
    for (TDataTable* table : parts) table->FinishTableTrans(another_follows);
  } catch (...) {
    try {
      locks_->AllTablesWriteUnlock();
    } catch (const std::exception&) {
      // The write failure is the one to report.
    }
    throw;
  }
  locks_->AllTablesWriteUnlock();
  locks_->TransUnlock();
  InTransaction = false;
  CloseUnusedTables();
}

void TDataDirectory::RollbackTrans() {
  if (read_only_ || !InTransaction) return;
  std::vector<TDataTable*> rolled_back;
  std::exception_ptr failure;
  for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) {
    if (!(*it)->InTransaction()) continue;
    try {
      (*it)->RollbackTableTrans();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    rolled_back.push_back(it->get());
  }
  // Every table is back as before the commit: its journal goes with them.
  if (trans_journal_ != nullptr && !failure) trans_journal_->Discard();
  trans_journal_.reset();
  try {
    locks_->TransUnlock();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  InTransaction = false;
  // The counters went back with the headers: cursors of these tables
  // stand again on their records in what the files hold.
  for (TDataCursor* cursor : cursors_) {
    if (!cursor->IsOpen()) continue;
    if (std::find(rolled_back.begin(), rolled_back.end(), &cursor->Table()) == rolled_back.end()) continue;
    try {
      cursor->Refresh();
    } catch (const std::exception&) {
      // The cursor's next operation reports what is wrong.
    }
  }
  CloseUnusedTables();
  if (failure) std::rethrow_exception(failure);
}

void TDataDirectory::CloseUnusedTables() {
  for (auto it = tables_.begin(); it != tables_.end();) {
    TDataTable& table = **it;
    if (table.OpenCount() == 0 && !table.InTransaction()) {
      try {
        table.Close();
      } catch (const std::exception&) {
        // The object goes anyway; its destructor closes the files.
      }
      it = tables_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace koralt
