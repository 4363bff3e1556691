// Evaluation of expression trees against one record.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "platform/charcase.h"
#include "platform/collation.h"
#include "platform/error_codes.h"
#include "sql/exp_eval.h"
#include "sql/functions/functions.h"
#include "sql/like_matcher.h"
#include "storage/records/bcd.h"
#include "storage/errors.h"
#include "storage/records/text_formats.h"

namespace koralt::sql {
namespace {

using i128 = __int128;

// Returns -1, 0 or 1 using only the < and > operators, so any type with those operators can be
// ordered; equal or unordered values give 0.
template <typename T>
int Order(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool IsIntegral(std::uint8_t t) { return IsIntegerType(t) || t == dt::Boolean; }

// Widens a value to one numeric scale for comparison and float arithmetic: Bcd is divided by
// kCurrencyScale and Date day counts are multiplied by kMillisecondsPerDay; integers and other
// types fall to IntegerValue.
long double AsLongDouble(const TExpToken& v) {
  switch (v.DataType) {
    case dt::Float:
    case dt::Timestamp:
      return v.FloatValue();
    case dt::Bcd:
      return static_cast<long double>(v.CurrencyValue()) / kCurrencyScale;
    case dt::Date:
      return static_cast<long double>(v.IntegerValue()) * kMillisecondsPerDay;
    default:
      return static_cast<long double>(v.IntegerValue());
  }
}

// Integer value of a number for the integer operators (truncating floats).
std::int64_t AsInt64(const TExpToken& v) {
  // NaN and infinities become 0, and finite values beyond ±9.2e18 are clamped so the cast to int64
  // cannot overflow; other floats truncate toward zero, e.g. -2.7 becomes -2.
  switch (v.DataType) {
    case dt::Float:
    case dt::Timestamp: {
      const double d = v.FloatValue();
      if (!std::isfinite(d)) return 0;
      if (d >= 9.2e18) return INT64_MAX;
      if (d <= -9.2e18) return INT64_MIN;
      return static_cast<std::int64_t>(d);
    }
    case dt::Bcd:
      return v.CurrencyValue() / kCurrencyScale;
    default:
      return v.IntegerValue();
  }
}

// Converts to the scaled Bcd integer: floats are multiplied by kCurrencyScale and rounded, with
// NaN giving 0 (d == d is false only for NaN) and out-of-range values, infinities included,
// clamped.
std::int64_t AsCurrency(const TExpToken& v) {
  if (v.DataType == dt::Bcd) return v.CurrencyValue();
  if (v.DataType == dt::Float) {
    const long double d = static_cast<long double>(v.FloatValue()) * kCurrencyScale;
    if (!(d == d)) return 0;
    if (d >= 9.2e18L) return INT64_MAX;
    if (d <= -9.2e18L) return INT64_MIN;
    return static_cast<std::int64_t>(std::llroundl(d));
  }
  // The product is formed in 128 bits so a large integer times the scale cannot overflow before it
  // is clamped to the int64 range.
  const i128 c = static_cast<i128>(v.IntegerValue()) * kCurrencyScale;
  if (c > INT64_MAX) return INT64_MAX;
  if (c < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(c);
}

// Stores an integer result in the node's integer type, wrapping.
void StoreInteger(TExpToken& out, std::uint8_t type, std::uint64_t bits) {
  // Only the low bits of the width are kept, so results wrap; e.g. 70000 stored as SmallInt keeps
  // 70000 - 65536 = 4464. Any type not listed is stored as a 32-bit Integer.
  switch (type) {
    case dt::LargeInt:
      out.SetLargeInt(static_cast<std::int64_t>(bits));
      break;
    case dt::SmallInt:
      out.SetSmallInt(static_cast<std::int16_t>(static_cast<std::uint16_t>(bits)));
      break;
    case dt::Word:
      out.SetWord(static_cast<std::uint16_t>(bits));
      break;
    default:
      out.SetInteger(static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)));
      break;
  }
}

// Walks an expression tree recursively, writing each node's value into a caller-supplied token; it
// holds only a reference to the context, so the context must outlive the evaluator.
class TEvaluator {
public:
  explicit TEvaluator(const TEvalContext& context) : c_(context) {}

