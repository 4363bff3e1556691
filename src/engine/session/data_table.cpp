#include "engine/session/data_table.h"

#include <algorithm>

#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/error_codes.h"
#include "storage/data_engine.h"
#include "storage/records/field_validation.h"
#include "storage/table/table_password.h"

namespace koralt {
namespace {

constexpr std::uint32_t kInitialLockBits = 8192;
constexpr std::uint32_t kSemaphores = 1024;

}  // namespace

TDataTable::TDataTable(TDataDirectory& directory, std::string name)
    : directory_(directory), name_(std::move(name)) {
  locked_records_.SetCount(kInitialLockBits);
  retained_record_locks_.SetCount(kInitialLockBits);
  locked_semaphores_.SetCount(kSemaphores);
}

TDataTable::~TDataTable() {
  if (is_open_) {
    open_count_ = 1;
    in_transaction_ = false;
    kept_for_transaction_ = false;
    try {
      Close(true);
    } catch (...) {
      CloseFiles();  // a destructor must not throw; the files still close
    }
  }
}

TDataSession& TDataTable::Session() const { return directory_.Session(); }
TDataEngine& TDataTable::Engine() const { return directory_.Session().Engine(); }
bool TDataTable::StrictChangeDetection() const { return Session().StrictChangeDetection; }
bool TDataTable::ForceBufferFlush() const { return Session().ForceBufferFlush; }

bool TDataTable::PrepareRead(TCacheCursor* cursor) {
  TCacheCursor* reader = cursor != nullptr ? cursor : reading_cursor_;
  return reader != nullptr && reader->RefreshBeforeRead();
}

void TDataTable::MakeFiles() {
  TDataEngine& engine = Engine();
  bool memory = directory_.IsMemory();
  data_ = std::make_unique<TDataFile>(engine, memory, directory_.FileName(name_, engine.TableDataExtension), name_,
                                      this);
  index_ = std::make_unique<TIndexFile>(engine, memory, directory_.FileName(name_, engine.TableIndexExtension),
                                        *data_, this);
  blob_.reset();
}

void TDataTable::CloseFiles() {
  // An epoch still open leaves its journal hot for the next opener.
  journal_.reset();
  if (blob_) blob_->Close();
  if (index_) index_->Close();
  if (data_) data_->Close();
  blob_.reset();
  index_.reset();
  data_.reset();
  is_open_ = false;
}

void TDataTable::OpenFiles() {
  MakeFiles();
  TDataEngine& engine = Engine();
  try {
    data_->Open(Exclusive, ReadOnly);
  } catch (const EKORALTEngineError& e) {
    if (e.ErrorCode() != KORALT_NOTSUFFTABLERIGHTS) throw;
    // An enciphered table: find the password from the check in its header.
    TEngineFile peek(engine, directory_.IsMemory(), data_->FileName(), name_);
    peek.Open(false, true);
    std::optional<TPasswordCheck> check = ReadPasswordCheck(peek);
    peek.Close();
    if (!check) throw;
    CheckPassword(*check);
    data_->SetCipherContext(password_context_);
    data_->Open(Exclusive, ReadOnly);
  }
  try {
    index_->Open(Exclusive, ReadOnly);
  } catch (const EKORALTEngineError& e) {
    if (e.ErrorCode() != KORALT_OSENOENT) throw;
    // Rebuilt from the data file's description; the first cursor fills
    // in the default primary index.
    index_->Create();
    index_->Close();
    index_->Open(Exclusive, ReadOnly);
    IndexWasMissing = true;
  }
  if (data_->BlobFieldCount() > 0) {
    blob_ = std::make_unique<TBlobFile>(engine, directory_.IsMemory(),
                                        directory_.FileName(name_, engine.TableBlobExtension), *data_, this);
    blob_->Open(Exclusive, ReadOnly);
  }
  for (TEngineFile* file : std::initializer_list<TEngineFile*>{data_.get(), index_.get(), blob_.get()}) {
    if (file == nullptr) continue;
    ReadOnly = ReadOnly || file->ReadOnly();
    ReadOnlyOnDisk = ReadOnlyOnDisk || file->FoundReadOnly();
  }
  ReadOnly = ReadOnly || ReadOnlyOnDisk;
  lock_slot_ = nullptr;
  if (!Exclusive && !ReadOnlyOnDisk && directory_.Locks() != nullptr) {
    lock_slot_ = &directory_.Locks()->FindOrAddTable(name_);
  }
}

void TDataTable::Open() {
  ++open_count_;
  if (is_open_) return;
  try {
    OpenFiles();
    // Found once: the name is looked up in the directory without regard to case.
    journal_path_ = JournalWanted() ? directory_.FileName(name_, kJournalExtension) : std::string();
    // A journal left by a writer that died: the files are put back before
    // anything of them is used, then read again.
    // A spent one (of a writer between two commits of a statement) holds
    // nothing to put back.
    if (!journal_path_.empty() && LookForJournal(journal_path_) == TJournalLook::Present) {
      if (RecoverJournalLocked(true)) {
        CloseFiles();
        IndexWasMissing = false;
        OpenFiles();
      }
    }
    if (!journal_path_.empty() && !ReadOnly) {
      journal_ = std::make_unique<TTableJournal>(JournalPath(), name_);
      journal_->Attach(data_.get(), index_.get(), blob_.get());
      journal_->SetDurable(ForceBufferFlush());
    }
    rollback_failed_ = false;
    changed_ = false;
    is_open_ = true;
  } catch (...) {
    CloseFiles();
    --open_count_;
    throw;
  }
}

void TDataTable::Create(const TTableStructure& structure) {
  MakeFiles();
  TDataEngine& engine = Engine();
  try {
    std::vector<TFieldDescriptor> fields = structure.Fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].FieldNo == 0) fields[i].FieldNo = static_cast<std::int16_t>(i + 1);
    }
    ValidateFieldDefinitions(fields, name_);
    TTableProperties properties = structure.Properties;
    if (properties.Encrypted) {
      std::optional<std::string> password = TablePasswordText(structure.Password);
      if (!password) RaiseLockError(KORALT_INVALIDPASSWORD);
      // The session learns the password, so the new table opens again later.
      Session().AddPassword(*password);
      properties.PasswordCheck = MakePasswordCheck(*password);
      data_->SetCipherContext(password_context_);
    }
    data_->CreateTable(fields, properties);
    index_->Create(Temporary);
    if (structure.Primary) index_->DefinePrimaryIndex(*structure.Primary);
    for (const auto& definition : structure.Indexes) index_->AddIndex(definition);
    if (!structure.TextIndexFields.empty()) index_->DefineTextIndex(structure.TextIndexFields);
    if (data_->BlobFieldCount() > 0) {
      blob_ = std::make_unique<TBlobFile>(engine, directory_.IsMemory(),
                                          directory_.FileName(name_, engine.TableBlobExtension), *data_, this);
      blob_->CreateFile();
    }
    Exclusive = true;
    is_open_ = true;
    open_count_ = 1;
    FlushTable();
  } catch (...) {
    bool memory = directory_.IsMemory();
    std::vector<std::string> names;
    for (TEngineFile* file : std::initializer_list<TEngineFile*>{data_.get(), index_.get(), blob_.get()}) {
      if (file != nullptr) names.push_back(file->FileName());
    }
    CloseFiles();
    open_count_ = 0;
    for (const auto& name : names) engine.DeleteFile(name, memory);
    throw;
  }
}

