// Export of delimited text: lines are gathered in a 65,536-byte buffer that
// is written whenever the next line would overflow it; a line longer than
// the whole buffer is written by itself.

#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "sql/transfer/text_transfer.h"
#include "sql/transfer/transfer_formats.h"
#include "sql/transfer/transfer_support.h"
#include "storage/data_engine.h"
#include "storage/errors.h"
#include "storage/files/engine_file.h"
#include "storage/records/bcd.h"
#include "storage/records/record_values.h"
#include "storage/records/text_formats.h"

namespace koralt::sql {
namespace {

constexpr const char* kNoFields = "No fields specified for export data";
constexpr const char* kBadValue = "Error exporting data value";

// Appends `text` between double quotes, each double quote inside doubled.
void AppendQuoted(std::string& line, std::string_view text) {
  line += '"';
  for (char c : text) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

class TExport {
public:
  TExport(TDataCursor& cursor, const TTextTransferOptions& options)
      : cursor_(cursor), options_(options), formats_(options.DateFormat, options.TimeFormat), progress_(cursor) {}

  std::uint32_t Run();

private:
  // A value other than a string: enclosed only when its text could be read
  // as something else (it holds the delimiter, a quote or a line end, or
  // begins with a blank, which import would skip).
  void AppendPlain(std::string_view text);
  void AppendInteger(std::int64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    AppendPlain(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
  }
  void AppendValue(const TFieldDescriptor& field, std::span<const std::uint8_t> record);
  // Moves the line into the buffer, writing the buffer out first when the
  // line would overflow it; a line longer than the whole buffer is written
  // by itself.
  void Emit();
  void Flush();

  TDataCursor& cursor_;
  const TTextTransferOptions& options_;
  TDateTimeFormats formats_;
  TTransferProgress progress_;
  std::unique_ptr<TEngineFile> file_;
  std::uint64_t written_ = 0;  // file position
  std::string buffer_;
  std::string line_;
};

void TExport::AppendPlain(std::string_view text) {
  const char delimiter = options_.Delimiter;
  bool enclose = !text.empty() && text.front() == ' ';
  for (char c : text) {
    if (c == delimiter || c == '"' || c == '\'' || c == '\r' || c == '\n') {
      enclose = true;
      break;
    }
  }
  if (enclose) {
    AppendQuoted(line_, text);
  } else {
    line_ += text;
  }
}

void TExport::AppendValue(const TFieldDescriptor& field, std::span<const std::uint8_t> record) {
  const TFieldRead value = ReadField(field, record);
  if (value.IsNull || field.DataType == FieldType::Blob) return;
  const std::uint8_t* bytes = value.Bytes.data();
  auto fail = [&]() { TransferError(cursor_, KORALT_EXPORTERROR, kBadValue, field.FieldName); };
  switch (field.DataType) {
    case FieldType::String: {
      const auto* begin = reinterpret_cast<const char*>(bytes);
      const void* nul = std::memchr(begin, 0, value.Bytes.size());
      AppendQuoted(line_, std::string_view(begin, nul != nullptr ? static_cast<const char*>(nul) - begin
                                                                   : static_cast<std::ptrdiff_t>(value.Bytes.size())));
      return;
    }
    case FieldType::Boolean:
      AppendPlain(BooleanToText(le::U16(bytes) != 0));
      return;
    case FieldType::SmallInt:
      AppendInteger(le::I16(bytes));
      return;
    case FieldType::Word:
      AppendInteger(le::U16(bytes));
      return;
    case FieldType::Integer:
      AppendInteger(le::I32(bytes));
      return;
    case FieldType::LargeInt:
      AppendInteger(le::I64(bytes));
      return;
    case FieldType::Float: {
      const std::optional<std::string> text = WriteFloat(le::F64(bytes), options_.DecimalSeparator);
      if (!text) fail();
      AppendPlain(*text);
      return;
    }
    case FieldType::Bcd:
      AppendPlain(WriteBcd(BcdToCurrency(bytes), options_.DecimalSeparator));
      return;
    case FieldType::Date: {
      const std::optional<std::string> text = formats_.WriteDate(le::I32(bytes));
      if (!text) fail();
      AppendPlain(*text);
      return;
    }
    case FieldType::Time: {
      const std::optional<std::string> text = formats_.WriteTime(le::I32(bytes));
      if (!text) fail();
      AppendPlain(*text);
      return;
    }
    case FieldType::Timestamp: {
      const std::optional<std::string> text = formats_.WriteTimestamp(le::F64(bytes));
      if (!text) fail();
      AppendPlain(*text);
      return;
    }
    default:
      fail();
  }
}

void TExport::Flush() {
  if (buffer_.empty()) return;
  file_->Write(written_, buffer_.data(), buffer_.size());
  written_ += buffer_.size();
  buffer_.clear();
}

void TExport::Emit() {
  if (line_.size() > kTransferBufferSize) {
    Flush();
    file_->Write(written_, line_.data(), line_.size());
    written_ += line_.size();
  } else {
    if (buffer_.size() + line_.size() > kTransferBufferSize) Flush();
    buffer_ += line_;
  }
  line_.clear();
}

std::uint32_t TExport::Run() {
  if (options_.Columns.empty()) TransferError(cursor_, KORALT_EXPORTERROR, kNoFields);
  CheckSeparators(cursor_, options_, KORALT_EXPORTERROR, "export");
  const std::vector<const TFieldDescriptor*> columns = ColumnFields(cursor_, options_.Columns);
  // Bytes have no text form that the file could carry: refused before the
  // file is created rather than after part of it was written.
  for (const TFieldDescriptor* field : columns) {
    if (field != nullptr && (field->DataType == FieldType::Bytes || field->DataType == FieldType::VarBytes)) {
      TransferError(cursor_, KORALT_EXPORTERROR, kBadValue, field->FieldName);
    }
  }

  file_ = std::make_unique<TEngineFile>(cursor_.Table().Engine(), false, options_.FileName, options_.FileName);
  file_->Create();
  buffer_.reserve(kTransferBufferSize);
  cursor_.SetToBegin();
  const std::uint32_t total = cursor_.GetRecordCount();

  if (options_.WithHeaders) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) line_ += options_.Delimiter;
      if (columns[i] != nullptr) AppendPlain(columns[i]->FieldName);
    }
    line_ += "\r\n";
    Emit();
  }

  std::vector<std::uint8_t> record(cursor_.RecordSize());
  const std::span<const std::uint8_t> image(record);
  std::uint32_t count = 0;
  for (bool end = false; !end;) {
    {
      // One read bracket per buffer: one lock and one look at the table's
      // headers for many records, while writers wait at most one buffer.
      // The file is written outside it.
      TDataCursor::TReadGuard guard(cursor_);
      for (;;) {
        if (cursor_.GetNextRecord(record.data()) != 0) {
          end = true;
          break;
        }
        for (std::size_t i = 0; i < columns.size(); ++i) {
          if (i > 0) line_ += options_.Delimiter;
          if (columns[i] != nullptr) AppendValue(*columns[i], image);
        }
        line_ += "\r\n";
        ++count;
        progress_.At(count, total);
        if (buffer_.size() + line_.size() > kTransferBufferSize) break;  // the line waits for the next buffer
        buffer_ += line_;
        line_.clear();
      }
    }
    if (!line_.empty()) Emit();
  }
  Flush();
  file_->Close();
  progress_.Done();
  return count;
}

}  // namespace

std::uint32_t ExportText(TDataCursor& cursor, const TTextTransferOptions& options) {
  return TExport(cursor, options).Run();
}

}  // namespace koralt::sql
