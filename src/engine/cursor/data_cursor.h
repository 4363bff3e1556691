#pragma once

// One reader's view of one table: an active index (or physical order over a
// records bitmap), a current position, and the current record. Positions
// and record numbers come from the subtree counts of the index pages, so a
// record number is reached with one descent. Every operation runs inside
// the read bracket, which notices changes made through other table objects
// and stands the cursor again on its record by bookmark.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/cursor/cursor_filter.h"
#include "engine/session/safe_object.h"
#include "storage/table/blob_file.h"
#include "storage/table/blob_run.h"
#include "storage/btree/btree.h"
#include "storage/files/buffered_file.h"
#include "storage/table/index_descriptor.h"
#include "storage/btree/index_keys.h"
#include "storage/records_bitmap.h"

namespace koralt {

class TDataDirectory;
class TDataTable;
class TDataFile;
class TIndexFile;
struct TOpenTableOptions;

struct TCursorOpenOptions {
  bool Exclusive = false;
  bool ReadOnly = false;
  // Internal cursors (the SQL engine's source cursors) start in physical
  // order instead of on the primary index.
  bool Internal = false;
  // A physical-order cursor that is only ever placed on records by their
  // number (the change loops of INSERT, UPDATE and DELETE) need not list
  // the records in use when it opens, which reads the whole data file:
  // every slot is taken as a candidate and tested when the cursor is
  // placed on it. Its record count is then not the table's.
  bool PlacedByNumber = false;
  bool TemporaryResult = false;
  bool Temporary = false;
  // The quick header checks of the first open; verify, repair and the
  // work table of an alter open without them.
  bool CheckHeaders = true;
};

// Lifetime: the cursor is owned by whoever created it (the dataset, a
// statement, a test) and is listed in its directory object from creation to
// destruction. It does not keep the directory object alive: when the
// directory object is destroyed first (its session closes it for the last
// time), the cursor is closed and detached; it may still be destroyed
// afterwards, and every other operation on it raises KORALT_OSEBADF.
class TDataCursor : public TSafeObject, public TCacheCursor {
public:
  static constexpr std::uint8_t kPhysicalOrder = 255;
  static constexpr std::uint16_t kPhysicalBookmarkSize = 4;

  explicit TDataCursor(TDataDirectory& directory);
  ~TDataCursor() override;

  // ----- open and close -----
  void Open(const std::string& table_name, const TCursorOpenOptions& options = {});
  // Frees what the cursor holds and closes its table through the directory.
  void Close(bool final_close = false);
  bool IsOpen() const { return is_open_; }
  // The directory object; KORALT_OSEBADF once it has been closed.
  TDataDirectory& Directory() const;
  bool HasDirectory() const { return directory_ != nullptr; }
  // Called by the directory object as it goes: closes the cursor and
  // forgets the directory.
  void DirectoryClosed();
  // The open table; raises when the cursor is closed.
  TDataTable& Table() const;
  const std::string& TableName() const { return table_name_; }
  bool Exclusive() const { return exclusive_; }
  bool ReadOnly() const { return read_only_; }
  bool Internal() const { return options_.Internal; }

  // ----- active index -----
  std::uint8_t ActiveIndex() const { return active_index_; }
  const std::string& IndexName() const { return index_name_; }
  std::uint16_t KeyLength() const { return key_length_; }
  const TIndexDescriptor& IndexDescriptor() const { return index_; }
  // Makes the named index (the primary one for an empty name) active and
  // stands again on the current record in its order; an unknown name
  // raises KORALT_INVALIDINDEXNAME and changes nothing.
  void SetIndexName(const std::string& name);
  // The key of `record` in the active index.
  TKey BuildKeyFor(const std::vector<std::uint8_t>& record) const;
  // The same into `key`, whose buffer serves again (a statement executed
  // over and over builds its key without allocating).
  void BuildKeyFor(const std::vector<std::uint8_t>& record, TKey& key) const;

