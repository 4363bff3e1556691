// Import of delimited text: the file is read in pieces of 65,536 bytes into
// one buffer and parsed in place. A line whose end lies beyond the bytes
// read so far (its values, a quoted line end, a carriage return waiting for
// its line feed) is moved to the front of the buffer, the buffer is filled
// up behind it and the line is read again from its start; nothing of an
// unfinished line reaches the table. Each finished line that holds a value
// or a delimiter becomes one appended record.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "sql/exp_token.h"
#include "sql/functions/value_convert.h"
#include "sql/transfer/import_parser.h"
#include "sql/transfer/text_transfer.h"
#include "sql/transfer/transfer_formats.h"
#include "sql/transfer/transfer_support.h"
#include "storage/data_engine.h"
#include "storage/errors.h"
#include "storage/files/engine_file.h"
#include "storage/records/bcd.h"
#include "storage/records/record_values.h"

namespace koralt::sql {
namespace {

// Raised both when neither columns nor headers are given and when the header line holds no name
// and no delimiter.
constexpr const char* kNoFields = "No fields specified for import data";
constexpr const char* kFieldCount = "Invalid number of fields in import data";
constexpr const char* kBadValue = "Invalid data value in import data";
constexpr const char* kNoLineFeed = "Missing line feed after carriage return in import data";
// Also raised when one line fills the whole read buffer from its first byte without ending,
// because the buffer can then not be refilled behind it.
constexpr const char* kNulByte = "Embedded NULL (0x00) found in import data";

// Holds the state of one import: the read buffer and its fill level, the column map, the record
// being built and where the current line starts. Run's token loop advances all of it.
class TImport {
public:
  TImport(TDataCursor& cursor, const TTextTransferOptions& options)
      : cursor_(cursor),
        options_(options),
        locale_(cursor.Table().DataFile().LocaleId()),
        formats_(options.DateFormat, options.TimeFormat),
        parser_(cursor, options.Delimiter),
        progress_(cursor),
        text_(std::make_unique<TExpToken>()),
        converted_(std::make_unique<TExpToken>()) {}

  std::uint32_t Run();

private:
  void Fill(std::size_t keep);
  void StartLine();
  void EndLine();
  void HeaderValue(const std::string& name);
  void StoreValue(const TFieldDescriptor& field, std::string& text);
  // Reports the value at the parser's current token and names the field. Fail does not return, so
  // callers may dereference the optional right after calling this.
  [[noreturn]] void BadValue(const TFieldDescriptor& field) {
    parser_.Fail(kBadValue, parser_.TokenStart(), field.FieldName);
  }

  TDataCursor& cursor_;
  const TTextTransferOptions& options_;
  std::uint32_t locale_;
  TDateTimeFormats formats_;
  TImportParser parser_;
  TTransferProgress progress_;
  // Scratch tokens reused for every value that StoreValue's default branch hands to ConvertValue.
  std::unique_ptr<TExpToken> text_;
  std::unique_ptr<TExpToken> converted_;

  std::unique_ptr<TEngineFile> file_;
  std::uint64_t file_size_ = 0;
  std::uint64_t bytes_read_ = 0;
  // Holds kTransferBufferSize + 1 bytes; the extra byte takes the NUL that Fill writes after the
  // filled part.
  std::vector<char> buffer_;
  // Count of valid bytes at the front of buffer_, including any bytes kept from an unfinished
  // line.
  std::size_t filled_ = 0;
  // Set when a read returned fewer bytes than asked for. End of data then means end of file rather
  // than end of buffer.
  bool last_piece_ = false;

