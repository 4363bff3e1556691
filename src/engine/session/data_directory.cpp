#include "engine/session/data_directory.h"

#include <algorithm>
#include <cerrno>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "engine/maintenance/table_swap.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "storage/files/table_journal.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/os_file.h"
#include "platform/text.h"
#include "storage/data_engine.h"

namespace koralt {
namespace {

// The longest table name the directory's lock file can keep (a length byte
// and the characters).
constexpr std::size_t kTableNameCapacity = 255;

// Holds every existing file of a table open for sole use while the table is
// deleted or renamed. The sole-use claim is refused while any process (this
// one included) has a file open, and while it is held no process can open
// one; so a table is never unlinked or moved under a program using it.
class TSoleUse {
public:
  // 0 or a negative engine code.
  int Claim(const std::string& path) {
    platform::OsFile file;
    bool read_only = false;
    bool read_only_on_disk = false;
    if (int rc = file.Open(path, {.read_only = true, .exclusive = true}, read_only, read_only_on_disk); rc < 0) {
      return rc;
    }
    files_.push_back(std::move(file));
    return 0;
  }

private:
  std::vector<platform::OsFile> files_;
};

// Claims every file of the table or raises the sharing error.
void ClaimSoleUse(TSoleUse& sole_use, const std::vector<std::string>& files, bool memory, const std::string& directory,
                  const std::string& table_name) {
  // Memory files live in this process only; the registry keeps them apart.
  if (memory) return;
  for (const std::string& file : files) {
    if (sole_use.Claim(file) < 0) {
      // Open in some process (or gone meanwhile): the sharing rules forbid it.
      RaiseError(KORALT_OSEACCES, {.DatabaseName = directory, .TableName = table_name});
    }
  }
}

}  // namespace

TDataDirectory::TDataDirectory(TDataSession& session, const std::string& database_name, std::string path)
    : session_(session),
      database_name_(database_name.substr(0, kNameCapacity)),
      path_(std::move(path)),
      memory_(platform::SameText1256(database_name, "Memory")) {
  locks_ = std::make_unique<TDataDirectoryLocks>(session.Engine(), path_, memory_);
  locks_->Open();
  read_only_ = locks_->LockingOff() && !memory_;
}

TDataDirectory::~TDataDirectory() {
  // Cursors may outlive their directory object; they are closed now, while
  // their tables still exist, and forget the directory.
  std::vector<TDataCursor*> cursors;
  cursors.swap(cursors_);
  for (TDataCursor* cursor : cursors) cursor->DirectoryClosed();
  // A transaction the directory object still runs ends by rolling back.
  if (InTransaction) {
    try {
      RollbackTrans();
    } catch (const std::exception&) {
      // The tables' own closes below drop what is left.
    }
  }
  CloseAllTables();
  locks_.reset();
}

std::string TDataDirectory::TableNameOf(const std::string& name) const {
  std::string base = std::string(platform::TrimBlanks(name));
  const std::string& data_extension = session_.Engine().TableDataExtension;
  if (base.size() > data_extension.size() &&
      platform::SameText1256(base.substr(base.size() - data_extension.size()), data_extension)) {
    base.resize(base.size() - data_extension.size());
  }
  return std::string(platform::TrimBlanks(base));
}

std::string TDataDirectory::CheckedTableName(const std::string& name) const {
  std::string table = TableNameOf(name);
  if (table.size() > kTableNameCapacity) {
    // No file system here keeps such a name, and the lock file could only
    // keep it cut, which would give the table another table's slot.
    platform::SetLastOSError(ENAMETOOLONG);
    RaiseError(KORALT_OSUNKNOWN, {.DatabaseName = path_, .TableName = table});
  }
  return table;
}

std::string TDataDirectory::FileOnDisk(const std::string& base, const std::string& extension) const {
  const std::string wanted = base + extension;
  std::vector<std::string> found = platform::FindFilesIgnoringCase(path_, wanted);
  if (found.size() > 1) {
    // Two files that differ only in case: which one the table is cannot be
    // told, and guessing would read or write the wrong one.
    std::sort(found.begin(), found.end());
    std::string names;
    for (const std::string& name : found) names += (names.empty() ? "" : ", ") + name;
    platform::SetLastOSError(EEXIST);
    RaiseError(KORALT_OSEACCES, {.DatabaseName = path_, .TableName = base + " (" + names + ")"});
  }
  return found.empty() ? std::string() : found.front();
}

std::string TDataDirectory::FileName(const std::string& table, const std::string& extension) const {
  const std::string base = TableNameOf(table);
  // Memory files are found by the registry, which compares their names
  // without case itself.
  if (memory_) return path_ + base + extension;
  // Table names do not depend on case, file names on disk do: the file is
  // looked up in the directory. A file that does not exist yet takes the
  // spelling of the table's data file, or the name as given.
  if (std::string found = FileOnDisk(base, extension); !found.empty()) return path_ + found;
  const std::string& data_extension = session_.Engine().TableDataExtension;
  if (!platform::SameText1256(extension, data_extension)) {
    std::string data = FileOnDisk(base, data_extension);
    if (!data.empty()) return path_ + data.substr(0, data.size() - data_extension.size()) + extension;
  }
  return path_ + base + extension;
}

std::vector<std::string> TDataDirectory::GetTableNames() const {
  return session_.Engine().ListFiles(memory_, path_ + "*" + session_.Engine().TableDataExtension, false);
}

bool TDataDirectory::TableExists(const std::string& name) const {
  return session_.Engine().FileExists(FileName(name, session_.Engine().TableDataExtension), memory_);
}

TDataTable* TDataDirectory::FindTable(const std::string& name) const {
  const std::string wanted = TableNameOf(name);
  for (const auto& table : tables_) {
    if (platform::SameText1256(TableNameOf(table->TableName()), wanted)) return table.get();
  }
  return nullptr;
}

void TDataDirectory::CheckNotHeld(const std::string& name) const {
  TDataTable* held = FindTable(name);
  if (read_only_ || (held != nullptr && (held->OpenCount() > 0 || held->InTransaction()))) {
    RaiseError(KORALT_OSEACCES, {.DatabaseName = path_, .TableName = name});
  }
}

TDataTable& TDataDirectory::OpenTable(const std::string& name, const TOpenTableOptions& options) {
  const std::string table_name = CheckedTableName(name);
  TDataTable* table = FindTable(table_name);
  // A rewrite that a process left half-way is finished (or undone) before
  // anyone reads the files.
  if (table == nullptr || !table->IsOpen()) FinishInterruptedSwap(*this, table_name);
  if (table != nullptr && (table->OpenCount() > 0 || table->InTransaction())) {
    bool held_only_by_transaction = table->OpenCount() == 0;
    if ((table->Exclusive || options.Exclusive) && !held_only_by_transaction) {
      RaiseError(KORALT_OSEACCES, {.DatabaseName = path_, .TableName = name});
    }
    table->Open();
  } else if (table != nullptr) {
    table->Exclusive = options.Exclusive;
    table->Temporary = options.Temporary;
    table->TemporaryResult = options.TemporaryResult;
    table->Open();
    JoinTransaction(*table);
  } else {
    auto created = std::make_unique<TDataTable>(*this, table_name);
    created->Exclusive = options.Exclusive;
    created->Temporary = options.Temporary;
    created->TemporaryResult = options.TemporaryResult;
    created->ReadOnly = read_only_;
    created->Open();
    tables_.push_back(std::move(created));
    table = tables_.back().get();
    JoinTransaction(*table);
  }
  if (options.Internal == options.TemporaryResult) ++table->UserCount;
  return *table;
}

TDataTable& TDataDirectory::CreateTable(const std::string& name, const TTableStructure& structure,
                                        const TOpenTableOptions& options) {
  const std::string table_name = CheckedTableName(name);
  CheckNotHeld(table_name);
  FinishInterruptedSwap(*this, table_name);
  if (!options.NameReserved && TableExists(table_name)) RaiseTableError(KORALT_TABLEEXISTS, table_name);
  // A closed table object of that name would share nothing with the new files.
  if (TDataTable* stale = FindTable(table_name)) {
    tables_.erase(std::remove_if(tables_.begin(), tables_.end(),
                                 [&](const std::unique_ptr<TDataTable>& t) { return t.get() == stale; }),
                  tables_.end());
  }
  auto created = std::make_unique<TDataTable>(*this, table_name);
  created->Exclusive = true;
  created->Temporary = options.Temporary;
  created->Create(structure);
  if (options.Internal == options.TemporaryResult) ++created->UserCount;
  tables_.push_back(std::move(created));
  return *tables_.back();
}

void TDataDirectory::CloseTable(TDataTable& table, bool final_close, const TOpenTableOptions& options,
                                const std::string& table_name) {
  auto it = std::find_if(tables_.begin(), tables_.end(),
                         [&](const std::unique_ptr<TDataTable>& t) { return t.get() == &table; });
  if (it == tables_.end()) {
    // Not ours: the reference may be stale, so nothing is read through it
    // unless another directory object of the session holds it.
    std::string name = table_name;
    for (const auto& directory : session_.Directories()) {
      for (const auto& other : directory->tables_) {
        if (other.get() == &table && name.empty()) name = other->TableName();
      }
    }
    RaiseError(KORALT_OSENOENT, {.DatabaseName = path_, .TableName = name});
  }
  if (options.Internal == options.TemporaryResult && table.UserCount > 0) --table.UserCount;
  table.Close(final_close);
  if (table.OpenCount() == 0 && !table.InTransaction()) tables_.erase(it);
}

void TDataDirectory::CloseAllTables() {
  for (auto& table : tables_) {
    while (table->OpenCount() > 0) table->Close(true);
  }
  tables_.clear();
}

void TDataDirectory::DeleteTable(const std::string& name) {
  const std::string table_name = CheckedTableName(name);
  CheckNotHeld(table_name);
  FinishInterruptedSwap(*this, table_name);
  TDataEngine& engine = session_.Engine();
  std::string data = FileName(table_name, engine.TableDataExtension);
  if (!engine.FileExists(data, memory_)) RaiseTableError(KORALT_OSENOENT, table_name);
  std::vector<std::string> files;
  for (const std::string* extension :
       {&engine.TableDataExtension, &engine.TableIndexExtension, &engine.TableBlobExtension}) {
    std::string file = FileName(table_name, *extension);
    if (engine.FileExists(file, memory_)) files.push_back(std::move(file));
  }
  TSoleUse sole_use;
  ClaimSoleUse(sole_use, files, memory_, path_, table_name);
  for (const std::string& file : files) {
    if (int rc = engine.DeleteFile(file, memory_); rc < 0) {
      RaiseError(static_cast<std::uint16_t>(-rc), {.DatabaseName = path_, .TableName = table_name});
    }
  }
}

void TDataDirectory::RenameTable(const std::string& name, const std::string& new_name) {
  const std::string table_name = CheckedTableName(name);
  const std::string target = CheckedTableName(new_name);
  CheckNotHeld(table_name);
  FinishInterruptedSwap(*this, table_name);
  FinishInterruptedSwap(*this, target);
  TDataEngine& engine = session_.Engine();
  if (!TableExists(table_name)) RaiseTableError(KORALT_OSENOENT, table_name);
  const std::string* extensions[] = {&engine.TableDataExtension, &engine.TableIndexExtension,
                                     &engine.TableBlobExtension};
  // Any file of the target's name would pair the moved files with a
  // stranger's: the target must be wholly free.
  for (const std::string* extension : extensions) {
    if (engine.FileExists(path_ + target + *extension, memory_)) RaiseTableError(KORALT_TABLEEXISTS, target);
  }
  std::vector<std::pair<std::string, std::string>> moves;
  std::vector<std::string> files;
  for (const std::string* extension : extensions) {
    std::string file = FileName(table_name, *extension);
    if (!engine.FileExists(file, memory_)) continue;
    files.push_back(file);
    moves.emplace_back(std::move(file), path_ + target + *extension);
  }
  TSoleUse sole_use;
  ClaimSoleUse(sole_use, files, memory_, path_, table_name);
  std::size_t done = 0;
  for (const auto& [from, to] : moves) {
    if (int rc = engine.RenameFile(from, memory_, to); rc < 0) {
      // All or nothing: the files already moved go back.
      for (std::size_t i = 0; i < done; ++i) engine.RenameFile(moves[i].second, memory_, moves[i].first);
      RaiseError(static_cast<std::uint16_t>(-rc), {.DatabaseName = path_, .TableName = table_name});
    }
    ++done;
  }
}

std::string TDataDirectory::UniqueTableName() const {
  TDataEngine& engine = session_.Engine();
  std::string file = engine.UniqueFileName(path_, engine.TableDataExtension, memory_);
  std::string name = file.substr(path_.size());
  return name.substr(0, name.size() - engine.TableDataExtension.size());
}

void TDataDirectory::RemoveCursor(TDataCursor* cursor) {
  cursors_.erase(std::remove(cursors_.begin(), cursors_.end(), cursor), cursors_.end());
}

platform::TDirectoryWatch* TDataDirectory::EntriesWatch() {
  if (memory_) return nullptr;
  if (!entries_watch_) entries_watch_ = std::make_unique<platform::TDirectoryWatch>(path_);
  return entries_watch_.get();
}

}  // namespace koralt