void TDataTable::Close(bool final_close) {
  if (open_count_ > 0) --open_count_;
  if (open_count_ == 0 && in_transaction_ && is_open_) kept_for_transaction_ = true;
  if (open_count_ > 0 || in_transaction_ || !is_open_) return;
  if (Exclusive && !ReadOnly) {
    if (final_close && Temporary) {
      DiscardBuffers();
    } else {
      FlushTable();
    }
  }
  // A shared table's journal still open here (a write-back that failed and
  // could not be put back) stays hot: the next opener rolls the files back
  // to the last complete write-back.
  UnlockAllRecords(true);
  UnlockAllRecords(false);
  UnlockAllSemaphores();
  if (table_locked_ || table_lock_deferred_) {
    table_lock_deferred_ = false;
    UnlockTable();
  }
  if (lock_slot_ != nullptr) {
    if (lock_slot_->Has(TDataTableLocks::ReadLocked)) lock_slot_->ReadUnlock();
    lock_slot_->WriteUnlock(true);
    lock_slot_ = nullptr;
  }
  CloseFiles();
  IndexWasMissing = false;
}

// ---------------------------------------------------------------------------
// Change detection and buffers

// Each file's counter is checked on its own: a writer (this engine or
// another program sharing the files) may write the data or BLOB header of a
// change that leaves the index header alone, e.g. a memo rewritten in place.
bool TDataTable::DetectChanges() {
  if (!is_open_) return false;
  bool dropped = false;
  if (index_->ReReadHeader()) {
    index_->DropBuffers();
    data_->DropBuffers();
    data_->RereadHeader();
    if (blob_ && blob_->RereadHeader()) blob_->DropBuffers();
    dropped = true;
  } else if (data_->RereadHeader()) {
    data_->DropBuffers();
    if (blob_ && blob_->RereadHeader()) blob_->DropBuffers();
    dropped = true;
  } else if (blob_ && blob_->RereadHeader()) {
    blob_->DropBuffers();
    dropped = true;
  }
  return dropped;
}

