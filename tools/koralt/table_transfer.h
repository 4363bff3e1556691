#pragma once

// The transfer commands of the koralt tool: import a delimited text file
// into a table and export a table to one.

#include <iosfwd>
#include <string>
#include <vector>

#include "storage/data_engine.h"

namespace koralt::tool {

// Runs "import" or "export" with its arguments (DIR TABLE FILE and options);
// returns the exit status (0 for success, 1 for a failure, reported on
// `err`, 2 for a usage error). The count goes to `out`; a progress bar to
// `progress` when it is not null.
//
// Options: --delimiter C (one character, or "tab"), --headers,
// --columns NAME,NAME,..., --date-format PICTURE, --time-format PICTURE,
// --decimal C; import also --shared (the table stays open to others while
// the records are appended, which is slower), export also --index NAME (the
// order of the lines).
int RunTransfer(TDataEngine& engine, const std::string& command, const std::vector<std::string>& args,
                std::ostream& out, std::ostream& err, std::ostream* progress);

}  // namespace koralt::tool
