// The running members of a statement: Open binds the prepared query tree to
// a database, Execute fills and returns the result, Close lets everything
// go again.

#include "engine/session/data_directory.h"
#include "platform/clock.h"
#include "platform/error_codes.h"
#include "sql/select/select_run.h"
#include "storage/errors.h"

namespace koralt::sql {

namespace {

[[noreturn]] void Refuse(const std::string& database, const std::string& message) {
  ErrorArgs args;
  args.DatabaseName = database;
  args.MessageText = message.substr(0, 255);
  RaiseError(KORALT_SQLPARSE, args);
}

}  // namespace

void TQueryStatement::Open(TDataDirectory& directory) {
  Close();
  if (root_ == nullptr) Refuse(directory.DatabaseName(), "SQL statement is not prepared");
  std::unique_ptr<TStatementRun> run;
  switch (kind_) {
    case stmt::Select:
      root_->RequestLive = RequestLive;
      root_->MaxRows = MaxRowCount;
      run = std::make_unique<TSelectRun>(*this, *root_, directory);
      break;
    case stmt::Insert:
    case stmt::Update:
    case stmt::Delete:
    case stmt::StartTransaction:
    case stmt::Commit:
    case stmt::Rollback:
      run = MakeDataChangeRun(*this, *root_, directory);
      break;
    case stmt::CreateTable:
    case stmt::AlterTable:
    case stmt::EmptyTable:
    case stmt::OptimizeTable:
    case stmt::ExportTable:
    case stmt::ImportTable:
    case stmt::VerifyTable:
    case stmt::RepairTable:
    case stmt::UpgradeTable:
    case stmt::DropTable:
    case stmt::RenameTable:
    case stmt::CreateIndex:
    case stmt::DropIndex:
      run = MakeDefinitionRun(*this, *root_, directory);
      break;
    default:
      Refuse(directory.DatabaseName(), StatementKindName(kind_) + " statements are not supported yet");
  }
  run->Open();
  run_ = std::move(run);
}

bool TQueryStatement::IsOpen() const { return run_ != nullptr; }

TDataCursor* TQueryStatement::Execute() {
  if (run_ == nullptr) {
    Refuse(DatabaseName, "SQL statement is not open");
  }
  // The tick clock: a precise one read twice costs more than a whole
  // execution of a prepared single-row INSERT adds to its append.
  const std::int64_t start = platform::TickMilliseconds();
  result_rows_ = 0;
  if (kind_ == stmt::Select) root_->MaxRows = MaxRowCount;
  TDataCursor* cursor = run_->Execute();
  result_rows_ = run_->RowCount();
  execution_time_ = static_cast<double>(platform::TickMilliseconds() - start) / 1000.0;
  return cursor;
}

void TQueryStatement::Close() {
  if (run_ == nullptr) return;
  std::unique_ptr<TStatementRun> run = std::move(run_);
  run->Close();
}

std::string TQueryStatement::ResultTableName() const { return run_ != nullptr ? run_->ResultTableName() : std::string(); }

}  // namespace koralt::sql
