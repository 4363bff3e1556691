#pragma once

// Field values as JSON, the same forms both ways: strings and memos as
// Unicode text (stored in Windows-1256), bytes and binary BLOBs as hex,
// dates "YYYY-MM-DD", times "HH:MM:SS.mmm", timestamps
// "YYYY-MM-DD HH:MM:SS.mmm", BCD as decimal text, booleans, numbers, null.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "storage/records/field_types.h"

namespace koralt::tool {

// The value of a non-BLOB field in `record` (BLOB fields: see BlobToJson).
nlohmann::json FieldToJson(const TFieldDescriptor& field, std::span<const std::uint8_t> record);
nlohmann::json BlobToJson(const TFieldDescriptor& field, const std::vector<std::uint8_t>& value);

// Writes `value` into a non-BLOB field of `record`. Returns an empty text on
// success, otherwise why the value does not fit the field.
std::string JsonToField(const TFieldDescriptor& field, const nlohmann::json& value, std::span<std::uint8_t> record,
                        std::uint32_t locale_id);
// The bytes a BLOB field stores for `value`, or the reason it cannot.
std::string JsonToBlob(const TFieldDescriptor& field, const nlohmann::json& value, std::vector<std::uint8_t>& out);

std::string ToHex(std::span<const std::uint8_t> bytes);

}  // namespace koralt::tool
