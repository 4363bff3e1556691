// sql_vs_sqlite [POEMS [LOOKUPS [DIR [QUERIES]]]]
//
// The viewer's statements on the engine and on SQLite in one run, over
// lyrics(number INTEGER primary key, poem MEMO) holding POEMS (100,000)
// synthetic poems of about 170 Windows-1256 bytes (four lines of Persian
// words; UTF-8 in SQLite):
//
//   1. "select * from lyrics order by number", every row read to the end;
//   2. the one-word search, a literal "poem like '%word%'";
//   3. the two-pattern search "(poem like ? or poem like ?)" with the
//      phrase's blank and zero-width non-joiner forms as parameters;
//   4. "select * from lyrics where number = ?", LOOKUPS (10,000) times with
//      new values.
//
// For 2 and 3 a plain memmem over the same poem bytes in memory is timed as
// well: a LIKE over '%phrase%' should cost little more than a scan of the
// bytes. Every part reads each result row's number and poem. Times are
// processor time of this process (best of three runs after a warm-up; the
// lookups: one run after a warm-up),
// wall time beside them; the peak resident memory of each side's part is
// read from /proc (VmHWM, reset between parts). Hit counts of the three
// sides are compared and a difference is reported. QUERIES names the
// queries to run ("1", "23"; all four by default).

#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "platform/codepage.h"
#include "sql/expression_filter.h"
#include "sql/statement/query_statement.h"
#include "storage/data_engine.h"
#include "storage/records/record_values.h"

using namespace koralt;

namespace {

using bench::Clock;
using bench::CpuSeconds;

// A step's times with its peak memory and row count.
struct Span {
  double Cpu = 0;
  double Wall = 0;
  long PeakKb = 0;
  std::int64_t Rows = 0;
};

// Peak resident memory since the last reset, in KiB.
long PeakKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Runs `fn` once to warm up, then `runs` times; the fastest run counts.
Span Measure(const std::function<std::int64_t()>& fn, int runs = 3) {
  ResetPeak();
  Span best;
  best.Rows = fn();
  best.Cpu = 1e300;
  for (int run = 0; run < runs; ++run) {
    const double cpu = CpuSeconds();
    const auto wall = Clock::now();
    const std::int64_t rows = fn();
    const double c = CpuSeconds() - cpu;
    if (c < best.Cpu) {
      best.Cpu = c;
      best.Wall = std::chrono::duration<double>(Clock::now() - wall).count();
    }
    if (rows != best.Rows) std::printf("  (runs returned %lld and %lld rows)\n", static_cast<long long>(best.Rows),
                                       static_cast<long long>(rows));
  }
  best.PeakKb = PeakKb();
  return best;
}

// ----- the poems -----

struct TCorpus {
  std::vector<std::string> Poems;  // Windows-1256
  std::string Word;                // the one-word search
  std::string First, Second;       // the two words of the phrase
};

TCorpus MakeCorpus(std::size_t count) {
  // Persian letters of the code page.
  static const unsigned char letters[] = {0xC7, 0xC8, 0x81, 0xCA, 0xCB, 0xCC, 0x8D, 0xCD, 0xCE, 0xCF, 0xD0,
                                          0xD1, 0xD2, 0x8E, 0xD3, 0xD4, 0xD5, 0xD6, 0xD8, 0xD9, 0xDA, 0xDB,
                                          0xDD, 0xDE, 0x98, 0x90, 0xE1, 0xE3, 0xE4, 0xE6, 0xE5, 0xED};
  std::mt19937 random(1213);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::vector<std::string> words(600);
  for (std::string& w : words) {
    const std::size_t length = 2 + pick(5);
    for (std::size_t i = 0; i < length; ++i) w += static_cast<char>(letters[pick(sizeof letters)]);
  }
  // Zipf-like choice: word r with weight 1 / (r + 1).
  std::vector<double> weights(words.size());
  for (std::size_t r = 0; r < words.size(); ++r) weights[r] = 1.0 / static_cast<double>(r + 1);
  std::discrete_distribution<std::size_t> choose(weights.begin(), weights.end());

  TCorpus corpus;
  corpus.Word = words[40];
  corpus.First = words[7];
  corpus.Second = words[12];
  corpus.Poems.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    std::string poem;
    for (int line = 0; line < 4; ++line) {
      if (line > 0) poem += "\r\n";
      std::string text;
      while (text.size() < 40) {
        if (!text.empty()) text += ' ';
        // Now and then the phrase, with a blank or a zero-width non-joiner.
        const std::size_t dice = pick(1000);
        if (dice < 4) {
          text += corpus.First + (dice < 2 ? " " : "\x9D") + corpus.Second;
        } else {
          text += words[choose(random)];
        }
      }
      poem += text;
    }
    corpus.Poems.push_back(std::move(poem));
  }
  return corpus;
}