std::array<std::int32_t, 3> TDataTable::ChangeCounters() const {
  if (!is_open_) return {};
  return {data_->ChangeCounter(), index_->Header().ChangeCount, blob_ ? blob_->ChangeCounter() : 0};
}

void TDataTable::FlushTable() {
  if (!is_open_) return;
  if (in_transaction_) {
    // The changes stay in the cache until the commit writes them.
    data_->MarkHeaderChanged();
    index_->MarkHeaderDirty();
    if (blob_) blob_->MarkHeaderChanged();
    return;
  }
  WriteBack(ForceBufferFlush());
}

// BLOB blocks first, then records, then index pages, and the headers after
// the units they count: a reader of the files never finds a key whose
// record, or a record whose BLOB chain, has not been written yet. Before
// any of it the old contents of everything to be written go to the journal
// in one write (one flush with `os_flush`), and the journal goes once the
// files hold it all (see table_journal.h).
void TDataTable::WriteBack(bool os_flush, bool keep_epoch, bool trim) {
  if (rollback_failed_) RaiseTableError(KORALT_WRITEERR, name_);
  TTableJournal* journal = journal_.get();
  // A write that failed outside a write-back (a unit written out to make
  // room, a file cut short) left part of something the cache cannot
  // complete: the files go back to the last complete write-back, and so
  // does the cache. The failure itself was reported when it happened.
  if (journal != nullptr && journal->Active() && journal->Failed() && !in_transaction_) {
    RollBackFiles();
    return;
  }
  // What saving the old contents read serves the joined writes of this
  // write-back only: after it the files have moved on.
  struct TForgetReads {
    TTableJournal* journal;
    ~TForgetReads() {
      if (journal != nullptr) journal->ForgetReadBytes();
    }
  } forget_reads{journal};
  try {
    if (journal != nullptr) {
      journal->ForgetReadBytes();
      journal->SetDurable(os_flush);
      if (blob_) blob_->JournalDirtyUnits(blob_->HeaderChanged(), blob_->FirstUnitPosition());
      data_->JournalDirtyUnits(data_->HeaderChanged(), TDataFile::kHeaderSize);
      index_->JournalDirtyUnits(index_->HeaderDirty(), kIndexHeaderSize);
      journal->WritePending();
    }
    if (blob_) blob_->FlushBuffers();
    data_->FlushBuffers();
    index_->FlushBuffers();
    if (blob_) blob_->WriteHeader();
    data_->WriteDescriptors();
    data_->WriteHeader();
    index_->WriteHeader();
    if (os_flush) {
      if (blob_) blob_->Flush();
      data_->Flush();
      index_->Flush();
    }
    if (journal != nullptr) journal->ForgetReadBytes();
    if (journal != nullptr && !keep_epoch) journal->Commit();
  } catch (...) {
    // Outside a transaction the epoch goes, in the files and in the cache:
    // for a shared table that is the one change that failed, for an
    // exclusive one everything since its last complete write-back (as a
    // crash would). A transaction keeps its epoch for a retry or a
    // rollback.
    if (journal != nullptr && journal->Active() && !in_transaction_) {
      try {
        RollBackFiles();
      } catch (...) {
        // The journal stays hot; the next open puts the files back.
      }
    }
    throw;
  }
  if (!trim) return;
  data_->TrimBuffers();
  index_->TrimBuffers();
  if (blob_) blob_->TrimBuffers();
}

