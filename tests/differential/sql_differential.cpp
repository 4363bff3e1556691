/*
 * Puts one fixture of two tables into the engine's database directory and into an in-memory SQLite
 * database, runs statements on each, and reduces both results to rows of text that compare as
 * plain strings. The TTwoDatabases constructor must finish before any run: it loads the engine
 * tables from JSON descriptions before the session opens the directory, then creates and fills the
 * SQLite copies. RunEngine and RunSqlite both pass numbers through NumberText, so an integer on
 * one side and a whole real on the other print alike. CompareResults then checks row counts, rows
 * as multisets and the order of chosen columns, in that sequence.
 */
#include "differential/sql_differential.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "koralt/sql_output.h"
#include "koralt/table_load.h"
#include "platform/codepage.h"
#include "sql/expression_filter.h"
#include "sql/statement/query_statement.h"
#include "storage/locks/lock_protocol.h"

namespace koralt::sql::differential {
namespace {

using nlohmann::json;

// Whole finite values below 1e15 in magnitude print as integers, so 3.0 gives "3" and -0.0 gives
// "0". The bound also keeps the cast inside the range of long long. Anything else goes through
// %.9g: 0.1 gives "0.1", 1e15 gives "1e+15" and NaN gives "nan".
std::string NumberText(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    return std::to_string(static_cast<long long>(v));
  }
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// Column types as the engine's table description names them. The return after the switch covers
// values outside the four listed kinds.
const char* SqlType(TColumnKind kind) {
  switch (kind) {
    case TColumnKind::Integer: return "INTEGER";
    case TColumnKind::Ascii: return "VARCHAR(10)";
    case TColumnKind::Persian: return "VARCHAR(12)";
    case TColumnKind::Memo: return "MEMO";
  }
  return "INTEGER";
}

// Builds the JSON that tool::LoadTable reads. The first column becomes the primary key, and one
// secondary index "by_<indexed>" is made on the named column. Each record is an object keyed by
// column name, with value i of a row going to column i. Nulls become JSON null, Integer columns
// become JSON numbers and all other kinds become strings. The table needs at least one column.
json Description(const TTable& table, const std::vector<TRow>& rows, const std::string& indexed) {
  json d;
  d["fields"] = json::array();
  for (const TColumn& c : table.Columns) d["fields"].push_back({{"name", c.Name}, {"type", SqlType(c.Kind)}});
  d["primary"] = {{"fields", {table.Columns[0].Name}}};
  d["indexes"] = json::array({{{"name", "by_" + indexed}, {"fields", {indexed}}}});
  d["records"] = json::array();
  for (const TRow& row : rows) {
    json r = json::object();
    for (std::size_t i = 0; i < row.size(); ++i) {
      const TValue& v = row[i];
      if (v.Null) {
        r[table.Columns[i].Name] = nullptr;
      } else if (table.Columns[i].Kind == TColumnKind::Integer) {
        r[table.Columns[i].Name] = v.Integer;
      } else {
        r[table.Columns[i].Name] = v.Text;
      }
    }
    d["records"].push_back(std::move(r));
  }
  return d;
}

// Runs SQL that returns no rows. On failure it throws SQLite's message followed by the statement,
// or "?" when SQLite gave no message. The message buffer is freed before the throw.
void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(message + ": " + sql);
  }
}

