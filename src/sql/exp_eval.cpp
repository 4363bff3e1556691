// Evaluation of expression trees against one record.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "platform/charcase.h"
#include "platform/collation.h"
#include "platform/error_codes.h"
#include "sql/exp_eval.h"
#include "sql/like_matcher.h"
#include "storage/bcd.h"
#include "storage/errors.h"
#include "storage/text_formats.h"

namespace koralt::sql {
namespace {

using i128 = __int128;

int Sign(long double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }
template <typename T>
int Order(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool IsIntegral(std::uint8_t t) { return IsIntegerType(t) || t == dt::Boolean; }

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

std::int64_t AsCurrency(const TExpToken& v) {
  if (v.DataType == dt::Bcd) return v.CurrencyValue();
  if (v.DataType == dt::Float) {
    const long double d = static_cast<long double>(v.FloatValue()) * kCurrencyScale;
    if (!(d == d)) return 0;
    if (d >= 9.2e18L) return INT64_MAX;
    if (d <= -9.2e18L) return INT64_MIN;
    return static_cast<std::int64_t>(std::llroundl(d));
  }
  const i128 c = static_cast<i128>(v.IntegerValue()) * kCurrencyScale;
  if (c > INT64_MAX) return INT64_MAX;
  if (c < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(c);
}

// Stores an integer result in the node's integer type, wrapping.
void StoreInteger(TExpToken& out, std::uint8_t type, std::uint64_t bits) {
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

class TEvaluator {
public:
  explicit TEvaluator(const TEvalContext& context) : c_(context) {}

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
        if (!c_.Accessor) {
          ErrorArgs args;
          args.MessageText = "Internal error: Column '" + n.ColumnName + "'" + " specified illegally";
          RaiseError(KORALT_SQLPARSE, args);
        }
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

  bool Truth(const TExpToken& n) {
    TExpPtr v = NewToken();
    Eval(n, *v);
    return !v->IsNull && v->DataType == dt::Boolean && v->BooleanValue();
  }

private:
  void EvalUnary(const TExpToken& n, TExpToken& out) {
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
    if (out.IsNull || n.Operator == op::Plus) return;
    switch (out.DataType) {
      case dt::Float:
        out.SetFloat(-out.FloatValue(), out.SubType);
        return;
      case dt::Timestamp:
        out.SetTimestamp(-out.FloatValue());
        return;
      case dt::Bcd: {
        const std::int64_t c = out.CurrencyValue();
        out.SetBcd(c == INT64_MIN ? INT64_MAX : -c, out.Scale);
        return;
      }
      case dt::Date:
      case dt::Time: {
        const std::uint8_t type = out.DataType;
        out.SetInteger(static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(out.IntegerValue())));
        out.DataType = type;
        return;
      }
      default:
        if (IsIntegerType(out.DataType)) {
          StoreInteger(out, out.DataType, 0u - static_cast<std::uint64_t>(out.IntegerValue()));
        }
        return;
    }
  }

  void EvalBinary(const TExpToken& n, TExpToken& out) {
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
    if (n.Operator >= op::Eq && n.Operator <= op::Le) {
      out.SetBoolean(CompareOp(n.Operator, *a, *b));
      return;
    }
    Arithmetic(n, *a, *b, out);
  }

  bool CompareOp(std::uint8_t code, const TExpToken& a, const TExpToken& b) {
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
    const bool strings = (IsStringFamily(a.DataType, a.SubType) || (a.IsNull && a.DataType == dt::Unknown)) &&
                         (IsStringFamily(b.DataType, b.SubType) || (b.IsNull && b.DataType == dt::Unknown)) &&
                         (IsStringFamily(a.DataType, a.SubType) || IsStringFamily(b.DataType, b.SubType));
    if (strings) {
      // A NULL string orders as the empty string.
      order = CompareStrings(a.StringValue(), b.StringValue(), false, 0, c_.Locale);
    } else {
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
    if (concat || (n.Operator == op::Add && IsStringFamily(n.DataType, n.SubType))) {
      std::string text(a.StringValue());
      text.append(b.StringValue());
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
          const double right = y == dt::Time ? static_cast<double>(b.IntegerValue()) : static_cast<double>(AsLongDouble(b));
          out.SetFloat(a.FloatValue() - right);
          return;
        }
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
      out.SetNull(result);
      return;
    }
    if (n.Operator == op::Mod) {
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
      default:
        out.SetNull(result);
        return;
    }
    StoreInteger(out, result, v);
  }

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
            if (!e->IsNull && !e->StringValue().empty()) escape = e->StringValue()[0];
          }
          if (!operand->IsNull && !pattern->IsNull) {
            match = LikeMatch(operand->StringValue(), pattern->StringValue(), escape);
          }
        }
        out.SetBoolean(n.Operator == op::Like ? match : !match);
        return;
      }
      case op::Between:
      case op::NotBetween: {
        bool inside = false;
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

std::string Trimmed(std::string_view text, char c, bool leading, bool trailing) {
  std::size_t begin = 0, end = text.size();
  if (leading) {
    while (begin < end && text[begin] == c) ++begin;
  }
  if (trailing) {
    while (end > begin && text[end - 1] == c) --end;
  }
  return std::string(text.substr(begin, end - begin));
}

void TEvaluator::EvalFunction(const TExpToken& n, TExpToken& out) {
  std::vector<TExpPtr> args;
  args.reserve(n.Args.size());
  const bool lazy = n.Operator == op::If || n.Operator == op::IfNull || n.Operator == op::Coalesce;
  if (!lazy) {
    for (const TExpToken* arg : n.Args) {
      args.push_back(NewToken());
      if (arg != nullptr) {
        Eval(*arg, *args.back());
      } else {
        args.back()->SetNull();
      }
    }
  }
  auto a = [&](std::size_t i) -> TExpToken& { return *args[i]; };
  auto any_null = [&](std::size_t count) {
    for (std::size_t i = 0; i < count && i < args.size(); ++i) {
      if (args[i]->IsNull) return true;
    }
    return args.size() < count;
  };
  auto string_result = [&](const std::string& text) {
    // Several string functions give NULL for an empty result.
    if (text.empty()) {
      out.SetNull(dt::String);
    } else {
      out.SetString(text, n.SubType == st::Memo ? st::Memo : 0);
    }
  };
  auto float_result = [&](double v) {
    if (!std::isfinite(v)) {
      out.SetNull(dt::Float);
    } else {
      out.SetFloat(v);
    }
  };
  const std::uint8_t code = n.Operator;
  switch (code) {
    case op::Upper:
    case op::Lower:
      if (any_null(1)) return out.SetNull(dt::String);
      return string_result(platform::MapCase(a(0).StringValue(),
                                             code == op::Upper ? platform::CaseMapping::Upper
                                                               : platform::CaseMapping::Lower,
                                             c_.Locale));
    case op::Length:
      if (any_null(1)) return out.SetNull(dt::Integer);
      return out.SetInteger(static_cast<std::int32_t>(a(0).StringValue().size()));
    case op::LTrim:
    case op::RTrim:
    case op::AllTrim: {
      if (any_null(2)) return out.SetNull(dt::String);
      const std::string_view c = a(0).StringValue();
      return string_result(Trimmed(a(1).StringValue(), c.empty() ? ' ' : c[0], code != op::RTrim, code != op::LTrim));
    }
    case op::Substring: {
      if (any_null(2)) return out.SetNull(dt::String);
      const std::string_view text = a(0).StringValue();
      const std::int64_t from = AsInt64(a(1));
      std::int64_t count = args.size() > 2 && !a(2).IsNull ? AsInt64(a(2)) : static_cast<std::int64_t>(text.size());
      if (from < 1 || count <= 0 || from > static_cast<std::int64_t>(text.size())) return out.SetNull(dt::String);
      return string_result(std::string(text.substr(static_cast<std::size_t>(from - 1),
                                                   static_cast<std::size_t>(std::min<std::int64_t>(count, INT32_MAX)))));
    }
    case op::Left:
    case op::Right: {
      if (any_null(2)) return out.SetNull(dt::String);
      const std::string_view text = a(0).StringValue();
      const std::int64_t count = std::clamp<std::int64_t>(AsInt64(a(1)), 0, static_cast<std::int64_t>(text.size()));
      const auto k = static_cast<std::size_t>(count);
      return string_result(std::string(code == op::Left ? text.substr(0, k) : text.substr(text.size() - k)));
    }
    case op::Repeat: {
      if (any_null(2)) return out.SetNull(dt::String);
      const std::string_view text = a(0).StringValue();
      const std::int64_t times = std::clamp<std::int64_t>(AsInt64(a(1)), 0, 1 << 20);
      std::string result;
      for (std::int64_t i = 0; i < times && result.size() < (1u << 20); ++i) result.append(text);
      return string_result(result);
    }
    case op::Concat:
      return string_result(std::string(a(0).StringValue()) + std::string(a(1).StringValue()));
    case op::Pos: {
      if (any_null(2)) return out.SetNull(dt::Integer);
      const std::size_t at = a(1).StringValue().find(a(0).StringValue());
      return out.SetInteger(at == std::string_view::npos ? 0 : static_cast<std::int32_t>(at + 1));
    }
    case op::Occurs: {
      if (any_null(2)) return out.SetNull(dt::Integer);
      const std::string_view needle = a(0).StringValue(), hay = a(1).StringValue();
      std::int32_t count = 0;
      if (!needle.empty()) {
        for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) {
          ++count;
        }
      }
      return out.SetInteger(count);
    }
    case op::Replace: {
      if (any_null(3)) return out.SetNull(dt::String);
      const std::string_view from = a(0).StringValue(), to = a(1).StringValue();
      std::string text(a(2).StringValue());
      if (!from.empty()) {
        std::string result;
        std::size_t start = 0;
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
          result.append(text, start, at - start);
          result.append(to);
          start = at + from.size();
        }
        result.append(text, start);
        text = std::move(result);
      }
      return string_result(text);
    }
    case op::If:
    case op::IfNull: {
      if (n.Args.size() < 3) return out.SetNull(n.DataType);
      bool first;
      if (code == op::If) {
        first = Truth(*n.Args[0]);
      } else {
        TExpPtr v = NewToken();
        Eval(*n.Args[0], *v);
        first = v->IsNull;
      }
      return Eval(*n.Args[first ? 1 : 2], out);
    }
    case op::Coalesce:
      for (const TExpToken* arg : n.Args) {
        if (arg == nullptr) continue;
        Eval(*arg, out);
        if (!out.IsNull) return;
      }
      return out.SetNull(n.DataType);
    case op::Abs: {
      if (any_null(1)) return out.SetNull(n.DataType);
      out.CopyValueFrom(a(0));
      if (out.DataType == dt::Float) return out.SetFloat(std::fabs(out.FloatValue()), out.SubType);
      if (out.DataType == dt::Bcd) {
        const std::int64_t c = out.CurrencyValue();
        return out.SetBcd(c < 0 ? (c == INT64_MIN ? INT64_MAX : -c) : c, out.Scale);
      }
      if (IsIntegerType(out.DataType) && out.IntegerValue() < 0) {
        StoreInteger(out, out.DataType, 0u - static_cast<std::uint64_t>(out.IntegerValue()));
      }
      return;
    }
    case op::Mod: {
      if (any_null(2)) return out.SetNull(n.DataType);
      const std::int64_t l = AsInt64(a(0)), r = AsInt64(a(1));
      if (r == 0) return out.SetNull(n.DataType);
      return StoreInteger(out, n.DataType == dt::LargeInt ? dt::LargeInt : dt::Integer,
                          static_cast<std::uint64_t>(r == -1 ? 0 : l % r));
    }
    case op::Round:
    case op::Truncate: {
      if (any_null(1)) return out.SetNull(n.DataType);
      const int places = args.size() > 1 && !a(1).IsNull ? static_cast<int>(std::clamp<std::int64_t>(AsInt64(a(1)), -18, 18)) : 0;
      out.CopyValueFrom(a(0));
      if (out.DataType == dt::Float) {
        const double scale = std::pow(10.0, places);
        const double v = out.FloatValue() * scale;
        return float_result((code == op::Round ? std::round(v) : std::trunc(v)) / scale);
      }
      return;
    }
    case op::Ceiling:
    case op::Floor: {
      if (any_null(1)) return out.SetNull(dt::LargeInt);
      const long double v = AsLongDouble(a(0));
      const long double r = code == op::Ceiling ? std::ceil(v) : std::floor(v);
      if (!(r > -9.2e18L && r < 9.2e18L)) return out.SetNull(dt::LargeInt);
      return out.SetLargeInt(static_cast<std::int64_t>(r));
    }
    case op::Sign: {
      if (any_null(1)) return out.SetNull(dt::Integer);
      return out.SetInteger(Sign(AsLongDouble(a(0))));
    }
    case op::Pi:
      return out.SetFloat(3.14159265358979323846);
    case op::Power:
      if (any_null(2)) return out.SetNull(dt::Float);
      return float_result(std::pow(static_cast<double>(AsLongDouble(a(0))), static_cast<double>(AsLongDouble(a(1)))));
    case op::Atan2:
      if (any_null(2)) return out.SetNull(dt::Float);
      return float_result(std::atan2(static_cast<double>(AsLongDouble(a(0))), static_cast<double>(AsLongDouble(a(1)))));
    case op::Rand: {
      static thread_local std::mt19937_64 generator{std::random_device{}()};
      const double range = args.size() > 1 && !a(1).IsNull ? static_cast<double>(AsLongDouble(a(1))) : 1.0;
      return out.SetFloat(std::uniform_real_distribution<double>(0.0, 1.0)(generator) * range);
    }
    case op::Acos:
    case op::Asin:
    case op::Atan:
    case op::Cos:
    case op::Cot:
    case op::Degrees:
    case op::Exp:
    case op::Log:
    case op::Log10:
    case op::Radians:
    case op::Sin:
    case op::Sqrt:
    case op::Tan: {
      if (any_null(1)) return out.SetNull(dt::Float);
      const double x = static_cast<double>(AsLongDouble(a(0)));
      double v = 0;
      switch (code) {
        case op::Acos: v = std::acos(x); break;
        case op::Asin: v = std::asin(x); break;
        case op::Atan: v = std::atan(x); break;
        case op::Cos: v = std::cos(x); break;
        case op::Cot: v = 1.0 / std::tan(x); break;
        case op::Degrees: v = x * 180.0 / 3.14159265358979323846; break;
        case op::Exp: v = std::exp(x); break;
        case op::Log: v = std::log(x); break;
        case op::Log10: v = std::log10(x); break;
        case op::Radians: v = x * 3.14159265358979323846 / 180.0; break;
        case op::Sin: v = std::sin(x); break;
        case op::Sqrt: v = std::sqrt(x); break;
        default: v = std::tan(x); break;
      }
      return float_result(v);
    }
    case op::Cast: {
      if (any_null(1)) return out.SetNull(n.DataType);
      TExpToken& v = a(0);
      if (v.DataType == n.DataType) return out.CopyValueFrom(v);
      if (IsStringFamily(n.DataType, n.SubType)) {
        std::string text;
        if (IsStringFamily(v.DataType, v.SubType)) {
          text = std::string(v.StringValue());
        } else if (v.DataType == dt::Float) {
          text = FloatToText(v.FloatValue());
        } else if (v.DataType == dt::Bcd) {
          text = CurrencyToText(v.CurrencyValue());
        } else if (v.DataType == dt::Date) {
          text = DateToText(static_cast<std::int32_t>(v.IntegerValue()));
        } else if (v.DataType == dt::Time) {
          text = TimeToText(static_cast<std::int32_t>(v.IntegerValue()));
        } else if (v.DataType == dt::Timestamp) {
          text = TimestampToText(v.FloatValue());
        } else if (v.DataType == dt::Boolean) {
          text = BooleanToText(v.BooleanValue());
        } else {
          text = std::to_string(v.IntegerValue());
        }
        if (n.DataType == dt::String && n.Size > 1 && text.size() > static_cast<std::size_t>(n.Size - 1)) {
          text.resize(static_cast<std::size_t>(n.Size - 1));
        }
        return string_result(text);
      }
      if (IsStringFamily(v.DataType, v.SubType)) {
        const std::string text(v.StringValue());
        switch (n.DataType) {
          case dt::Date:
            if (auto d = ParseDate(text)) return out.SetDate(*d);
            return out.SetNull(dt::Date);
          case dt::Time:
            if (auto t = ParseTime(text)) return out.SetTime(*t);
            return out.SetNull(dt::Time);
          case dt::Timestamp:
            if (auto t = ParseTimestamp(text)) return out.SetTimestamp(*t);
            return out.SetNull(dt::Timestamp);
          case dt::Boolean:
            if (auto b = ParseBoolean(text)) return out.SetBoolean(*b);
            return out.SetNull(dt::Boolean);
          case dt::Float:
            if (auto f = ParseFloat(text)) return out.SetFloat(*f, n.SubType);
            return out.SetNull(dt::Float);
          case dt::Bcd:
            if (auto c = TextToCurrency(text)) return out.SetBcd(*c, n.Scale);
            return out.SetNull(dt::Bcd);
          default:
            if (IsIntegerType(n.DataType)) {
              if (auto i = ParseLargeInt(text)) return StoreInteger(out, n.DataType, static_cast<std::uint64_t>(*i));
            }
            return out.SetNull(n.DataType);
        }
      }
      if (IsNumericType(n.DataType) && (IsNumericType(v.DataType) || v.DataType == dt::Boolean)) {
        if (n.DataType == dt::Float) return out.SetFloat(static_cast<double>(AsLongDouble(v)), n.SubType);
        if (n.DataType == dt::Bcd) return out.SetBcd(AsCurrency(v), n.Scale);
        return StoreInteger(out, n.DataType, static_cast<std::uint64_t>(AsInt64(v)));
      }
      if (n.DataType == dt::Date && v.DataType == dt::Timestamp) return out.SetDate(TimestampDate(v.FloatValue()));
      if (n.DataType == dt::Time && v.DataType == dt::Timestamp) return out.SetTime(TimestampTime(v.FloatValue()));
      if (n.DataType == dt::Timestamp && v.DataType == dt::Date) {
        return out.SetTimestamp(static_cast<double>(v.IntegerValue()) * kMillisecondsPerDay);
      }
      if (n.DataType == dt::Boolean && IsNumericType(v.DataType)) return out.SetBoolean(AsLongDouble(v) != 0);
      return out.SetNull(n.DataType);
    }
    default:
      if (code >= op::ExtractYear && code <= op::ExtractMSecond) {
        if (any_null(1)) return out.SetNull(dt::Integer);
        const TExpToken& v = a(0);
        std::int32_t day = 0, ms = 0;
        if (v.DataType == dt::Date) {
          day = static_cast<std::int32_t>(v.IntegerValue());
        } else if (v.DataType == dt::Time) {
          ms = static_cast<std::int32_t>(v.IntegerValue());
        } else if (v.DataType == dt::Timestamp) {
          day = TimestampDate(v.FloatValue());
          ms = TimestampTime(v.FloatValue());
        } else {
          return out.SetNull(dt::Integer);
        }
        int y = 0, m = 0, d = 0;
        if (day > 0) DecodeDate(day, y, m, d);
        std::int32_t result = 0;
        switch (code - op::ExtractYear) {
          case 0: result = y; break;
          case 1: result = m; break;
          case 2: result = day > 0 ? (day - EncodeDate(y, 1, 1).value_or(day)) / 7 + 1 : 0; break;
          case 3: result = d; break;
          case 4: result = day > 0 ? (day % 7) + 1 : 0; break;
          case 5: result = day > 0 ? day - EncodeDate(y, 1, 1).value_or(day) + 1 : 0; break;
          case 6: result = ms / 3600000; break;
          case 7: result = ms / 60000 % 60; break;
          case 8: result = ms / 1000 % 60; break;
          default: result = ms % 1000; break;
        }
        return out.SetInteger(result);
      }
      if (code >= op::YearsFromMSecs && code <= op::MSecsFromMSecs) {
        if (any_null(1)) return out.SetNull(dt::Integer);
        const std::int64_t ms = AsInt64(a(0));
        static constexpr std::int64_t kUnits[] = {365LL * 86400000, 86400000, 3600000, 60000, 1000, 1};
        const std::int64_t unit = kUnits[code - op::YearsFromMSecs];
        return out.SetInteger(static_cast<std::int32_t>(code == op::MSecsFromMSecs ? ms % 1000 : ms / unit));
      }
      // Aggregates are computed by the statement; text searches, identity
      // lookups and custom functions belong to the SQL engine.
      return out.SetNull(n.DataType);
  }
}

}  // namespace

