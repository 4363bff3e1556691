// The table and index statements: each hands its work to the table layer
// and counts what the table's rows-affected rule says (the records of an
// emptied table, the records imported or exported, 0 otherwise).
//
// The named table's directory is opened when the name carries one of its
// own (or "Memory") and closed again with the statement. Every table the
// operations open is closed before they return, on every path.

#include <algorithm>

#include "engine/cursor/data_cursor.h"
#include "engine/maintenance/table_maintenance.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "platform/text.h"
#include "sql/definition/table_definition.h"
#include "sql/statement/query_statement.h"
#include "sql/statement/statement_run.h"
#include "sql/transfer/text_transfer.h"
#include "storage/errors.h"
#include "storage/table/index_file.h"

namespace koralt::sql {

namespace {

using definition::Refuse;

// Names are compared through platform::SameText1256 after blanks are trimmed at both ends, so
// leading or trailing spaces in a parsed name never make two names differ.
bool SameName(std::string_view a, std::string_view b) {
  return platform::SameText1256(platform::TrimBlanks(a), platform::TrimBlanks(b));
}

// A cursor opened for one operation and closed whatever happens.
class TScopedCursor {
public:
  // The cursor is opened in the constructor. From then on, the destructor's IsOpen test decides
  // whether anything is left to close.
  TScopedCursor(TDataDirectory& directory, const std::string& table, const TCursorOpenOptions& options = {})
      : cursor_(directory) {
    cursor_.Open(table, options);
  }
  // Close errors are swallowed here because this runs while unwinding from some other error, or
  // after an explicit Close has already reported its own failure.
  ~TScopedCursor() {
    if (cursor_.IsOpen()) {
      try {
        cursor_.Close();
      } catch (...) {
        // The error that brought us here matters more.
      }
    }
  }
  // Copying is deleted so that exactly one object is responsible for closing the cursor.
  TScopedCursor(const TScopedCursor&) = delete;
  TScopedCursor& operator=(const TScopedCursor&) = delete;
  TDataCursor& operator*() { return cursor_; }
  TDataCursor* operator->() { return &cursor_; }
  // The success paths call this explicitly, so a failure while closing reaches the caller instead
  // of being swallowed by the destructor.
  void Close() { cursor_.Close(); }

private:
  TDataCursor cursor_;
};

// Runs one table or index statement. Open chooses the directory, Execute dispatches on the
// statement kind, and Close releases any directory that Open opened. rows_ is what RowCount
// reports afterwards.
class TDefinitionRun final : public TStatementRun {
public:
  TDefinitionRun(TQueryStatement& statement, TDataQuery& query, TDataDirectory& directory)
      : statement_(statement), query_(query), home_(directory) {}
  // Close is noexcept and clears own_ first, so calling it from the destructor after an explicit
  // Close does nothing.
  ~TDefinitionRun() override { Close(); }

  void Open() override {
    TDataSession& session = home_.Session();
    const TTableName& name = query_.Table;
    // An in-memory name always goes to the "Memory" directory. A different database is opened
    // under its own name. A name with no database, or with the home database's name, leaves own_
    // null, so the home directory is used.
    if (name.InMemory) {
      own_ = &session.OpenDataDir("Memory", "");
    } else if (!name.Database.empty() && !SameName(name.Database, home_.DatabaseName())) {
      own_ = &session.OpenDataDir(name.Database, name.Database);
    }
  }

