#pragma once

// The LIKE predicate's matcher: `%` matches any run of characters (none
// included), `_` exactly one, and the escape character, when there is one,
// makes the pattern character after it literal (`%`, `_` and itself too).
// Without a locale characters compare byte for byte; under a table locale
// two characters are equal when the locale's comparison of the two
// one-character texts finds them equal (non-spacing differences ignored,
// case kept). Case-insensitive searches are written with UPPER or LOWER on
// both sides.

#include <cstdint>
#include <optional>
#include <string_view>

namespace koralt::sql {

// Whether `subject` matches `pattern`. A memo is passed as its whole text up
// to its first zero byte; NULL operands are decided by the caller (LIKE is
// then FALSE) and never reach this function.
bool LikeMatch(std::string_view subject, std::string_view pattern,
               std::optional<char> escape = std::nullopt, std::uint32_t locale = 0);

// Whether `needle` occurs in `subject`, byte for byte: what LikeMatch
// decides for '%needle%' without a locale when the needle holds no
// wildcard. Candidates are found sixteen places at a time by the first and
// the last byte of the needle and then compared whole.
bool ContainsBytes(std::string_view subject, std::string_view needle);

}  // namespace koralt::sql
