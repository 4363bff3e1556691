#pragma once

// Putting rebuilt files in place of a table's files without ever losing the
// table.
//
// The protocol. A rewrite (optimize, alter, repair, upgrade, create with
// overwrite) builds the new table completely in the table's own directory
// under a staged name (a fresh unique table name), never in another
// directory: a rename within one directory cannot fail half-way across
// volumes. Beside the table lives its swap journal, "<table>.swp", a small
// text file that exists only while a swap is under way:
//
//   line 1  "building" or "switching"
//   line 2  the staged table name
//   line 3  the three extensions the old files take ("backup" extensions)
//   line 4  "keep" or "drop": whether those copies stay afterwards
//   line 5  three flags "1"/"0": which of data, index, BLOB the new table has
//
// 1. The journal is written "building" before the first staged file exists,
//    and is held with an exclusive whole-file lock by the process doing
//    the work for as long as it runs.
// 2. The staged files are written, flushed and closed.
// 3. The journal is rewritten "switching" and flushed: from here on the
//    new table wins.
// 4. For data, index and BLOB file in turn: an old file still under the
//    table's name goes to its backup name (an older backup of that name is
//    deleted first), then the staged file takes the table's name.
// 5. Without backups the backup copies are deleted. The journal goes last.
//
// Step 4 can be run again from any point: a staged file that still exists
// has not moved, so a file under the table's name beside it is the old
// one; a kind of file the new table does not have is always old. A later
// open (or create, delete, rename) that finds a journal whose lock nobody
// holds finishes the work: "building" means the new table may be
// incomplete, so the staged files and the journal are deleted and the old
// table stands untouched; "switching" means step 4 and 5 run to the end.
// A journal whose lock is held belongs to a live swap: the table is busy.
//
// The memory database has no crash to survive: its swap runs the same
// renames without a journal.

#include <array>
#include <string>

namespace koralt {

class TDataDirectory;

inline constexpr const char* kSwapJournalExtension = ".swp";

class TTableSwap {
public:
  // Starts a swap of `table` in `directory`: picks the staged name and
  // writes the journal. `backup_extensions` are the names the old files
  // take (data, index, BLOB).
  TTableSwap(TDataDirectory& directory, std::string table, std::array<std::string, 3> backup_extensions);
  // Without a commit, the staged files and the journal are removed.
  ~TTableSwap();
  TTableSwap(const TTableSwap&) = delete;
  TTableSwap& operator=(const TTableSwap&) = delete;

  const std::string& StagedName() const { return staged_; }

  // The staged table must be closed. Puts it in place of the table (which
  // must be closed as well), keeping the old files under the backup
  // extensions when `keep_backup`.
  void Commit(bool keep_backup);

private:
  void WriteJournal(const std::string& state, bool keep_backup, const std::array<bool, 3>& has);
  void RemoveStaged() noexcept;

  TDataDirectory& directory_;
  std::string table_;
  std::array<std::string, 3> backup_;
  std::string staged_;
  std::string journal_;
  struct TJournalFile;
  TJournalFile* journal_file_ = nullptr;
  bool committed_ = false;
};

// Finishes or undoes a swap of `table` that a process left behind (see
// above). Raises KORALT_OSEACCES while another swap of it is running.
void FinishInterruptedSwap(TDataDirectory& directory, const std::string& table);

// Failure injection for tests: when set, called with a growing step
// number before each file operation of a commit (0 after the journal says
// "switching", then before each rename or delete).
extern void (*TableSwapStepHook)(int step);

}  // namespace koralt
