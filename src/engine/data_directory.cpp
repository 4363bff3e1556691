/*
 * Keeps the table objects and table files of one directory path for a session, with the files held
 * in memory when the database name is Memory in any letter case. OpenTable and CreateTable add
 * objects to tables_. CloseTable drops an object once it is neither open nor in a transaction. The
 * destructor rolls back, closes every table and only then releases the locks. Create, delete and
 * rename first run CheckNotHeld and FinishInterruptedSwap; OpenTable runs the latter only when no
 * open object of that name exists.
 */
#include "engine/data_directory.h"

#include <algorithm>

#include "engine/data_session.h"
#include "engine/data_table.h"
#include "engine/table_swap.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "platform/text.h"
#include "storage/data_engine.h"

namespace koralt {
namespace {


}  // namespace

// database_name_ keeps at most kNameCapacity characters, but the Memory test on the line below
// uses the full name given.
TDataDirectory::TDataDirectory(TDataSession& session, const std::string& database_name, std::string path)
    : session_(session),
      database_name_(database_name.substr(0, kNameCapacity)),
      path_(std::move(path)),
      memory_(platform::SameText1256(database_name, "Memory")) {
  // The lock object is built and opened before read_only_ is set, because read_only_ depends on
  // what it reports.
  locks_ = std::make_unique<TDataDirectoryLocks>(session.Engine(), path_, memory_);
  locks_->Open();
  // A memory directory is never read-only, even when the locks report LockingOff.
  read_only_ = locks_->LockingOff() && !memory_;
}

// Rollback comes before the tables close. A rollback error is swallowed because a destructor must
// not throw. The locks are released last, after every table object is gone.
TDataDirectory::~TDataDirectory() {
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

// Trims the name and drops a trailing data extension, matched in any letter case, before appending
// the wanted one. Given the name "Orders" followed by the data extension, asking for the index
// extension yields path_ + "Orders" + index extension. A name that is only the extension is kept
// whole, because its length must exceed the extension's.
std::string TDataDirectory::FileName(const std::string& table, const std::string& extension) const {
  std::string base = std::string(platform::TrimBlanks(table));
  const std::string& data_extension = session_.Engine().TableDataExtension;
  if (base.size() > data_extension.size() &&
      platform::SameText1256(base.substr(base.size() - data_extension.size()), data_extension)) {
    base.resize(base.size() - data_extension.size());
  }
  return path_ + base + extension;
}

std::vector<std::string> TDataDirectory::GetTableNames() const {
  return session_.Engine().ListFiles(memory_, path_ + "*" + session_.Engine().TableDataExtension, false);
}

bool TDataDirectory::TableExists(const std::string& name) const {
  return session_.Engine().FileExists(FileName(name, session_.Engine().TableDataExtension), memory_);
}

// Both sides are trimmed and compared without case, so "Orders " and "ORDERS" find the same
// object. The first match in tables_ wins.
TDataTable* TDataDirectory::FindTable(const std::string& name) const {
  std::string wanted = std::string(platform::TrimBlanks(name));
  for (const auto& table : tables_) {
    if (platform::SameText1256(std::string(platform::TrimBlanks(table->TableName())), wanted)) return table.get();
  }
  return nullptr;
}

// Raises an access error when the directory is read-only, or when an object of that name is open
// or in a transaction. A table with no object passes.
void TDataDirectory::CheckNotHeld(const std::string& name) const {
  TDataTable* held = FindTable(name);
  if (read_only_ || (held != nullptr && (held->OpenCount() > 0 || held->InTransaction()))) {
    RaiseError(KORALT_OSEACCES, {.DatabaseName = path_, .TableName = name});
  }
}

TDataTable& TDataDirectory::OpenTable(const std::string& name, const TOpenTableOptions& options) {
  TDataTable* table = FindTable(name);
  // A rewrite that a process left half-way is finished (or undone) before
  // anyone reads the files.
  if (table == nullptr || !table->IsOpen()) FinishInterruptedSwap(*this, name);
  // The table is already in use. Its Exclusive, Temporary and TemporaryResult flags are left as
  // they are, and this opening only adds to the open count.
  if (table != nullptr && (table->OpenCount() > 0 || table->InTransaction())) {
    bool held_only_by_transaction = table->OpenCount() == 0;
    // A table held only by a transaction can be reopened even exclusively. An open one conflicts
    // if either the existing or the requested opening is exclusive.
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
    auto created = std::make_unique<TDataTable>(*this, std::string(platform::TrimBlanks(name)));
    created->Exclusive = options.Exclusive;
    created->Temporary = options.Temporary;
    created->TemporaryResult = options.TemporaryResult;
    created->ReadOnly = read_only_;
    created->Open();
    tables_.push_back(std::move(created));
    table = tables_.back().get();
    JoinTransaction(*table);
  }
  // The user count rises only when Internal and TemporaryResult agree, both false or both true.
  // CloseTable applies the same test before lowering it.
  if (options.Internal == options.TemporaryResult) ++table->UserCount;
  return *table;
}

TDataTable& TDataDirectory::CreateTable(const std::string& name, const TTableStructure& structure,
                                        const TOpenTableOptions& options) {
  CheckNotHeld(name);
  FinishInterruptedSwap(*this, name);
  if (TableExists(name)) RaiseTableError(KORALT_TABLEEXISTS, name);
  // A closed table object of that name would share nothing with the new files.
  if (TDataTable* stale = FindTable(name)) {
    tables_.erase(std::remove_if(tables_.begin(), tables_.end(),
                                 [&](const std::unique_ptr<TDataTable>& t) { return t.get() == stale; }),
                  tables_.end());
  }
  auto created = std::make_unique<TDataTable>(*this, std::string(platform::TrimBlanks(name)));
  // A new table is always created exclusive, whatever the options ask for.
  created->Exclusive = true;
  created->Temporary = options.Temporary;
  created->Create(structure);
  if (options.Internal == options.TemporaryResult) ++created->UserCount;
  tables_.push_back(std::move(created));
  return *tables_.back();
}

void TDataDirectory::CloseTable(TDataTable& table, bool final_close, const TOpenTableOptions& options) {
  auto it = std::find_if(tables_.begin(), tables_.end(),
                         [&](const std::unique_ptr<TDataTable>& t) { return t.get() == &table; });
  // Not ours: the reference may be stale, so nothing is read through it.
  if (it == tables_.end()) RaiseError(KORALT_OSENOENT, {.DatabaseName = path_});
  // The test mirrors OpenTable's. The count never goes below zero.
  if (options.Internal == options.TemporaryResult && table.UserCount > 0) --table.UserCount;
  table.Close(final_close);
  // An object still in a transaction stays in tables_ so the transaction can still commit or roll
  // it back.
  if (table.OpenCount() == 0 && !table.InTransaction()) tables_.erase(it);
}

void TDataDirectory::CloseAllTables() {
  // Closes each opening with a final close until none is left, whatever the open count was.
  for (auto& table : tables_) {
    while (table->OpenCount() > 0) table->Close(true);
  }
  tables_.clear();
}

void TDataDirectory::DeleteTable(const std::string& name) {
  CheckNotHeld(name);
  FinishInterruptedSwap(*this, name);
  TDataEngine& engine = session_.Engine();
  std::string data = FileName(name, engine.TableDataExtension);
  // Only the data file must exist. Missing index and BLOB files are skipped by the loop.
  if (!engine.FileExists(data, memory_)) RaiseTableError(KORALT_OSENOENT, name);
  for (const std::string* extension :
       {&engine.TableDataExtension, &engine.TableIndexExtension, &engine.TableBlobExtension}) {
    std::string file = FileName(name, *extension);
    if (!engine.FileExists(file, memory_)) continue;
    // A negative return is a negated error code, raised as the error.
    if (int rc = engine.DeleteFile(file, memory_); rc < 0) {
      RaiseError(static_cast<std::uint16_t>(-rc), {.DatabaseName = path_, .TableName = name});
    }
  }
}

void TDataDirectory::RenameTable(const std::string& name, const std::string& new_name) {
  CheckNotHeld(name);
  FinishInterruptedSwap(*this, name);
  FinishInterruptedSwap(*this, new_name);
  TDataEngine& engine = session_.Engine();
  if (!TableExists(name)) RaiseTableError(KORALT_OSENOENT, name);
  const std::string* extensions[] = {&engine.TableDataExtension, &engine.TableIndexExtension,
                                     &engine.TableBlobExtension};
  // Any file of the target's name would pair the moved files with a
  // stranger's: the target must be wholly free.
  for (const std::string* extension : extensions) {
    if (engine.FileExists(FileName(new_name, *extension), memory_)) RaiseTableError(KORALT_TABLEEXISTS, new_name);
  }
  // Records the extensions already renamed, in order, so a failure can move exactly those back.
  std::vector<const std::string*> moved;
  for (const std::string* extension : extensions) {
    std::string file = FileName(name, *extension);
    if (!engine.FileExists(file, memory_)) continue;
    if (int rc = engine.RenameFile(file, memory_, FileName(new_name, *extension)); rc < 0) {
      // All or nothing: the files already moved go back.
      for (const std::string* done : moved) engine.RenameFile(FileName(new_name, *done), memory_, FileName(name, *done));
      RaiseError(static_cast<std::uint16_t>(-rc), {.DatabaseName = path_, .TableName = name});
    }
    moved.push_back(extension);
  }
}

std::string TDataDirectory::UniqueTableName() const {
  TDataEngine& engine = session_.Engine();
  std::string file = engine.UniqueFileName(path_, engine.TableDataExtension, memory_);
  // Assumes the returned file name starts with path_. It keeps the part between path_ and the data
  // extension.
  std::string name = file.substr(path_.size());
  return name.substr(0, name.size() - engine.TableDataExtension.size());
}

void TDataDirectory::RemoveCursor(TDataCursor* cursor) {
  // Removes every entry equal to the pointer. A pointer that is not listed leaves the list
  // unchanged.
  cursors_.erase(std::remove(cursors_.begin(), cursors_.end(), cursor), cursors_.end());
}

}  // namespace koralt
