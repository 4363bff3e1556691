/*
 * Implements `koralt journal`: reports what the rollback journal beside a table holds and, with
 * --discard, deletes it. The state is tested in a fixed order: spent, then unreadable (reported as
 * unfinished), then not sound, and otherwise the sizes, ranges and transaction are printed. A
 * discard is allowed only when the table's data file can be opened exclusively, which means no
 * other process holds it.
 */
#include "koralt/table_journal_command.h"

#include <ostream>

#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "platform/fs.h"
#include "platform/os_file.h"
#include "storage/files/table_journal.h"

namespace koralt::tool {

int RunJournalCommand(TDataEngine& engine, const std::vector<std::string>& args, std::ostream& out) {
  // The command takes exactly two arguments, or three when the third is "--discard". Anything else
  // gives the usage status 2.
  if (args.size() < 2 || args.size() > 3 || (args.size() == 3 && args[2] != "--discard")) return 2;
  const bool discard = args.size() == 3;
  TDataSession session(engine);
  TDataDirectory& dir = session.OpenDataDir("koralt", args[0]);
  const std::string& table = args[1];
  const std::string path = dir.FileName(table, kJournalExtension);
  // When there is no journal the status is 0, with or without --discard.
  if (!JournalExists(path)) {
    out << "No journal beside the table " << table << "\n";
    return 0;
  }
  TJournalInfo info;
  // Spent is tested before the info is read. If the info cannot be read, the journal is reported
  // as unfinished.
  if (LookForJournal(path) == TJournalLook::Spent) {
    out << "Journal " << path << ": spent (its change was committed; kept for the writer's next commit)\n";
  } else if (!ReadJournalInfo(path, info)) {
    out << "Journal " << path << ": unfinished (its writer died before anything was overwritten)\n";
  } else if (!info.Sound) {
    out << "Journal " << path << ": damaged or not a journal of this engine; it is never applied\n";
  } else {
    out << "Journal " << path << " of the table " << info.Table << "\n"
        << "  sizes before the change: data " << info.Sizes[0] << ", index " << info.Sizes[1];
    if (info.HasBlob) out << ", BLOB " << info.Sizes[2];
    out << "\n  saved ranges: " << info.Records << "\n";
    if (!info.TransName.empty()) {
      // A transaction counts as pending while its named file still exists in the data directory.
      const bool pending = platform::PathExists(dir.Directory() + info.TransName);
      out << "  part of the transaction " << info.TransName << (pending ? " (not committed)" : " (committed)")
          << "\n";
    }
  }
  // The discard goes ahead for whichever state was reported above.
  if (!discard) return 0;
  // Only while nobody has the table open: a live writer's journal must stay.
  platform::OsFile data;
  bool read_only = false, on_disk = false;
  // The data file stays open in `data` across the deletion below.
  if (data.Open(dir.FileName(table, engine.TableDataExtension), {.read_only = false, .exclusive = true}, read_only,
                on_disk) < 0) {
    out << "The table " << table << " is in use (or missing); the journal stays\n";
    return 1;
  }
  if (platform::DeletePath(path) < 0) {
    out << "The journal could not be deleted\n";
    return 1;
  }
  out << "Journal discarded; the table may hold a half-written change: run koralt verify (and repair)\n";
  return 0;
}

}  // namespace koralt::tool
