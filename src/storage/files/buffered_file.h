#pragma once

// A cache of the fixed-size units of one table file with read-ahead, least
// recently used replacement and write-back of dirty units in runs. The data,
// index and BLOB files derive from it and supply their unit size, the place
// of unit 1, their limits and their headers.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/files/buffer.h"
#include "storage/files/engine_file.h"
#include "storage/files/unit_index.h"
#include "storage/records/table_schema.h"

namespace koralt {

class TBufferedFile;

// What the cache needs to know of the cursor it reads for.
class TCacheCursor {
public:
  virtual ~TCacheCursor() = default;
  // How many units from `unit` on (direction 1) or back (direction 2) the
  // cursor expects to visit in a row.
  virtual std::uint32_t ReadAheadCount(const TBufferedFile& file, std::uint32_t unit, int direction) = 0;
  // Before the cache reads from the file on the cursor's behalf: the cursor
  // makes sure its table is read-locked and current. True when it found the
  // table changed and stood again on its record; the caller then starts over.
  virtual bool RefreshBeforeRead() { return false; }
};

// What the cache needs to know of the table that owns the file.
class TCacheOwner {
public:
  virtual ~TCacheOwner() = default;
  // Inside a transaction changes stay in the cache until the commit.
  virtual bool InTransaction() const = 0;
  virtual bool OpenedExclusive() const = 0;
  // The table has been changed since it was opened (its file may be shorter
  // on disk than its header says until the next flush).
  virtual bool Changed() const = 0;
  virtual void MarkChanged() = 0;
  virtual bool StrictChangeDetection() const = 0;
  virtual bool ForceBufferFlush() const = 0;
  // Before a physical read: makes sure the table is read-locked and current.
  // Returns true when it found the table changed and re-positioned the
  // cursor, in which case the caller must start over.
  virtual bool PrepareRead(TCacheCursor* cursor) = 0;
  // No other process or session can change the table's files now (the
  // table holds its read or write lock or its transaction byte, or is open
  // exclusively): a file cannot get shorter under a view of it.
  virtual bool FilesHeldSteady() const { return false; }
};

enum class ReadDirection : int { Forward = 1, Backward = 2 };

struct TCacheStatistics {
  std::uint64_t Hits = 0;
  std::uint64_t PhysicalReads = 0;  // units brought in from the file
  std::uint64_t ReadCalls = 0;
  std::uint64_t BytesRead = 0;
  std::uint64_t WriteRuns = 0;
};

class TBufferedFile : public TEngineFile {
public:
  TBufferedFile(TDataEngine& engine, bool in_memory, std::string file_name, std::string table_name,
                TCacheOwner* owner);
  ~TBufferedFile() override;

  void Close() override;

  // ----- per kind of file -----
  virtual std::unique_ptr<TBuffer> NewBuffer() { return std::make_unique<TBuffer>(*this); }
  [[noreturn]] virtual void RaiseCorruption() const = 0;
  // Raises KORALT_TABLEFULL when unit `number` may not be added.
  virtual void CheckLimits(std::uint32_t number) const;
  virtual void CountNewUnit() = 0;
  virtual std::uint32_t MaxBuffers() const = 0;
  virtual std::uint32_t ReadAheadLimit() const { return 1; }
  virtual std::uint32_t UnitSize() const = 0;
  virtual std::uint32_t Granularity() const = 0;
  virtual std::uint64_t FirstUnitPosition() const = 0;
  virtual std::uint32_t UnitCount() const = 0;
  virtual std::uint32_t PoolCapacity() const = 0;
  virtual std::uint32_t ProbeDepth() const = 0;
  virtual std::uint32_t ListGrowth() const = 0;
  virtual std::uint32_t ReadAheadCount(TCacheCursor* cursor, std::uint32_t unit, ReadDirection direction);
  // Turns `count` units of the file's raw bytes, the first of them unit
  // `first`, into the bytes a buffer holds after Load, in place.
  virtual void DecodeUnits(std::uint32_t first, std::uint32_t count, std::uint8_t* bytes);
  // True when DecodeUnits does all that a buffer's Load adds to copying,
  // so that reads decode whole runs at once and buffers take the result.
  virtual bool DecodesUnitsInBulk() const { return false; }
  // Zeroes the statistics and fixes the cache size after an open.
  virtual void ResetStatistics();

  // ----- cache -----
  // The pinned buffer for unit `number`, or null when the owner found the
  // table changed and re-positioned the cursor (start over). Asking for the
  // unit just past the end makes a new, empty unit without reading.
  TBuffer* GetBuffer(TCacheCursor* cursor, std::uint32_t number, bool allow_read_ahead,
                     ReadDirection direction = ReadDirection::Forward);
  void ReleaseBuffer(TBuffer* buffer);
  // The bytes of units [first, first + count) as GetBuffer would hand them
  // out, one after another in `out` (count * UnitSize() bytes), for a
  // sequential scan that only reads: a cached unit is taken from the cache
  // (a change not yet written is seen), the others come from the file in one
  // read and are decoded as a buffer's Load would, without entering the
  // cache, so a long scan neither allocates nor evicts. Before reading from
  // the file the owner is asked, as for a cache miss; false when it found the
  // table changed and re-positioned the cursor (start over).
  bool ReadUnitRun(TCacheCursor* cursor, std::uint32_t first, std::uint32_t count, std::uint8_t* out);
  // Brings the units `units` (ascending, `count` of them) into the cache
  // ahead of their use, for a walk that visits records by number: units
  // not cached and at most a few kilobytes apart come from the file with
  // one read, and only the units named are loaded; the bytes between are
  // passed over. A hint: a unit the file does not have is left out. At
  // most half the cache is loaded, so that one call never evicts its own
  // units. False when the owner found the table changed before the read.
  bool LoadUnits(TCacheCursor* cursor, const std::uint32_t* units, std::size_t count);
  // Writes every dirty, unpinned buffer in runs of consecutive units;
  // returns whether anything was written.
  bool FlushBuffers();
  // Hands the old contents of the units FlushBuffers would write, and of
  // the header when `header` (its first `header_size` bytes), to the
  // attached journal without writing anything, so that one journal write
  // (and flush) can cover a whole write-back. Nothing without a journal.
  void JournalDirtyUnits(bool header, std::uint64_t header_size);
  // Discards every cached buffer, dirty or not; one still pinned stays
  // valid for its holder until released.
  void DropBuffers();
  // Shrinks the cache to its maximum size.
  void TrimBuffers();
  std::uint64_t UsedSize() const {
    return FirstUnitPosition() + static_cast<std::uint64_t>(UnitCount()) * UnitSize();
  }
  std::uint64_t UnitPosition(std::uint32_t number) const {
    return FirstUnitPosition() + static_cast<std::uint64_t>(number - 1) * UnitSize();
  }

