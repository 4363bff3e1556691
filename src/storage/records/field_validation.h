#pragma once

// Checks of field definitions: those for a new or restructured table, run
// before any file is written, and the limits checked when the descriptors
// are stored.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "storage/records/field_types.h"

namespace koralt {

// True when `text` is acceptable as the default, minimum or maximum of a
// field of `type`: empty always; dates "CURRENT_DATE" or a date; times
// "CURRENT_TIME" or a time; timestamps also "CURRENT_TIMESTAMP", "CURRENT_DATE",
// "CURRENT_TIME", a date or a time; numbers and booleans a text of that type;
// strings, BLOBs and bytes anything. The keywords ignore case.
bool IsValidValueText(FieldType type, std::string_view text);

// True when `c` may start a field name: A-Z, a-z, "_" or a code 128 to 254.
bool IsFieldNameStart(char c);

// Checks and normalises the definitions of a new table in place, in this
// order, raising the first failure with the field's and the table's names:
//  1. 1 to 1,024 fields, else KORALT_FLDLIMIT;
//  2. names trimmed of blanks; empty, hidden, badly starting, longer than 60
//     or duplicate (ignoring case) -> KORALT_INVALIDFIELDNAME;
//  3. duplicate field number, a type that no table holds, a string or bytes
//     length outside 1-512, compression above 9 or on a non-BLOB field, or
//     a calculated field -> KORALT_INVALIDFLDTYPE; length forced to 0 for
//     the other types, scale to 0 except for BCD;
//  4. default, minimum, maximum texts -> KORALT_INVALIDVCHKSTRUCT;
//  5. physical sizes and offsets derived.
// Returns the record length.
std::uint32_t ValidateFieldDefinitions(std::vector<TFieldDescriptor>& fields, std::string_view table_name);

// The limits checked when descriptors are stored: the 129th BLOB field
// raises KORALT_BLOBLIMIT, a record length above 32,768 KORALT_RECTOOBIG.
// The physical sizes must be derived. Returns the record length.
std::uint32_t CheckFieldStorageLimits(std::span<const TFieldDescriptor> fields, std::string_view table_name);

}  // namespace koralt
