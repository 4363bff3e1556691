// The WHERE clause and the join conditions of a canned SELECT: the join
// order, the parts that become cursor filters of one table, the lookups
// that restrict an inner table by an index once per outer row, and the
// per-row checks (with a byte search for LIKE '%text%' and a sorted set
// for IN (SELECT ...)).

#include <algorithm>
#include <cstring>

#include "engine/session/data_table.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "sql/expression_filter.h"
#include "sql/like_matcher.h"
#include "sql/select/select_run.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"

namespace koralt::sql {

bool TSelectInSet::Contains(const TExpToken& value) const {
  if (value.IsNull) return HasNull;
  auto less = [&](const TExpPtr& a, const TExpToken& b) { return CompareValues(*a, b, Locale) < 0; };
  auto it = std::lower_bound(Values.begin(), Values.end(), value, less);
  return it != Values.end() && CompareValues(**it, value, Locale) == 0;
}

namespace {

void ForEachNode(const TExpToken& tree, const std::function<void(const TExpToken&)>& fn) {
  std::vector<const TExpToken*> pending{&tree};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    fn(*node);
    if (node->Kind == NodeKind::SubSelect) continue;
    if (node->Left != nullptr) pending.push_back(node->Left);
    if (node->Right != nullptr) pending.push_back(node->Right);
    for (const TExpToken* arg : node->Args) {
      if (arg != nullptr) pending.push_back(arg);
    }
  }
}

bool HasSubSelect(const TExpToken& tree) {
  bool found = false;
  ForEachNode(tree, [&](const TExpToken& n) { found = found || n.Kind == NodeKind::SubSelect; });
  return found;
}

void ClearCorrelations(TExpToken& tree) {
  std::vector<TExpToken*> pending{&tree};
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (node->Kind == NodeKind::Column) node->CorrelationName.clear();
    if (node->Left != nullptr) pending.push_back(node->Left);
    if (node->Right != nullptr) pending.push_back(node->Right);
    for (TExpToken* arg : node->Args) {
      if (arg != nullptr) pending.push_back(arg);
    }
  }
}

}  // namespace

std::size_t TSelectRun::LevelOf(const TExpToken& tree) const {
  std::size_t level = 0;
  ForEachNode(tree, [&](const TExpToken& n) {
    if (n.Kind != NodeKind::Column || n.SourceTable == nullptr) return;
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      if (steps_[i].Source == n.SourceTable) level = std::max(level, i);
    }
  });
  return level;
}

void TSelectRun::PlanJoins() {
  steps_.clear();
  // A RIGHT OUTER join runs as a LEFT OUTER join with the tables exchanged:
  // the right table leads and the tables before it are the NULL side.
  std::int32_t right = 0;
  for (const TJoinExpression& join : query_.Joins) {
    if (join.JoinType == join::RightOuter) right = join.Table;
  }
  std::vector<std::size_t> order;
  if (right > 1) {
    order.push_back(static_cast<std::size_t>(right - 1));
    for (std::int32_t t = 1; t < right; ++t) order.push_back(static_cast<std::size_t>(t - 1));
    for (std::size_t t = static_cast<std::size_t>(right); t < sources_.size(); ++t) order.push_back(t);
  } else {
    for (std::size_t t = 0; t < sources_.size(); ++t) order.push_back(t);
  }
  const std::set<std::int32_t> null_side = NullSupplyingTables(query_);
  for (std::size_t t : order) {
    TJoinStep step;
    step.Source = sources_[t].get();
    step.LeftOuter = null_side.count(static_cast<std::int32_t>(t + 1)) != 0 && !steps_.empty();
    steps_.push_back(std::move(step));
  }
  // With a RIGHT join only the first exchanged table carries the outer
  // match; the ON condition decides it there.
}