  // ----- positioning and reading -----
  // Results of the reading operations (returned, never raised): 0,
  // KORALT_BOF, KORALT_EOF or KORALT_NOCURRREC; on the last three the
  // caller's buffer (RecordSize() bytes) is zero-filled.
  void SetToBegin();
  void SetToEnd();
  std::uint16_t GetCurRecord(std::uint8_t* buffer, bool lock = false);
  std::uint16_t GetNextRecord(std::uint8_t* buffer);
  std::uint16_t GetPriorRecord(std::uint8_t* buffer);
  // Whether the cursor now stands on record number n.
  bool SetToRecNo(std::uint32_t n);
  // 1-based number of the current record within the range; 0 when there is
  // none, in physical order, and on an index without record counts.
  std::uint32_t GetRecNo();
  std::uint32_t GetRecordCount();
  std::uint32_t GetPhysicalRecordNumber();
  // The physical numbers of the records in the cursor's view (range and
  // filters), in its order, found through the index and the filters'
  // bitmaps without reading a record. The cursor stands before the first
  // record afterwards.
  std::vector<std::uint32_t> ViewRecordNumbers();
  // The view's order of records the caller holds already, without walking
  // the index: `records` ascending, `image(i)` the record bytes of
  // records[i]. When the view is exactly those records and their keys of
  // the active index differ from one another, `order` gets the places in
  // `records` in the view's order and the result is true; otherwise false
  // (ViewRecordNumbers tells then). A filter that keeps a small part of a
  // large table is ordered by its own keys instead of a walk of all.
  bool ViewOrderOf(std::span<const std::uint32_t> records,
                   const std::function<std::span<const std::uint8_t>(std::size_t)>& image,
                   std::vector<std::size_t>& order);
  // While a filter scan tests a record: its physical number (0 otherwise).
  std::uint32_t ScanningRecord() const { return scanning_record_; }
  // Steps forward like GetNextRecord without reading the record: for walks
  // that only collect where the records of the view are. Returns the
  // physical number of the record stepped to, 0 past the end. CurrentRecord
  // is left as it was; GetCurRecord reads the record stood on.
  std::uint32_t NextRecordNumber();
  bool AtBOF() const { return at_bof_; }
  bool AtEOF() const { return at_eof_; }
  std::uint16_t RecordSize() const { return record_size_; }
  const std::vector<std::uint8_t>& CurrentRecord() const { return current_record_; }
  const std::vector<std::uint8_t>& OldRecord() const { return old_record_; }

  // ----- bookmarks -----
  std::uint16_t BookmarkSize() const;
  // Writes BookmarkSize() bytes.
  void GetBookmark(std::uint8_t* buffer) const;
  // True when nearest was accepted, otherwise whether the cursor stands on
  // exactly the bookmark given.
  bool SetToBookmark(const std::uint8_t* bookmark, bool accept_nearest = false, bool skip_change_check = false);
  int CompareBookmarks(const std::uint8_t* a, const std::uint8_t* b) const;
  // Brings the records numbered `records` (ascending) into the table's
  // cache ahead of a walk that stands on them by number, neighbours read
  // together (TBufferedFile::LoadUnits). Moves nothing.
  void LoadRecords(const std::uint32_t* records, std::size_t count);
  // Stands on the other cursor's current record; KORALT_RECNOTFOUND when
  // this cursor's order has no entry for it.
  void SetToCursor(TDataCursor& other);
  // Rereads the table's state and stands again on the current record.
  void Refresh();

  // ----- the read bracket -----
  // Begins a bracket (brackets nest; only the outermost acts). `strict`
  // forces the read lock and change detection whatever the session says.
  // Returns whether the cursor was refreshed.
  bool BeginRead(bool strict = false);
  // Releases the read lock the bracket took.
  void EndRead();
  // Ends a bracket whose operation failed instead: the cursor stands where
  // it stood before the operation; nothing is thrown.
  void ReadFailed() noexcept;
  class TReadGuard {
  public:
    explicit TReadGuard(TDataCursor& cursor, bool strict = false);
    ~TReadGuard() noexcept(false);
    TReadGuard(const TReadGuard&) = delete;
    TReadGuard& operator=(const TReadGuard&) = delete;
    bool Refreshed() const { return refreshed_; }

  private:
    TDataCursor& cursor_;
    int uncaught_;
    bool refreshed_;
  };

  // ----- physical order -----
  // The records a physical-order cursor visits; whoever changes it calls
  // RecordsBitmapChanged afterwards.
  TRecordsBitmap& RecordsBitmap() { return records_bitmap_; }
  void RecordsBitmapChanged();

  // ----- callbacks -----
  // Percentages (0 to 100) of a long operation run on the cursor, such as
  // the import and export of delimited text: reported each time the
  // percentage has grown by the session's progress step, and 100 at the
  // end. Forgotten when the cursor closes.
  std::function<void(int percent)> OnProgress;

  // ----- read-ahead -----
  // Records the cursor may fetch with one read (at least 1); the data
  // file's own limit applies as well.
  std::uint32_t ReadAhead() const { return read_ahead_; }
  void SetReadAhead(std::uint32_t count) { read_ahead_ = count == 0 ? 1 : count; }

  // ----- changing records (data_cursor_modify.cpp) -----
  // Every change runs under the table write lock (the write bracket; an
  // exclusive cursor takes no locks), checks the record against changes by
  // others, keeps unique keys, constraints, RecordIDs and AutoInc values,
  // every index, the text index and the BLOB file consistent, and writes
  // back at once (shared cursors outside a transaction) or leaves the
  // changed buffers to the close or the commit. A change that fails leaves
  // the table as it was: the checks run before anything is touched and what
  // was changed before a later failure is undone.
  //
  // Record buffers are RecordSize() bytes. A BLOB field's reference in a
  // buffer holds the stored first block, or the negative handle of a value
  // this cursor has open (OpenBlob); posting a record stores its open values
  // and closes them, and the buffer receives the image as stored.

