// GROUP BY, HAVING and the aggregates. Groups are gathered in memory (one
// entry per group, found by the bytes of its GROUP BY values) and written
// to the result table once every row has been seen, so a result row never
// holds a partial sum and TOP is applied to finished groups only. Sums are
// kept wide (64-bit integers, 128-bit currency, long double), so AVG over
// many dates or times does not overflow, and AVG over no rows is NULL.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "engine/session/data_table.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "sql/select/select_run.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"

namespace koralt::sql {

namespace {

// Any operator code from op::Sum through op::Avg counts, so this relies on the aggregate codes
// lying in one unbroken range.
bool IsAggregateNode(const TExpToken& node) {
  return node.Kind == NodeKind::Function && node.Operator >= op::Sum && node.Operator <= op::Avg;
}

// Every code not listed, COUNT's included, maps to agg::Count.
std::uint8_t AggregateOf(std::uint8_t code) {
  switch (code) {
    case op::Sum: return agg::Sum;
    case op::RunSum: return agg::RunSum;
    case op::Min: return agg::Min;
    case op::Max: return agg::Max;
    case op::Avg: return agg::Avg;
    default: return agg::Count;
  }
}

// Builds a key in which different values give different bytes. A leading 0 or 1 keeps NULL apart
// from every value, and the decimal length before ':' keeps concatenated strings unambiguous. For
// example, "ab","c" gives \1 2:ab \1 1:c, while "a","bc" gives \1 1:a \1 2:bc.
void AppendKey(std::string& key, const TExpToken& value) {
  if (value.IsNull) {
    key.push_back('\0');
    return;
  }
  key.push_back('\1');
  if (IsStringFamily(value.DataType, value.SubType)) {
    const std::string_view text = value.StringValue();
    key.append(std::to_string(text.size())).push_back(':');
    key.append(text);
    return;
  }
  const std::int32_t fixed = FixedSizeOf(value.DataType);
  // A fixed-size type copies its fixed size and any other type copies its Size, held between 0 and
  // the token's capacity so the copy stays inside its buffer.
  const std::int32_t size = std::clamp(fixed > 0 ? fixed : value.Size, 0, value.Capacity());
  key.append(reinterpret_cast<const char*>(value.Data()), static_cast<std::size_t>(size));
}

}  // namespace

void TSelectRun::ResetGroups() {
  // An empty table is kept: a statement executed over and over without
  // groups allocates none.
  if (groups_ && groups_->Groups.empty() && groups_->Index.empty()) return;
  // A table that holds anything is replaced, dropping the groups and index entries left from an
  // earlier execution.
  groups_ = std::make_unique<TGroupTable>();
}

// Checks the aggregate's tree and takes the result type from the aggregate node. The aggregate
// node itself goes away with tree at return.
void TSelectRun::BindAggregate(TExpPtr tree, TSelectColumn& column) {
  CheckTree(tree, "source columns", false);
  column.Aggregate = AggregateOf(tree->Operator);
  column.DataType = tree->DataType;
  column.SubType = tree->SubType;
  column.Size = tree->Size;
  column.Scale = tree->Scale;
  TExpToken* arg = tree->Args.empty() ? nullptr : tree->Args[0];
  if (arg != nullptr && arg->Kind == NodeKind::Column && arg->ColumnName == "*") {
    // The parser takes `*` as any aggregate's argument; only COUNT gives it a
    // meaning. MIN(*) or SUM(*) would have no value to keep.
    if (column.Aggregate != agg::Count) Fail("* (all columns) symbol is not allowed in source column expression");
    column.CountAll = true;
  } else if (arg != nullptr) {
    // Inside a larger argument `*` has no value at all.
    if (HasAllColumns(*arg)) Fail("* (all columns) symbol is not allowed in source column expression");
    // The aggregate's value is computed here; its argument is what each
    // row supplies.
    tree->Args[0] = nullptr;
    // Clearing the slot and the parent link leaves the argument owned by column.Expression alone,
    // so the aggregate node's release does not take it along.
    arg->Parent = nullptr;
    column.Expression.reset(arg);
    // A plain column argument keeps its source and field number, which TryDirectAnswer uses to
    // find an index led by that field.
    if (arg->Kind == NodeKind::Column) {
      column.Source = static_cast<TSelectSource*>(const_cast<void*>(arg->SourceTable));
      column.SourceFieldNo = static_cast<std::int16_t>(arg->FieldNo);
    }
  }
  // A type the checker left unknown becomes a 4-byte Integer.
  if (column.DataType == dt::Unknown) {
    column.DataType = dt::Integer;
    column.Size = 4;
  }
}

// Rebuilds having_ from a copy of the HAVING tree. Each aggregate becomes a HAVING column of its
// own, and each column reference must match a plain result column. The walk holds pointers to the
// pointers that hold nodes, so a matched node can be swapped for its placeholder where it stands.
void TSelectRun::BindHaving() {
  having_.reset();
  having_columns_.clear();
  having_slots_.clear();
  if (!query_.Having) return;
  TExpPtr tree = CopyTree(*query_.Having);
  // Aggregates and the columns outside them become placeholders that take
  // each group's values; a "?" text keeps the checker from folding them.
  std::vector<TExpToken**> pending;
  // While slots point into it the tree is held raw, so every failure before having_ owns it must
  // ReleaseTree(root) first, as the two failure paths here do.
  TExpToken* root = tree.release();
  pending.push_back(&root);
  while (!pending.empty()) {
    TExpToken** slot = pending.back();
    pending.pop_back();
    TExpToken& node = **slot;
    int target = 0;
    std::uint8_t type = 0, subtype = 0, scale = 0;
    std::int32_t size = 0;
    // The walk does not descend into an aggregate, so columns inside its argument are not matched
    // against the result columns.
    if (IsAggregateNode(node)) {
      TSelectColumn column;
      try {
        BindAggregate(CopyTree(node), column);
      } catch (...) {
        ReleaseTree(root);
        throw;
      }
      type = column.DataType;
      subtype = column.SubType;
      size = column.Size;
      scale = column.Scale;
      having_columns_.push_back(std::move(column));
      // Aggregates get -1, -2, … in the order found, so the second aggregate's -2 is read back in
      // FinishGroups as having_columns_[1].
      target = -static_cast<int>(having_columns_.size());
    } else if (node.Kind == NodeKind::Column) {
      std::int32_t found = -1;
      for (std::size_t i = 0; i < columns_.size() && found < 0; ++i) {
        const TSelectColumn& c = columns_[i];
        // Only plain result columns qualify, matched without regard to case by column name or
        // result name. The correlation name is compared only when the reference gives one.
        if (c.IsExpression || c.Aggregate != agg::None) continue;
        const bool name = platform::SameText1256(c.ColumnName, node.ColumnName) ||
                          platform::SameText1256(c.Name, node.ColumnName);
        const bool corr = node.CorrelationName.empty() || platform::SameText1256(c.CorrelationName, node.CorrelationName);
        if (name && corr) found = static_cast<std::int32_t>(i);
      }
      if (found < 0) {
        ReleaseTree(root);
        Fail("Expression in HAVING clause not found in source columns");
      }
      const TSelectColumn& c = columns_[static_cast<std::size_t>(found)];
      type = c.DataType;
      subtype = c.SubType;
      size = c.Size;
      scale = c.Scale;
      // The column index plus one, so result column 0 gives 1 and a target is never 0.
      target = found + 1;
    } else {
      if (node.Left != nullptr) pending.push_back(&node.Left);
      if (node.Right != nullptr) pending.push_back(&node.Right);
      for (TExpToken*& arg : node.Args) {
        if (arg != nullptr) pending.push_back(&arg);
      }
      continue;
    }
    // A NULL constant of the replaced node's type, size and scale lets the checker type the
    // condition before any group value exists.
    TExpPtr placeholder = NewToken(NodeKind::Constant, 0, "?");
    placeholder->SetNull(type);
    placeholder->SubType = subtype;
    placeholder->Size = size;
    placeholder->Scale = scale;
    // The placeholder takes the old node's parent so upward links stay intact, and the replaced
    // subtree is then freed.
    placeholder->Parent = node.Parent;
    ReleaseTree(*slot);
    *slot = placeholder.release();
    having_slots_.emplace_back(*slot, target);
  }
  having_.reset(root);
  CheckTree(having_, "HAVING clause", true);
  if (having_->DataType != dt::Boolean) Fail("HAVING clause must be a boolean expression");
}

// Adds one row to one aggregate. COUNT(*) counts every row, while every other aggregate skips NULL
// values without counting them, so Count is the number of non-NULL values. Count is both AVG's
// divisor and the test for "no values".
void TSelectRun::AccumulateInto(const TSelectColumn& column, TAccumulator& acc) {
  if (column.CountAll) {
    ++acc.Count;
    return;
  }
  if (!column.Expression) return;
  TExpPtr value = Evaluate(*column.Expression, context_);
  if (value->IsNull) return;
  ++acc.Count;
  switch (column.Aggregate) {
    case agg::Count:
      return;
    case agg::Min:
    case agg::Max: {
      if (!acc.Best) {
        acc.Best = std::move(value);
        return;
      }
      const int c = CompareValues(*value, *acc.Best, locale_);
      // Only a strictly smaller (MIN) or larger (MAX) value replaces the kept one under the
      // locale's comparison, so among equal values the earliest stays.
      if ((column.Aggregate == agg::Min && c < 0) || (column.Aggregate == agg::Max && c > 0)) acc.Best = std::move(value);
      return;
    }
    default: {
      const std::uint8_t t = value->DataType;
      // Currency adds to the 128-bit sum, and Float and Timestamp add to the long double sum.
      // Every other type adds to both the integer and the float sums, because a result of Float
      // type over integer values reads FloatSum in FinalValue.
      if (t == dt::Bcd) {
        acc.CurrencySum += value->CurrencyValue();
      } else if (t == dt::Float || t == dt::Timestamp) {
        acc.FloatSum += value->FloatValue();
      } else {
        acc.IntSum += value->IntegerValue();
        acc.FloatSum += static_cast<long double>(value->IntegerValue());
      }
      return;
    }
  }
}

// Turns an accumulator into the aggregate's value in the column's result type. COUNT is the count
// as a 32-bit integer, and an aggregate with no counted value is a typed NULL. MIN and MAX are
// copies of the kept value.
TExpPtr TSelectRun::FinalValue(const TSelectColumn& column, const TAccumulator& acc) const {
  TExpPtr out = NewToken();
  if (column.Aggregate == agg::Count) {
    out->SetInteger(static_cast<std::int32_t>(acc.Count));
    return out;
  }
  if (acc.Count == 0) {
    out->SetNull(column.DataType);
    return out;
  }
  if (column.Aggregate == agg::Min || column.Aggregate == agg::Max) {
    out->CopyValueFrom(*acc.Best);
    return out;
  }
  // The argument's own type, used only to tell that a float result summed currency values.
  const std::uint8_t arg = column.Expression ? column.Expression->DataType : column.DataType;
  const bool avg = column.Aggregate == agg::Avg;
  const long double n = static_cast<long double>(acc.Count);
  switch (column.DataType) {
    case dt::Integer:
      out->SetInteger(static_cast<std::int32_t>(acc.IntSum));
      break;
    case dt::LargeInt:
      out->SetLargeInt(acc.IntSum);
      break;
    case dt::Bcd:
      // Currency averages use integer division of the 128-bit sum, which truncates toward zero
      // before the cast to 64 bits.
      out->SetBcd(static_cast<std::int64_t>(avg ? acc.CurrencySum / acc.Count : acc.CurrencySum), column.Scale);
      break;
    case dt::Date:
      // A Date or Time result is the mean of IntSum for either aggregate, rounded half away from
      // zero. For example, dates 10 and 13 give 23 / 2 = 11.5, which becomes 12.
      out->SetDate(static_cast<std::int32_t>(std::llround(static_cast<long double>(acc.IntSum) / n)));
      break;
    case dt::Time:
      out->SetTime(static_cast<std::int32_t>(std::llround(static_cast<long double>(acc.IntSum) / n)));
      break;
    case dt::Timestamp:
      out->SetTimestamp(static_cast<double>(avg ? acc.FloatSum / n : acc.FloatSum));
      break;
    default: {
      long double sum = acc.FloatSum;
      // The currency sum is scaled down by 10000, so 125000 gives 12.5.
      if (arg == dt::Bcd) sum = static_cast<long double>(acc.CurrencySum) / 10000.0L;
      out->SetFloat(static_cast<double>(avg ? sum / n : sum), column.SubType);
      break;
    }
  }
  return out;
}

// Finds or creates this row's group and adds the row to every aggregate of that group. An
// all-aggregate query leaves the key empty, so all rows share one group.
void TSelectRun::Accumulate() {
  std::string key;
  if (!all_aggregate_) {
    for (std::int32_t c : group_columns_) {
      TExpPtr value = Evaluate(*columns_[static_cast<std::size_t>(c)].Expression, context_);
      AppendKey(key, *value);
    }
  }
  // The value given is stored only for a new key, and it equals the position that the push_back
  // below fills.
  auto [it, added] = groups_->Index.emplace(key, groups_->Groups.size());
  if (added) {
    TGroup group;
    // The plain columns are evaluated once, on the group's first row. There is one accumulator per
    // result column and then one per HAVING aggregate.
    group.Values.resize(columns_.size());
    group.Accumulators.resize(columns_.size() + having_columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i].Aggregate == agg::None) group.Values[i] = Evaluate(*columns_[i].Expression, context_);
    }
    groups_->Groups.push_back(std::move(group));
  }
  TGroup& group = groups_->Groups[it->second];
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].Aggregate != agg::None) AccumulateInto(columns_[i], group.Accumulators[i]);
  }
  for (std::size_t i = 0; i < having_columns_.size(); ++i) {
    AccumulateInto(having_columns_[i], group.Accumulators[columns_.size() + i]);
  }
}

