#pragma once

// The rollback journal that makes a table's write-backs atomic against a
// killed process (and, with flushing on, against a power loss).
//
// Design. Beside each table lives "<table>.jnl", which exists only while a
// write-back is under way. The first write of a write-back (an epoch)
// creates it, with O_EXCL, and writes its header: the table name, the three
// files' sizes at that moment and a random salt. From then on, before a
// range of a table file is overwritten for the first time in the epoch, its
// old bytes go to the journal as a record (salt, file, offset, length,
// bytes, CRC-32); ranges beyond a file's old size are never saved, since
// the rollback cuts the file back to that size. Each record reaches the
// journal (and, with flushing, the disk) before the table write it covers.
// When the epoch ends the table files are flushed (with flushing) and the
// journal is deleted: that deletion is the commit.
//
// A journal left behind is hot. The process that writes holds an exclusive
// whole-file lock on it, so a journal whose lock can be taken belongs to a
// writer that died (or gave up). Whoever finds it under the table's write
// lock (or with the table opened exclusively) puts the saved bytes back,
// newest first so that the oldest copy of a range wins, cuts the files to
// their old sizes, flushes them and deletes the journal. Reading stops at
// the first record that is torn (short, wrong salt or wrong checksum):
// the write it would have covered never happened. A journal shorter than
// its header was never finished, so nothing was overwritten yet: it is
// deleted. A complete journal that is not ours (foreign magic, another
// table, a bad header checksum, impossible sizes or a record outside the
// old file) is never applied: the open fails with KORALT_HEADERCORRUPT and
// the file stays for the user to inspect (`koralt discard-journal`).
//
// Transactions. A commit over several tables is one atomic change: the
// directory writes a transaction journal "koralt-<random>.tjn" naming the
// tables' journals before any of them starts, every table's journal header
// names it, all tables are written, and deleting the transaction journal is
// the commit point; the tables' journals are deleted after it. A table
// journal whose transaction journal is gone belongs to a committed change
// and is discarded; one whose transaction journal still exists is rolled
// back like any other, and the last table rolled back deletes the
// transaction journal. A commit of a single table needs no transaction
// journal.
//
// Interval commits. A statement that commits every few hundred rows keeps
// its journal file from one commit to the next instead of deleting it and
// making it again: the commit overwrites the header's magic with zeros,
// which makes the journal spent (nothing to put back, the same as deleted),
// and gives up the whole-file lock. The next epoch claims the lock again,
// checks that the name still stands for its file (a writer that found it
// spent may have deleted it meanwhile) and writes its header and records
// over the old ones from the start; its salt is the last one plus one, so
// no record left from an earlier epoch of the file passes for one of it.
// The last commit of the statement deletes the file. A spent journal is
// never rolled back: a reader passes it by, a writer deletes it. Only
// epochs without flushing keep their file (with flushing the deletion is
// the commit, as above).
//
// Memory tables have no crash to survive and keep no journal.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_file.h"

namespace koralt {

class TEngineFile;

// What is found at a journal's name.
enum class TJournalLook {
  Absent,   // no file
  Spent,    // a journal whose epoch committed (kept for the next one)
  Present,  // a journal to recover (or one being written)
};

inline constexpr const char* kJournalExtension = ".jnl";
inline constexpr const char* kTransJournalExtension = ".tjn";

// The checksum of the journal's header and records: zlib's CRC-32 of
// `count` bytes, going on from `crc`.
std::uint32_t JournalChecksum(const std::uint8_t* bytes, std::size_t count, std::uint32_t crc = 0);

// Which of the table's files a journal record belongs to.
enum TJournalFileKind : int { kJournalData = 0, kJournalIndex = 1, kJournalBlob = 2 };

class TTableJournal {
public:
  // `path` is the journal's file name; `table` the name in its header.
  TTableJournal(std::string path, std::string table);
  ~TTableJournal();
  TTableJournal(const TTableJournal&) = delete;
  TTableJournal& operator=(const TTableJournal&) = delete;

  const std::string& Path() const { return path_; }

