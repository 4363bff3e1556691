/*
 * Works out what a SELECT needs before any table is read, from the parsed TDataQuery and its
 * TExpToken trees, changing neither. It names result columns so that none clash, splits a WHERE
 * tree into its top-level AND parts, and collects correlation names and NULL-supplying tables to
 * place those parts. It also decides whether the result can stay live and whether a single
 * aggregate can be answered without a scan. Tree walks use an explicit stack of pending nodes, not
 * recursion, and none of them descends into a sub-select.
 */
#include "sql/select/select_plan.h"

#include <algorithm>
#include <unordered_map>

#include "platform/charcase.h"

namespace koralt::sql {

namespace {

// Gives each aggregate the prefix of its generated name, and an empty prefix for a column that is
// not an aggregate.
const char* AggregatePrefix(std::uint8_t aggregate) {
  switch (aggregate) {
    case agg::Sum: return "Sum Of ";
    case agg::RunSum: return "Running Sum Of ";
    case agg::Min: return "Min Of ";
    case agg::Max: return "Max Of ";
    case agg::Avg: return "Average Of ";
    case agg::Count: return "Count Of ";
    default: return "";
  }
}

// Appends "_" and the counter, cutting the base from its start when the whole would pass
// kMaxColumnName. For example, a 60-character base with counter 3 loses its first 2 characters.
std::string WithCounter(const std::string& base, std::uint32_t counter) {
  const std::string suffix = "_" + std::to_string(counter);
  std::string head = base;
  if (head.size() + suffix.size() > kMaxColumnName) head.erase(0, head.size() + suffix.size() - kMaxColumnName);
  return head + suffix;
}

}  // namespace

// The aggregate form is not cut here, so SUM(Amount) gives "Sum Of Amount" at any length.
// NameResultColumns shortens it.
std::string BaseColumnName(const TResultField& field) {
  if (field.HasAlias) {
    return field.Alias.size() > kMaxColumnName ? field.Alias.substr(field.Alias.size() - kMaxColumnName) : field.Alias;
  }
  if (field.Aggregate != agg::None) {
    return std::string(AggregatePrefix(field.Aggregate)) + (field.IsExpression ? std::string("Expr") : field.ColumnName);
  }
  if (field.IsExpression || field.ColumnName.empty()) return "Expression";
  return field.ColumnName;
}

// Names columns left to right. Each chosen name replaces that column's recorded name in the
// upper-cased counts, so later columns clash with what earlier ones ended up with. For example,
// two columns with base "Name" and no recorded names become "Name" and "Name_1".
std::vector<std::string> NameResultColumns(const std::vector<TColumnNameSeed>& seeds) {
  std::vector<std::string> current;
  current.reserve(seeds.size());
  // The current names by their upper-case form, so that a clash is one
  // lookup however many columns there are.
  std::unordered_map<std::string, std::size_t> uses;
  for (const TColumnNameSeed& seed : seeds) {
    current.push_back(seed.RecordedName);
    // Only recorded names count at first, and an empty one is not counted.
    if (!seed.RecordedName.empty()) ++uses[platform::ToUpper1256(seed.RecordedName)];
  }
  const std::string record_id = platform::ToUpper1256("RecordID");
  const std::string record_hash = platform::ToUpper1256("RecordHash");
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const std::string own = current[i].empty() ? std::string() : platform::ToUpper1256(current[i]);
    auto clashes = [&](const std::string& name) {
      const std::string upper = platform::ToUpper1256(name);
      // "RecordID" and "RecordHash" clash whatever the columns hold.
      if (upper == record_id || upper == record_hash) return true;
      auto it = uses.find(upper);
      // The column's own recorded name is counted once less, so a column may keep its name when no
      // other column holds it.
      const std::size_t others = it == uses.end() ? 0 : it->second - (upper == own && !own.empty() ? 1 : 0);
      return others > 0;
    };
    std::string candidate = seeds[i].BaseName;
    if (candidate.size() > kMaxColumnName) candidate.erase(0, candidate.size() - kMaxColumnName);
    // Each clash moves to the next candidate; the first that clashes with
    // no other column's current name is kept. Every candidate is new, and
    // there are fewer columns than counters, so this ends.
    std::uint32_t counter = 0;
    while (clashes(candidate)) candidate = WithCounter(seeds[i].BaseName, ++counter);
    // Moves the count from the old name to the new one.
    if (!own.empty() && --uses[own] == 0) uses.erase(own);
    ++uses[platform::ToUpper1256(candidate)];
    current[i] = candidate;
  }
  return current;
}

// Splits at AND nodes with both operands present. For example, ((a AND (b OR c)) AND d) gives the
// parts a, b OR c and d.
std::vector<const TExpToken*> SplitWhere(const TExpToken* where) {
  std::vector<const TExpToken*> parts;
  if (where == nullptr) return parts;
  // Left operands first, so the parts keep their order in the text.
  std::vector<const TExpToken*> pending{where};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    if (node->Kind == NodeKind::Binary && node->Operator == op::And && node->Left != nullptr && node->Right != nullptr) {
      // The right operand is pushed first, so the left one is popped first.
      pending.push_back(node->Right);
      pending.push_back(node->Left);
    } else {
      parts.push_back(node);
    }
  }
  return parts;
}