  // A blank record (every field NULL) with the fields' defaults filled in.
  void InitRecord(std::uint8_t* buffer);
  // Adds `record` as a new record. With `reposition` the cursor stands on
  // it afterwards; `keep_auto_inc` leaves NULL AutoInc fields NULL;
  // `skip_key_check` leaves duplicates to the index insert; without
  // `compute_hash` the RecordHash the record brings is kept.
  void AppendRecord(std::uint8_t* record, bool reposition = true, bool keep_auto_inc = false,
                    bool skip_key_check = false, bool compute_hash = true) {
    AppendRecord(record, {}, reposition, keep_auto_inc, skip_key_check, compute_hash);
  }
  // A BLOB value handed to AppendRecord as bytes: the record's value of
  // that field is stored straight from where the bytes lie, with no open
  // value in between (empty bytes: NULL). The record leaves the field NULL;
  // the bytes need to stay where they are only during the call.
  struct TBlobBytes {
    int FieldNo = 0;
    std::span<const std::uint8_t> Bytes;
  };
  void AppendRecord(std::uint8_t* record, std::span<const TBlobBytes> blob_bytes, bool reposition,
                    bool keep_auto_inc, bool skip_key_check, bool compute_hash = true);
  // REQUIRES: a current record. Replaces it with `record`; the cursor stays
  // on it. Under lpPessimistic the edit lock of GetCurRecord(lock) is kept
  // unless `unlock_after`.
  void ModifyRecord(std::uint8_t* record, bool unlock_after = true, bool skip_key_check = false);
  // REQUIRES: a current record. `as_read` is the record as the caller last
  // read it (its RecordID and RecordHash must still be the current ones);
  // the cursor stands on the record that follows.
  void DeleteRecord(const std::uint8_t* as_read, bool reposition = true);
  // Physical order: stands on record number `physical` and deletes it in
  // one write bracket, reading it once; false, with nothing changed, when
  // the slot holds no record. For a run of deletes by number (a
  // data-change statement's), with NoPlaceAfterDelete set.
  bool DeleteRecordNumber(std::uint32_t physical);
  // Ends an edit: the edit lock is released and OldRecord cleared.
  void CancelRecord();
  // Whether this cursor holds the edit lock of a record (lpPessimistic).
  std::uint32_t EditLockedRecord() const { return edit_locked_record_; }

  // Appends keep the RecordID the record brings (maintenance copies).
  bool PreserveRecordIDs = false;
  // A delete in physical order leaves the cursor without a current record
  // instead of moving it on to the next one, for a caller that places the
  // cursor itself before it reads again (a statement deleting rows it found
  // beforehand): the move would read a record nobody asked for.
  bool NoPlaceAfterDelete = false;
  bool HasAutoInc() const { return has_auto_inc_; }
  bool HasConstraints() const { return has_constraints_; }
  bool HasDefaults() const { return has_defaults_; }

  // Table maintenance is refused while the directory object runs a
  // transaction (KORALT_INTRANS), except on a temporary result.
  void CheckNoTransaction() const;

  // ----- the write bracket -----
  // Takes the table write lock and, when the table changed since the
  // cursor last looked, stands the cursor again on its record. Brackets
  // nest; only the outermost acts.
  void BeginWrite();
  // BeginWrite for a change of the current record.
  void BeginWriteOnRecord();
  void EndWrite();

  // ----- BLOB values of record buffers (data_cursor_blobs.cpp) -----
  // Modes of OpenBlob.
  static constexpr int kBlobRead = 1;
  static constexpr int kBlobWrite = 2;
  // At most this many values are open in one cursor.
  static constexpr std::size_t kMaxOpenBlobs = 128;
  // Opens the value of BLOB field `field_no` of `record` (loading the
  // stored value) and puts the value's handle into the field's reference;
  // a value already open through the same handle is shared. Returns the
  // size. `column_map` is accepted for result cursors and addresses the
  // field directly.
  std::uint32_t OpenBlob(int field_no, std::uint8_t* record, int mode, bool internal = true,
                         bool column_map = false);
  std::uint32_t GetBlobSize(int field_no, const std::uint8_t* record) const;
  // Copies up to `count` bytes from `offset`; returns how many were copied.
  std::uint32_t ReadBlob(int field_no, const std::uint8_t* record, std::uint32_t offset, std::uint32_t count,
                         std::uint8_t* destination) const;
  // Writes `count` bytes at `offset`, growing the value as needed.
  void WriteBlob(int field_no, std::uint8_t* record, std::uint32_t offset, std::uint32_t count,
                 const std::uint8_t* source);
  void TruncateBlob(int field_no, std::uint8_t* record, std::uint32_t size);
  // Closes one open of the value; the last close puts the stored reference
  // back into the record.
  void FreeBlob(int field_no, std::uint8_t* record);
  std::size_t OpenBlobCount() const { return open_blobs_.size(); }