// Gives each column INTEGER or TEXT affinity and prepares one INSERT with a placeholder per
// column, for example "INSERT INTO t VALUES (?, ?)" for two columns. The statement is reset and
// rebound for each row rather than prepared again. Each row must have exactly as many values as
// the table has columns.
void LoadSqlite(sqlite3* db, const TTable& table, const std::vector<TRow>& rows) {
  std::string create = "CREATE TABLE " + table.Name + " (";
  std::string insert = "INSERT INTO " + table.Name + " VALUES (";
  for (std::size_t i = 0; i < table.Columns.size(); ++i) {
    const bool integer = table.Columns[i].Kind == TColumnKind::Integer;
    create += (i ? ", " : "") + table.Columns[i].Name + (integer ? " INTEGER" : " TEXT");
    insert += i ? ", ?" : "?";
  }
  Exec(db, create + ")");
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, (insert + ")").c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
  for (const TRow& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      if (row[i].Null) {
        sqlite3_bind_null(statement, at);
      } else if (table.Columns[i].Kind == TColumnKind::Integer) {
        sqlite3_bind_int64(statement, at, row[i].Integer);
      } else {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the row's string does not have to
        // outlive the step.
        sqlite3_bind_text(statement, at, row[i].Text.c_str(), static_cast<int>(row[i].Text.size()), SQLITE_TRANSIENT);
      }
    }
    sqlite3_step(statement);
    sqlite3_reset(statement);
  }
  sqlite3_finalize(statement);
}

// For example {"1", "NULL"} gives "(1, NULL)".
std::string RowText(const std::vector<std::string>& row) {
  std::string text = "(";
  for (std::size_t i = 0; i < row.size(); ++i) text += (i ? ", " : "") + row[i];
  return text + ")";
}

}  // namespace

TTwoDatabases::TTwoDatabases(const TFixture& fixture, const std::string& directory, const std::string& private_dir)
    : private_dir_(private_dir) {
  InstallExpressionFilters();
  engine_.Activate();
  // The engine copy of Table1 is indexed on "a" and the copy of Table2 on "x". The tables are
  // loaded before the session opens the directory.
  tool::LoadTable(engine_, directory, fixture.Table1.Name, Description(fixture.Table1, fixture.Rows1, "a"));
  tool::LoadTable(engine_, directory, fixture.Table2.Name, Description(fixture.Table2, fixture.Rows2, "x"));
  session_ = std::make_unique<TDataSession>(engine_);
  session_->SetPrivateDir(private_dir);
  directory_ = &session_->OpenDataDir("db", directory);

  // ":memory:" gives each instance its own empty database, which disappears when it is closed.
  if (sqlite3_open(":memory:", &sqlite_) != SQLITE_OK) throw std::runtime_error("sqlite3_open failed");
  // The engine's LIKE tells case apart.
  Exec(sqlite_, "PRAGMA case_sensitive_like = ON");
  LoadSqlite(sqlite_, fixture.Table1, fixture.Rows1);
  LoadSqlite(sqlite_, fixture.Table2, fixture.Rows2);
}

// The null checks cover handles that were never opened.
TTwoDatabases::~TTwoDatabases() {
  if (sqlite_ != nullptr) sqlite3_close(sqlite_);
  if (directory_ != nullptr) session_->CloseDataDir(*directory_);
}

// The statement is converted from UTF-8 to the engine's code page first, and text that cannot be
// converted throws. A null cursor means the statement returned no result set, so the result is
// empty rows. Numeric cells are parsed with strtod and printed again through NumberText so that
// they match RunSqlite's form.
TRows TTwoDatabases::RunEngine(const std::string& utf8_statement) {
  const auto text = platform::Utf8ToCp1256(utf8_statement);
  if (!text) throw std::runtime_error("statement not in the code page: " + utf8_statement);
  TQueryStatement statement(engine_);
  statement.Prepare(*text);
  statement.Open(*directory_);
  TDataCursor* cursor = statement.Execute();
  TRows rows;
  if (cursor == nullptr) return rows;
  const tool::TResultRows read = tool::ReadRows(*cursor);
  for (const auto& row : read.Rows) {
    std::vector<std::string> texts;
    for (const tool::TCell& cell : row) {
      if (cell.Null) {
        texts.push_back("NULL");
      } else if (cell.Numeric) {
        texts.push_back(NumberText(std::strtod(cell.Text.c_str(), nullptr)));
      } else {
        texts.push_back(cell.Text);
      }
    }
    rows.push_back(std::move(texts));
  }
  statement.Close();
  return rows;
}

