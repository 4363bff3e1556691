#pragma once

// The decisions a SELECT makes before it touches any table: the names of
// its result columns, how its WHERE clause falls apart into parts that can
// be handed out one by one, whether its result can be the source cursor
// itself (live) or must be copied (canned), which tables of an outer join
// supply NULL rows, and when an aggregate can be answered without a scan.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sql/exp_token.h"
#include "sql/statement/query_statement.h"

namespace koralt::sql {

// Longest name a result column may carry.
inline constexpr std::size_t kMaxColumnName = 60;

// One result column as naming sees it: the name it would take, and the
// name it holds before it is named (the alias or the plain column name
// recorded while parsing; empty for other items).
struct TColumnNameSeed {
  std::string BaseName;
  std::string RecordedName;
};

// The base name of a select-list item that is not a `*`: its alias (the
// last 60 characters of a longer one), its column name, "Expression", or
// the aggregate's prefix before the column name or "Expr".
std::string BaseColumnName(const TResultField& field);

// Names every column in order so that no two are equal without regard to
// case and none is "RecordID" or "RecordHash": a clashing name becomes the
// base name, "_" and a counter, shortened from the start to 60 characters.
std::vector<std::string> NameResultColumns(const std::vector<TColumnNameSeed>& seeds);

// The parts of a WHERE tree: it is split at its top-level AND operators
// only, so every OR subtree stays one part and is tested whole.
std::vector<const TExpToken*> SplitWhere(const TExpToken* where);

// Correlation names referred to by the column nodes of a tree (sub-selects
// are separate queries and not looked into); upper-cased.
std::set<std::string> CorrelationNamesOf(const TExpToken& tree);

// Numbers of the source tables that a LEFT or RIGHT outer join may extend
// with NULLs. A WHERE part naming one of them must be tested after the
// join, never as a filter of that table before it.
std::set<std::int32_t> NullSupplyingTables(const TDataQuery& query);

// Whether a tree holds a `*` (all columns) node anywhere (sub-selects are
// not looked into).
bool HasAllColumns(const TExpToken& tree);

// Whether every result column is an aggregate.
bool IsAllAggregate(const TDataQuery& query);

struct TLiveConditions {
  bool OrderByIndexMatch = false;      // an index of the driving table serves ORDER BY
  bool OrderByHasExpression = false;   // an ORDER BY item names an expression column
  bool BlobExpressionColumn = false;   // an expression column of BLOB type
  bool ExpressionColumns = false;      // any expression column
};

// The decision table: the result is live only when the caller asked for it
// and nothing in the query needs the rows copied.
bool ResultIsLive(const TDataQuery& query, const TLiveConditions& conditions);

enum class TDirectAnswer : std::uint8_t { None, Count, Min, Max };

// Whether a one-table, one-column aggregate query can be answered from the
// table's record count or an index end: COUNT(*) only when no per-row test
// remains after the filters, MIN and MAX only without any WHERE clause and
// over the first field of an index (the caller skips NULL keys and reads a
// descending index from the other end).
TDirectAnswer ChooseDirectAnswer(const TDataQuery& query, bool per_row_checks_remain, bool column_leads_an_index);

// Rows a result may hold at most given the caller's maximum row count and
// TOP: a maximum of n keeps n rows; -1 means no limit.
std::int64_t RowLimit(std::int32_t max_rows, std::int64_t top);

}  // namespace koralt::sql