  // ----- TCacheCursor -----
  std::uint32_t ReadAheadCount(const TBufferedFile& file, std::uint32_t unit, int direction) override;
  bool RefreshBeforeRead() override;

  // ----- filters (data_cursor_filters.cpp) -----
  // A cursor holds at most 64 filters; a 65th raises KORALT_INTERNALLIMIT.
  static constexpr std::size_t kMaxFilters = 64;
  // Compiles the text through the installed filter compiler; a text that
  // does not parse or check raises KORALT_INVALIDFILTER with the parser's
  // message, and leaves the cursor and its filters as they were. The new
  // filter is inactive.
  TFilter* AddExprFilter(const std::string& text, const TFilterOptions& options = {});
  // A prepared condition (nullptr raises KORALT_INVALIDFILTER).
  TFilter* AddExprFilter(std::unique_ptr<TFilterCondition> condition, const TFilterOptions& options = {});
  TFilter* AddCallbackFilter(TFilterCallback callback, std::uintptr_t data, const TFilterOptions& options = {});
  // Builds the filter's bitmap (every filter's for nullptr), combines the
  // view and stands again on the current record (or the next in the view).
  // A filter the cursor does not hold raises KORALT_NOSUCHFILTER.
  void ActivateFilter(TFilter* filter = nullptr);
  void DeactivateFilter(TFilter* filter = nullptr);
  void DropFilter(TFilter* filter);
  std::uint8_t GetFilterOptimizeLevel(TFilter* filter) const;
  std::size_t FilterCount() const { return filters_.size(); }
  const std::vector<std::unique_ptr<TFilter>>& Filters() const { return filters_; }
  bool IsFiltered() const { return Filtered; }
  std::uint32_t GetFilteredCount() const { return FilteredCount; }
  // The records of the view (valid while filtered).
  const TRecordsBitmap* ViewBitmap() const { return view_bitmap_.get(); }
  const std::vector<TKey>& ViewKeyList() const { return KeyList; }

  // Keeping the view current after this cursor changed a record (called by
  // append, modify and delete after the change is in the files, inside the
  // read bracket): the bitmaps, the filtered count and the key list take
  // the record's new state without a full rebuild.
  void FiltersRecordAppended(std::uint32_t record, std::span<const std::uint8_t> image);
  void FiltersRecordModified(std::uint32_t record, std::span<const std::uint8_t> old_image,
                             std::span<const std::uint8_t> new_image);
  void FiltersRecordDeleted(std::uint32_t record, std::span<const std::uint8_t> old_image);

  // The text of a memo field of `record` (read through the BLOB file).
  std::string ReadMemoText(const TFieldDescriptor& field, std::span<const std::uint8_t> record);
  // The same text without a copy: a view of one buffer the cursor reuses
  // for every memo it reads this way, or of the block the memo lies in,
  // valid until the next such call or the next change of the table.
  std::string_view ReadMemoView(const TFieldDescriptor& field, std::span<const std::uint8_t> record);

  // ----- ranges, find and locate (data_cursor_range.cpp) -----
  // Bounds from records in the active index: the first `start_fields` key
  // fields of `start_record` (nullptr: from the lowest key) up to the first
  // `end_fields` of `end_record` (nullptr: to the highest key). Stands again
  // on the current record or the nearest one in the range.
  void SetRange(const std::uint8_t* start_record, int start_fields, const std::uint8_t* end_record, int end_fields);
  // Bounds given as whole keys of the active index (nullptr: open end).
  void SetRangeKeys(const TKey* start, const TKey* end);
  void ResetRange();
  bool IsRangeActive() const { return RangeActive; }
  // Searches the active index for the key of `record` (or `key`) over the
  // first `fields` fields and, on the last, `partial_length` characters;
  // stands on the entry found (or at the end of the view) and reports
  // whether it agrees with the key.
  bool Find(const std::uint8_t* record, int fields, int partial_length = 0, bool nearest = false);
  bool FindKey(const TKey& key, int fields, int partial_length = 0, bool nearest = false);
  // Stands on the first record of the view, in the cursor's order, whose
  // fields equal the values of `values` (a record image); `out` (RecordSize
  // bytes, may be null) receives it. A locate field that an index leads is
  // searched through that index; otherwise a temporary filter finds it.
  bool Locate(const std::vector<std::int16_t>& fields, const std::uint8_t* values, int partial_length,
              bool case_insensitive, std::uint8_t* out = nullptr);