  // Dispatches on node kind; kinds not listed yield a NULL of the node's declared type.
  void Eval(const TExpToken& n, TExpToken& out) {
    switch (n.Kind) {
      case NodeKind::Constant:
        out.CopyValueFrom(n);
        return;
      case NodeKind::Column:
        if (n.ColumnName == "*") {
          // All columns have no single value.
          out.SetNull(dt::Unknown);
          return;
        }
        // Column nodes need a row accessor in the context; without one the column reference cannot
        // be resolved and an error is raised.
        if (!c_.Accessor) {
          ErrorArgs args;
          args.MessageText = "Internal error: Column '" + n.ColumnName + "'" + " specified illegally";
          RaiseError(KORALT_SQLPARSE, args);
        }
        // IsNull is cleared first so the accessor only has to mark NULL when the column really is
        // NULL.
        out.IsNull = false;
        c_.Accessor(n, out);
        return;
      case NodeKind::Unary:
        return EvalUnary(n, out);
      case NodeKind::Binary:
        return EvalBinary(n, out);
      case NodeKind::StringCompare:
        return EvalStringCompare(n, out);
      case NodeKind::Predicate:
        return EvalPredicate(n, out);
      case NodeKind::Function:
        return EvalFunction(n, out);
      default:
        out.SetNull(n.DataType);
        return;
    }
  }

  // Only a non-NULL Boolean true counts; NULL, false and any non-Boolean value all give false.
  // Each call evaluates into its own fresh token.
  bool Truth(const TExpToken& n) {
    TExpPtr v = NewToken();
    Eval(n, *v);
    return !v->IsNull && v->DataType == dt::Boolean && v->BooleanValue();
  }

private:
  void EvalUnary(const TExpToken& n, TExpToken& out) {
    // Not is built on Truth, so a NULL or non-Boolean operand gives true.
    if (n.Operator == op::Not) {
      out.SetBoolean(!Truth(*n.Left));
      return;
    }
    Eval(*n.Left, out);
    if (n.Operator == op::IsNullTest || n.Operator == op::IsNotNullTest) {
      const bool is_null = out.IsNull;
      out.SetBoolean(n.Operator == op::IsNullTest ? is_null : !is_null);
      return;
    }
    // Unary plus and NULL operands pass the value through unchanged; from here on the operator is
    // negation.
    if (out.IsNull || n.Operator == op::Plus) return;
    switch (out.DataType) {
      case dt::Float:
        out.SetFloat(-out.FloatValue(), out.SubType);
        return;
      case dt::Timestamp:
        out.SetTimestamp(-out.FloatValue());
        return;
      // The most negative Bcd has no positive counterpart, so its negation is clamped to
      // INT64_MAX.
      case dt::Bcd: {
        const std::int64_t c = out.CurrencyValue();
        out.SetBcd(c == INT64_MIN ? INT64_MAX : -c, out.Scale);
        return;
      }
      case dt::Date:
      case dt::Time: {
        // The type is saved and put back around SetInteger so a negated Date or Time keeps its own
        // type; negation wraps in 32 bits.
        const std::uint8_t type = out.DataType;
        out.SetInteger(static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(out.IntegerValue())));
        out.DataType = type;
        return;
      }
      default:
        // Integer negation is done unsigned so the minimum value wraps instead of overflowing;
        // other types keep their value.
        if (IsIntegerType(out.DataType)) {
          StoreInteger(out, out.DataType, 0u - static_cast<std::uint64_t>(out.IntegerValue()));
        }
        return;
    }
  }

