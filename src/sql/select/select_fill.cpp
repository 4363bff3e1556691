// Opening, running and closing one SELECT: the preparation steps in order,
// and the fill of the canned result from the joined source rows.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "sql/expression_filter.h"
#include "sql/select/select_run.h"
#include "storage/crypto/digest.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"

namespace koralt::sql {

namespace {

// The read brackets of a statement's sources, ended in the order they were
// begun: by End once the work inside them is done; brackets still open when
// the object goes are those of work that failed, and their cursors stand
// again where they stood (no count of the exceptions under way is asked
// for). The few of a plain query are kept in place, without allocating.
class TReadBrackets {
public:
  TReadBrackets() = default;
  TReadBrackets(const TReadBrackets&) = delete;
  TReadBrackets& operator=(const TReadBrackets&) = delete;
  ~TReadBrackets() {
    for (std::size_t i = ended_; i < count_; ++i) At(i).ReadFailed();
  }
  void Begin(TDataCursor& cursor, bool strict) {
    // Room first: once the bracket is begun, keeping it cannot fail.
    if (count_ >= near_.size()) more_.reserve(count_ - near_.size() + 1);
    cursor.BeginRead(strict);
    if (count_ < near_.size()) {
      near_[count_] = &cursor;
    } else {
      more_.push_back(&cursor);
    }
    ++count_;
  }
  void End() {
    while (ended_ < count_) At(ended_++).EndRead();
  }

private:
  TDataCursor& At(std::size_t i) const { return i < near_.size() ? *near_[i] : *more_[i - near_.size()]; }
  std::array<TDataCursor*, 2> near_{};
  std::vector<TDataCursor*> more_;
  std::size_t count_ = 0;
  std::size_t ended_ = 0;
};

}  // namespace

void TSelectRun::Open() {
  try {
    OpenSources();
    BindResultColumns();
    distinct_ = query_.Distinct && !query_.GroupByPresent;
    all_aggregate_ = !query_.GroupByPresent && IsAllAggregate(query_);
    grouped_ = query_.GroupByPresent || all_aggregate_;
    if (!query_.GroupByPresent && query_.HavingPresent) {
      Fail("A GROUP BY clause must exist in order to use the HAVING clause");
    }
    if (!grouped_) {
      for (const TSelectColumn& c : columns_) {
        if (c.Aggregate != agg::None) Fail("Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
      }
    }
    BindOrderBy();
    BindGroupBy();
    BindHaving();
    PlanJoins();
    ValidateConditions();
    MatchOrderIndex();
    OpenUnionMembers();
    if (distinct_) {
      for (const TSelectColumn& c : columns_) {
        // A memo is compared by its text; other BLOBs have no order.
        if (c.DataType == dt::Blob && c.SubType != st::Memo) {
          Fail("Invalid BLOB column '" + c.Name + "'" + " specified in DISTINCT clause");
        }
      }
    }
    live_ = !visitor_ && DecideLive();
    if (!live_ && !visitor_) CreateResultTable();
    open_ = true;
  } catch (...) {
    Close();
    throw;
  }
}

void TSelectRun::MatchOrderIndex() {
  order_index_.clear();
  order_from_source_ = false;
  if (order_columns_.empty() || steps_.empty() || grouped_ || !union_runs_.empty() || !query_.UnionMembers.empty()) {
    return;
  }
  TSelectSource* driving = steps_.front().Source;
  std::vector<std::int16_t> fields;
  bool strings = false;
  for (std::int32_t c : order_columns_) {
    const TSelectColumn& column = columns_[static_cast<std::size_t>(c)];
    if (column.Source != driving || column.IsExpression || column.Aggregate != agg::None) return;
    fields.push_back(column.SourceFieldNo);
    strings = strings || column.DataType == dt::String;
  }
  TDataCursor& cursor = *driving->Cursor;
  const TIndexFile& index = cursor.Table().IndexFile();
  for (int slot = 0; slot <= static_cast<int>(index.SecondaryCount()); ++slot) {
    const TIndexDescriptor& d = index.Descriptor(slot);
    const std::vector<std::int16_t> keys = d.KeyFields();
    if (keys.size() < fields.size()) continue;
    bool match = !strings || d.CaseInsensitive == query_.OrderByNoCase;
    for (std::size_t i = 0; i < fields.size() && match; ++i) {
      const bool descending = d.FieldDescending[i] != 0;
      match = keys[i] == fields[i] && descending == order_descending_[i];
    }
    if (!match) continue;
    order_index_ = slot == kPrimarySlot ? std::string() : d.Name;
    order_from_source_ = true;
    return;
  }
}

void TSelectRun::Close() noexcept {
  union_runs_.clear();
  sub_runs_.clear();
  in_sets_.clear();
  DropResultTable();
  for (auto it = sources_.rbegin(); it != sources_.rend(); ++it) {
    TSelectSource& source = **it;
    // A cursor whose directory object has gone was closed with it, and
    // the directory must not be touched.
    const bool detached = source.Cursor && !source.Cursor->HasDirectory();
    if (source.Cursor) {
      try {
        source.Cursor->Close();
      } catch (...) {
      }
      source.Cursor.reset();
    }
    if (source.OwnsDirectory && source.Directory != nullptr && !detached) {
      try {
        source.Directory->Session().CloseDataDir(*source.Directory);
      } catch (...) {
      }
    }
  }
  sources_.clear();
  open_ = false;
}

bool TSelectRun::DecideLive() const {
  if (query_.Role != 0 || !statement_.RequestLive || sources_.size() != 1) return false;
  TLiveConditions conditions;
  conditions.OrderByIndexMatch = order_from_source_;
  for (std::int32_t c : order_columns_) {
    conditions.OrderByHasExpression = conditions.OrderByHasExpression || columns_[static_cast<std::size_t>(c)].IsExpression;
  }
  for (const TSelectColumn& c : columns_) {
    conditions.ExpressionColumns = conditions.ExpressionColumns || c.IsExpression;
    conditions.BlobExpressionColumn = conditions.BlobExpressionColumn || (c.IsExpression && c.DataType == dt::Blob);
  }
  TDataQuery& query = query_;
  const bool request = query.RequestLive;
  query.RequestLive = true;
  const bool live = ResultIsLive(query, conditions);
  query.RequestLive = request;
  // The cursor shows the table's own fields: a live result is the whole
  // table, its WHERE a filter the cursor evaluates itself.
  bool sub_select = false;
  if (query_.Where) {
    std::vector<const TExpToken*> pending{query_.Where.get()};
    while (!pending.empty() && !sub_select) {
      const TExpToken* n = pending.back();
      pending.pop_back();
      sub_select = n->Kind == NodeKind::SubSelect;
      if (n->Left != nullptr) pending.push_back(n->Left);
      if (n->Right != nullptr) pending.push_back(n->Right);
      for (const TExpToken* a : n->Args) {
        if (a != nullptr) pending.push_back(a);
      }
    }
  }
  return live && query_.SelectAll && !sub_select;
}

TDataCursor* TSelectRun::ExecuteLive() {
  TDataCursor& cursor = *sources_.front()->Cursor;
  // The execution starts from the table as it is now, changes by others
  // included, whatever the cache still holds.
  TDataCursor::TReadGuard current(cursor, true);
  while (cursor.FilterCount() > 0) cursor.DropFilter(cursor.Filters().back().get());
  if (query_.Where) {
    TExpPtr copy = CopyTree(*query_.Where);
    std::vector<TExpToken*> pending{copy.get()};
    while (!pending.empty()) {
      TExpToken* n = pending.back();
      pending.pop_back();
      if (n->Kind == NodeKind::Column) n->CorrelationName.clear();
      if (n->Left != nullptr) pending.push_back(n->Left);
      if (n->Right != nullptr) pending.push_back(n->Right);
      for (TExpToken* a : n->Args) {
        if (a != nullptr) pending.push_back(a);
      }
    }
    TFilter* filter = cursor.AddExprFilter(CompileExpressionFilter(cursor, *copy, TFilterOptions{}));
    cursor.ActivateFilter(filter);
  }
  if (order_from_source_) cursor.SetIndexName(order_index_);
  row_count_ = cursor.GetRecordCount();
  cursor.SetToBegin();
  std::vector<std::uint8_t> first(cursor.RecordSize());
  cursor.GetNextRecord(first.data());
  return &cursor;
}

TDataCursor* TSelectRun::Execute() {
  if (live_) return ExecuteLive();
  if (visitor_) {
    PrepareConditions();
    Fill();
    row_count_ = 0;
    return nullptr;
  }
  if (executed_) EmptyResult();
  executed_ = true;
  {
    // One read bracket per source from the conditions to the end of the
    // fill, under the table's read lock from its start: every execution
    // sees what other sessions and processes have changed since the last
    // one, also when everything it reads is still in the cache, and the
    // keys looked up and the rows read afterwards come from one state of
    // each table, whose lock is taken and whose change counters are read
    // once per execution.
    TReadBrackets brackets;
    for (const auto& source : sources_) brackets.Begin(*source->Cursor, true);
    PrepareConditions();
    if (OptimizeJoinOrder()) PrepareConditions();
    Fill();
    brackets.End();
  }
  if (!union_runs_.empty()) AppendUnionMembers();
  result_->SetIndexName("");
  // A search for one key stored each row it found, and nothing took any
  // out: the fill counted them. Other results are counted where they lie.
  const bool counted = sources_.size() == 1 && sources_.front()->PointLookup && union_runs_.empty() && !grouped_ &&
                       result_->FilterCount() == 0 && !result_->IsRangeActive();
  if (!counted) row_count_ = result_->GetRecordCount();
  result_->SetToBegin();
  first_row_.resize(result_->RecordSize());
  result_->GetNextRecord(first_row_.data());
  return result_.get();
}

void TSelectRun::EmptyResult() {
  // A few rows are deleted; a large result is cheaper to create anew.
  constexpr std::int64_t kDeleteLimit = 256;
  // The records the file holds, deleted ones included, bound the rows
  // without a walk of the result's index.
  const bool few = result_->Table().DataFile().PhysicalRecordCount() <= kDeleteLimit ||
                   result_->GetRecordCount() <= kDeleteLimit;
  // A private result with few rows starts again in the cache (a statement
  // executed over and over for a row or two pays no deletes and no calls
  // to the system); the cursor then stands on the empty table.
  if (result_temporary_ && few && result_->Table().EmptyPrivately()) {
    result_->Refresh();
    return;
  }
  if (!result_temporary_ || few) {
    std::vector<std::uint8_t> record(result_->RecordSize());
    result_->SetIndexName("");
    for (;;) {
      result_->SetToBegin();
      if (result_->GetNextRecord(record.data()) != 0) break;
      result_->DeleteRecord(record.data(), false);
    }
    return;
  }
  TDataDirectory* keep = result_directory_;
  ++keep->RefCount;  // the directory object stays for the new table
  DropResultTable();
  try {
    CreateResultTable();
  } catch (...) {
    keep->Session().CloseDataDir(*keep);
    throw;
  }
  keep->Session().CloseDataDir(*keep);
}

bool TSelectRun::OptimizeJoinOrder() {
  // Inner joins only, and only when no source index gives the order: the
  // table with the fewest rows after its own filters leads.
  if (query_.NoJoinOptimize || steps_.size() < 2 || order_from_source_) return false;
  for (const TJoinExpression& join : query_.Joins) {
    if (join.JoinType != join::Inner) return false;
  }
  std::size_t best = 0;
  std::uint32_t best_count = steps_.front().Source->Cursor->GetRecordCount();
  for (std::size_t i = 1; i < steps_.size(); ++i) {
    const std::uint32_t count = steps_[i].Source->Cursor->GetRecordCount();
    if (count < best_count) {
      best = i;
      best_count = count;
    }
  }
  if (best == 0) return false;
  TJoinStep lead = std::move(steps_[best]);
  steps_.erase(steps_.begin() + static_cast<std::ptrdiff_t>(best));
  steps_.insert(steps_.begin(), std::move(lead));
  return true;
}

void TSelectRun::Progress(bool final) {
  if (!statement_.OnProgress || aborted_) return;
  int percent = 100;
  if (!final) {
    if (expected_ == 0) return;
    percent = static_cast<int>(std::min<std::uint64_t>(100, visited_ * 100 / expected_));
    const int step = std::max<int>(1, 100 / std::max<int>(1, directory_.Session().ProgressSteps));
    if (last_percent_ >= 0 && percent - last_percent_ < step) return;
  }
  last_percent_ = percent;
  bool abort = false;
  statement_.OnProgress(percent, abort);
  if (abort && !final) {
    aborted_ = true;
    stop_ = true;
  }
}

void TSelectRun::Fill() {
  row_fields_.clear();
  row_count_ = 0;
  stop_ = false;
  aborted_ = false;
  visited_ = 0;
  last_percent_ = -1;
  digests_.clear();
  scratch_source_ = nullptr;
  ReleaseKeptRows();
  ResetGroups();
  const bool top_level = query_.Role == 0 && query_.UnionRole == 0;
  max_rows_ = top_level && !visitor_ ? statement_.MaxRowCount : -1;
  top_ = query_.Top;
  // Without pruning by order, rows past TOP can be left out as they come:
  // the order is the source's own.
  top_early_ = top_ >= 0 && !grouped_ && query_.UnionMembers.empty() && (order_columns_.empty() || order_from_source_);
  for (auto& source : sources_) {
    source->BlobRun.Clear();
    source->RunMisses = 0;
    source->RunServed = 0;
    source->LastBlock = 0;
    source->Sequential = 0;
  }
  row_blobs_.clear();
  direct_blob_column_ = SIZE_MAX;
  if (!visitor_ && result_ && !grouped_ && !distinct_ && !union_distinct_ && union_runs_.empty()) {
    std::size_t blob_columns = 0;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const TSelectColumn& column = columns_[i];
      if (column.DataType != dt::Blob) continue;
      ++blob_columns;
      if (column.Source != nullptr && !column.IsExpression && column.Aggregate == agg::None) direct_blob_column_ = i;
    }
    if (blob_columns != 1) direct_blob_column_ = SIZE_MAX;
  }
  if (steps_.empty()) return;
  TDataCursor& driving = *steps_.front().Source->Cursor;
  if (order_from_source_) driving.SetIndexName(order_index_);
  // In index order, neighbouring entries that name neighbouring records
  // are fetched with one read (64 KB at most); not for the few rows of a
  // range, where it would read far past them.
  const bool point = steps_.front().Source->PointLookup;
  driving.SetReadAhead(driving.IsRangeActive() || point
                           ? 1
                           : std::max<std::uint32_t>(1, 65536U / std::max<std::uint32_t>(1, driving.RecordSize())));
  expected_ = point ? 1 : driving.GetRecordCount();
  if (top_ == 0 && !grouped_) return;
  if (max_rows_ == 0) return;
  // One read bracket per source for the whole fill: the tables are read
  // as one snapshot, with their locks taken and their change counters
  // checked once rather than for every record.
  TReadBrackets brackets;
  for (const TJoinStep& step : steps_) brackets.Begin(*step.Source->Cursor, false);
  FillInBrackets();
  brackets.End();
}

void TSelectRun::FillInBrackets() {
  // A run may be a view of a BLOB file that only the brackets' locks keep
  // whole: it goes before they end.
  struct ClearRuns {
    std::vector<std::unique_ptr<TSelectSource>>& sources;
    ~ClearRuns() {
      for (auto& source : sources) source->BlobRun.Clear();
    }
  } clear_runs{sources_};
  if (grouped_ && TryDirectAnswer()) {
    Progress(true);
    return;
  }
  // Plain rows that are only ever added (no TOP pruning by the result's
  // own order, no groups updated in place, no UNION appended afterwards)
  // go straight into the files of the result, which this statement alone
  // holds, once there are many of them (see ProduceRow); its indexes are
  // then built once at the end.
  bulk_wanted_ = !visitor_ && result_ && !grouped_ && (top_ < 0 || top_early_) && union_runs_.empty() &&
                 !query_.HasPassword;
  // A failure half way still leaves the rows written so far indexed.
  struct EndBulk {
    std::unique_ptr<TBulkWriter>& bulk;
    bool& wanted;
    ~EndBulk() {
      wanted = false;
      bulk.reset();
    }
  } end_bulk{bulk_, bulk_wanted_};
  Visit(0);
  bulk_wanted_ = false;
  if (bulk_) {
    bulk_->Finish();
    bulk_.reset();
  }
  if (grouped_) FinishGroups();
  Progress(true);
}

void TSelectRun::Visit(std::size_t level) {
  if (level == steps_.size()) {
    ProduceRow();
    return;
  }
  TJoinStep& step = steps_[level];
  TSelectSource& source = *step.Source;
  TDataCursor& cursor = *source.Cursor;
  bool any = true;
  for (const auto& lookup : step.Lookups) {
    TExpPtr value = Evaluate(*lookup->Outer, context_);
    const TFieldDescriptor& field = *source.Fields->FieldByNumber(lookup->FieldNo);
    std::fill(lookup->Scratch.begin(), lookup->Scratch.end(), 0);
    // `=` holds for two NULLs, so a NULL outer value looks up the NULL
    // keys, as the same equality tested row by row would pair them.
    if (value->IsNull) {
      SetFieldNull(field, lookup->Scratch);
    } else {
      WriteField(field, lookup->Scratch, {value->Data(), std::min<std::size_t>(field.PhysicalSize, static_cast<std::size_t>(value->Capacity()))}, source.Locale);
    }
    cursor.SetRange(lookup->Scratch.data(), 1, lookup->Scratch.data(), 1);
  }
  bool matched = false;
  if (source.PointLookup) {
    // The one record with the key, if the cursor's view holds it.
    if (cursor.FindKey(source.PointKey, 1)) {
      const std::vector<std::uint8_t>& record = cursor.CurrentRecord();
      std::copy(record.begin(), record.end(), source.Record.begin());
      source.NullRow = false;
      if (level == 0) {
        ++visited_;
        Progress(false);
      }
      if (!stop_ && AllPass(step.OuterChecks)) {
        matched = true;
        if (AllPass(step.Checks)) Visit(level + 1);
      }
    }
    any = false;
  }
  if (step.Hash) {
    TJoinHash& hash = *step.Hash;
    const TFieldDescriptor& field = *source.Fields->FieldByNumber(hash.FieldNo);
    if (!hash.Built) {
      cursor.SetToBegin();
      std::vector<std::uint8_t> record(cursor.RecordSize());
      while (cursor.GetNextRecord(record.data()) == 0) {
        if (IsFieldNull(field, record)) {
          hash.NullRows.push_back(record);
        } else {
          hash.Rows[HashKey(field, record)].push_back(record);
        }
      }
      hash.Built = true;
    }
    // The outer value as the inner column would hold it.
    TExpPtr value = Evaluate(*hash.Outer, context_);
    const std::vector<std::vector<std::uint8_t>>* partners = nullptr;
    if (value->IsNull) {
      partners = &hash.NullRows;  // `=` holds for two NULLs
    } else {
      std::vector<std::uint8_t>& probe = hash_probe_;
      probe.assign(cursor.RecordSize(), 0);
      bool fits = true;
      if (field.DataType == FieldType::String) {
        if (value->StringValue().size() > field.Length) fits = false;
        else WriteFieldText(field, probe, value->StringValue(), 0);
      } else {
        WriteValue(field, probe, *value);
      }
      if (fits && !IsFieldNull(field, probe)) {
        auto it = hash.Rows.find(HashKey(field, probe));
        if (it != hash.Rows.end()) partners = &it->second;
      }
    }
    if (partners != nullptr) {
      for (const std::vector<std::uint8_t>& record : *partners) {
        if (stop_) break;
        std::copy(record.begin(), record.end(), source.Record.begin());
        source.NullRow = false;
        if (!AllPass(step.OuterChecks)) continue;
        matched = true;
        if (AllPass(step.Checks)) Visit(level + 1);
      }
    }
    any = false;
  }
  // The driving table's own checks decided in one scan of its records.
  TFilter* scan_filter = any && level == 0 ? ScanDrivingChecks(step) : nullptr;
  const bool scanned = scan_filter != nullptr;
  struct DropScanFilter {
    TDataCursor& cursor;
    TFilter* filter;
    ~DropScanFilter() {
      if (filter == nullptr || !cursor.IsOpen()) return;
      try {
        cursor.DropFilter(filter);
      } catch (...) {
      }
    }
  } drop{cursor, scan_filter};
  if (any && scanned && ProduceKeptRows(step, level)) {
    any = false;
    matched = true;
  }
  if (any && visitor_positions_only_ && steps_.size() == 1 && step.Checks.empty() && step.OuterChecks.empty() &&
      !step.LeftOuter) {
    // The records are read once, at their change, not here as well; their
    // numbers come from one walk of the index or the bitmaps.
    struct EndListed {
      std::uint32_t& position;
      ~EndListed() { position = 0; }
    } end_listed{listed_position_};
    for (const std::uint32_t number : cursor.ViewRecordNumbers()) {
      if (stop_) break;
      source.NullRow = false;
      ++visited_;
      Progress(false);
      if (stop_) break;
      matched = true;
      listed_position_ = number;
      Visit(level + 1);
    }
    any = false;
  }
  if (any) {
    cursor.SetToBegin();
    while (!stop_ && cursor.GetNextRecord(source.Record.data()) == 0) {
      source.NullRow = false;
      if (level == 0) {
        ++visited_;
        Progress(false);
        if (stop_) break;
      }
      bool pass = true;
      for (std::size_t c : step.OuterChecks) {
        if (!Passes(checks_[c])) {
          pass = false;
          break;
        }
      }
      if (!pass) continue;
      matched = true;
      if (!scanned) {
        for (std::size_t c : step.Checks) {
          if (!Passes(checks_[c])) {
            pass = false;
            break;
          }
        }
      }
      if (pass) Visit(level + 1);
    }
  }
  if (step.LeftOuter && !matched && !stop_) {
    source.NullRow = true;
    bool pass = true;
    for (std::size_t c : step.Checks) {
      if (!Passes(checks_[c])) {
        pass = false;
        break;
      }
    }
    if (pass) Visit(level + 1);
    source.NullRow = false;
  }
}

TFilter* TSelectRun::ScanDrivingChecks(TJoinStep& step) {
  // Only where rows may all be decided before the first is produced: no
  // early stop (TOP, a maximum row count) and no progress callback that
  // could abort half way.
  // Nor for the row walk of UPDATE and DELETE, which changes the table it
  // walks.
  if (visitor_ || step.Checks.empty() || !step.OuterChecks.empty() || step.LeftOuter || top_ >= 0 ||
      max_rows_ >= 0 || statement_.OnProgress) {
    return nullptr;
  }
  TSelectSource& source = *step.Source;
  TDataCursor& cursor = *source.Cursor;
  if (cursor.FilterCount() >= TDataCursor::kMaxFilters) return nullptr;
  // The filter scan hands each record as read from the file; the checks
  // read it from the source's row buffer like the row loop does. The row
  // the loop stands on is put back afterwards: a rebuild of the cursor's
  // filters (after a refresh) may run the test in the middle of a row.
  auto test = [this, &step, &source, kept = std::vector<std::uint8_t>()](
                  TDataCursor& cursor, std::span<const std::uint8_t> record, std::uintptr_t) mutable {
    // The scan below runs before any row is produced: no row to put back.
    const bool restore_row = scanning_ != &source;
    if (restore_row) kept.assign(source.Record.begin(), source.Record.end());
    const bool null_row = source.NullRow;
    struct Restore {
      TSelectSource& source;
      std::vector<std::uint8_t>& kept;
      bool null_row;
      bool active;
      ~Restore() {
        if (!active) return;
        std::copy(kept.begin(), kept.end(), source.Record.begin());
        source.NullRow = null_row;
      }
    } restore{source, kept, null_row, restore_row};
    std::memcpy(source.Record.data(), record.data(), std::min(record.size(), source.Record.size()));
    source.NullRow = false;
    // A test outside the scan below (a rebuild of the filters) may decide
    // rows differently from what was kept.
    if (!keeping_rows_) kept_complete_ = false;
    const bool pass = AllPass(step.Checks);
    if (pass && keeping_rows_) KeepScanRow(source, cursor.ScanningRecord());
    return pass;
  };
  TFilterOptions options;
  options.Dependent = true;  // only on the records the table's other filters pass
  TFilter* filter = cursor.AddCallbackFilter(test, 0, options);
  scanning_ = &source;
  ReleaseKeptRows();
  // Room for as much as may be kept, taken at once: the pages are only
  // used as rows come, and nothing is copied again as it grows.
  kept_bytes_.reserve(kKeptBytesLimit);
  kept_rows_.reserve(std::min<std::size_t>(cursor.Table().DataFile().PhysicalRecordCount(),
                                           kKeptBytesLimit / std::max<std::size_t>(source.Record.size(), 1)));
  kept_complete_ = true;
  keeping_rows_ = true;
  try {
    cursor.ActivateFilter(filter);
  } catch (...) {
    scanning_ = nullptr;
    keeping_rows_ = false;
    ReleaseKeptRows();
    try {
      cursor.DropFilter(filter);
    } catch (...) {
    }
    throw;
  }
  scanning_ = nullptr;
  keeping_rows_ = false;
  return filter;
}

void TSelectRun::KeepScanRow(TSelectSource& source, std::uint32_t record) {
  if (!kept_complete_) return;
  if (record == 0) {
    ReleaseKeptRows();
    return;
  }
  // The scan starting over (the table found changed) tests its records
  // again from the first: what was kept from there on goes.
  while (!kept_rows_.empty() && kept_rows_.back().Record >= record) {
    kept_bytes_.resize(kept_rows_.back().Offset);
    kept_rows_.pop_back();
  }
  TKeptRow row;
  row.Record = record;
  row.Offset = kept_bytes_.size();
  std::span<const std::uint8_t> memo;
  if (scratch_source_ == &source) {
    if (const TFieldDescriptor* field = source.Fields->FieldByNumber(scratch_field_)) {
      if (ScratchHolds(source, scratch_field_, ReadBlobReference(*field, source.Record))) {
        memo = scratch_bytes_;
        row.MemoField = scratch_field_;
        row.MemoLength = static_cast<std::uint32_t>(memo.size());
      }
    }
  }
  // Past the limit the rows are read again as the fill walks the table.
  if (kept_bytes_.size() + source.Record.size() + memo.size() > kKeptBytesLimit) {
    ReleaseKeptRows();
    return;
  }
  kept_bytes_.insert(kept_bytes_.end(), source.Record.begin(), source.Record.end());
  kept_bytes_.insert(kept_bytes_.end(), memo.begin(), memo.end());
  kept_rows_.push_back(row);
}

void TSelectRun::ReleaseKeptRows() {
  kept_complete_ = false;
  producing_ = nullptr;
  std::vector<TKeptRow>().swap(kept_rows_);
  std::vector<std::uint8_t>().swap(kept_bytes_);
}

bool TSelectRun::ProduceKeptRows(TJoinStep& step, std::size_t level) {
  if (!kept_complete_) return false;
  TSelectSource& source = *step.Source;
  std::vector<std::size_t> rows;
  if (!OrderKeptRows(source, rows)) {
    if (!kept_complete_) return false;
    ViewKeptRows(source, rows);
  }
  if (!kept_complete_) return false;
  struct Release {
    TSelectRun& run;
    ~Release() { run.ReleaseKeptRows(); }
  } release{*this};
  for (std::size_t index : rows) {
    if (stop_) break;
    const TKeptRow& row = kept_rows_[index];
    std::memcpy(source.Record.data(), kept_bytes_.data() + row.Offset, source.Record.size());
    source.NullRow = false;
    ++visited_;
    Progress(false);
    if (stop_) break;
    producing_ = &row;
    Visit(level + 1);
    producing_ = nullptr;
  }
  return true;
}

bool TSelectRun::OrderKeptRows(TSelectSource& source, std::vector<std::size_t>& rows) {
  // The kept rows are the view's records when the cursor says so; their
  // keys then give the order without a walk of the whole index.
  std::vector<std::uint32_t> records(kept_rows_.size());
  for (std::size_t i = 0; i < kept_rows_.size(); ++i) records[i] = kept_rows_[i].Record;
  const std::size_t size = source.Record.size();
  return source.Cursor->ViewOrderOf(
      records,
      [&](std::size_t i) { return std::span<const std::uint8_t>(kept_bytes_).subspan(kept_rows_[i].Offset, size); },
      rows);
}

void TSelectRun::ViewKeptRows(TSelectSource& source, std::vector<std::size_t>& rows) {
  const std::vector<std::uint32_t> numbers = source.Cursor->ViewRecordNumbers();
  rows.clear();
  if (!kept_complete_) return;
  // Every record of the view must be among the kept ones before the first
  // row is produced; otherwise the ordinary walk produces them all.
  rows.reserve(numbers.size());
  // The view's order is often the records' own (a key that grows as
  // records are added): the row after the last one found is tried first.
  std::size_t next = 0;
  for (std::uint32_t number : numbers) {
    if (next < kept_rows_.size() && kept_rows_[next].Record == number) {
      rows.push_back(next++);
      continue;
    }
    auto it = std::lower_bound(kept_rows_.begin(), kept_rows_.end(), number,
                               [](const TKeptRow& row, std::uint32_t n) { return row.Record < n; });
    if (it == kept_rows_.end() || it->Record != number) {
      ReleaseKeptRows();
      return;
    }
    next = static_cast<std::size_t>(it - kept_rows_.begin());
    rows.push_back(next++);
  }
}

bool TSelectRun::EqualityLookup(TSelectSource& source, const TExpToken& part) {
  if (visitor_ || sources_.size() != 1 || steps_.size() != 1 || steps_.front().Source != &source) return false;
  if (part.Kind != NodeKind::Binary || part.Operator != op::Eq || part.Left == nullptr || part.Right == nullptr) {
    return false;
  }
  TDataCursor& cursor = *source.Cursor;
  if (cursor.IsRangeActive() || source.PointLookup) return false;
  for (int side = 0; side < 2; ++side) {
    const TExpToken* column = side == 0 ? part.Left : part.Right;
    const TExpToken* value = side == 0 ? part.Right : part.Left;
    if (column->Kind != NodeKind::Column || column->SourceTable != &source || value->Kind != NodeKind::Constant ||
        value->IsNull || value->DataType != column->DataType) {
      continue;
    }
    const TFieldDescriptor* field = source.Fields->FieldByNumber(static_cast<std::int16_t>(column->FieldNo));
    if (field == nullptr || field->DataType == FieldType::Blob || field->DataType == FieldType::String) continue;
    const TIndexFile& index = cursor.Table().IndexFile();
    for (int slot = 0; slot <= static_cast<int>(index.SecondaryCount()); ++slot) {
      const TIndexDescriptor& d = index.Descriptor(slot);
      const std::vector<std::int16_t> keys = d.KeyFields();
      // A unique key of that one field holds at most one such row, so the
      // order of the rows cannot differ from the scan's.
      if (!d.Unique || keys.size() != 1 || keys.front() != field->FieldNo) continue;
      const std::string name = slot == kPrimarySlot ? std::string() : d.Name;
      if (order_from_source_ && !platform::SameText1256(name, order_index_)) continue;
      std::vector<std::uint8_t> bound(cursor.RecordSize(), 0);
      WriteField(*field, bound,
                 {value->Data(), std::min<std::size_t>(field->PhysicalSize, static_cast<std::size_t>(value->Capacity()))},
                 source.Locale);
      cursor.SetIndexName(name);
      source.PointKey = cursor.BuildKeyFor(bound);
      source.PointLookup = true;
      point_repeat_.DataType = value->DataType;
      point_repeat_.Field = field;
      point_repeat_.IndexName = name;
      return true;
    }
  }
  return false;
}

bool TSelectRun::AllPass(const std::vector<std::size_t>& checks) {
  for (std::size_t c : checks) {
    if (!Passes(checks_[c])) return false;
  }
  return true;
}

std::string TSelectRun::HashKey(const TFieldDescriptor& field, std::span<const std::uint8_t> record) {
  if (field.DataType == FieldType::String) return ReadFieldText(field, record);
  const TFieldRead read = ReadField(field, record);
  return std::string(reinterpret_cast<const char*>(read.Bytes.data()), read.Bytes.size());
}

void TSelectRun::BuildRow(std::vector<std::uint8_t>& row) {
  std::fill(row.begin(), row.end(), 0);
  row_blobs_.clear();
  std::size_t deferred = SIZE_MAX;
  // The descriptors of every column, looked up once per fill.
  if (row_fields_.size() != columns_.size()) {
    const TFieldList& fields = result_->Table().DataFile().FieldList();
    row_fields_.clear();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const TSelectColumn& column = columns_[i];
      const TFieldDescriptor* from = nullptr;
      if (column.Source != nullptr && !column.IsExpression && column.Aggregate == agg::None) {
        from = column.Source->Fields->FieldByNumber(column.SourceFieldNo);
      }
      row_fields_.push_back({fields.FieldByNumber(static_cast<int>(i + 1)), from});
    }
  }
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const TSelectColumn& column = columns_[i];
    const TFieldDescriptor& field = *row_fields_[i].first;
    if (row_fields_[i].second != nullptr) {
      const TSelectSource& source = *column.Source;
      if (source.NullRow) {
        SetFieldNull(field, row);
        continue;
      }
      const TFieldDescriptor& from = *row_fields_[i].second;
      if (from.DataType != FieldType::Blob && from.DataType == field.DataType && from.PhysicalSize == field.PhysicalSize) {
        std::memcpy(row.data() + field.Offset, source.Record.data() + from.Offset, 1U + from.PhysicalSize);
        continue;
      }
      if (from.DataType == FieldType::Blob && field.DataType == FieldType::Blob && from.SubType == field.SubType) {
        if (i == direct_blob_column_ && !bulk_) {
          deferred = i;
        } else {
          CopyBlobColumn(const_cast<TSelectSource&>(source), from, field, row);
        }
        continue;
      }
    }
    TExpPtr value = Evaluate(*column.Expression, context_);
    WriteValue(field, row, *value);
  }
  if (deferred != SIZE_MAX) {
    CopyBlobColumn(*columns_[deferred].Source, *row_fields_[deferred].second, *row_fields_[deferred].first, row, true);
  }
}

