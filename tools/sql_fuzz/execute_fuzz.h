#pragma once

// Runs the random and mutated statements of statement_fuzz.h against a
// small database: every SELECT that prepares is also opened on the tables
// and executed twice, its rows read, and closed. What must hold on any
// input: only engine errors are raised, and once the statement is gone
// nothing is left behind: no file in the session's private directory (the
// canned results), no cursor in the directory, the node pool balanced.
// Statements of the other kinds are only prepared: they would change the
// fixture.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "sql/expression_filter.h"
#include "statement_fuzz.h"
#include "storage/locks/lock_protocol.h"
#include "storage/records/record_values.h"

namespace koralt::sql::fuzz {

struct TExecuteFuzzReport {
  std::size_t Texts = 0;
  std::size_t Prepared = 0;
  std::size_t Executed = 0;
  std::size_t Rows = 0;
  std::vector<std::string> Problems;  // empty when everything held
};

namespace detail {

inline TFieldDescriptor FuzzField(const char* name, FieldType type, FieldSubtype sub = FieldSubtype::None,
                                  std::uint16_t length = 0) {
  TFieldDescriptor f;
  f.FieldName = name;
  f.DataType = type;
  f.SubType = sub;
  f.Length = length;
  return f;
}

// Tables named like the words of the statements: lyrics(number, poem),
// t(a, b), u(a, b), v(b, a), a few rows each, NULLs among them; every "b"
// is a number, so that the seed statements' SUM(b) binds.
inline void MakeFuzzTables(TDataDirectory& dir, std::uint32_t seed) {
  std::mt19937 random(seed);
  struct TSpec {
    const char* Name;
    std::vector<TFieldDescriptor> Fields;
    int Primary;    // field number of the primary index, 0 none
    int Secondary;  // field number of a secondary index, 0 none
  };
  const std::vector<TSpec> specs = {
      {"lyrics", {FuzzField("number", FieldType::Integer), FuzzField("poem", FieldType::Blob, FieldSubtype::Memo)}, 1, 0},
      {"t", {FuzzField("a", FieldType::Integer), FuzzField("b", FieldType::Integer)}, 0, 1},
      {"u", {FuzzField("a", FieldType::Integer), FuzzField("b", FieldType::Integer)}, 2, 1},
      {"v", {FuzzField("b", FieldType::Integer), FuzzField("a", FieldType::String, FieldSubtype::None, 5)}, 0, 0},
  };
  static const char* texts[] = {"a", "ab", "b", "%a", "\xC7\xE1", "abc"};
  for (const TSpec& spec : specs) {
    TTableStructure s;
    s.Fields = spec.Fields;
    if (spec.Primary != 0) {
      TIndexDefinition primary;
      primary.Fields = {{static_cast<std::int16_t>(spec.Primary), false}};
      s.Primary = primary;
    }
    if (spec.Secondary != 0) {
      TIndexDefinition index;
      index.Name = "second";
      index.Fields = {{static_cast<std::int16_t>(spec.Secondary), false}};
      s.Indexes = {index};
    }
    dir.CloseTable(dir.CreateTable(spec.Name, s));
    TDataCursor cursor(dir);
    cursor.Open(spec.Name);
    const TFieldList& fields = cursor.Table().DataFile().FieldList();
    std::vector<std::uint8_t> row(cursor.RecordSize());
    for (int r = 0; r < 12; ++r) {
      cursor.InitRecord(row.data());
      for (std::size_t f = 0; f < spec.Fields.size(); ++f) {
        const int number = static_cast<int>(f) + 1;
        const bool key = number == spec.Primary;
        if (!key && random() % 5 == 0) continue;  // NULL
        const TFieldDescriptor& field = *fields.FieldByNumber(number);
        if (field.DataType == FieldType::Integer) {
          std::uint8_t bytes[4];
          le::PutI32(bytes, key ? r + 1 : static_cast<std::int32_t>(random() % 6));
          WriteField(field, row, bytes, 0);
        } else {
          const std::string text = texts[random() % 6];
          if (field.DataType == FieldType::Blob) {
            cursor.OpenBlob(number, row.data(), TDataCursor::kBlobWrite);
            cursor.WriteBlob(number, row.data(), 0, static_cast<std::uint32_t>(text.size()),
                             reinterpret_cast<const std::uint8_t*>(text.data()));
          } else {
            WriteFieldText(field, row, text, 0);
          }
        }
      }
      cursor.AppendRecord(row.data(), false);
    }
  }
}

// SELECTs that bind to the tables above, and words to change them with:
// one change mostly leaves a statement that still runs, so the mutations
// reach execution far more often than those of the parser's seeds.
inline const std::vector<std::string>& SelectSeeds() {
  static const std::vector<std::string> seeds = {
      "select * from lyrics order by number",
      "select * from lyrics where ( poem like '%a%' or poem like ? ) order by number",
      "select number from lyrics where number = ?",
      "select distinct b from t where not ( a in ( 1 , 2 , 3 ) ) order by 1 desc top 2",
      "select b , sum ( a ) , avg ( a ) , count ( * ) from u group by b having count ( * ) > 1",
      "select t.a , u.b from t right outer join u on t.a = u.a where u.b between 2 and 4 or t.b is null",
      "select t.a , x.b from t , u x where t.a = x.b and t.a in ( select b from v where b > ? ) order by 2",
      "select a from t union select a from u order by 1 top 3",
      "select count ( * ) , min ( number ) , max ( number ) from lyrics where number > 3",
      "select t.a , v.a from t left outer join v on t.b = v.b where v.a like 'a%' order by 1 , 2 desc",
      "select distinct poem from lyrics where poem is not null",
  };
  return seeds;
}

inline const std::vector<std::string>& SelectWords() {
  static const std::vector<std::string> words = {
      "a", "b", "t.a", "t.b", "u.a", "u.b", "v.a", "v.b", "x.b", "number", "poem", "*", "1", "2", "0", "-1",
      "'a'", "'%a%'", "?", "NULL", "=", "<>", "<", ">=", "+", "AND", "OR", "NOT", "IS", "LIKE", "IN", "BETWEEN",
      "DISTINCT", "TOP", "ORDER", "BY", "GROUP", "HAVING", "DESC", "UNION", "ALL", "LEFT", "RIGHT", "INNER",
      "OUTER", "JOIN", "ON", "WHERE", "FROM", "t", "u", "v", "lyrics", ",", "(", ")", "COUNT(*)", "SUM(a)",
      "MIN(b)", "MAX(poem)", "AVG(b)", "UPPER(poem)", "NOCASE"};
  return words;
}

inline std::string RandomSelect(std::mt19937& random) {
  const auto& words = SelectWords();
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::vector<std::string> tokens = Split(SelectSeeds()[pick(SelectSeeds().size())]);
  const std::size_t edits = pick(3);
  for (std::size_t e = 0; e < edits; ++e) {
    const std::size_t at = pick(tokens.size());
    switch (random() % 3) {
      case 0:
        tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(at), words[pick(words.size())]);
        break;
      case 1:
        tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      default:
        tokens[at] = words[pick(words.size())];
        break;
    }
    if (tokens.empty()) break;
  }
  std::string text;
  for (const std::string& t : tokens) text += (text.empty() ? "" : " ") + t;
  return text;
}

}  // namespace detail