  void EvalBinary(const TExpToken& n, TExpToken& out) {
    // The right operand is evaluated first, and the left only when needed: for And only if the
    // right is true, for Or only if the right is false.
    if (n.Operator == op::And || n.Operator == op::Or) {
      const bool right = Truth(*n.Right);
      if (n.Operator == op::And) {
        out.SetBoolean(right && Truth(*n.Left));
      } else {
        out.SetBoolean(right || Truth(*n.Left));
      }
      return;
    }
    TExpPtr a = NewToken();
    TExpPtr b = NewToken();
    Eval(*n.Left, *a);
    Eval(*n.Right, *b);
    // Relies on the comparison operator codes forming one contiguous range from Eq to Le.
    if (n.Operator >= op::Eq && n.Operator <= op::Le) {
      out.SetBoolean(CompareOp(n.Operator, *a, *b));
      return;
    }
    Arithmetic(n, *a, *b, out);
  }

  bool CompareOp(std::uint8_t code, const TExpToken& a, const TExpToken& b) {
    // For equality two NULLs are equal and a NULL never equals a non-NULL.
    if (code == op::Eq || code == op::Ne) {
      bool equal;
      if (a.IsNull || b.IsNull) {
        equal = a.IsNull && b.IsNull;
      } else {
        equal = CompareValues(a, b, c_.Locale) == 0;
      }
      return code == op::Eq ? equal : !equal;
    }
    int order;
    // The string ordering is used when each side is a string or an untyped NULL and at least one
    // side is a real string; two untyped NULLs fall to the non-string branch.
    const bool strings = (IsStringFamily(a.DataType, a.SubType) || (a.IsNull && a.DataType == dt::Unknown)) &&
                         (IsStringFamily(b.DataType, b.SubType) || (b.IsNull && b.DataType == dt::Unknown)) &&
                         (IsStringFamily(a.DataType, a.SubType) || IsStringFamily(b.DataType, b.SubType));
    if (strings) {
      // A NULL string orders as the empty string.
      order = CompareStrings(a.StringValue(), b.StringValue(), false, 0, c_.Locale);
    } else {
      // Ordering comparisons with a NULL non-string operand are false for every operator, so Ge
      // and Le both fail.
      if (a.IsNull || b.IsNull) return false;
      order = CompareValues(a, b, c_.Locale);
    }
    switch (code) {
      case op::Lt:
        return order < 0;
      case op::Gt:
        return order > 0;
      case op::Le:
        return order <= 0;
      default:
        return order >= 0;
    }
  }