// Answers a one-table, all-aggregate query from the record count or from one index end, then
// writes the result through FinishGroups. It returns false without touching the groups when that
// is not possible.
bool TSelectRun::TryDirectAnswer() {
  if (!all_aggregate_ || steps_.size() != 1) return false;
  TSelectSource& source = *steps_.front().Source;
  // The cursor's counts and ends are those of the whole table, not of the
  // one key looked up.
  if (source.PointLookup) return false;
  TDataCursor& cursor = *source.Cursor;
  const TSelectColumn& column = columns_.front();
  std::string index_name;
  bool descending = false;
  bool leads = false;
  if (column.Source == &source && column.Expression && column.Expression->Kind == NodeKind::Column) {
    const TIndexFile& index = cursor.Table().IndexFile();
    // Looks at the primary index and each secondary index in turn, taking the first whose leading
    // key field is the aggregate's field.
    for (int slot = 0; slot <= static_cast<int>(index.SecondaryCount()) && !leads; ++slot) {
      const TIndexDescriptor& d = index.Descriptor(slot);
      const std::vector<std::int16_t> keys = d.KeyFields();
      if (keys.empty() || keys.front() != column.SourceFieldNo) continue;
      // For a String column, an index whose order ignores case is passed over.
      if (column.DataType == dt::String && d.CaseInsensitive) continue;
      leads = true;
      index_name = slot == kPrimarySlot ? std::string() : d.Name;
      descending = d.FieldDescending[0] != 0;
    }
  }
  const TDirectAnswer answer = ChooseDirectAnswer(query_, !checks_.empty(), leads);
  if (answer == TDirectAnswer::None || !having_columns_.empty()) return false;
  TGroup group;
  group.Values.resize(columns_.size());
  group.Accumulators.resize(columns_.size());
  if (answer == TDirectAnswer::Count) {
    group.Accumulators[0].Count = cursor.GetRecordCount();
  } else {
    // The first key that is not NULL from the end the aggregate wants; a
    // descending index holds the smallest key last.
    const bool from_start = (answer == TDirectAnswer::Min) != descending;
    // The cursor's index is put back after the read, so later use of the cursor sees its old
    // order.
    const std::string previous = cursor.IndexName();
    cursor.SetIndexName(index_name);
    const TFieldDescriptor& field = *source.Fields->FieldByNumber(column.SourceFieldNo);
    if (from_start) {
      cursor.SetToBegin();
    } else {
      cursor.SetToEnd();
    }
    // Clearing NullRow lets evaluating the column read the record just fetched. Records with a
    // NULL field are stepped over, and the first other record is accumulated. A table with no such
    // record leaves Count at 0, which gives NULL.
    source.NullRow = false;
    while ((from_start ? cursor.GetNextRecord(source.Record.data()) : cursor.GetPriorRecord(source.Record.data())) == 0) {
      if (IsFieldNull(field, source.Record)) continue;
      AccumulateInto(column, group.Accumulators[0]);
      break;
    }
    cursor.SetIndexName(previous);
  }
  // Registers the group under the empty key, as Accumulate would for an all-aggregate query.
  groups_->Index.emplace("", 0);
  groups_->Groups.push_back(std::move(group));
  FinishGroups();
  return true;
}

