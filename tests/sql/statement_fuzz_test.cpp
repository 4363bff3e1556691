#include <gtest/gtest.h>

#include "../../tools/sql_fuzz/execute_fuzz.h"
#include "../../tools/sql_fuzz/statement_fuzz.h"
#include "test_support.h"

namespace koralt::sql::testing {
namespace {

TEST(StatementFuzz, RandomAndMutatedStatementsOnlyEverRaiseParseErrors) {
  const fuzz::TStatementFuzzReport report = fuzz::RunStatementFuzz(20261213, 3000);
  EXPECT_GT(report.Prepared, 100u) << "the mutations should leave many statements valid";
  for (const std::string& problem : report.Problems) ADD_FAILURE() << problem;
}

// The SELECTs among them run on a small database: refusals are engine
// errors, and nothing stays behind (result files, cursors, nodes).
TEST(StatementFuzz, ExecutedStatementsLeaveNothingBehind) {
  koralt::testing::TestDirectory tmp;
  const fuzz::TExecuteFuzzReport report = fuzz::RunExecuteFuzz(20261213, 1000, tmp.Directory());
  EXPECT_GT(report.Executed, 100u) << "many SELECTs should get as far as running";
  for (const std::string& problem : report.Problems) ADD_FAILURE() << problem;
}

}  // namespace
}  // namespace koralt::sql::testing
