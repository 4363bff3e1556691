#pragma once

// Column types written the way SQL writes them ("VARCHAR(20)",
// "DECIMAL(10,2)", "MEMO"), for table descriptions.

#include <optional>
#include <string>
#include <string_view>

#include "storage/records/field_types.h"

namespace koralt::tool {

struct TSqlType {
  FieldType Type = FieldType::Unknown;
  FieldSubtype SubType = FieldSubtype::None;
  std::uint16_t Length = 0;
  std::uint8_t Scale = 0;
};

// Nothing when the text is not a type this engine stores.
std::optional<TSqlType> ParseSqlType(std::string_view text);

}  // namespace koralt::tool