std::span<const std::uint8_t> TSelectRun::LoadSourceBlob(TSelectSource& source, const TFieldDescriptor& field,
                                                         TBlobBuffer& value, bool in_place) {
  if (&value == &blob_scratch_) scratch_source_ = nullptr;
  TBlobFile* blobs = source.Cursor->Table().BlobFile();
  const TBlobReference reference = ReadBlobReference(field, source.Record);
  value.Value.clear();
  if (blobs == nullptr || reference.FirstBlock <= 0) return {};
  // The descriptor (its compression) is copied only when another field's
  // value was loaded last, not for every row.
  if (value.Field.FieldNo != field.FieldNo || value.Field.Compression != field.Compression ||
      value.Field.FieldName != field.FieldName) {
    value.Field = field;
  }
  value.FirstBlock = reference.FirstBlock;
  value.ChangeNumber = reference.ChangeNumber;
  // Values stored one after another (a table filled in the order it is
  // read) come from runs of blocks read at once; when the runs keep
  // missing (values scattered over the file) the fill reads block by block.
  TBlobRun& run = source.BlobRun;
  const std::int32_t block = reference.FirstBlock;
  const bool near = block > source.LastBlock && block - source.LastBlock <= 8;
  source.Sequential = near ? source.Sequential + 1 : 0;
  source.LastBlock = block;
  const bool in_order = (&source == scanning_ || source.Sequential >= 2) && source.RunMisses < kRunMissLimit;
  if (visitor_ || (!run.Holds(block) && !in_order)) {
    blobs->LoadValue(source.Cursor.get(), value);
    return value.Value;
  }
  const std::uint32_t first = run.First;
  const std::uint32_t count = run.Count;
  std::span<const std::uint8_t> bytes;
  if (in_place) {
    bytes = LoadBlobView(*blobs, source.Cursor.get(), value, run);
  } else {
    LoadBlobValue(*blobs, source.Cursor.get(), value, run);
    bytes = value.Value;
  }
  if (run.First != first || run.Count != count) {
    if (count != 0 && source.RunServed < 4) ++source.RunMisses;
    source.RunServed = 0;
  }
  ++source.RunServed;
  return bytes;
}