// ----- the engine -----

class TEngineSide {
public:
  TEngineSide(const std::string& directory, const std::string& private_dir) {
    sql::InstallExpressionFilters();
    engine_.Activate();
    session_ = std::make_unique<TDataSession>(engine_);
    session_->SetPrivateDir(private_dir);
    dir_ = &session_->OpenDataDir("bench", directory);
  }
  ~TEngineSide() { session_->CloseDataDir(*dir_); }

  void Load(const std::vector<std::string>& poems) {
    TTableStructure s;
    TFieldDescriptor number;
    number.FieldName = "number";
    number.DataType = FieldType::Integer;
    TFieldDescriptor poem;
    poem.FieldName = "poem";
    poem.DataType = FieldType::Blob;
    poem.SubType = FieldSubtype::Memo;
    s.Fields = {number, poem};
    TIndexDefinition primary;
    primary.Fields = {{1, false}};
    s.Primary = primary;
    dir_->CloseTable(dir_->CreateTable("lyrics", s));
    TDataCursor cursor(*dir_);
    cursor.Open("lyrics");
    const TFieldList& fields = cursor.Table().DataFile().FieldList();
    std::vector<std::uint8_t> row(cursor.RecordSize());
    dir_->StartTrans();
    for (std::size_t i = 0; i < poems.size(); ++i) {
      cursor.InitRecord(row.data());
      std::uint8_t bytes[4];
      le::PutI32(bytes, static_cast<std::int32_t>(i + 1));
      WriteField(*fields.FieldByNumber(1), row, bytes, 0);
      cursor.OpenBlob(2, row.data(), TDataCursor::kBlobWrite);
      cursor.WriteBlob(2, row.data(), 0, static_cast<std::uint32_t>(poems[i].size()),
                       reinterpret_cast<const std::uint8_t*>(poems[i].data()));
      cursor.AppendRecord(row.data(), false);
    }
    dir_->CommitTrans(false);
  }

  // Runs a prepared and opened statement once and reads every row.
  std::int64_t ReadAll(sql::TQueryStatement& statement) {
    TDataCursor* cursor = statement.Execute();
    if (cursor == nullptr) return -1;
    const TFieldList& fields = cursor->Table().DataFile().FieldList();
    const TFieldDescriptor* number = fields.FieldByName("number");
    const TFieldDescriptor* poem = fields.FieldByName("poem");
    std::vector<std::uint8_t> row(cursor->RecordSize());
    std::int64_t rows = 0;
    std::size_t bytes = 0;
    cursor->SetToBegin();
    while (cursor->GetNextRecord(row.data()) == 0) {
      bytes += static_cast<std::size_t>(le::I32(ReadField(*number, row).Bytes.data()) & 1);
      bytes += cursor->ReadMemoText(*poem, row).size();
      ++rows;
    }
    sink_ += bytes;
    return rows;
  }

  std::int64_t Run(const std::string& text, const std::vector<std::string>& strings = {}) {
    sql::TQueryStatement statement(engine_);
    statement.Prepare(text);
    for (std::size_t i = 0; i < strings.size(); ++i) statement.Param(i).SetString(strings[i]);
    statement.Open(*dir_);
    const std::int64_t rows = ReadAll(statement);
    statement.Close();
    return rows;
  }

  std::int64_t Lookups(const std::vector<std::int32_t>& keys) {
    sql::TQueryStatement statement(engine_);
    statement.Prepare("select * from lyrics where number = ?");
    statement.Open(*dir_);
    std::int64_t rows = 0;
    for (std::int32_t key : keys) {
      statement.Param(0).SetInteger(key);
      rows += ReadAll(statement);
    }
    statement.Close();
    return rows;
  }

  std::size_t Sink() const { return sink_; }

private:
  TDataEngine engine_;
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* dir_ = nullptr;
  std::size_t sink_ = 0;
};

// ----- SQLite -----