bool TSelectRun::MakeFastLike(const TExpToken& n, TFastLike& like) const {
  // `column LIKE 'text'` with a pattern whose only wildcards are a leading
  // and/or trailing '%': a search of the bytes.
  if (n.Kind != NodeKind::Predicate || (n.Operator != op::Like && n.Operator != op::NotLike)) return false;
  if (!(n.Args.size() == 2 || (n.Args.size() == 3 && (n.Args[2] == nullptr || n.Args[2]->IsNull)))) return false;
  // Under a locale the matcher compares characters by the collation (marks
  // ignored): not a search of the bytes.
  if (locale_ != 0) return false;
  if (n.Args[0] == nullptr || n.Args[1] == nullptr) return false;
  if (n.Args[0]->Kind != NodeKind::Column || n.Args[0]->SourceTable == nullptr) return false;
  if (n.Args[1]->Kind != NodeKind::Constant || n.Args[1]->IsNull) return false;
  const std::string text(n.Args[1]->StringValue());
  const bool lead = !text.empty() && text.front() == '%';
  const bool trail = text.size() > 1 && text.back() == '%';
  if (!lead && !trail) return false;
  std::string needle = text.substr(lead ? 1 : 0, text.size() - (lead ? 1 : 0) - (trail ? 1 : 0));
  if (needle.find_first_of("%_") != std::string::npos) return false;
  auto* source = static_cast<TSelectSource*>(const_cast<void*>(n.Args[0]->SourceTable));
  const TFieldDescriptor* field = source->Fields->FieldByNumber(static_cast<std::int16_t>(n.Args[0]->FieldNo));
  const bool text_field = field != nullptr && (field->DataType == FieldType::String ||
                                               (field->DataType == FieldType::Blob && field->SubType == FieldSubtype::Memo));
  if (!text_field) return false;
  like.Node = &n;
  like.Negated = n.Operator == op::NotLike;
  like.Lead = lead;
  like.Trail = trail;
  like.Needle = std::move(needle);
  like.SearchWhole = lead && trail && !like.Needle.empty() && like.Needle.find('\0') == std::string::npos;
  like.Source = source;
  like.Field = field;
  return true;
}

void TSelectRun::AddCheck(TExpPtr tree, std::size_t level) {
  TRowCheck check;
  check.Level = level;
  // Every LIKE reached through AND, OR and NOT that has the fast form.
  std::vector<const TExpToken*> pending{tree.get()};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    if (node->Kind == NodeKind::Binary && (node->Operator == op::And || node->Operator == op::Or)) {
      if (node->Left != nullptr) pending.push_back(node->Left);
      if (node->Right != nullptr) pending.push_back(node->Right);
    } else if (node->Kind == NodeKind::Unary && node->Operator == op::Not && node->Left != nullptr) {
      pending.push_back(node->Left);
    } else {
      TFastLike like;
      if (MakeFastLike(*node, like)) likes_.push_back(std::move(like));
    }
  }
  check.FastLike = !likes_.empty() && likes_.back().Node == tree.get();
  check.Tree = std::move(tree);
  checks_.push_back(std::move(check));
  if (level < steps_.size()) steps_[level].Checks.push_back(checks_.size() - 1);
}

void TSelectRun::CheckCorrelations(const TExpToken& tree, const std::string& context) const {
  ForEachNode(tree, [&](const TExpToken& n) {
    if (n.Kind == NodeKind::Column && !n.CorrelationName.empty() && FindSource(n.CorrelationName) == nullptr) {
      Fail("Table correlation name '" + n.CorrelationName + "'" + " referenced in " + context +
           " is not defined in the FROM clause");
    }
  });
}