  // ----- state seen by the range and filter layer -----
  // Positions of the first and last entries of the view in the active index
  // (1 and the live record count without a range; FirstPosition 0 means an
  // empty range).
  std::int64_t FirstPosition() const;
  std::int64_t LastPosition() const;
  std::int64_t Position() const { return position_; }
  std::int32_t CurrentPage() const { return current_page_; }
  std::uint32_t CurrentSlot() const { return current_slot_; }
  const std::array<std::int32_t, 3>& SeenCounters() const { return seen_counters_; }

protected:
  // Range and filter state. Ranges and filters set these; without them the
  // cursor sees the whole index.
  bool RangeActive = false;
  TKey RangeStart;
  TKey RangeEnd;
  std::int64_t RangeFirstPosition = 0;
  std::int64_t RangeLastPosition = 0;
  bool Filtered = false;
  std::uint32_t FilteredCount = 0;
  std::vector<TKey> KeyList;

  // Called whenever the cursor has to rebuild what depends on the table's
  // contents or on the active index (after a refresh, after SetIndexName).
  void RebuildFilterState();
  // Whether the record of an index entry belongs to the view.
  bool PassesFilter(std::uint32_t record) const { return view_bitmap_ != nullptr && view_bitmap_->Test(record); }

private:
  static constexpr int kRestartLimit = 16;
  struct TRestart {};  // the table changed under a walk: start the operation again
  struct TSaved {
    TKey Key;
    std::uint32_t Record = 0;
    bool Bof = true;
    bool Eof = true;
  };
  // Everything that says where the cursor stands, as the outermost bracket
  // found it: an operation that fails gives it back, so a failure never
  // leaves the cursor moved.
  struct TPlace {
    std::uint8_t ActiveIndex = 0;
    std::int32_t Page = 0;
    std::uint32_t Slot = 0;
    TKey Key;
    std::uint32_t Ref = 0;
    std::int64_t Position = 0;
    std::uint32_t RecordNumber = 0;
    bool Bof = true;
    bool Eof = true;
    bool LandedAfter = false;
    bool RecordKept = false;  // Record holds the record as it was
    std::vector<std::uint8_t> Record;
    std::array<std::int32_t, 3> SeenCounters{};
  };

  // ----- open helpers (data_cursor.cpp) -----
  void CheckOpen() const;
  void RunHeaderChecks();
  void BuildDefaultPrimaryIndex();
  void ActivateIndex(std::uint8_t slot);
  void FillRecordsBitmap();
  void ResetState();
  TOpenTableOptions TableOptions() const;

  // ----- bracket helpers -----
  template <typename Fn>
  auto Run(Fn&& fn) -> decltype(fn());
  // Runs `fn(refreshed)` in a read bracket, exactly as under a TReadGuard:
  // the failure path is taken in a handler, which knows an exception is
  // on its way without asking how many are (the operations read most often
  // run here).
  template <typename Fn>
  auto InReadBracket(bool strict, Fn&& fn) -> decltype(fn(false));
  TSaved SaveState() const;
  void KeepPlace();
  // Called before CurrentRecord is overwritten inside a bracket.
  void KeepPlaceRecord();
  void RestorePlace();
  void Resync();
  void ResyncForWrite(const TSaved& saved);
  void RestoreState(const TSaved& saved);
  bool CountersChanged() const;

  // ----- navigation (data_cursor_navigation.cpp) -----
  bool IndexOrder() const { return active_index_ != kPhysicalOrder; }
  void SetEmpty();
  bool GoFirst();
  bool GoLast();
  bool Step(bool forward);
  bool FinishSeek(bool found, bool exact, bool accept_nearest);
  // Stands on the entry at the end of `path` (from the tree's search).
  void StandOnPath(const TTreePath& path, std::int64_t position);
  // Finds `key` (first entry >= key); false when only the end was reached.
  bool SeekKey(const TKey& key, bool& exact);
  // Physical order: the next (or prior) record of the set after `from`
  // that is still in use; records deleted since the set was made leave it.
  bool PhysicalMove(std::uint32_t from, bool forward);
  bool RecordInUse(std::uint32_t record);
  TPageRef LeafPage(std::int32_t number);
  // Index order: appends the record numbers of the view's entries after the
  // one stood on.
  void FollowingEntries(std::vector<std::uint32_t>& numbers);
  void LoadEntry(const TPage& page);
  void CheckStillCurrent(const TPage& page);
  // Reads the record at the position into CurrentRecord.
  // Read-ahead only pays when the cursor goes on in the same direction, so
  // it is asked for by steps and by going to either end, not by jumps.
  void ReadCurrentRecord(ReadDirection direction = ReadDirection::Forward, bool read_ahead = false);
  // Reads the slot of record `number` once: copies the record into
  // CurrentRecord when the slot holds one (true), else leaves it (false).
  bool CopyRecordInSlot(std::uint32_t number, bool read_ahead, ReadDirection direction);
  // ReadCurrentRecord through record_run_; false when the record is to be
  // read the ordinary way.
  bool ReadCurrentFromRun(std::uint32_t number);
  std::uint16_t Result(std::uint16_t code, std::uint8_t* buffer) const;
  std::uint16_t StateCode() const;
  void DoSetToBegin();
  void DoSetToEnd();
  // Stand on the key (or record number) or, accepting the nearest, on the
  // entry that follows it; last_seek_exact_ tells which.
  bool DoSetToBookmark(const TKey& key, bool accept_nearest);
  bool DoSetToBookmarkRecord(std::uint32_t record, bool accept_nearest);
  std::uint16_t DoStep(bool forward, std::uint8_t* buffer, bool read = true);
  bool DoSetToRecNo(std::uint32_t n);
  void LockForEdit(const std::uint8_t* buffer);
  [[noreturn]] void Corrupt() const;