class TSqliteSide {
public:
  explicit TSqliteSide(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    Exec("PRAGMA synchronous=OFF");
    // The engine's LIKE tells case apart; so does SQLite's with this.
    Exec("PRAGMA case_sensitive_like=ON");
  }
  ~TSqliteSide() { sqlite3_close(db_); }

  void Load(const std::vector<std::string>& poems) {
    Exec("CREATE TABLE lyrics(number INTEGER PRIMARY KEY, poem TEXT)");
    sqlite3_stmt* insert = Prepare("INSERT INTO lyrics(number, poem) VALUES(?, ?)");
    Exec("BEGIN");
    for (std::size_t i = 0; i < poems.size(); ++i) {
      const std::string text = platform::Cp1256ToUtf8(poems[i]);
      sqlite3_bind_int(insert, 1, static_cast<int>(i + 1));
      sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) std::printf("sqlite: %s\n", sqlite3_errmsg(db_));
      sqlite3_reset(insert);
    }
    Exec("COMMIT");
    sqlite3_finalize(insert);
  }

  std::int64_t ReadAll(sqlite3_stmt* statement) {
    std::int64_t rows = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      bytes += static_cast<std::size_t>(sqlite3_column_int(statement, 0) & 1);
      sqlite3_column_text(statement, 1);
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, 1));
      ++rows;
    }
    sqlite3_reset(statement);
    sink_ += bytes;
    return rows;
  }

  std::int64_t Run(const std::string& text, const std::vector<std::string>& strings = {}) {
    sqlite3_stmt* statement = Prepare(text);
    std::vector<std::string> utf8;
    for (const std::string& s : strings) utf8.push_back(platform::Cp1256ToUtf8(s));
    for (std::size_t i = 0; i < utf8.size(); ++i) {
      sqlite3_bind_text(statement, static_cast<int>(i + 1), utf8[i].data(), static_cast<int>(utf8[i].size()),
                        SQLITE_STATIC);
    }
    const std::int64_t rows = ReadAll(statement);
    sqlite3_finalize(statement);
    return rows;
  }

  std::int64_t Lookups(const std::vector<std::int32_t>& keys) {
    sqlite3_stmt* statement = Prepare("select * from lyrics where number = ?");
    std::int64_t rows = 0;
    for (std::int32_t key : keys) {
      sqlite3_bind_int(statement, 1, key);
      rows += ReadAll(statement);
    }
    sqlite3_finalize(statement);
    return rows;
  }

  std::size_t Sink() const { return sink_; }

private:
  void Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::printf("sqlite: %s\n", error);
      sqlite3_free(error);
    }
  }
  sqlite3_stmt* Prepare(const std::string& text) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      std::printf("sqlite: %s\n", sqlite3_errmsg(db_));
    }
    return statement;
  }

  sqlite3* db_ = nullptr;
  std::size_t sink_ = 0;
};

// Poems holding any of the patterns, by memmem over the code page bytes.
std::int64_t MemmemHits(const std::vector<std::string>& poems, const std::vector<std::string>& needles) {
  std::int64_t hits = 0;
  for (const std::string& poem : poems) {
    for (const std::string& needle : needles) {
      if (::memmem(poem.data(), poem.size(), needle.data(), needle.size()) != nullptr) {
        ++hits;
        break;
      }
    }
  }
  return hits;
}