void TSelectRun::ValidateConditions() {
  for (const TJoinExpression& join : query_.Joins) {
    CheckCorrelations(*join.Condition, "JOIN clause");
    TExpPtr checked = CopyTree(*join.Condition);
    CheckTree(checked, "JOIN clause", true);
    if (checked->DataType != dt::Boolean) Fail("JOIN clause must be a boolean expression");
  }
  if (query_.Where) {
    CheckCorrelations(*query_.Where, "WHERE clause");
    TExpPtr whole = CopyTree(*query_.Where);
    CheckTree(whole, "WHERE clause", true);
    if (whole->DataType != dt::Boolean) Fail("WHERE clause must be a boolean expression");
    OpenSubSelects(*whole);
    // A comparison of two tables is a join condition: each side names one.
    for (const TExpToken* part : SplitWhere(whole.get())) {
      if (part->Kind != NodeKind::Binary || part->Operator < op::Eq || part->Operator > op::Le) continue;
      auto tables = [](const TExpToken* side) {
        std::set<const void*> found;
        if (side != nullptr) {
          ForEachNode(*side, [&](const TExpToken& n) {
            if (n.Kind == NodeKind::Column && n.SourceTable != nullptr) found.insert(n.SourceTable);
          });
        }
        return found;
      };
      const auto left = tables(part->Left);
      const auto right = tables(part->Right);
      if (left.empty() || right.empty() || left == right) continue;
      if (left.size() > 1 || right.size() > 1) {
        Fail("The join condition cannot contain multiple table correlation names in either the left or right operand in WHERE clause");
      }
    }
  }
}

