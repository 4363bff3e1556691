#include "sql/change/change_transaction.h"

#include <algorithm>
#include <exception>

#include "engine/session/data_directory.h"
#include "engine/session/data_table.h"
#include "sql/statement/query_statement.h"
#include "storage/data_engine.h"

namespace koralt::sql {

std::int64_t TImplicitTransaction::DefaultInterval(const TDataEngine& engine, std::uint32_t record_length) {
  const std::int64_t size = std::max<std::int64_t>(engine.MaxTableDataBufferSize, 0);
  const std::int64_t count = std::max<std::int64_t>(engine.MaxTableDataBufferCount, 0);
  const std::int64_t by_size = 2 * size / std::max<std::int64_t>(record_length, 1);
  return std::max<std::int64_t>(1, std::min(by_size, count));
}

TImplicitTransaction::TImplicitTransaction(TDataDirectory& directory, const TDataQuery& query,
                                           const TDataEngine& engine, std::uint32_t record_length)
    : directory_(directory), flush_(query.CommitFlush) {
  if (!directory_.InTransaction) {
    interval_ = query.HasCommitInterval ? std::max<std::int64_t>(1, query.CommitInterval)
                                        : DefaultInterval(engine, record_length);
    directory_.StartTrans();
    owned_ = directory_.InTransaction;
    commits_ = owned_;
  } else if (query.HasCommitInterval) {
    interval_ = std::max<std::int64_t>(1, query.CommitInterval);
    commits_ = true;
  }
}

TImplicitTransaction::~TImplicitTransaction() {
  if (!done_) RollbackOwn();
}

void TImplicitTransaction::RollbackOwn() noexcept {
  if (!owned_ || !directory_.InTransaction) return;
  try {
    directory_.RollbackTrans();
  } catch (const std::exception&) {
    // The failure that brought us here is the one to report.
  }
}

void TImplicitTransaction::RowChanged() {
  ++changed_;
  if (!commits_ || changed_ % interval_ != 0) return;
  // The caller's transaction is committed and started again as well, so
  // that it still runs when the statement ends.
  directory_.CommitTrans(flush_, true);
  committed_ = changed_;
  directory_.StartTrans();
}

void TImplicitTransaction::Finish() {
  done_ = true;
  if (owned_ && directory_.InTransaction) {
    try {
      directory_.CommitTrans(flush_);
    } catch (...) {
      RollbackOwn();
      throw;
    }
    committed_ = changed_;
  }
}

void TImplicitTransaction::Abort() {
  done_ = true;
  RollbackOwn();
}

TStatementTableLock::TStatementTableLock(TDataTable& table, const TImplicitTransaction& transaction) : table_(table) {
  if (transaction.Owned()) held_ = table_.TryLockTable();
}

TStatementTableLock::~TStatementTableLock() {
  try {
    Release();
  } catch (const std::exception&) {
    // A failed unlock after a failed statement: the statement's failure is
    // the one to report; the table's last close releases every lock.
  }
}

void TStatementTableLock::Release() {
  if (!held_) return;
  held_ = false;
  if (table_.TableLocked()) table_.UnlockTable();
}

}  // namespace koralt::sql
