// Opening and closing a cursor, its active index, the read bracket with
// change detection, bookmarks and the read-ahead count it gives the cache.

#include "engine/cursor/data_cursor.h"

#include <algorithm>
#include <cstring>

#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "engine/cursor/flag_scope.h"
#include "platform/byte_order.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "platform/text.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"

namespace koralt {
namespace {

std::string Trimmed(const std::string& text) { return std::string(platform::TrimBlanks(text)); }

// Holds the table read lock for a few reads made outside the bracket
// (header checks, scans during open), releasing only what it took.
class TScopedReadLock {
public:
  explicit TScopedReadLock(TDataTable& table) : table_(table), held_before_(table.HoldsReadLock()) {
    table_.ReadLock();
  }
  ~TScopedReadLock() {
    if (!held_before_ && table_.HoldsReadLock()) {
      try {
        table_.ReadUnlock();
      } catch (const std::exception&) {
        // Nothing sensible is left to do when the unlock fails on this path.
      }
    }
  }
  TScopedReadLock(const TScopedReadLock&) = delete;
  TScopedReadLock& operator=(const TScopedReadLock&) = delete;

private:
  TDataTable& table_;
  bool held_before_;
};

}  // namespace

TDataCursor::TDataCursor(TDataDirectory& directory) : directory_(&directory) { directory_->AddCursor(this); }

TDataCursor::~TDataCursor() {
  if (directory_ == nullptr) return;
  try {
    Close();
  } catch (const std::exception&) {
    // A destructor cannot report the failure; the table is closed as far as
    // the directory let it be.
  }
  directory_->RemoveCursor(this);
}

TDataDirectory& TDataCursor::Directory() const {
  if (directory_ == nullptr) RaiseTableError(KORALT_OSEBADF, table_name_);
  return *directory_;
}

void TDataCursor::DirectoryClosed() {
  try {
    Close();
  } catch (const std::exception&) {
    // The directory closes its tables next, whatever happened here.
  }
  // Anything Close could not release goes with the directory's tables.
  table_ = nullptr;
  is_open_ = false;
  directory_ = nullptr;
}

TDataTable& TDataCursor::Table() const {
  CheckOpen();
  return *table_;
}

void TDataCursor::CheckOpen() const {
  if (table_ == nullptr) RaiseTableError(KORALT_OSEBADF, table_name_);
}

void TDataCursor::Corrupt() const { RaiseTableError(KORALT_INDEXCORRUPT, table_name_); }

TOpenTableOptions TDataCursor::TableOptions() const {
  TOpenTableOptions options;
  options.Exclusive = options_.Exclusive;
  options.Internal = options_.Internal;
  options.TemporaryResult = options_.TemporaryResult;
  options.Temporary = options_.Temporary;
  return options;
}

// ---------------------------------------------------------------------------
// Open and close

void TDataCursor::Open(const std::string& table_name, const TCursorOpenOptions& options) {
  if (directory_ == nullptr) RaiseTableError(KORALT_OSEBADF, table_name);
  if (table_ != nullptr) Close();
  options_ = options;
  table_name_ = Trimmed(table_name);
  TDataTable& table = directory_->OpenTable(table_name_, TableOptions());
  table_ = &table;
  try {
    exclusive_ = options.Exclusive || table.Exclusive;
    read_only_ = options.ReadOnly || table.ReadOnly;
    TDataFile& data = table.DataFile();
    locale_ = data.LocaleId();
    record_size_ = data.RecordLength();
    current_record_.assign(record_size_, 0);
    old_record_.assign(record_size_, 0);
    const bool first_open =
        table.OpenCount() == 1 && !(table.InTransaction() && (table.Changed() || table.KeptForTransaction()));
    if (options.CheckHeaders && first_open) RunHeaderChecks();
    if (table.IndexWasMissing && table.OpenCount() == 1) BuildDefaultPrimaryIndex();
    NoteFieldFlags();
    ActivateIndex(options.Internal ? kPhysicalOrder : 0);
    if (!IndexOrder()) {
      if (options.PlacedByNumber) {
        records_bitmap_.SetCount(table.DataFile().PhysicalRecordCount());
        records_bitmap_.SetAll();
      } else {
        FillRecordsBitmap();
      }
    }
    seen_counters_ = table.ChangeCounters();
    is_open_ = true;
    SetToBegin();
  } catch (...) {
    is_open_ = false;
    table_ = nullptr;
    ResetState();
    try {
      directory_->CloseTable(table, false, TableOptions(), table_name_);
    } catch (const std::exception&) {
      // The open's own failure is the one worth reporting.
    }
    throw;
  }
}

void TDataCursor::Close(bool final_close) {
  if (table_ == nullptr) return;
  // Ranges and filters go with the cursor's view.
  RangeActive = false;
  RangeStart.clear();
  RangeEnd.clear();
  RangeFirstPosition = RangeLastPosition = 0;
  ClearFilters();
  TDataTable& table = *table_;
  // An edit in progress ends with the cursor; its values go unposted.
  try {
    ReleaseEditLock();
  } catch (const std::exception&) {
    // The table's last close releases every record lock anyway.
  }
  edit_locked_record_ = 0;
  CloseAllBlobs();
  trees_.clear();
  OnProgress = nullptr;
  table_ = nullptr;
  is_open_ = false;
  ResetState();
  directory_->CloseTable(table, final_close, TableOptions(), table_name_);
}

void TDataCursor::ResetState() {
  tree_.reset();
  index_ = TIndexDescriptor{};
  index_name_.clear();
  key_length_ = 0;
  active_index_ = 0;
  current_record_.clear();
  old_record_.clear();
  current_key_.clear();
  current_page_ = 0;
  current_slot_ = 0;
  current_ref_ = 0;
  position_ = 0;
  current_record_number_ = 0;
  at_bof_ = at_eof_ = true;
  records_bitmap_.Release();
  seen_counters_ = {};
  read_depth_ = 0;
  begin_mark_ = {};
  first_mark_ = {};
  refreshed_in_bracket_ = refreshing_ = bulk_reading_ = landed_after_ = false;
  record_run_.Count = 0;
  memo_run_.Clear();
  saved_ = TSaved{};
  place_ = TPlace{};
  trees_.clear();
  open_blobs_.clear();
  edit_locked_record_ = 0;
  write_depth_ = 0;
  write_lock_taken_ = false;
  record_lost_in_write_ = false;
  position_stale_ = false;
}

// The quick checks of the three headers, made once when a directory object
// first opens the table, so that a damaged file is refused before any
// cursor walks it.
void TDataCursor::RunHeaderChecks() {
  TDataTable& table = *table_;
  TScopedReadLock lock(table);
  table.DataFile().QuickCheck();
  if (!table.IndexWasMissing) table.IndexFile().QuickCheck();
  if (table.BlobFile() != nullptr) table.BlobFile()->QuickCheck();
}

// The index file was lost and made anew: give the table its default primary
// index on RecordID back, built from every record in use. Secondary indexes
// of the lost file cannot be known and are not restored.
void TDataCursor::BuildDefaultPrimaryIndex() {
  TDataTable& table = *table_;
  TIndexFile& index = table.IndexFile();
  TDataFile& data = table.DataFile();
  if (index.RootPage(kPrimarySlot) != 0) return;
  table.WriteLock();
  struct TUnlock {
    TDataTable& table;
    ~TUnlock() {
      try {
        table.WriteUnlock();
      } catch (const std::exception&) {
        // Reported by the next lock operation, if it matters at all.
      }
    }
  } unlock{table};
  TFlagScope bulk(bulk_reading_);
  TBTree tree(index, kPrimarySlot, data.LocaleId());
  const TIndexDescriptor& descriptor = index.Descriptor(kPrimarySlot);
  std::vector<std::uint8_t> image(data.RecordLength());
  const std::uint32_t count = data.PhysicalRecordCount();
  for (std::uint32_t r = 1; r <= count; ++r) {
    TRecord* record = data.GetRecord(this, r, true);
    if (record == nullptr) Corrupt();
    const bool in_use = record->State() == 0;
    if (in_use) std::memcpy(image.data(), record->Data(), std::min<std::size_t>(image.size(), record->Size()));
    data.ReleaseBuffer(record);
    if (!in_use) continue;
    tree.Insert(BuildKey(descriptor, data.FieldList(), data.LocaleId(), image, table_name_),
                static_cast<std::int32_t>(r));
  }
  if (!table.ReadOnly) table.FlushTable();
}

// A physical-order cursor starts out visiting every record in use.
void TDataCursor::FillRecordsBitmap() {
  TDataTable& table = *table_;
  TDataFile& data = table.DataFile();
  TScopedReadLock lock(table);
  TFlagScope bulk(bulk_reading_);
  const std::uint32_t count = data.PhysicalRecordCount();
  records_bitmap_.SetCount(count);
  records_bitmap_.ClearAll();
  // Only the state bytes matter: the records are read in runs past the
  // cache (changes the cache holds are seen), so that opening a large
  // table neither walks the cache record by record nor churns it.
  const std::size_t length = data.RecordLength();
  if (count == 0 || length == 0) return;
  const std::uint32_t per_run = static_cast<std::uint32_t>(std::max<std::size_t>(1, (256u << 10) / length));
  std::vector<std::uint8_t> run(std::min<std::size_t>(per_run, count) * length);
  for (std::uint32_t first = 1; first <= count;) {
    const std::uint32_t n = std::min(per_run, count - first + 1);
    if (!data.ReadUnitRun(this, first, n, run.data())) Corrupt();
    for (std::uint32_t i = 0; i < n; ++i) {
      if (run[static_cast<std::size_t>(i) * length] == 0) records_bitmap_.Include(first + i);
    }
    first += n;
  }
}

void TDataCursor::RecordsBitmapChanged() {
  CheckOpen();
  if (IndexOrder()) return;
  TReadGuard guard(*this);
  Run([&] {
    if (at_bof_ && at_eof_) {
      DoSetToBegin();
    } else if (!records_bitmap_.Test(current_record_number_)) {
      std::uint32_t r = current_record_number_;
      std::uint32_t record = 0;
      bool found = records_bitmap_.FindNext(r, 1, record);
      if (!found) {
        DoSetToEnd();
      } else {
        DoSetToBookmarkRecord(record, true);
      }
    }
  });
}

// ---------------------------------------------------------------------------
// Active index

void TDataCursor::ActivateIndex(std::uint8_t slot) {
  TDataTable& table = *table_;
  if (slot == kPhysicalOrder) {
    tree_.reset();
    index_ = TIndexDescriptor{};
    index_name_.clear();
    key_length_ = 0;
    active_index_ = kPhysicalOrder;
  } else {
    TIndexFile& index = table.IndexFile();
    auto tree = std::make_unique<TBTree>(index, slot, locale_);
    index_ = index.Descriptor(slot);
    tree_ = std::move(tree);
    key_length_ = static_cast<std::uint16_t>(index_.KeyLength);
    index_name_ = index_.Name;
    active_index_ = slot;
  }
  current_key_.assign(key_length_, 0);
  current_page_ = 0;
  current_slot_ = 0;
  position_ = 0;
}

TKey TDataCursor::BuildKeyFor(const std::vector<std::uint8_t>& record) const {
  TKey key;
  BuildKeyFor(record, key);
  return key;
}

void TDataCursor::BuildKeyFor(const std::vector<std::uint8_t>& record, TKey& key) const {
  CheckOpen();
  if (!IndexOrder()) {
    key.clear();
    return;
  }
  const TKeyBuilder builder(index_, table_->DataFile().FieldList(), locale_, table_name_);
  key.resize(builder.KeyLength());
  builder.Build(record, key.data());
}

void TDataCursor::SetIndexName(const std::string& name) {
  CheckOpen();
  const std::string wanted = Trimmed(name);
  if (IndexOrder() && platform::SameText1256(wanted, index_name_)) return;
  const int slot = table_->IndexFile().SlotByName(wanted);
  if (slot < 0 || slot == kTextSlot) {
    ErrorArgs args;
    args.IndexName = name;
    args.TableName = table_name_;
    RaiseError(KORALT_INVALIDINDEXNAME, args);
  }
  if (IndexOrder() && slot == active_index_) return;
  TReadGuard guard(*this);
  const bool had_record = !(at_bof_ && at_eof_);
  const bool bof = at_bof_;
  const bool eof = at_eof_;
  const std::vector<std::uint8_t> record = current_record_;
  ActivateIndex(static_cast<std::uint8_t>(slot));
  RangeActive = false;
  RangeStart.clear();
  RangeEnd.clear();
  RebuildFilterState();
  // From here on a restart must look for the record in the new order.
  saved_ = TSaved{};
  if (had_record) {
    saved_.Key = BuildKeyFor(record);
    saved_.Record = static_cast<std::uint32_t>(RecordLinkOf(record));
    saved_.Bof = bof;
    saved_.Eof = eof;
  }
  Run([&] {
    RestoreState(saved_);
    landed_after_ = false;
  });
}

// ---------------------------------------------------------------------------
// The read bracket

TDataCursor::TReadGuard::TReadGuard(TDataCursor& cursor, bool strict)
    : cursor_(cursor), uncaught_(std::uncaught_exceptions()), refreshed_(cursor.BeginRead(strict)) {}

TDataCursor::TReadGuard::~TReadGuard() noexcept(false) {
  if (std::uncaught_exceptions() > uncaught_) {
    cursor_.ReadFailed();
  } else {
    cursor_.EndRead();
  }
}

void TDataCursor::ReadFailed() noexcept {
  // The operation failed: the cursor stands where it stood before it.
  if (read_depth_ == 1) RestorePlace();
  try {
    EndRead();
  } catch (const std::exception&) {
    // The exception already on its way is the one the caller gets.
  }
}

bool TDataCursor::CountersChanged() const { return table_->ChangeCounters() != seen_counters_; }

TDataCursor::TSaved TDataCursor::SaveState() const {
  TSaved saved;
  saved.Key = current_key_;
  saved.Record = IndexOrder() ? current_ref_ : current_record_number_;
  saved.Bof = at_bof_;
  saved.Eof = at_eof_;
  return saved;
}

void TDataCursor::KeepPlace() {
  place_.ActiveIndex = active_index_;
  place_.Page = current_page_;
  place_.Slot = current_slot_;
  place_.Key.assign(current_key_.begin(), current_key_.end());
  place_.Ref = current_ref_;
  place_.Position = position_;
  place_.RecordNumber = current_record_number_;
  place_.Bof = at_bof_;
  place_.Eof = at_eof_;
  place_.LandedAfter = landed_after_;
  place_.RecordKept = false;
  place_.SeenCounters = seen_counters_;
}

// The record is kept only when an operation is about to overwrite it, and
// then by exchanging buffers, so that stepping copies nothing extra.
void TDataCursor::KeepPlaceRecord() {
  if (read_depth_ == 0 || place_.RecordKept) return;
  place_.Record.swap(current_record_);
  current_record_.resize(place_.Record.size());
  place_.RecordKept = true;
}

// Nothing here reads a file, so it cannot fail on the way back. A place
// kept before a refresh came from older counters: they come back with it,
// and the next operation finds the record again by its key.
void TDataCursor::RestorePlace() {
  if (table_ == nullptr) return;
  if (place_.ActiveIndex != active_index_) {
    try {
      ActivateIndex(place_.ActiveIndex);
    } catch (const std::exception&) {
      return;  // the index the cursor stood in is gone; it keeps the new one
    }
  }
  current_page_ = place_.Page;
  current_slot_ = place_.Slot;
  current_key_.assign(place_.Key.begin(), place_.Key.end());
  current_ref_ = place_.Ref;
  position_ = place_.Position;
  current_record_number_ = place_.RecordNumber;
  at_bof_ = place_.Bof;
  at_eof_ = place_.Eof;
  landed_after_ = place_.LandedAfter;
  if (place_.RecordKept) {
    current_record_.swap(place_.Record);
    place_.RecordKept = false;
  }
  seen_counters_ = place_.SeenCounters;
}

bool TDataCursor::BeginRead(bool strict) {
  CheckOpen();
  if (read_depth_++ > 0) return false;
  ++bracket_serial_;
  KeepPlace();
  try {
    previous_reader_ = table_->ReadingCursor();
    table_->SetReadingCursor(this);
    refreshed_in_bracket_ = false;
    landed_after_ = false;
    // In place: the key's buffer serves one bracket after the other.
    saved_.Key.assign(current_key_.begin(), current_key_.end());
    saved_.Record = IndexOrder() ? current_ref_ : current_record_number_;
    saved_.Bof = at_bof_;
    saved_.Eof = at_eof_;
    lock_held_before_ = table_->HoldsReadLock();
    if (exclusive_) {
      if (!position_stale_) return false;
      Resync();
      return true;
    }
    bool changed = false;
    if (strict || table_->Session().StrictChangeDetection) {
      changed = table_->ReadLock();
      // Under the read lock every buffer read is current.
      refreshed_in_bracket_ = true;
    }
    if (changed || CountersChanged() || position_stale_) {
      Resync();
      return true;
    }
    return false;
  } catch (...) {
    RestorePlace();
    EndRead();
    throw;
  }
}

void TDataCursor::EndRead() {
  if (read_depth_ == 0) return;
  if (--read_depth_ > 0) return;
  if (table_ != nullptr && table_->ReadingCursor() == this) table_->SetReadingCursor(previous_reader_);
  if (table_ == nullptr || exclusive_) return;
  if (!lock_held_before_ && table_->HoldsReadLock()) table_->ReadUnlock();
}

// Before the cache reads from a file for this cursor (without strict change
// detection): take the read lock once per bracket and, when the table was
// changed by others, stand again on the remembered record.
bool TDataCursor::RefreshBeforeRead() {
  if (table_ == nullptr || !is_open_ || exclusive_ || read_depth_ == 0 || refreshing_ || bulk_reading_ ||
      refreshed_in_bracket_) {
    return false;
  }
  refreshed_in_bracket_ = true;
  const bool changed = table_->ReadLock();
  if (!changed && !CountersChanged()) return false;
  Resync();
  return true;
}

// Takes the table's current counters and stands again where the bracket
// began, in the table's present state.
void TDataCursor::Resync() {
  TFlagScope scope(refreshing_);
  ++resync_serial_;
  position_stale_ = false;
  for (int attempt = 1;; ++attempt) {
    try {
      seen_counters_ = table_->ChangeCounters();
      RebuildFilterState();
      RestoreState(saved_);
      return;
    } catch (const TRestart&) {
      if (attempt >= kRestartLimit) Corrupt();
    }
  }
}

void TDataCursor::RestoreState(const TSaved& saved) {
  if (saved.Bof) {
    // Also the empty state: the view may hold records by now.
    DoSetToBegin();
  } else if (saved.Eof) {
    DoSetToEnd();
  } else if (IndexOrder()) {
    DoSetToBookmark(saved.Key, true);
    landed_after_ = !last_seek_exact_ && !at_eof_;
  } else {
    DoSetToBookmarkRecord(saved.Record, true);
    landed_after_ = !last_seek_exact_ && !at_eof_;
  }
}

void TDataCursor::Refresh() {
  CheckOpen();
  InReadBracket(true, [&](bool refreshed) {
    if (refreshed) return;
    // Filled in place: a statement that empties its result for every
    // execution reuses the key's bytes.
    saved_.Key.assign(current_key_.begin(), current_key_.end());
    saved_.Record = IndexOrder() ? current_ref_ : current_record_number_;
    saved_.Bof = at_bof_;
    saved_.Eof = at_eof_;
    Resync();
  });
}

// ---------------------------------------------------------------------------
// Bookmarks

std::uint16_t TDataCursor::BookmarkSize() const { return IndexOrder() ? key_length_ : kPhysicalBookmarkSize; }

void TDataCursor::GetBookmark(std::uint8_t* buffer) const {
  CheckOpen();
  if (IndexOrder()) {
    if (current_key_.size() == key_length_) {
      std::memcpy(buffer, current_key_.data(), key_length_);
    } else {
      std::memset(buffer, 0, key_length_);
    }
  } else {
    le::PutU32(buffer, (at_bof_ && at_eof_) ? 0 : current_record_number_);
  }
}

bool TDataCursor::SetToBookmark(const std::uint8_t* bookmark, bool accept_nearest, bool skip_change_check) {
  CheckOpen();
  auto go = [&] {
    return Run([&] {
      if (IndexOrder()) return DoSetToBookmark(TKey(bookmark, bookmark + key_length_), accept_nearest);
      return DoSetToBookmarkRecord(le::U32(bookmark), accept_nearest);
    });
  };
  if (skip_change_check) return go();
  TReadGuard guard(*this);
  return go();
}

void TDataCursor::LoadRecords(const std::uint32_t* records, std::size_t count) {
  CheckOpen();
  if (count == 0) return;
  TReadGuard guard(*this);
  // A table found changed has stood the cursor again; the records are read
  // as the walk reaches them.
  table_->DataFile().LoadUnits(this, records, count);
}

int TDataCursor::CompareBookmarks(const std::uint8_t* a, const std::uint8_t* b) const {
  CheckOpen();
  if (IndexOrder()) {
    int c = tree_->Comparer().Compare(a, b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  std::uint32_t x = le::U32(a), y = le::U32(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

void TDataCursor::SetToCursor(TDataCursor& other) {
  CheckOpen();
  if (!other.IsOpen() || (other.at_bof_ && other.at_eof_)) RaiseTableError(KORALT_RECNOTFOUND, table_name_);
  const std::vector<std::uint8_t> record = other.CurrentRecord();
  const std::uint32_t number = other.IndexOrder() ? other.current_ref_ : other.current_record_number_;
  TReadGuard guard(*this);
  bool exact = Run([&] {
    if (IndexOrder()) {
      DoSetToBookmark(BuildKeyFor(record), true);
    } else {
      DoSetToBookmarkRecord(number, true);
    }
    return last_seek_exact_;
  });
  if (!exact) RaiseTableError(KORALT_RECNOTFOUND, table_name_);
}

// ---------------------------------------------------------------------------
// Read-ahead

std::uint32_t TDataCursor::ReadAheadCount(const TBufferedFile& file, std::uint32_t unit, int direction) {
  if (table_ == nullptr) return 1;
  if (&file == static_cast<const TBufferedFile*>(table_->BlobFile())) {
    // A cursor that reads its records ahead walks a table whose values
    // were mostly stored in the order it reads them (a canned result, a
    // table filled in key order): the blocks that follow a value's first
    // one come with it, up to 64 KB.
    if (read_ahead_ <= 1 || direction == static_cast<int>(ReadDirection::Backward)) return 1;
    const std::uint32_t blocks = table_->BlobFile()->UnitCount();
    const std::uint32_t wanted = std::max<std::uint32_t>(1, 65536U / std::max<std::uint32_t>(1, file.UnitSize()));
    return unit <= blocks ? std::min(wanted, blocks - unit + 1) : 1;
  }
  if (&file != static_cast<const TBufferedFile*>(&table_->DataFile())) return 1;
  const bool forward = direction != static_cast<int>(ReadDirection::Backward);
  const std::uint32_t units = table_->DataFile().PhysicalRecordCount();
  if (bulk_reading_) return forward ? (unit <= units ? units - unit + 1 : 1) : unit;
  if (read_ahead_ <= 1) return 1;
  std::uint32_t count = 1;
  if (IndexOrder()) {
    // Consecutive record numbers among the following (or preceding)
    // entries of the current leaf page; only a page already cached is
    // looked at, so that counting never reads.
    TIndexFile& index = table_->IndexFile();
    if (current_page_ <= 0 || !index.IsCached(static_cast<std::uint32_t>(current_page_))) return 1;
    TPageRef page = index.GetPage(static_cast<std::uint32_t>(current_page_), active_index_);
    if (!page || !page->IsLeaf() || current_slot_ == 0 || current_slot_ > page->EntryCount()) return 1;
    std::uint32_t i = current_slot_ - 1;
    if (static_cast<std::uint32_t>(page->RefAt(i)) != unit) return 1;
    while (count < read_ahead_) {
      if (forward) {
        if (i + 1 >= page->EntryCount()) break;
        ++i;
        if (static_cast<std::uint32_t>(page->RefAt(i)) != unit + count) break;
      } else {
        if (i == 0 || unit <= count) break;
        --i;
        if (static_cast<std::uint32_t>(page->RefAt(i)) != unit - count) break;
      }
      ++count;
    }
  } else {
    // Consecutive records of the set, stopping at the first gap.
    while (count < read_ahead_) {
      std::uint32_t next = forward ? unit + count : unit - count;
      if (next == 0 || next > units || !records_bitmap_.Test(next)) break;
      ++count;
    }
  }
  return count;
}

}  // namespace koralt
