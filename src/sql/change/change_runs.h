#pragma once

// The run objects of the statements that change rows, behind
// MakeDataChangeRun: INSERT (insert_run.cpp), UPDATE and DELETE
// (row_change_run.cpp), START TRANSACTION, COMMIT and ROLLBACK
// (change_run.cpp). Each opens its target table for writing at Open and
// keeps it open until Close.

#include <memory>
#include <string>

#include "engine/cursor/data_cursor.h"
#include "sql/statement/statement_run.h"

namespace koralt {
class TDataDirectory;
}

namespace koralt::sql {

struct TSourceTable;

// The target table of a statement opened for writing, in physical order,
// in its own directory object when its name carries a directory part.
class TTargetTable {
public:
  TTargetTable(TDataDirectory& statement_directory, const TSourceTable& declared);
  ~TTargetTable();
  TTargetTable(const TTargetTable&) = delete;
  TTargetTable& operator=(const TTargetTable&) = delete;

  TDataDirectory& Directory() const { return *directory_; }
  TDataCursor& Cursor() const { return *cursor_; }
  std::uint32_t Locale() const;

private:
  TDataDirectory* directory_ = nullptr;
  bool owns_directory_ = false;
  std::unique_ptr<TDataCursor> cursor_;
};

std::unique_ptr<TStatementRun> MakeInsertRun(TQueryStatement& statement, TDataQuery& query, TDataDirectory& directory);
std::unique_ptr<TStatementRun> MakeRowChangeRun(TQueryStatement& statement, TDataQuery& query,
                                                TDataDirectory& directory);

}  // namespace koralt::sql
