/*
 * Checks the text conversions of the record layer. Dates are day numbers with 0001-01-01 as day 1,
 * and times are milliseconds since midnight. A timestamp is the day number times 86400000 plus the
 * time. Booleans, four integer widths, decimal floats, the clock helpers and GUID text are covered
 * as well. Each group lists inputs that parse to known values and inputs that must give an empty
 * optional. Where a writer exists, its output is parsed back to the starting value.
 */
#include "storage/records/text_formats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace koralt {
namespace {

TEST(DateText, ParsesValidDates) {
  struct Case {
    const char* text;
    std::int32_t day;
  };
  // Single-digit fields and surrounding spaces are accepted. 0002-01-01 is 366 because year 1 has
  // 365 days. 2000-02-29 exists because 2000 is divisible by 400.
  const Case cases[] = {
      {"0001-01-01", 1},          {"0001-12-31", 365},        {"0002-01-01", 366},
      {"1899-12-30", 693594},     {"1970-01-01", 719163},     {"2000-02-29", 730179},
      {"2000-03-01", 730180},     {"9999-12-31", 3652059},    {"2020-1-5", 737429},
      {" 2020-01-05 ", 737429},   {"1-1-1", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDate(c.text), std::optional<std::int32_t>(c.day)) << c.text;
  }
}

TEST(DateText, RefusesInvalidDates) {
  // The refused cases are years 0 and 10000, 1900-02-29 (a century year that is not a leap year)
  // and day 31 in a 30-day month. Signs, other separators, missing parts and anything after the
  // date are refused too.
  const char* cases[] = {"0000-01-01", "10000-01-01", "1900-02-29", "2021-02-29", "2021-13-01",
                         "2021-00-10", "2021-04-31",  "2021-01-32", "2021/01/01", "2021-01",
                         "",           "2021-01-01x", "-2021-01-01", "2021--01",  "2021-01-01-",
                         "2021-+1-01", "x-y-z",       "2021-01-01 10:00"};
  for (const char* text : cases) EXPECT_FALSE(ParseDate(text).has_value()) << text;
}

TEST(DateText, DayNumbersFollowTheCalendarEveryDay) {
  // Walk every day from 0001-01-01 to 9999-12-31: each decodes to the next
  // calendar date after its predecessor and encodes back to itself.
  int year = 1, month = 1, day = 1;
  const int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 3652059 is the day number of 9999-12-31, so the loop covers the whole range. ASSERT stops at
  // the first mismatch rather than reporting millions of failures.
  for (std::int32_t number = 1; number <= 3652059; ++number) {
    int y, m, d;
    DecodeDate(number, y, m, d);
    ASSERT_EQ(y, year) << number;
    ASSERT_EQ(m, month) << number;
    ASSERT_EQ(d, day) << number;
    ASSERT_EQ(EncodeDate(y, m, d), std::optional<std::int32_t>(number));
    // The Gregorian leap rule is worked out here on its own, so Encode and Decode are checked
    // against arithmetic that is separate from theirs.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int length = month == 2 && leap ? 29 : days_in_month[month - 1];
    if (++day > length) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  // The walk ends with the rollover past 9999-12-31, which proves the last number was that day.
  EXPECT_EQ(year, 10000);
}

TEST(DateText, WritesZeroPaddedIsoDates) {
  EXPECT_EQ(DateToText(1), "0001-01-01");
  EXPECT_EQ(DateToText(693594), "1899-12-30");
  EXPECT_EQ(DateToText(737429), "2020-01-05");
  EXPECT_EQ(DateToText(3652059), "9999-12-31");
}

TEST(TimeText, ParsesValidTimes) {
  struct Case {
    const char* text;
    std::int32_t ms;
  };
  // For example, 12:34:56 is 12*3600000 + 34*60000 + 56*1000 = 45296000. ".5" adds 5 ms, not 500.
  // 12 AM is hour 0 and 12:30 PM stays at hour 12. 1:15 pm adds twelve hours: 13*3600000 +
  // 15*60000 = 47700000. The marker may come before the time.
  const Case cases[] = {
      {"00:00", 0},
      {"23:59", 86340000},
      {"12:34:56", 45296000},
      {"12:34:56.789", 45296789},
      {"01:02:03.5", 3723005},  // milliseconds are a plain number
      {"1:2:3", 3723000},
      {"23:59:59.999", 86399999},
      {" 10:30 ", 37800000},
      {"12:00 AM", 0},
      {"12:30 PM", 45000000},
      {"1:15 pm", 47700000},
      {"11:59:59 am", 43199000},
      {"AM 9:00", 32400000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseTime(c.text), std::optional<std::int32_t>(c.ms)) << c.text;
  }
}

TEST(TimeText, RefusesInvalidTimes) {
  // Hour 24 and minute or second 60 are refused, and so is a fraction of more than three digits.
  // An hour above 12 with a marker is refused, as is a fraction after minutes with no seconds.
  const char* cases[] = {"24:00",    "12:60",    "12:00:60", "12:00:00.1000", "12",    "12:",
                         ":30",      "13:00 PM", "12-00",    "12:00:00.",     "",      "ab:cd",
                         "-1:00",    "12:00:00:00", "12:00.5", "10:00 XM", "1 0:00"};
  for (const char* text : cases) EXPECT_FALSE(ParseTime(text).has_value()) << text;
}

// Seconds are left out only when both they and the milliseconds are zero. Milliseconds are padded
// to three digits, so 3723005 is written 01:02:03.005, which ParseTime reads back as 5 ms.
TEST(TimeText, WritesHoursMinutesAndOnlyTheNonZeroRest) {
  EXPECT_EQ(TimeToText(0), "00:00");
  EXPECT_EQ(TimeToText(45240000), "12:34");
  EXPECT_EQ(TimeToText(45296000), "12:34:56");
  EXPECT_EQ(TimeToText(45296789), "12:34:56.789");
  EXPECT_EQ(TimeToText(3723005), "01:02:03.005");
  EXPECT_EQ(TimeToText(45240005), "12:34:00.005");
  EXPECT_EQ(TimeToText(45240250), "12:34:00.250");
  for (std::int32_t ms : {0, 1, 999, 1000, 59999, 3723005, 86399999}) {
    EXPECT_EQ(ParseTime(TimeToText(ms)), std::optional<std::int32_t>(ms)) << ms;
  }
}

TEST(TimestampText, ParsesDateTimeDateOnlyAndTimeOnly) {
  // 737430 days of 86400000 ms is midnight of the day. 03:04:05 adds 3*3600000 + 4*60000 + 5000 =
  // 11045000.
  const double day = 737430.0 * 86400000.0;  // 2020-01-06
  EXPECT_EQ(ParseTimestamp("2020-01-06 03:04:05"), std::optional<double>(day + 11045000));
  EXPECT_EQ(ParseTimestamp("2020-01-06 03:04 PM"), std::optional<double>(day + 54240000));
  EXPECT_EQ(ParseTimestamp("2020-01-06"), std::optional<double>(day));
  // A time given alone is placed on day 693594.
  EXPECT_EQ(ParseTimestamp("10:30"), std::optional<double>(693594.0 * 86400000.0 + 37800000));
  const char* invalid[] = {"2020-01-06 25:00", "2020-02-30 10:00", "x y", "", "2020-01-06x", "10:61"};
  for (const char* text : invalid) EXPECT_FALSE(ParseTimestamp(text).has_value()) << text;
}

TEST(TimestampText, WritesDateBlankTime) {
  const double stamp = EncodeTimestamp(737430, 11045000);
  EXPECT_EQ(TimestampDate(stamp), 737430);
  EXPECT_EQ(TimestampTime(stamp), 11045000);
  EXPECT_EQ(TimestampToText(stamp), "2020-01-06 03:04:05");
  // The date and time are joined by one space, and the time follows TimeToText's rule, so midnight
  // with zero seconds is written without seconds.
  EXPECT_EQ(TimestampToText(EncodeTimestamp(1, 0)), "0001-01-01 00:00");
  EXPECT_EQ(ParseTimestamp(TimestampToText(stamp)), std::optional<double>(stamp));
  // NaN has no time of day and gives 0.
  EXPECT_EQ(TimestampTime(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(BooleanText, TrueAndFalseInAnyCase) {
  EXPECT_EQ(ParseBoolean("TRUE"), std::optional<bool>(true));
  EXPECT_EQ(ParseBoolean("true"), std::optional<bool>(true));
  EXPECT_EQ(ParseBoolean("tRuE"), std::optional<bool>(true));
  EXPECT_EQ(ParseBoolean("False"), std::optional<bool>(false));
  EXPECT_EQ(ParseBoolean("FALSE"), std::optional<bool>(false));
  // Only the full words are accepted, in any letter case. The writer capitalises only the first
  // letter.
  for (const char* text : {"yes", "1", "0", "", "T", "TRUEX", "FALS"}) {
    EXPECT_FALSE(ParseBoolean(text).has_value()) << text;
  }
  EXPECT_EQ(BooleanToText(true), "True");
  EXPECT_EQ(BooleanToText(false), "False");
}

TEST(IntegerText, EachWidthChecksItsRange) {
  // Each parser refuses values one past either end of its type rather than wrapping, and this
  // holds even for numbers far beyond 64 bits.
  EXPECT_EQ(ParseSmallInt("-32768"), std::optional<std::int16_t>(-32768));
  EXPECT_EQ(ParseSmallInt("32767"), std::optional<std::int16_t>(32767));
  EXPECT_FALSE(ParseSmallInt("32768"));
  EXPECT_FALSE(ParseSmallInt("-32769"));

  EXPECT_EQ(ParseInteger("2147483647"), std::optional<std::int32_t>(2147483647));
  EXPECT_EQ(ParseInteger("-2147483648"), std::optional<std::int32_t>(std::numeric_limits<std::int32_t>::min()));
  EXPECT_FALSE(ParseInteger("2147483648"));
  // A leading plus and surrounding spaces are allowed.
  EXPECT_EQ(ParseInteger("+5"), std::optional<std::int32_t>(5));
  EXPECT_EQ(ParseInteger(" 42 "), std::optional<std::int32_t>(42));

  EXPECT_EQ(ParseWord("0"), std::optional<std::uint16_t>(0));
  EXPECT_EQ(ParseWord("65535"), std::optional<std::uint16_t>(65535));
  EXPECT_FALSE(ParseWord("65536"));
  // ParseWord is unsigned, so any minus sign is refused.
  EXPECT_FALSE(ParseWord("-1"));

  EXPECT_EQ(ParseLargeInt("9223372036854775807"), std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(ParseLargeInt("-9223372036854775808"), std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::min()));
  EXPECT_FALSE(ParseLargeInt("9223372036854775808"));
  EXPECT_FALSE(ParseLargeInt("99999999999999999999999"));

  // Trailing letters, a lone sign, a decimal point, an exponent, hex and an inner space all make
  // integer text invalid.
  for (const char* text : {"12a", "", "-", "1.0", "1e3", "0x10", "1 2"}) {
    EXPECT_FALSE(ParseInteger(text).has_value()) << text;
  }
}

TEST(FloatText, DecimalPointNumbersOnly) {
  EXPECT_EQ(ParseFloat("1.5"), std::optional<double>(1.5));
  EXPECT_EQ(ParseFloat("-2.5e-3"), std::optional<double>(-0.0025));
  EXPECT_EQ(ParseFloat(".5"), std::optional<double>(0.5));
  EXPECT_EQ(ParseFloat("5."), std::optional<double>(5.0));
  EXPECT_EQ(ParseFloat("+7"), std::optional<double>(7.0));
  // Overflow is refused (1E309), but underflow is accepted as zero (1e-400). inf, nan, hex and a
  // comma decimal separator are refused.
  EXPECT_EQ(ParseFloat("1E308"), std::optional<double>(1e308));
  EXPECT_EQ(ParseFloat("1e-400"), std::optional<double>(0.0));
  for (const char* text : {"1E309", "-1e400", "inf", "nan", "0x10", "1,5", "", ".", "e5", "1e", "1e+", "--1", "1.5f"}) {
    EXPECT_FALSE(ParseFloat(text).has_value()) << text;
  }
}

TEST(FloatText, WritesFifteenSignificantDigits) {
  // Values are rounded to fifteen significant digits, so 0.1+0.2 is written 0.3 and
  // 123456789012345678 becomes 1.23456789012346E17. Exponents use uppercase E with no plus sign or
  // padding.
  EXPECT_EQ(FloatToText(1.5), "1.5");
  EXPECT_EQ(FloatToText(0.1 + 0.2), "0.3");
  EXPECT_EQ(FloatToText(100), "100");
  EXPECT_EQ(FloatToText(1e20), "1E20");
  EXPECT_EQ(FloatToText(-2.5e-7), "-2.5E-7");
  EXPECT_EQ(FloatToText(123456789012345678.0), "1.23456789012346E17");
  EXPECT_EQ(ParseFloat(FloatToText(-2.5e-7)), std::optional<double>(-2.5e-7));
}

TEST(CurrentValues, ComeFromTheSystemClock) {
  const std::int32_t today = CurrentDate();
  // These bounds only check that the values are plausible. The timestamp's date may be a day later
  // if midnight passes between the calls.
  EXPECT_GE(today, *EncodeDate(2020, 1, 1));
  EXPECT_LE(today, *EncodeDate(2200, 1, 1));
  const std::int32_t now = CurrentTime();
  EXPECT_GE(now, 0);
  EXPECT_LT(now, 86400000);
  const double stamp = CurrentTimestamp();
  EXPECT_GE(TimestampDate(stamp), today);
  EXPECT_LE(TimestampDate(stamp), today + 1);
}

TEST(GuidText, IsBracedUpperCaseVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string guid = NewGuidText();
    // 38 characters are two braces, 32 hex digits and 4 hyphens.
    ASSERT_EQ(guid.size(), 38u);
    EXPECT_EQ(guid.front(), '{');
    EXPECT_EQ(guid.back(), '}');
    for (std::size_t at : {9u, 14u, 19u, 24u}) EXPECT_EQ(guid[at], '-') << guid;
    for (std::size_t at = 1; at < 37; ++at) {
      if (at == 9 || at == 14 || at == 19 || at == 24) continue;
      const char c = guid[at];
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << guid;
    }
    // Index 15 is the version digit and index 20 the variant digit, which must be 8, 9, A or B.
    EXPECT_EQ(guid[15], '4') << guid;
    EXPECT_NE(std::string("89AB").find(guid[20]), std::string::npos) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace koralt
