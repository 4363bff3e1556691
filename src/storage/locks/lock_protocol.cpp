/*
 * Coordinates processes sharing a database directory through byte-range locks. TLockLayout counts
 * every offset down from a top Base, so the regions never overlap. TDataDirectoryLocks opens or
 * creates the lock file and keeps its list of table names, which gives each table its slot number;
 * TDataTableLocks holds one slot's read, write and transaction-byte state. A shared lock is one
 * random byte of a region, so many readers can hold one region at once, while an exclusive lock
 * takes the whole region and so conflicts with every reader. Open must run before the other calls,
 * and ReadList and WriteList run only while the list region is locked.
 */
#include "storage/locks/lock_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/charcase.h"
#include "platform/clock.h"
#include "platform/error_codes.h"
#include "platform/os_error.h"
#include "storage/data_engine.h"

namespace koralt {
namespace {

// The list locks always use these, whatever the engine's settings.
constexpr std::uint32_t kListRetries = 32768;
// Milliseconds between attempts; with kListRetries that allows 32,769 tries and about 98 seconds
// of waiting before a list lock gives up.
constexpr std::uint32_t kListWait = 3;
// WriteList wraps the change counter back to 1 at this value, so the increment can never overflow
// the signed 32 bits.
constexpr std::int32_t kMaxCounter = 2'147'483'647;
// A list can hold 4,096 names of up to 255 characters.
constexpr std::size_t kMaxNameLength = 255;
// The largest valid length field: 4 bytes for the field itself plus 4,096 names of one length byte
// and up to 255 characters, 1,048,580 in all.
constexpr std::uint64_t kMaxListBytes = 4 + 4096ULL * (kMaxNameLength + 1);

// ReadList and FindOrAddTable both match names through this one function, so a name matches the
// same slot on both paths.
bool SameName(const std::string& a, const std::string& b) { return platform::SameText1256(a, b); }

}  // namespace

// A zero limit falls back to a default. With Base 0xFFFFFFFF the list region starts at 0xFFFF0000,
// the transaction bytes lie just below it, ReadTop is 0xFFFEF000, and slot 1's region starts at
// 0xFFFDF001.
TLockLayout::TLockLayout(const TDataEngine& engine)
    : Base(engine.Limits().LockSpaceTop != 0 ? engine.Limits().LockSpaceTop : 0xFFFFFFFFULL),
      MaxRecords(engine.Limits().MaxRecordCount != 0 ? engine.Limits().MaxRecordCount : 200'000'000ULL) {}

// ---------------------------------------------------------------------------
// Directory

TDataDirectoryLocks::TDataDirectoryLocks(TDataEngine& engine, std::string directory, bool in_memory)
    : engine_(engine),
      directory_(std::move(directory)),
      in_memory_(in_memory),
      layout_(engine),
      random_(std::random_device{}()) {}

TDataDirectoryLocks::~TDataDirectoryLocks() { Close(); }

void TDataDirectoryLocks::Raise(std::uint16_t code) const {
  RaiseError(code, ErrorArgs{.DatabaseName = directory_});
}

void TDataDirectoryLocks::Open() {
  const std::string name = directory_ + kLockFileName;
  locking_off_ = false;
  if (!engine_.FileExists(name, in_memory_)) {
    // The list is written under another name and then renamed into place,
    // which fails when another process got there first: its file stands.
    std::string draft = engine_.UniqueFileName(directory_, ".lcn", in_memory_);
    try {
      TEngineFile creator(engine_, in_memory_, draft, kLockFileName);
      creator.Create(false, true);
      tables_.clear();
      std::string pattern = directory_ + "*" + engine_.TableDataExtension;
      std::uint32_t slot = 0;
      // The first list gives the table data files already in the directory slots 1, 2, ... in
      // listing order, up to kMaxTables of them.
      for (const std::string& table : engine_.ListFiles(in_memory_, pattern, false)) {
        if (slot == TLockLayout::kMaxTables) break;
        tables_.push_back(std::make_unique<TDataTableLocks>(*this, ++slot, table));
      }
      last_counter_ = 0;
      WriteList(creator);
      creator.Close();
      // A failed rename means another process placed its list first. Clearing tables_ and the
      // counter makes the ReadList below load that list instead of trusting this one.
      if (engine_.RenameFile(draft, in_memory_, name) < 0) {
        engine_.DeleteFile(draft, in_memory_);
        tables_.clear();
        last_counter_ = 0;
      }
    } catch (const EKORALTEngineError&) {
      engine_.DeleteFile(draft, in_memory_);
      locking_off_ = true;
    }
  }
  lock_file_ = std::make_unique<TEngineFile>(engine_, in_memory_, name, kLockFileName);
  bool opened = false;
  // Up to 11 tries, 100 ms apart, so about one second in all before locking is switched off.
  for (int attempt = 0; attempt < 11 && !opened; ++attempt) {
    try {
      lock_file_->Open(false, false);
      opened = true;
    } catch (const EKORALTEngineError&) {
      if (attempt < 10) platform::SleepMilliseconds(100);
    }
  }
  if (!opened || lock_file_->ReadOnly()) {
    locking_off_ = true;
    if (!opened) lock_file_.reset();
  }
  // The list is read once per object; an Open after Close keeps the slots it already has.
  if (!locking_off_ && !list_read_) {
    ListLockShared();
    try {
      ReadList();
    } catch (...) {
      ListUnlockShared();
      throw;
    }
    ListUnlockShared();
  }
}

void TDataDirectoryLocks::Close() {
  if (lock_file_) lock_file_->Close();
  lock_file_.reset();
}

// With locking off every lock call reports success without touching the file, so callers need no
// separate path.
bool TDataDirectoryLocks::LockRangeWithRetry(std::uint64_t offset, std::uint64_t length, std::uint32_t retries,
                                             std::uint32_t wait_ms) {
  if (locking_off_) return true;
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (lock_file_->LockRange(offset, length)) return true;
    if (attempt >= retries) return false;
    platform::SleepMilliseconds(wait_ms);
  }
}

