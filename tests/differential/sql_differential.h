#pragma once

// Runs SELECT statements on the engine and on SQLite loaded with the same
// rows, and compares what they return.

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "differential/select_generator.h"
#include "storage/data_engine.h"

namespace koralt {
class TDataSession;
class TDataDirectory;
}  // namespace koralt

namespace koralt::sql::differential {

// A result as rows of value texts: "NULL", integers as integers, other
// numbers with nine significant digits, text as UTF-8.
using TRows = std::vector<std::vector<std::string>>;

// The fixture in a directory (through the engine) and in an in-memory
// SQLite database.
class TTwoDatabases {
public:
  // `directory` must exist; `private_dir` receives the canned results.
  TTwoDatabases(const TFixture& fixture, const std::string& directory, const std::string& private_dir);
  ~TTwoDatabases();

  // Raises what the engine raises.
  TRows RunEngine(const std::string& utf8_statement);
  // Throws std::runtime_error with SQLite's message.
  TRows RunSqlite(const std::string& statement);
  // The rows the last INSERT, UPDATE or DELETE run by RunSqlite changed.
  std::int64_t SqliteChanges() const;

  // Files left in the private directory (canned results that were not
  // removed); the directory's lock file does not count.
  std::vector<std::string> LeftoverFiles() const;

  TDataEngine& Engine() { return engine_; }
  TDataDirectory& Directory() { return *directory_; }

private:
  TDataEngine engine_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* directory_ = nullptr;
  std::string private_dir_;
  sqlite3* sqlite_ = nullptr;
};

// What differs between two results ("" when they agree): the rows as
// multisets, and the order of `order_columns` (1-based) when given.
std::string CompareResults(const TRows& engine, const TRows& sqlite, const std::vector<int>& order_columns);

}  // namespace koralt::sql::differential
