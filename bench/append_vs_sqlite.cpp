// append_vs_sqlite [RECORDS [SINGLE]] [DIR]
//
// Appends records of (integer key, 170-character text) into a table with a
// unique index on the key, through the engine with its rollback journal,
// through the engine without it (TableJournal off), and through SQLite
// (which journals too): RECORDS (100,000) in one transaction, then SINGLE
// (10,000) more one change at a time. No side asks the operating system to
// flush.
// The keys come in a fixed shuffled order. Prints both times and the ratio
// engine / SQLite for each part, in processor time of this process (user
// and system), which other programs on a busy machine do not inflate, and
// the elapsed time beside it.

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "storage/data_engine.h"
#include "storage/records/record_values.h"

using namespace koralt;
using namespace koralt::bench;

namespace {

std::string TextFor(std::int32_t key) {
  std::string text = "quatrain " + std::to_string(key) + " ";
  while (text.size() < 170) text += static_cast<char>('a' + (key + text.size()) % 26);
  return text;
}

struct Times {
  Span Bulk;
  Span Single;
};

// The texts are made before either side is timed.
using TTexts = std::vector<std::string>;

Times RunEngine(const std::string& directory, const std::vector<std::int32_t>& keys, const TTexts& texts,
                std::size_t bulk, bool journal) {
  TDataEngine engine;
  engine.TableJournal = journal;
  engine.Activate();
  TDataSession session(engine);
  TDataDirectory& dir = session.OpenDataDir("bench", directory);
  TTableStructure s;
  TFieldDescriptor key;
  key.FieldName = "k";
  key.DataType = FieldType::Integer;
  TFieldDescriptor text;
  text.FieldName = "t";
  text.DataType = FieldType::String;
  text.Length = 171;
  s.Fields = {key, text};
  TIndexDefinition primary;
  primary.Fields = {{1, false}};
  s.Primary = primary;
  dir.CloseTable(dir.CreateTable("rows", s));

  TDataCursor cursor(dir);
  cursor.Open("rows");
  const TFieldList& fields = cursor.Table().DataFile().FieldList();
  std::vector<std::uint8_t> row(cursor.RecordSize());
  auto append = [&](std::size_t i) {
    cursor.InitRecord(row.data());
    std::uint8_t bytes[4];
    le::PutI32(bytes, keys[i]);
    WriteField(*fields.FieldByNumber(1), row, bytes, 0);
    WriteFieldText(*fields.FieldByNumber(2), row, texts[i], 0);
    cursor.AppendRecord(row.data(), false);
  };
  Times times;
  Stopwatch start;
  dir.StartTrans();
  for (std::size_t i = 0; i < bulk; ++i) append(i);
  dir.CommitTrans(false);
  times.Bulk = Since(start);
  start = Stopwatch();
  for (std::size_t i = bulk; i < keys.size(); ++i) append(i);
  times.Single = Since(start);
  if (cursor.GetRecordCount() != keys.size()) std::printf("engine: wrong record count %u\n", cursor.GetRecordCount());
  return times;
}

Times RunSqlite(const std::string& path, const std::vector<std::int32_t>& keys, const TTexts& texts,
                std::size_t bulk) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  Exec(db, "PRAGMA synchronous=OFF");
  Exec(db, "CREATE TABLE rows(k INTEGER, t TEXT)");
  Exec(db, "CREATE UNIQUE INDEX rows_k ON rows(k)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO rows(k, t) VALUES(?, ?)", -1, &insert, nullptr);
  auto append = [&](std::size_t i) {
    const std::string& text = texts[i];
    sqlite3_bind_int(insert, 1, keys[i]);
    sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) std::printf("sqlite: %s\n", sqlite3_errmsg(db));
    sqlite3_reset(insert);
  };
  Times times;
  Stopwatch start;
  Exec(db, "BEGIN");
  for (std::size_t i = 0; i < bulk; ++i) append(i);
  Exec(db, "COMMIT");
  times.Bulk = Since(start);
  start = Stopwatch();
  for (std::size_t i = bulk; i < keys.size(); ++i) append(i);
  times.Single = Since(start);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t bulk = argc > 1 ? std::stoul(argv[1]) : 100000;
  const std::size_t single = argc > 2 ? std::stoul(argv[2]) : 10000;
  const std::filesystem::path root =
      argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path() / "koralt-append-bench";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "engine");
  std::filesystem::create_directories(root / "plain");
  std::vector<std::int32_t> keys(bulk + single);
  std::iota(keys.begin(), keys.end(), 1);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(1213));

  TTexts texts;
  texts.reserve(keys.size());
  for (std::int32_t k : keys) texts.push_back(TextFor(k));
  const Times engine = RunEngine((root / "engine").string() + "/", keys, texts, bulk, true);
  const Times plain = RunEngine((root / "plain").string() + "/", keys, texts, bulk, false);
  const Times sqlite = RunSqlite((root / "sqlite.db").string(), keys, texts, bulk);
  std::printf("%-40s %11s %11s %11s %9s %9s   %11s %11s %11s\n", "", "engine cpu", "no journal", "sqlite cpu",
              "/no jrnl", "/sqlite", "engine wall", "no journal", "sqlite wall");
  auto line = [](const std::string& what, const Span& e, const Span& p, const Span& q) {
    std::printf("%-40s %10.3fs %10.3fs %10.3fs %9.2f %9.2f   %10.3fs %10.3fs %10.3fs\n", what.c_str(), e.Cpu, p.Cpu,
                q.Cpu, e.Cpu / p.Cpu, e.Cpu / q.Cpu, e.Wall, p.Wall, q.Wall);
  };
  line(std::to_string(bulk) + " appends in one transaction", engine.Bulk, plain.Bulk, sqlite.Bulk);
  line(std::to_string(single) + " appends, one change each", engine.Single, plain.Single, sqlite.Single);
  std::filesystem::remove_all(root);
  return 0;
}
