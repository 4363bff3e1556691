// The numeric functions. Results that a type cannot hold (the absolute
// value of the smallest integer, CEILING of 1e30) and domain errors
// (LOG(0), SQRT(-1)) are NULL: nothing here wraps or traps.
//
// ROUND and TRUNCATE of a float work on its decimal digits (the 15
// significant digits its text shows), so that TRUNCATE(0.29 TO 2) is 0.29
// and ROUND(2.675 TO 2) is 2.68, as a reader of the value expects; scaling
// by a power of ten in binary would give 0.28 and 2.67.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include "sql/functions/function_parts.h"
#include "storage/records/bcd.h"

namespace koralt::sql::functions {
namespace {

constexpr double kPi = 3.141592653589793;

// Rounds (half away from zero) or truncates `x` to `places` decimals.
double DecimalRound(double x, int places, bool round) {
  if (!std::isfinite(x) || x == 0) return x;
  char digits[40];
  // d.dddddddddddddde[+-]xx: 15 significant digits.
  std::snprintf(digits, sizeof digits, "%.14e", std::fabs(x));
  const int exponent = std::atoi(digits + 17);
  std::string mantissa;
  mantissa.push_back(digits[0]);
  mantissa.append(digits + 2, 14);
  // mantissa holds 15 digits, the first of which has weight 10^exponent;
  // keep those with weight >= 10^-places.
  const int keep = exponent + places + 1;
  if (keep >= 15) return x;  // no digit below the kept ones
  std::string kept = keep > 0 ? mantissa.substr(0, static_cast<std::size_t>(keep)) : std::string("0");
  bool up = round && keep >= 0 && mantissa[static_cast<std::size_t>(keep)] >= '5';
  // Add one unit in the last kept place.
  if (up) {
    int i = static_cast<int>(kept.size()) - 1;
    while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9') kept[static_cast<std::size_t>(i--)] = '0';
    if (i >= 0) {
      ++kept[static_cast<std::size_t>(i)];
    } else {
      kept.insert(kept.begin(), '1');
    }
  }
  // The value of `kept` is kept x 10^(-places) when keep > 0, otherwise 0
  // or 1 unit of the last place.
  if (keep <= 0) kept.assign(1, up ? '1' : '0');
  char text[80];
  std::snprintf(text, sizeof text, "%se-%d", kept.c_str(), places);
  const double magnitude = std::strtod(text, nullptr);
  return x < 0 ? -magnitude : magnitude;
}

// BCD rounding on the currency form.
std::int64_t CurrencyRound(std::int64_t c, int places, bool round) {
  std::int64_t unit = 1;
  for (int i = places; i < kCurrencyDecimals; ++i) unit *= 10;
  const std::int64_t q = c / unit, r = c % unit;
  __int128 whole = q;
  if (round && r != 0 && (r < 0 ? -r : r) * 2 >= unit) whole += r < 0 ? -1 : 1;
  const __int128 result = whole * unit;
  // Rounding up the very largest values would leave the currency range.
  if (result > std::numeric_limits<std::int64_t>::max() || result < std::numeric_limits<std::int64_t>::min()) {
    return q * unit;
  }
  return static_cast<std::int64_t>(result);
}

void StoreWhole(TExpToken& out, std::uint8_t type, std::int64_t value) {
  switch (type) {
    case dt::SmallInt:
      return out.SetSmallInt(static_cast<std::int16_t>(value));
    case dt::Word:
      return out.SetWord(static_cast<std::uint16_t>(value));
    case dt::LargeInt:
      return out.SetLargeInt(value);
    default:
      return out.SetInteger(static_cast<std::int32_t>(value));
  }
}

void Abs(const TExpToken& n, TExpToken& v, TExpToken& out) {
  const TValueType type = TypeOf(n);
  switch (v.DataType) {
    case dt::Float:
      return out.SetFloat(std::fabs(v.FloatValue()), v.SubType);
    case dt::Bcd: {
      const std::int64_t c = v.CurrencyValue();
      if (c == std::numeric_limits<std::int64_t>::min()) return SetTypedNull(out, type);
      return out.SetBcd(c < 0 ? -c : c, v.Scale);
    }
    case dt::SmallInt:
    case dt::Integer:
    case dt::LargeInt: {
      const std::int64_t x = v.IntegerValue();
      const std::int64_t lowest = v.DataType == dt::SmallInt  ? std::numeric_limits<std::int16_t>::min()
                                  : v.DataType == dt::Integer ? std::numeric_limits<std::int32_t>::min()
                                                              : std::numeric_limits<std::int64_t>::min();
      // The smallest value has no positive counterpart in its type.
      if (x == lowest) return SetTypedNull(out, type);
      return StoreWhole(out, v.DataType, x < 0 ? -x : x);
    }
    default:
      return out.CopyValueFrom(v);
  }
}

void RoundOrTruncate(const TExpToken& n, TArgs& a, TExpToken& out) {
  const bool round = n.Operator == op::Round;
  if (a.AnyNull(1) || (a.Count() > 1 && a[1].IsNull)) return SetTypedNull(out, TypeOf(n));
  int places = 0;
  if (a.Count() > 1) {
    const auto p = WholeArg(a[1]);
    if (!p) return SetTypedNull(out, TypeOf(n));
    places = static_cast<int>(*p);
  }
  TExpToken& v = a[0];
  if (v.DataType == dt::Float) {
    return out.SetFloat(DecimalRound(v.FloatValue(), std::clamp(places, 0, 20), round), v.SubType);
  }
  if (v.DataType == dt::Bcd) {
    return out.SetBcd(CurrencyRound(v.CurrencyValue(), std::clamp(places, 0, kCurrencyDecimals), round), v.Scale);
  }
  out.CopyValueFrom(v);  // whole numbers are already whole
}

void CeilingOrFloor(const TExpToken& n, TExpToken& v, TExpToken& out) {
  const bool ceiling = n.Operator == op::Ceiling;
  if (IsIntegerType(v.DataType)) return out.SetLargeInt(v.IntegerValue());
  if (v.DataType == dt::Bcd) {
    const std::int64_t c = v.CurrencyValue();
    std::int64_t q = c / kCurrencyScale;
    const std::int64_t r = c % kCurrencyScale;
    if (ceiling && r > 0) ++q;
    if (!ceiling && r < 0) --q;
    return out.SetLargeInt(q);
  }
  const auto d = NumberArg(v);
  if (!d || !std::isfinite(*d)) return SetTypedNull(out, TypeOf(n));
  const double r = ceiling ? std::ceil(*d) : std::floor(*d);
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) return SetTypedNull(out, TypeOf(n));
  out.SetLargeInt(static_cast<std::int64_t>(r));
}

void Rand(const TExpToken& n, TArgs& a, TExpToken& out) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  if (a.Count() == 0 || a[0].IsNull) {
    return out.SetFloat(std::uniform_real_distribution<double>(0.0, 1.0)(generator));
  }
  const auto limit = WholeArg(a[0]);
  // "A whole number from 0 to n - 1" has no value for n <= 0.
  if (!limit || *limit <= 0) return SetTypedNull(out, TypeOf(n));
  out.SetFloat(static_cast<double>(std::uniform_int_distribution<std::int32_t>(0, *limit - 1)(generator)));
}

}  // namespace