bool TDataDirectoryLocks::LockRandomByte(std::uint64_t start, std::uint32_t retries, std::uint32_t wait_ms,
                                         std::uint64_t& byte) {
  if (locking_off_) return true;
  // A taken byte is usually another reader's; a new random byte is tried on each attempt, so two
  // readers seldom collide twice in a row.
  std::uniform_int_distribution<std::uint32_t> pick(1, 65534);
  for (std::uint32_t attempt = 0;; ++attempt) {
    std::uint64_t candidate = start + pick(random_) - 1;
    if (lock_file_->LockRange(candidate, 1)) {
      byte = candidate;
      return true;
    }
    if (attempt >= retries) return false;
    platform::SleepMilliseconds(wait_ms);
  }
}

bool TDataDirectoryLocks::UnlockRange(std::uint64_t offset, std::uint64_t length) {
  if (locking_off_) return true;
  return lock_file_->UnlockRange(offset, length);
}

void TDataDirectoryLocks::ListLockShared() {
  if (!LockRandomByte(layout_.ListStart(), kListRetries, kListWait, list_byte_)) Raise(KORALT_LOCKREADLOCK);
}

void TDataDirectoryLocks::ListUnlockShared() {
  if (!UnlockRange(list_byte_, 1)) Raise(KORALT_LOCKREADUNLOCK);
}

void TDataDirectoryLocks::ListLockExclusive() {
  if (!LockRangeWithRetry(layout_.ListStart(), TLockLayout::kRegion, kListRetries, kListWait)) {
    Raise(KORALT_LOCKWRITELOCK);
  }
}

void TDataDirectoryLocks::ListUnlockExclusive() {
  if (!UnlockRange(layout_.ListStart(), TLockLayout::kRegion)) Raise(KORALT_LOCKWRITEUNLOCK);
}

