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
#include <memory>
#include <string>
#include <vector>

#include "engine/safe_object.h"
#include "storage/btree.h"
#include "storage/buffered_file.h"
#include "storage/index_descriptor.h"
#include "storage/index_keys.h"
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

  // ----- read-ahead -----
  // Records the cursor may fetch with one read (at least 1); the data
  // file's own limit applies as well.
  std::uint32_t ReadAhead() const { return read_ahead_; }
  void SetReadAhead(std::uint32_t count) { read_ahead_ = count == 0 ? 1 : count; }

  // ----- TCacheCursor -----
  std::uint32_t ReadAheadCount(const TBufferedFile& file, std::uint32_t unit, int direction) override;
  bool RefreshBeforeRead() override;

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
  virtual void RebuildFilterState() {}
  // Whether the record of an index entry belongs to the view.
  virtual bool PassesFilter(std::uint32_t /*record*/) const { return true; }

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
  TSaved SaveState() const;
  void KeepPlace();
  // Called before CurrentRecord is overwritten inside a bracket.
  void KeepPlaceRecord();
  void RestorePlace();
  void Resync();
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
  void LoadEntry(const TPage& page);
  void CheckStillCurrent(const TPage& page);
  // Reads the record at the position into CurrentRecord.
  // Read-ahead only pays when the cursor goes on in the same direction, so
  // it is asked for by steps and by going to either end, not by jumps.
  void ReadCurrentRecord(ReadDirection direction = ReadDirection::Forward, bool read_ahead = false);
  std::uint16_t Result(std::uint16_t code, std::uint8_t* buffer) const;
  std::uint16_t StateCode() const;
  void DoSetToBegin();
  void DoSetToEnd();
  // Stand on the key (or record number) or, accepting the nearest, on the
  // entry that follows it; last_seek_exact_ tells which.
  bool DoSetToBookmark(const TKey& key, bool accept_nearest);
  bool DoSetToBookmarkRecord(std::uint32_t record, bool accept_nearest);
  std::uint16_t DoStep(bool forward, std::uint8_t* buffer);
  bool DoSetToRecNo(std::uint32_t n);
  void LockForEdit(const std::uint8_t* buffer);
  [[noreturn]] void Corrupt() const;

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

  // The current index entry (index order) and its key and record number,
  // kept so that the bookmark is known without reading a page.
  std::int32_t current_page_ = 0;
  std::uint32_t current_slot_ = 0;  // 1-based
  TKey current_key_;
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
  bool last_seek_exact_ = false;
  TSaved saved_;
  TPlace place_;
  // A refresh found the current record gone and stood on the entry that
  // followed it: the next forward step stays there.
  bool landed_after_ = false;
};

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