// A database of the tables above and a session to run statements in.
class TExecuteFuzzer {
public:
  // `directory` must exist and hold no tables; canned results go to
  // `directory`/private.
  TExecuteFuzzer(const std::string& directory, std::uint32_t seed)
      : private_dir_((std::filesystem::path(directory) / "private").string() + "/"), random_(seed) {
    InstallExpressionFilters();
    engine_.Activate();
    std::filesystem::create_directories(private_dir_);
    session_.SetPrivateDir(private_dir_);
    dir_ = &session_.OpenDataDir("fuzz", directory);
    detail::MakeFuzzTables(*dir_, seed);
    cursors_ = dir_->Cursors().size();
  }
  ~TExecuteFuzzer() { session_.CloseDataDir(*dir_); }
  TExecuteFuzzer(const TExecuteFuzzer&) = delete;
  TExecuteFuzzer& operator=(const TExecuteFuzzer&) = delete;

  // Prepares `text`, and opens and executes it when it is a SELECT;
  // appends to `report` what did not hold.
  void Run(const std::string& text, TExecuteFuzzReport& report, std::size_t row_limit = 10000) {
    namespace fs = std::filesystem;
    ++report.Texts;
    const std::int64_t nodes = ExpTokenPool().Outstanding();
    const auto start = std::chrono::steady_clock::now();
    {
      TQueryStatement statement(engine_);
      try {
        statement.Prepare(text);
        ++report.Prepared;
        for (std::size_t p = 0; p < statement.ParamCount(); ++p) {
          if (random_() % 2 == 0) {
            statement.Param(p).SetInteger(static_cast<std::int32_t>(random_() % 6));
          } else {
            statement.Param(p).SetString(random_() % 2 == 0 ? "%a%" : "ab");
          }
        }
        if (statement.Kind() == stmt::Select) {
          statement.Open(*dir_);
          for (int run = 0; run < 2; ++run) {
            TDataCursor* cursor = statement.Execute();
            ++report.Executed;
            if (cursor == nullptr) continue;
            std::vector<std::uint8_t> row(cursor->RecordSize());
            cursor->SetToBegin();
            for (std::size_t n = 0; n < row_limit && cursor->GetNextRecord(row.data()) == 0; ++n) ++report.Rows;
          }
          statement.Close();
        }
      } catch (const EKORALTEngineError&) {
        // Refusals are expected; what they leave behind is checked below.
      } catch (const std::exception& e) {
        report.Problems.push_back(std::string("foreign exception ") + e.what() + ": " + text);
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > 10) report.Problems.push_back("took " + std::to_string(seconds) + " s: " + text);
    if (ExpTokenPool().Outstanding() != nodes) report.Problems.push_back("node pool unbalanced: " + text);
    if (dir_->Cursors().size() != cursors_) {
      report.Problems.push_back("cursors left open: " + text);
      cursors_ = dir_->Cursors().size();
    }
    // Only the directory's lock file may stay.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(private_dir_, ec)) {
      if (entry.path().filename() == TDataDirectoryLocks::kLockFileName) continue;
      report.Problems.push_back("result file " + entry.path().filename().string() + " left behind: " + text);
      fs::remove(entry.path(), ec);
    }
  }

  std::mt19937& Random() { return random_; }

private:
  TDataEngine engine_;
  TDataSession session_{engine_};
  TDataDirectory* dir_ = nullptr;
  std::string private_dir_;
  std::mt19937 random_;
  std::size_t cursors_ = 0;
};

// Runs `iterations` statements made from `seed` against the tables, made in
// `directory`: half of them the parser's random and mutated statements,
// half mutated SELECTs of the tables.
inline TExecuteFuzzReport RunExecuteFuzz(std::uint32_t seed, std::size_t iterations, const std::string& directory) {
  TExecuteFuzzReport report;
  TExecuteFuzzer fuzzer(directory, seed);
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < iterations; ++i) {
    fuzzer.Run(i % 2 == 0 ? detail::RandomStatement(random) : detail::RandomSelect(random), report);
  }
  return report;
}

}  // namespace koralt::sql::fuzz
