/*
 * Builds SQL text from a fixed word list and a set of seed statements and feeds each text to
 * TQueryStatement::Prepare. It counts texts and successful prepares, and records each broken
 * expectation as a line of text. RandomStatement draws every choice, including the spacing between
 * words, from one mt19937, so a given seed reproduces the same sequence of texts. RunStatementFuzz
 * keeps one engine for the whole run but makes a fresh statement per text inside its own block.
 * Because of that, the node pool count is compared only after the statement is destroyed. Split is
 * also used by the execution fuzzer to break its SELECT seeds into words.
 */
#pragma once

// Drives random and mutated SQL statements through the statement parser and
// checks what must hold on any input: only engine errors are raised, a
// failed prepare leaves an empty statement, the node pool stays balanced,
// and every parameter marker is a node that can be bound.

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sql/exp_token.h"
#include "sql/statement/query_statement.h"
#include "storage/data_engine.h"
#include "storage/errors.h"

namespace koralt::sql::fuzz {

// Texts counts every generated statement and Prepared only those whose first Prepare returned.
struct TStatementFuzzReport {
  std::size_t Texts = 0;
  std::size_t Prepared = 0;
  std::vector<std::string> Problems;  // empty when everything held
};

namespace detail {

// Mixes keywords, names, literals, punctuation and broken fragments such as a lone quote and a
// comment opener. "FULL" is listed twice, so it is drawn twice as often as a word listed once.
inline const std::vector<std::string>& StatementWords() {
  static const std::vector<std::string> words = {
      "SELECT", "ALL", "DISTINCT", "*", "a", "b", "t.a", "u.b", "t", "u", "v", "AS", "x", "FROM", "INTO", "WHERE",
      "GROUP", "BY", "HAVING", "ORDER", "ASC", "DESC", "NOCASE", "TOP", "10", "0", "4294967296", "LOCALE", "CODE",
      "1033", "ENCRYPTED", "WITH", "'pw'", "NOJOINOPTIMIZE", "UNION", "JOIN", "INNER", "LEFT", "RIGHT", "OUTER",
      "FULL", "ON", "=", "<>", "AND", "OR", "NOT", "LIKE", "'%a%'", "IN", "(", ")", ",", ";", "?", ".", "\\",
      "[p/q.dat]", "\"Memory\\m\"", "COUNT(*)", "SUM(", "AVG(", "MAX(", "RUNSUM(", "INSERT", "VALUES", "UPDATE",
      "SET", "DELETE", "COMMIT", "INTERVAL", "FLUSH", "CREATE", "TABLE", "INDEX", "UNIQUE", "IF", "EXISTS",
      "INTEGER", "VARCHAR(5)", "MEMO", "PRIMARY", "KEY", "CONSTRAINT", "DEFAULT", "MIN", "MAX", "CHARCASE",
      "UPPER", "COMPRESS", "FULL", "DUPBYTE", "TEXT", "STOP", "WORDS", "SPACE", "CHARS", "PAGE", "SIZE", "BLOB",
      "BLOCK", "USER", "MAJOR", "MINOR", "VERSION", "LAST", "AUTOINC", "ALTER", "ADD", "REDEFINE", "DROP",
      "COLUMN", "AT", "NOBACKUP", "EMPTY", "OPTIMIZE", "VERIFY", "REPAIR", "FORCEINDEXREBUILD", "UPGRADE",
      "RENAME", "TO", "EXPORT", "IMPORT", "DELIMITER", "','", "''", "HEADERS", "COLUMNS", "DATE", "TIME",
      "DECIMAL", "'.'", "START", "TRANSACTION", "ROLLBACK", "WORK", "'", "/*", "\xC7\xE1"};
  return words;
}

// Seeds have single spaces between tokens so Split recovers them word by word; "count(*)" and
// "sum(b)" stay single tokens.
inline const std::vector<std::string>& StatementSeeds() {
  static const std::vector<std::string> seeds = {
      "select * from lyrics order by number",
      "select * from lyrics where ( poem like ? or poem like ? ) order by number",
      "select distinct a , count(*) as c from t , u x where t.a = x.b and a in ( select b from v where b = ? ) "
      "group by a having sum(b) > 1 order by 2 desc top 5",
      "select a from t left outer join u on t.a = u.b union all ( select b from v ) order by 1",
      "insert into t ( a , b ) values ( 1 , ? ) commit interval 10 flush",
      "update t set a = ? from t , u where t.a = u.b",
      "delete from t where a not in ( select b from u )",
      "create table if not exists t ( a integer not null default 0 , b varchar(5) , primary key ( a desc ) ) "
      "index page size 1024 last autoinc 5",
      "alter table t add column c integer at 1 , drop b nobackup",
      "export table t to f delimiter ',' with headers columns ( a , b ) decimal '.'",
      "create unique index i on t ( a , b desc ) compress full",
      "drop index t.i",
  };
  return seeds;
}

// Splits on whitespace by stream extraction: runs of spaces collapse, and empty text gives no
// words.
inline std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// One statement: a run of random words of the grammar, or a valid
// statement with a few words inserted, dropped or replaced.
inline std::string RandomStatement(std::mt19937& random) {
  const auto& words = StatementWords();
  const auto& seeds = StatementSeeds();
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::vector<std::string> tokens;
  // About one text in four is 1 to 25 words drawn at random; the rest are seed statements with
  // edits.
  if (random() % 4 == 0) {
    const std::size_t length = 1 + pick(25);
    for (std::size_t k = 0; k < length; ++k) tokens.push_back(words[pick(words.size())]);
  } else {
    tokens = Split(seeds[pick(seeds.size())]);
    // Each seed gets 0 to 3 edits.
    const std::size_t edits = pick(4);
    for (std::size_t e = 0; e < edits; ++e) {
      // `at` ranges up to tokens.size(), so an insert can append at the end. An erase or replace
      // that draws the end position does nothing.
      const std::size_t at = pick(tokens.size() + 1);
      switch (random() % 3) {
        case 0:
          tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(at), words[pick(words.size())]);
          break;
        case 1:
          if (at < tokens.size()) tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        default:
          if (at < tokens.size()) tokens[at] = words[pick(words.size())];
          break;
      }
    }
  }
  std::string text;
  // About one join in five glues a word to the previous one without a space, so "order" and "by"
  // can become "orderby". These draws also advance the generator, so they shift every later text
  // for the same seed.
  for (const std::string& t : tokens) text += (text.empty() ? "" : (random() % 5 == 0 ? "" : " ")) + t;
  return text;
}

}  // namespace detail

