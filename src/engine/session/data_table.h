#pragma once

// One table opened in one directory object, shared by all cursors of that
// directory that open the same name: its three files, open count, lock state
// and the detection of changes made by others.
//
// Lifetime: owned by its directory object, which creates it at the first
// open of a name and frees it at the last close (unless a transaction still
// holds it) or when the directory object goes. A reference from OpenTable is
// good until the matching CloseTable; the lock slot it holds belongs to the
// directory's lock bookkeeping and outlives it.

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "storage/table/blob_file.h"
#include "storage/files/buffered_file.h"
#include "storage/files/table_journal.h"
#include "storage/table/data_file.h"
#include "storage/table/index_file.h"
#include "storage/locks/lock_protocol.h"
#include "storage/records_bitmap.h"

namespace koralt {

class TDataDirectory;
class TDataSession;
struct TTableStructure;
struct TDataPassword;

class TDataTable final : public TCacheOwner {
public:
  TDataTable(TDataDirectory& directory, std::string name);
  ~TDataTable() override;
  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  TDataDirectory& Directory() const { return directory_; }
  TDataSession& Session() const;
  TDataEngine& Engine() const;
  const std::string& TableName() const { return name_; }

  // ----- files -----
  // Opens the files on the first open; later opens only count.
  void Open();
  // Creates the files from `structure` and leaves them open.
  void Create(const TTableStructure& structure);
  // Counts a close; the last one writes back (or drops) the buffers,
  // releases every lock and closes the files.
  void Close(bool final_close = false);
  bool IsOpen() const { return is_open_; }
  std::uint16_t OpenCount() const { return open_count_; }
  std::uint16_t UserCount = 0;

  TDataFile& DataFile() const { return *data_; }
  TIndexFile& IndexFile() const { return *index_; }
  TBlobFile* BlobFile() const { return blob_.get(); }
  bool HasBlobFile() const { return blob_ != nullptr; }

  // ----- lock state -----
  // Each returns whether changes made by others were detected.
  bool ReadLock();
  void ReadUnlock();
  bool WriteLock();
  void WriteUnlock();
  bool LockRecord(std::uint32_t record);
  void UnlockRecord(std::uint32_t record);
  void UnlockAllRecords(bool retained_only = false);
  bool LockTable();
  // One attempt at the table lock, without the session's retries and
  // without raising: false when this table object already holds it or any
  // record lock, or another holder's lock is in the way. A statement that
  // changes many rows takes it instead of one record lock per row.
  bool TryLockTable();
  void UnlockTable();
  bool LockSemaphore(std::uint32_t n);
  bool UnlockSemaphore(std::uint32_t n);
  void UnlockAllSemaphores();
  bool IsRecordLocked(std::uint32_t record) const { return locked_records_.Test(record); }
  bool TableLocked() const { return table_locked_; }
  bool HasLockSlot() const { return lock_slot_ != nullptr; }
  bool HoldsReadLock() const;
  bool HoldsWriteLock() const;

  // Drops the buffers of every file whose header another writer changed;
  // true when anything was dropped.
  bool DetectChanges();
  // The header change counters as this table object last read them.
  std::array<std::int32_t, 3> ChangeCounters() const;
  // Writes back every file's dirty buffers and headers; inside a
  // transaction only the headers are marked changed.
  void FlushTable();
  void DiscardBuffers();
  // Empties a table that this table object holds alone and that no other
  // process can see (a statement's private result, opened exclusively and
  // never written back for others): the headers start again and the cached
  // units go, while the files keep their length until they are deleted, so
  // that no system call is made. False (nothing done) for any other table.
  bool EmptyPrivately();
  // Keeps the files of such a table in memory until they are closed, when
  // they are deleted (see THeldImage): a result that is read back and
  // thrown away need never reach the disk. False when not all three are
  // kept (any that is stays so).
  bool HoldFilesInMemory();
  // Writes files kept so to disk, where they go on (a look at the files of
  // such a result as they are).
  void WriteHeldFiles();

  // ----- transactions (data_table_trans.cpp) -----
  // Joins the directory object's transaction: an exclusive table first
  // writes back what it holds, then the table reads the files' current
  // state. A read-only table, or one already in it, is left alone.
  void StartTableTrans();
  // Writes every changed buffer and header (and asks the operating system
  // to flush them when `flush` or ForceBufferFlush is on); only then the
  // table leaves the transaction and its retained locks are released. A
  // failed write leaves the table in the transaction with its changes and
  // locks, so that the commit can be tried again or rolled back.
  void CommitTableTrans(bool flush);
  // Drops every cached buffer, reads the headers again, leaves the
  // transaction and releases the retained locks. Whatever a failed commit
  // had written already is put back from the journal first.
  void RollbackTableTrans();
  // The two halves of a commit over several tables: the write-back (its
  // journal naming the transaction journal `trans_name`, and kept until
  // the commit point), then leaving the transaction (the journal goes).
  void WriteTableTrans(bool flush, const std::string& trans_name, bool trim = true);
  // With `keep_journal` (an interval commit that another follows) the
  // journal's file may stay, spent, for the next commit.
  void FinishTableTrans(bool keep_journal = false);

