/*
 * Turns the rows of a result cursor into the three output formats. CellOf reads one field of a raw
 * record (from the BLOB file for BLOB fields), converts it through the JSON value helpers, and
 * keeps both a display text and a JSON literal. ForEachRow applies CellOf to every visible field
 * of every record from the cursor's start. WriteResult streams CSV and JSON lines as rows arrive
 * but gathers table rows first, because WriteTable needs the widest cell of each column. Widths
 * are measured in terminal columns by DisplayWidth, which decodes UTF-8 and skips combining marks.
 */
#include "koralt/sql_output.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ostream>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_table.h"
#include "koralt/json_values.h"
#include "platform/codepage.h"
#include "storage/records/record_values.h"
#include "storage/table/blob_file.h"
#include "storage/table/data_file.h"

namespace koralt::tool {
namespace {

using nlohmann::json;

// Compact output that keeps non-ASCII characters as UTF-8. Invalid UTF-8 bytes are replaced
// instead of raising an exception, so one bad value cannot stop the output.
std::string JsonText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::vector<std::uint8_t> BlobBytes(TDataCursor& cursor, const TFieldDescriptor& field,
                                    const std::vector<std::uint8_t>& record) {
  // A table without a BLOB file, or a reference whose first block is 0, yields no bytes.
  TBlobFile* blob = cursor.Table().BlobFile();
  if (blob == nullptr) return {};
  const TBlobReference reference = ReadBlobReference(field, record);
  if (reference.FirstBlock == 0) return {};
  TBlobBuffer value;
  value.Field = field;
  value.FirstBlock = reference.FirstBlock;
  value.ChangeNumber = reference.ChangeNumber;
  // LoadValue fills value.Value, which is then moved out.
  blob->LoadValue(&cursor, value);
  return std::move(value.Value);
}

// A table cell stays on one line: line breaks and other control
// characters are shown as escapes.
std::string OneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 128 up pass unchanged, keeping UTF-8 sequences whole; only ASCII control bytes
    // and DEL are escaped.
    if (c >= 32 && c != 127) {
      out += static_cast<char>(c);
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // Any other control byte becomes two hex digits, so 0x1B gives \x1b.
      static const char* digits = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Code point of the UTF-8 sequence at `i` (advancing `i`); U+FFFD for a broken one.
char32_t NextCodePoint(const std::string& text, std::size_t& i) {
  const auto c = static_cast<unsigned char>(text[i++]);
  // The lead byte decides how many continuation bytes follow: 110xxxxx one, 1110xxxx two, 11110xxx
  // three. A stray continuation byte, or a byte from 0xF8 up, gives -1. For D8 A7 the code is
  // (0x18 << 6) | 0x27 = U+0627.
  int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
  if (extra < 0) return 0xFFFD;
  char32_t code = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
  for (int k = 0; k < extra; ++k) {
    // A truncated or interrupted sequence returns U+FFFD, with i left after the bytes already
    // consumed, so the caller never loops on the same byte.
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) >> 6) != 2) return 0xFFFD;
    code = (code << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  return code;
}

bool IsCombining(char32_t c) {
  // Besides combining marks, this zero-width set holds the joiners, the direction marks and the
  // byte order mark, none of which takes a column.
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x065F) ||
         c == 0x0670 || (c >= 0x06D6 && c <= 0x06ED) || c == 0x200C || c == 0x200D || c == 0x200E ||
         c == 0x200F || c == 0xFEFF;
}

// Pads to width in display columns. With right the blanks go first, so "42" in width 5 gives "
// 42". Text that is already as wide or wider is returned unchanged.
std::string Pad(const std::string& text, std::size_t width, bool right) {
  const std::size_t w = DisplayWidth(text);
  if (w >= width) return text;
  const std::string blanks(width - w, ' ');
  return right ? blanks + text : text + blanks;
}

// quoted_names and each cell's Json are already JSON literals, so the object is built by plain
// concatenation. quoted_names must be at least as long as row.
std::string JsonLine(const std::vector<std::string>& quoted_names, const std::vector<TCell>& row) {
  std::string line = "{";
  for (std::size_t c = 0; c < row.size(); ++c) {
    if (c > 0) line += ',';
    line += quoted_names[c];
    line += ':';
    line += row[c].Json;
  }
  line += '}';
  return line;
}

std::string CsvLine(const std::vector<std::string>& texts) {
  std::string line;
  for (std::size_t c = 0; c < texts.size(); ++c) {
    if (c > 0) line += ',';
    line += CsvField(texts[c]);
  }
  line += "\r\n";  // the record separator of RFC 4180
  return line;
}

std::vector<std::string> ColumnNames(const std::vector<const TFieldDescriptor*>& fields) {
  std::vector<std::string> names;
  for (const TFieldDescriptor* f : fields) names.push_back(platform::Cp1256ToUtf8(f->FieldName));
  return names;
}

template <typename Fn>
std::int64_t ForEachRow(TDataCursor& cursor, const std::vector<const TFieldDescriptor*>& fields, Fn&& fn) {
  std::vector<std::uint8_t> record(cursor.RecordSize());
  std::vector<TCell> row(fields.size());
  std::int64_t count = 0;
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == 0) {
    for (std::size_t c = 0; c < fields.size(); ++c) row[c] = CellOf(cursor, *fields[c], record);
    fn(row);
    ++count;
  }
  return count;
}

}  // namespace

