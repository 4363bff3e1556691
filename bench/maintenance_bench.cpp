// maintenance_bench [RECORDS] [DIR]
//
// Table maintenance beside SQLite on RECORDS (1,000,000) records of
// (integer key, integer value, 100-character text), a tenth of them
// deleted: optimize beside VACUUM, adding a secondary index on the value
// beside CREATE INDEX, verify beside PRAGMA integrity_check. Prints both
// times and the ratio engine / SQLite, in processor time of this process
// and elapsed time beside it. Neither side asks the system to flush.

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
#include "engine/maintenance/table_maintenance.h"
#include "platform/byte_order.h"
#include "storage/data_engine.h"
#include "storage/records/record_values.h"

using namespace koralt;
using namespace koralt::bench;

namespace {

// TextFor starts with "quatrain <key> " and pads to exactly 100 characters with letters chosen
// from the key and the current length. For key 5 the prefix is 11 characters long, so the next
// letter is 'a' + (5 + 11) % 26 = 'q'.
std::string TextFor(std::int32_t key) {
  std::string text = "quatrain " + std::to_string(key) + " ";
  while (text.size() < 100) text += static_cast<char>('a' + (key + text.size()) % 26);
  return text;
}

struct Times {
  Span Optimize, AddIndex, Verify;
};

// RunEngine creates, fills and thins the table untimed, then times optimize, index creation and
// verify in that order. This means verify also covers the new index.
Times RunEngine(const std::string& directory, const std::vector<std::int32_t>& keys,
                const std::vector<std::int32_t>& values) {
  TDataEngine engine;
  engine.Activate();
  TDataSession session(engine);
  TDataDirectory& dir = session.OpenDataDir("bench", directory);
  TTableStructure s;
  TFieldDescriptor key, value, text;
  key.FieldName = "k";
  key.DataType = FieldType::Integer;
  value.FieldName = "v";
  value.DataType = FieldType::Integer;
  text.FieldName = "t";
  text.DataType = FieldType::String;
  // The field is one byte longer than the 100 characters that TextFor writes.
  text.Length = 101;
  s.Fields = {key, value, text};
  TIndexDefinition primary;
  primary.Fields = {{1, false}};
  s.Primary = primary;
  dir.CloseTable(dir.CreateTable("rows", s));
  {
    TDataCursor cursor(dir);
    cursor.Open("rows", {.Exclusive = true});
    const TFieldList& fields = cursor.Table().DataFile().FieldList();
    std::vector<std::uint8_t> row(cursor.RecordSize());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The row is reset for each record, so no field value carries over from the previous one.
      cursor.InitRecord(row.data());
      std::uint8_t bytes[4];
      le::PutI32(bytes, keys[i]);
      WriteField(*fields.FieldByNumber(1), row, bytes, 0);
      le::PutI32(bytes, values[i]);
      WriteField(*fields.FieldByNumber(2), row, bytes, 0);
      WriteFieldText(*fields.FieldByNumber(3), row, TextFor(keys[i]), 0);
      cursor.AppendRecord(row.data(), false);
    }
    // Every tenth key goes.
    cursor.SetToBegin();
    // n counts the records read since SetToBegin; the tenth, twentieth and so on are deleted, a
    // tenth of the table.
    std::size_t n = 0;
    while (cursor.GetNextRecord(row.data()) == 0) {
      if (++n % 10 == 0) {
        cursor.DeleteRecord(row.data(), true);
        cursor.GetPriorRecord(row.data());
      }
    }
    // The cursor is closed before timing starts, and the maintenance calls below reach the table
    // only by its name.
    cursor.Close();
  }
  Times times;
  times.Optimize = Time([&] { OptimizeTable(dir, "rows", "", true); });
  TIndexDefinition by_value;
  by_value.Name = "byValue";
  by_value.Fields = {{2, false}};
  times.AddIndex = Time([&] { AddSecondaryIndex(dir, "rows", by_value); });
  bool sound = false;
  times.Verify = Time([&] { sound = VerifyTable(dir, "rows"); });
  if (!sound) std::printf("engine: verify found faults\n");
  return times;
}

// RunSqlite mirrors RunEngine: the same keys, values and texts, one transaction for the inserts
// and synchronous=OFF. With k as INTEGER PRIMARY KEY, k is the rowid. SQLITE_TRANSIENT makes
// SQLite copy the text, which it needs because the string dies at the end of each iteration.
Times RunSqlite(const std::string& path, const std::vector<std::int32_t>& keys,
                const std::vector<std::int32_t>& values) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  Exec(db, "PRAGMA synchronous=OFF");
  Exec(db, "CREATE TABLE rows(k INTEGER PRIMARY KEY, v INTEGER, t TEXT)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO rows(k, v, t) VALUES(?, ?, ?)", -1, &insert, nullptr);
  Exec(db, "BEGIN");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string text = TextFor(keys[i]);
    sqlite3_bind_int(insert, 1, keys[i]);
    sqlite3_bind_int(insert, 2, values[i]);
    sqlite3_bind_text(insert, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  Exec(db, "COMMIT");
  sqlite3_finalize(insert);
  // The keys are 1..count, so this deletes a tenth of the rows, outside the timed spans.
  Exec(db, "DELETE FROM rows WHERE k % 10 = 0");
  Times times;
  times.Optimize = Time([&] { Exec(db, "VACUUM"); });
  times.AddIndex = Time([&] { Exec(db, "CREATE INDEX rows_v ON rows(v)"); });
  times.Verify = Time([&] { Exec(db, "PRAGMA integrity_check"); });
  sqlite3_close(db);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  // std::stoul throws on an argument that is not a number.
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 1000000;
  const std::filesystem::path root =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "koralt-maintenance-bench";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "engine");
  // The keys 1..count are shuffled with a fixed seed, and the values 0..999999 also come from a
  // fixed seed. Both sides receive the same vectors and so insert in the same order.
  std::vector<std::int32_t> keys(count);
  std::iota(keys.begin(), keys.end(), 1);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(1213));
  std::vector<std::int32_t> values(count);
  std::mt19937 random(7);
  for (auto& v : values) v = static_cast<std::int32_t>(random() % 1000000);

  const Times engine = RunEngine((root / "engine").string() + "/", keys, values);
  const Times sqlite = RunSqlite((root / "sqlite.db").string(), keys, values);
  std::printf("%-44s %11s %11s %7s %11s %11s\n", "", "engine cpu", "sqlite cpu", "ratio", "engine wall",
              "sqlite wall");
  // Each ratio is engine processor time over SQLite processor time, so values above 1 mean the
  // engine was slower.
  auto line = [](const std::string& what, const Span& e, const Span& q) {
    std::printf("%-44s %10.3fs %10.3fs %7.2f %10.3fs %10.3fs\n", what.c_str(), e.Cpu, q.Cpu, e.Cpu / q.Cpu, e.Wall,
                q.Wall);
  };
  line("optimize / VACUUM", engine.Optimize, sqlite.Optimize);
  line("add secondary index / CREATE INDEX", engine.AddIndex, sqlite.AddIndex);
  line("verify / PRAGMA integrity_check", engine.Verify, sqlite.Verify);
  std::filesystem::remove_all(root);
  return 0;
}