  // ----- filter machinery (data_cursor_filters.cpp) -----
  struct TKeyBounds {
    TKey Low;
    bool LowInclusive = true;
    TKey High;
    bool HighInclusive = true;
  };
  TFilter* InsertFilter(std::unique_ptr<TFilter> filter);
  // Drops every filter, the range bitmap and the view (on close).
  void ClearFilters();
  std::vector<std::unique_ptr<TFilter>>::iterator FindFilter(TFilter* filter);
  void PrepareFilter(TFilter& filter);
  void ReleaseFilter(std::unique_ptr<TFilter>& filter);
  std::unique_ptr<TRecordsBitmap> NewBitmap();
  void DropBitmap(std::unique_ptr<TRecordsBitmap>& bitmap);
  std::uint8_t OptimizeNode(TFilterPlanNode& node, const TFilter& filter);
  int IndexForField(std::int16_t field_no, bool string_case_insensitive, bool& usable_for_strings) const;
  bool CompareBounds(const TFilterPlanNode& node, TKeyBounds& bounds, const TKeyComparer& comparer) const;
  std::int64_t CountKeys(TBTree& tree, const TKeyBounds& bounds);
  void MarkKeys(TBTree& tree, const TKey& low, bool low_inclusive, const TKey& high, bool high_inclusive,
                TRecordsBitmap& marks);
  // Marks the records whose keys lie between the bounds (or, with
  // `estimate` and counts, the complement); `complement` tells which.
  void MarkBounds(TBTree& tree, const TKeyBounds& bounds, bool estimate, TRecordsBitmap& marks, bool& complement);
  const TRecordsBitmap& LiveRecords();
  void BuildFilterBitmap(TFilter& filter);
  void EvaluateNode(TFilterPlanNode& node, TFilter& filter, TRecordsBitmap& bits);
  void ScanInto(const TRecordTest& test, TFilter* filter, TRecordsBitmap& bits);
  void BuildRangeBitmap();
  void CombineView();
  void BuildKeyList();
  void RebuildView();
  void UpdateViewBit(std::uint32_t record);
  void KeyListErase(const TKey& key);
  void KeyListInsert(const TKey& key);
  bool KeyListStep(bool forward);
  bool HasKeyList() const { return key_list_active_; }
  void ComputeRangePositions();
  TKey RangeBoundKey(const std::uint8_t* record, int fields, bool highest) const;
  std::uint32_t PrefixLengthOf(const TIndexDescriptor& index, int fields, int partial_length) const;
  bool RecordInView(std::uint32_t record, std::vector<std::uint8_t>& image);

  std::vector<std::unique_ptr<TFilter>> filters_;
  std::unique_ptr<TRecordsBitmap> view_bitmap_;
  std::unique_ptr<TRecordsBitmap> range_bitmap_;
  std::unique_ptr<TRecordsBitmap> live_bitmap_;
  bool live_valid_ = false;
  bool key_list_active_ = false;
  bool rebuilding_view_ = false;

