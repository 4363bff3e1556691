// Conversion between value types, by source type:
//
//   string    parsed by the target's text form
//   date      text, timestamp (midnight), bytes
//   time      text, timestamp (on 1899-12-30), bytes
//   timestamp text, date, time, bytes
//   boolean   text "True"/"False", integer types and BCD 1/0, bytes
//   integers  text, boolean (0 is FALSE), other integer types when in range,
//             float, BCD, bytes
//   float     text (15 significant digits), integer types truncated toward
//             zero when in range, BCD rounded to 4 decimals, bytes
//   BCD       text, integer types truncated toward zero, boolean, float, bytes
//   bytes     bytes and BLOB only
//   BLOB      its bytes; a memo is a string
//
// Any value converts to a BLOB or to bytes by copying its stored bytes (the
// characters of a text).

#include "sql/functions/value_convert.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "sql/exp_eval.h"
#include "storage/records/bcd.h"
#include "storage/records/text_formats.h"

namespace koralt::sql {
namespace {


// The largest whole number of an integer type and the smallest.
std::int64_t MaxOf(std::uint8_t type) {
  switch (type) {
    case dt::SmallInt:
      return std::numeric_limits<std::int16_t>::max();
    case dt::Word:
      return std::numeric_limits<std::uint16_t>::max();
    case dt::Integer:
      return std::numeric_limits<std::int32_t>::max();
    default:
      return std::numeric_limits<std::int64_t>::max();
  }
}

std::int64_t MinOf(std::uint8_t type) {
  switch (type) {
    case dt::SmallInt:
      return std::numeric_limits<std::int16_t>::min();
    case dt::Word:
      return 0;
    case dt::Integer:
      return std::numeric_limits<std::int32_t>::min();
    default:
      return std::numeric_limits<std::int64_t>::min();
  }
}

void StoreWhole(TExpToken& out, std::uint8_t type, std::int64_t value) {
  switch (type) {
    case dt::SmallInt:
      out.SetSmallInt(static_cast<std::int16_t>(value));
      break;
    case dt::Word:
      out.SetWord(static_cast<std::uint16_t>(value));
      break;
    case dt::Integer:
      out.SetInteger(static_cast<std::int32_t>(value));
      break;
    default:
      out.SetLargeInt(value);
      break;
  }
}

// A double truncated toward zero, when the result lies in [low, high].
std::optional<std::int64_t> TruncatedWhole(double d, std::int64_t low, std::int64_t high) {
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  // 2^63 is exactly representable; everything below it converts safely.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  const auto whole = static_cast<std::int64_t>(t);
  if (whole < low || whole > high) return std::nullopt;
  return whole;
}

// The stored bytes of a value: the characters of a text, the value buffer
// of anything else.
std::vector<std::uint8_t> StoredBytes(const TExpToken& v) {
  if (IsStringFamily(v.DataType, v.SubType)) {
    const std::string_view text = v.StringValue();
    return {text.begin(), text.end()};
  }
  const std::int32_t size = std::max(0, std::min(v.Size, v.Capacity()));
  return {v.Data(), v.Data() + size};
}

// Converts to one of the integer types.
bool ToWhole(const TExpToken& v, std::uint8_t type, TExpToken& out) {
  const std::int64_t low = MinOf(type), high = MaxOf(type);
  std::optional<std::int64_t> whole;
  if (IsStringFamily(v.DataType, v.SubType)) {
    whole = ParseLargeInt(v.StringValue());
  } else if (v.DataType == dt::Boolean) {
    whole = v.BooleanValue() ? 1 : 0;
  } else if (IsIntegerType(v.DataType)) {
    whole = v.IntegerValue();
  } else if (v.DataType == dt::Float) {
    whole = TruncatedWhole(v.FloatValue(), low, high);
  } else if (v.DataType == dt::Bcd) {
    whole = v.CurrencyValue() / kCurrencyScale;  // truncates toward zero
  }
  if (!whole || *whole < low || *whole > high) return false;
  StoreWhole(out, type, *whole);
  return true;
}

bool ToFloat(const TExpToken& v, const TValueType& target, TExpToken& out) {
  std::optional<double> d;
  if (IsStringFamily(v.DataType, v.SubType)) {
    d = ParseFloat(v.StringValue());
  } else if (IsIntegerType(v.DataType)) {
    d = static_cast<double>(v.IntegerValue());
  } else if (v.DataType == dt::Float) {
    d = v.FloatValue();
  } else if (v.DataType == dt::Bcd) {
    d = static_cast<double>(v.CurrencyValue()) / static_cast<double>(kCurrencyScale);
  }
  if (!d) return false;
  out.SetFloat(*d, target.SubType == st::Money ? st::Money : 0);
  return true;
}

bool ToBcd(const TExpToken& v, const TValueType& target, TExpToken& out) {
  std::optional<std::int64_t> currency;
  constexpr std::int64_t kMaxWhole = std::numeric_limits<std::int64_t>::max() / kCurrencyScale;
  if (IsStringFamily(v.DataType, v.SubType)) {
    currency = TextToCurrency(v.StringValue());
  } else if (v.DataType == dt::Boolean) {
    currency = v.BooleanValue() ? kCurrencyScale : 0;
  } else if (IsIntegerType(v.DataType)) {
    const std::int64_t whole = v.IntegerValue();
    if (whole > kMaxWhole || whole < -kMaxWhole) return false;
    currency = whole * kCurrencyScale;
  } else if (v.DataType == dt::Float) {
    const double scaled = v.FloatValue() * static_cast<double>(kCurrencyScale);
    if (!std::isfinite(scaled) || scaled >= 9223372036854775807.0 || scaled <= -9223372036854775807.0) return false;
    currency = std::llround(scaled);  // half away from zero
  } else if (v.DataType == dt::Bcd) {
    currency = v.CurrencyValue();
  }
  if (!currency) return false;
  out.SetBcd(*currency, static_cast<std::uint8_t>(std::min<int>(target.Scale, kCurrencyDecimals)));
  return true;
}

bool ToBoolean(const TExpToken& v, TExpToken& out) {
  std::optional<bool> b;
  if (IsStringFamily(v.DataType, v.SubType)) {
    b = ParseBoolean(v.StringValue());
  } else if (v.DataType == dt::Boolean) {
    b = v.BooleanValue();
  } else if (IsIntegerType(v.DataType)) {
    b = v.IntegerValue() != 0;
  } else if (v.DataType == dt::Bcd) {
    b = v.CurrencyValue() != 0;
  }
  if (!b) return false;
  out.SetBoolean(*b);
  return true;
}

bool ToTemporal(const TExpToken& v, std::uint8_t type, TExpToken& out) {
  const std::uint8_t from = v.DataType;
  if (IsStringFamily(from, v.SubType)) {
    const std::string_view text = v.StringValue();
    if (type == dt::Date) {
      if (auto day = ParseDate(text)) {
        out.SetDate(*day);
        return true;
      }
    } else if (type == dt::Time) {
      if (auto ms = ParseTime(text)) {
        out.SetTime(*ms);
        return true;
      }
    } else if (auto stamp = ParseTimestamp(text)) {
      out.SetTimestamp(*stamp);
      return true;
    }
    return false;
  }
  switch (type) {
    case dt::Date:
      if (from == dt::Date) {
        out.SetDate(static_cast<std::int32_t>(v.IntegerValue()));
        return true;
      }
      if (from == dt::Timestamp && std::isfinite(v.FloatValue())) {
        out.SetDate(TimestampDate(v.FloatValue()));
        return true;
      }
      return false;
    case dt::Time:
      if (from == dt::Time) {
        out.SetTime(static_cast<std::int32_t>(v.IntegerValue()));
        return true;
      }
      if (from == dt::Timestamp && std::isfinite(v.FloatValue())) {
        out.SetTime(TimestampTime(v.FloatValue()));
        return true;
      }
      return false;
    default:
      if (from == dt::Timestamp) {
        out.SetTimestamp(v.FloatValue());
        return true;
      }
      if (from == dt::Date) {
        out.SetTimestamp(EncodeTimestamp(static_cast<std::int32_t>(v.IntegerValue()), 0));
        return true;
      }
      if (from == dt::Time) {
        out.SetTimestamp(EncodeTimestamp(kTimeOnlyDay, static_cast<std::int32_t>(v.IntegerValue())));
        return true;
      }
      return false;
  }
}

bool ToString(const TExpToken& v, const TValueType& target, TExpToken& out) {
  std::optional<std::string> text;
  if (v.DataType == dt::Blob && v.SubType != st::Memo) {
    // A BLOB gives its bytes, as far as a text can hold them.
    const std::vector<std::uint8_t> bytes = StoredBytes(v);
    const void* nul = bytes.empty() ? nullptr : std::memchr(bytes.data(), 0, bytes.size());
    const std::size_t length =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes.data()) : bytes.size();
    text.emplace(reinterpret_cast<const char*>(bytes.data()), length);
  } else if (!IsBytesType(v.DataType)) {
    text = ValueToText(v);
  }
  if (!text) return false;
  if (target.Size > 0 && text->size() > static_cast<std::size_t>(target.Size - 1)) {
    text->resize(static_cast<std::size_t>(target.Size - 1));
  }
  // A value's size is its length + 1; the declared size only limits it.
  out.SetString(*text);
  out.SubType = target.SubType == st::Memo ? 0 : target.SubType;
  return true;
}

bool ToBlob(const TExpToken& v, const TValueType& target, TExpToken& out) {
  if (target.SubType == st::Memo) {
    std::optional<std::string> text;
    if (IsBytesType(v.DataType) || v.DataType == dt::Blob) {
      const std::vector<std::uint8_t> bytes = StoredBytes(v);
      text.emplace(bytes.begin(), bytes.end());
    } else {
      text = ValueToText(v);
    }
    if (!text) return false;
    // A memo's text ends at its first NUL.
    if (const std::size_t nul = text->find('\0'); nul != std::string::npos) text->resize(nul);
    out.SetString(*text, st::Memo);
    return true;
  }
  out.SetBytes(StoredBytes(v), dt::Blob);
  out.SubType = target.SubType;
  return true;
}

bool ToBytes(const TExpToken& v, const TValueType& target, TExpToken& out) {
  std::vector<std::uint8_t> bytes = StoredBytes(v);
  if (target.Size > 0) bytes.resize(static_cast<std::size_t>(target.Size), 0);
  out.SetBytes(bytes, target.Type);
  return true;
}

}  // namespace