void EvalNumeric(const TExpToken& n, TArgs& a, TExpToken& out) {
  const std::uint8_t code = n.Operator;
  const TValueType type = TypeOf(n);
  switch (code) {
    case op::Rand:
      return Rand(n, a, out);
    case op::Round:
    case op::Truncate:
      return RoundOrTruncate(n, a, out);
    default:
      break;
  }
  const std::size_t arity = code == op::Mod || code == op::Atan2 || code == op::Power ? 2 : 1;
  if (a.AnyNull(arity)) return SetTypedNull(out, type);
  switch (code) {
    case op::Abs:
      return Abs(n, a[0], out);
    case op::Mod: {
      // As the MOD operator: 0 divides nothing, -1 leaves no remainder.
      const std::int64_t l = a[0].IntegerValue(), r = a[1].IntegerValue();
      if (!IsIntegerType(a[0].DataType) || !IsIntegerType(a[1].DataType) || r == 0) return SetTypedNull(out, type);
      const std::int64_t rem = r == -1 ? 0 : l % r;
      if (n.DataType == dt::LargeInt) return out.SetLargeInt(rem);
      return out.SetInteger(static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(rem))));
    }
    case op::Ceiling:
    case op::Floor:
      return CeilingOrFloor(n, a[0], out);
    case op::Sign: {
      if (a[0].DataType == dt::Bcd) {
        const std::int64_t c = a[0].CurrencyValue();
        return out.SetInteger(c < 0 ? -1 : (c > 0 ? 1 : 0));
      }
      if (IsIntegerType(a[0].DataType)) {
        const std::int64_t x = a[0].IntegerValue();
        return out.SetInteger(x < 0 ? -1 : (x > 0 ? 1 : 0));
      }
      const double x = NumberArg(a[0]).value_or(0);
      return out.SetInteger(x < 0 ? -1 : (x > 0 ? 1 : 0));
    }
    default:
      break;
  }
  const auto x = NumberArg(a[0]);
  if (!x) return SetTypedNull(out, type);
  if (arity == 2) {
    const auto y = NumberArg(a[1]);
    if (!y) return SetTypedNull(out, type);
    return FloatResult(code == op::Power ? std::pow(*x, *y) : std::atan2(*x, *y), out);
  }
  switch (code) {
    case op::Acos:
      return FloatResult(std::acos(*x), out);
    case op::Asin:
      return FloatResult(std::asin(*x), out);
    case op::Atan:
      return FloatResult(std::atan(*x), out);
    case op::Cos:
      return FloatResult(std::cos(*x), out);
    case op::Cot:
      return FloatResult(1.0 / std::tan(*x), out);
    case op::Degrees:
      return FloatResult(*x * 180.0 / kPi, out);
    case op::Exp:
      return FloatResult(std::exp(*x), out);
    case op::Log:
      return FloatResult(std::log(*x), out);
    case op::Log10:
      return FloatResult(std::log10(*x), out);
    case op::Radians:
      return FloatResult(*x * kPi / 180.0, out);
    case op::Sin:
      return FloatResult(std::sin(*x), out);
    case op::Sqrt:
      return FloatResult(std::sqrt(*x), out);
    case op::Tan:
      return FloatResult(std::tan(*x), out);
    default:
      return SetTypedNull(out, type);
  }
}

}  // namespace koralt::sql::functions