// Steps until SQLite stops returning rows. Integers pass through double, so values at or above
// 1e15 in magnitude print in %.9g form, as the engine's do. The default case covers both TEXT and
// BLOB and copies by byte count, so embedded NUL bytes are kept.
TRows TTwoDatabases::RunSqlite(const std::string& text) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(sqlite_, text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string(sqlite3_errmsg(sqlite_)) + ": " + text);
  }
  TRows rows;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      switch (sqlite3_column_type(statement, c)) {
        case SQLITE_NULL:
          row.emplace_back("NULL");
          break;
        case SQLITE_INTEGER:
          row.push_back(NumberText(static_cast<double>(sqlite3_column_int64(statement, c))));
          break;
        case SQLITE_FLOAT:
          row.push_back(NumberText(sqlite3_column_double(statement, c)));
          break;
        default:
          row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, c)),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement, c)));
          break;
      }
    }
    rows.push_back(std::move(row));
  }
  // The error text is taken before the finalize call, and any result other than SQLITE_DONE counts
  // as a failure.
  const std::string message = rc == SQLITE_DONE ? "" : sqlite3_errmsg(sqlite_);
  sqlite3_finalize(statement);
  if (!message.empty()) throw std::runtime_error(message + ": " + text);
  return rows;
}

// Counts only the rows changed by the most recent statement run on this connection.
std::int64_t TTwoDatabases::SqliteChanges() const { return sqlite3_changes64(sqlite_); }

// Lists every entry except the lock file. std::filesystem::directory_iterator throws
// filesystem_error if private_dir_ does not exist.
std::vector<std::string> TTwoDatabases::LeftoverFiles() const {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(private_dir_)) {
    const std::string name = entry.path().filename().string();
    if (name != TDataDirectoryLocks::kLockFileName) files.push_back(name);
  }
  return files;
}

// Works in three stages. If the counts differ, it sorts copies of both results and takes set
// differences, which respect duplicates. For example, engine {(1), (1), (2)} against SQLite {(1),
// (2)} reports (1) as "only engine", with at most three samples per side. If the counts agree, it
// compares the sorted rows and reports the first pair that differs. Only then does it walk the
// unsorted results position by position and compare the order columns.
std::string CompareResults(const TRows& engine, const TRows& sqlite, const std::vector<int>& order_columns) {
  if (engine.size() != sqlite.size()) {
    std::string text = "engine " + std::to_string(engine.size()) + " rows, SQLite " + std::to_string(sqlite.size());
    TRows a = engine, b = sqlite;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    TRows only_engine, only_sqlite;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_engine));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_sqlite));
    for (std::size_t i = 0; i < only_engine.size() && i < 3; ++i) text += "\n  only engine: " + RowText(only_engine[i]);
    for (std::size_t i = 0; i < only_sqlite.size() && i < 3; ++i) text += "\n  only SQLite: " + RowText(only_sqlite[i]);
    return text;
  }
  TRows a = engine, b = sqlite;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return "rows differ: engine " + RowText(a[i]) + ", SQLite " + RowText(b[i]);
  }
  for (std::size_t i = 0; i < engine.size(); ++i) {
    for (int column : order_columns) {
      // Order columns are 1-based and their sign is ignored, so both 2 and -2 check index 1. A
      // column of 0 wraps to a huge index and returns "order column out of range".
      const std::size_t c = static_cast<std::size_t>(std::abs(column) - 1);
      if (c >= engine[i].size() || c >= sqlite[i].size()) return "order column out of range";
      if (engine[i][c] != sqlite[i][c]) {
        return "order differs at row " + std::to_string(i + 1) + ": engine " + RowText(engine[i]) + ", SQLite " +
               RowText(sqlite[i]);
      }
    }
  }
  return {};
}

}  // namespace koralt::sql::differential
