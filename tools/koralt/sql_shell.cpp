/*
 * Drives `koralt sql`. RunSql parses the options, picks the output mode and opens the directory
 * through TShell. It then runs either the one statement given on the command line or every
 * statement the splitter cuts from the input lines. TShell owns a session: it converts each
 * statement to Windows-1256, prepares, opens and executes it, and writes any result cursor
 * followed by the statistics line. RunSql uses each outcome to decide whether a batch goes on and
 * which exit status it ends with.
 */
#include "koralt/sql_shell.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "sql/expression_filter.h"
#include "sql/statement/query_statement.h"
#include "storage/data_engine.h"
#include "storage/errors.h"

namespace koralt::tool {
namespace {

constexpr const char* kPrompt = "koralt> ";
constexpr const char* kContinuation = "   ...> ";

class TShell {
public:
  TShell(TDataEngine& engine, const TSqlOptions& options, std::ostream& out, std::ostream& err, TOutputMode mode)
      : engine_(engine), options_(options), out_(out), err_(err), mode_(mode), session_(engine) {}

  ~TShell() {
    // Only a directory opened by Start is closed; a failed or skipped Start leaves directory_
    // null.
    if (directory_ != nullptr) session_.CloseDataDir(*directory_);
  }

  // Opens the directory; false (with the reason printed) when it cannot.
  bool Start() {
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into false instead of an
    // exception.
    if (!std::filesystem::is_directory(options_.Directory, ec)) {
      err_ << "koralt sql: " << options_.Directory << " is not a directory\n";
      return false;
    }
    // Canned results are temporary tables: they go to the system's
    // temporary directory, never into the user's.
    session_.SetPrivateDir(platform::TempDirectory());
    // Every password is converted before the directory is opened, and a single unconvertible
    // password stops the start.
    for (const std::string& password : options_.Passwords) {
      const auto text = platform::Utf8ToCp1256(password);
      if (!text) {
        err_ << "koralt sql: a password has characters that Windows-1256 cannot hold\n";
        return false;
      }
      session_.AddPassword(*text);
    }
    directory_ = &session_.OpenDataDir(options_.Directory, options_.Directory);
    return true;
  }

  // Runs one statement; false when it failed (the error is printed).
  bool Run(const TInputStatement& input) {
    // The text is converted first, so a statement that cannot be converted is neither echoed nor
    // run.
    const auto text = platform::Utf8ToCp1256(input.Text);
    if (!text) {
      err_ << "koralt sql: line " << input.Line
           << ": the statement has characters that Windows-1256 cannot hold\n";
      return false;
    }
    if (options_.Echo) Echo(input.Text);
    sql::TQueryStatement statement(engine_);
    statement.DatabaseName = options_.Directory;
    bool parsed = false;
    try {
      // The time covers prepare, open and execute, but not the writing of the result.
      const auto start = std::chrono::steady_clock::now();
      statement.Prepare(*text);
      parsed = true;
      statement.Open(*directory_);
      TDataCursor* cursor = statement.Execute();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Without a result cursor the count is the engine's affected-row count; with one it becomes
      // the number of rows written.
      std::int64_t rows = statement.ResultRowCount();
      if (cursor != nullptr) {
        rows = WriteResult(*cursor, mode_, options_.Header.value_or(true), out_);
      }
      // Kind is read before Close.
      const bool select = statement.Kind() == sql::stmt::Select;
      statement.Close();
      if (options_.Stats) Stats(select, cursor != nullptr, rows, seconds);
      return true;
    } catch (const EKORALTEngineError& e) {
      std::string message = platform::Cp1256ToUtf8(e.what());
      // Only when Prepare itself raised error code 11949 is the position of the parser's current
      // token added. The offset is in the converted text, which PositionOf reads one byte per
      // character, starting from where the statement began in the input.
      if (!parsed && e.ErrorCode() == 11949) {
        int line = 0, column = 0;
        PositionOf(*text, statement.Parser().TokenStart(), input.Line, input.Column, line, column);
        message += " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
      }
      err_ << message << "\n";
    } catch (const std::exception& e) {
      err_ << "koralt sql: " << platform::Cp1256ToUtf8(e.what()) << "\n";
    }
    return false;
  }

private:
  // The row count and time; with CSV or JSON they go to standard error so
  // that standard output holds nothing but the data.
  void Stats(bool select, bool had_result, std::int64_t rows, double seconds) {
    std::ostream& to = mode_ == TOutputMode::Table ? out_ : err_;
    char time[32];
    // Three decimals are kept, so 0.0021 seconds prints as "0.002 s".
    std::snprintf(time, sizeof time, "%.3f s", seconds);
    if (!select) {
      to << "(" << rows << (rows == 1 ? " row affected, " : " rows affected, ") << time << ")\n";
    } else if (had_result) {
      to << "(" << rows << (rows == 1 ? " row, " : " rows, ") << time << ")\n";
    } else {
      to << "(done, " << time << ")\n";
    }
  }

