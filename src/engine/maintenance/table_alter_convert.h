#pragma once

// How AlterTable carries a value from a field of the old layout to a field
// of the new one.
//
// - A value always becomes text for a string field (cut to its size).
// - Numbers convert among the number types (and booleans) by value; a value
//   the new type cannot hold (70,000 into a smallint, a float beyond the
//   integer range, NaN) does not convert, a fraction going to an integer
//   type is cut toward zero.
// - Dates, times and timestamps convert among themselves where one holds
//   what the other does (a date or a time of day becomes a timestamp, a
//   timestamp gives its date or its time); a date and a time do not mix.
// - Text converts to any type through the engine's text forms; a text that
//   does not parse does not convert.
// - Bytes take bytes or the characters of a text.
// Anything else does not convert.

#include <cstdint>
#include <span>
#include <string>

#include "storage/records/field_types.h"

namespace koralt::maintenance {

// Writes the value `from` has in `old_record` into `to` of `new_record`.
// A NULL stays NULL. False (and `to` NULL) when the value does not convert.
bool ConvertFieldValue(const TFieldDescriptor& from, std::span<const std::uint8_t> old_record,
                       const TFieldDescriptor& to, std::span<std::uint8_t> new_record, std::uint32_t locale_id);

// The engine's text form of a field value that is not a BLOB (the raw
// bytes of a bytes field); empty for NULL.
std::string ValueText(const TFieldDescriptor& field, std::span<const std::uint8_t> record);

}  // namespace koralt::maintenance