  void Arithmetic(const TExpToken& n, const TExpToken& a, const TExpToken& b, TExpToken& out) {
    const std::uint8_t x = a.DataType, y = b.DataType;
    const bool concat = n.Operator == op::Add && IsStringFamily(x, a.SubType) && IsStringFamily(y, b.SubType);
    // Concatenation applies when both operands are strings, or when the node itself is typed as a
    // string.
    if (concat || (n.Operator == op::Add && IsStringFamily(n.DataType, n.SubType))) {
      std::string text(a.StringValue());
      text.append(b.StringValue());
      // An empty result from a NULL operand gives NULL only when the node's string type forced
      // concatenation; two string operands always produce a string, possibly empty.
      if (text.empty() && (a.IsNull || b.IsNull) && !concat) {
        out.SetNull(n.DataType);
        return;
      }
      out.SetString(text, n.SubType == st::Memo ? st::Memo : 0);
      return;
    }
    if (a.IsNull || b.IsNull) {
      out.SetNull(n.DataType);
      return;
    }
    const std::uint8_t result = n.DataType != dt::Unknown ? n.DataType : x;
    // Temporal arithmetic.
    if (IsTemporalType(x) || IsTemporalType(y)) {
      if (n.Operator == op::Add || n.Operator == op::Sub) {
        const bool add = n.Operator == op::Add;
        // Date minus Date and Time minus Time give a plain Integer difference, computed in 32 bits
        // with wrap; e.g. day 105 minus day 100 gives 5.
        if (x == dt::Date && y == dt::Date && !add) {
          out.SetInteger(static_cast<std::int32_t>(static_cast<std::uint32_t>(a.IntegerValue()) -
                                                   static_cast<std::uint32_t>(b.IntegerValue())));
          return;
        }
        if (x == dt::Time && y == dt::Time && !add) {
          out.SetInteger(static_cast<std::int32_t>(static_cast<std::uint32_t>(a.IntegerValue()) -
                                                   static_cast<std::uint32_t>(b.IntegerValue())));
          return;
        }
        if (x == dt::Timestamp && IsTemporalType(y) && !add) {
          // A Time operand is subtracted as its raw integer, while a Date is scaled through
          // AsLongDouble; the result is a Float, not a Timestamp.
          const double right = y == dt::Time ? static_cast<double>(b.IntegerValue()) : static_cast<double>(AsLongDouble(b));
          out.SetFloat(a.FloatValue() - right);
          return;
        }
        // All other additions and subtractions shift the temporal side by the other operand
        // truncated to an integer; e.g. Date 100 + 5 gives Date 105. Date and Time results wrap in
        // 32 bits.
        const TExpToken& temporal = IsTemporalType(x) ? a : b;
        const TExpToken& amount = IsTemporalType(x) ? b : a;
        const std::int64_t delta = AsInt64(amount);
        if (temporal.DataType == dt::Timestamp) {
          out.SetTimestamp(temporal.FloatValue() + (add ? 1.0 : -1.0) * static_cast<double>(delta));
        } else {
          const std::uint32_t base = static_cast<std::uint32_t>(temporal.IntegerValue());
          const std::uint32_t step = static_cast<std::uint32_t>(delta);
          const std::int32_t value = static_cast<std::int32_t>(add ? base + step : base - step);
          if (temporal.DataType == dt::Date) {
            out.SetDate(value);
          } else {
            out.SetTime(value);
          }
        }
        return;
      }
      // Multiplication, division and remainder have no temporal meaning and yield NULL.
      out.SetNull(result);
      return;
    }
    if (n.Operator == op::Mod) {
      // Both sides are truncated to integers; C++ remainder keeps the dividend's sign, e.g. -7 mod
      // 3 gives -1. A zero divisor yields NULL.
      const std::int64_t l = AsInt64(a), r = AsInt64(b);
      if (r == 0) {
        out.SetNull(result);
        return;
      }
      // -1 divides everything: the remainder is 0 (and the minimum does not trap).
      const std::int64_t rem = r == -1 ? 0 : l % r;
      StoreInteger(out, result == dt::LargeInt ? dt::LargeInt : dt::Integer, static_cast<std::uint64_t>(rem));
      return;
    }
    // Division of non-Bcd values is always done in floating point, so 7 / 2 gives 3.5 even for
    // integer operands; division by zero yields NULL.
    if (result == dt::Float || (n.Operator == op::Div && result != dt::Bcd)) {
      const double l = static_cast<double>(AsLongDouble(a)), r = static_cast<double>(AsLongDouble(b));
      double v = 0;
      switch (n.Operator) {
        case op::Add:
          v = l + r;
          break;
        case op::Sub:
          v = l - r;
          break;
        case op::Mul:
          v = l * r;
          break;
        default:
          if (r == 0) {
            out.SetNull(dt::Float);
            return;
          }
          v = l / r;
          break;
      }
      out.SetFloat(v, n.SubType == st::Money ? st::Money : 0);
      return;
    }
    if (result == dt::Bcd) {
      // Scaled values are combined in 128 bits; multiplication divides one scale factor back out
      // and division multiplies one in, e.g. 2.5 * 4 is (2.5·S)(4·S)/S = 10·S for scale S. Results
      // are then clamped to int64.
      const i128 l = AsCurrency(a), r = AsCurrency(b);
      i128 v = 0;
      switch (n.Operator) {
        case op::Add:
          v = l + r;
          break;
        case op::Sub:
          v = l - r;
          break;
        case op::Mul:
          v = l * r / kCurrencyScale;
          break;
        default:
          if (r == 0) {
            out.SetNull(dt::Bcd);
            return;
          }
          v = l * kCurrencyScale / r;
          break;
      }
      const std::int64_t clamped = v > INT64_MAX ? INT64_MAX : (v < INT64_MIN ? INT64_MIN : static_cast<std::int64_t>(v));
      out.SetBcd(clamped, n.Scale);
      return;
    }
    // Integer types wrap: the arithmetic is done unsigned.
    const std::uint64_t l = static_cast<std::uint64_t>(AsInt64(a)), r = static_cast<std::uint64_t>(AsInt64(b));
    std::uint64_t v = 0;
    switch (n.Operator) {
      case op::Add:
        v = l + r;
        break;
      case op::Sub:
        v = l - r;
        break;
      case op::Mul:
        v = l * r;
        break;
      // Division was handled in the float branch, so any other operator reaching the integer
      // branch yields NULL.
      default:
        out.SetNull(result);
        return;
    }
    StoreInteger(out, result, v);
  }