void TDataTable::RollBackFiles() {
  try {
    journal_->RollBack();
  } catch (...) {
    rollback_failed_ = true;
    throw;
  }
  DiscardBuffers();
  data_->ReadHeader();
  index_->ReReadHeader();
  if (blob_) blob_->ReadHeader();
  files_rolled_back_ = true;
}

// ---------------------------------------------------------------------------
// Journal

bool TDataTable::JournalWanted() const {
  // A statement's temporary result is filled anew at every execution and
  // its files go with it: nothing of it is worth putting back.
  return !directory_.IsMemory() && Engine().TableJournal && !Temporary && !TemporaryResult;
}

std::string TDataTable::JournalPath() const { return journal_path_; }

std::array<TEngineFile*, 3> TDataTable::JournalFiles() const { return {data_.get(), index_.get(), blob_.get()}; }

bool TDataTable::RecoverJournalHeld() {
  if (journal_ != nullptr) journal_->Pause(true);
  TJournalRecovery result;
  try {
    result = RecoverJournal(JournalPath(), name_, JournalFiles());
  } catch (...) {
    if (journal_ != nullptr) journal_->Pause(false);
    throw;
  }
  if (journal_ != nullptr) journal_->Pause(false);
  // A journal whose writer lives on (a failed commit of another table
  // object) keeps the table busy.
  if (result == TJournalRecovery::Busy) RaiseLockError(KORALT_WRITELOCK);
  if (result != TJournalRecovery::RolledBack) return false;
  DiscardBuffers();
  data_->ReadHeader();
  index_->ReReadHeader();
  if (blob_) blob_->ReadHeader();
  return true;
}

bool TDataTable::RecoverJournalLocked(bool with_trans_byte) {
  if (lock_slot_ == nullptr) return RecoverJournalHeld();
  lock_slot_->WriteLock(with_trans_byte);
  bool recovered = false;
  try {
    recovered = RecoverJournalHeld();
  } catch (...) {
    try {
      lock_slot_->WriteUnlock(with_trans_byte);
    } catch (const std::exception&) {
      // The recovery's failure is the one to report.
    }
    throw;
  }
  lock_slot_->WriteUnlock(with_trans_byte);
  return recovered;
}

bool TDataTable::IsPrivateResultAlone() const {
  return is_open_ && Exclusive && TemporaryResult && !ReadOnly && !in_transaction_ && open_count_ == 1;
}

bool TDataTable::HoldFilesInMemory() {
  if (!IsPrivateResultAlone() || directory_.IsMemory() || journal_ != nullptr) return false;
  bool all = data_->HoldUntilClosed();
  all = index_->HoldUntilClosed() && all;
  if (blob_) all = blob_->HoldUntilClosed() && all;
  return all;
}

void TDataTable::WriteHeldFiles() {
  if (!is_open_) return;
  data_->WriteOut();
  index_->WriteOut();
  if (blob_) blob_->WriteOut();
}

bool TDataTable::EmptyPrivately() {
  if (!IsPrivateResultAlone() || index_->DataRoot(kTextSlot) != 0) return false;
  data_->InitEmpty(false);
  index_->Empty(false);
  if (blob_) blob_->InitEmpty(false);
  return true;
}

void TDataTable::DiscardBuffers() {
  if (!is_open_) return;
  data_->DropBuffers();
  index_->DropBuffers();
  if (blob_) blob_->DropBuffers();
}

// ---------------------------------------------------------------------------
// Table read and write locks

bool TDataTable::HoldsReadLock() const {
  return lock_slot_ != nullptr && lock_slot_->Has(TDataTableLocks::ReadLocked);
}

bool TDataTable::HoldsWriteLock() const {
  return lock_slot_ != nullptr && lock_slot_->Has(TDataTableLocks::WriteLocked);
}

