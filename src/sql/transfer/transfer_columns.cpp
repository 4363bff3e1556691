// Column lists, option checks and progress shared by import and export.

#include <algorithm>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "platform/error_codes.h"
#include "platform/text.h"
#include "sql/statement/query_statement.h"
#include "sql/transfer/text_transfer.h"
#include "sql/transfer/transfer_support.h"
#include "storage/errors.h"

namespace koralt::sql {
namespace {

// Fields of the table behind the cursor, taken through its data file.
const TFieldList& FieldsOf(const TDataCursor& cursor) { return cursor.Table().DataFile().FieldList(); }

// The stored field of that name; the hidden fields are not transferred.
int StoredFieldNumber(const TFieldList& fields, std::string_view name) {
  // Blanks around the name are ignored. Any result of 0 or below counts as no such field.
  const int number = fields.FieldNumberOf(platform::TrimBlanks(name));
  return number > 0 ? number : 0;
}

// Raises KORALT_OUTOFRANGE with the table and the unknown name as the field; it does not return.
[[noreturn]] void UnknownColumn(const TDataCursor& cursor, const std::string& name) {
  ErrorArgs args;
  args.TableName = cursor.TableName();
  args.FieldName = name;
  RaiseError(KORALT_OUTOFRANGE, args);
}

// Covers bytes 0 to 31 only. Tab is one of them, and CheckSeparators allows it back as a
// delimiter.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 32; }

}  // namespace

// Example: a table of 3 fields and no names gives {1, 2, 3}.
std::vector<int> TransferColumns(const TDataCursor& cursor, const std::vector<std::string>& names) {
  const TFieldList& fields = FieldsOf(cursor);
  std::vector<int> columns;
  if (names.empty()) {
    for (std::size_t i = 1; i <= fields.FieldCount(); ++i) columns.push_back(static_cast<int>(i));
    return columns;
  }
  for (const std::string& name : names) {
    const int number = StoredFieldNumber(fields, name);
    if (number == 0) UnknownColumn(cursor, name);
    columns.push_back(number);
  }
  return columns;
}

// Keeps one entry per name, 0 included, so positions stay aligned with the names.
std::vector<int> TransferColumnsOrEmpty(const TDataCursor& cursor, const std::vector<std::string>& names) {
  const TFieldList& fields = FieldsOf(cursor);
  std::vector<int> columns;
  for (const std::string& name : names) columns.push_back(StoredFieldNumber(fields, name));
  return columns;
}

// Column names are resolved here, so an unknown name fails before ImportText or ExportText touches
// any file.
TTextTransferOptions TextTransferOptions(const TDataCursor& cursor, const TTransferOptions& statement) {
  TTextTransferOptions options;
  options.FileName = statement.FileName;
  options.Delimiter = statement.Delimiter;
  options.WithHeaders = statement.WithHeaders;
  options.Columns = TransferColumns(cursor, statement.Columns);
  options.DateFormat = statement.DateFormat;
  options.TimeFormat = statement.TimeFormat;
  options.DecimalSeparator = statement.DecimalSeparator;
  return options;
}

void TransferError(const TDataCursor& cursor, std::uint16_t code, const std::string& message,
                   const std::string& field) {
  ErrorArgs args;
  args.TableName = cursor.TableName();
  args.FieldName = field;
  args.MessageText = message;
  RaiseError(code, args);
}

void CheckSeparators(const TDataCursor& cursor, const TTextTransferOptions& options, std::uint16_t code,
                     const char* direction) {
  const char d = options.Delimiter;
  const char s = options.DecimalSeparator;
  // Example: delimiter ';' with separator ',' passes. Delimiter ',' with separator ',' fails,
  // because a number's text could then not be told apart from two values.
  if (d == '\'' || d == '"' || d == ' ' || (IsControl(d) && d != '\t') || d == s) {
    TransferError(cursor, code, std::string("Invalid delimiter for ") + direction + " data");
  }
  // Refuses digits, signs, exponent letters, quotes, blanks and control characters, since a
  // number's text or its enclosure may hold them.
  if ((s >= '0' && s <= '9') || s == '+' || s == '-' || s == 'e' || s == 'E' || s == '\'' || s == '"' ||
      s == ' ' || IsControl(s)) {
    TransferError(cursor, code, std::string("Invalid decimal separator for ") + direction + " data");
  }
}

std::vector<const TFieldDescriptor*> ColumnFields(const TDataCursor& cursor, const std::vector<int>& columns) {
  const TFieldList& fields = FieldsOf(cursor);
  std::vector<const TFieldDescriptor*> out;
  out.reserve(columns.size());
  for (int number : columns) {
    // A 0 stays an empty entry, a nullptr that the transfer loops skip.
    if (number == 0) {
      out.push_back(nullptr);
      continue;
    }
    // An out-of-range number is reported with the number as text in place of a name.
    if (number < 0 || static_cast<std::size_t>(number) > fields.FieldCount()) {
      UnknownColumn(cursor, std::to_string(number));
    }
    out.push_back(fields.FieldByNumber(number));
  }
  return out;
}

// every_ is the percent step between reports. ProgressSteps 4 gives 25, 0 gives 100, and any value
// above 100 gives 1.
TTransferProgress::TTransferProgress(TDataCursor& cursor) : cursor_(cursor) {
  const std::uint16_t steps = cursor.Directory().Session().ProgressSteps;
  every_ = steps == 0 ? 100 : std::max(1, 100 / steps);
}

void TTransferProgress::At(std::uint64_t done, std::uint64_t total) {
  if (!cursor_.OnProgress || total == 0) return;
  // Capped at 100. Example: 3 of 8 records gives 300 / 8 = 37 percent.
  const int percent = static_cast<int>(std::min<std::uint64_t>(100, done * 100 / total));
  // Reports only when the percentage has grown by at least every_ since the last report. With
  // every_ at 25 after a report at 30, 49 stays silent and 55 is reported.
  if (percent >= last_ + every_) {
    last_ = percent;
    cursor_.OnProgress(percent);
  }
}

// Sends 100 unless 100 was the last value sent. Setting last_ to 100 stops any later At, since no
// percent reaches 100 + every_.
void TTransferProgress::Done() {
  if (cursor_.OnProgress && last_ != 100) cursor_.OnProgress(100);
  last_ = 100;
}

}  // namespace koralt::sql