void Line(const char* what, const Span& engine, const Span& sqlite, const Span* scan) {
  std::printf("%-44s %9.3fs %9.3fs %6.2fx", what, engine.Cpu, sqlite.Cpu, engine.Cpu / sqlite.Cpu);
  if (scan != nullptr) {
    std::printf(" %9.4fs %7.2fx", scan->Cpu, engine.Cpu / scan->Cpu);
  } else {
    std::printf(" %10s %8s", "", "");
  }
  std::printf(" %9.3fs %9.3fs %8ld %8ld %7lld\n", engine.Wall, sqlite.Wall, engine.PeakKb / 1024, sqlite.PeakKb / 1024,
              static_cast<long long>(engine.Rows));
  if (engine.Rows != sqlite.Rows || (scan != nullptr && scan->Rows != engine.Rows)) {
    std::printf("  ROWS DIFFER: engine %lld, sqlite %lld, memmem %lld\n", static_cast<long long>(engine.Rows),
                static_cast<long long>(sqlite.Rows), static_cast<long long>(scan ? scan->Rows : -1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 100000;
  const std::size_t lookups = argc > 2 ? std::stoul(argv[2]) : 10000;
  const std::filesystem::path root =
      argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path() / "koralt-sql-bench";
  // A fourth argument names the queries to run ("1", "24"); the others are
  // skipped, so that a profile of one query holds little else.
  const std::string only = argc > 4 ? argv[4] : "1234";
  const auto wanted = [&](char query) { return only.find(query) != std::string::npos; };
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "engine");
  std::filesystem::create_directories(root / "private");

  const TCorpus corpus = MakeCorpus(count);
  std::size_t total = 0;
  for (const std::string& p : corpus.Poems) total += p.size();
  std::printf("%zu poems, %.1f bytes each on average\n", count, static_cast<double>(total) / static_cast<double>(count));

  std::vector<std::int32_t> keys(lookups);
  std::mt19937 random(99);
  for (std::int32_t& k : keys) k = static_cast<std::int32_t>(1 + random() % count);

  const std::string browse = "select * from lyrics order by number";
  const std::string word_search = "select * from lyrics where poem like '%" + corpus.Word + "%' order by number";
  const std::string phrase_search = "select * from lyrics where (poem like ? or poem like ?) order by number";
  const std::vector<std::string> phrase = {"%" + corpus.First + " " + corpus.Second + "%",
                                           "%" + corpus.First + "\x9D" + corpus.Second + "%"};
  const std::vector<std::string> phrase_needles = {corpus.First + " " + corpus.Second,
                                                   corpus.First + "\x9D" + corpus.Second};

  Span e1, e2, e3, e4, s1, s2, s3, s4, m2, m3;
  {
    TEngineSide engine((root / "engine").string() + "/", (root / "private").string() + "/");
    engine.Load(corpus.Poems);
    if (wanted('1')) e1 = Measure([&] { return engine.Run(browse); });
    if (wanted('2')) e2 = Measure([&] { return engine.Run(word_search); });
    if (wanted('3')) e3 = Measure([&] { return engine.Run(phrase_search, phrase); });
    if (wanted('4')) e4 = Measure([&] { return engine.Lookups(keys); }, 1);
    if (engine.Sink() == 0) std::printf("(nothing read)\n");
  }
  {
    // The statement text in SQLite is UTF-8 like its data.
    TSqliteSide sqlite((root / "sqlite.db").string());
    sqlite.Load(corpus.Poems);
    if (wanted('1')) s1 = Measure([&] { return sqlite.Run(browse); });
    if (wanted('2')) s2 = Measure([&] { return sqlite.Run(platform::Cp1256ToUtf8(word_search)); });
    if (wanted('3')) s3 = Measure([&] { return sqlite.Run(phrase_search, phrase); });
    if (wanted('4')) s4 = Measure([&] { return sqlite.Lookups(keys); }, 1);
    if (sqlite.Sink() == 0) std::printf("(nothing read)\n");
  }
  if (wanted('2')) m2 = Measure([&] { return MemmemHits(corpus.Poems, {corpus.Word}); });
  if (wanted('3')) m3 = Measure([&] { return MemmemHits(corpus.Poems, phrase_needles); });

  std::printf("\n%-44s %10s %10s %7s %10s %8s %10s %10s %8s %8s %7s\n", "", "engine", "sqlite", "ratio", "memmem",
              "/memmem", "eng wall", "sql wall", "eng MiB", "sql MiB", "rows");
  if (wanted('1')) Line("1 browse, order by number, read to the end", e1, s1, nullptr);
  if (wanted('2')) Line("2 one-word search, literal LIKE", e2, s2, &m2);
  if (wanted('3')) Line("3 two-pattern OR search, parameters", e3, s3, &m3);
  if (wanted('4')) Line(("4 number = ?, " + std::to_string(lookups) + " executions").c_str(), e4, s4, nullptr);
  long peak = 0;
  for (const Span* part : {&e1, &e2, &e3, &e4, &s1, &s2, &s3, &s4, &m2, &m3}) peak = std::max(peak, part->PeakKb);
  std::printf("\npeak resident memory of the whole run: %ld MiB (the poems in memory included)\n", peak / 1024);
  std::printf("targets: 1 within 2x; 2 and 3 at most 0.3x of SQLite and within 2x of memmem; 4 within 1.5x\n");
  std::filesystem::remove_all(root);
  return 0;
}