void TSelectRun::PrepareConditions() {
  if (RepeatPointLookup()) return;
  point_repeat_.Valid = false;
  checks_.clear();
  likes_.clear();
  in_sets_.clear();
  for (TJoinStep& step : steps_) {
    step.Checks.clear();
    step.OuterChecks.clear();
    step.Lookups.clear();
    step.Hash.reset();
  }
  for (auto& source : sources_) {
    while (source->Cursor->FilterCount() > 0) source->Cursor->DropFilter(source->Cursor->Filters().back().get());
    source->Cursor->ResetRange();
    source->PointLookup = false;
  }
  const std::set<std::int32_t> null_side = NullSupplyingTables(query_);
  auto source_number = [&](const TSelectSource* s) {
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      if (sources_[i].get() == s) return static_cast<std::int32_t>(i + 1);
    }
    return 0;
  };
  auto tables_of = [&](const TExpToken& tree) {
    std::set<const TSelectSource*> tables;
    ForEachNode(tree, [&](const TExpToken& n) {
      if (n.Kind == NodeKind::Column && n.SourceTable != nullptr) {
        tables.insert(static_cast<const TSelectSource*>(n.SourceTable));
      }
    });
    return tables;
  };
  // Sub-selects of IN run first; their values become sorted sets.
  auto prepare_tree = [&](const TExpToken& part, const std::string& context) {
    CheckCorrelations(part, context);
    TExpPtr tree = CopyTree(part);
    CheckTree(tree, context, true);
    TRewriteOptions rewrite;
    rewrite.Locale = locale_;
    TExpPtr rewritten = Rewrite(*tree, rewrite);
    RunSubSelects(*rewritten);
    return rewritten;
  };

  // JOIN ... ON conditions.
  for (const TJoinExpression& join : query_.Joins) {
    TSelectSource* target = sources_[static_cast<std::size_t>(join.Table - 1)].get();
    std::size_t target_level = 0;
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      if (steps_[i].Source == target) target_level = i;
    }
    for (const TExpToken* part : SplitWhere(join.Condition.get())) {
      TExpPtr tree = prepare_tree(*part, "JOIN clause");
      std::size_t level = std::max(LevelOf(*tree), join.JoinType == join::Inner ? std::size_t{0} : target_level);
      if (join.JoinType == join::RightOuter) level = std::max(level, std::size_t{1});
      const bool outer = join.JoinType != join::Inner;
      if (outer && level < steps_.size() && steps_[level].LeftOuter) {
        TRowCheck check;
        check.Tree = std::move(tree);
        check.Level = level;
        checks_.push_back(std::move(check));
        steps_[level].OuterChecks.push_back(checks_.size() - 1);
      } else {
        AddCheck(std::move(tree), level);
      }
    }
  }

  // WHERE parts.
  if (query_.Where) {
    struct TPart {
      const TExpToken* Source;
      TExpPtr Tree;
      TSelectSource* Only = nullptr;  // the one table it names, when it may become that table's filter
    };
    std::vector<TPart> parts;
    for (const TExpToken* part : SplitWhere(query_.Where.get())) {
      TPart prepared{part, prepare_tree(*part, "WHERE clause")};
      const std::set<const TSelectSource*> tables = tables_of(*prepared.Tree);
      if (tables.size() == 1 && !HasSubSelect(*part)) {
        TSelectSource* only = const_cast<TSelectSource*>(*tables.begin());
        if (null_side.count(source_number(only)) == 0) prepared.Only = only;
      }
      parts.push_back(std::move(prepared));
    }
    // A `column = constant` on a unique key makes the table a single
    // lookup; its other parts are then tested on the one row it finds
    // rather than built into filters over the whole table.
    TSelectSource* looked_up = nullptr;
    for (TPart& part : parts) {
      if (part.Only != nullptr && EqualityLookup(*part.Only, *part.Tree)) {
        looked_up = part.Only;
        // The whole clause is `column = ?` (either way round): the next
        // execution may only build the key of the marker's value.
        const TExpToken& where = *part.Source;
        if (parts.size() == 1 && query_.Joins.empty() && where.Kind == NodeKind::Binary && where.Left != nullptr &&
            where.Right != nullptr) {
          const TExpToken* marker = where.Left->Kind == NodeKind::Column ? where.Right : where.Left;
          for (std::size_t i = 0; i < statement_.ParamCount(); ++i) {
            if (&statement_.Param(i) != marker || marker->DataType != point_repeat_.DataType) continue;
            point_repeat_.Marker = marker;
            point_repeat_.Valid = true;
          }
        }
        part.Tree.reset();
        break;
      }
    }
    for (TPart& part : parts) {
      if (!part.Tree) continue;
      const std::size_t level = LevelOf(*part.Tree);
      if (part.Only == nullptr || part.Only == looked_up) {
        AddCheck(std::move(part.Tree), level);
        continue;
      }
      const std::size_t likes_before = likes_.size();
      AddCheck(std::move(part.Tree), level);
      // A LIKE searched in the bytes is cheaper per row than any filter
      // evaluation; everything else goes to the table's filter.
      if (likes_.size() != likes_before) continue;
      // Handed to the table as a filter: an index answers what it can,
      // and the rest is decided once per record, not per combination.
      TExpPtr copy = CopyTree(*part.Source);
      ClearCorrelations(*copy);
      auto condition = CompileExpressionFilter(*part.Only->Cursor, *copy, TFilterOptions{});
      TFilter* filter = part.Only->Cursor->AddExprFilter(std::move(condition));
      part.Only->Cursor->ActivateFilter(filter);
      // The filter decides; the check goes again.
      auto& list = steps_[level].Checks;
      list.erase(std::remove(list.begin(), list.end(), checks_.size() - 1), list.end());
      checks_.pop_back();
    }
  }

  // Equalities between an inner table's indexed column and the tables
  // before it restrict the inner table per outer row.
  for (std::size_t level = 1; level < steps_.size(); ++level) {
    TJoinStep& step = steps_[level];
    TDataCursor& cursor = *step.Source->Cursor;
    auto try_lookup = [&](std::vector<std::size_t>& list) {
      for (auto it = list.begin(); it != list.end(); ++it) {
        TRowCheck& check = checks_[*it];
        const TExpToken& n = *check.Tree;
        if (!step.Lookups.empty() || n.Kind != NodeKind::Binary || n.Operator != op::Eq) continue;
        for (int side = 0; side < 2; ++side) {
          const TExpToken* col = side == 0 ? n.Left : n.Right;
          const TExpToken* other = side == 0 ? n.Right : n.Left;
          if (col->Kind != NodeKind::Column || col->SourceTable != step.Source || LevelOf(*other) >= level) continue;
          if (!HasColumn(*other)) continue;
          const TFieldDescriptor* field = step.Source->Fields->FieldByNumber(static_cast<std::int16_t>(col->FieldNo));
          if (field == nullptr || field->DataType == FieldType::Blob || field->DataType == FieldType::String) continue;
          if (other->DataType != col->DataType) continue;
          const TIndexFile& index = cursor.Table().IndexFile();
          for (int slot = 0; slot <= static_cast<int>(index.SecondaryCount()); ++slot) {
            const TIndexDescriptor& d = index.Descriptor(slot);
            const std::vector<std::int16_t> keys = d.KeyFields();
            if (keys.empty() || keys.front() != field->FieldNo) continue;
            auto lookup = std::make_unique<TJoinLookup>();
            lookup->IndexName = slot == kPrimarySlot ? std::string() : d.Name;
            lookup->FieldNo = field->FieldNo;
            lookup->Outer = CopyTree(*other);
            lookup->Scratch.assign(cursor.RecordSize(), 0);
            step.Lookups.push_back(std::move(lookup));
            break;
          }
          if (!step.Lookups.empty()) break;
        }
      }
    };
    try_lookup(step.LeftOuter ? step.OuterChecks : step.Checks);
    if (!step.Lookups.empty()) {
      cursor.SetIndexName(step.Lookups.front()->IndexName);
      continue;
    }
    // No index serves the equality: the inner table's rows are read once
    // into a hash on the column, and each outer row looks its partners up
    // there instead of reading the whole table again. The equality stays a
    // check, so the hash only narrows.
    const std::vector<std::size_t>& list = step.LeftOuter ? step.OuterChecks : step.Checks;
    for (std::size_t index : list) {
      const TExpToken& n = *checks_[index].Tree;
      if (n.Kind != NodeKind::Binary || n.Operator != op::Eq) continue;
      for (int side = 0; side < 2 && !step.Hash; ++side) {
        const TExpToken* col = side == 0 ? n.Left : n.Right;
        const TExpToken* other = side == 0 ? n.Right : n.Left;
        if (col->Kind != NodeKind::Column || col->SourceTable != step.Source || LevelOf(*other) >= level) continue;
        if (!HasColumn(*other)) continue;
        const TFieldDescriptor* field = step.Source->Fields->FieldByNumber(static_cast<std::int16_t>(col->FieldNo));
        if (field == nullptr || field->DataType == FieldType::Blob) continue;
        if (field->DataType == FieldType::String && (step.Source->Locale != 0 || !IsStringFamily(other->DataType, other->SubType))) {
          continue;
        }
        if (field->DataType != FieldType::String && other->DataType != col->DataType) continue;
        auto hash = std::make_unique<TJoinHash>();
        hash->FieldNo = field->FieldNo;
        hash->Outer = CopyTree(*other);
        step.Hash = std::move(hash);
      }
      if (step.Hash) break;
    }
  }
}

