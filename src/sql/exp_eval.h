#pragma once

// Type checking, rewriting and evaluation of expression trees.
//
// Type checking walks a parsed tree bottom-up, binds column references
// through the caller's callback, fills in every node's type and turns
// string literals into dates and times where they meet temporal operands.
// Rewriting makes a separate copy with constant sub-expressions folded and
// with the shapes an index can answer (string comparison nodes, fixed
// prefix LIKE). Evaluation computes a tree against one record.
//
// Expressions are two-valued: comparisons and predicates give TRUE or FALSE,
// never NULL; NULL = NULL is TRUE. Arithmetic on NULL gives NULL, integer
// arithmetic wraps, and division or MOD by zero gives NULL.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "sql/exp_token.h"

namespace koralt::sql {

struct TCheckOptions {
  std::uint16_t ErrorCode = 10051;
  std::string DatabaseName;
  std::string TableName;
  bool AllowUntypedNull = true;
  bool WrapBooleans = true;
  // Binds a column node (sets FieldNo, DataType, SubType, Size, Scale and
  // SourceTable); false when there is no such column.
  std::function<bool(TExpToken& column)> Bind;
  std::string Context = "filter expression";
};

// Checks and types the tree in place (the root may be replaced when a bare
// boolean is wrapped); raises the first type error.
void TypeCheck(TExpPtr& tree, const TCheckOptions& options);

struct TEvalContext {
  std::span<const std::uint8_t> Record{};
  const void* Owner = nullptr;
  std::uint32_t Locale = 0;
  // Fills `out` with the column's value from the record.
  std::function<void(const TExpToken& column, TExpToken& out)> Accessor;
};

// The value of the tree as a new constant node from the pool.
TExpPtr Evaluate(const TExpToken& tree, const TEvalContext& context);
// Whether a boolean tree is TRUE (NULL counts as FALSE).
bool EvaluateCondition(const TExpToken& tree, const TEvalContext& context);

struct TRewriteOptions {
  bool NoPartialCompare = true;
  bool CaseInsensitive = false;
  std::uint32_t Locale = 0;
};

// A rewritten copy of a checked tree; the input is left alone.
TExpPtr Rewrite(const TExpToken& tree, const TRewriteOptions& options);

// Compares two strings: with a locale through its collation, without one
// byte by byte; optionally ignoring case and over the first `prefix`
// characters only (0 = the whole strings). -1, 0 or 1.
int CompareStrings(std::string_view a, std::string_view b, bool case_insensitive, std::int32_t prefix,
                   std::uint32_t locale);

// Compares two non-NULL values of comparable types by value. -1, 0 or 1.
int CompareValues(const TExpToken& a, const TExpToken& b, std::uint32_t locale);

// The simple matcher for names of files and objects: `*` any run, every
// other character one character without regard to case.
bool MatchNamePattern(std::string_view name, std::string_view pattern);

// The trailing-run rule of the rewrites: whether `text` ends in a run of
// the wildcard `w` that can be dropped to leave a plain prefix.
bool HasTrailingRun(std::string_view text, char w, int escape);

// Type families.
bool IsStringFamily(std::uint8_t type, std::uint8_t subtype);
bool IsNumericType(std::uint8_t type);
bool IsIntegerType(std::uint8_t type);
bool IsTemporalType(std::uint8_t type);
bool IsBytesType(std::uint8_t type);
// Whether `=` accepts values of the two types (type and subtype each).
bool TypesComparable(std::uint8_t x, std::uint8_t xs, std::uint8_t y, std::uint8_t ys);

// Converts a constant node in place to `type` (with `scale` for BCD) when
// its value is exactly representable there; false (and unchanged) otherwise.
bool ConvertExactly(TExpToken& value, std::uint8_t type, std::uint8_t subtype, std::uint8_t scale);

}  // namespace koralt::sql