  // Compares as text with the node's case and prefix settings; two NULLs are equal, and every
  // operator other than Ne is treated as equality.
  void EvalStringCompare(const TExpToken& n, TExpToken& out) {
    TExpPtr a = NewToken();
    TExpPtr b = NewToken();
    Eval(*n.Left, *a);
    Eval(*n.Right, *b);
    bool equal;
    if (a->IsNull || b->IsNull) {
      equal = a->IsNull && b->IsNull;
    } else {
      equal = CompareStrings(a->StringValue(), b->StringValue(), n.CaseInsensitive, n.PrefixLength, c_.Locale) == 0;
    }
    out.SetBoolean(n.Operator == op::Ne ? !equal : equal);
  }

  void EvalPredicate(const TExpToken& n, TExpToken& out) {
    // A missing operand gives false even for the negated predicates.
    if (n.Args.empty() || n.Args[0] == nullptr) {
      out.SetBoolean(false);
      return;
    }
    TExpPtr operand = NewToken();
    Eval(*n.Args[0], *operand);
    switch (n.Operator) {
      case op::Like:
      case op::NotLike: {
        bool match = false;
        if (n.Args.size() >= 2) {
          TExpPtr pattern = NewToken();
          Eval(*n.Args[1], *pattern);
          std::optional<char> escape;
          if (n.Args.size() > 2 && n.Args[2] != nullptr) {
            TExpPtr e = NewToken();
            Eval(*n.Args[2], *e);
            // Only the first character of a non-empty escape value is used.
            if (!e->IsNull && !e->StringValue().empty()) escape = e->StringValue()[0];
          }
          // A NULL operand or pattern never matches, so NotLike is then true.
          if (!operand->IsNull && !pattern->IsNull) {
            match = LikeMatch(operand->StringValue(), pattern->StringValue(), escape, c_.Locale);
          }
        }
        out.SetBoolean(n.Operator == op::Like ? match : !match);
        return;
      }
      case op::Between:
      case op::NotBetween: {
        bool inside = false;
        // The upper bound is evaluated only when the lower bound passes, reusing the same token;
        // with fewer than three arguments the value is never inside.
        if (n.Args.size() >= 3) {
          TExpPtr v = NewToken();
          Eval(*n.Args[1], *v);
          if (CompareOp(op::Ge, *operand, *v)) {
            Eval(*n.Args[2], *v);
            inside = CompareOp(op::Le, *operand, *v);
          }
        }
        out.SetBoolean(n.Operator == op::Between ? inside : !inside);
        return;
      }
      case op::InList:
      case op::NotInList: {
        bool found = false;
        TExpPtr v = NewToken();
        // The scan stops at the first equal item; because Eq treats two NULLs as equal, a NULL
        // operand matches a NULL list item.
        for (std::size_t i = 1; i < n.Args.size() && !found; ++i) {
          Eval(*n.Args[i], *v);
          found = CompareOp(op::Eq, *operand, *v);
        }
        out.SetBoolean(n.Operator == op::InList ? found : !found);
        return;
      }
      default:
        // Sub-selects are searched by the statement that owns them.
        out.SetBoolean(n.Operator == op::NotInSelect);
        return;
    }
  }

  void EvalFunction(const TExpToken& n, TExpToken& out);

