/*
 * Checks field definitions before a table is created, and checks storage limits when descriptors
 * are stored. ValidateFieldDefinitions runs separate passes over all fields in a fixed order
 * (count, names, types, value texts), so every error of an earlier kind is raised before any of a
 * later kind. Within a pass, the first failing field raises. Value texts are checked with the same
 * parsers that EncodeValueText uses to encode them. The final layout step sets the physical sizes
 * that CheckFieldStorageLimits relies on.
 */
#include "storage/records/field_validation.h"

#include <set>
#include <string>

#include "platform/charcase.h"
#include "platform/text.h"
#include "storage/records/bcd.h"
#include "storage/errors.h"
#include "storage/records/text_formats.h"

namespace koralt {
namespace {


bool IsKeyword(std::string_view text, std::string_view keyword) {
  return platform::SameText1256(text, keyword);
}

// Marked noreturn, so the checks that call it need no code after the call.
[[noreturn]] void RaiseField(std::uint16_t code, const TFieldDescriptor& field, std::string_view table_name) {
  RaiseError(code, ErrorArgs{.TableName = std::string(table_name), .FieldName = field.FieldName});
}

bool HasValidLength(const TFieldDescriptor& field) {
  switch (field.DataType) {
    case FieldType::String:
    case FieldType::Bytes:
    case FieldType::VarBytes:
      // Only strings and byte types carry a length, and 0 or 513 fails. Other types pass here;
      // their length is cleared in the type pass.
      return field.Length >= 1 && field.Length <= kMaxFieldLength;
    default:
      return true;
  }
}

}  // namespace

bool IsValidValueText(FieldType type, std::string_view text) {
  // Empty means no value, so it is accepted for every type, Unknown included.
  if (text.empty()) return true;
  switch (type) {
    case FieldType::Date:
      return IsKeyword(text, "CURRENT_DATE") || ParseDate(text).has_value();
    case FieldType::Time:
      return IsKeyword(text, "CURRENT_TIME") || ParseTime(text).has_value();
    case FieldType::Timestamp:
      // A timestamp also takes the date and time keywords, which TimestampValue turns into a
      // midnight or time-only timestamp.
      return IsKeyword(text, "CURRENT_TIMESTAMP") || IsKeyword(text, "CURRENT_DATE") ||
             IsKeyword(text, "CURRENT_TIME") || ParseTimestamp(text).has_value();
    case FieldType::Boolean:
      return ParseBoolean(text).has_value();
    case FieldType::SmallInt:
      return ParseSmallInt(text).has_value();
    case FieldType::Integer:
      return ParseInteger(text).has_value();
    case FieldType::Word:
      return ParseWord(text).has_value();
    case FieldType::LargeInt:
      return ParseLargeInt(text).has_value();
    case FieldType::Float:
      return ParseFloat(text).has_value();
    case FieldType::Bcd:
      return TextToCurrency(text).has_value();
    case FieldType::String:
    case FieldType::Blob:
    case FieldType::Bytes:
    case FieldType::VarBytes:
      return true;
    // Unknown and any code with no enumerator fall here and are refused.
    default:
      return false;
  }
}

bool IsFieldNameStart(char c) {
  // The comparison uses the unsigned code because char may be signed. Code 255 is excluded. Only
  // the first character of a name is checked.
  const auto code = static_cast<std::uint8_t>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (code >= 128 && code <= 254);
}

std::uint32_t ValidateFieldDefinitions(std::vector<TFieldDescriptor>& fields, std::string_view table_name) {
  if (fields.empty() || fields.size() > kMaxFieldCount) {
    RaiseError(KORALT_FLDLIMIT, ErrorArgs{.TableName = std::string(table_name)});
  }

  std::set<std::string> names;  // upper-cased
  for (TFieldDescriptor& field : fields) {
    // The trimmed name is written back into the caller's vector, so names are already trimmed even
    // when a later field raises.
    field.FieldName = std::string(platform::TrimBlanks(field.FieldName));
    const std::string& name = field.FieldName;
    // The empty test comes before front(), so front() is never called on an empty name.
    if (name.empty() || IsKeyword(name, kRecordIdName) || IsKeyword(name, kRecordHashName) ||
        !IsFieldNameStart(name.front()) || name.size() > kFieldNameCapacity ||
        !names.insert(platform::ToUpper1256(name)).second) {
      RaiseField(KORALT_INVALIDFIELDNAME, field, table_name);
    }
  }

  // Duplicate FieldNo values are caught here, independently of list order.
  std::set<std::int16_t> numbers;
  for (TFieldDescriptor& field : fields) {
    const bool is_blob = field.DataType == FieldType::Blob;
    if (!numbers.insert(field.FieldNo).second || !IsTableFieldType(field.DataType) || !HasValidLength(field) ||
        field.Compression > kMaxCompressionLevel || (field.Compression != 0 && !is_blob) || field.Calculated) {
      RaiseField(KORALT_INVALIDFLDTYPE, field, table_name);
    }
    switch (field.DataType) {
      case FieldType::String:
      case FieldType::Bytes:
      case FieldType::VarBytes:
        break;
      default:
        // For example, an Integer declared with Length 10 gets 0, so the layout uses its fixed
        // 4-byte size.
        field.Length = 0;
        break;
    }
    if (field.DataType != FieldType::Bcd) field.Scale = 0;
  }

  // Runs only after every type has passed, so each text is judged against a type a table can hold.
  for (const TFieldDescriptor& field : fields) {
    if (!IsValidValueText(field.DataType, field.DefaultValue) || !IsValidValueText(field.DataType, field.MinValue) ||
        !IsValidValueText(field.DataType, field.MaxValue)) {
      RaiseField(KORALT_INVALIDVCHKSTRUCT, field, table_name);
    }
  }

  // The record length is not checked against its limit here; CheckFieldStorageLimits does that.
  return DeriveFieldLayout(fields);
}

std::uint32_t CheckFieldStorageLimits(std::span<const TFieldDescriptor> fields, std::string_view table_name) {
  std::size_t blobs = 0;
  for (const TFieldDescriptor& field : fields) {
    // Raises as soon as the count reaches 129, without scanning further.
    if (field.DataType == FieldType::Blob && ++blobs > kMaxBlobFieldCount) {
      RaiseError(KORALT_BLOBLIMIT, ErrorArgs{.TableName = std::string(table_name)});
    }
  }
  const std::uint32_t length = RecordLengthOf(fields);
  // RecordLengthOf reads the stored PhysicalSize members, so the layout must already be derived.
  // Exactly 32,768 passes.
  if (length > kMaxRecordLength) RaiseError(KORALT_RECTOOBIG, ErrorArgs{.TableName = std::string(table_name)});
  return length;
}

}  // namespace koralt
