// koralt: a tool for people who work with table directories.

#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "koralt/backup_commands.h"
#include "koralt/quatrain_import.h"
#include "koralt/table_dump.h"
#include "koralt/table_journal_command.h"
#include "koralt/table_load.h"
#include "koralt/line_editor.h"
#include "koralt/sql_shell.h"
#include "koralt/table_maintain.h"
#include "koralt/table_transfer.h"
#include "platform/codepage.h"
#include "storage/data_engine.h"

namespace {

// Returns 2 so callers can return Usage() as the exit status; handlers that report status 2 are
// routed here too.
int Usage() {
  std::cerr << "usage:\n"
               "  koralt dump DIR TABLE [--password PASSWORD]\n"
               "                                   print the table as JSON\n"
               "  koralt load DIR TABLE FILE.json  create the table from a JSON description\n"
               "  koralt info DIR TABLE            header values, fields and indexes\n"
               "  koralt verify DIR TABLE          check the table; exit status 0 only when it is sound\n"
               "  koralt repair DIR TABLE [--force-index-rebuild]\n"
               "                                   mend the table (copies kept as .dbk, .ibk, .bbk)\n"
               "  koralt optimize DIR TABLE [--index NAME] [--no-backup]\n"
               "                                   rewrite the table in index order without deleted records\n"
               "  koralt upgrade DIR TABLE         bring a table of an older format to the current one\n"
               "  koralt import DIR TABLE FILE [--delimiter C] [--headers] [--columns A,B,...]\n"
               "                [--date-format yyyy-mm-dd] [--time-format 'hh:mm:ss.zzz ampm'] [--decimal C] [--shared]\n"
               "                                   append one record per line of a delimited text file\n"
               "  koralt export DIR TABLE FILE [same options] [--index NAME]\n"
               "                                   write one line per record to a delimited text file\n"
               "  koralt journal DIR TABLE [--discard]\n"
               "                                   show the table's rollback journal; discard one the engine\n"
               "                                   refuses to apply\n"
               "  koralt backup DIR FILE [TABLE...] [--compress[=LEVEL]] [--description TEXT]\n"
               "                                   back up the tables (all when none are named) into FILE\n"
               "  koralt restore FILE DIR [TABLE...]\n"
               "                                   restore the tables (all the backup holds when none are named)\n"
               "  koralt backup-info FILE          version, date, description and tables of a backup\n"
               "  koralt import-quatrains DIR FILE.txt [--append]\n"
               "                                   load a UTF-8 text of quatrains into the table lyrics\n"
            << koralt::tool::SqlUsage();
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  try {
    koralt::TDataEngine engine;
    // The engine is activated once before any command runs, and all commands below share it.
    engine.Activate();
    // dump takes exactly DIR TABLE, or DIR TABLE --password PASSWORD with the option in fourth
    // place; any other shape falls through to the usage text.
    if (command == "dump" && (argc == 4 || (argc == 6 && std::string(argv[4]) == "--password"))) {
      std::optional<std::string> password;
      if (argc == 6) {
        // Passwords are engine text: Windows-1256, like every name.
        password = koralt::platform::Utf8ToCp1256(argv[5]);
        // A password that cannot be converted ends with status 1, not the usage text.
        if (!password) {
          std::cerr << "koralt: the password has characters that Windows-1256 cannot hold\n";
          return 1;
        }
      }
      std::cout << koralt::tool::DumpTable(engine, argv[2], argv[3], password).dump(2) << "\n";
      return 0;
    }
    if (command == "load" && argc == 5) {
      std::ifstream in(argv[4]);
      // An unreadable file is status 1; errors raised by LoadTable itself reach the outer catch.
      if (!in) {
        std::cerr << "koralt: cannot read " << argv[4] << "\n";
        return 1;
      }
      nlohmann::json description;
      try {
        description = nlohmann::json::parse(in);
      } catch (const nlohmann::json::parse_error& e) {
        // Parse errors are caught here so that the message names the file.
        std::cerr << "koralt: " << argv[4] << " is not valid JSON: " << e.what() << "\n";
        return 1;
      }
      koralt::tool::LoadTable(engine, argv[2], argv[3], description);
      return 0;
    }
    if (command == "journal") {
      // The journal command parses its own arguments; status 2 means they were wrong.
      int status = koralt::tool::RunJournalCommand(engine, std::vector<std::string>(argv + 2, argv + argc), std::cout);
      return status == 2 ? Usage() : status;
    }
    // --append is accepted only as the fifth argument.
    if (command == "import-quatrains" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "--append"))) {
      koralt::tool::PrintImportSummary(koralt::tool::ImportQuatrains(engine, argv[2], argv[3], argc == 5), argv[2],
                                       std::cout);
      return 0;
    }
    if (command == "info" || command == "verify" || command == "repair" || command == "optimize" ||
        command == "upgrade") {
      std::vector<std::string> args(argv + 2, argv + argc);
      // A progress stream is passed only when standard error is a terminal, so redirected output
      // gets no bar.
      int status = koralt::tool::RunMaintenance(engine, command, args, std::cout, ::isatty(2) ? &std::cerr : nullptr);
      return status == 2 ? Usage() : status;
    }
    if (command == "import" || command == "export") {
      std::vector<std::string> args(argv + 2, argv + argc);
      // Standard error is passed as a stream of its own and, on a terminal, again for the progress
      // bar.
      int status = koralt::tool::RunTransfer(engine, command, args, std::cout, std::cerr,
                                             ::isatty(2) ? &std::cerr : nullptr);
      return status == 2 ? Usage() : status;
    }
    if (command == "backup" || command == "restore" || command == "backup-info") {
      std::vector<std::string> args(argv + 2, argv + argc);
      // The same terminal check decides whether backup and restore draw a progress bar.
      int status = koralt::tool::RunBackupCommand(engine, command, args, std::cout, ::isatty(2) ? &std::cerr : nullptr);
      return status == 2 ? Usage() : status;
    }
    if (command == "sql") {
      std::vector<std::string> args(argv + 2, argv + argc);
      koralt::tool::TSqlTerminal terminal;
      // Line editing and history are set up only for interactive input; otherwise ReadLine and
      // AddHistory are not assigned.
      terminal.InputIsTerminal = ::isatty(0) != 0;
      terminal.OutputIsTerminal = ::isatty(1) != 0;
      std::unique_ptr<koralt::tool::TLineEditor> editor;
      if (terminal.InputIsTerminal) {
        // `editor` lives in this block until RunSql returns, which the lambdas need since they
        // capture it by reference.
        editor = std::make_unique<koralt::tool::TLineEditor>(koralt::tool::DefaultHistoryFile());
        terminal.ReadLine = [&](const std::string& prompt) { return editor->ReadLine(prompt); };
        terminal.AddHistory = [&](const std::string& entry) { editor->AddHistory(entry); };
      }
      return koralt::tool::RunSql(engine, args, std::cin, std::cout, std::cerr, terminal);
    }
    // Unknown commands and wrong argument counts end here with status 2.
    return Usage();
  } catch (const std::exception& e) {
    // Any std::exception from the engine or a command becomes one message line and status 1.
    std::cerr << "koralt: " << e.what() << "\n";
    return 1;
  }
}
