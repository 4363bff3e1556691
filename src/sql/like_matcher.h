#pragma once

// The LIKE predicate's matcher: `%` matches any run of characters (none
// included), `_` exactly one, and the escape character, when there is one,
// makes the pattern character after it literal (`%`, `_` and itself too).
// Comparison is byte for byte and case-sensitive; case-insensitive searches
// are written with UPPER or LOWER on both sides.

#include <optional>
#include <string_view>

namespace koralt::sql {

// Whether `subject` matches `pattern`. A memo is passed as its whole text up
// to its first zero byte; NULL operands are decided by the caller (LIKE is
// then FALSE) and never reach this function.
bool LikeMatch(std::string_view subject, std::string_view pattern,
               std::optional<char> escape = std::nullopt);

}  // namespace koralt::sql