bool TSelectRun::RepeatPointLookup() {
  if (!point_repeat_.Valid || sources_.size() != 1) return false;
  const TExpToken& marker = *point_repeat_.Marker;
  if (marker.Kind != NodeKind::Constant || marker.IsNull || marker.DataType != point_repeat_.DataType) return false;
  TSelectSource& source = *sources_.front();
  TDataCursor& cursor = *source.Cursor;
  if (!source.PointLookup || cursor.IsRangeActive() || cursor.FilterCount() != 0) return false;
  const TFieldDescriptor& field = *point_repeat_.Field;
  point_repeat_.Bound.assign(cursor.RecordSize(), 0);
  WriteField(field, point_repeat_.Bound,
             {marker.Data(), std::min<std::size_t>(field.PhysicalSize, static_cast<std::size_t>(marker.Capacity()))},
             source.Locale);
  cursor.SetIndexName(point_repeat_.IndexName);
  cursor.BuildKeyFor(point_repeat_.Bound, source.PointKey);
  return true;
}

namespace {

const TDataQuery* SubQueryOfIn(const TExpToken& n) {
  if (n.Kind != NodeKind::Predicate || (n.Operator != op::InSelect && n.Operator != op::NotInSelect) ||
      n.Args.size() < 2 || n.Args[1] == nullptr) {
    return nullptr;
  }
  return static_cast<const TDataQuery*>(n.Args[1]->SubQuery);
}

}  // namespace