  // The table's files (the BLOB file may be null). They call BeforeWrite.
  void Attach(TEngineFile* data, TEngineFile* index, TEngineFile* blob);
  // Detaches the files; an open epoch's journal stays on disk, hot.
  void Detach();

  // An epoch is open: this object has written (or is about to write) the
  // journal, and the table files may differ from their state before it.
  bool Active() const { return active_; }
  // With flushing, records are flushed before the table write they cover.
  void SetDurable(bool durable) { durable_ = durable; }
  bool Durable() const { return durable_; }
  // The transaction journal named in the header of the next epoch (empty:
  // none). An epoch already open keeps the name it has.
  void SetTransName(std::string name) { trans_name_ = std::move(name); }
  const std::string& EpochTransName() const { return epoch_trans_; }

  // Saves the old bytes of the range that this epoch has not saved yet,
  // opening the epoch when none is open. The records wait in memory until
  // WritePending (a large range is written out as it goes).
  void Protect(int kind, std::uint64_t position, std::uint64_t count);
  // The size file `kind` had when the epoch began, opening the epoch when
  // none is open: nothing at or past it is ever saved (what was appended
  // since goes with the rollback's truncation), so a caller collecting
  // ranges may stop there. The largest value when nothing is saved at all
  // (paused, or no such file).
  std::uint64_t EpochSize(int kind);
  // Protect for many ranges (position, count) of one file, ascending and
  // apart: ranges a little apart are read from the file with one read
  // rather than one each (the changed records of a commit are often every
  // few records).
  void ProtectRanges(int kind, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);
  // Writes the waiting records (flushed when durable).
  void WritePending();
  // Copies `count` bytes of file `kind` from `position` on as they were
  // when ProtectRanges read them, when one of its reads since the last
  // ForgetReadBytes covered them all: a joined write fills the bytes
  // between its dirty units from what saving them read already. REQUIRES:
  // nothing has written those bytes since (the write-back that saved them
  // writes each run once, its dirty units over the bytes of the read).
  bool CopyReadBytes(int kind, std::uint64_t position, std::uint64_t count, std::uint8_t* out) const;
  // Ends what CopyReadBytes may use (the end of a write-back).
  void ForgetReadBytes() {
    windows_kept_ = 0;
    window_bytes_kept_ = 0;
  }
  // The same for file `kind` alone (once its joined writes are done).
  void ForgetReadBytes(int kind) {
    for (std::size_t k = 0; k < windows_kept_; ++k) {
      if (windows_[k].Kind == kind) windows_[k].Kind = -1;
    }
  }
  // Called by a table file before every write (a count of 0 is a
  // truncation at `position`, which saves everything after it): saves the
  // range and writes the journal.
  void BeforeWrite(int kind, std::uint64_t position, std::uint64_t count);

  // While paused (a rollback writing through the table's files), writes
  // are not journalled.
  void Pause(bool paused) { applying_ = paused; }

  // A write of this epoch failed (the journal's or the table file's): the
  // files may hold part of a change that nothing in memory completes.
  void MarkFailed() { failed_ = active_; }
  bool Failed() const { return failed_; }

  // Ends the epoch: the journal is deleted (the table files must have been
  // flushed first when durable). With `keep_file` (an interval commit that
  // another follows) a journal not flushed stays as a spent file for the
  // next epoch; without it a file kept so far is deleted.
  void Commit(bool keep_file = false);
  // Deletes the spent file this object keeps, if any.
  void DropKept() noexcept;
  // What is at the journal's name; this object's own spent file is Spent.
  // Another's file is Present unless `read_start` looks into it and finds
  // it spent.
  TJournalLook Look(bool read_start) const;
  // Puts the table files back as they were when the epoch began and ends
  // it. Raises when that fails; the journal then stays hot.
  void RollBack();

private:
  void Begin();
  void EndEpoch();
  // Takes the kept file up again for a new epoch: false when it cannot be
  // (it was deleted, or flushing wants a new file), and then it is closed.
  bool ReclaimKept();
  // Writes the waiting records without flushing.
  void WriteOut();
  void AppendRecord(int kind, std::uint64_t position, const std::uint8_t* bytes, std::uint64_t count);
  // Saves [at, end) of file `kind`, which no saved range touches.
  void SaveGap(int kind, std::uint64_t at, std::uint64_t end);
  void ClearSaved();