bool TDataTable::FilesHeldSteady() const {
  // An exclusive open keeps every other open of the files out.
  if (Exclusive) return true;
  // Without working locks (read-only media, a lock file that cannot be
  // made) nothing keeps a writer out.
  if (lock_slot_ == nullptr || directory_.Locks() == nullptr || directory_.Locks()->LockingOff()) return false;
  // Any of the three keeps other writers out: a writer needs the table's
  // whole region, and outside a transaction takes the transaction byte
  // first; inside one it holds the directory's transaction lock, which
  // covers every table's byte.
  return lock_slot_->Has(TDataTableLocks::ReadLocked) || lock_slot_->Has(TDataTableLocks::WriteLocked) ||
         lock_slot_->Has(TDataTableLocks::HoldsTransByte);
}

bool TDataTable::ReadLock() {
  if (lock_slot_ == nullptr || table_locked_) return false;
  if (lock_slot_->Has(TDataTableLocks::ReadLocked) || lock_slot_->Has(TDataTableLocks::WriteLocked) ||
      lock_slot_->Has(TDataTableLocks::HoldsTransByte)) {
    return false;
  }
  lock_slot_->ReadLock();
  bool recovered = false;
  if (journal_ != nullptr && !journal_->Active() && JournalLeftBehind()) {
    // A writer died half-way: its change is rolled back under the write
    // lock before anything is read.
    lock_slot_->ReadUnlock();
    recovered = RecoverJournalLocked(true);
    lock_slot_->ReadLock();
  } else if (journal_ == nullptr && !journal_path_.empty() && JournalLeftBehind()) {
    // A table that cannot write waits for a writer to roll it back.
    lock_slot_->ReadUnlock();
    RaiseLockError(KORALT_READLOCK);
  }
  return DetectChanges() || recovered;
}

// A journal is made, and deleted, in the table's directory, so a journal
// left behind by a writer that died moved the directory's modification
// time when it was made. The directory held open tells that time with one
// call and no walk of the path; while it is the same as when the last look
// found no journal (and that time had settled, see TDirectoryWatch), no
// journal can have come since, and the look is spared. The stamp is read
// before the look, so a journal made between the two is found now or
// changes the stamp for the next time.
bool TDataTable::JournalLeftBehind() {
  platform::TDirectoryWatch* watch = directory_.EntriesWatch();
  const platform::TDirectoryWatch::TStamp stamp = watch != nullptr ? watch->Stamp() : 0;
  if (stamp != 0 && stamp == journal_absent_stamp_) return false;
  journal_absent_stamp_ = 0;
  const TJournalLook look = journal_ != nullptr ? journal_->Look(true) : LookForJournal(journal_path_);
  // A spent journal (kept between the commits of a statement) is written
  // again without a change of the directory: only a missing one counts.
  if (look == TJournalLook::Absent && platform::TDirectoryWatch::Settled(stamp)) journal_absent_stamp_ = stamp;
  return look == TJournalLook::Present;
}

void TDataTable::ReadUnlock() {
  if (lock_slot_ != nullptr) lock_slot_->ReadUnlock();
}

// While the directory object holds the directory transaction lock, which
// covers every table's transaction byte, a table writes without taking
// (or releasing) its own byte, also when it is not in the transaction
// itself (a temporary result).
bool TDataTable::WriteLock() {
  if (lock_slot_ == nullptr || table_locked_) return false;
  if (lock_slot_->Has(TDataTableLocks::WriteLocked)) return false;
  const bool with_byte = !in_transaction_ && !directory_.InTransaction;
  bool takes_byte = with_byte && !lock_slot_->Has(TDataTableLocks::HoldsTransByte);
  lock_slot_->WriteLock(with_byte);
  bool recovered = false;
  // A spent journal goes too (it would stand in the way of ours), unless
  // it is this object's own, kept for its next commit.
  if (journal_ != nullptr && !journal_->Active() && journal_->Look(false) == TJournalLook::Present) {
    try {
      recovered = RecoverJournalHeld();
    } catch (...) {
      try {
        lock_slot_->WriteUnlock(takes_byte);
      } catch (const std::exception&) {
        // The recovery's failure is the one to report.
      }
      throw;
    }
  }
  return (takes_byte ? DetectChanges() : false) || recovered;
}