  // ----- modification helpers (data_cursor_modify.cpp) -----
  // A BLOB value open in this cursor, addressed by its negative handle.
  struct TOpenBlob {
    std::int32_t Handle = 0;
    int FieldNo = 0;
    int OpenCount = 0;
    bool Internal = false;
    TBlobBuffer Value;  // FirstBlock and ChangeNumber: the stored value
  };
  // The BLOB values of a record being posted, stored as new chains; the
  // chains they replace are freed only once the record is stored.
  struct TStagedBlobs {
    struct TItem {
      const TFieldDescriptor* Field = nullptr;
      TBlobReference Stored;                // the reference the record will hold
      std::span<const std::uint8_t> Bytes;  // NewChain: the value the chain holds
      std::int32_t Handle = 0;              // the open value posted, 0 when none
      bool NewChain = false;                // Stored is a chain this post wrote
    };
    std::vector<TItem> Items;
    // Values copied from another record's chain, which Bytes of their items
    // view (a vector's bytes stay where they are when it moves).
    std::vector<std::vector<std::uint8_t>> Copies;
    std::vector<std::int32_t> Replaced;  // first blocks of the chains replaced
  };
  class TChangeUndo;
  void AppendInBracket(std::uint8_t* record, std::span<const TBlobBytes> blob_bytes, bool reposition,
                       bool keep_auto_inc, bool skip_key_check, bool compute_hash);
  void CheckWritable() const;
  void NoteFieldFlags();
  std::uint32_t CurrentPhysical() const { return IndexOrder() ? current_ref_ : current_record_number_; }
  // The table's index slots: primary, secondaries and, when defined, text.
  const std::vector<int>& IndexSlots();
  TBTree& TreeFor(int slot);
  // The keys of `image` in the ordinary indexes, in IndexSlots() order.
  std::vector<TKey> KeysOf(const std::vector<std::uint8_t>& image);
  // The same into `keys`, in buffers that earlier changes gave back.
  void KeysOf(const std::vector<std::uint8_t>& image, std::vector<TKey>& keys);
  // Searches the unique indexes for the keys that change; an entry of
  // `own_record` does not count.
  void CheckUniqueKeys(const std::vector<TKey>& keys, const std::vector<TKey>* old_keys, std::uint32_t own_record,
                       int except = -1);
  // Position (in KeysOf order) of the first unique index; -1 when none.
  int FirstUniquePosition();
  std::vector<TKey> TextKeysOf(const std::vector<std::uint8_t>& image, const TStagedBlobs* staged);
  void WriteBack();
  void StandAfterChange(const std::vector<std::uint8_t>& image, std::uint32_t physical, bool on_record);
  void ReleaseEditLock();
  void RecordChangeFailed(TChangeUndo& undo, std::uint32_t locked_here) noexcept;
  // DeleteRecord; `read` false when the caller has just read the current
  // record inside the same write bracket.
  void DoDeleteRecord(const std::uint8_t* as_read, bool reposition, bool read);

  // ----- BLOB helpers (data_cursor_blobs.cpp) -----
  TOpenBlob* FindOpenBlob(const TFieldDescriptor& field, const std::uint8_t* record) const;
  TOpenBlob& OpenBlobOf(int field_no, const std::uint8_t* record) const;
  const TFieldDescriptor& BlobField(int field_no) const;
  // Stores the BLOB values of `image` as new chains (the open ones from
  // memory, stored references of another record copied) and puts the new
  // references into `image`; `old_image` is the record being replaced.
  void StageBlobs(std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>* old_image,
                  TStagedBlobs& staged, std::span<const TBlobBytes> blob_bytes = {});
  // After the record is stored: the replaced chains go to the free list and
  // the posted values are closed.
  void FinishBlobs(TStagedBlobs& staged);
  void DropStagedBlobs(TStagedBlobs& staged) noexcept;
  void DropRecordBlobs(const std::vector<std::uint8_t>& image);
  std::string MemoText(const TFieldDescriptor& field, const std::vector<std::uint8_t>& image,
                       const TStagedBlobs* staged);
  void CloseAllBlobs();

  TDataDirectory* directory_;  // null once the directory object has gone
  TDataTable* table_ = nullptr;
  std::string table_name_;
  TCursorOpenOptions options_;
  bool exclusive_ = false;
  bool read_only_ = false;
  bool is_open_ = false;

  std::uint8_t active_index_ = 0;
  std::string index_name_;
  std::uint16_t key_length_ = 0;
  TIndexDescriptor index_{};
  std::unique_ptr<TBTree> tree_;
  std::uint32_t locale_ = 0;

  std::uint16_t record_size_ = 0;
  std::vector<std::uint8_t> current_record_;
  std::vector<std::uint8_t> old_record_;
  // Spare room for the image of the record DeleteRecord removes.
  std::vector<std::uint8_t> delete_image_;

  // The current index entry (index order) and its key and record number,
  // kept so that the bookmark is known without reading a page.
  std::int32_t current_page_ = 0;
  std::uint32_t current_slot_ = 0;  // 1-based
  TKey current_key_;
  // Where GoFirst and GoLast have the tree find the end of the index: a
  // result read again after every execution allocates no path for it.
  TTreePath end_path_;
  std::uint32_t current_ref_ = 0;
  std::int64_t position_ = 0;
  // Leaf pages crossed in one direction since the cursor last stood on an
  // entry found from the root. A walk in one direction crosses fewer than
  // the index has pages; more means the leaf links run in a circle.
  std::uint32_t leaves_crossed_ = 0;
  bool crossing_forward_ = true;
  std::uint32_t current_record_number_ = 0;  // physical order
  bool at_bof_ = true;
  bool at_eof_ = true;

  TRecordsBitmap records_bitmap_;
  std::array<std::int32_t, 3> seen_counters_{};
  std::uint32_t read_ahead_ = 1;

