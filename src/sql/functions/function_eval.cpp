// Evaluation of function nodes: the dispatch, the functions that choose or
// convert a value (CAST, IF, IFNULL, COALESCE, aggregates outside an
// aggregation), text searches and table lookups.

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/charcase.h"
#include "sql/functions/function_parts.h"
#include "sql/functions/functions.h"
#include "sql/functions/value_convert.h"
#include "storage/records/bcd.h"
#include "storage/data_engine.h"

namespace koralt::sql {
namespace functions {

// Each argument is evaluated through the host in order, into a fresh pooled node. The first four
// go into inline_ and the rest into more_, so reserve only covers the overflow: six arguments
// reserve two slots. A null argument pointer gives a NULL value and is not evaluated.
TArgs::TArgs(const TExpToken& node, TFunctionEvalHost& host) : count_(node.Args.size()) {
  if (count_ > inline_.size()) more_.reserve(count_ - inline_.size());
  for (std::size_t i = 0; i < count_; ++i) {
    TExpPtr value = NewToken();
    if (node.Args[i] != nullptr) {
      host.Evaluate(*node.Args[i], *value);
    } else {
      value->SetNull();
    }
    if (i < inline_.size()) {
      inline_[i] = std::move(value);
    } else {
      more_.push_back(std::move(value));
    }
  }
}

// A missing argument counts as NULL: with two arguments, AnyNull(3) is true without looking at any
// value.
bool TArgs::AnyNull(std::size_t count) {
  if (count_ < count) return true;
  for (std::size_t i = 0; i < count; ++i) {
    if ((*this)[i].IsNull) return true;
  }
  return false;
}

std::optional<std::int32_t> WholeArg(const TExpToken& v) {
  if (v.IsNull) return std::nullopt;
  if (IsIntegerType(v.DataType)) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.IntegerValue())));
  }
  double d;
  if (v.DataType == dt::Float) {
    d = v.FloatValue();
  } else if (v.DataType == dt::Bcd) {
    // The integer division drops the fraction before the conversion to double.
    d = static_cast<double>(v.CurrencyValue() / kCurrencyScale);
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  // Truncation comes before clamping, so -2.9 gives -2 and 3e10 gives INT32_MAX; the clamp keeps
  // the cast to int32 in range.
  d = std::clamp(std::trunc(d), static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX));
  return static_cast<std::int32_t>(d);
}

std::optional<double> NumberArg(const TExpToken& v) {
  if (v.IsNull) return std::nullopt;
  if (IsIntegerType(v.DataType)) return static_cast<double>(v.IntegerValue());
  if (v.DataType == dt::Float) return v.FloatValue();
  // Unlike WholeArg, the division is done in doubles, so the fraction is kept.
  if (v.DataType == dt::Bcd) return static_cast<double>(v.CurrencyValue()) / static_cast<double>(kCurrencyScale);
  return std::nullopt;
}

TValueType TypeOf(const TExpToken& node) { return TValueType{node.DataType, node.SubType, node.Size, node.Scale}; }

void StringResult(const TExpToken& node, std::string_view text, TExpToken& out, bool empty_is_null) {
  // A memo node gives a memo result and any other node a plain string; a NULL result keeps the
  // node's Size.
  const bool memo = node.DataType == dt::Blob && node.SubType == st::Memo;
  if (text.empty() && empty_is_null) {
    SetTypedNull(out, TValueType{memo ? dt::Blob : dt::String, memo ? st::Memo : std::uint8_t{0}, node.Size, 0});
    return;
  }
  out.SetString(text, memo ? st::Memo : 0);
}

void FloatResult(double value, TExpToken& out) {
  if (!std::isfinite(value)) {
    SetTypedNull(out, TValueType{dt::Float, 0, 8, 0});
    return;
  }
  out.SetFloat(value);
}

namespace {

// IF, IFNULL and COALESCE evaluate only the arguments they need, and give
// the chosen value converted to the function's type.
void EvalConditional(const TExpToken& n, TExpToken& out, TFunctionEvalHost& host) {
  const TExpToken* chosen = nullptr;
  if (n.Operator == op::Coalesce) {
    TExpPtr value = NewToken();
    // COALESCE reuses one node for every argument, skips null argument pointers and stops at the
    // first non-NULL value, so later arguments are never evaluated.
    for (const TExpToken* arg : n.Args) {
      if (arg == nullptr) continue;
      host.Evaluate(*arg, *value);
      if (!value->IsNull) {
        ConvertOrNull(*value, TypeOf(n), out);
        return;
      }
    }
    return SetTypedNull(out, TypeOf(n));
  }
  // IF and IFNULL both need three arguments: the test, the value taken when the test holds, and
  // the other value. Fewer arguments give a NULL of the node's type.
  if (n.Args.size() < 3 || n.Args[0] == nullptr) return SetTypedNull(out, TypeOf(n));
  bool first;
  if (n.Operator == op::If) {
    first = host.Truth(*n.Args[0]);
  } else {
    TExpPtr test = NewToken();
    host.Evaluate(*n.Args[0], *test);
    // For IFNULL the test holds when its value is NULL, so IFNULL(x, y, z) gives y for a NULL x
    // and z otherwise.
    first = test->IsNull;
  }
  chosen = n.Args[first ? 1 : 2];
  if (chosen == nullptr) return SetTypedNull(out, TypeOf(n));
  TExpPtr value = NewToken();
  host.Evaluate(*chosen, *value);
  // With no declared type, the chosen value passes through unconverted.
  if (n.DataType == dt::Unknown) return out.CopyValueFrom(*value);
  ConvertOrNull(*value, TypeOf(n), out);
}

// Outside an aggregation an aggregate node stands for its argument's value,
// in the aggregate's type where the value converts to it.
void EvalAggregateArgument(const TExpToken& n, TArgs& args, TExpToken& out) {
  if (args.Count() == 0) return SetTypedNull(out, TypeOf(n));
  TExpToken& value = args[0];
  // A NULL argument, an unknown type or a failed conversion all leave the argument's own value.
  if (n.DataType == dt::Unknown || value.IsNull || !ConvertValue(value, TypeOf(n), out)) {
    out.CopyValueFrom(value);
  }
}

void EvalTextSearch(const TExpToken& n, TArgs& args, TExpToken& out) {
  const bool search = n.Operator == op::TextSearch;
  std::uint32_t matches = 0;
  const TExpToken* column = n.Args.size() > 1 ? n.Args[1] : nullptr;
  // Matching is attempted only when the second argument is a column node bound to a table and
  // neither of the first two values is NULL. Otherwise matches stays 0, giving false or 0.
  if (column != nullptr && column->Kind == NodeKind::Column && column->SourceTable != nullptr &&
      !args.AnyNull(2)) {
    const std::string_view words = args[0].StringValue();
    const std::string_view value = args[1].StringValue();
    const TFunctionServices& services = FunctionServices();
    // A registered TextMatch service takes precedence. The last flag asks for a count when the
    // operator is the occurrence count rather than the yes/no search.
    matches = services.TextMatch ? services.TextMatch(*column, value, words, !search)
                                 : DefaultTextMatch(value, words, !search);
  }
  if (search) return out.SetBoolean(matches > 0);
  // The count is capped to fit a word, so 70000 matches give 65535.
  out.SetWord(static_cast<std::uint16_t>(std::min<std::uint32_t>(matches, 65535)));
}

}  // namespace
}  // namespace functions