bool CastAllowed(std::uint8_t source_type, std::uint8_t source_subtype, std::uint8_t target_type,
                 std::uint8_t) {
  const std::uint8_t s = source_type;
  if (s == dt::Unknown) return true;
  if (target_type == dt::String || target_type == dt::Blob || IsBytesType(target_type)) return true;
  const bool text = IsStringFamily(s, source_subtype);
  const bool bytes = IsBytesType(s);
  if (text || bytes) return true;  // every target row below allows string and bytes
  switch (target_type) {
    case dt::Date:
      return s == dt::Date || s == dt::Timestamp;
    case dt::Time:
      return s == dt::Time || s == dt::Timestamp;
    case dt::Timestamp:
      return s == dt::Date || s == dt::Time || s == dt::Timestamp;
    case dt::Boolean:
      return s == dt::Boolean || IsIntegerType(s) || s == dt::Bcd;
    case dt::SmallInt:
    case dt::Word:
      return s == dt::Boolean || IsNumericType(s);
    case dt::Integer:
    case dt::Float:
    case dt::Bcd:
    case dt::LargeInt:
      return IsNumericType(s);
    default:
      return false;
  }
}

std::optional<std::string> ValueToText(const TExpToken& v) {
  if (v.IsNull) return std::nullopt;
  switch (v.DataType) {
    case dt::String:
      return std::string(v.StringValue());
    case dt::Blob:
      if (v.SubType == st::Memo) return std::string(v.StringValue());
      return std::nullopt;
    case dt::Date:
      return DateToText(static_cast<std::int32_t>(v.IntegerValue()));
    case dt::Time:
      return TimeToText(static_cast<std::int32_t>(v.IntegerValue()));
    case dt::Timestamp:
      if (!std::isfinite(v.FloatValue())) return std::nullopt;
      return TimestampToText(v.FloatValue());
    case dt::Boolean:
      return BooleanToText(v.BooleanValue());
    case dt::SmallInt:
    case dt::Word:
    case dt::Integer:
    case dt::LargeInt:
      return std::to_string(v.IntegerValue());
    case dt::Float:
      if (!std::isfinite(v.FloatValue())) return std::nullopt;
      return FloatToText(v.FloatValue());
    case dt::Bcd:
      return CurrencyToText(v.CurrencyValue());
    default:
      return std::nullopt;
  }
}

