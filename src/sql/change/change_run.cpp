#include "engine/session/data_directory.h"
#include "platform/error_codes.h"
#include "sql/statement/query_statement.h"
#include "sql/statement/statement_run.h"
#include "storage/errors.h"

namespace koralt::sql {

std::unique_ptr<TStatementRun> MakeDataChangeRun(TQueryStatement& statement, TDataQuery& /*query*/,
                                   TDataDirectory& directory) {
  ErrorArgs args;
  args.DatabaseName = directory.DatabaseName();
  args.MessageText = StatementKindName(statement.Kind()) + " statements are not supported yet";
  RaiseError(KORALT_SQLPARSE, args);
}

}  // namespace koralt::sql
