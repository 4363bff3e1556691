/*
 * Turns the text defaults and bounds in field descriptors into stored bytes and applies them to
 * records. It fills a new record with defaults, fills in and tracks auto-increment values, and
 * checks required, minimum and maximum constraints. EncodeValueText is the shared step: it
 * resolves CURRENT_ keywords from a TCurrentValues passed in, so one snapshot gives every field
 * the same moment. InitRecord and AssignAutoIncValues write through WriteField. AdvanceAutoInc and
 * CheckConstraints read through ReadField, and CompareValue orders a read value against an encoded
 * bound.
 */
#include "storage/records/record_defaults.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/byte_order.h"
#include "platform/charcase.h"
#include "storage/records/bcd.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"
#include "storage/records/text_formats.h"

namespace koralt {
namespace {

using Bytes = std::vector<std::uint8_t>;

bool IsKeyword(std::string_view text, std::string_view keyword) {
  return platform::SameText1256(text, keyword);
}

template <typename T, typename Put>
Bytes Encoded(std::size_t size, T value, Put put) {
  // Allocates exactly the stored width of the type and lets the little-endian writer fill it.
  Bytes bytes(size);
  put(bytes.data(), value);
  return bytes;
}

Bytes FromI16(std::int16_t v) { return Encoded(2, v, le::PutI16); }
Bytes FromU16(std::uint16_t v) { return Encoded(2, v, le::PutU16); }
Bytes FromI32(std::int32_t v) { return Encoded(4, v, le::PutI32); }
Bytes FromI64(std::int64_t v) { return Encoded(8, v, le::PutI64); }
Bytes FromF64(double v) { return Encoded(8, v, le::PutF64); }

std::optional<double> TimestampValue(std::string_view text, const TCurrentValues& now) {
  // CURRENT_DATE gives today at time 0, and CURRENT_TIME gives the current time on kTimeOnlyDay.
  // Any other text is parsed.
  if (IsKeyword(text, "CURRENT_TIMESTAMP")) return EncodeTimestamp(now.Date, now.Time);
  if (IsKeyword(text, "CURRENT_DATE")) return EncodeTimestamp(now.Date, 0);
  if (IsKeyword(text, "CURRENT_TIME")) return EncodeTimestamp(kTimeOnlyDay, now.Time);
  return ParseTimestamp(text);
}

template <typename T>
int Compare(T a, T b) {
  // Uses only operator<, so equal values give 0, and so do unordered doubles such as NaN.
  return a < b ? -1 : (b < a ? 1 : 0);
}

int CompareBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t count = std::min(a.size(), b.size());
  // When either span is empty, memcmp is skipped. Otherwise the common prefix decides, then the
  // shorter comes first: "AB" orders before "ABC".
  if (count != 0) {
    if (int order = std::memcmp(a.data(), b.data(), count); order != 0) return order < 0 ? -1 : 1;
  }
  return Compare(a.size(), b.size());
}

std::string_view CString(std::span<const std::uint8_t> bytes) {
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  const void* nul = std::memchr(begin, 0, bytes.size());
  // Stops at the first zero byte or at the end of the span: 'a','b',0,'x' reads as "ab".
  return std::string_view(begin, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - begin) : bytes.size());
}