bool ConvertValue(const TExpToken& value, const TValueType& target, TExpToken& out) {
  if (value.IsNull) {
    SetTypedNull(out, target);
    return true;
  }
  // Bytes convert only to bytes (and, as every value, to a BLOB).
  if (IsBytesType(value.DataType) && !IsBytesType(target.Type) && target.Type != dt::Blob) return false;
  // A BLOB that is not a memo has no value of any other kind.
  if (value.DataType == dt::Blob && value.SubType != st::Memo && target.Type != dt::String &&
      target.Type != dt::Blob && !IsBytesType(target.Type)) {
    return false;
  }
  switch (target.Type) {
    case dt::String:
      return ToString(value, target, out);
    case dt::Blob:
      return ToBlob(value, target, out);
    case dt::Bytes:
    case dt::VarBytes:
      return ToBytes(value, target, out);
    case dt::Date:
    case dt::Time:
    case dt::Timestamp:
      return ToTemporal(value, target.Type, out);
    case dt::Boolean:
      return ToBoolean(value, out);
    case dt::SmallInt:
    case dt::Word:
    case dt::Integer:
    case dt::LargeInt:
      if (!ToWhole(value, target.Type, out)) return false;
      out.SubType = target.SubType;
      return true;
    case dt::Float:
      return ToFloat(value, target, out);
    case dt::Bcd:
      return ToBcd(value, target, out);
    default:
      return false;
  }
}

void ConvertOrNull(const TExpToken& value, const TValueType& target, TExpToken& out) {
  if (!ConvertValue(value, target, out)) SetTypedNull(out, target);
}

void SetTypedNull(TExpToken& out, const TValueType& type) {
  out.SetNull(type.Type);
  out.SubType = type.SubType;
  out.Size = type.Size > 0 ? type.Size : FixedSizeOf(type.Type);
  out.Scale = type.Scale;
}

}  // namespace koralt::sql