std::vector<const TFieldDescriptor*> VisibleFields(TDataCursor& cursor) {
  std::vector<const TFieldDescriptor*> fields;
  // The pointers point into the table's field list and stay valid only as long as that list does.
  for (const TFieldDescriptor& f : cursor.Table().DataFile().FieldList().Fields()) {
    if (!f.IsHidden()) fields.push_back(&f);
  }
  return fields;
}

TCell CellOf(TDataCursor& cursor, const TFieldDescriptor& field, const std::vector<std::uint8_t>& record) {
  TCell cell;
  // A NULL field leaves Text empty and sets Json to "null", which is how tables and CSV show an
  // empty cell.
  if (IsFieldNull(field, record)) {
    cell.Null = true;
    cell.Json = "null";
    return cell;
  }
  json value = field.DataType == FieldType::Blob ? BlobToJson(field, BlobBytes(cursor, field, record))
                                                 : FieldToJson(field, record);
  if (value.is_null()) {
    cell.Null = true;
    cell.Json = "null";
  } else if (value.is_string()) {
    cell.Text = value.get<std::string>();
    cell.Json = JsonText(value);
    if (field.DataType == FieldType::Bcd) {
      // A decimal stays exact: written as the number it is, not converted.
      const json number = json::parse(cell.Text, nullptr, false);
      // With exceptions off, a failed parse yields a discarded value, which is not a number, so
      // such text stays quoted. "12.50" parses and is written bare with its digits unchanged.
      if (number.is_number()) {
        cell.Numeric = true;
        cell.Json = cell.Text;
      }
    }
  } else {
    // Numbers, booleans and nested values show their JSON text, so true shows as true and 7 as 7.
    // Only numbers mark the column for right alignment.
    cell.Text = JsonText(value);
    cell.Json = cell.Text;
    cell.Numeric = value.is_number();
  }
  return cell;
}

TResultRows ReadRows(TDataCursor& cursor) {
  TResultRows rows;
  const auto fields = VisibleFields(cursor);
  rows.Columns = ColumnNames(fields);
  ForEachRow(cursor, fields, [&](const std::vector<TCell>& row) { rows.Rows.push_back(row); });
  return rows;
}

// Each branch reads the cursor from its start. The return value is the number of records read,
// whatever the mode.
std::int64_t WriteResult(TDataCursor& cursor, TOutputMode mode, bool header, std::ostream& out) {
  const auto fields = VisibleFields(cursor);
  const std::vector<std::string> names = ColumnNames(fields);
  switch (mode) {
    case TOutputMode::Table: {
      TResultRows rows;
      rows.Columns = names;
      // Every row is gathered before writing, because each column width depends on all rows.
      const std::int64_t count =
          ForEachRow(cursor, fields, [&](const std::vector<TCell>& row) { rows.Rows.push_back(row); });
      WriteTable(rows, header, out);
      return count;
    }
    case TOutputMode::Csv: {
      if (header) out << CsvLine(names);
      // One texts vector, sized to the field count, is reused for each row, so CsvLine always sees
      // a full row.
      std::vector<std::string> texts(fields.size());
      return ForEachRow(cursor, fields, [&](const std::vector<TCell>& row) {
        for (std::size_t c = 0; c < row.size(); ++c) texts[c] = row[c].Text;
        out << CsvLine(texts);
      });
    }
    case TOutputMode::Json: {
      std::vector<std::string> quoted;
      // Column names are quoted once and reused on every line.
      for (const std::string& n : names) quoted.push_back(JsonText(json(n)));
      return ForEachRow(cursor, fields,
                        [&](const std::vector<TCell>& row) { out << JsonLine(quoted, row) << '\n'; });
    }
  }
  // Reached only for a mode value outside the enumeration.
  return 0;
}