  const TEvalContext& c_;
};

// Functions are computed by their own rules; they evaluate the arguments
// they need through this host.
void TEvaluator::EvalFunction(const TExpToken& n, TExpToken& out) {
  // Gives the function library access back into this evaluator and its context, so functions
  // evaluate only the arguments they need.
  struct THost final : TFunctionEvalHost {
    explicit THost(TEvaluator& evaluator) : evaluator_(evaluator) {}
    void Evaluate(const TExpToken& node, TExpToken& value) override { evaluator_.Eval(node, value); }
    bool Truth(const TExpToken& node) override { return evaluator_.Truth(node); }
    const TEvalContext& Context() const override { return evaluator_.c_; }
    TEvaluator& evaluator_;
  } host(*this);
  EvaluateFunction(n, out, host);
}

}  // namespace

int CompareStrings(std::string_view a, std::string_view b, bool case_insensitive, std::int32_t prefix,
                   std::uint32_t locale) {
  // A positive prefix truncates both sides first; e.g. with prefix 3, "abcd" and "abcx" compare
  // equal.
  if (prefix > 0) {
    a = a.substr(0, std::min<std::size_t>(a.size(), static_cast<std::size_t>(prefix)));
    b = b.substr(0, std::min<std::size_t>(b.size(), static_cast<std::size_t>(prefix)));
  }
  // Case-insensitive comparison upper-cases both sides under the locale and then collates the
  // results.
  if (case_insensitive) {
    const std::string ua = platform::MapCase(a, platform::CaseMapping::Upper, locale);
    const std::string ub = platform::MapCase(b, platform::CaseMapping::Upper, locale);
    return platform::CompareText(ua, ub, locale);
  }
  return platform::CompareText(a, b, locale);
}

int CompareValues(const TExpToken& a, const TExpToken& b, std::uint32_t locale) {
  const std::uint8_t x = a.DataType, y = b.DataType;
  // If either side is a string, both are compared as text.
  if (IsStringFamily(x, a.SubType) || IsStringFamily(y, b.SubType)) {
    return CompareStrings(a.StringValue(), b.StringValue(), false, 0, locale);
  }
  if (IsIntegral(x) && IsIntegral(y)) return Order(a.IntegerValue(), b.IntegerValue());
  // Mixed Bcd and integral values are compared on the Bcd scale in 128 bits, so 3 and Bcd 3.00
  // compare equal.
  if ((x == dt::Bcd || IsIntegral(x)) && (y == dt::Bcd || IsIntegral(y))) {
    auto scaled = [](const TExpToken& v) -> i128 {
      return v.DataType == dt::Bcd ? static_cast<i128>(v.CurrencyValue())
                                   : static_cast<i128>(v.IntegerValue()) * kCurrencyScale;
    };
    return Order(scaled(a), scaled(b));
  }
  if ((x == dt::Time && y == dt::Time) || (x == dt::Date && y == dt::Date)) {
    return Order(a.IntegerValue(), b.IntegerValue());
  }
  // Byte data is compared over the shortest of both sizes and capacities, never below zero; when
  // that prefix matches, the shorter size orders first.
  if (x == dt::Bytes || x == dt::VarBytes || x == dt::Blob) {
    const std::size_t n = static_cast<std::size_t>(std::max(0, std::min({a.Size, b.Size, a.Capacity(), b.Capacity()})));
    const int c = n == 0 ? 0 : std::memcmp(a.Data(), b.Data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
    return Order(a.Size, b.Size);
  }
  // All remaining combinations, including Float, Timestamp and mixed temporal types, compare as
  // long doubles.
  const long double l = AsLongDouble(a), r = AsLongDouble(b);
  if (l < r) return -1;
  if (l > r) return 1;
  return 0;
}

TExpPtr Evaluate(const TExpToken& tree, const TEvalContext& context) {
  TExpPtr result = NewToken();
  TEvaluator evaluator(context);
  evaluator.Eval(tree, *result);
  // The result is marked Constant so it can stand as a literal node wherever a tree is expected.
  result->Kind = NodeKind::Constant;
  return result;
}

bool EvaluateCondition(const TExpToken& tree, const TEvalContext& context) {
  TEvaluator evaluator(context);
  return evaluator.Truth(tree);
}

}  // namespace koralt::sql
