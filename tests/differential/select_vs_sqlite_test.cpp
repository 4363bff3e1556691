// Generated SELECT statements run on the engine and on SQLite loaded with
// the same rows; the results must agree (as multisets of rows, and in the
// order of the ORDER BY columns), and nothing may be left behind in the
// session's private directory.

#include <gtest/gtest.h>

#include <filesystem>

#include "differential/sql_differential.h"
#include "sql/exp_token.h"
#include "storage/errors.h"
#include "test_support.h"

namespace koralt::sql::differential {
namespace {

constexpr std::uint32_t kSeed = 20261213;
constexpr int kStatements = 400;

class SelectVsSqlite : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_.Path("data"));
    std::filesystem::create_directories(tmp_.Path("private"));
  }

  void Load(bool null_join_keys = false) {
    fixture_ = MakeFixture(kSeed, 60, 40, null_join_keys);
    db_ = std::make_unique<TTwoDatabases>(fixture_, tmp_.Path("data"), tmp_.Path("private"));
  }
  void TearDown() override { db_.reset(); }

  // Runs `count` statements; returns how many disagreed (each reported).
  void Run(const TFeatures& features, std::uint32_t seed, int count) {
    if (!db_) Load();
    TSelectGenerator generator(fixture_, seed, features);
    int failures = 0, errors = 0;
    for (int i = 0; i < count; ++i) {
      const TStatementPair pair = generator.Next();
      TRows expected;
      try {
        expected = db_->RunSqlite(pair.Sqlite);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "SQLite refused: " << e.what();
        continue;
      }
      std::string problem;
      const std::int64_t nodes = ExpTokenPool().Outstanding();
      try {
        problem = CompareResults(db_->RunEngine(pair.Engine), expected, pair.OrderColumns);
      } catch (const std::exception& e) {
        problem = std::string("engine raised: ") + e.what();
        ++errors;
      }
      if (problem.empty() && ExpTokenPool().Outstanding() != nodes) problem = "node pool unbalanced";
      if (problem.empty() && !db_->LeftoverFiles().empty()) problem = "result files left: " + db_->LeftoverFiles()[0];
      if (!problem.empty()) {
        if (++failures <= 25) {
          ADD_FAILURE() << "statement " << i << ": " << pair.Engine << "\n  SQLite: " << pair.Sqlite << "\n  "
                        << problem;
        }
      }
    }
    EXPECT_EQ(failures, 0) << failures << " of " << count << " statements disagreed (" << errors << " raised)";
  }

  koralt::testing::TestDirectory tmp_;
  TFixture fixture_;
  std::unique_ptr<TTwoDatabases> db_;
};

TEST_F(SelectVsSqlite, SingleTableStatementsAgree) {
  TFeatures features;
  features.Joins = false;
  Run(features, kSeed, kStatements / 2);
}

TEST_F(SelectVsSqlite, TwoTableStatementsAgree) {
  TFeatures features;
  features.RightJoins = false;
  Run(features, kSeed + 1, kStatements / 2);
}

TEST_F(SelectVsSqlite, RightOuterJoinsAgree) {
  TFeatures features;
  Run(features, kSeed + 2, kStatements / 4);
}

// The engine's `=` holds for two NULLs, in a join as row by row, so two
// NULL join keys pair; SQLite is asked for the same with `IS`.
TEST_F(SelectVsSqlite, NullJoinKeysPairAsTheEqualityHolds) {
  Load(true);
  TFeatures features;
  Run(features, kSeed + 3, kStatements / 4);
}

// The comparison itself: a wrong row, a missing row and a wrong order are
// each told apart.
TEST(CompareResults, FindsWrongMissingAndMisorderedRows) {
  const TRows a = {{"1", "x"}, {"2", "y"}};
  EXPECT_EQ(CompareResults(a, a, {1}), "");
  EXPECT_EQ(CompareResults({{"2", "y"}, {"1", "x"}}, a, {}), "");
  EXPECT_NE(CompareResults({{"2", "y"}, {"1", "x"}}, a, {1}), "");
  EXPECT_NE(CompareResults({{"1", "x"}}, a, {}), "");
  EXPECT_NE(CompareResults({{"1", "x"}, {"2", "z"}}, a, {}), "");
}

}  // namespace
}  // namespace koralt::sql::differential
