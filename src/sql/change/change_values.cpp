/*
 * Checks, reads and stores the column values that INSERT and UPDATE write into a target record
 * buffer. CheckConstantValue runs when a statement is prepared: it turns a date, time or timestamp
 * string literal into that type in place and refuses incomparable constants. At execution
 * ReadFieldValue turns a stored field into a TExpToken, and StoreFieldValue writes a token back,
 * converting it where needed and sending BLOB contents through the cursor. ReleaseRowBlobs and
 * RaiseStoreMismatch serve the failure path of a row.
 */
#include "sql/change/change_values.h"

#include <algorithm>
#include <cstring>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_table.h"
#include "platform/error_codes.h"
#include "sql/exp_eval.h"
#include "sql/functions/value_convert.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"
#include "storage/records/text_formats.h"

namespace koralt::sql {

namespace {


// The comparability rule of the type checker, for a constant and a column.
bool Comparable(std::uint8_t x, std::uint8_t xs, std::uint8_t y, std::uint8_t ys) {
  // A constant of unknown type, such as an untyped literal, passes against any column.
  return x == dt::Unknown || TypesComparable(x, xs, y, ys);
}

}  // namespace

void RaiseSqlError(const std::string& database, const std::string& message) {
  ErrorArgs args;
  args.DatabaseName = database;
  // Only the first 255 characters of the message are passed on.
  args.MessageText = message.substr(0, 255);
  RaiseError(KORALT_SQLPARSE, args);
}

void CheckConstantValue(TExpToken& value, const TFieldDescriptor& field, const std::string& context,
                        const std::string& database) {
  // Expressions and NULL constants are not checked here; they meet the conversion in
  // StoreFieldValue at execution.
  if (value.Kind != NodeKind::Constant || value.IsNull) return;
  const auto type = static_cast<std::uint8_t>(field.DataType);
  const auto subtype = static_cast<std::uint8_t>(field.SubType);
  // Any value can be written into a BLOB as its bytes.
  if (type == dt::Blob && subtype != st::Memo) return;
  // The literal is parsed by the column's own type, so a timestamp string facing a DATE column
  // must still parse as a date. On success the token's type changes in place, and every later use
  // sees the parsed value.
  if (value.DataType == dt::String && IsTemporalType(type)) {
    const std::string text(value.StringValue());
    bool ok = false;
    if (type == dt::Date) {
      if (auto day = ParseDate(text)) {
        value.SetDate(*day);
        ok = true;
      }
    } else if (type == dt::Time) {
      if (auto ms = ParseTime(text)) {
        value.SetTime(*ms);
        ok = true;
      }
    } else if (auto stamp = ParseTimestamp(text)) {
      value.SetTimestamp(*stamp);
      ok = true;
    }
    if (!ok) {
      RaiseSqlError(database,
                    "Date, time, or timestamp expression expected, instead found '" + value.Text + "'" + " in " + context);
    }
    return;
  }
  // Only reached when the literal was not rewritten above, so a string facing a temporal column
  // never gets here.
  if (!Comparable(value.DataType, value.SubType, type, subtype)) {
    RaiseSqlError(database, std::string("Type mismatch between ") + "column" + " " + "'" + field.FieldName + "'" +
                                " and " + "constant" + " " + "'" + value.Text + "'" + " in " + context);
  }
}

void ReadFieldValue(TDataCursor& cursor, const TFieldDescriptor& field, const std::vector<std::uint8_t>& record,
                    TExpToken& out) {
  const std::span<const std::uint8_t> image(record);
  const TFieldRead read = ReadField(field, image);
  const auto type = static_cast<std::uint8_t>(field.DataType);
  const auto subtype = static_cast<std::uint8_t>(field.SubType);
  // A NULL keeps the field's type, subtype and scale, so the token is a typed NULL.
  if (read.IsNull) {
    out.SetNull(type);
    out.SubType = subtype;
    out.Scale = field.Scale;
    return;
  }
  if (field.DataType != FieldType::Blob) {
    SetPlainFieldValue(out, field, read.Bytes);
    return;
  }
  // A memo comes back as its text but keeps the BLOB type, so it stays comparable with the BLOB
  // column it came from.
  if (field.SubType == FieldSubtype::Memo) {
    out.SetString(cursor.ReadMemoText(field, image), st::Memo);
    out.DataType = dt::Blob;
    return;
  }
  // A plain BLOB is read whole: its size first, then one read of that many bytes. An empty BLOB
  // skips the read and yields zero bytes.
  const std::uint32_t size = cursor.GetBlobSize(field.FieldNo, record.data());
  std::vector<std::uint8_t> bytes(size);
  if (size > 0) cursor.ReadBlob(field.FieldNo, record.data(), 0, size, bytes.data());
  out.SetBytes(bytes, dt::Blob);
  out.SubType = subtype;
}

bool StoreFieldValue(TDataCursor& cursor, const TFieldDescriptor& field, std::vector<std::uint8_t>& record,
                     const TExpToken& value, std::uint32_t locale) {
  const std::span<std::uint8_t> image(record);
  const auto type = static_cast<std::uint8_t>(field.DataType);
  const auto subtype = static_cast<std::uint8_t>(field.SubType);
  if (value.IsNull) {
    // A stored BLOB is emptied through the cursor (truncated to 0) rather than by clearing the
    // null flag in the buffer.
    if (field.DataType == FieldType::Blob && !IsFieldNull(field, image)) {
      // The value is dropped through the cursor so that its blocks go with
      // the change.
      cursor.OpenBlob(field.FieldNo, record.data(), TDataCursor::kBlobWrite);
      cursor.TruncateBlob(field.FieldNo, record.data(), 0);
      return true;
    }
    SetFieldNull(field, image);
    return true;
  }
  if (field.DataType == FieldType::Blob) {
    std::string_view bytes;
    TExpPtr converted;
    if (IsStringFamily(value.DataType, value.SubType)) {
      bytes = value.StringValue();
    } else if (value.DataType == dt::Blob || IsBytesType(value.DataType)) {
      bytes = std::string_view(reinterpret_cast<const char*>(value.Data()),
                               static_cast<std::size_t>(std::clamp(value.Size, 0, value.Capacity())));
    } else {
      converted = NewToken();
      if (!ConvertValue(value, TValueType{dt::String, 0, 0, 0}, *converted)) return false;
      bytes = converted->StringValue();
    }
    // The write is followed by a truncate at the new length, so a shorter value cuts off the old
    // tail. For example, 10 bytes written over 100 leave a BLOB of 10.
    cursor.OpenBlob(field.FieldNo, record.data(), TDataCursor::kBlobWrite);
    if (!bytes.empty()) {
      cursor.WriteBlob(field.FieldNo, record.data(), 0, static_cast<std::uint32_t>(bytes.size()),
                       reinterpret_cast<const std::uint8_t*>(bytes.data()));
    }
    cursor.TruncateBlob(field.FieldNo, record.data(), static_cast<std::uint32_t>(bytes.size()));
    return true;
  }
  if (field.DataType == FieldType::String) {
    if (IsStringFamily(value.DataType, value.SubType)) {
      WriteFieldText(field, image, value.StringValue(), locale);
      return true;
    }
    TExpPtr text = NewToken();
    // A non-text value is converted to a string with room for the field length plus one.
    if (!ConvertValue(value, TValueType{dt::String, 0, field.Length + 1, 0}, *text)) return false;
    WriteFieldText(field, image, text->StringValue(), locale);
    return true;
  }
  const TExpToken* source = &value;
  TExpPtr converted;
  // The conversion is skipped when the type and subtype already match. For BCD the scale must
  // match too.
  if (value.DataType != type || value.SubType != subtype || (type == dt::Bcd && value.Scale != field.Scale)) {
    converted = NewToken();
    TValueType target{type, subtype, FixedSizeOf(type), field.Scale};
    // Byte types take their size from the field, not from the fixed size of the type.
    if (IsBytesType(type)) target.Size = field.Length;
    if (!ConvertValue(value, target, *converted)) return false;
    source = converted.get();
  }
  // WriteField zero-extends a shorter value, so the value's own bytes go
  // in without a padded copy.
  static constexpr std::uint8_t kNoBytes[1] = {0};
  // At most PhysicalSize bytes are written, however large the token's capacity is.
  const std::size_t count =
      std::min<std::size_t>(field.PhysicalSize, static_cast<std::size_t>(std::max(source->Capacity(), 0)));
  // With a count of 0 the span points at kNoBytes instead of the token's data.
  const std::uint8_t* bytes = count != 0 ? source->Data() : kNoBytes;
  WriteField(field, image, std::span<const std::uint8_t>(bytes, count), locale);
  return true;
}

void RaiseStoreMismatch(const std::string& column, const TExpToken& value, const std::string& statement,
                        const std::string& database) {
  // A value with no text form is reported with empty text.
  const std::optional<std::string> text = ValueToText(value);
  RaiseSqlError(database, "Type mismatch between column " + column + " and constant value " + text.value_or("") +
                              " in " + statement + " statement");
}

void ReleaseRowBlobs(TDataCursor& cursor, std::vector<std::uint8_t>& record) noexcept {
  // The outer try covers the reads of the field list and fields, so the function stays noexcept.
  try {
    const TFieldList& fields = cursor.Table().DataFile().FieldList();
    for (const TFieldDescriptor& field : fields.Fields()) {
      if (field.DataType != FieldType::Blob) continue;
      const TFieldRead read = ReadField(field, record);
      if (read.Bytes.size() < 4) continue;
      // The first four bytes of the field are read as a little-endian signed 32-bit value. Fields
      // whose value is not negative are skipped, and a failed free of one field does not stop the
      // others.
      const auto handle = static_cast<std::int32_t>(read.Bytes[0] | (read.Bytes[1] << 8) | (read.Bytes[2] << 16) |
                                                    (static_cast<std::uint32_t>(read.Bytes[3]) << 24));
      if (handle >= 0) continue;
      try {
        cursor.FreeBlob(field.FieldNo, record.data());
      } catch (const std::exception&) {
        // The row is being given up; its own failure is the one to report.
      }
    }
  } catch (const std::exception&) {
  }
}

}  // namespace koralt::sql
