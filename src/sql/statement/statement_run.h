#pragma once

// What a prepared statement becomes once it is bound to a database: one run
// object per statement kind family. SELECT fills a result (src/sql/select);
// INSERT, UPDATE, DELETE and the transaction statements change rows
// (src/sql/change); the table and index statements hand their work to the
// table layer (src/sql/definition).
//
// Open binds and checks everything that needs no parameter values and
// leaves nothing open when it fails. Execute runs the statement: a SELECT
// returns its result cursor, the others nullptr. RowCount is the result's
// rows for a SELECT and the rows affected for the others.

#include <cstdint>
#include <memory>
#include <string>

namespace koralt {
class TDataCursor;
class TDataDirectory;
}  // namespace koralt

namespace koralt::sql {

class TDataQuery;
class TQueryStatement;

class TStatementRun {
public:
  virtual ~TStatementRun() = default;
  virtual void Open() = 0;
  virtual TDataCursor* Execute() = 0;
  virtual void Close() noexcept = 0;
  virtual std::int64_t RowCount() const = 0;
  // The result table of a canned SELECT; empty otherwise.
  virtual std::string ResultTableName() const { return {}; }
};

// INSERT, UPDATE, DELETE, START TRANSACTION, COMMIT, ROLLBACK.
std::unique_ptr<TStatementRun> MakeDataChangeRun(TQueryStatement& statement, TDataQuery& query,
                                                 TDataDirectory& directory);
// CREATE/ALTER/EMPTY/OPTIMIZE/EXPORT/IMPORT/VERIFY/REPAIR/UPGRADE/DROP/
// RENAME TABLE, CREATE INDEX, DROP INDEX.
std::unique_ptr<TStatementRun> MakeDefinitionRun(TQueryStatement& statement, TDataQuery& query,
                                                 TDataDirectory& directory);

}  // namespace koralt::sql
