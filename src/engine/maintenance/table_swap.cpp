/*
 * Replaces a table's data, index and BLOB files with a staged rebuild in a way that survives a
 * crash at any point. The constructor first settles any swap left behind, then picks a staged name
 * and writes a "building" journal, which stays open. Commit flushes the staged files, rewrites the
 * journal as "switching" and calls RollForward to move the old files to backup names and the
 * staged files into place. FinishInterruptedSwap reads a leftover journal and either rolls forward
 * or deletes the staged files. Memory directories run the same renames with no journal, and the
 * destructor removes the staged files unless Commit has run.
 */
#include "engine/maintenance/table_swap.h"

#include <sstream>
#include <vector>

#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "platform/error_codes.h"
#include "platform/fs.h"
#include "platform/os_file.h"
#include "storage/data_engine.h"
#include "storage/errors.h"
#include "storage/files/table_journal.h"

namespace koralt {
namespace {

// A journal longer than this is read as empty text, which fails to parse, so it is simply deleted.
constexpr std::size_t kJournalLimit = 4096;

// In-memory form of the five journal lines; Backup[k] and Has[k] follow the data, index, BLOB
// order of TableExtensions.
struct TJournal {
  std::string State;
  std::string Staged;
  std::array<std::string, 3> Backup;
  bool Keep = true;
  // Value-initialised to all false, so a default TJournal claims no staged files until
  // ParseJournal fills it.
  std::array<bool, 3> Has{};
};

std::array<std::string, 3> TableExtensions(TDataEngine& engine) {
  return {engine.TableDataExtension, engine.TableIndexExtension, engine.TableBlobExtension};
}

// Engine calls return a negated error code on failure; it is negated back and raised with the
// table's names, while zero or positive means success.
void Check(int rc, const TDataDirectory& directory, const std::string& table) {
  if (rc < 0) RaiseError(static_cast<std::uint16_t>(-rc), {.DatabaseName = directory.Directory(), .TableName = table});
}

// Commit resets this to 0, so step 0 is the point just after the "switching" journal is flushed,
// and each later Step numbers the next file operation; a hook that throws stops the commit right
// there.
int hook_step = 0;
void Step() {
  if (TableSwapStepHook != nullptr) TableSwapStepHook(hook_step++);
}

// Step 4 and 5 of the protocol; safe to run again from any point.
void RollForward(TDataDirectory& directory, const std::string& table, const TJournal& journal) {
  TDataEngine& engine = directory.Session().Engine();
  const bool memory = directory.IsMemory();
  auto extensions = TableExtensions(engine);
  for (std::size_t k = 0; k < 3; ++k) {
    std::string target = directory.FileName(table, extensions[k]);
    std::string staged = directory.FileName(journal.Staged, extensions[k]);
    std::string backup = directory.FileName(table, journal.Backup[k]);
    bool staged_waiting = engine.FileExists(staged, memory);
    // The file under the table's name is old when a staged file still waits beside it, or when the
    // new table has no file of this kind. If an earlier run already renamed the staged data file
    // (staged gone, Has[0] true), the target is the new file and stays.
    if ((staged_waiting || !journal.Has[k]) && engine.FileExists(target, memory)) {
      // Deleted first so that the backup name is free for the rename.
      if (engine.FileExists(backup, memory)) {
        Step();
        Check(engine.DeleteFile(backup, memory), directory, table);
      }
      Step();
      Check(engine.RenameFile(target, memory, backup), directory, table);
    }
    // After a crash between the two renames, the target is gone and the staged file remains, so a
    // rerun skips the move aside and only does this rename.
    if (staged_waiting) {
      Step();
      Check(engine.RenameFile(staged, memory, target), directory, table);
    }
  }
  // This removes any file under the backup names, including one left by an earlier swap that kept
  // its backups.
  if (!journal.Keep) {
    for (std::size_t k = 0; k < 3; ++k) {
      std::string backup = directory.FileName(table, journal.Backup[k]);
      if (engine.FileExists(backup, memory)) {
        Step();
        Check(engine.DeleteFile(backup, memory), directory, table);
      }
    }
  }
}

// Return codes are ignored here because this runs in the destructor and on error paths.
void DeleteStagedFiles(TDataDirectory& directory, const std::string& staged) noexcept {
  TDataEngine& engine = directory.Session().Engine();
  for (const std::string& extension : TableExtensions(engine)) {
    std::string file = directory.FileName(staged, extension);
    if (engine.FileExists(file, directory.IsMemory())) engine.DeleteFile(file, directory.IsMemory());
  }
  // A process killed while it wrote the staged table may have left that
  // table's rollback journal; with the staged files gone it undoes nothing.
  if (!directory.IsMemory()) {
    std::string journal = directory.FileName(staged, kJournalExtension);
    if (engine.FileExists(journal, false)) engine.DeleteFile(journal, false);
  }
}

// Any deviation from the five-line layout returns false, and the caller then treats the journal as
// never switched.
bool ParseJournal(const std::string& text, TJournal& journal) {
  std::istringstream in(text);
  std::string keep, has;
  if (!std::getline(in, journal.State) || !std::getline(in, journal.Staged)) return false;
  std::string backup_line;
  if (!std::getline(in, backup_line) || !std::getline(in, keep) || !std::getline(in, has)) return false;
  std::istringstream backups(backup_line);
  for (auto& b : journal.Backup) {
    // Each extension must start with '.' and contain no '/', so FileName(table, extension) stays
    // beside the table; a fourth token on the line is ignored.
    if (!(backups >> b) || b.empty() || b[0] != '.' || b.find('/') != std::string::npos) return false;
  }
  if (journal.State != "building" && journal.State != "switching") return false;
  // The staged name is one the engine made: digits only, so it can never
  // name a file outside the directory.
  if (journal.Staged.empty() || journal.Staged.size() > 60) return false;
  for (char c : journal.Staged) {
    if (c < '0' || c > '9') return false;
  }
  if (keep != "keep" && keep != "drop") return false;
  journal.Keep = keep == "keep";
  // Exactly three flags: for example "101" means the staged table has data and BLOB files but no
  // index.
  if (has.size() != 3) return false;
  for (std::size_t k = 0; k < 3; ++k) {
    if (has[k] != '0' && has[k] != '1') return false;
    journal.Has[k] = has[k] == '1';
  }
  return true;
}

// The exact inverse of ParseJournal; for example Has {true, true, false} becomes the final line
// "110".
std::string FormatJournal(const TJournal& journal) {
  std::string text = journal.State + "\n" + journal.Staged + "\n" + journal.Backup[0] + " " + journal.Backup[1] +
                     " " + journal.Backup[2] + "\n" + (journal.Keep ? "keep" : "drop") + "\n";
  for (bool h : journal.Has) text += h ? '1' : '0';
  return text + "\n";
}

// Pushes a staged file's contents to disk before the journal says "switching"; if the open fails,
// the flush is skipped.
void FlushFile(const std::string& path) {
  platform::OsFile file;
  bool read_only = false, on_disk = false;
  if (file.Open(path, {}, read_only, on_disk) == 0) file.Flush();
}

}  // namespace

void (*TableSwapStepHook)(int step) = nullptr;

struct TTableSwap::TJournalFile {
  platform::OsFile File;
};

TTableSwap::TTableSwap(TDataDirectory& directory, std::string table, std::array<std::string, 3> backup_extensions)
    : directory_(directory), table_(std::move(table)), backup_(std::move(backup_extensions)) {
  // A journal held by a live swap makes this throw before anything is created; a stale one is
  // settled before this swap overwrites it.
  FinishInterruptedSwap(directory_, table_);
  staged_ = directory_.UniqueTableName();
  // With no journal, journal_file_ stays null, so WriteJournal and the journal steps of
  // RemoveStaged and Commit do nothing.
  if (directory_.IsMemory()) return;
  journal_ = directory_.FileName(table_, kSwapJournalExtension);
  journal_file_ = new TJournalFile;
  // The destructor does not run when a constructor throws, so the object is freed here before
  // Check raises.
  if (int rc = journal_file_->File.Create(journal_); rc < 0) {
    delete journal_file_;
    journal_file_ = nullptr;
    Check(rc, directory_, table_);
  }
  // For the same reason, a failed first write has to remove the just-created journal here.
  try {
    // The flags are not used in the "building" state, because recovery from that state only
    // deletes staged files.
    WriteJournal("building", true, {true, true, true});
  } catch (...) {
    RemoveStaged();
    throw;
  }
}

TTableSwap::~TTableSwap() {
  if (!committed_) RemoveStaged();
  delete journal_file_;
}

void TTableSwap::WriteJournal(const std::string& state, bool keep_backup, const std::array<bool, 3>& has) {
  if (journal_file_ == nullptr) return;
  // Aggregate order: State, Staged, Backup, Keep, Has.
  TJournal journal{state, staged_, backup_, keep_backup, has};
  std::string text = FormatJournal(journal);
  platform::OsFile& file = journal_file_->File;
  // Written over the old text and cut after: a torn write does not parse,
  // and nothing has been renamed before a "switching" text is flushed.
  if (file.WriteAt(0, text.data(), text.size()) != static_cast<std::int64_t>(text.size()) ||
      file.Truncate(text.size()) < 0 || !file.Flush()) {
    // A short write, a failed truncate or a failed flush are all reported the same way.
    RaiseError(KORALT_OSEACCES, {.DatabaseName = directory_.Directory(), .TableName = table_});
  }
}

void TTableSwap::RemoveStaged() noexcept {
  DeleteStagedFiles(directory_, staged_);
  if (journal_file_ != nullptr) {
    directory_.Session().Engine().DeleteFile(journal_, false);
    journal_file_->File.Close();
  }
}

void TTableSwap::Commit(bool keep_backup) {
  TDataEngine& engine = directory_.Session().Engine();
  auto extensions = TableExtensions(engine);
  // Only the kinds of file the staged table really has are marked, so RollForward moves aside old
  // files of kinds the new table lacks.
  std::array<bool, 3> has{};
  for (std::size_t k = 0; k < 3; ++k) {
    std::string file = directory_.FileName(staged_, extensions[k]);
    has[k] = engine.FileExists(file, directory_.IsMemory());
    if (has[k] && !directory_.IsMemory()) FlushFile(file);
  }
  // Raised before the journal changes: the old table is untouched, and the destructor cleans up
  // because committed_ is still false.
  if (!has[0]) RaiseTableError(KORALT_OSENOENT, staged_);
  WriteJournal("switching", keep_backup, has);
  // Set before the renames, so a failure inside RollForward leaves the staged files and journal
  // for FinishInterruptedSwap instead of letting the destructor delete them.
  committed_ = true;
  hook_step = 0;
  Step();
  // Past this point the new table wins: a failure leaves the journal for
  // the next open to finish the renames.
  RollForward(directory_, table_, TJournal{"switching", staged_, backup_, keep_backup, has});
  // The journal goes only after every rename and delete has succeeded.
  if (journal_file_ != nullptr) {
    engine.DeleteFile(journal_, false);
    journal_file_->File.Close();
  }
}

void FinishInterruptedSwap(TDataDirectory& directory, const std::string& table) {
  if (directory.IsMemory()) return;
  std::string journal_name = directory.FileName(table, kSwapJournalExtension);
  if (!platform::PathExists(journal_name)) return;
  platform::OsFile file;
  bool read_only = false, on_disk = false;
  // The exclusive open fails while another process holds the journal.
  if (int rc = file.Open(journal_name, {.read_only = false, .exclusive = true}, read_only, on_disk); rc < 0) {
    // Held: a swap is running right now.
    RaiseError(KORALT_OSEACCES, {.DatabaseName = directory.Directory(), .TableName = table});
  }
  std::int64_t size = file.Size();
  // A size of zero, a negative size or one above kJournalLimit gives empty text.
  std::string text(static_cast<std::size_t>(size > 0 && size <= static_cast<std::int64_t>(kJournalLimit) ? size : 0),
                   '\0');
  // A short read also empties the text, so the journal counts as unparsed.
  if (!text.empty() && file.ReadAt(0, text.data(), text.size()) != static_cast<std::int64_t>(text.size())) {
    text.clear();
  }
  TJournal journal;
  if (ParseJournal(text, journal)) {
    if (journal.State == "switching") {
      RollForward(directory, table, journal);
    } else {
      // The staged name comes from the journal, which ParseJournal has restricted to digits.
      DeleteStagedFiles(directory, journal.Staged);
    }
  }
  // A journal that does not parse was never switched to (it is flushed
  // before any rename): the old table is untouched.
  directory.Session().Engine().DeleteFile(journal_name, false);
}

}  // namespace koralt