void TSelectRun::CopyBlobColumn(TSelectSource& source, const TFieldDescriptor& from, const TFieldDescriptor& field,
                                std::vector<std::uint8_t>& row, bool direct) {
  // Straight from the source's blocks (or the bytes the scan kept) into
  // the result's value: no expression value in between.
  std::span<const std::uint8_t> bytes;
  if (producing_ != nullptr && &source == steps_.front().Source && producing_->MemoField == from.FieldNo) {
    bytes = std::span<const std::uint8_t>(kept_bytes_).subspan(producing_->Offset + source.Record.size(),
                                                               producing_->MemoLength);
  } else {
    LoadScratchMemo(source, from);
    bytes = scratch_bytes_;
  }
  std::size_t length = bytes.size();
  if (from.SubType == FieldSubtype::Memo && length != 0) {
    const void* nul = std::memchr(bytes.data(), 0, bytes.size());
    if (nul != nullptr) length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes.data());
  }
  if (length == 0) {
    SetFieldNull(field, row);
    return;
  }
  if (direct) {
    SetFieldNull(field, row);
    row_blobs_.push_back({field.FieldNo, bytes.first(length)});
    return;
  }
  // Stored where they lie when the writer can: the scratch buffer keeps
  // the source's memo.
  if (bulk_ && bulk_->StoreBlobBytes(field, row, bytes.first(length))) return;
  if (bulk_) {
    // The writer stores from the scratch buffer, which may not be where
    // the bytes are (the scan's kept copy); once it holds the cut value it
    // no longer stands for the source's memo.
    if (bytes.data() == blob_scratch_.Value.data()) {
      blob_scratch_.Value.resize(length);
    } else {
      blob_scratch_.Value.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    }
    scratch_source_ = nullptr;
    bulk_->StoreBlob(field, row, blob_scratch_);
    return;
  }
  result_->OpenBlob(field.FieldNo, row.data(), TDataCursor::kBlobWrite);
  result_->WriteBlob(field.FieldNo, row.data(), 0, static_cast<std::uint32_t>(length), bytes.data());
}

