#pragma once

// What a new record receives (defaults, auto-increment values, record IDs)
// and the required / minimum / maximum checks of a record's values.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/field_types.h"

namespace koralt {

// The moment and GUID source for CURRENT_DATE, CURRENT_TIME,
// CURRENT_TIMESTAMP and CURRENT_GUID; passed in so that one record (or
// one statement) sees one moment.
struct TCurrentValues {
  std::int32_t Date = 0;  // day number
  std::int32_t Time = 0;  // milliseconds since midnight
  std::function<std::string()> NewGuid{};

  // Today and now from the system clock, with random GUIDs.
  static TCurrentValues FromSystemClock();
};

// The encoded value (physical bytes) of a value text for `field`, as a
// default, minimum or maximum of it yields: the keywords resolved with
// `now`, texts parsed in the engine's text formats, a BCD value through the
// currency form with the field's physical scale, a boolean 1 for a true text
// and 0 otherwise. Strings give the text itself. Nothing for an empty text,
// for a text that does not parse, and for BLOB and bytes fields.
std::optional<std::vector<std::uint8_t>> EncodeValueText(const TFieldDescriptor& field, std::string_view text,
                                                        const TCurrentValues& now);

// Zero-fills `record` (every field NULL) and stores the default of every
// field that has one, through the ordinary value rules.
void InitRecord(std::span<const TFieldDescriptor> fields, std::span<std::uint8_t> record, std::uint32_t locale_id,
                const TCurrentValues& now);

// Auto-increment counter: the next value after `last`, with 2,147,483,647
// followed by 0. (RecordIDs advance by NextCounterValue of the data file.)
std::int32_t NextAutoIncValue(std::int32_t last);
// After a store the counter only moves forward.
std::int32_t AdvanceCounter(std::int32_t last, std::int32_t stored);

bool IsAutoIncField(const TFieldDescriptor& field);

// Every auto-increment field that is NULL gets NextAutoIncValue(last).
void AssignAutoIncValues(std::span<const TFieldDescriptor> fields, std::span<std::uint8_t> record,
                         std::int32_t last);

// The table's last auto-increment value after storing `record`.
std::int32_t AdvanceAutoInc(std::span<const TFieldDescriptor> fields, std::span<const std::uint8_t> record,
                            std::int32_t last);

// True when any field has a required flag, a minimum or a maximum.
bool HasConstraints(std::span<const TFieldDescriptor> fields);

// Three-way comparison of two strings by the table's collation.
using TStringCompare = std::function<int(std::string_view, std::string_view)>;

// Tests the fields in order; the first failure raises, naming the field and
// the table: NULL in a required field KORALT_REQDERR, a value below the
// minimum KORALT_MINVALERR, above the maximum KORALT_MAXVALERR. The raw value
// is compared, so NULL counts as zero or the empty string. Numbers compare
// by value, dates, times and timestamps by their encodings, strings with
// `compare` (bytewise when empty), bytes bytewise; BLOBs have no bounds.
void CheckConstraints(std::span<const TFieldDescriptor> fields, std::span<const std::uint8_t> record,
                      std::string_view table_name, const TCurrentValues& now,
                      const TStringCompare& compare = {});

}  // namespace koralt