// Writes each finished group as a result row, skipping groups that fail HAVING, then clears the
// group table and applies running sums.
void TSelectRun::FinishGroups() {
  // An all-aggregate query over no rows still gets one row, with COUNT 0 and NULL for the other
  // aggregates. A grouped query over no rows writes nothing.
  if (all_aggregate_ && groups_->Groups.empty()) {
    TGroup group;
    group.Values.resize(columns_.size());
    group.Accumulators.resize(columns_.size() + having_columns_.size());
    groups_->Groups.push_back(std::move(group));
  }
  // The stop flag the fill ended with is set aside while groups are written and put back
  // afterwards.
  const bool stopped = stop_;
  stop_ = false;
  const std::int64_t max_rows = max_rows_;
  const TFieldList& fields = result_->Table().DataFile().FieldList();
  for (TGroup& group : groups_->Groups) {
    std::vector<TExpPtr> values(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      // Plain values are moved out, so each group's values serve one row only. A value that is
      // missing, as in an empty group, becomes a NULL of the column's type.
      values[i] = columns_[i].Aggregate == agg::None ? std::move(group.Values[i])
                                                      : FinalValue(columns_[i], group.Accumulators[i]);
      if (!values[i]) {
        values[i] = NewToken();
        values[i]->SetNull(columns_[i].DataType);
      }
    }
    if (having_) {
      // Each placeholder takes this group's value. For example, target 3 copies result column 2,
      // and target -2 finalizes having_columns_[1] from the accumulator at columns_.size() + 1.
      for (auto& [node, target] : having_slots_) {
        if (target > 0) {
          node->CopyValueFrom(*values[static_cast<std::size_t>(target - 1)]);
        } else {
          const std::size_t k = static_cast<std::size_t>(-target - 1);
          TExpPtr v = FinalValue(having_columns_[k], group.Accumulators[columns_.size() + k]);
          node->CopyValueFrom(*v);
        }
      }
      if (!EvaluateCondition(*having_, context_)) continue;
    }
    // The row is zeroed for each group so bytes from the previous group cannot carry over.
    std::fill(row_.begin(), row_.end(), 0);
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      WriteValue(*fields.FieldByNumber(static_cast<int>(i + 1)), row_, *values[i]);
    }
    StoreRow(row_, distinct_ || union_distinct_);
    // A maximum of n stops the loop once n rows are stored.
    if (max_rows >= 0 && row_count_ >= max_rows) break;
  }
  groups_->Groups.clear();
  groups_->Index.clear();
  stop_ = stopped;
  // Running sums are applied last, over the finished rows in the result table.
  ApplyRunningSums();
}