// Prepares `iterations` statements made from `seed`.
inline TStatementFuzzReport RunStatementFuzz(std::uint32_t seed, std::size_t iterations) {
  TStatementFuzzReport report;
  // One engine serves all iterations; only the statement is made new for each text.
  TDataEngine engine;
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < iterations; ++i) {
    const std::string text = detail::RandomStatement(random);
    ++report.Texts;

    // Taken before the statement exists and compared only after its block closes, so nodes freed
    // by the destructor count as returned.
    const std::int64_t before = ExpTokenPool().Outstanding();
    {
      // The statement is scoped to this block so its destructor runs before the pool check below.
      TQueryStatement statement(engine);
      try {
        statement.Prepare(text);
        ++report.Prepared;
        // Every marker is a live node of the tree: touching each must be safe.
        for (std::size_t p = 0; p < statement.ParamCount(); ++p) statement.Param(p).SetInteger(static_cast<std::int32_t>(p));
        // The markers were bound with their own positions (0, 1, 2, ...) and are cleared again
        // before the text is prepared a second time.
        statement.ClearParameters();
        // Preparing the same text again gives the same shape.
        const std::size_t markers = statement.ParamCount();
        const int kind = statement.Kind();
        statement.Prepare(text);
        if (statement.ParamCount() != markers || statement.Kind() != kind) {
          report.Problems.push_back("re-prepare differs: " + text);
        }
      } catch (const EKORALTEngineError& e) {
        // Exactly one engine error code counts as an expected refusal; any other code is recorded
        // with the text.
        if (e.ErrorCode() != 11949) report.Problems.push_back("error " + std::to_string(e.ErrorCode()) + ": " + text);
        // This holds whichever of the two Prepare calls threw: nothing may stay prepared and no
        // markers may remain.
        if (statement.IsPrepared() || statement.ParamCount() != 0) {
          report.Problems.push_back("failed prepare left a statement behind: " + text);
        }
      } catch (const std::exception& e) {
        // Exceptions not derived from std::exception are not caught and end the run.
        report.Problems.push_back(std::string("foreign exception ") + e.what() + ": " + text);
      }
    }
    // A difference here means nodes were taken from the pool during this text and not returned.
    if (ExpTokenPool().Outstanding() != before) report.Problems.push_back("node pool unbalanced: " + text);
  }
  return report;
}

}  // namespace koralt::sql::fuzz
