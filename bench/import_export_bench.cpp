// Import and export of a delimited text file of N lines (argument, default
// 1,000,000), beside SQLite's ".import" and CSV output through the sqlite3
// program when it is installed.
//
//   import_export_bench [LINES] [WORK_DIR]
//
// The file has five columns (integer, string, float, date, decimal), like
// "17,"name 17",21.25,2000-01-18,170.17", and ends its lines with CR LF.
// The engine imports it through an exclusive cursor (records are written
// back once at the end) and, for a tenth of the lines, through a shared
// cursor (written back after each append); SQLite imports into a table of
// the same columns. Wall-clock and processor times are printed; processor
// time of the sqlite3 program is its child time.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "sql/transfer/text_transfer.h"
#include "storage/data_engine.h"

namespace {

using namespace koralt;
namespace fs = std::filesystem;

// Wall holds elapsed seconds from the steady clock; Cpu holds user plus system seconds of either
// this process or its waited-for children, depending on what Measure was given.
struct Times {
  double Wall = 0;
  double Cpu = 0;
};

// Adds user and system time from getrusage, seconds and microseconds separately. For example, 1 s
// 500000 µs user and 0 s 250000 µs system give 1.75. Pass RUSAGE_SELF for this process or
// RUSAGE_CHILDREN for children that std::system has already waited for.
double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <typename Fn>
Times Measure(int who, Fn&& fn) {
  // Measure takes the wall reading first and the processor reading just before fn. Both results
  // are differences, so time spent before the call, such as earlier children, is left out.
  const auto start = std::chrono::steady_clock::now();
  const double cpu = CpuSeconds(who);
  fn();
  Times t;
  t.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.Cpu = CpuSeconds(who) - cpu;
  return t;
}

// Line i gets a day number i % 3650, which splits into a year of 2000..2009, a month of 1..12 and
// a day of month of 1..28, so every date is valid. Tracing i = 17: day 17, year 2000, month
// 17/31%12+1 = 1, day of month 18. The amount is 17 % 100000 = 17, giving "17.25", and the price
// is 170 with 17 cents. The line is therefore 17,"name 17",17.25,2000-01-18,170.17 followed by CR
// LF.
void WriteCsv(const std::string& path, std::uint64_t lines) {
  std::ofstream out(path, std::ios::binary);
  char line[128];
  for (std::uint64_t i = 1; i <= lines; ++i) {
    const int day = static_cast<int>(i % 3650);
    const int year = 2000 + day / 365, month = day % 365 / 31 % 12 + 1, dom = day % 28 + 1;
    const int n = std::snprintf(line, sizeof line, "%llu,\"name %llu\",%llu.25,%04d-%02d-%02d,%llu.%02llu\r\n",
                                static_cast<unsigned long long>(i), static_cast<unsigned long long>(i),
                                static_cast<unsigned long long>(i % 100000), year, month, dom,
                                static_cast<unsigned long long>(i * 10), static_cast<unsigned long long>(i % 100));
    out.write(line, n);
  }
}

// Length and scale default to 0 for the fixed-size types; only the string and the decimal column
// set them.
TFieldDescriptor Field(const char* name, FieldType type, std::uint16_t length = 0, std::uint8_t scale = 0) {
  TFieldDescriptor f;
  f.FieldName = name;
  f.DataType = type;
  f.Length = length;
  f.Scale = scale;
  return f;
}

// The columns follow the order of the CSV fields. The price has scale 2 to match the two decimal
// digits that WriteCsv writes.
TTableStructure Structure() {
  TTableStructure s;
  s.Fields = {Field("id", FieldType::Integer), Field("name", FieldType::String, 24), Field("amount", FieldType::Float),
              Field("day", FieldType::Date), Field("price", FieldType::Bcd, 0, 2)};
  return s;
}

// The rate is lines per wall-clock second, with 0 printed when the wall time is zero so that
// nothing is divided by zero.
void PrintRow(const char* what, std::uint64_t lines, const Times& t) {
  std::printf("  %-34s %10.2f s wall %10.2f s cpu %12.0f lines/s\n", what, t.Wall, t.Cpu,
              t.Wall > 0 ? static_cast<double>(lines) / t.Wall : 0.0);
}

// The shell's command -v exits with 0 only when it finds sqlite3 on the path, and std::system
// returns that status.
bool HaveSqlite() { return std::system("command -v sqlite3 > /dev/null 2>&1") == 0; }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "koralt-import-export-bench";
  fs::remove_all(work);
  fs::create_directories(work);
  const std::string csv = (work / "in.csv").string();
  const std::string small_csv = (work / "small.csv").string();
  // The shared-cursor file gets a tenth of the lines and never fewer than one: 5 lines give 0,
  // which is raised to 1.
  const std::uint64_t small_lines = std::max<std::uint64_t>(1, lines / 10);
  WriteCsv(csv, lines);
  WriteCsv(small_csv, small_lines);
  std::printf("import and export of %llu lines (%.1f MB)\n", static_cast<unsigned long long>(lines),
              static_cast<double>(fs::file_size(csv)) / 1e6);

