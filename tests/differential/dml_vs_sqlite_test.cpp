// Generated scripts of INSERT, UPDATE and DELETE, some inside a transaction
// that is committed or rolled back, run on the engine and on SQLite loaded
// with the same rows; after every script both tables must hold the same
// rows on both sides, the rows-affected counts must agree, and nothing may
// be left behind in the session's private directory.

#include <gtest/gtest.h>

#include <filesystem>

#include "differential/dml_generator.h"
#include "differential/sql_differential.h"
#include "engine/session/data_directory.h"
#include "platform/codepage.h"
#include "sql/exp_token.h"
#include "sql/statement/query_statement.h"
#include "storage/errors.h"
#include "test_support.h"

namespace koralt::sql::differential {
namespace {

constexpr std::uint32_t kSeed = 20261214;
constexpr int kScripts = 200;
// The tables are loaded afresh every this many scripts, so that they stay
// small while the scripts keep adding rows.
constexpr int kScriptsPerLoad = 10;

class ChangesVsSqlite : public ::testing::Test {
protected:
  void SetUp() override { std::filesystem::create_directories(tmp_.Path("private")); }
  void TearDown() override { db_.reset(); }

  std::int64_t EngineChange(const std::string& utf8) {
    const auto text = platform::Utf8ToCp1256(utf8);
    if (!text) throw std::runtime_error("statement not in the code page: " + utf8);
    TQueryStatement statement(db_->Engine());
    statement.Prepare(*text);
    statement.Open(db_->Directory());
    statement.Execute();
    const std::int64_t rows = statement.ResultRowCount();
    statement.Close();
    return rows;
  }

  // What differs between the two sides' tables ("" when nothing).
  std::string CompareTables() {
    for (const char* query : {"SELECT * FROM t1 ORDER BY id", "SELECT * FROM t2 ORDER BY k"}) {
      const std::string problem = CompareResults(db_->RunEngine(query), db_->RunSqlite(query), {1});
      if (!problem.empty()) return std::string(query) + ": " + problem;
    }
    return {};
  }

  koralt::testing::TestDirectory tmp_;
  TFixture fixture_;
  std::unique_ptr<TTwoDatabases> db_;
};

TEST_F(ChangesVsSqlite, ScriptsLeaveTheSameTables) {
  int failures = 0;
  for (int load = 0; load * kScriptsPerLoad < kScripts; ++load) {
    db_.reset();
    const std::string data = tmp_.Path("data" + std::to_string(load));
    std::filesystem::create_directories(data);
    fixture_ = MakeFixture(kSeed + static_cast<std::uint32_t>(load), 30, 20);
    db_ = std::make_unique<TTwoDatabases>(fixture_, data, tmp_.Path("private"));
    TChangeGenerator generator(fixture_, kSeed + static_cast<std::uint32_t>(load));
    for (int n = 0; n < kScriptsPerLoad && failures < 25; ++n) {
      const std::vector<TScriptStatement> script = generator.NextScript();
      std::string problem, text;
      const std::int64_t nodes = ExpTokenPool().Outstanding();
      for (const TScriptStatement& statement : script) {
        text += "\n  " + statement.Engine;
        std::int64_t engine_rows = 0;
        try {
          engine_rows = EngineChange(statement.Engine);
        } catch (const std::exception& e) {
          problem = "engine raised: " + std::string(e.what());
          break;
        }
        try {
          db_->RunSqlite(statement.Sqlite);
        } catch (const std::exception& e) {
          problem = "SQLite raised: " + std::string(e.what());
          break;
        }
        const std::int64_t sqlite_rows = db_->SqliteChanges();
        const bool counted = statement.Engine.rfind("INSERT", 0) == 0 || statement.Engine.rfind("UPDATE", 0) == 0 ||
                             statement.Engine.rfind("DELETE", 0) == 0;
        if (counted && engine_rows != sqlite_rows) {
          problem = "rows affected: engine " + std::to_string(engine_rows) + ", SQLite " + std::to_string(sqlite_rows) +
                    " for " + statement.Engine;
          break;
        }
      }
      if (problem.empty()) problem = CompareTables();
      if (problem.empty() && ExpTokenPool().Outstanding() != nodes) problem = "node pool unbalanced";
      if (problem.empty() && !db_->LeftoverFiles().empty()) problem = "files left: " + db_->LeftoverFiles()[0];
      if (problem.empty() && db_->Directory().InTransaction) problem = "transaction left open";
      if (!problem.empty()) {
        ++failures;
        ADD_FAILURE() << "load " << load << ", script " << n << ":" << text << "\n  " << problem;
        // The two sides no longer start alike: load them again.
        break;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace koralt::sql::differential