  TDataCursor* Execute() override {
    // Reset on each run, so only the statement kinds that set a count report one; every other kind
    // reports 0.
    rows_ = 0;
    TDataDirectory& dir = Directory();
    const std::string& table = query_.Table.Table;
    // Existence is tested once, before the switch. IF EXISTS on a missing table returns with
    // nothing done and a count of 0, whatever the statement kind.
    const bool exists = dir.TableExists(table);
    if (query_.IfExists && !exists) return nullptr;
    switch (query_.Kind) {
      case stmt::CreateTable:
        // CREATE ... IF NOT EXISTS on an existing table does nothing and reports no error.
        if (query_.IfNotExists && exists) return nullptr;
        CreateTable(dir, table);
        break;
      case stmt::AlterTable:
        AlterTable(dir, table);
        break;
      case stmt::EmptyTable: {
        {
          // The inner block closes the counting cursor before EmptyTable runs, so this run does
          // not hold the table open while it is emptied. The reported count is the record count
          // taken just before the emptying.
          TScopedCursor counter(dir, table);
          rows_ = counter->GetRecordCount();
        }
        koralt::EmptyTable(dir, table);
        break;
      }
      case stmt::OptimizeTable:
        // The index name is passed on, together with whether the statement asked to skip the
        // backup.
        koralt::OptimizeTable(dir, table, query_.IndexName, query_.Options.NoBackup, Callbacks());
        break;
      case stmt::VerifyTable:
        VerifyTable(dir, table);
        break;
      case stmt::RepairTable:
        koralt::RepairTable(dir, table, query_.ForceIndexRebuild, Callbacks());
        break;
      case stmt::UpgradeTable:
        koralt::UpgradeTable(dir, table, Callbacks());
        break;
      case stmt::DropTable:
        koralt::DeleteTable(dir, table);
        break;
      case stmt::RenameTable:
        koralt::RenameTable(dir, table, query_.NewTable.Table);
        break;
      case stmt::CreateIndex:
        CreateIndex(dir, table);
        break;
      case stmt::DropIndex:
        DropIndex(dir, table);
        break;
      case stmt::ImportTable:
      case stmt::ExportTable:
        Transfer(dir, table);
        break;
      default:
        // Any other statement kind is refused with KORALT_SQLPARSE, naming the home database.
        Refuse(home_.DatabaseName(), StatementKindName(query_.Kind) + " statements are not supported yet");
    }
    // None of these statements produces a result set; callers read the affected rows through
    // RowCount.
    return nullptr;
  }

  void Close() noexcept override {
    if (own_ == nullptr) return;
    // own_ is cleared before the close is attempted, so even a failing close is never retried by a
    // later Close or by the destructor.
    TDataDirectory* dir = own_;
    own_ = nullptr;
    try {
      dir->Session().CloseDataDir(*dir);
    } catch (...) {
      // Closing a directory that holds nothing of ours any more.
    }
  }

  std::int64_t RowCount() const override { return rows_; }

private:
  // The directory the statement acts on: the one Open opened, otherwise the home directory.
  TDataDirectory& Directory() const { return own_ != nullptr ? *own_ : home_; }
  // The name used in messages that refusals and verification failures raise.
  const std::string& Database() const { return Directory().DatabaseName(); }

  // Progress of the long operations goes to the statement's progress
  // callback, which cannot stop them.
  TMaintenanceCallbacks Callbacks() const {
    // With no statement progress handler, the callbacks are left empty.
    TMaintenanceCallbacks callbacks;
    if (statement_.OnProgress) {
      // Only the percentage is forwarded. The abort flag the handler may set is ignored, which is
      // why the progress callback cannot stop the operation.
      callbacks.Progress = [this](const std::string& /*step*/, int percent) {
        bool abort = false;
        statement_.OnProgress(percent, abort);
      };
    }
    return callbacks;
  }

  void CreateTable(TDataDirectory& dir, const std::string& table) {
    definition::TCreateDefinition created =
        definition::CreateDefinition(Database(), query_, dir.Session().Engine());
    // Both values are copied before Structure is moved into CreateTable, because the move leaves
    // them unusable afterwards.
    const bool encrypted = created.Structure.Properties.Encrypted;
    const std::string password = created.Structure.Password;
    koralt::CreateTable(dir, table, std::move(created.Structure));
    // The session that made the table can open it again.
    if (encrypted) dir.Session().AddPassword(password);
    // Text-index parameters go into the new table's index file through an exclusive internal
    // cursor, which is closed explicitly so a close failure is reported.
    if (created.TextParams) {
      TScopedCursor cursor(dir, table, {.Exclusive = true, .Internal = true});
      cursor->Table().IndexFile().WriteTextParams(*created.TextParams);
      cursor.Close();
    }
  }

  void AlterTable(TDataDirectory& dir, const std::string& table) {
    // The table's current structure, which ApplyAlter edits in place.
    TTableStructure structure = AlterableStructureOf(dir, table);
    TTextIndexParams params;
    {
      // The current text-index parameters are read with a cursor that closes at the end of the
      // block, before the table is altered.
      TScopedCursor cursor(dir, table, {.Internal = true});
      params = cursor->Table().IndexFile().ReadTextParams();
    }
    // new_params stays empty unless the statement gives stop words, space characters or include
    // characters.
    std::optional<TTextIndexParams> new_params = definition::ApplyAlter(Database(), query_, structure, params);
    // A new password is added to the session before the table is rebuilt.
    if (query_.HasPassword) dir.Session().AddPassword(query_.Password);
    koralt::AlterTable(dir, table, std::move(structure), query_.Options.NoBackup, {}, Callbacks(), new_params);
  }

