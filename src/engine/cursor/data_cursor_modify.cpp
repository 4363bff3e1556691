// Appending, changing and deleting records through a cursor.
//
// Every change runs in the write bracket: the table write lock is held from
// the first check to the write-back, so that no other process sees the
// files half changed and no other process changes them meanwhile. Inside
// the bracket a change goes through three stages:
//
//  1. Checks that change nothing: the cursor's rights, the current record
//     and whether others changed it since it was read (RecordID and
//     RecordHash), the record lock, constraints, unique keys, the table's
//     size limits and the BLOB handles of the record buffer. A failure here
//     leaves every file, counter and free list exactly as it was.
//  2. Changes, in an order that never lets a key point at an unwritten
//     record: BLOB values are stored as new chains, the RecordHash is taken
//     over the image as it will be stored, the record slot is taken, keys
//     are changed (only those that differ, on modify), the text index
//     follows, the image is written, and only then are replaced BLOB
//     chains freed. Each step records its inverse; when a later step fails
//     the inverses run in reverse order, so the table holds neither dangling
//     keys nor orphaned chains.
//  3. Write-back: a shared cursor outside a transaction writes the changed
//     buffers and headers at once; an exclusive cursor, and any cursor in a
//     transaction, leaves them in the cache for the close or the commit.

#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "platform/collation.h"
#include "platform/error_codes.h"
#include "storage/errors.h"
#include "storage/records/record_defaults.h"
#include "storage/records/record_values.h"

namespace koralt {

// The inverses of the steps a change has made so far. Key changes, the
// common steps, are kept as data; anything else as a function.
class TDataCursor::TChangeUndo {
public:
  // The list of steps of the last change is kept for the next one on this
  // thread, so that a run of changes allocates it once.
  TChangeUndo() {
    steps_.swap(Spare());
    if (steps_.capacity() < 8) steps_.reserve(8);
  }
  ~TChangeUndo() {
    steps_.clear();
    if (Spare().capacity() < steps_.capacity()) steps_.swap(Spare());
  }
  TChangeUndo(const TChangeUndo&) = delete;
  TChangeUndo& operator=(const TChangeUndo&) = delete;
  void Push(std::function<void()> inverse) {
    steps_.push_back({nullptr, {}, 0, false, std::move(inverse)});
    Changed = true;
  }
  // Records the inverse of inserting `key` before the insert (a split that
  // fails half-way may have placed the entry already) and returns the key
  // to insert.
  const TKey& Inserting(TBTree& tree, TKey key, std::uint32_t record) {
    steps_.push_back({&tree, std::move(key), record, true, {}});
    Changed = true;
    return steps_.back().Key;
  }
  void Deleted(TBTree& tree, TKey key, std::uint32_t record) {
    steps_.push_back({&tree, std::move(key), record, false, {}});
    Changed = true;
  }
  // The change is complete: nothing is to be undone any more. The buffers
  // of its keys serve the keys of the next change (TakeKey).
  void Commit() {
    std::vector<TKey>& keys = SpareKeys();
    for (TStep& step : steps_) {
      if (keys.size() < kSpareKeys && step.Key.capacity() != 0) keys.push_back(std::move(step.Key));
    }
    steps_.clear();
  }
  // A key of `length` bytes in a buffer an earlier change gave back, so
  // that a run of deletes allocates none for its keys.
  static TKey TakeKey(std::size_t length) {
    std::vector<TKey>& keys = SpareKeys();
    if (keys.empty()) return TKey(length);
    TKey key = std::move(keys.back());
    keys.pop_back();
    key.resize(length);
    return key;
  }
  // Undoes as much as can be undone; a failing inverse does not stop the
  // ones before it.
  void Run() noexcept {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      try {
        if (it->Tree == nullptr) {
          it->Inverse();
        } else if (it->Inserted) {
          RemoveEntry(*it->Tree, it->Key, it->Record);
        } else {
          it->Tree->Insert(it->Key, static_cast<std::int32_t>(it->Record));
        }
      } catch (...) {
        // The original failure is the one the caller learns of.
      }
    }
    steps_.clear();
  }
  // Something reached the cache, so the failure path writes back too.
  bool Changed = false;

private:
  struct TStep {
    TBTree* Tree;
    TKey Key;
    std::uint32_t Record;
    bool Inserted;
    std::function<void()> Inverse;
  };
  static std::vector<TStep>& Spare() {
    thread_local std::vector<TStep> spare;
    return spare;
  }
  static constexpr std::size_t kSpareKeys = 16;
  static std::vector<TKey>& SpareKeys() {
    thread_local std::vector<TKey> spare;
    return spare;
  }
  // Removes the entry of `key` only when it names `record`: the inverse of
  // an insert that may have failed before it placed anything, in an index
  // that may hold the same key for another record.
  static void RemoveEntry(TBTree& tree, const TKey& key, std::uint32_t record) {
    TFindResult found = tree.Find(key, FindMode::Exact);
    if (!found.Found || static_cast<std::uint32_t>(tree.EntryAt(found.Path).Record) != record) return;
    tree.Delete(key);
  }
  std::vector<TStep> steps_;
};