  // ----- inspection (tests, statistics, tools) -----
  const TCacheStatistics& Statistics() const { return statistics_; }
  std::size_t CachedCount() const { return units_.Count(); }
  std::size_t ListCapacity() const { return capacity_; }
  // Unit numbers from most to least recently used.
  std::vector<std::uint32_t> RecentlyUsedOrder() const;
  bool IsCached(std::uint32_t number) const { return Find(number) != nullptr; }
  TCacheOwner* Owner() const { return owner_; }

protected:
  // Every table file begins with a 512-byte header whose first four bytes
  // count its changes; a byte of it marks changes not yet written. The
  // image is enciphered through `cipher` when one is given.
  static constexpr std::size_t kHeaderImageSize = 512;
  using THeaderImage = std::array<std::uint8_t, kHeaderImageSize>;
  // Reads the image (KORALT_READERR when the file is shorter); the changed
  // mark is cleared.
  THeaderImage ReadHeaderImage(const TTableSchema* cipher, std::size_t mark_offset);
  // The change counter as the file holds it now: only the first cipher
  // block is read (it deciphers by itself, a chain runs forwards only).
  // Change detection runs before every read of a table; the whole image
  // is wanted only when the counter moved.
  std::int32_t ReadChangeCounter(const TTableSchema* cipher);
  // Counts a change and sets the mark.
  static void MarkHeaderImageChanged(THeaderImage& image, std::size_t mark_offset);
  // Writes the image when forced or marked: the counter moves on, the
  // owner learns of the change and the mark is cleared.
  bool WriteHeaderImage(THeaderImage& image, std::size_t mark_offset, bool force, const TTableSchema* cipher);

  TCacheOwner* owner_;

private:
  TBuffer* Find(std::uint32_t number) const;
  // A buffer for unit `number`, cleared unless `loaded` (the caller loads
  // it from the file's bytes at once).
  TBuffer* ObtainFreeBuffer(std::uint32_t number, bool loaded = false);
  TBuffer* FindReplaceable() const;
  // Enters the buffer (linked into the use list by the caller) under its
  // number.
  void Place(TBuffer* buffer);
  void MoveToHead(TBuffer* buffer);
  void Unlink(TBuffer* buffer);
  // The unpinned dirty units a write-back may take, by unit number.
  std::vector<TBuffer*> DirtyInOrder() const;
  // The cached units in [first, end), by unit number, into `out`.
  void CachedInRange(std::uint32_t first, std::uint32_t end, std::vector<TBuffer*>& out) const;
  TBuffer* ReadUnits(TCacheCursor* cursor, std::uint32_t number, std::uint32_t count,
                     ReadDirection direction);
  // ReadUnits of one unit not cached: read straight into the buffer that
  // keeps it. Null when the file holds fewer bytes, or when the buffer is
  // not of the unit's size (then nothing was read).
  TBuffer* ReadUnitInPlace(std::uint32_t number, bool allow_short, bool& done);
  // Takes a buffer that holds no valid unit out of the cache.
  void Evict(TBuffer* buffer);
  bool InReadInProgress(std::uint32_t number) const {
    return read_count_ != 0 && number >= read_first_ && number - read_first_ < read_count_;
  }

  // The cached buffers by number. Every cached buffer is also on the use
  // list below, which owns them: the few walks that want units in order
  // (a write-back's dirty units, a run read past the cache) sort what they
  // pick, so that a cache replacing a unit for every one it reads (point
  // lookups over a table larger than the cache) keeps no ordered structure
  // of all units up to date.
  TUnitIndex units_;
  // No cached unit lies above this one (it may have left since).
  std::uint32_t highest_ = 0;
  std::size_t capacity_ = 0;
  TBuffer* head_ = nullptr;  // most recently used
  TBuffer* tail_ = nullptr;
  std::unique_ptr<TBufferStack> pool_;
  // Buffers dropped while pinned, freed by their last ReleaseBuffer.
  std::vector<std::unique_ptr<TBuffer>> detached_;
  std::vector<std::uint8_t> read_scratch_;
  std::vector<TBuffer*> placed_;  // the units a read placed, pinned until it ends
  std::vector<TBuffer*> run_units_;  // the cached units of a run read
  std::vector<std::uint8_t> write_scratch_;
  std::uint32_t read_first_ = 0;  // the read in progress: units [first, first + count)
  std::uint32_t read_count_ = 0;
  TCacheStatistics statistics_;
};

}  // namespace koralt