  void CreateIndex(TDataDirectory& dir, const std::string& table) {
    TTableStructure structure = AlterableStructureOf(dir, table);
    // The index name is trimmed before it is compared or stored.
    const std::string name(platform::TrimBlanks(query_.IndexName));
    // IF NOT EXISTS is checked against the secondary indexes only; a primary key is never matched
    // here.
    if (query_.IfNotExists && std::any_of(structure.Indexes.begin(), structure.Indexes.end(),
                                          [&](const TIndexDefinition& d) { return SameName(d.Name, name); })) {
      return;
    }
    TIndexDefinition index = definition::IndexOf(Database(), structure, name, query_.IndexColumns,
                                                 query_.IndexUnique, query_.IndexNoCase, query_.IndexCompression);
    AddSecondaryIndex(dir, table, std::move(index));
  }

  void DropIndex(TDataDirectory& dir, const std::string& table) {
    TTableStructure structure = AlterableStructureOf(dir, table);
    const std::string name(platform::TrimBlanks(query_.IndexName));
    // "PRIMARY", in any case, names the primary key rather than a secondary index.
    if (SameName(name, "PRIMARY")) {
      // The table goes back to its index on the row identifier, which the
      // rebuild fills with every record.
      if (!structure.Primary) {
        // With no primary key, IF EXISTS makes the statement do nothing; otherwise it fails with
        // KORALT_INVALIDINDEXNAME.
        if (query_.IfExists) return;
        RaiseError(KORALT_INVALIDINDEXNAME, {.TableName = table, .IndexName = name});
      }
      structure.Primary.reset();
      // -1 has the same meaning as in ApplyAlter.
      structure.Properties.LastAutoInc = -1;
      // The rebuild after dropping the primary key always makes a backup; the statement's NoBackup
      // option is not used here.
      koralt::AlterTable(dir, table, std::move(structure), false, {}, Callbacks());
      return;
    }
    // IF EXISTS skips the drop only when no secondary index has a matching name; otherwise
    // DeleteIndex reports whatever is wrong.
    if (query_.IfExists && std::none_of(structure.Indexes.begin(), structure.Indexes.end(),
                                        [&](const TIndexDefinition& d) { return SameName(d.Name, name); })) {
      return;
    }
    DeleteIndex(dir, table, name);
  }

  // A table that fails verification is reported as damaged rather than
  // passed as if it were sound.
  void VerifyTable(TDataDirectory& dir, const std::string& table) {
    if (!koralt::VerifyTable(dir, table, Callbacks())) {
      RaiseError(KORALT_FILECORRUPT, {.DatabaseName = Database(), .TableName = table});
    }
  }

  void Transfer(TDataDirectory& dir, const std::string& table) {
    const bool import = query_.Kind == stmt::ImportTable;
    // Import and export share one cursor on the named table, which is closed explicitly once the
    // transfer has counted its records.
    TScopedCursor cursor(dir, table);
    if (statement_.OnProgress) {
      // As with Callbacks, only the percentage is forwarded and the abort flag is dropped.
      cursor->OnProgress = [this](int percent) {
        bool abort = false;
        statement_.OnProgress(percent, abort);
      };
    }
    const TTextTransferOptions options = TextTransferOptions(*cursor, query_.Transfer);
    // The count is the number of records ImportText or ExportText returns.
    rows_ = import ? ImportText(*cursor, options) : ExportText(*cursor, options);
    cursor.Close();
  }

  TQueryStatement& statement_;
  TDataQuery& query_;
  TDataDirectory& home_;
  // Null whenever the statement works in the home directory; otherwise it points to the directory
  // Open opened, and Close must release it.
  TDataDirectory* own_ = nullptr;
  std::int64_t rows_ = 0;
};

}  // namespace

// The returned run keeps references to all three arguments, so they must outlive it.
std::unique_ptr<TStatementRun> MakeDefinitionRun(TQueryStatement& statement, TDataQuery& query,
                                                 TDataDirectory& directory) {
  return std::make_unique<TDefinitionRun>(statement, query, directory);
}

}  // namespace koralt::sql