std::set<std::string> CorrelationNamesOf(const TExpToken& tree) {
  std::set<std::string> names;
  std::vector<const TExpToken*> pending{&tree};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    if (node->Kind == NodeKind::Column && !node->CorrelationName.empty()) {
      names.insert(platform::ToUpper1256(node->CorrelationName));
    }
    // A sub-select node is itself inspected but its contents are not, since it is a separate
    // query.
    if (node->Kind == NodeKind::SubSelect) continue;
    if (node->Left != nullptr) pending.push_back(node->Left);
    if (node->Right != nullptr) pending.push_back(node->Right);
    for (const TExpToken* arg : node->Args) {
      if (arg != nullptr) pending.push_back(arg);
    }
  }
  return names;
}

std::set<std::int32_t> NullSupplyingTables(const TDataQuery& query) {
  std::set<std::int32_t> tables;
  for (const TJoinExpression& join : query.Joins) {
    // A LEFT join adds only the table it joins in.
    if (join.JoinType == join::LeftOuter) {
      tables.insert(join.Table);
    } else if (join.JoinType == join::RightOuter) {
      // Carried out as a LEFT join with the tables exchanged: everything
      // joined before it becomes the side that may be NULL.
      for (std::int32_t t = 1; t < join.Table; ++t) tables.insert(t);
    }
  }
  return tables;
}

bool HasAllColumns(const TExpToken& tree) {
  std::vector<const TExpToken*> pending{&tree};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    if (node->Kind == NodeKind::Column && node->ColumnName == "*") return true;
    if (node->Kind == NodeKind::SubSelect) continue;
    if (node->Left != nullptr) pending.push_back(node->Left);
    if (node->Right != nullptr) pending.push_back(node->Right);
    for (const TExpToken* arg : node->Args) {
      if (arg != nullptr) pending.push_back(arg);
    }
  }
  return false;
}

bool IsAllAggregate(const TDataQuery& query) {
  // An empty select list is not all-aggregate.
  if (query.ResultFields.empty()) return false;
  return std::all_of(query.ResultFields.begin(), query.ResultFields.end(),
                     [](const TResultField& f) { return f.Aggregate != agg::None; });
}

bool ResultIsLive(const TDataQuery& query, const TLiveConditions& c) {
  if (!query.RequestLive || query.HasInto || query.Distinct) return false;
  if (query.SourceTables.size() != 1 || query.JoinsPresent) return false;
  // Grouping, aggregates, joins, DISTINCT and INTO all need the rows copied.
  if (query.GroupByPresent || IsAllAggregate(query) || query.HavingPresent) return false;
  if (query.OrderByPresent && (!c.OrderByIndexMatch || c.OrderByHasExpression)) return false;
  if (c.BlobExpressionColumn || query.Top >= 0 || !query.UnionMembers.empty()) return false;
  if (query.Role == 2 && c.ExpressionColumns) return false;
  return true;
}

TDirectAnswer ChooseDirectAnswer(const TDataQuery& query, bool per_row_checks_remain, bool column_leads_an_index) {
  if (query.SourceTables.size() != 1 || query.JoinsPresent || query.ResultFields.size() != 1) return TDirectAnswer::None;
  // TOP 0 is left to the normal path.
  if (query.GroupByPresent || query.HavingPresent || !query.UnionMembers.empty() || query.Distinct || query.Top == 0) {
    return TDirectAnswer::None;
  }
  const TResultField& f = query.ResultFields.front();
  if (f.IsExpression) return TDirectAnswer::None;
  if (f.Aggregate == agg::Count && f.ColumnName == "*") {
    // The record count ignores per-row tests, so any remaining test rules out the COUNT(*) answer.
    return per_row_checks_remain ? TDirectAnswer::None : TDirectAnswer::Count;
  }
  // An index end ignores WHERE, so MIN and MAX need no WHERE clause at all and a column that leads
  // an index.
  if ((f.Aggregate == agg::Min || f.Aggregate == agg::Max) && !query.WherePresent && column_leads_an_index) {
    return f.Aggregate == agg::Min ? TDirectAnswer::Min : TDirectAnswer::Max;
  }
  return TDirectAnswer::None;
}

// Takes the smaller of the two limits that are not negative. For example, max 100 and TOP 10 give
// 10, max 5 without TOP gives 5, and neither gives -1.
std::int64_t RowLimit(std::int32_t max_rows, std::int64_t top) {
  std::int64_t limit = max_rows >= 0 ? max_rows : -1;
  if (top >= 0 && (limit < 0 || top < limit)) limit = top;
  return limit;
}

}  // namespace koralt::sql