void TSelectRun::ProduceRow() {
  if (visitor_) {
    visitor_();
    return;
  }
  if (grouped_) {
    Accumulate();
    return;
  }
  // The first rows go in one by one: for a small result that costs less
  // than building its indexes afresh.
  if (bulk_wanted_ && !bulk_ && row_count_ >= kBulkAfterRows && TBulkWriter::Usable(*result_)) {
    bulk_ = std::make_unique<TBulkWriter>(*result_, result_temporary_ && !(distinct_ || union_distinct_));
  }
  BuildRow(row_);
  StoreRow(row_, distinct_ || union_distinct_);
}

std::string TSelectRun::RowDigest(const std::vector<std::uint8_t>& record) {
  const TFieldList& fields = result_->Table().DataFile().FieldList();
  std::string key;
  for (const TFieldDescriptor& field : fields.Fields()) {
    if (field.IsHidden()) continue;
    const TFieldRead value = ReadField(field, record);
    if (value.IsNull) {
      key.push_back('\0');
      continue;
    }
    key.push_back('\1');
    if (field.DataType == FieldType::Blob) {
      std::vector<std::uint8_t> bytes;
      if (std::int32_t slot = static_cast<std::int32_t>(value.Bytes[0] | (value.Bytes[1] << 8) | (value.Bytes[2] << 16) |
                                                        (static_cast<std::uint32_t>(value.Bytes[3]) << 24));
          slot < 0) {
        const std::uint32_t size = result_->GetBlobSize(field.FieldNo, record.data());
        bytes.resize(size);
        result_->ReadBlob(field.FieldNo, record.data(), 0, size, bytes.data());
      } else {
        const std::string text = result_->ReadMemoText(field, record);
        bytes.assign(text.begin(), text.end());
      }
      key.append(std::to_string(bytes.size())).push_back(':');
      key.append(bytes.begin(), bytes.end());
    } else if (field.DataType == FieldType::String) {
      const std::string text = ReadFieldText(field, record);
      key.append(std::to_string(text.size())).push_back(':');
      key.append(text);
    } else {
      key.append(reinterpret_cast<const char*>(value.Bytes.data()), value.Bytes.size());
    }
  }
  const Md5Digest digest = Md5(key);
  return std::string(digest.begin(), digest.end());
}

