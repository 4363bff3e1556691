#pragma once

// Filling a table from a delimited text file and writing a table out to
// one: operations on a cursor. Import appends one record per line of the
// file; export writes one line per record the cursor shows, in its order
// (index, range and filters apply).
//
// File layout: lines end with a carriage return and a line feed (a line
// feed alone ends a line too; the last line may have neither); values are
// separated by the delimiter; a value may be enclosed in single or double
// quotes (see import_parser.h). Export encloses every string value in
// double quotes, doubling the double quotes inside, and encloses any other
// value whose text holds the delimiter, a quote or a line end, so that what
// it writes reads back the same, here and in standard CSV readers.
//
// Both run on the cursor's thread, open the file, run to the end or to the
// first error and close the file on every path. Progress (percentages) goes
// to the cursor's OnProgress each time it has grown by the session's step,
// and 100 at the end.
//
// Import runs without a transaction of its own: the records appended before
// a failure stay in the table, and nothing after the failing line is read.
// Import errors are KORALT_IMPORTERROR (11309) with the message and the line
// ("Invalid number of fields in import data at line 7"); a value that cannot
// be read names its column as the error's field. A header name or a column
// that is not a field of the table raises KORALT_OUTOFRANGE (9985). Export
// errors are KORALT_EXPORTERROR (11310). File errors and record errors (key
// violations, constraints, locks) propagate unchanged.
//
// Limits: a line with its line end must fit in the 65,536-byte read buffer;
// a longer one ends the import with the embedded-NUL message. Export writes
// lines of any length, which import can then not read back. A timestamp is
// read by splitting it at its first blank, so a date picture with blanks
// ("dd mm yyyy") writes timestamps that do not read back; such a picture
// has no separator for reading dates either. Bytes columns have no text
// form: export refuses them before the file is created.

#include <cstdint>
#include <string>
#include <vector>

namespace koralt {
class TDataCursor;
}

namespace koralt::sql {

struct TTransferOptions;

// The same for both directions; the IMPORT and EXPORT TABLE options.
struct TTextTransferOptions {
  std::string FileName;
  // One character; refused when it is a quote, a blank, a control character
  // other than a tab, or the decimal separator.
  char Delimiter = ',';
  bool WithHeaders = false;
  // Field numbers of the table in file order (at most 1,024); 0 is an empty
  // entry, whose values import skips. With headers, import takes the
  // columns from the header line instead.
  std::vector<int> Columns;
  std::string DateFormat = "yyyy-mm-dd";
  std::string TimeFormat = "hh:mm:ss.zzz ampm";
  char DecimalSeparator = '.';
};

inline constexpr std::size_t kMaxTransferColumns = 1024;
inline constexpr std::size_t kTransferBufferSize = 65536;
// Import reads at most this many characters of a value.
inline constexpr std::size_t kMaxImportValueLength = 512;

// The columns of a statement: each name looked up among the table's fields
// without regard to case (KORALT_OUTOFRANGE with the name for one that is
// not there); no names at all give every field in field order.
std::vector<int> TransferColumns(const TDataCursor& cursor, const std::vector<std::string>& names);
// The columns of the dataset layer: a name that is not a field gives an
// empty entry.
std::vector<int> TransferColumnsOrEmpty(const TDataCursor& cursor, const std::vector<std::string>& names);
// The options of an IMPORT or EXPORT TABLE statement for the cursor's table.
TTextTransferOptions TextTransferOptions(const TDataCursor& cursor, const TTransferOptions& statement);

// Appends one record per line; returns how many were appended.
// REQUIRES: an open cursor that may change records.
std::uint32_t ImportText(TDataCursor& cursor, const TTextTransferOptions& options);
// Writes one line per record of the cursor's view; returns how many were
// written. The cursor is left at its end.
// REQUIRES: an open cursor.
std::uint32_t ExportText(TDataCursor& cursor, const TTextTransferOptions& options);

}  // namespace koralt::sql
