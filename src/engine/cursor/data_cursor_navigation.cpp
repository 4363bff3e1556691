// Positioning and stepping of a cursor, in index order over the leaf pages
// of the active index and in physical order over its records bitmap, and
// the record numbers and counts that come from the index's subtree counts.

#include <algorithm>
#include <cstring>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/error_codes.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"

namespace koralt {

// ---------------------------------------------------------------------------
// Primitives: they change the position only; callers read the record.

void TDataCursor::SetEmpty() {
  at_bof_ = at_eof_ = true;
  position_ = 0;
  current_page_ = 0;
  current_slot_ = 0;
  current_ref_ = 0;
  leaves_crossed_ = 0;
  current_record_number_ = 0;
  current_key_.assign(key_length_, 0);
  KeepPlaceRecord();
  std::fill(current_record_.begin(), current_record_.end(), 0);
}

// A leaf page of the active index. Pages the cache does not hold are read
// only after the cursor made sure its table is current.
TPageRef TDataCursor::LeafPage(std::int32_t number) {
  TIndexFile& index = table_->IndexFile();
  if (number <= 0 || static_cast<std::uint32_t>(number) > index.PageCount()) {
    if (RefreshBeforeRead()) throw TRestart{};
    Corrupt();
  }
  // A cursor that would not refresh now (exclusive, or its bracket already
  // current: see RefreshBeforeRead) does not ask the cache first; the page
  // is fetched either way.
  const bool may_refresh =
      !exclusive_ && read_depth_ != 0 && !refreshing_ && !bulk_reading_ && !refreshed_in_bracket_;
  if (may_refresh && !index.IsCached(static_cast<std::uint32_t>(number)) && RefreshBeforeRead()) throw TRestart{};
  TPageRef page = index.GetPage(static_cast<std::uint32_t>(number), active_index_);
  if (!page) throw TRestart{};
  if (!page->IsLeaf() || page->EntryCount() == 0) Corrupt();
  if (page->Type() == PageType::LeafRoot && (page->Next() != 0 || page->Prior() != 0)) Corrupt();
  return page;
}

void TDataCursor::LoadEntry(const TPage& page) {
  if (current_slot_ == 0 || current_slot_ > page.EntryCount()) Corrupt();
  auto key = page.KeySpan(current_slot_ - 1);
  current_key_.assign(key.begin(), key.end());
  std::int32_t ref = page.RefAt(current_slot_ - 1);
  if (ref <= 0) Corrupt();
  current_ref_ = static_cast<std::uint32_t>(ref);
}

// The page must still hold the entry the cursor stands on; when it does not,
// the table changed without the cursor noticing and it must find its entry
// again.
void TDataCursor::CheckStillCurrent(const TPage& page) {
  if (current_slot_ == 0 || current_slot_ > page.EntryCount() || current_key_.size() != key_length_ ||
      std::memcmp(page.KeyAt(current_slot_ - 1), current_key_.data(), key_length_) != 0) {
    throw TRestart{};
  }
}

void TDataCursor::StandOnPath(const TTreePath& path, std::int64_t position) {
  if (path.empty()) Corrupt();
  TPageRef page = LeafPage(path.back().Page);
  current_page_ = path.back().Page;
  current_slot_ = path.back().Index + 1;
  leaves_crossed_ = 0;
  LoadEntry(*page);
  position_ = tree_->HasCounts() ? position : 0;
}

bool TDataCursor::SeekKey(const TKey& key, bool& exact) {
  exact = false;
  TFindResult found = tree_->Find(key, FindMode::FirstGreaterOrEqual);
  if (!found.Found) return false;
  StandOnPath(found.Path, found.Position);
  exact = found.Equal;
  return true;
}

bool TDataCursor::RecordInUse(std::uint32_t record) {
  TDataFile& data = table_->DataFile();
  if (record == 0 || record > data.PhysicalRecordCount()) return false;
  TRecord* buffer = data.GetRecord(this, record, true);
  if (buffer == nullptr) throw TRestart{};
  const bool in_use = buffer->State() == 0;
  data.ReleaseBuffer(buffer);
  return in_use;
}

bool TDataCursor::PhysicalMove(std::uint32_t from, bool forward) {
  // Under a filter the view (a subset of the records bitmap) is walked.
  TRecordsBitmap& set = Filtered && view_bitmap_ != nullptr ? *view_bitmap_ : records_bitmap_;
  // Every pass either ends or clears a bit, so the set's size bounds the
  // walk (its size, not its set bits: counting those would cost a pass
  // over the whole bitmap on every move).
  const std::uint32_t limit = set.Count() + 1;
  std::uint32_t at = from;
  for (std::uint32_t pass = 0; pass < limit; ++pass) {
    std::uint32_t record = 0;
    std::uint32_t passed = 0;
    const bool found = forward ? set.FindNext(at, 1, record) : set.FindPrior(at, 1, record, passed);
    if (!found) return false;
    if (RecordInUse(record)) {
      current_record_number_ = record;
      return true;
    }
    records_bitmap_.Exclude(record);
    if (&set != &records_bitmap_ && set.Test(record)) {
      set.Exclude(record);
      --FilteredCount;
    }
    at = record;
  }
  Corrupt();
}

bool TDataCursor::GoFirst() {
  if (!IndexOrder()) return PhysicalMove(0, true);
  if (HasKeyList()) {
    if (KeyList.empty()) return false;
    bool exact = false;
    if (!SeekKey(KeyList.front(), exact) || !exact) throw TRestart{};
    return true;
  }
  if (RangeActive) {
    if (RangeFirstPosition <= 0) return false;
    TFindResult found = tree_->Find(RangeStart, FindMode::FirstGreaterOrEqual);
    if (!found.Found) return false;
    StandOnPath(found.Path, found.Position);
    if (tree_->Comparer().Compare(current_key_.data(), RangeEnd.data()) > 0) return false;
  } else {
    if (!tree_->First(end_path_)) return false;
    StandOnPath(end_path_, 1);
  }
  if (Filtered && !PassesFilter(current_ref_)) return Step(true);
  return true;
}

bool TDataCursor::GoLast() {
  if (!IndexOrder()) return PhysicalMove(records_bitmap_.Count() + 1, false);
  if (HasKeyList()) {
    if (KeyList.empty()) return false;
    bool exact = false;
    if (!SeekKey(KeyList.back(), exact) || !exact) throw TRestart{};
    return true;
  }
  if (RangeActive) {
    if (RangeFirstPosition <= 0) return false;
    TFindResult found = tree_->Find(RangeEnd, FindMode::LastLessOrEqual);
    if (!found.Found) return false;
    StandOnPath(found.Path, found.Position);
    if (tree_->Comparer().Compare(current_key_.data(), RangeStart.data()) < 0) return false;
  } else {
    TTreePath path;
    if (!tree_->Last(path)) return false;
    StandOnPath(path, tree_->HasCounts() ? tree_->PositionOf(path) : 0);
  }
  if (Filtered && !PassesFilter(current_ref_)) return Step(false);
  return true;
}

// One entry along the leaf level (entries the filter rejects do not count
// as a step). When the view ends, the cursor stays where it was.
bool TDataCursor::Step(bool forward) {
  if (!IndexOrder()) return PhysicalMove(current_record_number_, forward);
  if (HasKeyList()) return KeyListStep(forward);
  TPageRef page = LeafPage(current_page_);
  CheckStillCurrent(*page);
  const std::int32_t start_page = current_page_;
  const std::uint32_t start_slot = current_slot_;
  const std::int64_t start_position = position_;
  const std::uint32_t start_crossed = leaves_crossed_;
  const bool start_crossing_forward = crossing_forward_;
  // The key only needs restoring when the walk ends off the view.
  auto stay = [&] {
    current_page_ = start_page;
    current_slot_ = start_slot;
    position_ = start_position;
    leaves_crossed_ = start_crossed;
    crossing_forward_ = start_crossing_forward;
    TPageRef back = LeafPage(current_page_);
    LoadEntry(*back);
    return false;
  };
  std::int64_t skipped = 0;
  std::int64_t limit = -1;
  for (;;) {
    if (forward ? current_slot_ < page->EntryCount() : current_slot_ > 1) {
      current_slot_ = forward ? current_slot_ + 1 : current_slot_ - 1;
    } else {
      const std::int32_t sibling = forward ? page->Next() : page->Prior();
      if (sibling == 0) return stay();
      TPageRef neighbour = LeafPage(sibling);
      const std::int32_t back_link = forward ? neighbour->Prior() : neighbour->Next();
      if (neighbour->Type() != PageType::Leaf || back_link != current_page_) Corrupt();
      // Two leaves can name each other consistently and still form a circle
      // that the back link cannot show; the page count bounds the walk.
      if (crossing_forward_ != forward) {
        crossing_forward_ = forward;
        leaves_crossed_ = 0;
      }
      if (++leaves_crossed_ >= table_->IndexFile().PageCount()) Corrupt();
      page = std::move(neighbour);
      current_page_ = sibling;
      current_slot_ = forward ? 1 : page->EntryCount();
    }
    if (tree_->HasCounts()) position_ += forward ? 1 : -1;
    if (Filtered && !RangeActive) {
      // An entry the filter leaves out is passed by its record number
      // alone: its key is not copied.
      if (current_slot_ == 0 || current_slot_ > page->EntryCount()) Corrupt();
      const std::int32_t ref = page->RefAt(current_slot_ - 1);
      if (ref <= 0) Corrupt();
      if (!PassesFilter(static_cast<std::uint32_t>(ref))) {
        if (limit < 0) limit = tree_->EntryCount();
        if (++skipped > limit) Corrupt();
        continue;
      }
    }
    LoadEntry(*page);
    if (RangeActive) {
      int order = tree_->Comparer().Compare(current_key_.data(), (forward ? RangeEnd : RangeStart).data());
      if (forward ? order > 0 : order < 0) return stay();
    }
    if (!Filtered || PassesFilter(current_ref_)) return true;
    // A walk past more entries than the index holds runs in a circle.
    if (limit < 0) limit = tree_->EntryCount();
    if (++skipped > limit) Corrupt();
  }
}

bool TDataCursor::CopyRecordInSlot(std::uint32_t number, bool read_ahead, ReadDirection direction) {
  TDataFile& data = table_->DataFile();
  TRecord* record = data.GetRecord(this, number, read_ahead, direction);
  if (record == nullptr) throw TRestart{};
  const bool in_use = record->State() == 0;
  if (in_use) {
    KeepPlaceRecord();
    std::memcpy(current_record_.data(), record->Data(), std::min<std::size_t>(current_record_.size(), record->Size()));
  }
  data.ReleaseBuffer(record);
  return in_use;
}

// Reads the record at the position (the kept place at either end) into
// CurrentRecord; the empty state clears it.
void TDataCursor::ReadCurrentRecord(ReadDirection direction, bool read_ahead) {
  if (at_bof_ && at_eof_) {
    KeepPlaceRecord();
    std::fill(current_record_.begin(), current_record_.end(), 0);
    return;
  }
  const std::uint32_t number = IndexOrder() ? current_ref_ : current_record_number_;
  TDataFile& data = table_->DataFile();
  if (number == 0 || number > data.PhysicalRecordCount()) {
    if (RefreshBeforeRead()) throw TRestart{};
    Corrupt();
  }
  if (read_ahead && direction == ReadDirection::Forward && ReadCurrentFromRun(number)) return;
  if (!CopyRecordInSlot(number, read_ahead, direction)) {
    // An index entry that names a free record: either the table changed
    // underneath (stand again and retry) or the index is damaged.
    if (RefreshBeforeRead()) throw TRestart{};
    Corrupt();
  }
}

bool TDataCursor::ReadCurrentFromRun(std::uint32_t number) {
  if (read_ahead_ <= 1 || bulk_reading_) return false;
  if (!exclusive_ && (read_depth_ == 0 || !table_->HoldsReadLock())) return false;
  TDataFile& data = table_->DataFile();
  TRecordRun& run = record_run_;
  if (run.Count != 0 && (run.Writes != data.WriteCount() || (!exclusive_ && run.Bracket != bracket_serial_))) {
    run.Count = 0;
  }
  // A record the cache holds may be changed there and not yet written.
  if (data.IsCached(number)) return false;
  const std::size_t unit = data.UnitSize();
  if (run.Count == 0 || number < run.First || number - run.First >= run.Count) {
    run.Count = 0;
    const std::uint32_t count =
        std::min(ReadAheadCount(data, number, static_cast<int>(ReadDirection::Forward)),
                 data.PhysicalRecordCount() - number + 1);
    // A record on its own is read (and kept) by the cache as before.
    if (count <= 1) return false;
    if (run.Bytes.size() < count * unit) run.Bytes.resize(count * unit);
    if (!data.ReadUnitRun(this, number, count, run.Bytes.data())) throw TRestart{};
    run.First = number;
    run.Count = count;
    run.Writes = data.WriteCount();
    run.Bracket = bracket_serial_;
  }
  const std::uint8_t* image = run.Bytes.data() + static_cast<std::size_t>(number - run.First) * unit;
  // A record not in use is for the ordinary way to judge.
  if (image[0] != 0) return false;
  KeepPlaceRecord();
  std::memcpy(current_record_.data(), image, std::min(current_record_.size(), unit));
  return true;
}

std::uint16_t TDataCursor::StateCode() const {
  if (at_bof_ && at_eof_) return KORALT_NOCURRREC;
  if (at_bof_) return KORALT_BOF;
  if (at_eof_) return KORALT_EOF;
  return 0;
}

std::uint16_t TDataCursor::Result(std::uint16_t code, std::uint8_t* buffer) const {
  if (buffer != nullptr) {
    if (code == 0) {
      std::memcpy(buffer, current_record_.data(), current_record_.size());
    } else {
      std::memset(buffer, 0, record_size_);
    }
  }
  return code;
}

// ---------------------------------------------------------------------------
// Operations without the bracket

void TDataCursor::DoSetToBegin() {
  if (!GoFirst()) {
    SetEmpty();
    return;
  }
  at_bof_ = true;
  at_eof_ = false;
  ReadCurrentRecord(ReadDirection::Forward, true);
}

void TDataCursor::DoSetToEnd() {
  if (!GoLast()) {
    SetEmpty();
    return;
  }
  at_bof_ = false;
  at_eof_ = true;
  ReadCurrentRecord(ReadDirection::Backward, true);
}

bool TDataCursor::DoSetToBookmark(const TKey& key, bool accept_nearest) {
  bool exact = false;
  bool on_entry = false;
  if (RangeActive && tree_->Comparer().Compare(key.data(), RangeStart.data()) < 0) {
    on_entry = GoFirst();
  } else {
    on_entry = SeekKey(key, exact);
    if (on_entry && RangeActive && tree_->Comparer().Compare(current_key_.data(), RangeEnd.data()) > 0) {
      on_entry = false;
    }
    if (on_entry && Filtered && !PassesFilter(current_ref_)) {
      exact = false;
      on_entry = Step(true);
    }
  }
  return FinishSeek(on_entry, exact, accept_nearest);
}

bool TDataCursor::DoSetToBookmarkRecord(std::uint32_t record, bool accept_nearest) {
  bool exact = false;
  bool on_record = false;
  if (options_.PlacedByNumber) {
    // The slot itself says whether it holds a record: the bitmap, set
    // wholesale at the open, is not told of the records other cursors add
    // since, at the end or in slots this one freed.
    if (RecordInUse(record)) {
      if (record > records_bitmap_.Count()) records_bitmap_.SetCount(table_->DataFile().PhysicalRecordCount());
      records_bitmap_.Include(record);
      current_record_number_ = record;
      exact = on_record = true;
    }
  } else if (records_bitmap_.Test(record)) {
    if (RecordInUse(record)) {
      current_record_number_ = record;
      exact = on_record = true;
    } else {
      records_bitmap_.Exclude(record);
    }
  }
  if (!on_record) on_record = PhysicalMove(record, true);
  return FinishSeek(on_record, exact, accept_nearest);
}

// After a bookmark search: on the entry found, or, with nothing at or after
// the bookmark, at the end of the view.
bool TDataCursor::FinishSeek(bool found, bool exact, bool accept_nearest) {
  last_seek_exact_ = false;
  if (!found) {
    if (!GoLast()) {
      SetEmpty();
      return false;
    }
    at_bof_ = false;
    at_eof_ = true;
  } else {
    at_bof_ = at_eof_ = false;
    last_seek_exact_ = exact;
  }
  ReadCurrentRecord();
  return accept_nearest || last_seek_exact_;
}

// Without read, a step that lands on a record leaves CurrentRecord as it
// was: the caller wants only where the record is.
std::uint16_t TDataCursor::DoStep(bool forward, std::uint8_t* buffer, bool read) {
  const ReadDirection direction = forward ? ReadDirection::Forward : ReadDirection::Backward;
  if (forward && landed_after_ && !at_bof_ && !at_eof_) {
    // The record the cursor stood on is gone and it already stands on the
    // one that followed: that is the next record.
    landed_after_ = false;
    if (read) ReadCurrentRecord(direction);
    return Result(0, buffer);
  }
  landed_after_ = false;
  bool moved = false;
  if (forward && at_bof_) {
    moved = GoFirst();
  } else if (!forward && at_eof_) {
    moved = GoLast();
  } else if (!(at_bof_ && at_eof_)) {
    moved = Step(forward);
    if (!moved) {
      // Off the view: keep the entry at the end as the place to step from.
      at_bof_ = !forward;
      at_eof_ = forward;
      ReadCurrentRecord(direction);
      return Result(forward ? KORALT_EOF : KORALT_BOF, buffer);
    }
  }
  if (!moved) {
    SetEmpty();
    return Result(forward ? KORALT_EOF : KORALT_BOF, buffer);
  }
  at_bof_ = at_eof_ = false;
  if (read) ReadCurrentRecord(direction, true);
  return Result(0, buffer);
}

bool TDataCursor::DoSetToRecNo(std::uint32_t n) {
  if (!IndexOrder()) {
    position_ = 0;
    if (n == 0) {
      DoSetToBegin();
      return false;
    }
    std::uint32_t record = 0;
    const TRecordsBitmap& set = Filtered && view_bitmap_ != nullptr ? *view_bitmap_ : records_bitmap_;
    if (set.FindNext(0, n, record) && RecordInUse(record)) {
      current_record_number_ = record;
      at_bof_ = at_eof_ = false;
      ReadCurrentRecord();
      return true;
    }
    DoSetToEnd();
    return false;
  }
  if (n == 0) {
    DoSetToBegin();
    return false;
  }
  const std::int64_t first = FirstPosition();
  const std::int64_t target = first + static_cast<std::int64_t>(n) - 1;
  TFindResult found;
  if (first > 0 && (!RangeActive || target <= RangeLastPosition)) found = tree_->FindByPosition(target);
  if (!found.Found) {
    DoSetToEnd();
    return false;
  }
  StandOnPath(found.Path, found.Position);
  at_bof_ = at_eof_ = false;
  if (Filtered && !PassesFilter(current_ref_)) {
    // The entry at that position is outside the view: stand on the next
    // record of the view (or the one before when none follows) and say
    // that the number was not reached.
    if (!Step(true) && !Step(false)) {
      SetEmpty();
      return false;
    }
    ReadCurrentRecord();
    return false;
  }
  ReadCurrentRecord();
  if (!tree_->HasCounts()) return true;
  return position_ - first + 1 == static_cast<std::int64_t>(n);
}

// Locking for editing: the record must still be the one the caller read
// (same RecordHash) once it is locked.
void TDataCursor::LockForEdit(const std::uint8_t* buffer) {
  TDataTable& table = *table_;
  const std::uint32_t number = IndexOrder() ? current_ref_ : current_record_number_;
  auto changed_since_read = [&] {
    if (exclusive_ || buffer == nullptr) return false;
    return std::memcmp(current_record_.data() + kRecordHashOffset, buffer + kRecordHashOffset, 16) != 0;
  };
  auto raise_changed = [&] { RaiseTableError(KORALT_KEYORRECDELETED, table_name_); };
  if (table.Session().LockProtocol == TLockProtocol::lpPessimistic && edit_locked_record_ == number) {
    // Already editing this record: read it again under the lock it holds.
    ReadCurrentRecord();
    if (changed_since_read()) raise_changed();
  } else if (table.Session().LockProtocol == TLockProtocol::lpPessimistic) {
    const bool changed = table.LockRecord(number);
    try {
      if (changed) {
        // The lock found the table changed: find the record again first.
        saved_ = SaveState();
        Resync();
        if (landed_after_ || StateCode() != 0) raise_changed();
      }
      ReadCurrentRecord();
      if (changed_since_read()) raise_changed();
    } catch (...) {
      try {
        table.UnlockRecord(number);
      } catch (const std::exception&) {
        // The first failure is the one to report.
      }
      throw;
    }
    // A lock the cursor held on another record ends with the new edit.
    if (edit_locked_record_ != 0 && edit_locked_record_ != number) ReleaseEditLock();
    edit_locked_record_ = number;
  } else {
    ReadCurrentRecord();
    if (changed_since_read()) raise_changed();
  }
  old_record_ = current_record_;
}

// ---------------------------------------------------------------------------
// Public navigation

void TDataCursor::SetToBegin() {
  CheckOpen();
  begin_mark_.Valid = false;
  const TBeginMark first = first_mark_;
  first_mark_.Valid = false;
  InReadBracket(false, [&](bool refreshed) {
    if (first.Valid && !refreshed && bracket_serial_ == first.Bracket + 1 && resync_serial_ == first.Resync &&
        !at_bof_ && !at_eof_ && !landed_after_ && active_index_ == first.Index && current_ref_ == first.Ref &&
        current_record_number_ == first.RecordNumber && table_->ChangeCounters() == first.Counters) {
      // Still on the first record, as GetNextRecord took it from the last
      // SetToBegin: before it again, as read then.
      at_bof_ = true;
    } else if (!refreshed || !saved_.Bof) {
      // A bracket that began at the beginning and found the table changed
      // has stood again at the beginning already.
      Run([&] { DoSetToBegin(); });
    }
    if (at_bof_ && !at_eof_ && !landed_after_) {
      begin_mark_ = TBeginMark{true, bracket_serial_, resync_serial_, table_->ChangeCounters(),
                               active_index_, current_ref_, current_record_number_};
    }
  });
}

void TDataCursor::SetToEnd() {
  CheckOpen();
  TReadGuard guard(*this);
  Run([&] { DoSetToEnd(); });
}

std::uint16_t TDataCursor::GetNextRecord(std::uint8_t* buffer) {
  CheckOpen();
  const TBeginMark mark = begin_mark_;
  begin_mark_.Valid = false;
  first_mark_.Valid = false;
  return InReadBracket(false, [&](bool refreshed) -> std::uint16_t {
    // Right after SetToBegin (no bracket between, nothing changed, the
    // cursor where it was left) the first record is the one it stands on
    // and read.
    if (mark.Valid && !refreshed && bracket_serial_ == mark.Bracket + 1 && resync_serial_ == mark.Resync &&
        at_bof_ && !at_eof_ && !landed_after_ && active_index_ == mark.Index && current_ref_ == mark.Ref &&
        current_record_number_ == mark.RecordNumber && table_->ChangeCounters() == mark.Counters) {
      at_bof_ = false;
      first_mark_ = mark;
      first_mark_.Bracket = bracket_serial_;
      return Result(0, buffer);
    }
    return Run([&] { return DoStep(true, buffer); });
  });
}

std::uint16_t TDataCursor::GetPriorRecord(std::uint8_t* buffer) {
  CheckOpen();
  TReadGuard guard(*this);
  return Run([&] { return DoStep(false, buffer); });
}

std::uint16_t TDataCursor::GetCurRecord(std::uint8_t* buffer, bool lock) {
  CheckOpen();
  TReadGuard guard(*this);
  return Run([&]() -> std::uint16_t {
    const std::uint16_t code = StateCode();
    if (code != 0) return Result(code, buffer);
    if (lock) {
      LockForEdit(buffer);
    } else {
      ReadCurrentRecord();
    }
    return Result(0, buffer);
  });
}

bool TDataCursor::SetToRecNo(std::uint32_t n) {
  CheckOpen();
  TReadGuard guard(*this);
  return Run([&] { return DoSetToRecNo(n); });
}

std::int64_t TDataCursor::FirstPosition() const { return RangeActive ? RangeFirstPosition : 1; }

std::int64_t TDataCursor::LastPosition() const {
  if (RangeActive) return RangeLastPosition;
  return table_ == nullptr ? 0 : table_->DataFile().RecordsInUse();
}

std::uint32_t TDataCursor::GetRecNo() {
  CheckOpen();
  TReadGuard guard(*this);
  if (!IndexOrder() || position_ <= 0 || (at_bof_ && at_eof_)) return 0;
  const std::int64_t first = FirstPosition();
  if (first <= 0 || position_ < first) return 0;
  return static_cast<std::uint32_t>(position_ - first + 1);
}

std::uint32_t TDataCursor::GetRecordCount() {
  CheckOpen();
  TReadGuard guard(*this);
  if (Filtered) return FilteredCount;
  if (!IndexOrder()) return records_bitmap_.CountSet();
  const std::int64_t first = FirstPosition();
  const std::int64_t last = LastPosition();
  if (first <= 0 || last <= 0 || last < first) return 0;
  return static_cast<std::uint32_t>(last - first + 1);
}

std::vector<std::uint32_t> TDataCursor::ViewRecordNumbers() {
  CheckOpen();
  TReadGuard guard(*this);
  std::vector<std::uint32_t> numbers;
  Run([&] {
    numbers.clear();
    if (!IndexOrder() || HasKeyList()) {
      for (bool on = GoFirst(); on; on = Step(true)) numbers.push_back(CurrentPhysical());
    } else if (GoFirst()) {
      numbers.push_back(current_ref_);
      FollowingEntries(numbers);
    }
  });
  Run([&] { DoSetToBegin(); });
  return numbers;
}

// The rest of the view after the entry the cursor stands on, in index
// order: the entries Step would stand on one after the other, taken leaf by
// leaf without fetching the leaf and copying the key again for each. The
// cursor does not move.
void TDataCursor::FollowingEntries(std::vector<std::uint32_t>& numbers) {
  TPageRef page = LeafPage(current_page_);
  CheckStillCurrent(*page);
  const TKeyComparer& comparer = tree_->Comparer();
  const std::uint32_t page_count = table_->IndexFile().PageCount();
  std::int32_t number = current_page_;
  std::uint32_t next = current_slot_;  // 0-based: the entry after the one stood on
  std::uint32_t crossed = 0;
  for (;;) {
    const std::uint32_t count = page->EntryCount();
    for (std::uint32_t i = next; i < count; ++i) {
      if (RangeActive && comparer.Compare(page->KeyAt(i), RangeEnd.data()) > 0) return;
      const std::int32_t ref = page->RefAt(i);
      if (ref <= 0) Corrupt();
      if (Filtered && !PassesFilter(static_cast<std::uint32_t>(ref))) continue;
      numbers.push_back(static_cast<std::uint32_t>(ref));
    }
    const std::int32_t sibling = page->Next();
    if (sibling == 0) return;
    TPageRef neighbour = LeafPage(sibling);
    if (neighbour->Type() != PageType::Leaf || neighbour->Prior() != number) Corrupt();
    // Two leaves can name each other consistently and still form a circle
    // that the back link cannot show; the page count bounds the walk.
    if (++crossed >= page_count) Corrupt();
    page = std::move(neighbour);
    number = sibling;
    next = 0;
  }
}

bool TDataCursor::ViewOrderOf(std::span<const std::uint32_t> records,
                              const std::function<std::span<const std::uint8_t>(std::size_t)>& image,
                              std::vector<std::size_t>& order) {
  CheckOpen();
  TReadGuard guard(*this);
  order.clear();
  // The view is the filters' combined bitmap: the same records exactly
  // when as many are set and each of these is.
  if (!Filtered || view_bitmap_ == nullptr || FilteredCount != records.size()) return false;
  std::uint32_t previous = 0;
  for (std::uint32_t record : records) {
    if (record <= previous || !view_bitmap_->Test(record)) return false;
    previous = record;
  }
  order.resize(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // In physical order the view goes up the record numbers.
  if (!IndexOrder() || records.size() < 2) return true;
  const TKeyBuilder builder(index_, table_->DataFile().FieldList(), locale_, table_name_);
  const std::size_t length = builder.KeyLength();
  std::vector<std::uint8_t> keys(records.size() * length);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::span<const std::uint8_t> bytes = image(i);
    if (bytes.size() < record_size_) {
      order.clear();
      return false;
    }
    builder.Build(bytes, keys.data() + i * length);
  }
  const TKeyComparer& comparer = tree_->Comparer();
  const auto key = [&](std::size_t i) { return keys.data() + i * length; };
  // Keys that grow with the record numbers (records added in key order)
  // need no sorting.
  bool ascending = true;
  for (std::size_t i = 1; i < records.size() && ascending; ++i) ascending = comparer.Compare(key(i - 1), key(i)) < 0;
  if (ascending) return true;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return comparer.Compare(key(a), key(b)) < 0; });
  // Equal keys would leave the order to the index's own entries.
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (comparer.Compare(key(order[i - 1]), key(order[i])) == 0) {
      order.clear();
      return false;
    }
  }
  return true;
}

std::uint32_t TDataCursor::GetPhysicalRecordNumber() {
  CheckOpen();
  TReadGuard guard(*this);
  if (at_bof_ && at_eof_) return 0;
  return IndexOrder() ? current_ref_ : current_record_number_;
}

std::uint32_t TDataCursor::NextRecordNumber() {
  CheckOpen();
  TReadGuard guard(*this);
  return Run([&]() -> std::uint32_t {
    if (DoStep(true, nullptr, false) != 0) return 0;
    return IndexOrder() ? current_ref_ : current_record_number_;
  });
}

}  // namespace koralt
