// dml_vs_sqlite [ROWS] [DIR]
//
// The data-change statements beside SQLite doing the same, both through
// SQL with prepared statements: ROWS (100,000) rows of (id INTEGER primary
// key, grp INTEGER indexed, val INTEGER, txt 40-character text) inserted
// in one transaction with INSERT ... VALUES and parameters, then an UPDATE
// and a DELETE of 10% of them each with an indexed WHERE (grp = n).
// Prints processor time of this process (user and system, which other
// programs on a busy machine do not inflate) and elapsed time for each
// step, and the ratio engine / SQLite. Neither side asks the operating
// system to flush.

#include <sqlite3.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "sql/expression_filter.h"
#include "sql/statement/query_statement.h"
#include "storage/data_engine.h"

using namespace koralt;
using namespace koralt::bench;

namespace {

// Besides the three spans, holds the number of rows each side updated and deleted, which main
// compares.
struct Times {
  Span Insert, Update, Delete;
  std::int64_t Updated = 0, Deleted = 0;
};

// Pads the text to 40 characters. For id 7 it starts as "row 7 " (6 characters), then adds 'a' +
// 13 % 26 = 'n', then 'o', and so on.
std::string TextFor(int id) {
  std::string text = "row " + std::to_string(id) + " ";
  while (text.size() < 40) text += static_cast<char>('a' + (id + text.size()) % 26);
  return text;
}

Times RunEngine(const std::string& directory, int rows) {
  // Called before any statement here is prepared.
  sql::InstallExpressionFilters();
  TDataEngine engine;
  engine.Activate();
  TDataSession session(engine);
  TDataDirectory& dir = session.OpenDataDir("bench", directory);
  TTableStructure s;
  const char* names[] = {"id", "grp", "val", "txt"};
  for (const char* name : names) {
    TFieldDescriptor f;
    f.FieldName = name;
    f.DataType = FieldType::Integer;
    s.Fields.push_back(f);
  }
  // All four fields start as integers; only field 3 (txt) becomes a string, 41 long, one more than
  // the 40-character texts.
  s.Fields[3].DataType = FieldType::String;
  s.Fields[3].Length = 41;
  TIndexDefinition primary;
  primary.Fields = {{1, false}};
  primary.Unique = true;
  s.Primary = primary;
  TIndexDefinition by_group;
  by_group.Name = "byGrp";
  by_group.Fields = {{2, false}};
  s.Indexes.push_back(by_group);
  dir.CloseTable(dir.CreateTable("bench", s));

  // Prepares, opens and executes one statement. ResultRowCount is used as the number of rows it
  // changed, for the comparison with sqlite3_changes in main.
  auto run = [&](const std::string& text) {
    sql::TQueryStatement statement(engine);
    statement.Prepare(text);
    statement.Open(dir);
    statement.Execute();
    return statement.ResultRowCount();
  };
  Times times;
  Stopwatch start;
  {
    run("START TRANSACTION");
    // The statement is prepared once and executed once per row with new parameter values, all
    // inside the one transaction.
    sql::TQueryStatement insert(engine);
    insert.Prepare("INSERT INTO bench VALUES (?, ?, ?, ?)");
    insert.Open(dir);
    for (int i = 1; i <= rows; ++i) {
      insert.Param(0).SetInteger(i);
      // grp runs 0 to 9, so each group holds a tenth of the rows: with 100,000 rows, grp = 3 has
      // 10,000.
      insert.Param(1).SetInteger(i % 10);
      insert.Param(2).SetInteger(i);
      insert.Param(3).SetString(TextFor(i));
      insert.Execute();
    }
    insert.Close();
    run("COMMIT");
  }
  times.Insert = Since(start);
  start = Stopwatch();
  // The update touches grp 3 and the delete grp 5, so the two never change the same rows.
  times.Updated = run("UPDATE bench SET val = val + 1, txt = 'changed' WHERE grp = 3");
  times.Update = Since(start);
  start = Stopwatch();
  times.Deleted = run("DELETE FROM bench WHERE grp = 5");
  times.Delete = Since(start);
  session.CloseDataDir(dir);
  return times;
}

Times RunSqlite(const std::string& path, int rows) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  Exec(db, "PRAGMA synchronous=OFF");
  Exec(db, "CREATE TABLE bench(id INTEGER PRIMARY KEY, grp INTEGER, val INTEGER, txt TEXT)");
  Exec(db, "CREATE INDEX by_grp ON bench(grp)");
  Times times;
  Stopwatch start;
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO bench VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
  Exec(db, "BEGIN");
  for (int i = 1; i <= rows; ++i) {
    const std::string text = TextFor(i);
    sqlite3_bind_int(insert, 1, i);
    sqlite3_bind_int(insert, 2, i % 10);
    sqlite3_bind_int(insert, 3, i);
    // SQLITE_TRANSIENT makes SQLite copy the text, since the string is destroyed at the end of
    // each iteration.
    sqlite3_bind_text(insert, 4, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::printf("sqlite: %s\n", sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  Exec(db, "COMMIT");
  sqlite3_finalize(insert);
  times.Insert = Since(start);
  start = Stopwatch();
  Exec(db, "UPDATE bench SET val = val + 1, txt = 'changed' WHERE grp = 3");
  // sqlite3_changes returns the rows changed by the most recent statement, here the UPDATE.
  times.Updated = sqlite3_changes(db);
  times.Update = Since(start);
  start = Stopwatch();
  Exec(db, "DELETE FROM bench WHERE grp = 5");
  times.Deleted = sqlite3_changes(db);
  times.Delete = Since(start);
  sqlite3_close(db);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::stoi(argv[1]) : 100000;
  const std::filesystem::path root =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "koralt-dml-bench";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "engine");
  // The engine is given the directory with a trailing slash; SQLite gets a single file path.
  const Times engine = RunEngine((root / "engine").string() + "/", rows);
  const Times sqlite = RunSqlite((root / "sqlite.db").string(), rows);
  // A mismatch is reported, but the times are still printed.
  if (engine.Updated != sqlite.Updated || engine.Deleted != sqlite.Deleted) {
    std::printf("rows differ: engine %lld updated, %lld deleted; SQLite %lld, %lld\n",
                static_cast<long long>(engine.Updated), static_cast<long long>(engine.Deleted),
                static_cast<long long>(sqlite.Updated), static_cast<long long>(sqlite.Deleted));
  }
  std::printf("%-44s %11s %11s %8s   %11s %11s\n", "", "engine cpu", "sqlite cpu", "ratio", "engine wall",
              "sqlite wall");
  // The ratio is engine CPU divided by SQLite CPU, so a value above 1 means the engine used more
  // processor time.
  auto line = [](const std::string& what, const Span& e, const Span& q) {
    std::printf("%-44s %10.3fs %10.3fs %8.2f   %10.3fs %10.3fs\n", what.c_str(), e.Cpu, q.Cpu, e.Cpu / q.Cpu, e.Wall,
                q.Wall);
  };
  line("INSERT of " + std::to_string(rows) + " rows in one transaction", engine.Insert, sqlite.Insert);
  // The labels use the engine's row counts.
  line("UPDATE of " + std::to_string(engine.Updated) + " rows, indexed WHERE", engine.Update, sqlite.Update);
  line("DELETE of " + std::to_string(engine.Deleted) + " rows, indexed WHERE", engine.Delete, sqlite.Delete);
  std::filesystem::remove_all(root);
  return 0;
}