// Rewrites each RUNNING SUM column of the result, in the table's order without an index, as the
// total of its non-NULL values so far. For example, values 3, NULL and 4 become 3, NULL and 7,
// since a NULL row is skipped and left NULL.
void TSelectRun::ApplyRunningSums() {
  std::vector<std::size_t> running;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].Aggregate == agg::RunSum) running.push_back(i);
  }
  if (running.empty()) return;
  const TFieldList& fields = result_->Table().DataFile().FieldList();
  std::vector<TAccumulator> totals(running.size());
  std::vector<std::uint8_t> record(result_->RecordSize());
  result_->SetIndexName("");
  result_->SetToBegin();
  while (result_->GetNextRecord(record.data()) == 0) {
    for (std::size_t k = 0; k < running.size(); ++k) {
      const TSelectColumn& column = columns_[running[k]];
      const TFieldDescriptor& field = *fields.FieldByNumber(static_cast<int>(running[k] + 1));
      const TFieldRead read = ReadField(field, record);
      if (read.IsNull) continue;
      TExpPtr value = NewToken();
      value->SetBytes(read.Bytes, column.DataType);
      value->Scale = field.Scale;
      TAccumulator& acc = totals[k];
      ++acc.Count;
      if (column.DataType == dt::Bcd) {
        acc.CurrencySum += value->CurrencyValue();
      } else if (column.DataType == dt::Float) {
        acc.FloatSum += value->FloatValue();
      } else {
        acc.IntSum += value->IntegerValue();
        acc.FloatSum += static_cast<long double>(value->IntegerValue());
      }
      // The total is finalized as a Sum column, so it is the sum and never the mean. Count is
      // already at least 1 here, so the total is never NULL.
      TSelectColumn sum = TSelectColumn();
      sum.Aggregate = agg::Sum;
      sum.DataType = column.DataType;
      sum.SubType = column.SubType;
      sum.Scale = column.Scale;
      std::vector<std::uint8_t> updated = record;
      TExpPtr total = FinalValue(sum, acc);
      WriteValue(field, updated, *total);
      // WriteValue works on a copy, and only the field's 1 + PhysicalSize bytes from its offset
      // are copied back, so nothing else written in the copy reaches the record.
      std::memcpy(record.data() + field.Offset, updated.data() + field.Offset, 1U + field.PhysicalSize);
    }
    result_->ModifyRecord(record.data());
  }
}

}  // namespace koralt::sql
