#pragma once

// Creating and reshaping tables, and checking and mending them. Every
// operation that replaces a table's files builds the new files beside the
// old ones and switches them in through TTableSwap (table_swap.h), so that
// a failure or a killed process leaves the old table or the new one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/session/data_directory.h"
#include "storage/table/index_file.h"

namespace koralt {

class TDataCursor;
class TDataTable;

// One line for the log, and the step and percentage of a long operation.
struct TMaintenanceCallbacks {
  std::function<void(const std::string& line)> Log;
  std::function<void(const std::string& step, int percent)> Progress;
};

// ----- structures -----

// The structure a table was created with, read back from its files (the
// text-index parameters are the index file's matter and are copied apart).
TTableStructure StructureOf(TDataTable& table);

// Checks and normalises a structure for `table`, raising the first failure
// (password 10015, locale 15878, field count 9492, index page size or index
// count 9487, BLOB block size 9498, then each field and each index). The
// record length and the BLOB field count are checked too, so that nothing
// is touched when they would fail later.
void ValidateStructure(TTableStructure& structure, const std::string& table, TDataEngine& engine);

// ----- operations -----

// Refuses (KORALT_INTRANS) while the directory object runs a transaction.
void CheckMaintenanceAllowed(TDataDirectory& directory);

// Creates `table`; an existing one is replaced only with `overwrite`, and
// then only once the new table is complete.
void CreateTable(TDataDirectory& directory, const std::string& table, TTableStructure structure,
                 bool overwrite = false);
// Removes every record; structure and text-index parameters stay.
void EmptyTable(TDataDirectory& directory, const std::string& table);
void DeleteTable(TDataDirectory& directory, const std::string& table);
// Refuses a target of which any file exists; all or nothing.
void RenameTable(TDataDirectory& directory, const std::string& table, const std::string& new_name);

// Rewrites the table in the order of the index (the primary one for an
// empty name), without the space of deleted records, and returns the
// number of records written. The old files stay under the backup
// extensions unless `without_backup`. When the index does not reach every
// live record, KORALT_INDEXCORRUPT is raised and the table is left as it was.
std::uint32_t OptimizeTable(TDataDirectory& directory, const std::string& table, const std::string& index_name,
                            bool without_backup, const TMaintenanceCallbacks& callbacks = {});
// How many bytes of records OptimizeTable places in memory at a time (the
// old file is read once per such window); tests make it small.
extern std::uint32_t OptimizeWindowBytes;

// ----- alter (table_alter.cpp) -----

// Why a value of the old table does not reach the altered one.
enum class TDataLossCause : std::uint8_t {
  dlUnknown = 0,
  dlKeyViolation = 1,       // context: the index's name
  dlValidityCheckFail = 2,  // context: the field's name
  dlFieldDeletion = 3,      // context: the dropped field's name
  dlFieldConversion = 4,    // context: the field's name
};

// Asked at each loss until it sets `stop_asking`. Leaving `continue_` false
// stops the alteration: the table stays as it was.
using TDataLossCallback =
    std::function<void(TDataLossCause cause, const std::string& context, bool& continue_, bool& stop_asking)>;

enum class TAlterOutcome : std::uint8_t {
  InPlace,          // only names, descriptions and header values were written
  IndexesRebuilt,   // the records stayed, the indexes were built anew
  Rewritten,        // every record was copied into the new layout
  Stopped,          // the callback stopped it; nothing changed
};

// The structure of `table` as AlterTable takes it: each field's
// `TableFieldNo` says which field of the table it comes from.
TTableStructure AlterableStructureOf(TDataDirectory& directory, const std::string& table);

// Gives the table `structure`. Fields are matched by origin, not by place:
// each field's `TableFieldNo` is the number of the table's field whose
// values it takes, or 0 for a new field (which starts with its default);
// a table field no new field comes from is dropped. Fields are numbered by
// their place in `structure.Fields`, and the indexes name fields by those
// numbers. A LastAutoInc of -1 keeps the table's value. An encrypted
// structure without a password keeps the table's password.
//
// Changes of layout, encryption, locale or a field's type, size, subtype,
// flags or value texts copy every record into a new table (each loss
// reported to `on_loss`; a record that breaks a constraint or a unique key
// of the new table is left out); changes of indexes or text-index
// parameters build the indexes anew over the records as they are, unless a
// new unique index meets equal keys, which takes the copying way so that
// the left-out records stay in the backup; anything else is written in
// place. Files are replaced through TTableSwap, keeping the old ones under
// the backup extensions unless `without_backup` (or in the memory
// database). `text_params`, when given, replace the text-index parameters.
TAlterOutcome AlterTable(TDataDirectory& directory, const std::string& table, TTableStructure structure,
                         bool without_backup, const TDataLossCallback& on_loss = {},
                         const TMaintenanceCallbacks& callbacks = {},
                         const std::optional<TTextIndexParams>& text_params = std::nullopt);

// Structure editing for AlterTable that keeps index references right:
// inserts `field` as a new field at 1-based `position` (0 appends), or
// drops the named field with every index that uses it.
void InsertStructureField(TTableStructure& structure, TFieldDescriptor field, std::size_t position = 0);
void DropStructureField(TTableStructure& structure, const std::string& name);

// Adds an index over the existing records. A unique index over equal keys
// raises KORALT_KEYVIOL before anything is stored.
void AddSecondaryIndex(TDataDirectory& directory, const std::string& table, TIndexDefinition definition);
void AddPrimaryIndex(TDataDirectory& directory, const std::string& table, TIndexDefinition definition);
// KORALT_INVALIDINDEXNAME when the table has no secondary index of that name.
void DeleteIndex(TDataDirectory& directory, const std::string& table, const std::string& index_name);
void DeleteAllIndexes(TDataDirectory& directory, const std::string& table);

// ----- verify and repair (table_verify.cpp) -----

// Reports every inconsistency through the log and changes nothing; true
// for a sound table.
bool VerifyTable(TDataDirectory& directory, const std::string& table, const TMaintenanceCallbacks& callbacks = {});
// Finds and mends the same faults, keeping copies of the three files under
// the backup extensions first; true when nothing had to be mended.
bool RepairTable(TDataDirectory& directory, const std::string& table, bool force_index_rebuild = false,
                 const TMaintenanceCallbacks& callbacks = {});

// Brings a table of an older format to the current one ("4.00"). A table
// already at it, or at a newer one, is logged and left alone. The older
// formats are not read by this engine: such a table is refused with
// KORALT_OLDVERSION before any file is touched.
void UpgradeTable(TDataDirectory& directory, const std::string& table, const TMaintenanceCallbacks& callbacks = {});

// ----- shared by the operations -----

// Empties every index of the table (without walking the old trees) and
// builds them again from the live records, keeping the text-index
// parameters. A record whose key another record already holds in a unique
// index is left out of every index; the physical numbers of those records
// are returned (the caller decides what becomes of them).
std::vector<std::uint32_t> RebuildIndexes(TDataTable& table, const TMaintenanceCallbacks& callbacks = {},
                                          const std::string& step = {});

// The keys of a table's records gathered while a caller writes the records
// into the files itself (a bulk fill), so that every index can then be
// built as RebuildIndexes would, without reading the records back. Not for
// a table with a text index, whose keys need the memo values (Usable).
class TIndexKeyCollector {
public:
  static bool Usable(TDataTable& table);
  // Starts with the keys of the records the table holds now.
  explicit TIndexKeyCollector(TDataTable& table);
  ~TIndexKeyCollector();
  TIndexKeyCollector(const TIndexKeyCollector&) = delete;
  TIndexKeyCollector& operator=(const TIndexKeyCollector&) = delete;
  // Record `record` is in use with `image` (as stored, its RecordID set).
  void Add(std::uint32_t record, std::span<const std::uint8_t> image);
  // Empties every index and builds it from the gathered keys; returns the
  // records left out of a unique index, as RebuildIndexes does.
  std::vector<std::uint32_t> Rebuild();

private:
  struct TParts;
  TDataTable& table_;
  std::unique_ptr<TParts> parts_;
};

// Reports progress each time the percentage has grown by the session's step.
class TProgress {
public:
  TProgress(const TMaintenanceCallbacks& callbacks, std::string step, std::uint64_t total, std::uint16_t steps);
  void At(std::uint64_t done);
  void Done();

private:
  const TMaintenanceCallbacks& callbacks_;
  std::string step_;
  std::uint64_t total_;
  int every_;
  int last_ = -1;
};

}  // namespace koralt
