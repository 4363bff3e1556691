#pragma once

// One database directory opened in one session: the tables opened through
// it (one object per table name, shared by its cursors), the cursors
// working in it and the directory's lock bookkeeping.
//
// Lifetime: owned by its session (OpenDataDir / CloseDataDir count the
// uses). When it goes it closes and detaches its cursors first, then closes
// and frees its tables, then its lock bookkeeping.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/session/safe_object.h"
#include "platform/fs.h"
#include "storage/table/data_file.h"
#include "storage/table/index_descriptor.h"
#include "storage/locks/lock_protocol.h"

namespace koralt {

class TDataSession;
class TDataTable;
class TDataCursor;
class TTransJournal;

// What a new table consists of.
struct TTableStructure {
  std::vector<TFieldDescriptor> Fields;
  std::optional<TIndexDefinition> Primary;  // none: the default index on RecordID
  std::vector<TIndexDefinition> Indexes;
  std::vector<std::int16_t> TextIndexFields;
  TTableProperties Properties;
  // With Properties.Encrypted: the password, 1 to 128 characters once the
  // blanks around it are trimmed (KORALT_INVALIDPASSWORD otherwise).
  std::string Password;
};

struct TOpenTableOptions {
  bool Exclusive = false;
  bool Internal = false;
  bool TemporaryResult = false;
  bool Temporary = false;  // the files go when the last handle closes
  // CreateTable: the caller claimed the name by creating the empty data
  // file exclusively (O_EXCL), so that two processes never pick the same
  // name; that file is taken over instead of refused as existing.
  bool NameReserved = false;
};

class TDataDirectory : public TSafeObject {
public:
  static constexpr std::size_t kNameCapacity = 60;

  TDataDirectory(TDataSession& session, const std::string& database_name, std::string path);
  ~TDataDirectory() override;

  TDataSession& Session() const { return session_; }
  const std::string& DatabaseName() const { return database_name_; }
  // The normalised path with a trailing '/'; empty for a memory database
  // opened without one.
  const std::string& Directory() const { return path_; }
  bool IsMemory() const { return memory_; }
  // The directory held open to see whether entries came or went in it
  // (opened on first use); none for a memory database.
  platform::TDirectoryWatch* EntriesWatch();
  bool ReadOnlyDirectory() const { return read_only_; }
  TDataDirectoryLocks* Locks() const { return locks_.get(); }

  // ----- tables -----
  std::vector<std::string> GetTableNames() const;
  bool TableExists(const std::string& name) const;
  // Creates the files and returns the table opened exclusively.
  TDataTable& CreateTable(const std::string& name, const TTableStructure& structure,
                          const TOpenTableOptions& options = {.Exclusive = true});
  TDataTable& OpenTable(const std::string& name, const TOpenTableOptions& options = {});
  // `table_name` names the table in the error raised when the directory
  // object does not hold `table` (the reference may be stale then).
  void CloseTable(TDataTable& table, bool final_close = false, const TOpenTableOptions& options = {},
                  const std::string& table_name = {});
  // Both refuse with KORALT_OSEACCES while any process has the table open.
  void DeleteTable(const std::string& name);
  void RenameTable(const std::string& name, const std::string& new_name);
  void CloseAllTables();
  std::string UniqueTableName() const;
  TDataTable* FindTable(const std::string& name) const;

  // A table name as the directory compares it: blanks trimmed and the data
  // extension dropped (compare the result without regard to case).
  std::string TableNameOf(const std::string& name) const;
  // The file of a table in this directory. Table names do not depend on
  // case: an existing file is found whatever the case of its name (two
  // files differing only in case raise KORALT_OSEACCES); a new file takes
  // the spelling of the table's data file, or the name as given.
  std::string FileName(const std::string& table, const std::string& extension) const;

  // ----- cursors -----
  // Cursors are created in a directory object and stay listed until they
  // are destroyed. A cursor does not keep the object alive: when it goes
  // (CloseDataDir to RefCount 0, or the session's end) its cursors are
  // closed and detached, and their operations raise KORALT_OSEBADF.
  void AddCursor(TDataCursor* cursor) { cursors_.push_back(cursor); }
  void RemoveCursor(TDataCursor* cursor);
  const std::vector<TDataCursor*>& Cursors() const { return cursors_; }

  // ----- transactions (data_directory_trans.cpp) -----
  // One transaction per database across processes (the directory
  // transaction lock). Changes of the tables in it stay in their caches
  // until the commit writes them; record and table unlocks wait for the
  // end. Tables opened during the transaction join it, except temporary
  // results. A read-only directory runs no transactions: each call does
  // nothing there.
  void StartTrans();
  // Writes the changes of every table in the transaction under the
  // all-tables write lock, as one change: with several tables a
  // transaction journal ties their journals together (see
  // table_journal.h). When writing a table fails the error passes on and
  // the transaction stays open with every table's changes, locks and
  // journal, so that the commit can be tried again or rolled back; a crash
  // meanwhile leaves every table as before the commit.
  // `another_follows`: a transaction starts again at once (a statement's
  // commit interval), so the tables' caches keep the size this one grew
  // them to rather than being cut back only to grow again.
  void CommitTrans(bool flush = false, bool another_follows = false);
  // Drops the changes of every table in the transaction; cursors of those
  // tables stand again on their records in the files' state.
  void RollbackTrans();

  std::int32_t RefCount = 0;
  bool InTransaction = false;

private:
  void CheckNotHeld(const std::string& name) const;
  // Closes the table objects kept open only for the transaction.
  void CloseUnusedTables();
  // A table opened while a transaction runs takes part in it (a failure
  // closes it again).
  void JoinTransaction(TDataTable& table);
  // The normalised name; KORALT_OSUNKNOWN (ENAMETOOLONG) for a name longer
  // than the lock file keeps.
  std::string CheckedTableName(const std::string& name) const;
  // The directory entry whose name equals base + extension without regard
  // to case; empty when there is none.
  std::string FileOnDisk(const std::string& base, const std::string& extension) const;

  TDataSession& session_;
  std::string database_name_;
  std::string path_;
  bool memory_;
  bool read_only_ = false;
  std::unique_ptr<TDataDirectoryLocks> locks_;
  std::unique_ptr<platform::TDirectoryWatch> entries_watch_;
  // The transaction journal of a commit that failed half-way.
  std::unique_ptr<TTransJournal> trans_journal_;
  std::vector<std::unique_ptr<TDataTable>> tables_;
  std::vector<TDataCursor*> cursors_;
};

}  // namespace koralt
