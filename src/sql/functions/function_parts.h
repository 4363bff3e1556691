#pragma once

// Shared by the files that evaluate functions (not part of the library's
// interface): the evaluated arguments of one call and the readers of
// numeric arguments.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sql/exp_token.h"
#include "sql/functions/functions.h"
#include "sql/functions/value_convert.h"

namespace koralt::sql::functions {

// The arguments of one call, evaluated in order into pooled nodes. Up to
// four live inline, so a call allocates nothing but pooled nodes.
class TArgs {
public:
  TArgs(const TExpToken& node, TFunctionEvalHost& host);
  TArgs(const TArgs&) = delete;
  TArgs& operator=(const TArgs&) = delete;

  std::size_t Count() const { return count_; }
  TExpToken& operator[](std::size_t i) { return i < inline_.size() ? *inline_[i] : *more_[i - inline_.size()]; }
  // Whether any of the first `count` arguments is NULL or missing.
  bool AnyNull(std::size_t count);

private:
  std::size_t count_ = 0;
  std::array<TExpPtr, 4> inline_{};
  std::vector<TExpPtr> more_;
};

// A whole-number argument: an integer type by its low 32 bits; a float or
// BCD (which type checking does not let through, but an unchecked tree
// may hold) truncated and clamped. Nothing for NULL and other types.
std::optional<std::int32_t> WholeArg(const TExpToken& v);
// A number as a double; nothing for NULL and non-numbers.
std::optional<double> NumberArg(const TExpToken& v);

// The declared type of a node as a conversion target.
TValueType TypeOf(const TExpToken& node);

// A string result of the node's kind (memo or string); empty gives NULL
// where `empty_is_null`.
void StringResult(const TExpToken& node, std::string_view text, TExpToken& out, bool empty_is_null = true);
// A float result; an infinity or NaN (a domain error) gives NULL.
void FloatResult(double value, TExpToken& out);

void EvalText(const TExpToken& node, TArgs& args, TExpToken& out, const TEvalContext& context);
void EvalNumeric(const TExpToken& node, TArgs& args, TExpToken& out);
void EvalTemporal(const TExpToken& node, TArgs& args, TExpToken& out);
void EvalCustom(const TExpToken& node, TArgs& args, TExpToken& out);

}  // namespace koralt::sql::functions
