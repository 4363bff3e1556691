#pragma once

// The engine's text forms of values: the texts of defaults, minimums and
// maximums, temporal literals and value conversion. They never depend on
// the user's regional settings.
//
//   date       year-month-day, "yyyy-mm-dd" when written; 0001-01-01 is day 1
//   time       "hh:mm", "hh:mm:ss" or "hh:mm:ss.zzz" (milliseconds since
//              midnight); AM or PM anywhere in the text selects the 12-hour clock
//   timestamp  date, a blank and a time; day number x 86,400,000 + milliseconds
//   boolean    TRUE or FALSE in any letter case
//   numbers    decimal, "." as decimal separator

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace koralt {

inline constexpr std::int64_t kMillisecondsPerDay = 86400000;
// The day that a time of day without a date belongs to: 1899-12-30.
inline constexpr std::int32_t kTimeOnlyDay = 693594;

// Day numbers (proleptic Gregorian, 0001-01-01 = 1). Years 1 to 9999 and
// real calendar dates only.
std::optional<std::int32_t> EncodeDate(int year, int month, int day);
void DecodeDate(std::int32_t day_number, int& year, int& month, int& day);

// Milliseconds since midnight; hours 0-23, minutes and seconds 0-59,
// milliseconds 0-999.
std::optional<std::int32_t> EncodeTime(int hour, int minute, int second, int millisecond);

double EncodeTimestamp(std::int32_t day_number, std::int32_t milliseconds);
std::int32_t TimestampDate(double timestamp);
std::int32_t TimestampTime(double timestamp);

// Parsers; nothing when the text is not of the form or out of range. Blanks
// around the text are allowed.
std::optional<std::int32_t> ParseDate(std::string_view text);
std::optional<std::int32_t> ParseTime(std::string_view text);
// With a blank: date, then time. Otherwise with ":" a time on day 1899-12-30,
// otherwise a date at midnight.
std::optional<double> ParseTimestamp(std::string_view text);
std::optional<bool> ParseBoolean(std::string_view text);
std::optional<std::int16_t> ParseSmallInt(std::string_view text);
std::optional<std::int32_t> ParseInteger(std::string_view text);
std::optional<std::uint16_t> ParseWord(std::string_view text);
std::optional<std::int64_t> ParseLargeInt(std::string_view text);
// Decimal digits with an optional sign, "." fraction and exponent; no
// infinities, no NaN, nothing beyond the double range.
std::optional<double> ParseFloat(std::string_view text);

// Writers.
std::string DateToText(std::int32_t day_number);  // "yyyy-mm-dd"
// "hh:mm", then ":ss" when seconds or milliseconds are not zero, then "."
// and the milliseconds in three digits when those are not zero.
std::string TimeToText(std::int32_t milliseconds);
std::string TimestampToText(double timestamp);
std::string BooleanToText(bool value);  // "True" / "False"
// Up to 15 significant digits, the shorter of plain and exponent notation
// ("1.5", "1E20", "-2.5E-7").
std::string FloatToText(double value);

// The local date and time of the system clock.
std::int32_t CurrentDate();
std::int32_t CurrentTime();
double CurrentTimestamp();

// A new random (version 4) GUID as 38 characters of braced upper-case
// hexadecimal: "{8-4-4-4-12}".
std::string NewGuidText();

}  // namespace koralt