  TDataEngine engine;
  engine.Activate();
  TDataSession session(engine);
  TDataDirectory& dir = session.OpenDataDir("bench", work.string() + "/");
  // Both tables are created and closed straight away, so each measured block opens its table
  // through its own cursor.
  dir.CloseTable(dir.CreateTable("t", Structure()));
  dir.CloseTable(dir.CreateTable("shared", Structure()));

  sql::TTextTransferOptions options;
  options.FileName = csv;
  Times import_time, export_time, shared_time;
  std::uint32_t imported = 0, exported = 0;
  {
    TDataCursor cursor(dir);
    cursor.Open("t", {.Exclusive = true});
    // The columns are taken from the cursor that uses them, so they are set again for each of the
    // three cursors.
    options.Columns = sql::TransferColumns(cursor, {});
    import_time = Measure(RUSAGE_SELF, [&] {
      imported = sql::ImportText(cursor, options);
      cursor.Close();  // the write-back belongs to the import
    });
  }
  {
    TDataCursor cursor(dir);
    // This cursor opens only after the exclusive cursor's scope has ended, and it reads the table
    // that the import filled.
    cursor.Open("t", {.ReadOnly = true});
    options.FileName = (work / "out.csv").string();
    options.Columns = sql::TransferColumns(cursor, {});
    export_time = Measure(RUSAGE_SELF, [&] { exported = sql::ExportText(cursor, options); });
  }
  {
    TDataCursor cursor(dir);
    cursor.Open("shared");
    options.FileName = small_csv;
    options.Columns = sql::TransferColumns(cursor, {});
    // The count of the shared import is not kept; its row is printed with small_lines instead.
    shared_time = Measure(RUSAGE_SELF, [&] { sql::ImportText(cursor, options); });
  }
  std::printf("koralt (%u imported, %u exported)\n", imported, exported);
  PrintRow("import, exclusive cursor", lines, import_time);
  PrintRow("export", lines, export_time);
  PrintRow(("import, shared cursor (" + std::to_string(small_lines) + ")").c_str(), small_lines, shared_time);

  if (!HaveSqlite()) {
    std::printf("sqlite3 program not installed: no comparison\n");
    return 0;
  }
  const std::string db = (work / "bench.sqlite").string();
  const std::string import_script = (work / "import.sql").string();
  const std::string export_script = (work / "export.sql").string();
  std::ofstream(import_script) << "CREATE TABLE t(id INTEGER, name TEXT, amount REAL, day TEXT, price NUMERIC);\n"
                               << ".mode csv\n.import " << csv << " t\n";
  std::ofstream(export_script) << ".mode csv\n.output " << (work / "sqlite-out.csv").string()
                               << "\nSELECT * FROM t;\n";
  // RUSAGE_CHILDREN is used because the work runs in the sqlite3 child process. The difference
  // drops the time of the earlier child started by HaveSqlite.
  const Times sqlite_import = Measure(RUSAGE_CHILDREN, [&] {
    if (std::system(("sqlite3 " + db + " < " + import_script).c_str()) != 0) std::printf("sqlite3 import failed\n");
  });
  const Times sqlite_export = Measure(RUSAGE_CHILDREN, [&] {
    if (std::system(("sqlite3 " + db + " < " + export_script).c_str()) != 0) std::printf("sqlite3 export failed\n");
  });
  std::printf("sqlite3 program\n");
  PrintRow(".import", lines, sqlite_import);
  PrintRow("SELECT * in csv mode", lines, sqlite_export);
  // A ratio above 1 means the engine took longer than sqlite3 by the wall clock.
  std::printf("ratios (koralt / sqlite, wall)\n  import %.2f   export %.2f\n", import_time.Wall / sqlite_import.Wall,
              export_time.Wall / sqlite_export.Wall);
  fs::remove_all(work);
  return 0;
}