  // ----- journal -----
  // The journal's file name ("<table>.jnl"); empty for a table without one.
  std::string JournalPath() const;
  bool HasJournal() const { return journal_ != nullptr; }
  // True once after a failed write-back put the files back from the journal
  // and dropped the cached changes: the change is gone, nothing is to be
  // undone in the cache.
  bool TakeFilesRolledBack() { return std::exchange(files_rolled_back_, false); }

  // ----- passwords -----
  // Finds the session password that opens the table (asking the session's
  // OnPassword while none does); KORALT_NOTSUFFTABLERIGHTS otherwise.
  void CheckPassword(const std::array<std::uint8_t, 16>& check);
  std::array<std::uint8_t, 16> MakePasswordCheck(const std::string& password);
  // REQUIRES: the session knows no fitting password yet. Raises
  // KORALT_NOTSUFFTABLERIGHTS unless OnPassword adds one.
  void AskSessionForPassword();

  // ----- state -----
  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyOnDisk = false;
  bool Temporary = false;
  // Opened for a temporary result: never part of a transaction.
  bool TemporaryResult = false;
  bool IndexWasMissing = false;
  void SetInTransaction(bool value) { in_transaction_ = value; }
  // Every cursor closed while a transaction kept the table open: its files
  // were checked at their first open, and its header now holds changes
  // that are not on disk yet, so a cursor opening it again must not check
  // the header against the files.
  bool KeptForTransaction() const { return kept_for_transaction_; }

  // The cursor whose read bracket is open: reads made without a cursor at
  // hand (index searches) are checked for changes on its behalf.
  TCacheCursor* ReadingCursor() const { return reading_cursor_; }
  void SetReadingCursor(TCacheCursor* cursor) { reading_cursor_ = cursor; }

  // ----- TCacheOwner -----
  bool InTransaction() const override { return in_transaction_; }
  bool OpenedExclusive() const override { return Exclusive; }
  bool Changed() const override { return changed_; }
  void MarkChanged() override { changed_ = true; }
  bool StrictChangeDetection() const override;
  bool ForceBufferFlush() const override;
  bool PrepareRead(TCacheCursor* cursor) override;
  bool FilesHeldSteady() const override;

private:
  // A temporary result open once, exclusively and for writing, outside any
  // transaction: nobody else can see its files.
  bool IsPrivateResultAlone() const;
  void MakeFiles();
  void OpenFiles();
  void CloseFiles();
  // Writes back every file's dirty buffers and headers through the journal.
  // The journal's epoch ends after the writes unless `keep_epoch`. Outside
  // a transaction a failure puts the files back from the journal (a shared
  // table's epoch is the one change that failed).
  // `trim`: the caches shrink back to their size afterwards.
  void WriteBack(bool os_flush, bool keep_epoch = false, bool trim = true);
  bool JournalWanted() const;
  std::array<TEngineFile*, 3> JournalFiles() const;
  // Rolls back a journal that a writer left behind. REQUIRES: the table's
  // write lock (or exclusive use). True when the files were put back; the
  // caches are then dropped and the headers read again.
  bool RecoverJournalHeld();
  // The same, taking (and releasing) the write lock around it when the
  // table is shared; `with_trans_byte` as for the write lock.
  bool RecoverJournalLocked(bool with_trans_byte);
  // Whether the table's journal is there, for a reader under the read
  // lock: looked up only when the directory's entries changed since a
  // look found none (see data_table.cpp).
  bool JournalLeftBehind();
  void RollBackFiles();
  [[noreturn]] void RaiseLockError(std::uint16_t code) const;
  bool RetryWithSessionSettings(const std::function<bool()>& attempt, bool release_read_lock,
                                bool* changed = nullptr);

  TDataDirectory& directory_;
  std::string name_;
  std::unique_ptr<TDataFile> data_;
  std::unique_ptr<TIndexFile> index_;
  std::unique_ptr<TBlobFile> blob_;
  bool is_open_ = false;
  std::uint16_t open_count_ = 0;
  bool changed_ = false;
  bool in_transaction_ = false;
  bool kept_for_transaction_ = false;
  TCacheCursor* reading_cursor_ = nullptr;
  TDataTableLocks* lock_slot_ = nullptr;
  TRecordsBitmap locked_records_;
  TRecordsBitmap retained_record_locks_;
  TRecordsBitmap locked_semaphores_;
  bool table_locked_ = false;
  bool table_lock_deferred_ = false;
  std::vector<std::uint8_t> password_context_;
  std::unique_ptr<TTableJournal> journal_;
  std::string journal_path_;
  // The directory's stamp when the journal was last looked for and not
  // found, the stamp already settled; 0 when there is none.
  std::int64_t journal_absent_stamp_ = 0;
  bool files_rolled_back_ = false;
  // A rollback from the journal failed: the files are in doubt until the
  // table is opened again (which rolls the journal back), so nothing more
  // is written.
  bool rollback_failed_ = false;
};

}  // namespace koralt
