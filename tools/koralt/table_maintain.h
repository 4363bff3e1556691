#pragma once

// The maintenance commands of the koralt tool: info, verify, repair,
// optimize and upgrade of one table.

#include <iosfwd>
#include <string>
#include <vector>

#include "storage/data_engine.h"

namespace koralt::tool {

// Runs `command` with its arguments (DIR TABLE and options); returns the
// exit status (0 only for success, and for verify only for a sound table;
// 2 for a usage error). A progress bar goes to `progress` when it is not null.
int RunMaintenance(TDataEngine& engine, const std::string& command, const std::vector<std::string>& args,
                   std::ostream& out, std::ostream* progress);

// The schema view of `info`.
std::string DescribeTable(TDataEngine& engine, const std::string& directory, const std::string& table);

}  // namespace koralt::tool
