#pragma once

// How processes share a database directory: byte-range locks far beyond the
// end of any data, in the directory's lock file "koralt.lck" (which also
// keeps the list of table names that gives each table its slot) and in each
// table's data file.

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/files/engine_file.h"

namespace koralt {

class TDataEngine;

// Where each lock lies, from the engine's limits.
struct TLockLayout {
  explicit TLockLayout(const TDataEngine& engine);

  static constexpr std::uint64_t kRegion = 65535;
  static constexpr std::uint32_t kMaxTables = 4096;
  static constexpr std::uint32_t kMaxSemaphore = 1024;

  std::uint64_t Base;         // B: the top of the lock space
  std::uint64_t MaxRecords;   // M
  std::uint64_t ListStart() const { return Base - kRegion; }  // list region [B - 65,535, B - 1]
  std::uint64_t TransTop() const { return Base - kRegion; }   // T
  std::uint64_t TransByte(std::uint32_t slot) const { return TransTop() - slot; }
  std::uint64_t DirectoryTransStart() const { return TransTop() - kMaxTables; }
  std::uint64_t ReadTop() const { return TransTop() - kMaxTables; }  // R
  std::uint64_t TableRegionStart(std::uint32_t slot) const { return ReadTop() - slot * kRegion; }
  std::uint64_t AllTablesStart() const { return ReadTop() - kMaxTables * kRegion; }
  std::uint64_t RecordByte(std::uint32_t record) const { return Base - record; }
  std::uint64_t TableLockStart() const { return Base - MaxRecords; }
  std::uint64_t SemaphoreByte(std::uint32_t n) const { return Base - MaxRecords - n; }
};

class TDataDirectoryLocks;

// One table's slot in the directory list and its lock state.
class TDataTableLocks {
public:
  enum State : std::uint8_t { ReadLocked = 1, WriteLocked = 2, HoldsTransByte = 4 };

  TDataTableLocks(TDataDirectoryLocks& directory, std::uint32_t slot, std::string name)
      : directory_(directory), slot_(slot), name_(std::move(name)) {}

  // Each raises its code (KORALT_READLOCK, ...) when it fails after its retries.
  // A write lock taken while this slot holds its read lock is taken around
  // the read lock's byte (a process never waits for its own lock); the two
  // may then be given back in either order.
  void ReadLock();
  void ReadUnlock();
  void WriteLock(bool with_trans_byte);
  void WriteUnlock(bool release_trans_byte);

  std::uint32_t Slot() const { return slot_; }
  const std::string& Name() const { return name_; }
  bool Has(State bit) const { return (state_ & bit) != 0; }

private:
  friend class TDataDirectoryLocks;
  TDataDirectoryLocks& directory_;
  std::uint32_t slot_;
  std::string name_;
  struct TRange {
    std::uint64_t Offset = 0;
    std::uint64_t Length = 0;
  };
  std::uint8_t state_ = 0;
  std::uint64_t read_byte_ = 0;
  // What the write lock holds: the region, or the region around the byte
  // of the read lock held when it was taken.
  std::vector<TRange> write_ranges_;
};

class TDataDirectoryLocks {
public:
  static constexpr const char* kLockFileName = "koralt.lck";

  // `directory` ends with '/'.
  TDataDirectoryLocks(TDataEngine& engine, std::string directory, bool in_memory);
  ~TDataDirectoryLocks();

  // Creates the lock file when missing and opens it; locking is switched off
  // when that cannot be done or the file can only be read.
  void Open();
  void Close();
  bool LockingOff() const { return locking_off_; }

  // The table's slot, added to the list when it is new. A name longer than
  // the list keeps (255 characters) raises KORALT_OSUNKNOWN (ENAMETOOLONG).
  // The slot lives as long as this object; it is kept when the list is read
  // again, since every name in the list is kept whole.
  TDataTableLocks& FindOrAddTable(const std::string& name);
  // The table names in slot order, as last read.
  std::vector<std::string> TableNames() const;
  // Re-reads the list when another process changed it.
  void RefreshList();

  void TransLock();
  void TransUnlock();
  // A table that joins a running transaction after TransLock (opened
  // during it) is marked as holding its transaction byte, which the
  // directory transaction lock covers.
  void MarkTransByteHeld(TDataTableLocks& table, bool held);
  void AllTablesWriteLock();
  void AllTablesWriteUnlock();

  const TLockLayout& Layout() const { return layout_; }
  TDataEngine& Engine() const { return engine_; }
  const std::string& Directory() const { return directory_; }

  // Lock attempts: `retries` + 1 tries, `wait_ms` apart.
  bool LockRangeWithRetry(std::uint64_t offset, std::uint64_t length, std::uint32_t retries, std::uint32_t wait_ms);
  // A shared lock on one random byte of [start, start + 65,534]; the byte is returned.
  bool LockRandomByte(std::uint64_t start, std::uint32_t retries, std::uint32_t wait_ms, std::uint64_t& byte);
  bool UnlockRange(std::uint64_t offset, std::uint64_t length);

private:
  void ListLockShared();
  void ListUnlockShared();
  void ListLockExclusive();
  void ListUnlockExclusive();
  void ReadList();
  void WriteList(TEngineFile& file);
  [[noreturn]] void Raise(std::uint16_t code) const;

  TDataEngine& engine_;
  std::string directory_;
  bool in_memory_;
  TLockLayout layout_;
  std::unique_ptr<TEngineFile> lock_file_;
  bool locking_off_ = false;
  bool list_read_ = false;
  std::int32_t last_counter_ = 0;
  std::uint64_t list_byte_ = 0;
  std::vector<std::unique_ptr<TDataTableLocks>> tables_;
  // Slots dropped from a list read again (only a list damaged or rewritten
  // by a foreign program drops names), kept for the tables that hold them.
  std::vector<std::unique_ptr<TDataTableLocks>> retired_;
  std::mt19937 random_;
};

// Record, table and semaphore locks in a table's data file. They report
// success or failure; the table layer retries and raises.
bool LockRecord(TEngineFile& data_file, const TLockLayout& layout, std::uint32_t record);
bool UnlockRecord(TEngineFile& data_file, const TLockLayout& layout, std::uint32_t record);
bool LockWholeTable(TEngineFile& data_file, const TLockLayout& layout);
bool UnlockWholeTable(TEngineFile& data_file, const TLockLayout& layout);
bool LockSemaphore(TEngineFile& data_file, const TLockLayout& layout, std::uint32_t n);
bool UnlockSemaphore(TEngineFile& data_file, const TLockLayout& layout, std::uint32_t n);

}  // namespace koralt