  std::string path_;
  std::string table_;
  std::array<TEngineFile*, 3> files_{};
  bool active_ = false;
  bool durable_ = false;
  bool synced_ = true;
  bool applying_ = false;
  bool failed_ = false;
  std::string trans_name_;
  std::string epoch_trans_;
  std::uint32_t salt_ = 0;
  std::array<std::uint64_t, 3> sizes_{};
  // Per file: the ranges [first, end) saved in this epoch, by first byte.
  std::array<std::map<std::uint64_t, std::uint64_t>, 3> saved_;
  // Per file: the saved range found or added last (end() for none).
  std::array<std::map<std::uint64_t, std::uint64_t>::iterator, 3> hint_{saved_[0].end(), saved_[1].end(),
                                                                         saved_[2].end()};
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> scratch_;
  // ProtectRanges' reads of the files, kept for CopyReadBytes until
  // ForgetReadBytes; the storage of each stays for the next write-back.
  struct TWindow {
    int Kind = 0;
    std::uint64_t Start = 0;
    std::uint64_t Length = 0;  // the bytes the file had
    std::vector<std::uint8_t> Bytes;
  };
  std::vector<TWindow> windows_;
  std::size_t windows_kept_ = 0;
  std::uint64_t window_bytes_kept_ = 0;
  // The window ProtectRanges reads from while it runs.
  const TWindow* window_ = nullptr;
  std::uint64_t written_ = 0;  // bytes of the journal file written
  platform::OsFile file_;
  // file_ holds a spent journal between epochs.
  bool kept_ = false;
  // Which file file_ is (known since it was made).
  bool identity_known_ = false;
  platform::TFileIdentity kept_identity_;
};

// ---------------------------------------------------------------------------
// Recovery (journals left by other writers)

enum class TJournalRecovery {
  None,        // no journal
  Busy,        // its writer is alive and holds it
  Discarded,   // incomplete, or its transaction had committed: deleted
  RolledBack,  // the table files were put back and the journal deleted
};

// Cheap test whether a journal exists at `path`.
bool JournalExists(const std::string& path);
// What is at `path`, looking into the file to tell a spent one.
TJournalLook LookForJournal(const std::string& path);

// Rolls back the journal at `path` into `files` (data, index, BLOB; the
// BLOB file may be null). REQUIRES: the caller holds the table's write lock
// or has it opened exclusively. Raises KORALT_HEADERCORRUPT for a damaged
// or foreign journal, which stays where it is.
TJournalRecovery RecoverJournal(const std::string& path, const std::string& table,
                                const std::array<TEngineFile*, 3>& files);

// What a journal file's header says, for tools; false when it holds no
// complete header.
struct TJournalInfo {
  std::string Table;
  std::string TransName;
  std::array<std::uint64_t, 3> Sizes{};
  bool HasBlob = false;
  std::uint64_t Records = 0;  // the intact records
  bool Sound = false;         // magic and header checksum are right
};
bool ReadJournalInfo(const std::string& path, TJournalInfo& info);

// ---------------------------------------------------------------------------
// Transaction journals

class TTransJournal {
public:
  // Creates "<directory>koralt-<random>.tjn" listing the journals (file
  // names within `directory`) of the tables taking part.
  TTransJournal(const std::string& directory, const std::vector<std::string>& journal_names, bool durable);
  // Without a commit the file stays, and the tables' journals stay hot.
  ~TTransJournal();
  TTransJournal(const TTransJournal&) = delete;
  TTransJournal& operator=(const TTransJournal&) = delete;

  const std::string& Name() const { return name_; }
  // The commit point: the file is deleted.
  void Commit(bool durable);
  // After every table was rolled back: the file is deleted.
  void Discard() noexcept;

private:
  std::string directory_;
  std::string name_;
  platform::OsFile file_;
};

}  // namespace koralt
