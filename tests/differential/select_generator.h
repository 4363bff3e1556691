#pragma once

// Random SELECT statements written twice: once in the engine's dialect and
// once in SQLite's, so that both mean the same thing.
//
// The engine's logic is two-valued: comparisons and predicates are TRUE or
// FALSE, never NULL; `=` holds for two NULLs and `<>` between NULL and a
// value; an ordering comparison with a NULL number is FALSE, and a NULL
// string compares as the empty string; LIKE on NULL is FALSE. SQLite's
// logic is three-valued, so every predicate is written for SQLite in a form
// that is never NULL (IS, IS NOT, coalesce(..., 0)), after which AND, OR
// and NOT agree. What the two cannot agree on is left out: empty string
// constants (NULL in the engine), ordering of non-ASCII strings (code page
// bytes against UTF-8 bytes), ordering comparisons of two columns that may
// both be NULL, TOP, and BLOB columns outside LIKE and IS NULL.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace koralt::sql::differential {

// One column of the fixture tables.
enum class TColumnKind { Integer, Ascii, Persian, Memo };

struct TColumn {
  std::string Name;
  TColumnKind Kind;
};

struct TTable {
  std::string Name;
  std::vector<TColumn> Columns;
};

// A value of a fixture row. Text is UTF-8.
struct TValue {
  bool Null = true;
  std::int64_t Integer = 0;
  std::string Text;
};

using TRow = std::vector<TValue>;

// The fixture: two related tables ("t1" with an index on "a", "t2" with an
// index on "x"; t2.x takes values of t1.a so that joins find partners),
// with NULLs in every column but the keys and t2.x. Joins pair t1.a with
// t2.x (through an index) or t1.b with t2.z (through a hash). The engine's
// `=` holds for two NULLs, so two NULL join keys pair, and SQLite is asked
// for `IS` wherever a join key may be NULL; t2.x holds NULLs only with
// `null_join_keys`.
struct TFixture {
  TTable Table1, Table2;
  std::vector<TRow> Rows1, Rows2;
  bool NullJoinKeys = false;
};
TFixture MakeFixture(std::uint32_t seed, int rows1, int rows2, bool null_join_keys = false);

// What the generator may produce. Every feature the engine runs is on by
// default.
struct TFeatures {
  bool Joins = true;        // two tables: comma with a WHERE equality, INNER JOIN, LEFT OUTER JOIN
  bool RightJoins = true;   // RIGHT OUTER JOIN
  bool UnindexedJoins = true;  // joins on columns no index leads (the inner rows go to a hash)
  bool SubSelects = true;   // IN (SELECT ...) and NOT IN (SELECT ...)
  bool GroupBy = true;      // GROUP BY with COUNT/SUM/MIN/MAX, and aggregates without GROUP BY
  bool Distinct = true;
  bool OrderBy = true;
};

struct TStatementPair {
  std::string Engine;  // UTF-8; the caller converts it to Windows-1256
  std::string Sqlite;
  // 1-based result columns the statement orders by; the rows of both sides
  // must come in the same order of these columns.
  std::vector<int> OrderColumns;
};

class TSelectGenerator {
public:
  TSelectGenerator(const TFixture& fixture, std::uint32_t seed, TFeatures features = {});
  TStatementPair Next();
  // A WHERE condition of `depth` levels of AND, OR and NOT over the columns
  // of `tables` (tables shaped like the fixture's), columns written as
  // table.column when `qualify`: first the engine's form, then SQLite's.
  std::pair<std::string, std::string> WhereCondition(const std::vector<const TTable*>& tables, int depth,
                                                     bool qualify);

private:
  struct TRef {
    const TTable* Table;
    const TColumn* Column;
  };
  struct TText {
    std::string Engine, Sqlite;
  };

  int Pick(int n) { return static_cast<int>(random_() % static_cast<std::uint32_t>(n)); }
  bool Chance(int percent) { return Pick(100) < percent; }
  std::string Qualified(const TRef& ref) const;
  TRef AnyColumn(const std::vector<const TTable*>& tables, std::optional<TColumnKind> kind = std::nullopt);
  TText Condition(const std::vector<const TTable*>& tables, int depth);
  TText Predicate(const std::vector<const TTable*>& tables);
  // A constant near the values of the column (keys run from 1 and from 101).
  std::string IntegerConstant(const TColumn* column = nullptr);
  std::string AsciiConstant();
  std::string LikePattern(TColumnKind kind);

  const TFixture& fixture_;
  TFeatures features_;
  std::mt19937 random_;
  bool qualify_ = false;
};

}  // namespace koralt::sql::differential
