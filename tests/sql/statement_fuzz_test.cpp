#include <gtest/gtest.h>

#include "../../tools/sql_fuzz/statement_fuzz.h"

namespace koralt::sql::testing {
namespace {

TEST(StatementFuzz, RandomAndMutatedStatementsOnlyEverRaiseParseErrors) {
  const fuzz::TStatementFuzzReport report = fuzz::RunStatementFuzz(20261213, 3000);
  EXPECT_GT(report.Prepared, 100u) << "the mutations should leave many statements valid";
  for (const std::string& problem : report.Problems) ADD_FAILURE() << problem;
}

}  // namespace
}  // namespace koralt::sql::testing
