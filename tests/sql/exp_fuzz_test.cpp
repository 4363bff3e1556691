/*
 * Runs the expression fuzzer from a fixed seed over 3000 texts; more than 100 must pass checking,
 * and each recorded problem becomes a test failure.
 */
#include <gtest/gtest.h>

#include "../../tools/expr_fuzz/fuzz_driver.h"

namespace koralt::sql::testing {
namespace {

TEST(ExpressionFuzz, RandomAndMutatedTextsOnlyEverRaiseEngineErrors) {
  const fuzz::TFuzzReport report = fuzz::RunExpressionFuzz(20261213, 3000);
  EXPECT_GT(report.Checked, 100u) << "the mutations should leave many texts valid";
  for (const std::string& problem : report.Problems) ADD_FAILURE() << problem;
}

}  // namespace
}  // namespace koralt::sql::testing
