#pragma once

// `koralt sql [OPTIONS] DIR [STATEMENT]`: runs SQL statements on the tables
// of a directory. With a statement on the command line it runs that one;
// otherwise it reads statements separated by ';' from standard input,
// interactively (prompt, line editing, history) when that is a terminal.
//
// Text crosses the command line and the terminal as UTF-8 and the engine as
// Windows-1256. A SELECT prints its result; the other statements print the
// rows they affected in the statistics line ("(3 rows affected, 0.002 s)").
// Errors print the engine's message (with the line and column of the
// statement's text for parse errors) to standard error; in batch mode the
// first failing statement ends the run with status 1 (with --keep-going
// the run goes on and ends with status 1), in interactive mode the shell
// goes on.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "koralt/sql_output.h"

namespace koralt {
class TDataEngine;
}

namespace koralt::tool {

struct TSqlOptions {
  std::string Directory;
  std::optional<std::string> Statement;  // UTF-8
  std::optional<TOutputMode> Mode;       // default: a table on a terminal, CSV otherwise
  std::optional<bool> Header;            // default: on
  bool Stats = true;                     // row count and elapsed time after each statement
  bool Echo = false;                     // each statement printed before its result
  bool KeepGoing = false;                // a batch goes on after a failing statement
  std::vector<std::string> Passwords;    // UTF-8, for tables with a password
};

// Reads the arguments after "sql"; options may stand anywhere ("--" ends
// them). Returns an empty text on success, otherwise what is wrong.
std::string ParseSqlArguments(const std::vector<std::string>& args, TSqlOptions& options);

std::string SqlUsage();

// One statement cut from the input: its text (UTF-8, without the ';') and
// the line and column (1-based, in characters) where it begins.
struct TInputStatement {
  std::string Text;
  int Line = 1;
  int Column = 1;
};

// Cuts input into statements at each ';' that stands outside quotes
// ('...', "...", [...]) and /* comments */. Lines are fed one at a time
// (without their line break); statements that hold nothing but blanks and
// comments are dropped.
class TStatementSplitter {
public:
  void Feed(const std::string& line);
  // The next complete statement, if any.
  std::optional<TInputStatement> Next();
  // What is left at the end of the input (a last statement without ';').
  std::optional<TInputStatement> Rest();
  // Whether an unfinished statement is waiting for more lines.
  bool Pending() const;

private:
  void Cut(std::size_t end);
  std::string buffer_;
  std::size_t scanned_ = 0;
  int line_ = 1;            // of the start of buffer_
  int column_ = 1;
  int scan_line_ = 1;       // of buffer_[scanned_]
  int scan_column_ = 1;
  char quote_ = 0;          // the closing character of an open quote
  bool comment_ = false;
  std::vector<TInputStatement> ready_;
};

// Line and column (1-based) of byte `offset` in a Windows-1256 text that
// begins at `line`, `column`.
void PositionOf(const std::string& text, std::size_t offset, int line, int column, int& out_line, int& out_column);

// Reads one line (without its line break) after showing `prompt`; nothing at
// the end of the input.
using TLineReader = std::function<std::optional<std::string>(const std::string& prompt)>;

struct TSqlTerminal {
  bool InputIsTerminal = false;   // interactive: prompts, line editing, goes on after errors
  bool OutputIsTerminal = false;  // decides the default output mode
  TLineReader ReadLine;           // empty: lines come from `in`
  std::function<void(const std::string& statement)> AddHistory;  // may be empty
};

// Runs the command; returns the exit status (2 for a usage error).
int RunSql(TDataEngine& engine, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
           std::ostream& err, const TSqlTerminal& terminal);

}  // namespace koralt::tool