// Layout: a 32-bit counter at offset 0, a 32-bit length at offset 4 that counts itself and the
// names, then each name as a length byte and its characters. For the names "a" and "bc" the length
// is 4 + 2 + 3 = 9.
void TDataDirectoryLocks::ReadList() {
  list_read_ = true;
  if (!lock_file_) return;
  std::uint8_t head[8] = {};
  std::uint64_t size = lock_file_->PhysicalSize();
  if (size < 8) Raise(KORALT_LOCKREADLOCK);
  lock_file_->Read(0, head, 8, false);
  std::int32_t counter = le::I32(head);
  // An unchanged counter means no other process rewrote the list. An empty tables_ is always
  // re-read, because a rename that lost cleared it while the counter could still match.
  if (counter == last_counter_ && !tables_.empty()) return;
  std::int32_t list_size = le::I32(head + 4);
  if (list_size < 4 || static_cast<std::uint64_t>(list_size) > kMaxListBytes || size < 4ULL + list_size) {
    Raise(KORALT_LOCKREADLOCK);  // a damaged list: no slot can be trusted
  }
  std::vector<std::uint8_t> names(static_cast<std::size_t>(list_size - 4));
  if (!names.empty()) lock_file_->Read(8, names.data(), names.size(), false);
  // Every name is read before any slot moves, so that a damaged list
  // leaves the slots as they were.
  std::vector<std::string> listed;
  for (std::size_t at = 0; at < names.size();) {
    std::size_t length = names[at];
    // Each name must fit inside the bytes that were read, and no more than kMaxTables names are
    // accepted.
    if (at + 1 + length > names.size() || listed.size() == TLockLayout::kMaxTables) Raise(KORALT_LOCKREADLOCK);
    listed.emplace_back(reinterpret_cast<const char*>(&names[at + 1]), length);
    at += 1 + length;
  }
  std::vector<std::unique_ptr<TDataTableLocks>> rebuilt;
  for (const std::string& name : listed) {
    // A slot number is the name's position in the list, counting from 1.
    std::uint32_t slot = static_cast<std::uint32_t>(rebuilt.size() + 1);
    // Keep the lock state of tables this process already holds.
    auto same = std::find_if(tables_.begin(), tables_.end(), [&](const auto& t) {
      // An object is reused only when both its name and its position still match; a table whose
      // position changed gets a new object.
      return t && t->Slot() == slot && SameName(t->Name(), name);
    });
    if (same != tables_.end()) {
      rebuilt.push_back(std::move(*same));
    } else {
      rebuilt.push_back(std::make_unique<TDataTableLocks>(*this, slot, name));
    }
  }
  // Slots the new list no longer names stay alive: a table opened earlier
  // may still hold one, and must never be left pointing at freed memory.
  for (auto& old : tables_) {
    if (old) retired_.push_back(std::move(old));
  }
  tables_ = std::move(rebuilt);
  last_counter_ = counter;
}

void TDataDirectoryLocks::WriteList(TEngineFile& file) {
  std::vector<std::uint8_t> bytes(8);
  // The counter written is one past the last one read or written, so other processes see the
  // change at their next ReadList.
  std::int32_t counter = last_counter_ >= kMaxCounter ? 1 : last_counter_ + 1;
  le::PutI32(bytes.data(), counter);
  for (const auto& table : tables_) {
    const std::string& name = table->Name();  // FindOrAddTable keeps them short enough
    bytes.push_back(static_cast<std::uint8_t>(name.size()));
    bytes.insert(bytes.end(), name.begin(), name.end());
  }
  // The length excludes only the counter's 4 bytes, matching what ReadList checks and subtracts.
  le::PutI32(bytes.data() + 4, static_cast<std::int32_t>(bytes.size() - 4));
  file.Write(0, bytes.data(), bytes.size());
  file.Flush();
  last_counter_ = counter;
}

TDataTableLocks& TDataDirectoryLocks::FindOrAddTable(const std::string& name) {
  if (name.size() > kMaxNameLength) {
    // The list could only keep the name cut, and a cut name matches no
    // slot when the list is read again.
    platform::SetLastOSError(ENAMETOOLONG);
    RaiseError(KORALT_OSUNKNOWN, {.DatabaseName = directory_, .TableName = name});
  }
  if (locking_off_) {
    // Without a lock file the slots only matter inside this process.
    for (auto& t : tables_) {
      if (SameName(t->Name(), name)) return *t;
    }
    tables_.push_back(std::make_unique<TDataTableLocks>(*this, static_cast<std::uint32_t>(tables_.size() + 1), name));
    return *tables_.back();
  }
  ListLockExclusive();
  TDataTableLocks* found = nullptr;
  try {
    // The list is re-read under the exclusive lock, so a name another process just added is found
    // rather than added twice with a second slot.
    ReadList();
    for (auto& t : tables_) {
      if (SameName(t->Name(), name)) found = t.get();
    }
    if (found == nullptr) {
      // Slots run from 1 to kMaxTables, so a list already holding 4,096 names has no room left.
      if (tables_.size() > TLockLayout::kMaxTables - 1) RaiseError(KORALT_DATABASEFULL, {.DatabaseName = directory_});
      tables_.push_back(std::make_unique<TDataTableLocks>(*this, static_cast<std::uint32_t>(tables_.size() + 1), name));
      found = tables_.back().get();
      WriteList(*lock_file_);
    }
  } catch (...) {
    // A plain UnlockRange gives back the list region without raising a second error that would
    // replace the one being thrown.
    UnlockRange(layout_.ListStart(), TLockLayout::kRegion);
    throw;
  }
  ListUnlockExclusive();
  return *found;
}

std::vector<std::string> TDataDirectoryLocks::TableNames() const {
  std::vector<std::string> names;
  // Nothing is read here; a caller that needs other processes' changes first calls RefreshList.
  for (const auto& t : tables_) names.push_back(t->Name());
  return names;
}