void TSelectRun::OpenSubSelects(const TExpToken& tree) {
  // A sub-select runs once, before the query that holds it, and its result
  // is searched for each row's operand: it cannot see the row. A column of
  // the outer query named inside it is therefore an unknown column there.
  ForEachNode(tree, [&](const TExpToken& n) {
    const TDataQuery* sub_query = SubQueryOfIn(n);
    if (sub_query == nullptr || sub_runs_.count(sub_query) != 0) return;
    auto run = std::make_unique<TSelectRun>(statement_, *const_cast<TDataQuery*>(sub_query), directory_);
    run->Open();
    if (run->Columns().size() != 1) Fail("More than 1 column for sub-select  specified in WHERE clause");
    sub_runs_.emplace(sub_query, std::move(run));
  });
}

void TSelectRun::RunSubSelects(const TExpToken& tree) {
  std::vector<const TExpToken*> ins;
  ForEachNode(tree, [&](const TExpToken& n) {
    if (SubQueryOfIn(n) != nullptr) ins.push_back(&n);
  });
  for (const TExpToken* in : ins) {
    OpenSubSelects(*in);
    TSelectRun& run = *sub_runs_.at(SubQueryOfIn(*in));
    TDataCursor* cursor = run.Execute();
    auto set = std::make_unique<TInSet>();
    set->Node = in;
    set->Locale = locale_;
    const TFieldDescriptor& field = *cursor->Table().DataFile().FieldList().FieldByNumber(1);
    std::vector<std::uint8_t> buffer(cursor->RecordSize());
    TExpPtr column = NewToken(NodeKind::Column, 0, field.FieldName);
    cursor->SetToBegin();
    TSelectSource reader;
    reader.Fields = &cursor->Table().DataFile().FieldList();
    // The rows are read through a stand-in source over the result table.
    while (cursor->GetNextRecord(buffer.data()) == 0) {
      TExpPtr value = NewToken();
      const TFieldRead read = ReadField(field, buffer);
      if (read.IsNull) {
        set->HasNull = true;
        continue;
      }
      if (field.DataType == FieldType::String) {
        value->SetString(ReadFieldText(field, buffer));
      } else if (field.DataType == FieldType::Blob) {
        value->SetString(cursor->ReadMemoText(field, buffer), st::Memo);
      } else {
        value->SetBytes(read.Bytes, static_cast<std::uint8_t>(field.DataType));
        value->SubType = static_cast<std::uint8_t>(field.SubType);
        value->Scale = field.Scale;
        if (FixedSizeOf(value->DataType) > 0) value->Size = FixedSizeOf(value->DataType);
      }
      set->Values.push_back(std::move(value));
    }
    const std::uint32_t locale = locale_;
    std::sort(set->Values.begin(), set->Values.end(),
              [locale](const TExpPtr& a, const TExpPtr& b) { return CompareValues(*a, *b, locale) < 0; });
    in_sets_.push_back(std::move(set));
  }
}

bool TSelectRun::ConditionHolds(const TExpToken& node) {
  if (node.Kind == NodeKind::Binary && (node.Operator == op::And || node.Operator == op::Or) && node.Left != nullptr &&
      node.Right != nullptr) {
    const bool left = ConditionHolds(*node.Left);
    if (node.Operator == op::And ? !left : left) return left;
    return ConditionHolds(*node.Right);
  }
  if (node.Kind == NodeKind::Unary && node.Operator == op::Not && node.Left != nullptr) {
    return !ConditionHolds(*node.Left);
  }
  if (node.Kind == NodeKind::Predicate && (node.Operator == op::Like || node.Operator == op::NotLike)) {
    for (const TFastLike& like : likes_) {
      if (like.Node == &node) return LikeHolds(like);
    }
  }
  if (node.Kind == NodeKind::Predicate && (node.Operator == op::InSelect || node.Operator == op::NotInSelect)) {
    for (const auto& set : in_sets_) {
      if (set->Node != &node) continue;
      TExpPtr value = Evaluate(*node.Args[0], context_);
      const bool found = set->Contains(*value);
      return node.Operator == op::InSelect ? found : !found;
    }
    return node.Operator == op::NotInSelect;
  }
  return EvaluateCondition(node, context_);
}