void TDataTable::WriteUnlock() {
  if (lock_slot_ != nullptr) lock_slot_->WriteUnlock(!in_transaction_ && !directory_.InTransaction);
}

// ---------------------------------------------------------------------------
// Record, table and semaphore locks

void TDataTable::RaiseLockError(std::uint16_t code) const { RaiseTableError(code, name_); }

// Tries `attempt` once and then LockRetryCount more times, LockWaitTime
// apart; the table read lock is given up while waiting so that a writer
// holding the record can finish. A read lock given up is taken again before
// the next attempt, whichever change detection the session uses: the caller
// goes on under it, and whatever the writer changed meanwhile is reported
// through `changed`.
bool TDataTable::RetryWithSessionSettings(const std::function<bool()>& attempt, bool release_read_lock,
                                          bool* changed) {
  for (std::uint32_t tries = 0;; ++tries) {
    if (attempt()) return true;
    if (tries >= Session().LockRetryCount) return false;
    const bool gave_up_read_lock = release_read_lock && HoldsReadLock();
    if (gave_up_read_lock) ReadUnlock();
    platform::SleepMilliseconds(Session().LockWaitTime);
    if (gave_up_read_lock) {
      const bool detected = ReadLock();
      if (changed != nullptr) *changed = *changed || detected;
    }
  }
}

bool TDataTable::LockRecord(std::uint32_t record) {
  if (table_locked_ || table_lock_deferred_) return false;
  if (record == 0 || locked_records_.Test(record)) RaiseLockError(KORALT_RECLOCKFAILED);
  if (retained_record_locks_.Test(record)) {
    retained_record_locks_.Exclude(record);
    locked_records_.Include(record);
    return false;
  }
  bool changed = false;
  if (!Session().StrictChangeDetection) changed = ReadLock();
  TLockLayout layout(Engine());
  bool locked = RetryWithSessionSettings([&] { return koralt::LockRecord(*data_, layout, record); }, true, &changed);
  if (!locked) RaiseLockError(KORALT_RECLOCKFAILED);
  std::uint32_t needed = std::max(record, data_->PhysicalRecordCount() + 1);
  if (locked_records_.Count() < needed) {
    // Grown by half at least: appends lock one new record after another.
    needed = std::max<std::uint32_t>(needed, locked_records_.Count() + locked_records_.Count() / 2);
    locked_records_.SetCount(needed);
    retained_record_locks_.SetCount(needed);
  }
  locked_records_.Include(record);
  return changed;
}

void TDataTable::UnlockRecord(std::uint32_t record) {
  if (table_locked_ || table_lock_deferred_) return;
  bool held = locked_records_.Test(record) || retained_record_locks_.Test(record);
  if (!held) RaiseLockError(KORALT_UNLOCKFAILED);
  if (in_transaction_) {
    locked_records_.Exclude(record);
    retained_record_locks_.Include(record);
    return;
  }
  if (!koralt::UnlockRecord(*data_, TLockLayout(Engine()), record)) RaiseLockError(KORALT_UNLOCKFAILED);
  locked_records_.Exclude(record);
  retained_record_locks_.Exclude(record);
}

void TDataTable::UnlockAllRecords(bool retained_only) {
  if (!is_open_) return;
  // Inside a transaction the locks walked here are only retained (they
  // move to the retained set); the transaction's end releases those.
  TRecordsBitmap& bits = retained_only ? retained_record_locks_ : locked_records_;
  std::uint32_t record = 0;
  while (bits.FindNext(record, 1, record)) UnlockRecord(record);
  if (retained_only && table_lock_deferred_) {
    table_lock_deferred_ = false;
    UnlockTable();
  } else if (!retained_only && table_locked_) {
    UnlockTable();
  }
}

