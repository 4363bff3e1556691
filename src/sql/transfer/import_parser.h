#pragma once

// The line reader of delimited text imports: splits data into values,
// delimiters and line ends, in place and without copying unless a value
// holds doubled quotes.
//
// A value is unquoted (up to the next delimiter, carriage return, line feed
// or the end of the data; blanks after it belong to it) or enclosed in
// single or double quotes, inside which the delimiter and line ends have no
// meaning and two quotes of the enclosing kind stand for one. Blanks
// (byte 32) before a token are skipped. Inside an unquoted value two single
// or two double quotes in a row also stand for one.
//
// Data may come in pieces. Data that is not the last piece ends where its
// bytes end, but a token that reaches that end may go on in the next piece:
// the reader then reports the end of data, and its caller moves the
// unfinished line to the front of its buffer, reads more behind it and reads
// the line again. Only in the last piece is a quote left open an error.
//
// A byte 0 may not occur in the data. Errors are engine errors
// (KORALT_IMPORTERROR) naming the table and the line.
//
// Lifetime: the reader views the caller's data, which must outlive its use.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace koralt {
class TDataCursor;
}

namespace koralt::sql {

class TImportParser {
public:
  // Token kinds; a delimiter token's kind is the delimiter's own
  // (unsigned) character code.
  static constexpr int kEndOfData = 0;
  static constexpr int kValue = 1;
  static constexpr int kSingleQuoted = 3;
  static constexpr int kDoubleQuoted = 4;
  static constexpr int kLineFeed = 10;
  static constexpr int kCarriageReturn = 13;

  // Reports for the cursor's table.
  TImportParser(const TDataCursor& cursor, char delimiter);
  TImportParser(std::string table_name, char delimiter);

  // The data to read, `size` bytes (a NUL after them is not needed); the
  // scan position and the token start go to its start. `last_piece`: no
  // data follows this.
  void SetData(const char* data, std::size_t size, bool last_piece = true);
  void SetData(std::string_view data, bool last_piece = true) { SetData(data.data(), data.size(), last_piece); }

  // Skips blanks, classifies and consumes one token and returns its kind.
  // In data that is not the last piece, a token that reaches the end gives
  // kEndOfData and consumes nothing.
  int NextToken();
  int TokenKind() const { return kind_; }
  bool IsToken(int kind) const { return kind_ == kind; }
  // The text of the current value token: between the quotes with doubled
  // quotes of that kind collapsed (kinds 3 and 4), or the raw characters
  // with doubled '' and "" collapsed (kind 1). Empty for other kinds.
  void TokenText(std::string& out) const;
  std::string TokenText() const {
    std::string out;
    TokenText(out);
    return out;
  }

  // Positions as offsets into the data.
  std::size_t Position() const { return position_; }
  std::size_t TokenStart() const { return token_start_; }
  std::size_t PreviousTokenStart() const { return previous_start_; }
  void SetPosition(std::size_t position) { position_ = position; }
  bool LastPiece() const { return last_piece_; }

  // Line numbers for messages: the line that begins at `offset` in the
  // data is line `number` (from 1). Lines are counted by their line feeds.
  void MarkLine(std::size_t offset, std::uint64_t number);
  // The line of a position in the data.
  std::uint64_t LineAt(std::size_t offset) const;

  // Raises KORALT_IMPORTERROR with `message`, " in import data" and the
  // line of `offset`.
  [[noreturn]] void Fail(const std::string& message, std::size_t offset) const;
  [[noreturn]] void Fail(const std::string& message, std::size_t offset, const std::string& field_name) const;

  const std::string& TableName() const { return table_name_; }
  char Delimiter() const { return delimiter_; }

  // The error code and the context named in messages.
  static constexpr std::uint16_t kErrorCode = 11309;  // KORALT_IMPORTERROR
  static constexpr const char* kContext = "import data";

private:
  int ScanQuoted(char quote);
  int ScanUnquoted();
  [[noreturn]] void FailAtLimit() const;

  std::string table_name_;
  char delimiter_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t limit_ = 0;  // the first byte 0, or size_
  bool last_piece_ = true;
  std::size_t position_ = 0;
  std::size_t token_start_ = 0;
  std::size_t token_end_ = 0;  // past the value's text (before a closing quote)
  std::size_t previous_start_ = 0;
  int kind_ = kEndOfData;
  bool has_doubled_ = false;  // the value holds doubled quotes to collapse
  std::size_t line_offset_ = 0;
  std::uint64_t line_number_ = 1;
};

}  // namespace koralt::sql
