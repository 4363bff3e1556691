/*
 * Turns the `koralt sql` command line into TSqlOptions and cuts the statement input into
 * TInputStatement values. RunSql feeds each input line to TStatementSplitter::Feed, drains
 * complete statements with Next, asks Pending which prompt to show, and calls Rest once at the end
 * of the input. The splitter's scan state (open quote, open comment, line and column) carries over
 * from one Feed call to the next, so a statement may span many lines. PositionOf maps a byte
 * offset in a converted statement back to a line and column of the input.
 */
#include "koralt/sql_shell.h"

namespace koralt::tool {
namespace {

bool IsBlankOrComment(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 32) continue;
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string::npos) return false;
      i = end + 1;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::string SqlUsage() {
  return "  koralt sql [OPTIONS] DIR [STATEMENT]\n"
         "                                   run STATEMENT, or the statements on standard input\n"
         "                                   (separated by ';'), on the tables of DIR; options:\n"
         "                                   --table | --csv | --json   output mode\n"
         "                                   --header | --no-header     column names (table, CSV)\n"
         "                                   --no-stats                 no row count and time\n"
         "                                   --echo                     print each statement first\n"
         "                                   --keep-going               run the rest of a script\n"
         "                                                              after a failing statement\n"
         "                                   --password PASSWORD        for tables with a password\n";
}

// Later options win over earlier ones, so "--csv DIR --table" gives a table, while each --password
// is kept in order. A lone "-", anything not starting with "--", and every argument after "--" are
// positional.
std::string ParseSqlArguments(const std::vector<std::string>& args, TSqlOptions& options) {
  std::vector<std::string> positional;
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_end || a.size() < 2 || a.compare(0, 2, "--") != 0) {
      positional.push_back(a);
    } else if (a == "--") {
      options_end = true;
    } else if (a == "--csv") {
      options.Mode = TOutputMode::Csv;
    } else if (a == "--json") {
      options.Mode = TOutputMode::Json;
    } else if (a == "--table") {
      options.Mode = TOutputMode::Table;
    } else if (a == "--header") {
      options.Header = true;
    } else if (a == "--no-header") {
      options.Header = false;
    } else if (a == "--no-stats") {
      options.Stats = false;
    } else if (a == "--echo") {
      options.Echo = true;
    } else if (a == "--keep-going") {
      options.KeepGoing = true;
    } else if (a == "--password") {
      // The next argument is taken as the value as it stands, even when it starts with "--".
      if (i + 1 >= args.size()) return "--password needs a value";
      options.Passwords.push_back(args[++i]);
    } else {
      return "unknown option " + a;
    }
  }
  if (positional.empty()) return "the directory is missing";
  if (positional.size() > 2) return "give the statement as one argument (quote it)";
  options.Directory = positional[0];
  if (positional.size() == 2) options.Statement = positional[1];
  return {};
}

// Scanning resumes at scanned_, so each byte is examined once even though buffer_ grows across
// calls. The line break appended here is what lets scan_line_ advance.
void TStatementSplitter::Feed(const std::string& line) {
  buffer_ += line;
  buffer_ += '\n';
  // Scan what is new; quotes and comments may span lines.
  while (scanned_ < buffer_.size()) {
    const char c = buffer_[scanned_];
    std::size_t step = 1;
    if (comment_) {
      if (c == '*' && scanned_ + 1 < buffer_.size() && buffer_[scanned_ + 1] == '/') {
        comment_ = false;
        step = 2;
      }
    } else if (quote_ != 0) {
      if (c == quote_) quote_ = 0;  // a doubled quote closes and opens again
    } else if (c == '\'' || c == '"') {
      quote_ = c;
    } else if (c == '[') {
      // A bracketed name closes on ']', so the ';' in [a;b] does not cut a statement.
      quote_ = ']';
    } else if (c == '/' && scanned_ + 1 < buffer_.size() && buffer_[scanned_ + 1] == '*') {
      comment_ = true;
      step = 2;
    } else if (c == ';') {
      // Cut rebases buffer_ and resets scanned_ to 0, so the loop rescans what followed the ';'
      // from the new start without running the advance below.
      Cut(scanned_);
      continue;
    }
    // Advances one or two bytes and counts columns in characters. UTF-8 continuation bytes
    // (10xxxxxx) add no column, so "سلام" (8 bytes) adds 4.
    for (std::size_t k = 0; k < step && scanned_ < buffer_.size(); ++k) {
      if (buffer_[scanned_] == '\n') {
        ++scan_line_;
        scan_column_ = 1;
      } else if ((static_cast<unsigned char>(buffer_[scanned_]) & 0xC0) != 0x80) {
        ++scan_column_;
      }
      ++scanned_;
    }
  }
}

// end is the offset of the ';'. The statement takes the start position recorded at the previous
// cut.
void TStatementSplitter::Cut(std::size_t end) {
  TInputStatement statement{buffer_.substr(0, end), line_, column_};
  // Past the ';'.
  buffer_.erase(0, end + 1);
  scanned_ = 0;
  ++scan_column_;
  line_ = scan_line_;
  column_ = scan_column_;
  // Empty pieces, such as the one between ";;", are dropped here.
  if (!IsBlankOrComment(statement.Text)) ready_.push_back(std::move(statement));
}

// Statements leave in the order they were cut.
std::optional<TInputStatement> TStatementSplitter::Next() {
  if (ready_.empty()) return std::nullopt;
  TInputStatement s = std::move(ready_.front());
  ready_.erase(ready_.begin());
  return s;
}

std::optional<TInputStatement> TStatementSplitter::Rest() {
  if (IsBlankOrComment(buffer_)) {
    buffer_.clear();
    return std::nullopt;
  }
  TInputStatement statement{buffer_, line_, column_};
  while (!statement.Text.empty() && statement.Text.back() == '\n') statement.Text.pop_back();
  buffer_.clear();
  scanned_ = 0;
  // Clears an unclosed quote or comment, so a later Feed starts fresh.
  quote_ = 0;
  comment_ = false;
  return statement;
}

bool TStatementSplitter::Pending() const { return !ready_.empty() || !IsBlankOrComment(buffer_); }

// Each byte before offset counts as one column, which matches characters in Windows-1256. An
// offset past the end stops at the end of the text.
void PositionOf(const std::string& text, std::size_t offset, int line, int column, int& out_line, int& out_column) {
  out_line = line;
  out_column = column;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++out_line;
      out_column = 1;
    } else {
      ++out_column;
    }
  }
}

}  // namespace koralt::tool