// Orders a field's raw value against an encoded bound; nullopt when the
// type has no order.
std::optional<int> CompareValue(const TFieldDescriptor& field, std::span<const std::uint8_t> value,
                                const Bytes& bound, const TStringCompare& compare) {
  const std::uint8_t* v = value.data();
  const std::uint8_t* b = bound.data();
  switch (field.DataType) {
    case FieldType::String: {
      std::string_view left = CString(value);
      std::string_view right(reinterpret_cast<const char*>(b), bound.size());
      // The callback gets the record's string cut at its first zero byte and the whole bound.
      // Without a callback, the two are compared byte by byte.
      if (compare) return compare(left, right);
      return CompareBytes(std::span(reinterpret_cast<const std::uint8_t*>(left.data()), left.size()),
                          std::span(b, bound.size()));
    }
    case FieldType::Boolean:
    case FieldType::Word:
      // Boolean and Word are both unsigned 16-bit values.
      return Compare(le::U16(v), le::U16(b));
    case FieldType::SmallInt:
      return Compare(le::I16(v), le::I16(b));
    case FieldType::Integer:
    case FieldType::Date:
    case FieldType::Time:
      return Compare(le::I32(v), le::I32(b));
    case FieldType::LargeInt:
      return Compare(le::I64(v), le::I64(b));
    case FieldType::Float:
    case FieldType::Timestamp:
      return Compare(le::F64(v), le::F64(b));
    case FieldType::Bcd:
      // Both sides are converted to currency, so values encoded with different decimal places
      // still compare by value.
      return Compare(BcdToCurrency(v), BcdToCurrency(b));
    case FieldType::Bytes:
    case FieldType::VarBytes: {
      Bytes padded(value.size(), 0);
      std::memcpy(padded.data(), b, std::min(bound.size(), padded.size()));
      return CompareBytes(value, padded);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

TCurrentValues TCurrentValues::FromSystemClock() {
  TCurrentValues now;
  now.Date = CurrentDate();
  now.Time = CurrentTime();
  // The GUID source is a callback, so a caller can swap it. EncodeValueText then falls back to the
  // literal text when the callback is empty.
  now.NewGuid = NewGuidText;
  return now;
}

std::optional<std::vector<std::uint8_t>> EncodeValueText(const TFieldDescriptor& field, std::string_view text,
                                                        const TCurrentValues& now) {
  // Empty text means no value, for every type.
  if (text.empty()) return std::nullopt;
  switch (field.DataType) {
    case FieldType::String: {
      // CURRENT_GUID is replaced only when NewGuid is set; otherwise the keyword itself becomes
      // the string. No terminating byte is added here.
      std::string value = IsKeyword(text, "CURRENT_GUID") && now.NewGuid ? now.NewGuid() : std::string(text);
      return Bytes(value.begin(), value.end());
    }
    case FieldType::Date: {
      auto day = IsKeyword(text, "CURRENT_DATE") ? std::optional(now.Date) : ParseDate(text);
      if (!day) return std::nullopt;
      return FromI32(*day);
    }
    case FieldType::Time: {
      auto time = IsKeyword(text, "CURRENT_TIME") ? std::optional(now.Time) : ParseTime(text);
      if (!time) return std::nullopt;
      return FromI32(*time);
    }
    case FieldType::Timestamp: {
      auto stamp = TimestampValue(text, now);
      if (!stamp) return std::nullopt;
      return FromF64(*stamp);
    }
    case FieldType::Boolean:
      // Unlike the other types, an unparsable boolean text does not fail: it becomes false, stored
      // as 0 in two bytes.
      return FromU16(ParseBoolean(text).value_or(false) ? 1 : 0);
    case FieldType::SmallInt: {
      auto value = ParseSmallInt(text);
      if (!value) return std::nullopt;
      return FromI16(*value);
    }
    case FieldType::Integer: {
      auto value = ParseInteger(text);
      if (!value) return std::nullopt;
      return FromI32(*value);
    }
    case FieldType::Word: {
      auto value = ParseWord(text);
      if (!value) return std::nullopt;
      return FromU16(*value);
    }
    case FieldType::LargeInt: {
      auto value = ParseLargeInt(text);
      if (!value) return std::nullopt;
      return FromI64(*value);
    }
    case FieldType::Float: {
      auto value = ParseFloat(text);
      if (!value) return std::nullopt;
      return FromF64(*value);
    }
    case FieldType::Bcd: {
      auto currency = TextToCurrency(text);
      if (!currency) return std::nullopt;
      // Rounds to the field's physical scale: "12.345" becomes currency 123450, and with
      // PhysicalScale 2 it is encoded as 12.35.
      TBcd bcd = CurrencyToBcd(*currency, field.PhysicalScale);
      return Bytes(bcd.begin(), bcd.end());
    }
    default:
      // BLOB, Bytes, VarBytes and unknown codes yield nothing, so they never get a default or a
      // bound.
      return std::nullopt;
  }
}

void InitRecord(std::span<const TFieldDescriptor> fields, std::span<std::uint8_t> record, std::uint32_t locale_id,
                const TCurrentValues& now) {
  // Every field starts with zero bytes, and fields without a usable default keep them.
  std::fill(record.begin(), record.end(), 0);
  for (const TFieldDescriptor& field : fields) {
    if (field.DefaultValue.empty() || field.IsHidden()) continue;
    if (field.DataType == FieldType::Blob || field.DataType == FieldType::Bytes ||
        field.DataType == FieldType::VarBytes) {
      continue;  // no defaults for raw bytes
    }
    // A default that fails to encode is skipped silently rather than raised.
    if (auto bytes = EncodeValueText(field, field.DefaultValue, now)) {
      WriteField(field, record, *bytes, locale_id);
    }
  }
}

std::int32_t NextAutoIncValue(std::int32_t last) {
  // Wraps from the largest int32 to 0 instead of overflowing the signed type.
  return last == std::numeric_limits<std::int32_t>::max() ? 0 : last + 1;
}

// Keeps the larger value, so the counter never moves backwards.
std::int32_t AdvanceCounter(std::int32_t last, std::int32_t stored) { return std::max(last, stored); }

bool IsAutoIncField(const TFieldDescriptor& field) {
  return field.DataType == FieldType::Integer && field.SubType == FieldSubtype::AutoInc;
}

void AssignAutoIncValues(std::span<const TFieldDescriptor> fields, std::span<std::uint8_t> record,
                         std::int32_t last) {
  // One value serves every null auto-increment field in the record, so two such fields both get
  // last + 1. The caller learns the new counter through AdvanceAutoInc.
  const Bytes next = FromI32(NextAutoIncValue(last));
  for (const TFieldDescriptor& field : fields) {
    if (IsAutoIncField(field) && IsFieldNull(field, record)) WriteField(field, record, next, 0);
  }
}

std::int32_t AdvanceAutoInc(std::span<const TFieldDescriptor> fields, std::span<const std::uint8_t> record,
                            std::int32_t last) {
  for (const TFieldDescriptor& field : fields) {
    if (!IsAutoIncField(field)) continue;
    const TFieldRead read = ReadField(field, record);
    // For example, last 7 with a stored 12 gives 12, while a stored 5 leaves 7.
    if (!read.IsNull) last = AdvanceCounter(last, le::I32(read.Bytes.data()));
  }
  return last;
}

bool HasConstraints(std::span<const TFieldDescriptor> fields) {
  // Defaults do not count, so callers can skip CheckConstraints for tables that only have
  // defaults.
  return std::any_of(fields.begin(), fields.end(), [](const TFieldDescriptor& field) {
    return field.Required || !field.MinValue.empty() || !field.MaxValue.empty();
  });
}

void CheckConstraints(std::span<const TFieldDescriptor> fields, std::span<const std::uint8_t> record,
                      std::string_view table_name, const TCurrentValues& now, const TStringCompare& compare) {
  // Raises the first failure in field order, testing required before minimum before maximum.
  for (const TFieldDescriptor& field : fields) {
    if (field.IsHidden()) continue;
    const TFieldRead read = ReadField(field, record);
    auto raise = [&](std::uint16_t code) {
      RaiseError(code, ErrorArgs{.TableName = std::string(table_name), .FieldName = field.FieldName});
    };
    if (field.Required && read.IsNull) raise(KORALT_REQDERR);
    if (!field.MinValue.empty()) {
      // Bounds are encoded again on each call with the given snapshot, so a CURRENT_DATE minimum
      // means that snapshot's date. A bound that fails to encode, or a type CompareValue cannot
      // order, is not checked.
      if (auto bound = EncodeValueText(field, field.MinValue, now)) {
        auto order = CompareValue(field, read.Bytes, *bound, compare);
        if (order && *order < 0) raise(KORALT_MINVALERR);
      }
    }
    if (!field.MaxValue.empty()) {
      if (auto bound = EncodeValueText(field, field.MaxValue, now)) {
        auto order = CompareValue(field, read.Bytes, *bound, compare);
        if (order && *order > 0) raise(KORALT_MAXVALERR);
      }
    }
  }
}

}  // namespace koralt
