/*
 * Turns an SQL-style column type such as "VARCHAR(20)" or "DECIMAL(10,2)" into the engine's field
 * type, subtype, length and scale. Upper removes every space and upper-cases the text. SplitType
 * then separates the name from a parenthesized, comma-separated list of integers. ParseSqlType
 * matches the name against a fixed set of spellings and checks how many arguments each family
 * allows. Text that fails to split, or that matches no name, yields nullopt.
 */
#include "koralt/sql_type.h"

#include <cctype>
#include <charconv>
#include <vector>

namespace koralt::tool {
namespace {

// Every space is removed, not only the outer ones, so "varchar ( 20 )" becomes "VARCHAR(20)". Tabs
// are kept. The cast to unsigned char keeps toupper defined for bytes above 127.
std::string Upper(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Splits "NAME(a,b)" into the name and its numeric arguments.
bool SplitType(const std::string& text, std::string& name, std::vector<int>& args) {
  // Without a '(' the whole text is the name and args stays empty.
  auto open = text.find('(');
  if (open == std::string::npos) {
    name = text;
    return true;
  }
  // A '(' that is not closed by the last character fails, as in "CHAR(5" or "CHAR(5)X".
  if (text.back() != ')') return false;
  name = text.substr(0, open);
  // This is the text between '(' and the final ')'. For "DECIMAL(10,2)", open is 7 and the size is
  // 13, so substr(8, 4) gives "10,2".
  std::string inside = text.substr(open + 1, text.size() - open - 2);
  std::size_t start = 0;
  // The `<=` runs once even on "()", whose single empty part then fails. A trailing comma, as in
  // "(1,)", fails the same way.
  while (start <= inside.size()) {
    auto comma = inside.find(',', start);
    std::string part = inside.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    int value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // This rejects empty parts, trailing characters such as "5x", and values outside int. A
    // leading minus parses, so callers must range-check.
    if (ec != std::errc() || end != part.data() + part.size() || part.empty()) return false;
    args.push_back(value);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

}  // namespace

std::optional<TSqlType> ParseSqlType(std::string_view text) {
  std::string name;
  std::vector<int> args;
  if (!SplitType(Upper(text), name, args)) return std::nullopt;
  // For types that take no arguments: any argument makes the text invalid, and length and scale
  // stay 0.
  auto plain = [&](FieldType type, FieldSubtype sub = FieldSubtype::None) -> std::optional<TSqlType> {
    if (!args.empty()) return std::nullopt;
    return TSqlType{type, sub, 0, 0};
  };
  // Exactly one argument from 1 to kMaxFieldLength, stored as Length. "VARCHAR(20)" gives String
  // with length 20, while a bare "VARCHAR" or "VARCHAR(0)" fails.
  auto sized = [&](FieldType type, FieldSubtype sub = FieldSubtype::None) -> std::optional<TSqlType> {
    if (args.size() != 1 || args[0] < 1 || args[0] > kMaxFieldLength) return std::nullopt;
    return TSqlType{type, sub, static_cast<std::uint16_t>(args[0]), 0};
  };
  if (name == "VARCHAR") return sized(FieldType::String);
  if (name == "CHAR" || name == "CHARACTER") return sized(FieldType::String, FieldSubtype::FixedChar);
  if (name == "GUID") {
    if (!args.empty()) return std::nullopt;
    // GUID always has length 38 and accepts no argument.
    return TSqlType{FieldType::String, FieldSubtype::Guid, 38, 0};
  }
  if (name == "BYTES" || name == "VARBYTES" || name == "BINARY" || name == "VARBINARY") return sized(FieldType::Bytes);
  if (name == "INTEGER" || name == "INT") return plain(FieldType::Integer);
  if (name == "AUTOINC") return plain(FieldType::Integer, FieldSubtype::AutoInc);
  if (name == "SMALLINT") return plain(FieldType::SmallInt);
  if (name == "WORD") return plain(FieldType::Word);
  if (name == "LARGEINT") return plain(FieldType::LargeInt);
  if (name == "BOOLEAN" || name == "BOOL" || name == "BIT") return plain(FieldType::Boolean);
  if (name == "DATE") return plain(FieldType::Date);
  if (name == "TIME") return plain(FieldType::Time);
  if (name == "TIMESTAMP") return plain(FieldType::Timestamp);
  if (name == "MONEY") return plain(FieldType::Float, FieldSubtype::Money);
  // Up to two arguments are accepted but none is stored.
  if (name == "FLOAT") {
    if (args.size() > 2) return std::nullopt;
    return TSqlType{FieldType::Float, FieldSubtype::None, 0, 0};
  }
  if (name == "DECIMAL" || name == "NUMERIC") {
    if (args.size() > 2) return std::nullopt;
    // Only the scale is kept, and it must be 0 to 4. The first argument is accepted but not
    // stored. "DECIMAL(10,2)" gives Bcd with scale 2, "DECIMAL(10)" gives scale 0, and
    // "DECIMAL(10,5)" fails.
    int scale = args.size() == 2 ? args[1] : 0;
    if (scale < 0 || scale > 4) return std::nullopt;
    return TSqlType{FieldType::Bcd, FieldSubtype::None, 0, static_cast<std::uint8_t>(scale)};
  }
  if (name == "MEMO" || name == "LONGVARCHAR") return plain(FieldType::Blob, FieldSubtype::Memo);
  if (name == "BLOB" || name == "LONGVARBINARY") return plain(FieldType::Blob);
  if (name == "GRAPHIC") return plain(FieldType::Blob, FieldSubtype::Graphic);
  // Any other name is not a stored type.
  return std::nullopt;
}

}  // namespace koralt::tool
