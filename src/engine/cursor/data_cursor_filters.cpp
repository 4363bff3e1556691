// Filters of a cursor: adding and dropping them, their bitmaps (from index
// walks where an index answers a comparison, record by record otherwise),
// the combined view with its count and key list, and the upkeep of all of
// it after the cursor's own changes.
//
// Invariants:
// - every filter bitmap, the range bitmap and the view hold live records
//   only (records in use); complements are taken within the candidates;
// - the view is the AND of the range bitmap (or every live record, or in
//   physical order the cursor's records bitmap) and every active filter's
//   bitmap, and FilteredCount is its bit count;
// - KeyList, when built, holds the active index keys of exactly the view's
//   records, sorted with the index's comparison.

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "engine/cursor/flag_scope.h"
#include "platform/collation.h"
#include "platform/error_codes.h"
#include "storage/table/blob_file.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"

namespace koralt {
namespace {

// One compiler serves every cursor in the process: a function-local static that is created on
// first use and guarded by CompilerLock for both reads and writes.
TFilterCompiler& CompilerSlot() {
  static TFilterCompiler compiler;
  return compiler;
}

std::mutex& CompilerLock() {
  static std::mutex lock;
  return lock;
}

// Puts the table name and message into ErrorArgs and raises the code, so callers can use it as the
// last statement of a check.
[[noreturn]] void RaiseFilterError(std::uint16_t code, const std::string& table, const std::string& text) {
  ErrorArgs args;
  args.TableName = table;
  args.MessageText = text;
  RaiseError(code, args);
}

}  // namespace

// Replaces the shared compiler while holding the lock. Cursors that already copied the old one
// through FilterCompiler keep using their copy.
void SetFilterCompiler(TFilterCompiler compiler) {
  std::lock_guard<std::mutex> guard(CompilerLock());
  CompilerSlot() = std::move(compiler);
}

// Returns by value under the lock, so AddExprFilter can run the compiler without holding the lock
// while the text is compiled.
TFilterCompiler FilterCompiler() {
  std::lock_guard<std::mutex> guard(CompilerLock());
  return CompilerSlot();
}

// A callback filter needs a set callback that returns true; an expression filter needs a condition
// that evaluates true. A filter with neither rejects every record.
bool TFilter::Passes(TDataCursor& cursor, std::span<const std::uint8_t> record) {
  if (IsCallback) return Callback && Callback(cursor, record, CallbackData);
  return Condition != nullptr && Condition->Evaluate(cursor, record);
}

// ---------------------------------------------------------------------------
// Adding, activating and dropping

std::unique_ptr<TRecordsBitmap> TDataCursor::NewBitmap() { return table_->Engine().AcquireBitmap(); }

// Hands the bitmap back to the engine's pool while the cursor still has a table, and otherwise
// just frees it. Either way the caller's pointer is null afterwards, so a second call does
// nothing.
void TDataCursor::DropBitmap(std::unique_ptr<TRecordsBitmap>& bitmap) {
  if (bitmap == nullptr) return;
  if (table_ != nullptr) {
    table_->Engine().ReleaseBitmap(std::move(bitmap));
  }
  bitmap.reset();
}

// The filter limit is checked before compiling, so an over-limit request costs no compile. A null
// result from the compiler is rejected by the overload it is passed to, with KORALT_INVALIDFILTER.
TFilter* TDataCursor::AddExprFilter(const std::string& text, const TFilterOptions& options) {
  CheckOpen();
  const TFilterCompiler compiler = FilterCompiler();
  if (!compiler) RaiseFilterError(KORALT_INVALIDFILTER, table_name_, "Filter expressions are not available");
  if (filters_.size() >= kMaxFilters) RaiseFilterError(KORALT_INTERNALLIMIT, table_name_, "");
  std::unique_ptr<TFilterCondition> condition = compiler(*this, text, options);
  return AddExprFilter(std::move(condition), options);
}

// OwnsExpression decides whether ReleaseFilter deletes the condition or only lets go of it. The
// other options feed the optimizer (Estimate, CountKeys) and the order of filters (Dependent).
TFilter* TDataCursor::AddExprFilter(std::unique_ptr<TFilterCondition> condition, const TFilterOptions& options) {
  CheckOpen();
  if (filters_.size() >= kMaxFilters) RaiseFilterError(KORALT_INTERNALLIMIT, table_name_, "");
  if (condition == nullptr) RaiseFilterError(KORALT_INVALIDFILTER, table_name_, "");
  auto filter = std::make_unique<TFilter>();
  filter->Condition = std::move(condition);
  filter->OwnsExpression = options.OwnsExpression;
  filter->Dependent = options.Dependent;
  filter->Estimate = options.Estimate;
  filter->CountKeys = options.CountKeys;
  return InsertFilter(std::move(filter));
}

// OwnsExpression stays at its default here, because a callback filter has no condition to own.
// `data` is handed back unchanged to every call of the callback.
TFilter* TDataCursor::AddCallbackFilter(TFilterCallback callback, std::uintptr_t data, const TFilterOptions& options) {
  CheckOpen();
  if (filters_.size() >= kMaxFilters) RaiseFilterError(KORALT_INTERNALLIMIT, table_name_, "");
  if (!callback) RaiseFilterError(KORALT_INVALIDFILTER, table_name_, "");
  auto filter = std::make_unique<TFilter>();
  filter->IsCallback = true;
  filter->Callback = std::move(callback);
  filter->CallbackData = data;
  filter->Dependent = options.Dependent;
  filter->Estimate = options.Estimate;
  filter->CountKeys = options.CountKeys;
  return InsertFilter(std::move(filter));
}

// The plan is optimized under a read guard while the filter is not yet in the list. The bitmap is
// allocated but left unfilled, and the filter stays inactive until ActivateFilter builds it.
// Independent filters go before the first dependent one, and dependent ones go last. With [A,
// B(dependent)], adding independent C gives [A, C, B], so a dependent filter always follows the
// filters whose bitmaps it ANDs in.
TFilter* TDataCursor::InsertFilter(std::unique_ptr<TFilter> filter) {
  filter->Cursor = this;
  {
    TReadGuard guard(*this);
    Run([&] { PrepareFilter(*filter); });
  }
  filter->Bitmap = NewBitmap();
  TFilter* raw = filter.get();
  auto place = filters_.end();
  if (!raw->Dependent) {
    place = std::find_if(filters_.begin(), filters_.end(), [](const auto& f) { return f->Dependent; });
  }
  filters_.insert(place, std::move(filter));
  return raw;
}

// Callback filters and filters without a condition keep level 0, which means every candidate is
// scanned. Otherwise the filter takes the level of its plan's root.
void TDataCursor::PrepareFilter(TFilter& filter) {
  filter.OptimizeLevel = 0;
  if (filter.IsCallback || filter.Condition == nullptr) return;
  filter.OptimizeLevel = OptimizeNode(filter.Condition->Plan(), filter);
}

// Raises KORALT_NOSUCHFILTER for a pointer this cursor does not hold, so callers may use the
// iterator without checking it.
std::vector<std::unique_ptr<TFilter>>::iterator TDataCursor::FindFilter(TFilter* filter) {
  auto it = std::find_if(filters_.begin(), filters_.end(), [&](const auto& f) { return f.get() == filter; });
  if (it == filters_.end()) RaiseFilterError(KORALT_NOSUCHFILTER, table_name_, "");
  return it;
}

// Same lookup as FindFilter, done here without a non-const iterator.
std::uint8_t TDataCursor::GetFilterOptimizeLevel(TFilter* filter) const {
  auto it = std::find_if(filters_.begin(), filters_.end(), [&](const auto& f) { return f.get() == filter; });
  if (it == filters_.end()) RaiseFilterError(KORALT_NOSUCHFILTER, table_name_, "");
  return (*it)->OptimizeLevel;
}

// A null filter means every filter. The pointer is checked before any state changes. The live
// bitmap is marked stale, and the range bitmap is rebuilt before any filter, because filter
// bitmaps start from it. Every filter is built before the view is combined. The position saved
// before the rebuild is restored afterwards.
void TDataCursor::ActivateFilter(TFilter* filter) {
  CheckOpen();
  if (filter != nullptr) FindFilter(filter);
  TReadGuard guard(*this);
  const TSaved saved = SaveState();
  Run([&] {
    live_valid_ = false;
    if (RangeActive) BuildRangeBitmap();
    for (auto& f : filters_) {
      if (filter == nullptr || f.get() == filter || (f->Active && f->Dependent)) {
        // Dependent filters after a changed one depend on it: they are
        // built again too.
        BuildFilterBitmap(*f);
        f->Active = true;
      }
    }
    RebuildView();
    RestoreState(saved);
    landed_after_ = false;
  });
}

// The flags are cleared before Run. RebuildFilterState then rebuilds the remaining active filters
// from fresh range and live bitmaps, so dependents that ANDed a dropped filter are widened again.
void TDataCursor::DeactivateFilter(TFilter* filter) {
  CheckOpen();
  if (filter != nullptr) FindFilter(filter);
  TReadGuard guard(*this);
  const TSaved saved = SaveState();
  for (auto& f : filters_) {
    if (filter == nullptr || f.get() == filter) f->Active = false;
  }
  Run([&] {
    RebuildFilterState();
    RestoreState(saved);
    landed_after_ = false;
  });
}

// The filter is released and erased first. An inactive filter never entered the view, so dropping
// it needs no rebuild and keeps the cursor's position untouched.
void TDataCursor::DropFilter(TFilter* filter) {
  CheckOpen();
  auto it = FindFilter(filter);
  const bool was_active = (*it)->Active;
  ReleaseFilter(*it);
  filters_.erase(it);
  if (!was_active) return;
  TReadGuard guard(*this);
  const TSaved saved = SaveState();
  Run([&] {
    RebuildFilterState();
    RestoreState(saved);
    landed_after_ = false;
  });
}

// When the caller owns the condition, release() detaches it so resetting the filter does not
// delete it. The bitmap goes back to the pool before the filter is freed.
void TDataCursor::ReleaseFilter(std::unique_ptr<TFilter>& filter) {
  DropBitmap(filter->Bitmap);
  if (!filter->OwnsExpression) {
    // The caller keeps the condition alive; the filter only forgets it.
    static_cast<void>(filter->Condition.release());
  }
  filter.reset();
}

// Frees every filter and bitmap and resets the view state without rebuilding anything or moving
// the cursor.
void TDataCursor::ClearFilters() {
  for (auto& f : filters_) ReleaseFilter(f);
  filters_.clear();
  DropBitmap(view_bitmap_);
  DropBitmap(range_bitmap_);
  DropBitmap(live_bitmap_);
  live_valid_ = false;
  Filtered = false;
  FilteredCount = 0;
  KeyList.clear();
  key_list_active_ = false;
}

// ---------------------------------------------------------------------------
// The optimizer

int TDataCursor::IndexForField(std::int16_t field_no, bool string_case_insensitive, bool& is_string) const {
  // Only the first key field of an index can answer a comparison. Blob fields never use an index,
  // and secondary slots with no root page hold no keys. A string field needs an index with the
  // same case sensitivity as the comparison. Slots run from 0 through the smaller of
  // SecondaryCount and kMaxSecondaryIndexes inclusive, and the first match wins. `is_string` is
  // set even when -1 is returned.
  const TIndexFile& index = table_->IndexFile();
  const TFieldDescriptor* field = table_->DataFile().FieldList().FieldByNumber(field_no);
  is_string = field != nullptr && field->DataType == FieldType::String;
  if (field == nullptr || field->DataType == FieldType::Blob) return -1;
  const int last = static_cast<int>(std::min<std::uint32_t>(index.SecondaryCount(), kMaxSecondaryIndexes));
  for (int slot = 0; slot <= last; ++slot) {
    const TIndexDescriptor& d = index.Descriptor(slot);
    if (d.Empty() || d.KeyLength <= 0) continue;
    if (slot != kPrimarySlot && index.RootPage(slot) == 0) continue;
    const std::vector<std::int16_t> fields = d.KeyFields();
    if (fields.empty() || fields[0] != field_no) continue;
    if (is_string && d.CaseInsensitive != string_case_insensitive) continue;
    return slot;
  }
  return -1;
}

// The key bounds of a comparison on the first field of an index.
bool TDataCursor::CompareBounds(const TFilterPlanNode& node, TKeyBounds& bounds, const TKeyComparer& comparer) const {
  // Bounds are built from a key prefix: one flag byte followed by the field's encoded key,
  // KeySizeOf plus one bytes in all. A string prefix comparison narrows the compared bytes: with
  // PrefixLength 3, four bytes (flag plus three) are compared, so every key starting with those
  // bytes falls inside. Returns false when no bounds apply, and the caller then scans.
  const TFieldList& fields = table_->DataFile().FieldList();
  const TFieldDescriptor* field = fields.FieldByNumber(node.FieldNo);
  if (field == nullptr) return false;
  const TIndexDescriptor& index = table_->IndexFile().Descriptor(node.IndexSlot);
  const std::uint32_t locale = locale_;
  const platform::TCollationOrder& order = platform::CollationOrder(locale);
  const bool is_string = field->DataType == FieldType::String;
  const std::uint32_t segment = KeySizeOf(*field) + 1u;
  TKey prefix(segment, 0);
  std::uint32_t prefix_length = segment;
  if (node.ValueIsNull) {
    // A NULL key is flag 0 followed by the encoding of the zero value.
    prefix[0] = 0;
    EncodeKeyValue(*field, true, {}, index.CaseInsensitive, locale, prefix.data() + 1);
  } else {
    prefix[0] = 1;
    EncodeKeyValue(*field, false, node.Value, index.CaseInsensitive, locale, prefix.data() + 1);
    if (is_string && node.PrefixLength > 0) prefix_length = 1u + static_cast<std::uint32_t>(node.PrefixLength);
  }
  const TKey lowest = comparer.BoundKey({}, 0, false, order);
  const TKey highest = comparer.BoundKey({}, 0, true, order);
  const TKey value_low = comparer.BoundKey(prefix, prefix_length, false, order);
  const TKey value_high = comparer.BoundKey(prefix, prefix_length, true, order);
  const bool descending = index.FieldDescending[0] != 0;
  using Op = TFilterPlanNode::CompareOp;
  // A descending first field keeps its keys from the highest value down,
  // with NULL keys (flag 0) after every value: each bound below is the
  // mirror of the ascending one. Bounds are always in the tree's order.
  if (node.Op == TFilterPlanNode::CompareOp::Between) {
    // A NULL Between gives no bounds, so the comparison is answered by a scan.
    if (node.ValueIsNull) return false;
    TKey high(segment, 0);
    high[0] = 1;
    EncodeKeyValue(*field, false, node.HighValue, index.CaseInsensitive, locale, high.data() + 1);
    const TKey high_low = comparer.BoundKey(high, segment, false, order);
    const TKey high_high = comparer.BoundKey(high, segment, true, order);
    // A strict end starts past (or stops before) every key of its value.
    if (descending) {
      bounds.Low = node.HighInclusive ? high_low : high_high;
      bounds.LowInclusive = node.HighInclusive;
      bounds.High = node.LowInclusive ? value_high : value_low;
      bounds.HighInclusive = node.LowInclusive;
      return true;
    }
    bounds.Low = node.LowInclusive ? value_low : value_high;
    bounds.LowInclusive = node.LowInclusive;
    bounds.High = node.HighInclusive ? high_high : high_low;
    bounds.HighInclusive = node.HighInclusive;
    return true;
  }
  // For non-strings, NULL keys (flag 0) sort first and no ordering holds for
  // them: the ranges below start at the first non-NULL key. A NULL string
  // orders as the empty string, below every value.
  // A descending index keeps its keys mirrored: a "less than" range lies
  // where an ascending one keeps "greater than", and its NULL keys come
  // last instead of first.
  const std::uint8_t one = 1;
  // An ascending non-string range starts at the lowest key with flag 1, skipping the NULL keys.
  // For example, `< 5` on an ascending integer field covers keys from the first non-NULL one up
  // to, but not including, the first key of 5.
  const TKey start = descending || is_string
                         ? lowest
                         : comparer.BoundKey(std::span<const std::uint8_t>(&one, 1), 1, false, order);
  // A descending non-string range stops at the highest key with flag 1, before the NULL keys that
  // sort last there.
  const TKey end = !descending || is_string
                       ? highest
                       : comparer.BoundKey(std::span<const std::uint8_t>(&one, 1), 1, true, order);
  Op op = node.Op;
  if (descending) {
    switch (op) {
      case Op::Lt: op = Op::Gt; break;
      case Op::Le: op = Op::Ge; break;
      case Op::Gt: op = Op::Lt; break;
      case Op::Ge: op = Op::Le; break;
      default: break;
    }
  }
  switch (op) {
    // `<>` gets the same bounds as `=`. EvaluateNode removes the marked records instead of keeping
    // them.
    case Op::Eq:
    case Op::Ne:
      bounds = {value_low, true, value_high, true};
      return true;
    case Op::Lt:
      bounds = {start, true, value_low, false};
      return true;
    case Op::Le:
      bounds = {start, true, value_high, true};
      return true;
    case Op::Gt:
      bounds = {value_high, false, end, true};
      return true;
    case Op::Ge:
      bounds = {value_low, true, end, true};
      return true;
    case Op::Between:
      return false;  // answered above
  }
  return false;
}

// Returns -1 when the tree keeps no counts, which tells callers the count is unknown. The count
// comes from the two ends' positions. For example, Low found equal at position 10 and exclusive
// gives start 11; High found equal at 20 and inclusive gives end 20; the count is 20 - 11 + 1 =
// 10. Reversed bounds give 0.
std::int64_t TDataCursor::CountKeys(TBTree& tree, const TKeyBounds& bounds) {
  if (!tree.HasCounts()) return -1;
  const TKeyComparer& comparer = tree.Comparer();
  if (comparer.Compare(bounds.Low.data(), bounds.High.data()) > 0) return 0;
  TFindResult first = tree.Find(bounds.Low, FindMode::FirstGreaterOrEqual);
  if (!first.Found) return 0;
  std::int64_t start = first.Position;
  if (!bounds.LowInclusive && first.Equal) ++start;
  TFindResult last = tree.Find(bounds.High, FindMode::LastLessOrEqual);
  if (!last.Found) return 0;
  std::int64_t end = last.Position;
  if (!bounds.HighInclusive && last.Equal) --end;
  return std::max<std::int64_t>(0, end - start + 1);
}

// A node's level is 2 when constants or indexes answer it without reading records, 0 when it needs
// a scan, and 1 when it mixes both. And/Or nodes without exactly two children get level 0, and
// their children are not visited.
std::uint8_t TDataCursor::OptimizeNode(TFilterPlanNode& node, const TFilter& filter) {
  using Kind = TFilterPlanNode::Kind;
  switch (node.NodeKind) {
    case Kind::Constant:
      node.Level = 2;
      break;
    case Kind::Scan:
      node.Level = 0;
      break;
    case Kind::Not:
      node.Level = node.Children.empty() ? 0 : OptimizeNode(*node.Children[0], filter);
      break;
    case Kind::And:
    case Kind::Or: {
      if (node.Children.size() != 2) {
        node.Level = 0;
        break;
      }
      const std::uint8_t a = OptimizeNode(*node.Children[0], filter);
      const std::uint8_t b = OptimizeNode(*node.Children[1], filter);
      node.Level = (a == 2 && b == 2) ? 2 : (a == 0 && b == 0) ? 0 : 1;
      break;
    }
    case Kind::Compare: {
      node.Level = 0;
      node.IndexSlot = -1;
      bool is_string = false;
      const int slot = IndexForField(node.FieldNo, node.CaseInsensitive, is_string);
      if (slot < 0) break;
      // A prefix comparison through keys matches the comparison routine only
      // when both compare bytes.
      if (is_string && node.PrefixLength > 0 && locale_ != 0) break;
      // Estimation can demote an index comparison to a scan, but only for an internal,
      // non-temporary cursor. For example, with a threshold of 30 and 1000 records in use, 400
      // matching keys give 40000 > 30000, so the records are read instead.
      node.IndexSlot = slot;
      node.Level = 2;
      if (filter.CountKeys || filter.Estimate) {
        TBTree tree(table_->IndexFile(), slot, locale_);
        TKeyBounds bounds;
        if (CompareBounds(node, bounds, tree.Comparer())) node.KeyCount = CountKeys(tree, bounds);
        const std::int64_t records = table_->DataFile().RecordsInUse();
        const bool sql_source = options_.Internal && !options_.TemporaryResult;
        if (sql_source && filter.Estimate && node.KeyCount >= 0 && records > 0 &&
            node.KeyCount * 100 > static_cast<std::int64_t>(table_->Engine().TableFilterScanThreshhold) * records) {
          node.Level = 0;
          node.IndexSlot = -1;
        }
      }
      break;
    }
  }
  return node.Level;
}

// ---------------------------------------------------------------------------
// Marking

void TDataCursor::MarkKeys(TBTree& tree, const TKey& low, bool low_inclusive, const TKey& high, bool high_inclusive,
                           TRecordsBitmap& marks) {
  // Marks the records of every key from the first key at or above `low` up to the first key past
  // `high`. Keys equal to an exclusive `low` are skipped, and record numbers of zero or below are
  // never marked. Walking more entries than the tree holds means the tree loops, and Corrupt is
  // raised.
  const TKeyComparer& comparer = tree.Comparer();
  if (comparer.Compare(low.data(), high.data()) > 0) return;
  TFindResult found = tree.Find(low, FindMode::FirstGreaterOrEqual);
  if (!found.Found) return;
  TTreePath path = std::move(found.Path);
  const std::int64_t limit = tree.EntryCount() + 1;
  std::int64_t walked = 0;
  // False once the entry lies past the range.
  auto mark = [&](const std::uint8_t* key, std::int32_t record) {
    if (++walked > limit) Corrupt();
    if (!low_inclusive && comparer.Compare(key, low.data()) == 0) return true;
    const int c = comparer.Compare(key, high.data());
    if (c > 0 || (c == 0 && !high_inclusive)) return false;
    if (record > 0) marks.Include(static_cast<std::uint32_t>(record));
    return true;
  };
  TIndexFile& index = table_->IndexFile();
  for (;;) {
    // The first entry of each leaf comes through the tree, which checks
    // the path; the rest of the leaf is judged where it lies, without a
    // copy of each key and a fetch of its page for each entry.
    TTreeEntry entry = tree.EntryAt(path);
    if (entry.Key.size() != comparer.KeyLength()) Corrupt();
    if (!mark(entry.Key.data(), entry.Record)) return;
    // After the rest of a leaf has been marked, the path's index is moved to the last entry so
    // tree.Next crosses to the next leaf. When the page is not a leaf or was not fetched, entries
    // are stepped one at a time through the tree.
    TPageRef page = index.GetPage(static_cast<std::uint32_t>(path.back().Page), tree.Slot());
    if (page && page->IsLeaf() && path.back().Index < page->EntryCount()) {
      const std::uint32_t count = page->EntryCount();
      for (std::uint32_t i = path.back().Index + 1; i < count; ++i) {
        if (!mark(page->KeyAt(i), page->RefAt(i))) return;
      }
      path.back().Index = count - 1;
    }
    // The page is released before Next, which may fetch other pages.
    page.Reset();
    if (!tree.Next(path)) return;
  }
}

// `marks` is resized to the physical record count and cleared. The estimate shortcut runs only for
// locale 0 and a tree with counts. For example, with 1000 records in use and 700 keys inside, the
// roughly 300 keys outside are walked instead. Each outside walk flips its bound's inclusiveness,
// so an inclusive Low excludes its own keys from the lower walk. With `complement` set, the caller
// must invert the marks.
void TDataCursor::MarkBounds(TBTree& tree, const TKeyBounds& bounds, bool estimate, TRecordsBitmap& marks,
                             bool& complement) {
  complement = false;
  marks.SetCount(table_->DataFile().PhysicalRecordCount());
  marks.ClearAll();
  if (estimate && locale_ == 0 && tree.HasCounts()) {
    const std::int64_t inside = CountKeys(tree, bounds);
    const std::int64_t records = table_->DataFile().RecordsInUse();
    if (inside >= 0 && inside * 2 > records) {
      // Fewer keys lie outside: walk those and take the complement.
      const platform::TCollationOrder& order = platform::CollationOrder(locale_);
      const TKey lowest = tree.Comparer().BoundKey({}, 0, false, order);
      const TKey highest = tree.Comparer().BoundKey({}, 0, true, order);
      MarkKeys(tree, lowest, true, bounds.Low, !bounds.LowInclusive, marks);
      MarkKeys(tree, bounds.High, !bounds.HighInclusive, highest, true, marks);
      complement = true;
      return;
    }
  }
  MarkKeys(tree, bounds.Low, bounds.LowInclusive, bounds.High, bounds.HighInclusive, marks);
}

// The result is cached until live_valid_ is cleared, as ActivateFilter and RebuildFilterState do.
// When every physical record is in use, all bits are set without reading the index.
const TRecordsBitmap& TDataCursor::LiveRecords() {
  if (live_bitmap_ == nullptr) live_bitmap_ = NewBitmap();
  if (live_valid_) return *live_bitmap_;
  TDataFile& data = table_->DataFile();
  const std::uint32_t count = data.PhysicalRecordCount();
  live_bitmap_->SetCount(count);
  if (static_cast<std::int64_t>(data.RecordsInUse()) == static_cast<std::int64_t>(count)) {
    live_bitmap_->SetAll();
  } else {
    // Every index holds one entry per record in use: the primary index
    // names them without reading a record.
    live_bitmap_->ClearAll();
    TBTree tree(table_->IndexFile(), kPrimarySlot, locale_);
    TTreePath path;
    if (tree.First(path)) {
      const std::int64_t limit = tree.EntryCount() + 1;
      std::int64_t walked = 0;
      do {
        if (++walked > limit) Corrupt();
        const TTreeEntry entry = tree.EntryAt(path);
        if (entry.Record > 0) live_bitmap_->Include(static_cast<std::uint32_t>(entry.Record));
      } while (tree.Next(path));
    }
  }
  live_valid_ = true;
  return *live_bitmap_;
}

// ---------------------------------------------------------------------------
// Building bitmaps

// Candidates are read in runs of neighbouring records straight into one
// buffer and tested where they lie; the cache is neither filled nor
// churned by a scan of the whole table. A run ends at its last candidate,
// so a sparse set reads little more than its own records.
void TDataCursor::ScanInto(const TRecordTest& test, TFilter* filter, TRecordsBitmap& bits) {
  // Runs hold at most 64 KiB of records, and at least one record. For example, a record length of
  // 200 gives 327 records per run. On entry `bits` holds the candidates, and on return only those
  // that pass remain. Bits beyond the physical count are dropped. A failed run read or a table
  // refresh raises TRestart, which makes the build start over.
  constexpr std::size_t kRunBytes = 64 * 1024;
  TDataFile& data = table_->DataFile();
  const std::size_t length = data.RecordLength();
  if (length < record_size_ || length == 0) Corrupt();
  const std::uint32_t run_limit = static_cast<std::uint32_t>(std::max<std::size_t>(1, kRunBytes / length));
  std::vector<std::uint8_t> run;
  const std::uint32_t serial = resync_serial_;
  std::uint32_t record = 0;
  while (bits.FindNext(record, 1, record)) {
    const std::uint32_t physical = data.PhysicalRecordCount();
    if (record > physical) {
      bits.Exclude(record);
      continue;
    }
    // The run is trimmed back to its last candidate, so trailing non-candidates are not read.
    std::uint32_t last = record + std::min(run_limit - 1, physical - record);
    while (last > record && !bits.Test(last)) --last;
    const std::uint32_t count = last - record + 1;
    if (run.size() < count * length) run.resize(count * length);
    if (!data.ReadUnitRun(this, record, count, run.data())) throw TRestart{};
    for (std::uint32_t r = record; r <= last; ++r) {
      if (r != record && !bits.Test(r)) continue;
      const std::span<const std::uint8_t> view(run.data() + (r - record) * length, record_size_);
      // A first byte of zero marks a record in use. Any other record is dropped without being
      // tested.
      bool keep = view[0] == 0;
      // A condition may read BLOBs, never records: the run stays as read.
      if (keep) {
        // scanning_record_ names the record under test while a condition runs. The Done guard puts
        // it back to zero even when the condition throws.
        scanning_record_ = r;
        struct Done {
          std::uint32_t& record;
          ~Done() { record = 0; }
        } done{scanning_record_};
        keep = filter != nullptr ? filter->Passes(*this, view) : test(*this, view);
      }
      // A refresh on the way (a BLOB read found the table changed) makes
      // the rest of the run stale.
      if (resync_serial_ != serial) throw TRestart{};
      if (!keep) bits.Exclude(r);
    }
    record = last;
  }
}

// Narrows `bits` in place, so on entry it holds the candidates left by earlier steps. Temporary
// bitmaps are returned to the pool before an exception is rethrown.
void TDataCursor::EvaluateNode(TFilterPlanNode& node, TFilter& filter, TRecordsBitmap& bits) {
  using Kind = TFilterPlanNode::Kind;
  switch (node.NodeKind) {
    case Kind::Constant:
      // A true constant leaves the candidates as they are; a false one removes them all.
      if (!node.ConstantValue) bits.ClearAll();
      return;
    case Kind::And:
      // And narrows the same bitmap twice, so the second child sees only what the first one kept.
      EvaluateNode(*node.Children[0], filter, bits);
      EvaluateNode(*node.Children[1], filter, bits);
      return;
    case Kind::Not: {
      std::unique_ptr<TRecordsBitmap> inner = NewBitmap();
      inner->CopyFrom(bits);
      try {
        EvaluateNode(*node.Children[0], filter, *inner);
      } catch (...) {
        DropBitmap(inner);
        throw;
      }
      // Within the candidates: NOT never brings in a record that was not
      // there (a deleted slot, a record outside the range).
      bits.AndNotWith(*inner);
      DropBitmap(inner);
      return;
    }
    case Kind::Or: {
      // Only an Or answered wholly without scans is split. Lower levels fall through to the scan
      // below, which tests the candidates once instead of scanning for each side.
      if (node.Level < 2) break;
      std::unique_ptr<TRecordsBitmap> left = NewBitmap();
      left->CopyFrom(bits);
      try {
        EvaluateNode(*node.Children[0], filter, *left);
        EvaluateNode(*node.Children[1], filter, bits);
      } catch (...) {
        DropBitmap(left);
        throw;
      }
      bits.OrWith(*left);
      DropBitmap(left);
      return;
    }
    case Kind::Compare: {
      if (node.Level < 2 || node.IndexSlot < 0) break;
      TBTree tree(table_->IndexFile(), node.IndexSlot, locale_);
      TKeyBounds bounds;
      if (!CompareBounds(node, bounds, tree.Comparer())) break;
      std::unique_ptr<TRecordsBitmap> marks = NewBitmap();
      bool complement = false;
      try {
        MarkBounds(tree, bounds, filter.Estimate, *marks, complement);
      } catch (...) {
        DropBitmap(marks);
        throw;
      }
      // `<>` is the complement of `=`; an estimated walk may have marked the
      // complement already.
      const bool keep_marked = (node.Op == TFilterPlanNode::CompareOp::Ne) == complement;
      if (keep_marked) {
        bits.AndWith(*marks);
      } else {
        bits.AndNotWith(*marks);
      }
      DropBitmap(marks);
      return;
    }
    case Kind::Scan:
      break;
  }
  // A node with its own test scans with it. Otherwise the whole filter is tested on each remaining
  // candidate.
  if (node.Test) {
    ScanInto(node.Test, nullptr, bits);
  } else {
    ScanInto({}, &filter, bits);
  }
}

void TDataCursor::BuildFilterBitmap(TFilter& filter) {
  // Candidates start from the range bitmap, or from every live record when no range is active. In
  // physical order they are narrowed to the cursor's records bitmap.
  if (filter.Bitmap == nullptr) filter.Bitmap = NewBitmap();
  TRecordsBitmap& bits = *filter.Bitmap;
  if (RangeActive && range_bitmap_ != nullptr) {
    bits.CopyFrom(*range_bitmap_);
  } else {
    bits.CopyFrom(LiveRecords());
  }
  if (!IndexOrder()) bits.AndWith(records_bitmap_);
  // A dependent filter that still needs a scan also ANDs in every active filter before it in the
  // list, which leaves fewer records to read and test.
  if (filter.Dependent && filter.OptimizeLevel < 2) {
    for (auto& f : filters_) {
      if (f.get() == &filter) break;
      if (f->Active && f->Bitmap != nullptr) bits.AndWith(*f->Bitmap);
    }
  }
  if (filter.IsCallback || filter.Condition == nullptr) {
    ScanInto({}, &filter, bits);
    return;
  }
  EvaluateNode(filter.Condition->Plan(), filter, bits);
}

void TDataCursor::BuildRangeBitmap() {
  // In physical order the range covers every live record.
  if (range_bitmap_ == nullptr) range_bitmap_ = NewBitmap();
  if (!IndexOrder()) {
    range_bitmap_->CopyFrom(LiveRecords());
    return;
  }
  TRecordsBitmap& bits = *range_bitmap_;
  bits.SetCount(table_->DataFile().PhysicalRecordCount());
  bits.ClearAll();
  // A RangeFirstPosition of zero or below means an empty range, so nothing is marked.
  if (RangeFirstPosition <= 0) return;
  TKeyBounds bounds{RangeStart, true, RangeEnd, true};
  bool complement = false;
  MarkBounds(*tree_, bounds, true, bits, complement);
  if (complement) {
    std::unique_ptr<TRecordsBitmap> outside = NewBitmap();
    outside->CopyFrom(bits);
    bits.CopyFrom(LiveRecords());
    bits.AndNotWith(*outside);
    DropBitmap(outside);
  }
}

// ---------------------------------------------------------------------------
// The view

void TDataCursor::CombineView() {
  // FilteredCount is recomputed from scratch as the view's bit count.
  if (view_bitmap_ == nullptr) view_bitmap_ = NewBitmap();
  TRecordsBitmap& view = *view_bitmap_;
  if (RangeActive && range_bitmap_ != nullptr) {
    view.CopyFrom(*range_bitmap_);
  } else {
    view.CopyFrom(LiveRecords());
  }
  if (!IndexOrder()) view.AndWith(records_bitmap_);
  for (auto& f : filters_) {
    if (f->Active && f->Bitmap != nullptr) view.AndWith(*f->Bitmap);
  }
  FilteredCount = view.CountSet();
}

void TDataCursor::BuildKeyList() {
  // The key list is built only in index order, with filters active and no range. It also needs a
  // view no larger than the threshold percentage of the physical records, with integer division.
  // For example, with 10000 physical records and a threshold of 5, a view of 450 gives 4 and the
  // list is built; a view of 600 gives 6 and it is not.
  KeyList.clear();
  key_list_active_ = false;
  if (!IndexOrder() || !Filtered || RangeActive) return;
  const std::uint64_t physical = table_->DataFile().PhysicalRecordCount();
  if (physical == 0) return;
  const std::uint64_t threshold = table_->Engine().TableFilterIndexThreshhold;
  if (static_cast<std::uint64_t>(FilteredCount) * 100 / physical > threshold) return;
  TDataFile& data = table_->DataFile();
  std::vector<std::uint8_t> image(record_size_);
  std::uint32_t record = 0;
  KeyList.reserve(FilteredCount);
  while (view_bitmap_->FindNext(record, 1, record)) {
    TRecord* buffer = data.GetRecord(this, record, false);
    if (buffer == nullptr) throw TRestart{};
    // A record found not in use is taken out of the view and the count, so the key list and the
    // view stay equal.
    const bool in_use = buffer->State() == 0;
    // The image is copied before the buffer is released, and its key is built from the copy.
    if (in_use) std::memcpy(image.data(), buffer->Data(), std::min<std::size_t>(image.size(), buffer->Size()));
    data.ReleaseBuffer(buffer);
    if (!in_use) {
      view_bitmap_->Exclude(record);
      --FilteredCount;
      continue;
    }
    KeyList.push_back(BuildKeyFor(image));
  }
  const TKeyComparer& comparer = tree_->Comparer();
  std::sort(KeyList.begin(), KeyList.end(),
            [&](const TKey& a, const TKey& b) { return comparer.Compare(a.data(), b.data()) < 0; });
  key_list_active_ = true;
}

void TDataCursor::RebuildView() {
  // Filtered is true exactly when some filter is active. Without one, only the count and key list
  // are reset, and the stale view bitmap stays unused.
  Filtered = std::any_of(filters_.begin(), filters_.end(), [](const auto& f) { return f->Active; });
  if (!Filtered) {
    FilteredCount = 0;
    KeyList.clear();
    key_list_active_ = false;
    return;
  }
  CombineView();
  BuildKeyList();
}

void TDataCursor::RebuildFilterState() {
  // The scoped flag stops a rebuild from starting another one inside itself, and a closed cursor
  // is skipped. The order matters: range positions, then the range bitmap, then active filters in
  // list order (dependent after independent), then the view.
  if (rebuilding_view_ || table_ == nullptr) return;
  TFlagScope scope(rebuilding_view_);
  live_valid_ = false;
  if (RangeActive) ComputeRangePositions();
  const bool any_active = std::any_of(filters_.begin(), filters_.end(), [](const auto& f) { return f->Active; });
  if (!any_active) {
    RebuildView();
    return;
  }
  if (RangeActive) BuildRangeBitmap();
  for (auto& f : filters_) {
    if (f->Active) BuildFilterBitmap(*f);
  }
  RebuildView();
}

// ---------------------------------------------------------------------------
// Key list navigation and upkeep

bool TDataCursor::KeyListStep(bool forward) {
  // Steps from current_key_ to the neighbouring key list entry, and returns false at either end.
  // With [10, 20, 30] and current 20, forward gives 30 and backward gives 10. With current 25,
  // forward gives 30 and backward gives 20. When the seek does not land on that exact key, the
  // list is stale and a restart is raised.
  const TKeyComparer& comparer = tree_->Comparer();
  auto less = [&](const TKey& a, const TKey& b) { return comparer.Compare(a.data(), b.data()) < 0; };
  auto it = std::lower_bound(KeyList.begin(), KeyList.end(), current_key_, less);
  if (forward) {
    if (it != KeyList.end() && comparer.Compare(it->data(), current_key_.data()) == 0) ++it;
    if (it == KeyList.end()) return false;
  } else {
    if (it == KeyList.begin()) return false;
    --it;
  }
  bool exact = false;
  if (!SeekKey(*it, exact) || !exact) throw TRestart{};
  return true;
}

// Removes every entry that compares equal to `key`. Nothing happens when it is absent.
void TDataCursor::KeyListErase(const TKey& key) {
  const TKeyComparer& comparer = tree_->Comparer();
  auto less = [&](const TKey& a, const TKey& b) { return comparer.Compare(a.data(), b.data()) < 0; };
  auto range = std::equal_range(KeyList.begin(), KeyList.end(), key, less);
  KeyList.erase(range.first, range.second);
}

// Inserts after any equal entries, which keeps the list sorted.
void TDataCursor::KeyListInsert(const TKey& key) {
  const TKeyComparer& comparer = tree_->Comparer();
  auto less = [&](const TKey& a, const TKey& b) { return comparer.Compare(a.data(), b.data()) < 0; };
  KeyList.insert(std::upper_bound(KeyList.begin(), KeyList.end(), key, less), key);
}

// The view's bit for one record from the bitmaps it combines.
void TDataCursor::UpdateViewBit(std::uint32_t record) {
  // Recomputes the view's bit for one record from the same sources CombineView uses. It starts
  // from the live bit, which the range bit replaces when a range is active. FilteredCount moves by
  // one only when the bit actually changes.
  if (view_bitmap_ == nullptr) return;
  const std::uint32_t count = table_->DataFile().PhysicalRecordCount();
  if (view_bitmap_->Count() < count) view_bitmap_->SetCount(count);
  bool in = live_bitmap_ != nullptr && live_bitmap_->Test(record);
  if (RangeActive && range_bitmap_ != nullptr) in = range_bitmap_->Test(record);
  if (!IndexOrder()) in = in && records_bitmap_.Test(record);
  for (auto& f : filters_) {
    if (f->Active && f->Bitmap != nullptr) in = in && f->Bitmap->Test(record);
  }
  const bool was = view_bitmap_->Test(record);
  if (in && !was) {
    view_bitmap_->Include(record);
    ++FilteredCount;
  } else if (!in && was) {
    view_bitmap_->Exclude(record);
    --FilteredCount;
  }
}

void TDataCursor::FiltersRecordModified(std::uint32_t record, std::span<const std::uint8_t> old_image,
                                        std::span<const std::uint8_t> new_image) {
  CheckOpen();
  // Record zero is ignored. Each bitmap is grown to the current physical count so an appended
  // record has a bit.
  if (record == 0) return;
  const std::uint32_t count = table_->DataFile().PhysicalRecordCount();
  auto grow = [&](std::unique_ptr<TRecordsBitmap>& bits) {
    if (bits != nullptr && bits->Count() < count) bits->SetCount(count);
  };
  grow(live_bitmap_);
  // The live bitmap is updated only while it is valid; a stale one is rebuilt in full later.
  if (live_bitmap_ != nullptr && live_valid_) live_bitmap_->Include(record);
  if (!Filtered && !RangeActive) return;
  grow(range_bitmap_);
  grow(view_bitmap_);
  // In index order, the new key must lie between RangeStart and RangeEnd inclusive, and the range
  // must be non-empty. In physical order the range bitmap is left as it is.
  if (RangeActive && range_bitmap_ != nullptr && IndexOrder()) {
    const TKey key = BuildKeyFor({new_image.begin(), new_image.end()});
    const TKeyComparer& comparer = tree_->Comparer();
    const bool inside = RangeFirstPosition > 0 && comparer.Compare(key.data(), RangeStart.data()) >= 0 &&
                        comparer.Compare(key.data(), RangeEnd.data()) <= 0;
    if (inside) {
      range_bitmap_->Include(record);
    } else {
      range_bitmap_->Exclude(record);
    }
  }
  for (auto& f : filters_) {
    // Only active filters are retested against the new image. An inactive filter is rebuilt when
    // it is activated again.
    if (!f->Active || f->Bitmap == nullptr) continue;
    if (f->Bitmap->Count() < count) f->Bitmap->SetCount(count);
    if (f->Passes(*this, new_image)) {
      f->Bitmap->Include(record);
    } else {
      f->Bitmap->Exclude(record);
    }
  }
  if (!Filtered) return;
  UpdateViewBit(record);
  if (key_list_active_) {
    // The old key is removed whether or not the record was in the view. The new key is added only
    // if the record is in the view now.
    if (!old_image.empty()) KeyListErase(BuildKeyFor({old_image.begin(), old_image.end()}));
    if (view_bitmap_->Test(record)) KeyListInsert(BuildKeyFor({new_image.begin(), new_image.end()}));
  }
}

void TDataCursor::FiltersRecordAppended(std::uint32_t record, std::span<const std::uint8_t> image) {
  // Has no old image, so no key is erased.
  FiltersRecordModified(record, {}, image);
}

void TDataCursor::FiltersRecordDeleted(std::uint32_t record, std::span<const std::uint8_t> old_image) {
  CheckOpen();
  if (record == 0) return;
  // The record is cleared from every bitmap, inactive filters included, since a deleted record
  // never passes any filter.
  if (live_bitmap_ != nullptr) live_bitmap_->Exclude(record);
  if (range_bitmap_ != nullptr) range_bitmap_->Exclude(record);
  for (auto& f : filters_) {
    if (f->Bitmap != nullptr) f->Bitmap->Exclude(record);
  }
  if (!Filtered) return;
  UpdateViewBit(record);
  if (key_list_active_ && !old_image.empty()) KeyListErase(BuildKeyFor({old_image.begin(), old_image.end()}));
}

// ---------------------------------------------------------------------------
// Memo values for conditions

std::string TDataCursor::ReadMemoText(const TFieldDescriptor& field, std::span<const std::uint8_t> record) {
  // Copies the text so it outlives the next memo read, which may overwrite the view's bytes.
  return std::string(ReadMemoView(field, record));
}

std::string_view TDataCursor::ReadMemoView(const TFieldDescriptor& field, std::span<const std::uint8_t> record) {
  CheckOpen();
  TBlobFile* blob = table_->BlobFile();
  // An absent blob file, a NULL field, or a reference with no first block all give empty text.
  if (blob == nullptr || IsFieldNull(field, record)) return {};
  const TBlobReference reference = ReadBlobReference(field, record);
  if (reference.FirstBlock == 0) return {};
  TBlobBuffer& value = memo_scratch_;
  // The descriptor is copied only when another field's memo was read last.
  if (value.Field.FieldNo != field.FieldNo || value.Field.Compression != field.Compression ||
      value.Field.FieldName != field.FieldName) {
    value.Field = field;
  }
  value.FirstBlock = reference.FirstBlock;
  value.ChangeNumber = reference.ChangeNumber;
  // The value's bytes keep their capacity from one memo to the next.
  std::span<const std::uint8_t> bytes;
  // On this path the returned bytes may lie in memo_run_ and stay valid only until the next memo
  // read. The run is discarded when the blob file has been written since it was filled.
  if (exclusive_ && read_ahead_ > 1) {
    // Values read in the order they were stored (a result read back) come
    // from runs of blocks read together, past the cache; a value lying
    // whole in one block of the run (or of the image a private result
    // keeps in memory) is used where it lies, until the next memo read.
    if (memo_run_.Count != 0 && memo_run_writes_ != blob->WriteCount()) memo_run_.Clear();
    bytes = LoadBlobView(*blob, this, value, memo_run_);
    memo_run_writes_ = blob->WriteCount();
  } else {
    // Here the bytes live in memo_scratch_, which the next memo read on this cursor reuses.
    blob->LoadValue(this, value);
    bytes = value.Value;
  }
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  // The text ends at the first zero byte, or at the end of the value when it has none.
  const void* nul = bytes.empty() ? nullptr : std::memchr(text, 0, bytes.size());
  const std::size_t length =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : bytes.size();
  return {text, length};
}

}  // namespace koralt