bool TDataTable::LockTable() {
  if (table_locked_ || locked_records_.CountSet() != 0 || retained_record_locks_.CountSet() != 0) {
    RaiseLockError(KORALT_LOCKED);
  }
  bool changed = false;
  if (!table_lock_deferred_) {
    TLockLayout layout(Engine());
    if (!RetryWithSessionSettings([&] { return LockWholeTable(*data_, layout); }, false)) {
      RaiseLockError(KORALT_LOCKED);
    }
    bool slot_holds_lock = lock_slot_ != nullptr && (lock_slot_->Has(TDataTableLocks::ReadLocked) ||
                                                     lock_slot_->Has(TDataTableLocks::WriteLocked) ||
                                                     lock_slot_->Has(TDataTableLocks::HoldsTransByte));
    if (!slot_holds_lock) changed = DetectChanges();
  }
  table_lock_deferred_ = false;
  table_locked_ = true;
  return changed;
}

bool TDataTable::TryLockTable() {
  if (table_locked_ || table_lock_deferred_ || locked_records_.CountSet() != 0 ||
      retained_record_locks_.CountSet() != 0) {
    return false;
  }
  if (!LockWholeTable(*data_, TLockLayout(Engine()))) return false;
  table_locked_ = true;
  const bool slot_holds_lock = lock_slot_ != nullptr && (lock_slot_->Has(TDataTableLocks::ReadLocked) ||
                                                         lock_slot_->Has(TDataTableLocks::WriteLocked) ||
                                                         lock_slot_->Has(TDataTableLocks::HoldsTransByte));
  if (!slot_holds_lock) {
    try {
      DetectChanges();
    } catch (...) {
      UnlockWholeTable(*data_, TLockLayout(Engine()));
      table_locked_ = false;
      throw;
    }
  }
  return true;
}

void TDataTable::UnlockTable() {
  if (in_transaction_) {
    table_lock_deferred_ = true;
    return;
  }
  if (!UnlockWholeTable(*data_, TLockLayout(Engine()))) RaiseLockError(KORALT_UNLOCKFAILED);
  table_locked_ = false;
  table_lock_deferred_ = false;
}

bool TDataTable::LockSemaphore(std::uint32_t n) {
  if (n < 1 || n > kSemaphores || !is_open_) return false;
  TLockLayout layout(Engine());
  if (!RetryWithSessionSettings([&] { return koralt::LockSemaphore(*data_, layout, n); }, false)) return false;
  locked_semaphores_.Include(n);
  return true;
}

bool TDataTable::UnlockSemaphore(std::uint32_t n) {
  if (n < 1 || n > kSemaphores || !is_open_) return false;
  if (!koralt::UnlockSemaphore(*data_, TLockLayout(Engine()), n)) return false;
  locked_semaphores_.Exclude(n);
  return true;
}

void TDataTable::UnlockAllSemaphores() {
  std::uint32_t n = 0;
  while (locked_semaphores_.FindNext(n, 1, n)) UnlockSemaphore(n);
}

// ---------------------------------------------------------------------------
// Passwords

// Asks the session's OnPassword for another password. A handler that
// declines, or that answers yes without adding a password, ends the search:
// asking again would only repeat the same answer forever.
void TDataTable::AskSessionForPassword() {
  TDataSession& session = Session();
  std::uint64_t before = session.PasswordsAdded();
  if (!session.OnPassword || !session.OnPassword(session) || session.PasswordsAdded() == before) {
    RaiseLockError(KORALT_NOTSUFFTABLERIGHTS);
  }
}

void TDataTable::CheckPassword(const std::array<std::uint8_t, 16>& check) {
  TDataSession& session = Session();
  const TDataPassword* found = session.FindPasswordByCheck(check);
  while (found == nullptr) {
    AskSessionForPassword();
    found = session.FindPasswordByCheck(check);
  }
  password_context_ = found->Context;
}

std::array<std::uint8_t, 16> TDataTable::MakePasswordCheck(const std::string& password) {
  TDataSession& session = Session();
  const TDataPassword* found = session.FindPasswordByName(password);
  while (found == nullptr || found->Context.empty()) {
    AskSessionForPassword();
    found = session.FindPasswordByName(password);
  }
  std::vector<std::uint8_t> context = found->Context;
  TPasswordCheck check = MakePasswordCheckValue(Engine(), context, found->Digest);
  password_context_ = found->Context;
  return check;
}

}  // namespace koralt