void TDataDirectoryLocks::RefreshList() {
  if (locking_off_) return;
  ListLockShared();
  try {
    ReadList();
  } catch (...) {
    UnlockRange(list_byte_, 1);
    throw;
  }
  ListUnlockShared();
}

void TDataDirectoryLocks::TransLock() {
  // TransByte(slot) is TransTop minus slot, so the 4,096 bytes from DirectoryTransStart hold the
  // bytes of slots 4096 down to 1.
  if (!LockRangeWithRetry(layout_.DirectoryTransStart(), TLockLayout::kMaxTables, engine_.TableTransLockRetryCount,
                          engine_.TableTransLockWaitTime)) {
    Raise(KORALT_TRANSLOCK);
  }
  // Every open table counts as holding its byte, so WriteLock(true) does not ask again for a byte
  // this lock already covers.
  for (auto& t : tables_) t->state_ |= TDataTableLocks::HoldsTransByte;
}

void TDataDirectoryLocks::TransUnlock() {
  if (!UnlockRange(layout_.DirectoryTransStart(), TLockLayout::kMaxTables)) Raise(KORALT_TRANSUNLOCK);
  for (auto& t : tables_) t->state_ &= static_cast<std::uint8_t>(~TDataTableLocks::HoldsTransByte);
}

void TDataDirectoryLocks::MarkTransByteHeld(TDataTableLocks& table, bool held) {
  if (held) {
    table.state_ |= TDataTableLocks::HoldsTransByte;
  } else {
    table.state_ &= static_cast<std::uint8_t>(~TDataTableLocks::HoldsTransByte);
  }
}

void TDataDirectoryLocks::AllTablesWriteLock() {
  // Slot n's region starts at ReadTop minus n times 65,535, so this range covers every slot's
  // region; slot 4096's region starts exactly at AllTablesStart.
  if (!LockRangeWithRetry(layout_.AllTablesStart(), TLockLayout::kMaxTables * TLockLayout::kRegion,
                          engine_.TableWriteLockRetryCount, engine_.TableWriteLockWaitTime)) {
    Raise(KORALT_TRANSLOCK);
  }
  // Tables marked here have no write_ranges_, and WriteUnlock reads that as a write lock taken by
  // this call.
  for (auto& t : tables_) t->state_ |= TDataTableLocks::WriteLocked;
}

void TDataDirectoryLocks::AllTablesWriteUnlock() {
  if (!UnlockRange(layout_.AllTablesStart(), TLockLayout::kMaxTables * TLockLayout::kRegion)) {
    Raise(KORALT_TRANSUNLOCK);
  }
  for (auto& t : tables_) t->state_ &= static_cast<std::uint8_t>(~TDataTableLocks::WriteLocked);
}

// ---------------------------------------------------------------------------
// Table

void TDataTableLocks::ReadLock() {
  // A held write lock or transaction byte already keeps other writers out, so no read byte is
  // taken.
  if (state_ & (ReadLocked | WriteLocked | HoldsTransByte)) return;
  TDataEngine& engine = directory_.Engine();
  std::uint64_t start = directory_.Layout().TableRegionStart(slot_);
  if (!directory_.LockRandomByte(start, engine.TableReadLockRetryCount, engine.TableReadLockWaitTime, read_byte_)) {
    RaiseTableError(KORALT_READLOCK, name_);
  }
  state_ |= ReadLocked;
}

void TDataTableLocks::ReadUnlock() {
  if (!(state_ & ReadLocked)) return;
  // An empty write_ranges_ means the all-tables lock covers the region; only a lock from WriteLock
  // was split around the read byte.
  if ((state_ & WriteLocked) && !write_ranges_.empty()) {
    // The write lock was taken around this byte; the byte now becomes part
    // of it, so that the region stays whole until the write unlock.
    write_ranges_.push_back({read_byte_, 1});
  } else if (!directory_.UnlockRange(read_byte_, 1)) {
    RaiseTableError(KORALT_READUNLOCK, name_);
  }
  state_ &= static_cast<std::uint8_t>(~ReadLocked);
}