  // The statement as written, without the blank lines around it, ended
  // with its ';', so that the output reads as a transcript of the script.
  void Echo(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    // A statement made only of blanks echoes nothing.
    if (first == std::string::npos) return;
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    out_ << text.substr(first, last - first + 1) << ";\n";
  }

  TDataEngine& engine_;
  const TSqlOptions& options_;
  std::ostream& out_;
  std::ostream& err_;
  TOutputMode mode_;
  TDataSession session_;
  TDataDirectory* directory_ = nullptr;
};

}  // namespace

int RunSql(TDataEngine& engine, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
           std::ostream& err, const TSqlTerminal& terminal) {
  TSqlOptions options;
  // A usage error returns 2 before anything is opened.
  const std::string problem = ParseSqlArguments(args, options);
  if (!problem.empty()) {
    err << "koralt sql: " << problem << "\nusage:\n" << SqlUsage();
    return 2;
  }
  // Filters are installed before any statement is prepared.
  sql::InstallExpressionFilters();
  // Without --table, --csv or --json, a terminal gets a table and a pipe or file gets CSV.
  const TOutputMode mode = options.Mode.value_or(terminal.OutputIsTerminal ? TOutputMode::Table : TOutputMode::Csv);
  TShell shell(engine, options, out, err, mode);
  if (!shell.Start()) return 1;

  if (options.Statement) {
    // One statement, with or without its ';'.
    return shell.Run(TInputStatement{*options.Statement, 1, 1}) ? 0 : 1;
  }

  const bool interactive = terminal.InputIsTerminal;
  TLineReader read = terminal.ReadLine;
  if (!read) {
    // The fallback reader shows a prompt only on a terminal and strips a trailing CR, so input
    // with CR LF endings splits the same as LF input.
    read = [&](const std::string& prompt) -> std::optional<std::string> {
      if (interactive) out << prompt << std::flush;
      std::string line;
      if (!std::getline(in, line)) return std::nullopt;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    };
  }
  TStatementSplitter splitter;
  int status = 0;
  // Returns whether to keep reading: false only in batch mode without --keep-going, right after a
  // failure. status stays 1 once any statement has failed.
  auto run = [&](const TInputStatement& statement) {
    if (interactive && terminal.AddHistory) {
      const std::size_t first = statement.Text.find_first_not_of(" \t\r\n");
      const std::size_t last = statement.Text.find_last_not_of(" \t\r\n");
      // History gets the trimmed text with its ';', and blank statements are skipped.
      if (first != std::string::npos) terminal.AddHistory(statement.Text.substr(first, last - first + 1) + ";");
    }
    if (!shell.Run(statement)) status = 1;
    out.flush();
    return status == 0 || interactive || options.KeepGoing;
  };
  for (;;) {
    // The continuation prompt shows while a statement, quote or comment is still open.
    const std::optional<std::string> line = read(splitter.Pending() ? kContinuation : kPrompt);
    if (!line) break;
    splitter.Feed(*line);
    while (auto statement = splitter.Next()) {
      // A batch stops at its first failure with status 1, leaving the rest of the input unread.
      if (!run(*statement)) return status;
    }
  }
  // Ends the prompt line that the end of input left open.
  if (interactive) out << "\n";
  // A last statement without a ';' still runs.
  if (auto rest = splitter.Rest()) run(*rest);
  // An interactive session ends with 0, whatever failed.
  return interactive ? 0 : status;
}

}  // namespace koralt::tool
