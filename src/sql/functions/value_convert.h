#pragma once

// The engine's conversion between value types. One routine serves CAST, the
// results of IF, IFNULL and COALESCE, custom function results and the values
// that INSERT and UPDATE write, so that a value means the same wherever it
// changes type.
//
// A conversion either succeeds exactly as its rule says or fails; it never
// wraps, saturates or guesses. In particular a number that does not fit the
// target integer type (70000 into a smallint, 1e20 into an integer, NaN
// anywhere) fails, so CAST gives NULL and a stored value is refused rather
// than silently changed.
//
// Text forms never depend on the user's regional settings: "." is the
// decimal separator both ways, dates are "yyyy-mm-dd", times "hh:mm" with
// ":ss" when seconds or milliseconds are not zero and ".zzz" (three digits)
// when milliseconds are not zero.

#include <cstdint>
#include <optional>
#include <string>

#include "sql/exp_token.h"

namespace koralt::sql {

// The type a value is converted to: data type, subtype, size (a string's
// size counts its NUL; 0 = no limit) and scale (BCD decimals).
struct TValueType {
  std::uint8_t Type = 0;
  std::uint8_t SubType = 0;
  std::int32_t Size = 0;
  std::uint8_t Scale = 0;
};

// Whether type checking lets a value of the source type be cast to the
// target type. A NULL literal (type 0) may always be cast.
bool CastAllowed(std::uint8_t source_type, std::uint8_t source_subtype, std::uint8_t target_type,
                 std::uint8_t target_subtype);

// The text form of a non-NULL value; nothing for bytes and for values that
// have no text (a BLOB that is not a memo gives its bytes up to the first
// NUL).
std::optional<std::string> ValueToText(const TExpToken& value);

// Converts a non-NULL `value` to `target` into `out` (which must not be
// `value`); false, with `out` untouched, when the conversion fails. A NULL
// value converts to a NULL of the target type.
bool ConvertValue(const TExpToken& value, const TValueType& target, TExpToken& out);

// ConvertValue that gives a NULL of the target type on failure.
void ConvertOrNull(const TExpToken& value, const TValueType& target, TExpToken& out);

// A NULL of the given type, subtype, size and scale.
void SetTypedNull(TExpToken& out, const TValueType& type);

}  // namespace koralt::sql