void TDataTableLocks::WriteLock(bool with_trans_byte) {
  if (state_ & WriteLocked) return;
  TDataEngine& engine = directory_.Engine();
  const TLockLayout& layout = directory_.Layout();
  bool took_trans = false;
  if (with_trans_byte && !(state_ & HoldsTransByte)) {
    if (!directory_.LockRangeWithRetry(layout.TransByte(slot_), 1, engine.TableWriteLockRetryCount,
                                       engine.TableWriteLockWaitTime)) {
      RaiseTableError(KORALT_WRITELOCK, name_);
    }
    took_trans = true;
  }
  // The whole region, less the byte of this table's own read lock when it
  // holds one: that byte already keeps every other writer out, and asking
  // for it again would only wait for ourselves.
  const std::uint64_t start = layout.TableRegionStart(slot_);
  const std::uint64_t end = start + TLockLayout::kRegion;
  std::vector<TRange> pieces;
  // With a region starting at 1000 and a read byte of 1005, the pieces are 5 bytes from 1000 and
  // the rest of the region from 1006.
  if ((state_ & ReadLocked) && read_byte_ >= start && read_byte_ < end) {
    if (read_byte_ > start) pieces.push_back({start, read_byte_ - start});
    if (read_byte_ + 1 < end) pieces.push_back({read_byte_ + 1, end - read_byte_ - 1});
  } else {
    pieces.push_back({start, TLockLayout::kRegion});
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (directory_.LockRangeWithRetry(pieces[i].Offset, pieces[i].Length, engine.TableWriteLockRetryCount,
                                      engine.TableWriteLockWaitTime)) {
      continue;
    }
    // On failure the pieces already taken and the transaction byte taken here are given back, so a
    // failed WriteLock holds nothing new.
    for (std::size_t j = 0; j < i; ++j) directory_.UnlockRange(pieces[j].Offset, pieces[j].Length);
    if (took_trans) directory_.UnlockRange(layout.TransByte(slot_), 1);
    RaiseTableError(KORALT_WRITELOCK, name_);
  }
  write_ranges_ = std::move(pieces);
  if (took_trans) state_ |= HoldsTransByte;
  state_ |= WriteLocked;
}

void TDataTableLocks::WriteUnlock(bool release_trans_byte) {
  const TLockLayout& layout = directory_.Layout();
  if (state_ & WriteLocked) {
    if (write_ranges_.empty()) {
      // Marked write-locked by the all-tables lock.
      if (!directory_.UnlockRange(layout.TableRegionStart(slot_), TLockLayout::kRegion)) {
        RaiseTableError(KORALT_WRITEUNLOCK, name_);
      }
    }
    // Ranges are released from the back and dropped only after each succeeds, so a failed unlock
    // leaves the rest recorded.
    while (!write_ranges_.empty()) {
      const TRange range = write_ranges_.back();
      if (!directory_.UnlockRange(range.Offset, range.Length)) RaiseTableError(KORALT_WRITEUNLOCK, name_);
      write_ranges_.pop_back();
    }
    state_ &= static_cast<std::uint8_t>(~WriteLocked);
  }
  if (release_trans_byte && (state_ & HoldsTransByte)) {
    if (!directory_.UnlockRange(layout.TransByte(slot_), 1)) RaiseTableError(KORALT_WRITEUNLOCK, name_);
    state_ &= static_cast<std::uint8_t>(~HoldsTransByte);
  }
}

// ---------------------------------------------------------------------------
// Data-file locks

bool LockRecord(TEngineFile& data_file, const TLockLayout& layout, std::uint32_t record) {
  // Record r's byte is Base minus r, so record 1 is the byte at Base minus 1; record 0 and numbers
  // past MaxRecords get no byte.
  if (record == 0 || record > layout.MaxRecords) return false;
  return data_file.LockRange(layout.RecordByte(record), 1);
}

bool UnlockRecord(TEngineFile& data_file, const TLockLayout& layout, std::uint32_t record) {
  if (record == 0 || record > layout.MaxRecords) return false;
  return data_file.UnlockRange(layout.RecordByte(record), 1);
}

bool LockWholeTable(TEngineFile& data_file, const TLockLayout& layout) {
  // The range from Base minus MaxRecords covers the bytes of records 1 through MaxRecords, so it
  // conflicts with every record lock.
  return data_file.LockRange(layout.TableLockStart(), layout.MaxRecords);
}

bool UnlockWholeTable(TEngineFile& data_file, const TLockLayout& layout) {
  return data_file.UnlockRange(layout.TableLockStart(), layout.MaxRecords);
}

bool LockSemaphore(TEngineFile& data_file, const TLockLayout& layout, std::uint32_t n) {
  // Semaphore n is the byte n below the whole-table range, so semaphores never overlap record or
  // table locks.
  if (n < 1 || n > TLockLayout::kMaxSemaphore) return false;
  return data_file.LockRange(layout.SemaphoreByte(n), 1);
}

bool UnlockSemaphore(TEngineFile& data_file, const TLockLayout& layout, std::uint32_t n) {
  if (n < 1 || n > TLockLayout::kMaxSemaphore) return false;
  return data_file.UnlockRange(layout.SemaphoreByte(n), 1);
}

}  // namespace koralt