  // Bracket state.
  int read_depth_ = 0;
  TCacheCursor* previous_reader_ = nullptr;  // the table's reading cursor before this bracket
  bool lock_held_before_ = false;
  bool refreshed_in_bracket_ = false;
  bool refreshing_ = false;
  bool bulk_reading_ = false;  // a scan of every record during open
  std::uint32_t resync_serial_ = 0;
  std::uint32_t scanning_record_ = 0;
  TBlobBuffer memo_scratch_;  // ReadMemoView's buffer
  // An exclusive cursor that reads ahead (a canned result read back) takes
  // records and memo blocks from runs read past the cache: nobody else can
  // write the files, and a change made in this process is either still in
  // the cache (looked up first) or went through a write of the file, which
  // drops the run. A shared cursor does the same with records inside one
  // read bracket while it holds the table's read lock (a SELECT's source
  // scan), when no other writer can come in either.
  struct TRecordRun {
    std::uint32_t First = 0;
    std::uint32_t Count = 0;
    std::uint64_t Writes = 0;  // the data file's write count when read
    std::uint64_t Bracket = 0;  // the read bracket it was read in
    std::vector<std::uint8_t> Bytes;
  };
  std::uint64_t bracket_serial_ = 0;  // counts the outermost read brackets
  TRecordRun record_run_;
  TBlobRun memo_run_;
  std::uint64_t memo_run_writes_ = 0;
  bool last_seek_exact_ = false;
  TSaved saved_;
  TPlace place_;
  // A refresh found the current record gone and stood on the entry that
  // followed it: the next forward step stays there.
  bool landed_after_ = false;
  // Where SetToBegin left the cursor: on the first record of the view, its
  // record read. A GetNextRecord in the very next bracket, with the table
  // unchanged and the cursor not moved, returns that record without looking
  // for the first entry again.
  struct TBeginMark {
    bool Valid = false;
    std::uint64_t Bracket = 0;
    std::uint32_t Resync = 0;
    std::array<std::int32_t, 3> Counters{};
    std::uint8_t Index = 0;
    std::uint32_t Ref = 0;
    std::uint32_t RecordNumber = 0;
  };
  TBeginMark begin_mark_;
  // Where such a GetNextRecord left the cursor: on the first record of the
  // view, read. A SetToBegin in the very next bracket, with the table
  // unchanged and the cursor not moved, stands before that record again
  // without looking for it (a one-row result read again after Execute).
  TBeginMark first_mark_;

  // Modification state.
  bool has_auto_inc_ = false;
  bool has_constraints_ = false;
  bool has_defaults_ = false;
  bool has_text_index_ = false;
  bool hash_indexed_ = false;  // some index has RecordHash among its key fields
  int write_depth_ = 0;
  bool write_lock_taken_ = false;
  // The write bracket found the table changed and the cursor's record gone.
  bool record_lost_in_write_ = false;
  // The cursor's own change (an append without repositioning) may have
  // moved its entry: the next bracket stands it again on its record.
  bool position_stale_ = false;
  // The record whose edit lock this cursor holds (lpPessimistic), 0 = none.
  std::uint32_t edit_locked_record_ = 0;
  std::map<int, std::unique_ptr<TBTree>> trees_;
  std::vector<int> index_slots_;
  // Where AppendRecord builds the new record's image, and its keys.
  std::vector<std::uint8_t> append_image_;
  std::vector<TKey> append_keys_;
  std::uint32_t trees_header_serial_ = 0;
  std::map<std::int32_t, std::unique_ptr<TOpenBlob>> open_blobs_;
  std::int32_t next_blob_handle_ = -1;
};

template <typename Fn>
auto TDataCursor::InReadBracket(bool strict, Fn&& fn) -> decltype(fn(false)) {
  using TResult = decltype(fn(false));
  const bool refreshed = BeginRead(strict);
  if constexpr (std::is_void_v<TResult>) {
    try {
      fn(refreshed);
    } catch (...) {
      ReadFailed();
      throw;
    }
    EndRead();
  } else {
    TResult result{};
    try {
      result = fn(refreshed);
    } catch (...) {
      ReadFailed();
      throw;
    }
    EndRead();
    return result;
  }
}

// Runs one operation of the cursor; when a walk finds the table changed
// under it, the cursor stands again where the bracket began and the
// operation starts over.
template <typename Fn>
auto TDataCursor::Run(Fn&& fn) -> decltype(fn()) {
  bool resync = false;
  for (int attempt = 1;; ++attempt) {
    const std::uint32_t serial = resync_serial_;
    try {
      if (resync) Resync();
      return fn();
    } catch (const TRestart&) {
      if (attempt >= kRestartLimit) Corrupt();
      // A refresh made on the way has already stood the cursor again.
      resync = resync_serial_ == serial;
    }
  }
}

}  // namespace koralt