namespace {

using TImage = std::vector<std::uint8_t>;

bool SameKey(const TKey& a, const TKey& b) { return a == b; }

// Whether every byte a key of `index` is built from is the same in both
// images: each key field's null flag and value and, for an index that is
// not unique, the RecordID that ends its keys. False whenever a field
// cannot be placed, so that the keys are then built and compared.
bool SameKeySource(const TIndexDescriptor& index, const TFieldList& fields, const TImage& a, const TImage& b) {
  if (a.size() != b.size() || a.size() < kRecordHeaderSize) return false;
  if (!index.Unique && std::memcmp(a.data() + kRecordIdOffset, b.data() + kRecordIdOffset, 4) != 0) return false;
  const std::size_t count = std::min<std::size_t>(index.FieldCount, index.ListLength());
  if (count == 0) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const TFieldDescriptor* field = fields.FieldByNumber(index.FieldNumbers[i]);
    if (field == nullptr) return false;
    const std::size_t start = field->Offset;
    const std::size_t end = start + (field->IsHidden() ? 0u : 1u) + field->PhysicalSize;
    if (end > a.size() || std::memcmp(a.data() + start, b.data() + start, end - start) != 0) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Flags and checks

void TDataCursor::NoteFieldFlags() {
  const TFieldList& fields = table_->DataFile().FieldList();
  has_auto_inc_ = std::any_of(fields.Fields().begin(), fields.Fields().end(),
                              [](const TFieldDescriptor& f) { return IsAutoIncField(f); });
  has_constraints_ = koralt::HasConstraints(fields.Fields());
  has_defaults_ = std::any_of(fields.Fields().begin(), fields.Fields().end(),
                              [](const TFieldDescriptor& f) { return !f.DefaultValue.empty(); });
  has_text_index_ = !table_->IndexFile().Descriptor(kTextSlot).KeyFields().empty();
  hash_indexed_ = false;
  TIndexFile& index = table_->IndexFile();
  for (int slot = 0; slot <= static_cast<int>(index.SecondaryCount()); ++slot) {
    for (std::int16_t field : index.Descriptor(slot).KeyFields()) hash_indexed_ |= field == kRecordHashFieldNo;
  }
}

void TDataCursor::CheckWritable() const {
  CheckOpen();
  if (read_only_) RaiseTableError(KORALT_OSEACCES, table_name_);
}

void TDataCursor::CheckNoTransaction() const {
  CheckOpen();
  if (directory_ != nullptr && directory_->InTransaction && !table_->TemporaryResult && !options_.TemporaryResult) {
    RaiseTableError(KORALT_INTRANS, table_name_);
  }
}

const std::vector<int>& TDataCursor::IndexSlots() {
  TIndexFile& index = table_->IndexFile();
  index_slots_.clear();
  index_slots_.push_back(kPrimarySlot);
  for (int slot = 1; slot <= static_cast<int>(index.SecondaryCount()); ++slot) index_slots_.push_back(slot);
  if (has_text_index_) index_slots_.push_back(kTextSlot);
  return index_slots_;
}

TBTree& TDataCursor::TreeFor(int slot) {
  auto it = trees_.find(slot);
  if (it == trees_.end()) {
    it = trees_.emplace(slot, std::make_unique<TBTree>(table_->IndexFile(), slot, locale_)).first;
  }
  return *it->second;
}

int TDataCursor::FirstUniquePosition() {
  TIndexFile& index = table_->IndexFile();
  int at = 0;
  for (int slot : IndexSlots()) {
    if (slot == kTextSlot) continue;
    if (index.Descriptor(slot).Unique) return at;
    ++at;
  }
  return -1;
}

std::vector<TKey> TDataCursor::KeysOf(const TImage& image) {
  std::vector<TKey> keys;
  KeysOf(image, keys);
  return keys;
}

void TDataCursor::KeysOf(const TImage& image, std::vector<TKey>& keys) {
  TIndexFile& index = table_->IndexFile();
  const TFieldList& fields = table_->DataFile().FieldList();
  std::size_t count = 0;
  for (int slot : IndexSlots()) {
    if (slot == kTextSlot) continue;
    const TKeyBuilder builder(index.Descriptor(slot), fields, locale_, table_name_);
    if (count == keys.size()) keys.emplace_back();
    TKey& key = keys[count++];
    // A key handed to the undo list of the last change left its buffer
    // behind there (TakeKey).
    if (key.capacity() < builder.KeyLength()) key = TChangeUndo::TakeKey(builder.KeyLength());
    key.resize(builder.KeyLength());
    builder.Build(image, key.data());
  }
  keys.resize(count);
}

// Unique keys are searched, never scanned for, and all of them before any
// index changes. On modify only the keys that change are looked up, and an
// entry of the record itself does not count.
void TDataCursor::CheckUniqueKeys(const std::vector<TKey>& keys, const std::vector<TKey>* old_keys,
                                  std::uint32_t own_record, int except) {
  TIndexFile& index = table_->IndexFile();
  std::size_t i = 0;
  for (int slot : IndexSlots()) {
    if (slot == kTextSlot) continue;
    const std::size_t at = i++;
    if (!index.Descriptor(slot).Unique || static_cast<int>(at) == except) continue;
    if (old_keys != nullptr && SameKey(keys[at], (*old_keys)[at])) continue;
    TBTree& tree = TreeFor(slot);
    TFindResult found = tree.Find(keys[at], FindMode::Exact);
    if (!found.Found) continue;
    if (own_record != 0 && static_cast<std::uint32_t>(tree.EntryAt(found.Path).Record) == own_record) continue;
    ErrorArgs args;
    args.TableName = table_name_;
    args.IndexName = index.IndexDisplayName(slot);
    RaiseError(KORALT_KEYVIOL, args);
  }
}

std::vector<TKey> TDataCursor::TextKeysOf(const TImage& image, const TStagedBlobs* staged) {
  if (!has_text_index_) return {};
  TDataFile& data = table_->DataFile();
  TIndexFile& index = table_->IndexFile();
  return BuildTextKeys(table_->Engine(), table_name_, index.Descriptor(kTextSlot), data.FieldList(), locale_,
                       index.ReadTextParams(), image,
                       [&](const TFieldDescriptor& field) { return MemoText(field, image, staged); });
}

// ---------------------------------------------------------------------------
// The write bracket

void TDataCursor::BeginWrite() {
  CheckOpen();
  begin_mark_.Valid = false;
  first_mark_.Valid = false;
  if (write_depth_++ > 0) return;
  try {
    write_lock_taken_ = false;
    record_lost_in_write_ = false;
    table_->TakeFilesRolledBack();
    // An exclusive table takes no locks. A table in a transaction writes
    // nothing to its files before the commit, which takes the all-tables
    // write lock, and no other process can change it meanwhile (the
    // directory transaction lock covers every table's transaction byte):
    // a per-change write lock would keep nothing out.
    if (exclusive_) return;
    if (table_->InTransaction()) {
      // Nothing is locked or read here, so the position needs saving only
      // when another cursor of this table object changed it.
      if (CountersChanged()) ResyncForWrite(SaveState());
      return;
    }
    TSaved saved = SaveState();
    const bool held = table_->HoldsWriteLock();
    const bool changed = table_->WriteLock();
    write_lock_taken_ = !held && table_->HoldsWriteLock();
    // Another cursor of this table object may have changed it too.
    if (changed || CountersChanged()) ResyncForWrite(saved);
  } catch (...) {
    EndWrite();
    throw;
  }
}

// Finds the position `saved` again before a change; a record it stood on
// that is gone is noted, for the change to report.
void TDataCursor::ResyncForWrite(const TSaved& saved) {
  saved_ = saved;
  Resync();
  record_lost_in_write_ = !saved.Bof && !saved.Eof && !last_seek_exact_;
}

// Modify and delete work on the current record: a position left stale by
// an append without repositioning is found again first.
void TDataCursor::BeginWriteOnRecord() {
  BeginWrite();
  try {
    if (position_stale_) ResyncForWrite(SaveState());
  } catch (...) {
    EndWrite();
    throw;
  }
}

void TDataCursor::EndWrite() {
  if (write_depth_ == 0) return;
  if (--write_depth_ > 0) return;
  if (table_ != nullptr && write_lock_taken_) {
    write_lock_taken_ = false;
    table_->WriteUnlock();
  }
}

namespace {

// Holds the write bracket of one change; the release never hides the
// change's own failure.
class TWriteBracket {
public:
  TWriteBracket(TDataCursor& cursor, bool on_record)
      : cursor_(cursor), uncaught_(std::uncaught_exceptions()) {
    if (on_record) {
      cursor_.BeginWriteOnRecord();
    } else {
      cursor_.BeginWrite();
    }
  }
  ~TWriteBracket() noexcept(false) {
    if (std::uncaught_exceptions() > uncaught_) {
      try {
        cursor_.EndWrite();
      } catch (const std::exception&) {
        // The change's own failure is the one to report.
      }
    } else {
      cursor_.EndWrite();
    }
  }
  TWriteBracket(const TWriteBracket&) = delete;
  TWriteBracket& operator=(const TWriteBracket&) = delete;

private:
  TDataCursor& cursor_;
  int uncaught_;
};

}  // namespace

// Outside a transaction a shared cursor writes its change at once, so that
// other processes see it; the counters the write moves are the cursor's own
// change and not one by others.
void TDataCursor::WriteBack() {
  TDataTable& table = *table_;
  table.IndexFile().MarkHeaderDirty();
  if (!exclusive_ || table.InTransaction()) table.FlushTable();
  seen_counters_ = table.ChangeCounters();
}

void TDataCursor::ReleaseEditLock() {
  if (edit_locked_record_ == 0 || table_ == nullptr) return;
  const std::uint32_t record = edit_locked_record_;
  edit_locked_record_ = 0;
  if (table_->IsRecordLocked(record)) table_->UnlockRecord(record);
}

// A failed change: undo it, write back what the undo changed (the cache may
// have written part of the change already), release the record lock taken
// for it.
void TDataCursor::RecordChangeFailed(TChangeUndo& undo, std::uint32_t locked_here) noexcept {
  const bool changed = undo.Changed;
  // A write-back that failed put the files back from the journal and
  // dropped the cached change: there is nothing left to undo.
  const bool rolled_back = table_->TakeFilesRolledBack();
  if (rolled_back) {
    undo.Commit();
  } else {
    undo.Run();
  }
  if (changed && !rolled_back) {
    try {
      WriteBack();
    } catch (...) {
      // The files keep what the last successful write-back left.
    }
  }
  if (locked_here != 0) {
    try {
      if (table_->IsRecordLocked(locked_here)) table_->UnlockRecord(locked_here);
    } catch (...) {
      // The table's close releases the lock at the latest.
    }
  }
}

// Stands on the changed record (`on_record`) or, when it is gone, on the
// entry that now holds its place.
void TDataCursor::StandAfterChange(const TImage& image, std::uint32_t physical, bool on_record) {
  if (on_record && !IndexOrder() && !at_bof_ && !at_eof_ && current_record_number_ == physical &&
      physical <= records_bitmap_.Count() && current_record_ == image) {
    // A record changed in its slot by a cursor in physical order that
    // stands on it: the place and the record are already the changed ones.
    records_bitmap_.Include(physical);
    last_seek_exact_ = true;
    return;
  }
  TReadGuard guard(*this);
  Run([&] {
    if (IndexOrder()) {
      DoSetToBookmark(BuildKeyFor(image), true);
    } else {
      if (on_record && records_bitmap_.Count() < physical) records_bitmap_.SetCount(physical);
      if (on_record) records_bitmap_.Include(physical);
      DoSetToBookmarkRecord(physical, true);
    }
  });
}

// ---------------------------------------------------------------------------
// InitRecord

void TDataCursor::InitRecord(std::uint8_t* buffer) {
  CheckOpen();
  std::span<std::uint8_t> record(buffer, record_size_);
  std::fill(record.begin(), record.end(), 0);
  if (!has_defaults_) return;
  TDataFile& data = table_->DataFile();
  koralt::InitRecord(data.FieldList().Fields(), record, locale_, TCurrentValues::FromSystemClock());
}

// ---------------------------------------------------------------------------
// AppendRecord

void TDataCursor::AppendRecord(std::uint8_t* record, std::span<const TBlobBytes> blob_bytes, bool reposition,
                               bool keep_auto_inc, bool skip_key_check, bool compute_hash) {
  CheckWritable();
  // The write bracket of TWriteBracket, its failure path taken in a
  // handler (a result filled row by row appends often).
  BeginWrite();
  try {
    AppendInBracket(record, blob_bytes, reposition, keep_auto_inc, skip_key_check, compute_hash);
  } catch (...) {
    try {
      EndWrite();
    } catch (const std::exception&) {
      // The change's own failure is the one to report.
    }
    throw;
  }
  EndWrite();
}

void TDataCursor::AppendInBracket(std::uint8_t* record, std::span<const TBlobBytes> blob_bytes, bool reposition,
                                  bool keep_auto_inc, bool skip_key_check, bool compute_hash) {
  TDataTable& table = *table_;
  TDataFile& data = table.DataFile();
  const TFieldList& fields = data.FieldList();
  // The image is built in a buffer the cursor keeps for it, so that a run
  // of appends allocates none.
  TImage& image = append_image_;
  image.assign(record, record + record_size_);
  SetRecordState(image, RecordState::InUse);

  // The slot the record will take: the head of the free list, or a new
  // record whose place the table's limits must allow.
  const std::int32_t free_head = data.FirstFreeRecord();
  if (free_head < 0 || static_cast<std::uint32_t>(free_head) > data.PhysicalRecordCount()) {
    RaiseTableError(KORALT_HEADERCORRUPT, table_name_);
  }
  const std::uint32_t physical =
      free_head != 0 ? static_cast<std::uint32_t>(free_head) : data.PhysicalRecordCount() + 1;
  if (free_head == 0) data.CheckLimits(physical);

  // Values the record receives.
  const std::int32_t last_auto_inc = data.LastAutoInc();
  const std::int32_t last_record_id = data.LastRecordId();
  if (has_auto_inc_ && !keep_auto_inc) {
    const std::int32_t next = NextCounterValue(last_auto_inc);
    std::uint8_t bytes[4];
    le::PutI32(bytes, next);
    for (const TFieldDescriptor& field : fields.Fields()) {
      if (IsAutoIncField(field) && IsFieldNull(field, image)) WriteField(field, image, bytes, 0);
    }
  }
  if (has_constraints_) {
    TStringCompare compare;
    if (locale_ != 0) {
      compare = [this](std::string_view a, std::string_view b) { return platform::CompareText(a, b, locale_); };
    }
    CheckConstraints(fields.Fields(), image, table_name_, TCurrentValues::FromSystemClock(), compare);
  }
  if (!PreserveRecordIDs) SetRecordId(image, data.NextRecordId());
  // Handles in the buffer must be values of this cursor, and a field whose
  // bytes come with the call is NULL in it (the staging below raises before
  // it stores anything).
  for (const TFieldDescriptor& field : fields.Fields()) {
    if (field.DataType != FieldType::Blob) continue;
    const TBlobReference reference = ReadBlobReference(field, image);
    if (reference.FirstBlock < 0 && FindOpenBlob(field, image.data()) == nullptr) {
      RaiseTableError(KORALT_INVALIDBLOBHANDLE, table_name_);
    }
  }
  for (const TBlobBytes& bytes : blob_bytes) {
    const TFieldDescriptor* field = fields.FieldByNumber(bytes.FieldNo);
    if (field == nullptr || field->DataType != FieldType::Blob || ReadBlobReference(*field, image).FirstBlock != 0) {
      RaiseTableError(KORALT_INVALIDBLOBHANDLE, table_name_);
    }
  }
  // Without BLOB fields the image is final now; otherwise the references
  // (and so the RecordHash) are known only once the values are stored.
  const bool has_blobs = data.BlobFieldCount() > 0;
  if (!has_blobs && compute_hash) StoreRecordHash(image);
  std::vector<TKey>& keys = append_keys_;
  KeysOf(image, keys);
  // Without BLOB fields the first unique index's own insert, the first
  // change of all, does that index's search; the others are searched here.
  const int checked_by_insert = !skip_key_check && !has_blobs ? FirstUniquePosition() : -1;
  if (!skip_key_check) CheckUniqueKeys(keys, nullptr, 0, checked_by_insert);

  // The new record is locked while it is made. In a transaction and in an
  // exclusive table nobody can see it before the commit or the close, and
  // a lock would only be held to the end: none is taken.
  std::uint32_t locked_here = 0;
  if (!exclusive_ && !table.InTransaction() && !table.IsRecordLocked(physical)) {
    table.LockRecord(physical);
    locked_here = physical;
  }

  TChangeUndo undo;
  TStagedBlobs staged;
  try {
    if (checked_by_insert >= 0) {
      TBTree& tree = TreeFor(IndexSlots()[static_cast<std::size_t>(checked_by_insert)]);
      TKey& key = keys[static_cast<std::size_t>(checked_by_insert)];
      try {
        tree.Insert(key, static_cast<std::int32_t>(physical));
      } catch (const EKORALTEngineError& e) {
        // A duplicate is found before anything changes; any other failure
        // may have placed the entry.
        if (e.ErrorCode() != KORALT_KEYVIOL) undo.Inserting(tree, key, physical);
        throw;
      }
      undo.Inserting(tree, std::move(key), physical);
    }
    // BLOB values first: their references are part of the image that is
    // hashed and stored.
    if (has_blobs) {
      undo.Push([&] { DropStagedBlobs(staged); });
      StageBlobs(image, nullptr, staged, blob_bytes);
      if (compute_hash) StoreRecordHash(image);
      if (hash_indexed_) {
        KeysOf(image, keys);
        if (!skip_key_check) CheckUniqueKeys(keys, nullptr, 0);
      }
    }

    // Counters only move forward; a failure puts them back.
    const std::int32_t new_auto_inc = AdvanceAutoInc(fields.Fields(), image, last_auto_inc);
    const std::int32_t id = RecordIdOf(image);
    const std::int32_t new_record_id = PreserveRecordIDs ? std::max(last_record_id, id) : id;
    if (new_auto_inc != last_auto_inc || new_record_id != last_record_id) {
      undo.Push([&data, last_auto_inc, last_record_id] {
        if (data.LastAutoInc() != last_auto_inc) data.SetLastAutoInc(last_auto_inc);
        if (data.LastRecordId() != last_record_id) data.SetLastRecordId(last_record_id);
      });
      if (new_auto_inc != last_auto_inc) data.SetLastAutoInc(new_auto_inc);
      if (new_record_id != last_record_id) data.SetLastRecordId(new_record_id);
    }

    // The slot is taken and the image written before any key names it.
    TRecord* slot = data.AllocateRecord(this);
    if (slot == nullptr || slot->Number != physical) {
      if (slot != nullptr) data.ReleaseBuffer(slot);
      RaiseTableError(KORALT_FILECORRUPT, table_name_);
    }
    undo.Push([this, physical] { table_->DataFile().FreeRecord(this, physical); });
    slot->CopyIn(image.data());
    slot->SetRecordId(RecordIdOf(image));
    slot->SetRecordHash(RecordHashOf(image));
    SetRecordLink(image, static_cast<std::int32_t>(physical));
    data.ReleaseBuffer(slot);

    int k = 0;
    for (int slot_number : IndexSlots()) {
      if (slot_number == kTextSlot) continue;
      const int at = k++;
      if (at == checked_by_insert) continue;
      TBTree& tree = TreeFor(slot_number);
      const TKey& key = undo.Inserting(tree, std::move(keys[static_cast<std::size_t>(at)]), physical);
      tree.Insert(key, static_cast<std::int32_t>(physical), !skip_key_check);
    }
    if (has_text_index_) {
      TBTree& tree = TreeFor(kTextSlot);
      for (TKey& word : TextKeysOf(image, &staged)) {
        tree.Insert(undo.Inserting(tree, std::move(word), physical), static_cast<std::int32_t>(physical));
      }
    }
    undo.Commit();
    FinishBlobs(staged);
    WriteBack();
  } catch (...) {
    RecordChangeFailed(undo, locked_here);
    throw;
  }

  std::memcpy(record, image.data(), record_size_);
  current_record_.assign(image.begin(), image.end());
  FiltersRecordAppended(physical, image);
  if (locked_here != 0) table.UnlockRecord(locked_here);
  if (reposition) {
    StandAfterChange(image, physical, true);
  } else {
    // The cursor's entry may have moved in its page; the next operation
    // that reads stands it again on its record.
    position_stale_ = true;
  }
}

// ---------------------------------------------------------------------------
// ModifyRecord

void TDataCursor::ModifyRecord(std::uint8_t* record, bool unlock_after, bool skip_key_check) {
  CheckWritable();
  TWriteBracket bracket(*this, true);
  TDataTable& table = *table_;
  TDataFile& data = table.DataFile();
  const TFieldList& fields = data.FieldList();
  const bool pessimistic = table.Session().LockProtocol == TLockProtocol::lpPessimistic;

  if (record_lost_in_write_) RaiseTableError(KORALT_KEYORRECDELETED, table_name_);
  if (StateCode() != 0) RaiseTableError(KORALT_NOCURRREC, table_name_);
  const std::uint32_t physical = CurrentPhysical();
  {
    TReadGuard guard(*this);
    Run([&] { ReadCurrentRecord(); });
  }
  if (StateCode() != 0 || CurrentPhysical() != physical) RaiseTableError(KORALT_NOCURRREC, table_name_);
  const TImage current = current_record_;

  // The record must still be the one the edit began on: the same slot, the
  // same RecordID and (unless this cursor holds its lock, or it is the only
  // user of the table) the same RecordHash.
  const bool holds_edit_lock = pessimistic && edit_locked_record_ == physical && table.IsRecordLocked(physical);
  const bool editing = !std::all_of(old_record_.begin(), old_record_.end(), [](std::uint8_t b) { return b == 0; });
  if (editing) {
    const bool same_record = static_cast<std::uint32_t>(RecordLinkOf(old_record_)) == physical &&
                             RecordIdOf(old_record_) == RecordIdOf(current);
    const bool same_hash = RecordHashOf(old_record_) == RecordHashOf(current);
    if (!same_record || (!holds_edit_lock && !exclusive_ && !same_hash)) {
      RaiseTableError(KORALT_KEYORRECDELETED, table_name_);
    }
  }
  std::uint32_t locked_here = 0;
  if (!holds_edit_lock && !table.IsRecordLocked(physical)) {
    table.LockRecord(physical);
    locked_here = physical;
  } else if (!holds_edit_lock) {
    // Locked through this table object by another cursor's edit.
    RaiseTableError(KORALT_RECLOCKFAILED, table_name_);
  }

  TImage image(record, record + record_size_);
  TChangeUndo undo;
  TStagedBlobs staged;
  try {
    // The header of the image is the stored record's.
    std::memcpy(image.data(), current.data(), kRecordIdOffset);
    if (!PreserveRecordIDs) SetRecordId(image, RecordIdOf(current));
    if (has_constraints_) {
      TStringCompare compare;
      if (locale_ != 0) {
        compare = [this](std::string_view a, std::string_view b) { return platform::CompareText(a, b, locale_); };
      }
      CheckConstraints(fields.Fields(), image, table_name_, TCurrentValues::FromSystemClock(), compare);
    }
    for (const TFieldDescriptor& field : fields.Fields()) {
      if (field.DataType != FieldType::Blob) continue;
      if (ReadBlobReference(field, image).FirstBlock < 0 && FindOpenBlob(field, image.data()) == nullptr) {
        RaiseTableError(KORALT_INVALIDBLOBHANDLE, table_name_);
      }
    }
    const bool has_blobs = data.BlobFieldCount() > 0;
    if (!has_blobs) StoreRecordHash(image);
    std::vector<TKey> new_keys;
    std::vector<TKey> old_keys;
    if (has_blobs) {
      new_keys = KeysOf(image);
      old_keys = KeysOf(current);
    } else {
      // An index none of whose key bytes changed keeps its entry: its keys
      // are left unbuilt, both empty and so the same (most changes leave
      // most indexes alone).
      TIndexFile& index = table.IndexFile();
      for (int slot : IndexSlots()) {
        if (slot == kTextSlot) continue;
        const TIndexDescriptor& descriptor = index.Descriptor(slot);
        if (SameKeySource(descriptor, fields, image, current)) {
          new_keys.emplace_back();
          old_keys.emplace_back();
          continue;
        }
        new_keys.push_back(BuildKey(descriptor, fields, locale_, image, table_name_));
        old_keys.push_back(BuildKey(descriptor, fields, locale_, current, table_name_));
      }
    }
    if (!skip_key_check) CheckUniqueKeys(new_keys, &old_keys, physical);

    if (has_blobs) {
      undo.Push([&] { DropStagedBlobs(staged); });
      StageBlobs(image, &current, staged);
      StoreRecordHash(image);
      if (hash_indexed_) {
        new_keys = KeysOf(image);
        if (!skip_key_check) CheckUniqueKeys(new_keys, &old_keys, physical);
      }
    }

    const std::int32_t last_record_id = data.LastRecordId();
    if (RecordIdOf(image) > last_record_id) {
      undo.Push([&data, last_record_id] { data.SetLastRecordId(last_record_id); });
      data.SetLastRecordId(RecordIdOf(image));
    }

    // Only the keys that differ change; the old entry goes, the new one
    // comes with the same physical record number.
    std::size_t k = 0;
    for (int slot_number : IndexSlots()) {
      if (slot_number == kTextSlot) continue;
      TKey& old_key = old_keys[k];
      TKey& new_key = new_keys[k];
      ++k;
      if (SameKey(old_key, new_key)) continue;
      TBTree& tree = TreeFor(slot_number);
      if (tree.Delete(old_key)) undo.Deleted(tree, std::move(old_key), physical);
      tree.Insert(undo.Inserting(tree, std::move(new_key), physical), static_cast<std::int32_t>(physical));
    }
    if (has_text_index_) {
      std::vector<TKey> old_keys = TextKeysOf(current, nullptr);
      std::vector<TKey> new_keys = TextKeysOf(image, &staged);
      TBTree& tree = TreeFor(kTextSlot);
      for (const TKey& key : old_keys) {
        if (std::binary_search(new_keys.begin(), new_keys.end(), key)) continue;
        if (tree.Delete(key)) undo.Deleted(tree, key, physical);
      }
      for (const TKey& key : new_keys) {
        if (std::binary_search(old_keys.begin(), old_keys.end(), key)) continue;
        tree.Insert(undo.Inserting(tree, key, physical), static_cast<std::int32_t>(physical));
      }
    }

    TRecord* slot = data.GetRecord(this, physical);
    if (slot == nullptr || slot->State() != 0) {
      if (slot != nullptr) data.ReleaseBuffer(slot);
      RaiseTableError(KORALT_FILECORRUPT, table_name_);
    }
    slot->CopyIn(image.data());
    slot->SetRecordId(RecordIdOf(image));
    slot->SetRecordHash(RecordHashOf(image));
    data.ReleaseBuffer(slot);
    undo.Commit();
    FinishBlobs(staged);
    WriteBack();
  } catch (...) {
    RecordChangeFailed(undo, locked_here);
    throw;
  }

  std::memcpy(record, image.data(), record_size_);
  current_record_ = image;
  std::fill(old_record_.begin(), old_record_.end(), 0);
  FiltersRecordModified(physical, current, image);
  if (pessimistic && holds_edit_lock) {
    if (unlock_after) ReleaseEditLock();
  } else if (pessimistic && !unlock_after) {
    // The lock taken for this post becomes the cursor's edit lock.
    edit_locked_record_ = physical;
    locked_here = 0;
  }
  if (locked_here != 0) table.UnlockRecord(locked_here);
  StandAfterChange(image, physical, true);
}

// ---------------------------------------------------------------------------
// DeleteRecord

void TDataCursor::DeleteRecord(const std::uint8_t* as_read, bool reposition) {
  CheckWritable();
  TWriteBracket bracket(*this, true);
  DoDeleteRecord(as_read, reposition, true);
}

bool TDataCursor::DeleteRecordNumber(std::uint32_t physical) {
  CheckWritable();
  if (IndexOrder()) RaiseTableError(KORALT_NOCURRREC, table_name_);
  // The write bracket comes first: under it nothing changes the record
  // between the read that stands on it and its delete, so the delete
  // needs neither a second read nor the caller's image to compare.
  TWriteBracket bracket(*this, false);
  {
    TReadGuard guard(*this);
    const bool on_record = Run([&] {
      if (!options_.PlacedByNumber || Filtered) return DoSetToBookmarkRecord(physical, false);
      // The slot is read once: whether it holds a record, and the record.
      TDataFile& data = table_->DataFile();
      if (physical == 0 || physical > data.PhysicalRecordCount()) return false;
      if (!CopyRecordInSlot(physical, false, ReadDirection::Forward)) {
        SetEmpty();
        return false;
      }
      if (physical > records_bitmap_.Count()) records_bitmap_.SetCount(data.PhysicalRecordCount());
      records_bitmap_.Include(physical);
      current_record_number_ = physical;
      at_bof_ = at_eof_ = false;
      landed_after_ = false;
      last_seek_exact_ = true;
      return true;
    });
    if (!on_record) return false;
  }
  DoDeleteRecord(nullptr, false, false);
  return true;
}

void TDataCursor::DoDeleteRecord(const std::uint8_t* as_read, bool reposition, bool read) {
  TDataTable& table = *table_;
  TDataFile& data = table.DataFile();
  TIndexFile& index = table.IndexFile();
  const TFieldList& fields = data.FieldList();

  if (record_lost_in_write_) RaiseTableError(KORALT_KEYORRECDELETED, table_name_);
  if (StateCode() != 0) RaiseTableError(KORALT_NOCURRREC, table_name_);
  const std::uint32_t physical = CurrentPhysical();
  if (read) {
    TReadGuard guard(*this);
    Run([&] { ReadCurrentRecord(); });
  }
  if (StateCode() != 0 || CurrentPhysical() != physical || physical == 0) {
    RaiseTableError(KORALT_NOCURRREC, table_name_);
  }
  // The record as it was, in a buffer the cursor keeps between deletes so
  // that a run of them allocates none; it is given back however this ends.
  struct TKeptImage {
    TImage& home;
    TImage image;
    explicit TKeptImage(TImage& owner) : home(owner) { image.swap(home); }
    ~TKeptImage() { image.swap(home); }
  } kept_image(delete_image_);
  kept_image.image.assign(current_record_.begin(), current_record_.end());
  const TImage& current = kept_image.image;

  // Unless this cursor is editing the record under its lock, the record
  // must be the one the caller read (its RecordID as well as its hash: a
  // twin row has the same hash) and it is locked now, which a second
  // cursor's edit of it refuses.
  const bool holds_edit_lock = edit_locked_record_ == physical && table.IsRecordLocked(physical);
  std::uint32_t locked_here = 0;
  if (!holds_edit_lock) {
    if (!exclusive_ && as_read != nullptr) {
      std::span<const std::uint8_t> caller(as_read, record_size_);
      if (RecordIdOf(caller) != RecordIdOf(current) || RecordHashOf(caller) != RecordHashOf(current)) {
        RaiseTableError(KORALT_KEYORRECDELETED, table_name_);
      }
    }
    if (table.IsRecordLocked(physical)) RaiseTableError(KORALT_RECLOCKFAILED, table_name_);
    // No other process opens an exclusive table, and the check above keeps
    // this process's other cursors out: a lock of the record's byte would
    // add nothing (as for an append).
    if (!exclusive_) {
      table.LockRecord(physical);
      locked_here = physical;
    }
  }

  TChangeUndo undo;
  try {
    for (int slot_number : IndexSlots()) {
      if (slot_number == kTextSlot) continue;
      TBTree& tree = TreeFor(slot_number);
      const TKeyBuilder builder(index.Descriptor(slot_number), fields, locale_, table_name_);
      TKey key = TChangeUndo::TakeKey(builder.KeyLength());
      builder.Build(current, key.data());
      if (tree.Delete(key)) undo.Deleted(tree, std::move(key), physical);
    }
    if (has_text_index_) {
      TBTree& tree = TreeFor(kTextSlot);
      for (TKey& key : TextKeysOf(current, nullptr)) {
        if (tree.Delete(key)) undo.Deleted(tree, std::move(key), physical);
      }
    }
    data.FreeRecord(this, physical);
    // From here on the record is gone; chains that cannot be freed are only
    // lost space.
    undo.Commit();
    if (data.BlobFieldCount() > 0) DropRecordBlobs(current);
    WriteBack();
  } catch (...) {
    RecordChangeFailed(undo, locked_here);
    throw;
  }

  FiltersRecordDeleted(physical, current);
  if (holds_edit_lock) {
    ReleaseEditLock();
  } else if (locked_here != 0) {
    table.UnlockRecord(locked_here);
  }
  std::fill(old_record_.begin(), old_record_.end(), 0);
  if (!IndexOrder()) records_bitmap_.Exclude(physical);
  if (NoPlaceAfterDelete && !IndexOrder()) {
    SetEmpty();
    landed_after_ = false;
    return;
  }
  StandAfterChange(current, physical, false);
  landed_after_ = !reposition && !at_bof_ && !at_eof_;
}

// ---------------------------------------------------------------------------
// CancelRecord

void TDataCursor::CancelRecord() {
  CheckOpen();
  if (table_->Session().LockProtocol == TLockProtocol::lpPessimistic) ReleaseEditLock();
  std::fill(old_record_.begin(), old_record_.end(), 0);
}

}  // namespace koralt