int CompareStrings(std::string_view a, std::string_view b, bool case_insensitive, std::int32_t prefix,
                   std::uint32_t locale) {
  if (prefix > 0) {
    a = a.substr(0, std::min<std::size_t>(a.size(), static_cast<std::size_t>(prefix)));
    b = b.substr(0, std::min<std::size_t>(b.size(), static_cast<std::size_t>(prefix)));
  }
  if (case_insensitive) {
    const std::string ua = platform::MapCase(a, platform::CaseMapping::Upper, locale);
    const std::string ub = platform::MapCase(b, platform::CaseMapping::Upper, locale);
    return platform::CompareText(ua, ub, locale);
  }
  return platform::CompareText(a, b, locale);
}

int CompareValues(const TExpToken& a, const TExpToken& b, std::uint32_t locale) {
  const std::uint8_t x = a.DataType, y = b.DataType;
  if (IsStringFamily(x, a.SubType) || IsStringFamily(y, b.SubType)) {
    return CompareStrings(a.StringValue(), b.StringValue(), false, 0, locale);
  }
  if (IsIntegral(x) && IsIntegral(y)) return Order(a.IntegerValue(), b.IntegerValue());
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
  if (x == dt::Bytes || x == dt::VarBytes || x == dt::Blob) {
    const std::size_t n = static_cast<std::size_t>(std::max(0, std::min({a.Size, b.Size, a.Capacity(), b.Capacity()})));
    const int c = n == 0 ? 0 : std::memcmp(a.Data(), b.Data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
    return Order(a.Size, b.Size);
  }
  const long double l = AsLongDouble(a), r = AsLongDouble(b);
  if (l < r) return -1;
  if (l > r) return 1;
  return 0;
}

TExpPtr Evaluate(const TExpToken& tree, const TEvalContext& context) {
  TExpPtr result = NewToken();
  TEvaluator evaluator(context);
  evaluator.Eval(tree, *result);
  result->Kind = NodeKind::Constant;
  return result;
}

bool EvaluateCondition(const TExpToken& tree, const TEvalContext& context) {
  TEvaluator evaluator(context);
  return evaluator.Truth(tree);
}

}  // namespace koralt::sql