TFunctionServices& FunctionServices() {
  // A function-local static is created on first use and shared by every caller, so services
  // registered once apply to all later evaluations.
  static TFunctionServices services;
  return services;
}

std::uint32_t DefaultTextMatch(std::string_view value, std::string_view words, bool count) {
  const TDataEngine* engine = CurrentEngine();
  if (engine == nullptr) return 0;
  std::vector<TTextToken> wanted;
  std::vector<TTextToken> present;
  engine->TokenizeText("", "", words, engine->TextIncludeChars, engine->TextSpaceChars, true, false, wanted);
  engine->TokenizeText("", "", value, engine->TextIncludeChars, engine->TextSpaceChars, false, true, present);
  // An empty list of wanted words matches nothing, in either mode.
  if (wanted.empty()) return 0;
  // Stored words are uppercased once here and each wanted word is uppercased below, so both sides
  // are compared as ToUpper1256 maps them.
  for (TTextToken& t : present) t.Word = platform::ToUpper1256(t.Word);
  std::uint32_t total = 0;
  for (const TTextToken& w : wanted) {
    std::string word = platform::ToUpper1256(w.Word);
    // A '*' makes the word a prefix: everything from the star on is dropped, so "COMP*" matches
    // "COMPUTER" and "COMPILE".
    const std::size_t star = word.find('*');
    const bool prefix = star != std::string::npos;
    if (prefix) word.resize(star);
    std::uint32_t found = 0;
    for (const TTextToken& p : present) {
      const bool match = prefix ? p.Word.compare(0, word.size(), word) == 0 : p.Word == word;
      // Each matching token adds its Value rather than 1.
      if (match) found += p.Value;
    }
    if (found == 0 && !count) return 0;  // every word must occur
    total += found;
  }
  // In count mode the result is the sum over all wanted words. Otherwise, reaching here means
  // every word occurred, giving 1.
  return count ? total : 1;
}

void EvaluateFunction(const TExpToken& n, TExpToken& out, TFunctionEvalHost& host) {
  using namespace functions;
  const std::uint8_t code = n.Operator;
  // These are dispatched before TArgs so that only the arguments they need are evaluated.
  if (code == op::If || code == op::IfNull || code == op::Coalesce) return EvalConditional(n, out, host);
  if (code == op::Pi) return out.SetFloat(3.141592653589793);
  if (code == op::LastAutoInc || code == op::IdentCurrent) {
    // The argument is a table name; the executor binds the node to that table.
    const TFunctionServices& services = FunctionServices();
    // Without a bound table or a registered service, the result is 0.
    return out.SetInteger(n.SourceTable != nullptr && services.LastAutoInc ? services.LastAutoInc(n.SourceTable) : 0);
  }
  // From here on, every argument is evaluated in order before dispatch.
  TArgs args(n, host);
  // This test relies on the aggregate codes lying consecutively from Sum to Avg.
  if (code >= op::Sum && code <= op::Avg) return EvalAggregateArgument(n, args, out);
  if (code == op::Cast) {
    if (args.AnyNull(1)) return SetTypedNull(out, TypeOf(n));
    return ConvertOrNull(args[0], TypeOf(n), out);
  }
  if (code == op::TextSearch || code == op::TextOccurs) return EvalTextSearch(n, args, out);
  if (code == op::Custom) return EvalCustom(n, args, out);
  if ((code >= op::ExtractYear && code <= op::ExtractMSecond) || (code >= op::YearsFromMSecs && code <= op::MSecsFromMSecs)) {
    return EvalTemporal(n, args, out);
  }
  if ((code >= op::Upper && code <= op::Lower) || (code >= op::Substring && code <= op::Concat)) {
    return EvalText(n, args, out, host.Context());
  }
  // Any other code falls through to the numeric functions, which give NULL for codes they do not
  // handle.
  EvalNumeric(n, args, out);
}

}  // namespace koralt::sql
