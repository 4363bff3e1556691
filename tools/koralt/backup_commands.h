#pragma once

// The backup commands of the koralt tool:
//
//   backup DIR FILE [TABLE...] [--compress[=LEVEL]] [--description TEXT]
//   restore FILE DIR [TABLE...]
//   backup-info FILE
//
// Without table names, backup takes every table of DIR and restore every
// table the backup holds. Names and the description are given in UTF-8.

#include <iosfwd>
#include <string>
#include <vector>

#include "storage/data_engine.h"

namespace koralt::tool {

// Runs `command` with its arguments; returns the exit status (0 for
// success, 1 for a failed backup or restore, 2 for a usage error). The log
// goes to `out`; a progress bar to `progress` when it is not null.
int RunBackupCommand(TDataEngine& engine, const std::string& command, const std::vector<std::string>& args,
                     std::ostream& out, std::ostream* progress);

// "4.01" for 40100.
std::string BackupVersionText(std::int64_t version);
// "yyyy-mm-dd hh:mm:ss" for a date and time in days since 1899-12-30.
std::string BackupDateText(double days);

}  // namespace koralt::tool
