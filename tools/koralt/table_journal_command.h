#pragma once

// `koralt journal DIR TABLE [--discard]`: what the rollback journal beside
// a table holds (see storage/files/table_journal.h), and, with --discard,
// deleting one that the engine refuses to apply (damaged or foreign) while
// no process has the table open.

#include <iosfwd>
#include <string>
#include <vector>

#include "storage/data_engine.h"

namespace koralt::tool {

// Returns the exit status: 0 done, 1 refused (the table is in use), 2 a
// usage error.
int RunJournalCommand(TDataEngine& engine, const std::vector<std::string>& args, std::ostream& out);

}  // namespace koralt::tool
