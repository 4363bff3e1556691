// The running members of a statement: Open binds the prepared query tree to
// a database, Execute fills and returns the result, Close lets everything
// go again.

#include <chrono>

#include "engine/session/data_directory.h"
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
  if (kind_ != stmt::Select) {
    Refuse(directory.DatabaseName(), StatementKindName(kind_) + " statements are not supported yet");
  }
  root_->RequestLive = RequestLive;
  root_->MaxRows = MaxRowCount;
  auto run = std::make_unique<TSelectRun>(*this, *root_, directory);
  run->Open();
  run_ = std::move(run);
}

bool TQueryStatement::IsOpen() const { return run_ != nullptr; }

TDataCursor* TQueryStatement::Execute() {
  if (run_ == nullptr) {
    const std::string name = DatabaseName;
    if (root_ != nullptr && kind_ != stmt::Select) Refuse(name, StatementKindName(kind_) + " statements are not supported yet");
    Refuse(name, "SQL statement is not open");
  }
  const auto start = std::chrono::steady_clock::now();
  result_rows_ = 0;
  root_->MaxRows = MaxRowCount;
  TDataCursor* cursor = run_->Execute();
  result_rows_ = run_->RowCount();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  execution_time_ = static_cast<double>(elapsed.count()) / 1000.0;
  return cursor;
}

void TQueryStatement::Close() {
  if (run_ == nullptr) return;
  std::unique_ptr<TSelectRun> run = std::move(run_);
  run->Close();
}

std::string TQueryStatement::ResultTableName() const { return run_ != nullptr ? run_->ResultTableName() : std::string(); }

}  // namespace koralt::sql