bool TSelectRun::LikeHolds(const TFastLike& like) {
  TSelectSource& source = *like.Source;
  if (source.NullRow) return like.Negated;
  const TFieldDescriptor& field = *like.Field;
  const std::span<const std::uint8_t> record(source.Record);
  if (IsFieldNull(field, record)) return like.Negated;
  const char* begin = nullptr;
  std::size_t length = 0;
  if (field.DataType == FieldType::String) {
    const TFieldRead value = ReadField(field, record);
    begin = reinterpret_cast<const char*>(value.Bytes.data());
    const void* nul = std::memchr(begin, 0, value.Bytes.size());
    length = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - begin) : value.Bytes.size();
  } else {
    // The memo's bytes into a buffer kept for the whole run: no allocation
    // per row once it has grown to the longest value.
    LoadScratchMemo(source, field);
    begin = reinterpret_cast<const char*>(scratch_bytes_.data());
    length = scratch_bytes_.size();
    // The text ends at the memo's first zero byte. A search for a needle
    // without one finds a match in the text exactly when its first match
    // in the whole value ends before that byte, so the end is looked for
    // only when the whole value matches (memos seldom hold a zero byte).
    const bool search = like.SearchWhole;
    if (!search || ContainsBytes(std::string_view(begin, length), like.Needle)) {
      const void* nul = std::memchr(begin, 0, length);
      if (search && nul == nullptr) return !like.Negated;
      if (nul != nullptr) length = static_cast<std::size_t>(static_cast<const char*>(nul) - begin);
    } else {
      return like.Negated;
    }
  }
  const std::string& needle = like.Needle;
  bool match;
  if (needle.empty()) {
    match = true;
  } else if (like.Lead && like.Trail) {
    match = ContainsBytes(std::string_view(begin, length), needle);
  } else if (like.Trail) {
    match = length >= needle.size() && std::memcmp(begin, needle.data(), needle.size()) == 0;
  } else {
    match = length >= needle.size() && std::memcmp(begin + length - needle.size(), needle.data(), needle.size()) == 0;
  }
  return match != like.Negated;
}

void TSelectRun::LoadScratchMemo(TSelectSource& source, const TFieldDescriptor& field) {
  const TBlobReference reference = ReadBlobReference(field, source.Record);
  if (ScratchHolds(source, field.FieldNo, reference)) return;
  scratch_source_ = nullptr;
  // A memo in one block of the source's run is searched where it lies,
  // not copied first.
  scratch_bytes_ = LoadSourceBlob(source, field, blob_scratch_, true);
  const bool in_run = !scratch_bytes_.empty() && scratch_bytes_.data() != blob_scratch_.Value.data();
  scratch_run_ = in_run ? &source.BlobRun : nullptr;
  scratch_serial_ = source.BlobRun.Serial;
  scratch_source_ = &source;
  scratch_field_ = field.FieldNo;
  scratch_block_ = reference.FirstBlock;
  scratch_change_ = reference.ChangeNumber;
}

bool TSelectRun::ScratchHolds(const TSelectSource& source, std::int16_t field_no, TBlobReference reference) const {
  if (scratch_source_ != &source || scratch_field_ != field_no || reference.FirstBlock <= 0 ||
      scratch_block_ != reference.FirstBlock || scratch_change_ != reference.ChangeNumber) {
    return false;
  }
  if (scratch_run_ == nullptr) return true;
  TBlobFile* blobs = source.Cursor->Table().BlobFile();
  return blobs != nullptr && RunStillHolds(*blobs, *scratch_run_, scratch_serial_);
}

bool TSelectRun::Passes(const TRowCheck& check) { return ConditionHolds(*check.Tree); }

}  // namespace koralt::sql
