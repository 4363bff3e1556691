#pragma once

// How `koralt sql` shows the rows of a result cursor: an aligned table, CSV
// (RFC 4180) or JSON lines. Values leave the engine as Windows-1256 bytes
// and are shown as UTF-8; NULL is an empty cell (table, CSV) or `null`
// (JSON).

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace koralt {
class TDataCursor;
struct TFieldDescriptor;
}  // namespace koralt

namespace koralt::tool {

enum class TOutputMode { Table, Csv, Json };

// One value as shown: its text (UTF-8), and how it is written in JSON.
struct TCell {
  bool Null = false;
  bool Numeric = false;  // right-aligned in a table, bare in JSON
  std::string Text;
  std::string Json;      // the JSON literal of the value
};

struct TResultRows {
  std::vector<std::string> Columns;  // UTF-8 names
  std::vector<std::vector<TCell>> Rows;
};

// The fields a result shows: every stored field of the cursor's table.
std::vector<const TFieldDescriptor*> VisibleFields(TDataCursor& cursor);

// The value of `field` in `record` (read from the BLOB file for BLOB fields).
TCell CellOf(TDataCursor& cursor, const TFieldDescriptor& field, const std::vector<std::uint8_t>& record);

// Every row of the cursor from its first, in its order.
TResultRows ReadRows(TDataCursor& cursor);

// Writes every row of the cursor from its first and returns how many there
// were. CSV and JSON lines are written as the rows are read; the table is
// written once every width is known.
std::int64_t WriteResult(TDataCursor& cursor, TOutputMode mode, bool header, std::ostream& out);

// Width of UTF-8 text on a terminal: one column per character, none for
// combining marks (Arabic vowel signs and the like).
std::size_t DisplayWidth(const std::string& utf8);

// Writers. `header` asks for the column names (table and CSV).
void WriteTable(const TResultRows& rows, bool header, std::ostream& out);
void WriteCsv(const TResultRows& rows, bool header, std::ostream& out);
void WriteJsonLines(const TResultRows& rows, std::ostream& out);
void WriteRows(const TResultRows& rows, TOutputMode mode, bool header, std::ostream& out);

// One CSV field with RFC 4180 quoting: quoted when it holds a comma, a
// quote, CR or LF (or blanks at either end), quotes doubled.
std::string CsvField(const std::string& text);

}  // namespace koralt::tool