void TSelectRun::DeleteLastRow() {
  std::vector<std::uint8_t> last(result_->RecordSize());
  result_->SetToEnd();
  if (result_->GetPriorRecord(last.data()) != 0) return;
  result_->DeleteRecord(last.data(), false);
  --row_count_;
}

void TSelectRun::StoreRow(std::vector<std::uint8_t>& row, bool deduplicate) {
  if (deduplicate || !union_runs_.empty()) {
    if (!digests_.insert(RowDigest(row)).second && deduplicate) {
      DropRowBlobs(row);
      return;
    }
  }
  if (max_rows_ >= 0 && row_count_ >= max_rows_) {
    DropRowBlobs(row);
    stop_ = true;
    return;
  }
  if (bulk_) {
    bulk_->Append(row);
  } else {
    // The result's one index ends in the RecordID, which no two rows
    // share: there is no duplicate to search for before the insert.
    struct ClearBytes {
      std::vector<TDataCursor::TBlobBytes>& bytes;
      ~ClearBytes() { bytes.clear(); }
    } clear_bytes{row_blobs_};
    result_->AppendRecord(row.data(), row_blobs_, false, false, true);
  }
  ++row_count_;
  if (top_ < 0) return;
  if (top_early_) {
    if (row_count_ >= top_) stop_ = true;
  } else if (row_count_ > top_) {
    // The result keeps the first TOP rows of its own order: a row that
    // sorts after them leaves again at once.
    DeleteLastRow();
  }
  if (max_rows_ >= 0 && row_count_ >= max_rows_) stop_ = true;
}

void TSelectRun::DropRowBlobs(std::vector<std::uint8_t>& row) {
  row_blobs_.clear();
  if (bulk_) {
    bulk_->DropBlobs(row);
    return;
  }
  const TFieldList& fields = result_->Table().DataFile().FieldList();
  for (const TFieldDescriptor& field : fields.Fields()) {
    if (field.DataType != FieldType::Blob || IsFieldNull(field, row)) continue;
    try {
      result_->FreeBlob(field.FieldNo, row.data());
    } catch (const EKORALTEngineError&) {
    }
  }
}

}  // namespace koralt::sql
