#pragma once

// Backups of chosen tables of a database directory in one file, and their
// restore.
//
// The backup file (integers little-endian):
//
//   16 bytes   the signature digest of the engine that wrote it
//   8          the engine version, 40100 for 4.01 (four implied decimals)
//   8          date and time of the backup (days since 1899-12-30, double)
//   1 + n      the description
//   4          the table count t
//   t x (1+n)  the table names
//   then one section per table, in the same order:
//     data file name (1 + n), BLOB field count (4), data file size (8) and
//     the data file's copy stream; index file name, size and stream; when
//     the table has BLOB fields, BLOB file name, size and stream.
//
// A copy stream is the file's bytes, raw or compressed piece by piece (see
// TCopyOptions). Every stream is read by the size stored before it, so a
// file of whole 65,536-byte pieces restores exactly and a cut file is an
// error.
//
// Restoring never leaves a table half restored: every table to restore is
// written under a staged name in the target directory first, checked
// against the sizes stored, and only once all of them are complete are
// they switched in by the file-swap protocol (table_swap.h). A restore that
// fails or is killed before that leaves every existing table as it was.
// Names read from the file are taken as bare file names only: a name with a
// directory part, "..", or the name of another table's files makes the file
// invalid, so a crafted backup writes nothing outside the directory and
// over no other table.
//
// A backup is written under a temporary name beside the backup file and
// takes the file's name only when complete: a failed backup leaves an
// earlier backup of that name untouched.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/maintenance/table_maintenance.h"

namespace koralt {

class TDataDirectory;
class TDataEngine;

inline constexpr std::int64_t kBackupEngineVersion = 40100;

struct TBackupInfo {
  std::int64_t Version = 0;  // four implied decimals: 40100 is 4.01
  double DateTime = 0;       // days since 1899-12-30, the time as fraction
  std::string Description;
  std::vector<std::string> TableNames;
};

// Backs up `tables` (names as the directory takes them) with compression
// `level` 0 (raw) to 9. Logs each step through `callbacks.Log` and reports
// each file's progress as "<table> (data)", "(indexes)" or "(BLOBs)".
// Never raises: a failure is logged and gives false, and leaves no backup
// file behind (an earlier one of the same name stays as it was).
bool Backup(TDataDirectory& directory, const std::string& file_name, const std::string& description,
            const std::vector<std::string>& tables, int level, const TMaintenanceCallbacks& callbacks = {});

// The header of a backup file; raises KORALT_BADSIGNATURE for a file of
// another engine and KORALT_BADBACKUPSIG for one that is cut or damaged.
TBackupInfo ReadBackupInfo(TDataEngine& engine, const std::string& file_name);
// The same without raising: false when the file cannot be read.
bool BackupInfo(TDataEngine& engine, const std::string& file_name, TBackupInfo& info);

// Restores the sections of `tables` from the backup. A name the backup does
// not hold is logged and restores nothing. Never raises: a failure is
// logged and gives false, with every table of the directory as it was.
bool Restore(TDataDirectory& directory, const std::string& file_name, const std::vector<std::string>& tables,
             const TMaintenanceCallbacks& callbacks = {});

}  // namespace koralt
