// EXTRACT and the ...FROMMSECS functions.

#include <cmath>
#include <limits>

#include "sql/functions/function_parts.h"
#include "storage/records/bcd.h"
#include "storage/records/text_formats.h"

namespace koralt::sql::functions {
namespace {

// Day 1 (0001-01-01, proleptic Gregorian) was a Monday.
int DayOfWeek(std::int64_t day) {
  // Adding 7 before the second modulo keeps the remainder non-negative for days before day 1. Day
  // 0 gives 6, so 7 (Sunday), and day 8 gives 0, so 1 (Monday).
  const std::int64_t r = ((day - 1) % 7 + 7) % 7;
  return static_cast<int>(r) + 1;  // 1 = Monday ... 7 = Sunday
}

// A year that does not encode gives day 0.
std::int64_t FirstDayOfYear(int year) { return EncodeDate(year, 1, 1).value_or(0); }

// ISO 8601: weeks start on Monday and week 1 is the one holding 4 January,
// so a day belongs to the week-year of the Thursday of its week.
int IsoWeek(std::int32_t day) {
  // Moving back to the week's Monday and forward three days finds its Thursday; for a Monday that
  // is day + 3.
  const std::int64_t thursday = static_cast<std::int64_t>(day) - DayOfWeek(day) + 4;
  int year, month, d;
  DecodeDate(static_cast<std::int32_t>(thursday), year, month, d);
  // A Thursday outside years 1 to 9999 gives week 0.
  if (year < 1 || year > 9999) return 0;
  // Whole weeks are counted from 1 January of the Thursday's year: a Thursday on 1 to 7 January is
  // in week 1, and one on 8 January is in week 2.
  return static_cast<int>((thursday - FirstDayOfYear(year)) / 7 + 1);
}

// The argument as whole milliseconds (truncated toward zero).
std::optional<std::int64_t> WholeMilliseconds(const TExpToken& v) {
  if (IsIntegerType(v.DataType)) return v.IntegerValue();
  // The integer division drops the fraction, so the currency value is taken as whole milliseconds.
  if (v.DataType == dt::Bcd) return v.CurrencyValue() / kCurrencyScale;
  if (v.DataType == dt::Float) {
    const double d = std::trunc(v.FloatValue());
    // The range check keeps the cast to int64 defined; infinities, NaN and larger values give
    // nothing.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

void EvalTemporal(const TExpToken& n, TArgs& a, TExpToken& out) {
  const TValueType type = TypeOf(n);
  if (a.AnyNull(1)) return SetTypedNull(out, type);
  const TExpToken& v = a[0];
  const std::uint8_t code = n.Operator;

  // The extract codes lie below op::YearsFromMSecs, so this test separates the two groups that
  // EvaluateFunction passes in.
  if (code >= op::YearsFromMSecs) {
    const auto m = WholeMilliseconds(v);
    if (!m) return SetTypedNull(out, type);
    constexpr std::int64_t kYear = 31536000000;  // 365 days
    constexpr std::int64_t kDay = 86400000;
    // Each unit is taken off in turn: 90061001 ms gives 0 years, 1 day, 1 hour, 1 minute, 1 second
    // and 1 ms. Division truncates toward zero, so -1500 gives -1 second and -500 ms.
    std::int64_t rest = *m;
    const std::int64_t years = rest / kYear;
    rest -= years * kYear;
    const std::int64_t days = rest / kDay;
    rest -= days * kDay;
    const std::int64_t hours = rest / 3600000;
    rest -= hours * 3600000;
    const std::int64_t minutes = rest / 60000;
    rest -= minutes * 60000;
    const std::int64_t seconds = rest / 1000;
    rest -= seconds * 1000;
    const std::int64_t parts[] = {years, days, hours, minutes, seconds, rest};
    // The six codes follow the order of parts, so the offset from op::YearsFromMSecs picks the
    // part.
    return out.SetInteger(static_cast<std::int32_t>(parts[code - op::YearsFromMSecs]));
  }

  bool has_date = false, has_time = false;
  std::int32_t day = 0, ms = 0;
  // A date sets only the day and a time only the milliseconds. The parts of the missing half stay
  // 0, so the hour of a date or the year of a time is 0.
  if (v.DataType == dt::Date) {
    has_date = true;
    day = static_cast<std::int32_t>(v.IntegerValue());
  } else if (v.DataType == dt::Time) {
    has_time = true;
    ms = static_cast<std::int32_t>(v.IntegerValue());
  } else if (v.DataType == dt::Timestamp && std::isfinite(v.FloatValue())) {
    has_date = has_time = true;
    day = TimestampDate(v.FloatValue());
    ms = TimestampTime(v.FloatValue());
  } else {
    return SetTypedNull(out, type);
  }
  int year = 0, month = 0, d = 0;
  if (has_date) DecodeDate(day, year, month, d);
  if (!has_time) ms = 0;
  std::int32_t result = 0;
  // Counting from ExtractYear, offset 0 gives the year, 1 the month, 2 the ISO week, 3 the day, 4
  // the weekday, 5 the day of the year, 6 to 8 hours, minutes and seconds, and the rest
  // milliseconds.
  switch (code - op::ExtractYear) {
    case 0:
      result = year;
      break;
    case 1:
      result = month;
      break;
    case 2:
      result = has_date ? IsoWeek(day) : 0;
      break;
    case 3:
      result = d;
      break;
    case 4:
      result = has_date ? DayOfWeek(day) : 0;
      break;
    case 5:
      // 1 January gives 1, since the first day of the year counts as day 1.
      result = has_date && year >= 1 && year <= 9999 ? static_cast<std::int32_t>(day - FirstDayOfYear(year) + 1) : 0;
      break;
    case 6:
      result = ms / 3600000;
      break;
    case 7:
      // Minutes and seconds are taken modulo 60 but hours are not, so 3723000 ms gives 1 hour, 2
      // minutes and 3 seconds.
      result = ms / 60000 % 60;
      break;
    case 8:
      result = ms / 1000 % 60;
      break;
    default:
      result = ms % 1000;
      break;
  }
  out.SetInteger(result);
}

}  // namespace koralt::sql::functions
