/*
 * Carries one field's value from a record of the old layout into a field of the new layout, and
 * renders a field value as the engine's text. ConvertFieldValue reads the old field and keeps NULL
 * as NULL. Otherwise it routes by the pair of types: any value to a string goes through ValueText,
 * string or raw data goes into a raw field, text is parsed by the engine's encoders, numbers pass
 * through a TNumber (NumberOf, then NumberBytes), and temporal values go through TemporalBytes. A
 * route that yields no bytes leaves the target NULL and returns false.
 */
#include "engine/maintenance/table_alter_convert.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/byte_order.h"
#include "storage/records/bcd.h"
#include "storage/records/record_defaults.h"
#include "storage/records/record_values.h"
#include "storage/records/text_formats.h"

namespace koralt::maintenance {
namespace {

// A number as exactly as its field held it.
struct TNumber {
  // Which member holds the value: Integer and Currency use `integer`, Real uses `real`.
  enum class Form { Integer, Real, Currency } form = Form::Integer;
  std::int64_t integer = 0;  // Integer, or Currency (scaled by 10,000)
  double real = 0;
};

bool IsNumeric(FieldType type) {
  switch (type) {
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::Word:
    case FieldType::LargeInt:
    case FieldType::Float:
    case FieldType::Bcd:
    case FieldType::Boolean:
      return true;
    default:
      return false;
  }
}

bool IsTemporal(FieldType type) {
  return type == FieldType::Date || type == FieldType::Time || type == FieldType::Timestamp;
}

bool IsRaw(FieldType type) { return type == FieldType::Bytes || type == FieldType::VarBytes; }

// Decodes the field's little-endian bytes. SmallInt is sign-extended through the int16 cast while
// Word stays unsigned, so the bytes FF FF read as -1 in a SmallInt and 65535 in a Word. A Boolean
// becomes 0 or 1, and a non-numeric type gives Integer 0.
TNumber NumberOf(const TFieldDescriptor& field, std::span<const std::uint8_t> bytes) {
  TNumber n;
  const std::uint8_t* p = bytes.data();
  switch (field.DataType) {
    case FieldType::SmallInt: n.integer = static_cast<std::int16_t>(le::U16(p)); break;
    case FieldType::Integer: n.integer = le::I32(p); break;
    case FieldType::Word: n.integer = le::U16(p); break;
    case FieldType::LargeInt: n.integer = le::I64(p); break;
    case FieldType::Boolean: n.integer = le::U16(p) != 0 ? 1 : 0; break;
    case FieldType::Float:
      n.form = TNumber::Form::Real;
      n.real = le::F64(p);
      break;
    case FieldType::Bcd:
      n.form = TNumber::Form::Currency;
      n.integer = BcdToCurrency(p);
      break;
    default: break;
  }
  return n;
}

// 2^63 as a double: the first value past the int64 range.
constexpr double kTwoTo63 = 9223372036854775808.0;

// The whole part of a number (toward zero); nothing when it has none in
// the int64 range.
std::optional<std::int64_t> WholeOf(const TNumber& n) {
  switch (n.form) {
    case TNumber::Form::Integer: return n.integer;
    // Integer division truncates toward zero, so currency -12345 (-1.2345) gives -1, the same as
    // trunc does for a real.
    case TNumber::Form::Currency: return n.integer / 10000;
    case TNumber::Form::Real: {
      if (!std::isfinite(n.real)) return std::nullopt;
      double whole = std::trunc(n.real);
      // The bound is exactly 2^63 because int64 max has no exact double; a whole part equal to
      // 2^63 would overflow the cast.
      if (whole < -kTwoTo63 || whole >= kTwoTo63) return std::nullopt;
      return static_cast<std::int64_t>(whole);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> CurrencyOf(const TNumber& n) {
  // Bounding the value by max/10000 keeps the multiply by 10,000 from overflowing; 5 becomes
  // 50000.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 10000;
  switch (n.form) {
    case TNumber::Form::Currency: return n.integer;
    case TNumber::Form::Integer:
      if (n.integer > kLimit || n.integer < -kLimit) return std::nullopt;
      return n.integer * 10000;
    case TNumber::Form::Real: {
      if (!std::isfinite(n.real)) return std::nullopt;
      // Rounds to the nearest ten-thousandth: 1.23456 scales to 12345.6 and becomes 12346.
      double scaled = std::round(n.real * 10000.0);
      if (scaled < -kTwoTo63 || scaled >= kTwoTo63) return std::nullopt;
      return static_cast<std::int64_t>(scaled);
    }
  }
  return std::nullopt;
}

double RealOf(const TNumber& n) {
  switch (n.form) {
    case TNumber::Form::Integer: return static_cast<double>(n.integer);
    case TNumber::Form::Currency: return static_cast<double>(n.integer) / 10000.0;
    case TNumber::Form::Real: return n.real;
  }
  return 0;
}

// The physical bytes of `n` for a numeric field; nothing when the value
// lies outside what the field holds.
std::optional<std::vector<std::uint8_t>> NumberBytes(const TFieldDescriptor& to, const TNumber& n) {
  std::vector<std::uint8_t> out(PhysicalSizeOf(to.DataType, to.Length));
  // Range-checks the whole part for the target type: 70000 fails a SmallInt (above 32767), and a
  // real 3.9 gives 3.
  auto whole = [&](std::int64_t low, std::int64_t high) -> std::optional<std::int64_t> {
    std::optional<std::int64_t> w = WholeOf(n);
    if (!w || *w < low || *w > high) return std::nullopt;
    return w;
  };
  switch (to.DataType) {
    case FieldType::SmallInt: {
      auto w = whole(std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max());
      if (!w) return std::nullopt;
      // Going through int16 to uint16 stores the two's-complement bits, so -1 is written as
      // 0xFFFF.
      le::PutU16(out.data(), static_cast<std::uint16_t>(static_cast<std::int16_t>(*w)));
      return out;
    }
    case FieldType::Word: {
      auto w = whole(0, std::numeric_limits<std::uint16_t>::max());
      if (!w) return std::nullopt;
      le::PutU16(out.data(), static_cast<std::uint16_t>(*w));
      return out;
    }
    case FieldType::Integer: {
      auto w = whole(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
      if (!w) return std::nullopt;
      le::PutI32(out.data(), static_cast<std::int32_t>(*w));
      return out;
    }
    case FieldType::LargeInt: {
      auto w = WholeOf(n);
      if (!w) return std::nullopt;
      le::PutI64(out.data(), *w);
      return out;
    }
    case FieldType::Boolean: {
      // Any non-zero value is true, with no range check, so 0.5 and currency 0.0001 (integer 1)
      // both give true.
      bool value = n.form == TNumber::Form::Real ? n.real != 0 : n.integer != 0;
      le::PutU16(out.data(), value ? 1 : 0);
      return out;
    }
    case FieldType::Float:
      // A Float target never refuses; a large int64 may lose precision in the double.
      le::PutF64(out.data(), RealOf(n));
      return out;
    case FieldType::Bcd: {
      auto currency = CurrencyOf(n);
      if (!currency) return std::nullopt;
      CurrencyToBcd(*currency, to.PhysicalScale, out.data());
      return out;
    }
    default:
      // A non-numeric target gives nothing, which the caller turns into NULL.
      return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> TemporalBytes(const TFieldDescriptor& from, std::span<const std::uint8_t> bytes,
                                                       const TFieldDescriptor& to) {
  std::vector<std::uint8_t> out(PhysicalSizeOf(to.DataType, to.Length));
  const std::uint8_t* p = bytes.data();
  // The same type keeps its stored bytes unchanged.
  if (from.DataType == to.DataType) {
    std::memcpy(out.data(), p, out.size());
    return out;
  }
  if (to.DataType == FieldType::Timestamp) {
    // A date becomes a timestamp with a time part of 0; a time of day is paired with kTimeOnlyDay.
    if (from.DataType == FieldType::Date) le::PutF64(out.data(), EncodeTimestamp(le::I32(p), 0));
    if (from.DataType == FieldType::Time) le::PutF64(out.data(), EncodeTimestamp(kTimeOnlyDay, le::I32(p)));
    return out;
  }
  if (from.DataType != FieldType::Timestamp) return std::nullopt;  // date and time of day do not mix
  double stamp = le::F64(p);
  // A non-finite stamp has no date or time, so it does not convert.
  if (!std::isfinite(stamp)) return std::nullopt;
  le::PutI32(out.data(), to.DataType == FieldType::Date ? TimestampDate(stamp) : TimestampTime(stamp));
  return out;
}

}  // namespace

std::string ValueText(const TFieldDescriptor& field, std::span<const std::uint8_t> record) {
  TFieldRead read = ReadField(field, record);
  // NULL and an empty string value give the same empty text.
  if (read.IsNull) return {};
  const std::uint8_t* p = read.Bytes.data();
  switch (field.DataType) {
    case FieldType::String: return ReadFieldText(field, record);
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::Word:
    case FieldType::LargeInt: return std::to_string(NumberOf(field, read.Bytes).integer);
    case FieldType::Boolean: return BooleanToText(le::U16(p) != 0);
    case FieldType::Float: return FloatToText(le::F64(p));
    case FieldType::Bcd: return CurrencyToText(BcdToCurrency(p));
    case FieldType::Date: return DateToText(le::I32(p));
    case FieldType::Time: return TimeToText(le::I32(p));
    case FieldType::Timestamp: {
      double stamp = le::F64(p);
      // A non-finite stamp gives empty text, the same as NULL.
      return std::isfinite(stamp) ? TimestampToText(stamp) : std::string();
    }
    case FieldType::Bytes:
    // The bytes are copied as characters, including any zero bytes.
    case FieldType::VarBytes: return std::string(read.Bytes.begin(), read.Bytes.end());
    default: return {};
  }
}

bool ConvertFieldValue(const TFieldDescriptor& from, std::span<const std::uint8_t> old_record,
                       const TFieldDescriptor& to, std::span<std::uint8_t> new_record, std::uint32_t locale_id) {
  TFieldRead read = ReadField(from, old_record);
  if (read.IsNull) {
    SetFieldNull(to, new_record);
    return true;
  }
  std::optional<std::vector<std::uint8_t>> bytes;
  if (to.DataType == FieldType::String) {
    // Any value has a text; a text cut by a shorter field is what the
    // shorter field asks for.
    std::string text = ValueText(from, old_record);
    // Raw text is cut at its first zero byte, so the bytes "AB\0\0" become "AB".
    if (IsRaw(from.DataType)) text = text.substr(0, text.find('\0'));
    WriteFieldText(to, new_record, text, locale_id);
    return true;
  }
  if (IsRaw(to.DataType)) {
    // Only a raw or string source can fill a raw field; any other source leaves it NULL and
    // reports false.
    if (!IsRaw(from.DataType) && from.DataType != FieldType::String) {
      SetFieldNull(to, new_record);
      return false;
    }
    std::string raw = from.DataType == FieldType::String ? ReadFieldText(from, old_record) : ValueText(from, old_record);
    // The target is zero-filled and the source copied up to its size, so a 10-byte text in a
    // 4-byte field keeps its first 4 bytes and a shorter one is padded with zeros.
    bytes.emplace(PhysicalSizeOf(to.DataType, to.Length), 0);
    std::memcpy(bytes->data(), raw.data(), std::min(raw.size(), bytes->size()));
  } else if (from.DataType == FieldType::String) {
    std::string text = ReadFieldText(from, old_record);
    if (to.DataType == FieldType::Boolean) {
      std::optional<bool> value = ParseBoolean(text);
      // Two bytes, little-endian 1 or 0, the same layout NumberBytes writes for a Boolean. Text
      // that does not parse leaves `bytes` empty.
      if (value) bytes = std::vector<std::uint8_t>{static_cast<std::uint8_t>(*value ? 1 : 0), 0};
    } else {
      // Keywords stay words: a stored text is a value, not a default.
      bool keyword = text.find("CURRENT_") != std::string::npos || text.find("current_") != std::string::npos;
      if (!keyword) bytes = EncodeValueText(to, text, TCurrentValues{});
    }
  } else if (IsNumeric(from.DataType) && IsNumeric(to.DataType)) {
    bytes = NumberBytes(to, NumberOf(from, read.Bytes));
  } else if (IsTemporal(from.DataType) && IsTemporal(to.DataType)) {
    bytes = TemporalBytes(from, read.Bytes, to);
  }
  // A type pair that no branch handled, such as a Date to an Integer, ends here with the target
  // NULL.
  if (!bytes) {
    SetFieldNull(to, new_record);
    return false;
  }
  WriteField(to, new_record, *bytes, locale_id);
  return true;
}

}  // namespace koralt::maintenance
