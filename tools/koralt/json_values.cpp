/*
 * Converts single field values between the engine's little-endian record bytes and JSON, in both
 * directions. FieldToJson and BlobToJson read a value from a record or from a BLOB's bytes.
 * JsonToField and JsonToBlob check a JSON value against the field's type and size and either store
 * it or return a message saying why not, an empty string meaning success. Text crosses between
 * UTF-8 and Windows-1256, and dates and times go through the shared text helpers, so the forms
 * written are the forms read back.
 */
#include "koralt/json_values.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/byte_order.h"
#include "platform/codepage.h"
#include "storage/records/bcd.h"
#include "storage/records/record_values.h"
#include "storage/records/text_formats.h"

namespace koralt::tool {
namespace {

using nlohmann::json;

std::string DateText(std::int32_t day) {
  int y = 0, m = 0, d = 0;
  DecodeDate(day, y, m, d);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
  return text;
}

std::string TimeText(std::int32_t ms) {
  // A negative time prints as midnight; hours are not wrapped, so 90000000 ms prints as
  // 25:00:00.000.
  if (ms < 0) ms = 0;
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return text;
}

bool FromHex(const std::string& text, std::vector<std::uint8_t>& out) {
  // Two digits per byte in either case; an odd length or any other character fails, leaving in
  // `out` the bytes decoded so far.
  if (text.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

template <typename T>
bool IntegerIn(const json& value, T& out) {
  // Fails for non-integers such as 1.5 and for values outside T: 70000 fails for int16_t, and -1
  // fails for uint16_t on the lower bound of the signed branch.
  if (!value.is_number_integer()) return false;
  // An unsigned JSON number is never negative, so only the upper bound needs checking; this also
  // keeps values above the int64 range from being read as int64.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  auto v = value.get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

std::vector<std::uint8_t> Bytes(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return {p, p + size};
}

}  // namespace

std::string ToHex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

json FieldToJson(const TFieldDescriptor& field, std::span<const std::uint8_t> record) {
  TFieldRead read = ReadField(field, record);
  // A field the record marks as null becomes JSON null whatever its type.
  if (read.IsNull) return nullptr;
  const std::uint8_t* p = read.Bytes.data();
  switch (field.DataType) {
    case FieldType::String:
      return platform::Cp1256ToUtf8(ReadFieldText(field, record));
    case FieldType::Date:
      return DateText(le::I32(p));
    case FieldType::Time:
      return TimeText(le::I32(p));
    case FieldType::Timestamp: {
      double ts = le::F64(p);
      return DateText(TimestampDate(ts)) + " " + TimeText(TimestampTime(ts));
    }
    case FieldType::Boolean:
      // Booleans are stored as a 16-bit word; any non-zero value reads as true.
      return le::U16(p) != 0;
    case FieldType::SmallInt:
      return le::I16(p);
    case FieldType::Integer:
      return le::I32(p);
    case FieldType::Word:
      return le::U16(p);
    case FieldType::LargeInt:
      return le::I64(p);
    case FieldType::Float: {
      double v = le::F64(p);
      // JSON has no NaN or infinity, so such values come out as null.
      return std::isfinite(v) ? json(v) : json(nullptr);
    }
    case FieldType::Bcd:
      return CurrencyToText(BcdToCurrency(p));
    case FieldType::Bytes:
    case FieldType::VarBytes:
      // Both byte types come out as hex of the whole field, including any zero padding that
      // JsonToField added.
      return ToHex(read.Bytes);
    default:
      return nullptr;
  }
}

json BlobToJson(const TFieldDescriptor& field, const std::vector<std::uint8_t>& value) {
  // Memo BLOBs are Windows-1256 text; every other subtype is shown as hex.
  if (field.SubType == FieldSubtype::Memo) {
    return platform::Cp1256ToUtf8(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  }
  return ToHex(value);
}

std::string JsonToField(const TFieldDescriptor& field, const json& value, std::span<std::uint8_t> record,
                        std::uint32_t locale_id) {
  if (value.is_null()) {
    // JSON null marks the field null instead of writing zero bytes.
    SetFieldNull(field, record);
    return {};
  }
  // Writes the encoded bytes and returns the empty success text, so each case can end with return
  // put(...).
  auto put = [&](const std::vector<std::uint8_t>& bytes) {
    WriteField(field, record, bytes, locale_id);
    return std::string();
  };
  auto text_of = [&](std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
  };
  std::string text;
  switch (field.DataType) {
    case FieldType::String: {
      if (!text_of(text)) return "expected a string";
      auto cp = platform::Utf8ToCp1256(text);
      if (!cp) return "the text has characters that Windows-1256 cannot hold";
      // Length is measured in converted Windows-1256 bytes against field.Length; text holding a
      // NUL is refused as well.
      if (cp->size() > field.Length) return "the text is longer than " + std::to_string(field.Length) + " characters";
      if (cp->find('\0') != std::string::npos) return "the text holds a NUL character";
      WriteFieldText(field, record, *cp, locale_id);
      return {};
    }
    case FieldType::Date: {
      std::optional<std::int32_t> day;
      if (!text_of(text) || !(day = ParseDate(text))) return "expected a date YYYY-MM-DD";
      std::uint8_t b[4];
      le::PutI32(b, *day);
      return put(Bytes(b, 4));
    }
    case FieldType::Time: {
      std::optional<std::int32_t> ms;
      if (!text_of(text) || !(ms = ParseTime(text))) return "expected a time HH:MM:SS.mmm";
      std::uint8_t b[4];
      le::PutI32(b, *ms);
      return put(Bytes(b, 4));
    }
    case FieldType::Timestamp: {
      std::optional<double> ts;
      if (!text_of(text) || !(ts = ParseTimestamp(text))) return "expected a timestamp YYYY-MM-DD HH:MM:SS.mmm";
      std::uint8_t b[8];
      le::PutF64(b, *ts);
      return put(Bytes(b, 8));
    }
    case FieldType::Boolean: {
      // Only JSON true or false is taken; 1 or "true" is refused.
      if (!value.is_boolean()) return "expected true or false";
      std::uint8_t b[2];
      le::PutU16(b, value.get<bool>() ? 1 : 0);
      return put(Bytes(b, 2));
    }
    case FieldType::SmallInt: {
      std::int16_t v;
      if (!IntegerIn(value, v)) return "expected an integer from -32768 to 32767";
      std::uint8_t b[2];
      le::PutI16(b, v);
      return put(Bytes(b, 2));
    }
    case FieldType::Word: {
      std::uint16_t v;
      if (!IntegerIn(value, v)) return "expected an integer from 0 to 65535";
      std::uint8_t b[2];
      le::PutU16(b, v);
      return put(Bytes(b, 2));
    }
    case FieldType::Integer: {
      std::int32_t v;
      if (!IntegerIn(value, v)) return "expected a 32-bit integer";
      std::uint8_t b[4];
      le::PutI32(b, v);
      return put(Bytes(b, 4));
    }
    case FieldType::LargeInt: {
      std::int64_t v;
      if (!IntegerIn(value, v)) return "expected a 64-bit integer";
      std::uint8_t b[8];
      le::PutI64(b, v);
      return put(Bytes(b, 8));
    }
    case FieldType::Float: {
      if (!value.is_number()) return "expected a number";
      std::uint8_t b[8];
      le::PutF64(b, value.get<double>());
      return put(Bytes(b, 8));
    }
    case FieldType::Bcd: {
      std::optional<std::int64_t> currency;
      // A JSON number is turned back into its JSON text first, so 12.5 is parsed from "12.5" just
      // as a string would be.
      if (value.is_string()) {
        currency = TextToCurrency(value.get<std::string>());
      } else if (value.is_number()) {
        currency = TextToCurrency(value.dump());
      }
      if (!currency) return "expected a decimal number";
      TBcd bcd = CurrencyToBcd(*currency, field.PhysicalScale);
      // Converting to BCD at the field's scale and back must give the same amount; otherwise the
      // value has more decimal places than the field keeps and is refused, not rounded.
      if (BcdToCurrency(bcd.data()) != *currency) {
        return "the number has more than " + std::to_string(field.PhysicalScale) + " decimal places";
      }
      return put(Bytes(bcd.data(), bcd.size()));
    }
    case FieldType::Bytes:
    case FieldType::VarBytes: {
      std::vector<std::uint8_t> bytes;
      if (!text_of(text) || !FromHex(text, bytes)) return "expected hexadecimal bytes";
      if (bytes.size() > field.Length) return "more than " + std::to_string(field.Length) + " bytes";
      // Shorter values are padded with zero bytes to the full field length: "0a0b" into a 4-byte
      // field stores 0a 0b 00 00.
      bytes.resize(field.Length, 0);
      return put(bytes);
    }
    default:
      return "this field type cannot take a value here";
  }
}

std::string JsonToBlob(const TFieldDescriptor& field, const json& value, std::vector<std::uint8_t>& out) {
  // Cleared first, so a null value yields empty bytes.
  out.clear();
  if (value.is_null()) return {};
  if (!value.is_string()) return "expected a string";
  std::string text = value.get<std::string>();
  if (field.SubType == FieldSubtype::Memo) {
    auto cp = platform::Utf8ToCp1256(text);
    if (!cp) return "the text has characters that Windows-1256 cannot hold";
    out.assign(cp->begin(), cp->end());
    return {};
  }
  if (!FromHex(text, out)) return "expected hexadecimal bytes";
  return {};
}

}  // namespace koralt::tool