std::size_t DisplayWidth(const std::string& utf8) {
  std::size_t width = 0;
  // NextCodePoint advances i by the length of each sequence, one to four bytes.
  for (std::size_t i = 0; i < utf8.size();) {
    if (!IsCombining(NextCodePoint(utf8, i))) ++width;
  }
  return width;
}

std::string CsvField(const std::string& text) {
  // For example, a"b becomes "a""b", and " x" is quoted because of its leading blank. An empty
  // text stays empty.
  const bool quote = text.find_first_of(",\"\r\n") != std::string::npos ||
                     (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quote) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void WriteTable(const TResultRows& rows, bool header, std::ostream& out) {
  const std::size_t n = rows.Columns.size();
  std::vector<std::vector<std::string>> texts;
  texts.reserve(rows.Rows.size());
  // Widths start at 0, or at the width of each name when a header is written, and grow to the
  // widest cell of each column.
  std::vector<std::size_t> widths(n, 0);
  std::vector<bool> numeric(n, false);
  if (header) {
    for (std::size_t c = 0; c < n; ++c) widths[c] = DisplayWidth(rows.Columns[c]);
  }
  for (const auto& row : rows.Rows) {
    std::vector<std::string> line;
    // A row shorter than the column list fills only its own columns; extra cells are ignored.
    for (std::size_t c = 0; c < n && c < row.size(); ++c) {
      line.push_back(OneLine(row[c].Text));
      widths[c] = std::max(widths[c], DisplayWidth(line.back()));
      // A single numeric cell right-aligns its whole column.
      if (row[c].Numeric) numeric[c] = true;
    }
    texts.push_back(std::move(line));
  }
  if (header) {
    std::string line, rule;
    for (std::size_t c = 0; c < n; ++c) {
      line += (c == 0 ? " " : " | ") + Pad(rows.Columns[c], widths[c], false);
      // Each rule segment is two wider than its column, covering the blank on either side, so each
      // '+' falls under a '|'. Widths 3 and 5 give "-----+-------".
      rule += (c == 0 ? "" : "+") + std::string(widths[c] + 2, '-');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << '\n' << rule << '\n';
  }
  for (const auto& row : texts) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += (c == 0 ? " " : " | ") + Pad(row[c], widths[c], numeric[c]);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Before each line is written, the padding of its last column has been trimmed away.
    out << line << '\n';
  }
}

void WriteCsv(const TResultRows& rows, bool header, std::ostream& out) {
  // Writes rows that were already read, using each cell's Text, which is empty for NULL.
  if (header) out << CsvLine(rows.Columns);
  std::vector<std::string> texts;
  for (const auto& row : rows.Rows) {
    texts.clear();
    for (const TCell& cell : row) texts.push_back(cell.Text);
    out << CsvLine(texts);
  }
}

void WriteJsonLines(const TResultRows& rows, std::ostream& out) {
  std::vector<std::string> quoted;
  for (const std::string& n : rows.Columns) quoted.push_back(JsonText(json(n)));
  for (const auto& row : rows.Rows) out << JsonLine(quoted, row) << '\n';
}

void WriteRows(const TResultRows& rows, TOutputMode mode, bool header, std::ostream& out) {
  switch (mode) {
    case TOutputMode::Table:
      WriteTable(rows, header, out);
      break;
    case TOutputMode::Csv:
      WriteCsv(rows, header, out);
      break;
    case TOutputMode::Json:
      WriteJsonLines(rows, out);
      break;
  }
}

}  // namespace koralt::tool
