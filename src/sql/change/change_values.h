#pragma once

// Values on their way into and out of the rows that INSERT and UPDATE
// write: the binding checks of the value expressions, reading a stored
// field as a value, and storing a value into a field of a record buffer.

#include <cstdint>
#include <string>
#include <vector>

#include "sql/exp_token.h"
#include "storage/records/field_types.h"

namespace koralt {
class TDataCursor;
}

namespace koralt::sql {

// One column a statement writes: the field of the target table and the
// name it was given by.
struct TTargetColumn {
  const TFieldDescriptor* Field = nullptr;
  std::string Name;
};

// Checks a constant value against its column at preparation: a string
// literal facing a date, time or timestamp column becomes that type in
// place, and otherwise the constant's type must be comparable with the
// column's. `context` is "insert values" or "update values". Values that
// are not constants are left to the conversion at execution.
void CheckConstantValue(TExpToken& value, const TFieldDescriptor& field, const std::string& context,
                        const std::string& database);

// Reads field `field` of `record` (a record of `cursor`'s table) as a value.
void ReadFieldValue(TDataCursor& cursor, const TFieldDescriptor& field, const std::vector<std::uint8_t>& record,
                    TExpToken& out);

// Stores `value` into `field` of `record`, a record buffer of `cursor`'s
// table: NULL as NULL; a BLOB or memo field receives the value's bytes
// (text without its NUL) through the cursor; any other field the value
// converted to the field's type, size and scale. False, with the field
// untouched, when the value does not convert or does not fit (a number out
// of the field's range is never wrapped).
bool StoreFieldValue(TDataCursor& cursor, const TFieldDescriptor& field, std::vector<std::uint8_t>& record,
                     const TExpToken& value, std::uint32_t locale);

// The message of a value that StoreFieldValue refused: "Type mismatch
// between column <name> and constant value <text> in <statement>
// statement", raised as the SQL error.
[[noreturn]] void RaiseStoreMismatch(const std::string& column, const TExpToken& value, const std::string& statement,
                                     const std::string& database);

// Frees the values a failed row left open in `cursor` for the BLOB fields
// of `record` (nothing stored, nothing raised).
void ReleaseRowBlobs(TDataCursor& cursor, std::vector<std::uint8_t>& record) noexcept;

// Raises the SQL error (11949) with `message` for `database`.
[[noreturn]] void RaiseSqlError(const std::string& database, const std::string& message);

}  // namespace koralt::sql
