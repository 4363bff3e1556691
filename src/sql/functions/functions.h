#pragma once

// The built-in functions of the expression language and the calling of
// custom functions: the argument rules and result types applied during type
// checking, and the computation applied during evaluation.
//
// Type checking hands every function node here after nothing else has
// touched it; the rules decide which arguments to check (a table name
// argument is a name, not a column) and raise the exact message for an
// argument of the wrong kind. Evaluation raises nothing: NULL arguments,
// failed conversions, degenerate arguments (an empty search text, RAND(0),
// a result too large to hold) and failing custom functions give NULL, or
// the documented 0 / FALSE.
//
// Integer arguments (lengths, positions, counts, decimals, seeds) come from
// integer types only; a largeint argument counts by its low 32 bits.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sql/exp_eval.h"
#include "sql/exp_token.h"

namespace koralt::sql {

// What type checking offers the function rules.
class TFunctionCheckHost {
public:
  virtual ~TFunctionCheckHost() = default;
  // Type-checks one argument of `function` in place (binding columns,
  // converting literals, wrapping booleans).
  virtual void CheckArgument(TExpToken*& slot, TExpToken& function) = 0;
  // Raises the caller's error with `message`.
  [[noreturn]] virtual void Fail(const std::string& message) const = 0;
  virtual const std::string& Context() const = 0;
  virtual bool AllowUntypedNull() const = 0;
};

// Checks the arguments of a function node and sets its type, subtype, size
// and scale.
void CheckFunction(TExpToken& node, TFunctionCheckHost& host);

// What evaluation offers the function rules.
class TFunctionEvalHost {
public:
  virtual ~TFunctionEvalHost() = default;
  virtual void Evaluate(const TExpToken& node, TExpToken& out) = 0;
  // Whether a boolean node is TRUE (NULL counts as FALSE).
  virtual bool Truth(const TExpToken& node) = 0;
  virtual const TEvalContext& Context() const = 0;
};

// The value of a function node into `out`.
void EvaluateFunction(const TExpToken& node, TExpToken& out, TFunctionEvalHost& host);

// The longest text a string function builds (16 MiB). A longer result
// (REPEAT, REPLACE) is NULL instead of an allocation the input chose.
inline constexpr std::size_t kMaxFunctionText = std::size_t{1} << 24;

// Answers that only the layers binding tables to columns can give. The SQL
// executor installs them once at start-up; until then LASTAUTOINC gives 0
// and text searches use the engine's tokenizer on the column's value.
struct TFunctionServices {
  // The last automatically incremented value of the table a LASTAUTOINC or
  // IDENT_CURRENT node was bound to (its SourceTable).
  std::function<std::int32_t(const void* source_table)> LastAutoInc;
  // How many of `words` the column's value matches by the column table's
  // text-index rules (count = false: 1 when it matches, else 0).
  std::function<std::uint32_t(const TExpToken& column, std::string_view value, std::string_view words, bool count)>
      TextMatch;
};
TFunctionServices& FunctionServices();

// The built-in text match: every word of `words` (a trailing `*` matches
// any ending) must occur among the words of `value`, compared without
// regard to case; with `count`, the number of occurrences of the words.
// Words are formed by the engine's text tokenizer.
std::uint32_t DefaultTextMatch(std::string_view value, std::string_view words, bool count);

}  // namespace koralt::sql
