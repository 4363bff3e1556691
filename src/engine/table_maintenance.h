#pragma once

// Creating and reshaping tables, and checking and mending them. Every
// operation that replaces a table's files builds the new files beside the
// old ones and switches them in through TTableSwap (table_swap.h), so that
// a failure or a killed process leaves the old table or the new one.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/data_directory.h"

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
