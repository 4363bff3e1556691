// The factory of the data-change runs, the target table they write, and
// the transaction statements.

#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/charcase.h"
#include "sql/change/change_runs.h"
#include "sql/change/change_values.h"
#include "sql/statement/query_statement.h"

namespace koralt::sql {

// The table lives in the statement's directory unless it is declared in memory (the "Memory"
// directory) or names a different database, compared with SameText1256. Those two cases open a
// directory through the session, which this object then owns.
TTargetTable::TTargetTable(TDataDirectory& statement_directory, const TSourceTable& declared) {
  TDataSession& session = statement_directory.Session();
  directory_ = &statement_directory;
  if (declared.InMemory) {
    directory_ = &session.OpenDataDir("Memory", "");
    owns_directory_ = true;
  } else if (!declared.Database.empty() &&
             !platform::SameText1256(declared.Database, statement_directory.DatabaseName())) {
    directory_ = &session.OpenDataDir(declared.Database, declared.Database);
    owns_directory_ = true;
  }
  // A throwing constructor runs no destructor, so an owned directory must be closed here before
  // rethrowing.
  try {
    TCursorOpenOptions options;
    // options.Internal and options.PlacedByNumber are set together for the physical-order lookup
    // described here.
    options.Internal = true;  // physical order: a record is found again by its number
    options.PlacedByNumber = true;
    cursor_ = std::make_unique<TDataCursor>(*directory_);
    cursor_->Open(declared.TableName, options);
  } catch (...) {
    cursor_.reset();
    if (owns_directory_) session.CloseDataDir(*directory_);
    throw;
  }
}

TTargetTable::~TTargetTable() {
  // This is read before the cursor is closed and reset, since afterwards cursor_ is null; a cursor
  // without a directory leaves an owned directory unclosed.
  const bool detached = cursor_ && !cursor_->HasDirectory();
  if (cursor_) {
    // Exceptions are swallowed because a destructor must not throw, so close errors are lost.
    try {
      cursor_->Close();
    } catch (const std::exception&) {
    }
    cursor_.reset();
  }
  if (owns_directory_ && !detached) {
    try {
      directory_->Session().CloseDataDir(*directory_);
    } catch (const std::exception&) {
    }
  }
}

// Needs the cursor opened by the constructor.
std::uint32_t TTargetTable::Locale() const { return cursor_->Table().DataFile().LocaleId(); }

namespace {

// START TRANSACTION, COMMIT [FLUSH] and ROLLBACK on the statement's
// database.
class TTransactionRun final : public TStatementRun {
public:
  TTransactionRun(TDataQuery& query, TDataDirectory& directory) : query_(query), directory_(directory) {}
  void Open() override {}
  // START fails when a transaction is running, while COMMIT and ROLLBACK need one. No statement
  // yields a result cursor.
  TDataCursor* Execute() override {
    const std::string& name = directory_.DatabaseName();
    if (query_.Kind == stmt::StartTransaction) {
      if (directory_.InTransaction) RaiseSqlError(name, "Transaction already in progress for database '" + name + "'");
      directory_.StartTrans();
      return nullptr;
    }
    if (!directory_.InTransaction) RaiseSqlError(name, "Transaction not in progress for database '" + name + "'");
    if (query_.Kind == stmt::Commit) {
      directory_.CommitTrans(query_.CommitFlush);
    } else {
      directory_.RollbackTrans();
    }
    return nullptr;
  }
  void Close() noexcept override {}
  std::int64_t RowCount() const override { return 0; }

private:
  TDataQuery& query_;
  TDataDirectory& directory_;
};

}  // namespace

// Insert and Update/Delete get their own runs, and every other kind becomes a transaction run.
// That run treats any kind other than StartTransaction and Commit as a rollback.
std::unique_ptr<TStatementRun> MakeDataChangeRun(TQueryStatement& statement, TDataQuery& query,
                                                 TDataDirectory& directory) {
  switch (query.Kind) {
    case stmt::Insert:
      return MakeInsertRun(statement, query, directory);
    case stmt::Update:
    case stmt::Delete:
      return MakeRowChangeRun(statement, query, directory);
    default:
      return std::make_unique<TTransactionRun>(query, directory);
  }
}

}  // namespace koralt::sql