  std::vector<const TFieldDescriptor*> columns_;
  std::vector<std::uint8_t> record_;
  // Starts true so that the first StartLine clears record_. StoreValue and AppendRecord set it
  // again, so a line that stored nothing reuses the record that is already cleared.
  bool record_touched_ = true;
  // True while the current line is the header line; EndLine clears it after that line.
  bool header_line_ = false;
  std::size_t position_ = 0;  // the value position in the line
  bool has_values_ = false;
  // Buffer offset of the current line's first byte; this is the part kept when the buffer is
  // refilled.
  std::size_t line_start_ = 0;
  // Number of the line at line_start_, passed to the parser with MarkLine so it can count lines
  // from there.
  std::uint64_t line_number_ = 1;
  std::uint32_t appended_ = 0;
};

// Reads the next piece of the file behind the first keep bytes, which the caller has already moved
// to the front. Example: keep 100 asks for 65,436 bytes. A read of 65,436 leaves last_piece_
// false; a read of 2,000 sets filled_ to 2,100 and last_piece_ true.
void TImport::Fill(std::size_t keep) {
  const std::size_t want = kTransferBufferSize - keep;
  const std::uint64_t got = file_->Read(bytes_read_, buffer_.data() + keep, want, true);
  bytes_read_ += got;
  filled_ = keep + static_cast<std::size_t>(got);
  // A read of exactly the requested size leaves this false even at end of file. The next Fill then
  // reads 0 bytes and sets it.
  last_piece_ = got < want;
  // Possible because buffer_ holds one byte more than kTransferBufferSize.
  buffer_[filled_] = '\0';
  parser_.SetData(buffer_.data(), filled_, last_piece_);
  progress_.At(bytes_read_, file_size_);
}

// Resets the per-line state. The record is cleared only when the previous line wrote into it. A
// header line restarts the column map, which HeaderValue rebuilds by position.
void TImport::StartLine() {
  position_ = 0;
  has_values_ = false;
  if (record_touched_) {
    cursor_.InitRecord(record_.data());
    record_touched_ = false;
  }
  if (header_line_) columns_.clear();
}

// Runs on a line feed. A header line must have named something, a data line holding any value or
// delimiter becomes a record, and an empty line is skipped. The parser is then told where the next
// line starts and which number it has.
void TImport::EndLine() {
  if (header_line_) {
    if (!has_values_) parser_.Fail(kNoFields, line_start_);
    header_line_ = false;
  } else if (has_values_) {
    cursor_.AppendRecord(record_.data(), false);
    record_touched_ = true;
    ++appended_;
  }
  line_number_ = parser_.LineAt(parser_.Position());
  line_start_ = parser_.Position();
  parser_.MarkLine(line_start_, line_number_);
  StartLine();
}

// Maps the header name at position_ to its field. TransferColumns raises for a name it cannot
// find, so found holds exactly one entry here. Positions skipped by consecutive delimiters stay
// nullptr, and their values are ignored later.
void TImport::HeaderValue(const std::string& name) {
  // Enforces the limit of 1,024 columns before the column map grows.
  if (position_ >= kMaxTransferColumns) parser_.Fail(kFieldCount, parser_.TokenStart());
  const std::vector<const TFieldDescriptor*> found = ColumnFields(cursor_, TransferColumns(cursor_, {name}));
  if (columns_.size() <= position_) columns_.resize(position_ + 1, nullptr);
  columns_[position_] = found.front();
}

// Turns one value's text into the field of record_. Text that cannot be read fails through
// BadValue.
void TImport::StoreValue(const TFieldDescriptor& field, std::string& text) {
  record_touched_ = true;
  // Longer values are cut to 512 characters before any conversion.
  if (text.size() > kMaxImportValueLength) text.resize(kMaxImportValueLength);
  const std::span<std::uint8_t> record(record_);
  // An empty value ("" or '') is a NULL of any type, as it is for a string.
  if (text.empty() || field.DataType == FieldType::Blob) {
    SetFieldNull(field, record);
    return;
  }
  // Scratch for the encoded value, written little-endian before WriteField copies it into the
  // record.
  std::uint8_t bytes[kBcdSize];
  switch (field.DataType) {
    case FieldType::String:
      WriteFieldText(field, record, text, locale_);
      return;
    case FieldType::Date: {
      const std::optional<std::int32_t> day = formats_.ReadDate(text);
      if (!day) BadValue(field);
      le::PutI32(bytes, *day);
      WriteField(field, record, std::span<const std::uint8_t>(bytes, 4), locale_);
      return;
    }
    case FieldType::Time: {
      const std::optional<std::int32_t> time = formats_.ReadTime(text);
      if (!time) BadValue(field);
      le::PutI32(bytes, *time);
      WriteField(field, record, std::span<const std::uint8_t>(bytes, 4), locale_);
      return;
    }
    case FieldType::Timestamp: {
      const std::optional<double> stamp = formats_.ReadTimestamp(text);
      if (!stamp) BadValue(field);
      le::PutF64(bytes, *stamp);
      WriteField(field, record, std::span<const std::uint8_t>(bytes, 8), locale_);
      return;
    }
    case FieldType::Float: {
      const std::optional<double> value = ReadFloat(text, options_.DecimalSeparator);
      if (!value) BadValue(field);
      le::PutF64(bytes, *value);
      WriteField(field, record, std::span<const std::uint8_t>(bytes, 8), locale_);
      return;
    }
    case FieldType::Bcd: {
      const std::optional<std::int64_t> currency = ReadBcd(text, options_.DecimalSeparator);
      if (!currency) BadValue(field);
      CurrencyToBcd(*currency, field.Scale, bytes);
      WriteField(field, record, std::span<const std::uint8_t>(bytes, kBcdSize), locale_);
      return;
    }
    // Any other type goes through the general conversion, with the field's type, subtype, length
    // and scale as the target.
    default: {
      text_->SetString(text);
      TValueType target;
      target.Type = static_cast<std::uint8_t>(field.DataType);
      target.SubType = static_cast<std::uint8_t>(field.SubType);
      target.Size = field.Length;
      target.Scale = field.Scale;
      if (!ConvertValue(*text_, target, *converted_)) BadValue(field);
      // Size is clamped to the range 0 to Capacity(), so a negative or oversized Size never
      // reaches past the token's data.
      const auto size = static_cast<std::size_t>(std::max(0, std::min(converted_->Size, converted_->Capacity())));
      WriteField(field, record, std::span<const std::uint8_t>(converted_->Data(), size), locale_);
      return;
    }
  }
}

// Sets up the columns, the file and the buffer, then drives the parser token by token. The loop
// ends only at end of data in the last piece or through an error.
std::uint32_t TImport::Run() {
  // With headers the column list may be empty, because the header line supplies the columns.
  if (options_.Columns.empty() && !options_.WithHeaders) TransferError(cursor_, KORALT_IMPORTERROR, kNoFields);
  CheckSeparators(cursor_, options_, KORALT_IMPORTERROR, "import");
  header_line_ = options_.WithHeaders;
  if (!header_line_) columns_ = ColumnFields(cursor_, options_.Columns);

  file_ = std::make_unique<TEngineFile>(cursor_.Table().Engine(), false, options_.FileName, options_.FileName);
  file_->Open(true, true);
  file_size_ = file_->PhysicalSize();
  buffer_.assign(kTransferBufferSize + 1, '\0');
  record_.assign(cursor_.RecordSize(), 0);
  Fill(0);
  parser_.MarkLine(0, 1);
  StartLine();

  std::string text;
  for (;;) {
    int kind = parser_.NextToken();
    // A carriage return must be followed by a line feed. End of data right after it is accepted
    // only while more of the file remains, since the line feed may lie in the next piece; the
    // refill path below then reads the line again.
    if (kind == TImportParser::kCarriageReturn) {
      const std::size_t at = parser_.TokenStart();
      kind = parser_.NextToken();
      if (kind != TImportParser::kLineFeed && kind != TImportParser::kEndOfData) parser_.Fail(kNoLineFeed, at);
      if (kind == TImportParser::kEndOfData && last_piece_) parser_.Fail(kNoLineFeed, at);
    }
    if (kind == TImportParser::kEndOfData) {
      if (last_piece_) {
        // The last line may lack a line end. It is appended here if it held anything, unless it is
        // the header line.
        if (has_values_ && !header_line_) {
          cursor_.AppendRecord(record_.data(), false);
          ++appended_;
        }
        break;
      }
      // The line goes on beyond the bytes read: move it to the front, fill
      // the buffer up behind it and read it again.
      const std::size_t rest = filled_ - line_start_;
      if (line_start_ == 0 && filled_ == kTransferBufferSize) parser_.Fail(kNulByte, 0);
      std::memmove(buffer_.data(), buffer_.data() + line_start_, rest);
      line_start_ = 0;
      Fill(rest);
      // StartLine drops what the first reading of this line stored, so the line is parsed again
      // from its start.
      parser_.MarkLine(0, line_number_);
      StartLine();
      continue;
    }
    if (kind == TImportParser::kLineFeed) {
      EndLine();
      continue;
    }
    // The delimiter is compared as an unsigned byte, so a delimiter above 127 is not sign-extended
    // into a negative value.
    if (kind == static_cast<unsigned char>(options_.Delimiter)) {
      ++position_;
      has_values_ = true;
      continue;
    }
    // A value.
    has_values_ = true;
    parser_.TokenText(text);
    if (header_line_) {
      HeaderValue(text);
      continue;
    }
    // A value past the last column fails. A position whose entry is empty holds nullptr, and its
    // value is skipped.
    if (position_ >= columns_.size()) parser_.Fail(kFieldCount, parser_.TokenStart());
    if (const TFieldDescriptor* field = columns_[position_]) StoreValue(*field, text);
  }
  progress_.Done();
  return appended_;
}

}  // namespace

// Builds one TImport per call; its buffers and file last only for this call.
std::uint32_t ImportText(TDataCursor& cursor, const TTextTransferOptions& options) {
  return TImport(cursor, options).Run();
}

}  // namespace koralt::sql
