/*
 * Converts between the engine's text forms and its encoded dates, times, timestamps, integers,
 * floats and booleans, and supplies the current local moment and new GUID texts. A date is a day
 * number with 0001-01-01 as day 1, a time is milliseconds since midnight, and a timestamp is a
 * double equal to the day number times kMillisecondsPerDay plus the milliseconds. The civil-date
 * arithmetic works in 400-year eras. Parsers trim outer blanks, accept only their exact form, and
 * return nothing otherwise, including for out-of-range values. For in-range values the date, time
 * and timestamp writers produce forms these parsers read back.
 */
#include "storage/records/text_formats.h"

#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <random>
#include <system_error>

#include "platform/text.h"

namespace koralt {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Counting years from March puts the leap day at the end of the year, so January and February
  // belong to the year before. Each 400-year era has 146,097 days, and flooring the era for
  // negative years keeps year_of_era within 0..399.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // Days before the month when March is month 0: January (index 10) gives (1530 + 2) / 5 = 306,
  // the days from March 1 to December 31.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Trace for 1970-01-01: year becomes 1969, era 4, year_of_era 369, day_of_year 306, day_of_era
  // 135,080; 4 × 146,097 + 135,080 = 719,468, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// Day number of 1970-01-01 (0001-01-01 being day 1).
constexpr std::int64_t kUnixEpochDay = 719163;

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1..12; EncodeDate checks this before it calls.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}


bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits, nothing else; values beyond a million are only
// reported as such so that no component can overflow.
std::optional<int> ParseComponent(std::string_view text) {
  // An empty part fails, and so do blanks and signs, so "10 : 30" and "-1" are not components.
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    // Once the value reaches a million, further digits are read but ignored, so it stays below ten
    // million: "12345678" yields 1,234,567, which every caller's range check still rejects.
    if (value < 1000000) value = value * 10 + (c - '0');
  }
  return value;
}

// [blanks][sign]digits[blanks] within [low, high].
std::optional<std::int64_t> ParseIntegerIn(std::string_view text, std::int64_t low, std::int64_t high) {
  // Blanks count only at the ends; a blank between the sign and the digits fails the digit test.
  text = platform::TrimBlanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // kLimit is 2^63, one past the int64 maximum, so the magnitude of the minimum value can be built
  // without overflow.
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // magnitude * 10 + digit exceeds kLimit exactly when magnitude exceeds (kLimit - digit) / 10,
    // so the text fails before the product can wrap.
    if (magnitude > (kLimit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  std::int64_t value;
  if (negative) {
    // Only a magnitude of exactly 2^63 with a minus maps to the minimum; the same digits without
    // the minus fail.
    value = magnitude == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude == kLimit) return std::nullopt;
    value = static_cast<std::int64_t>(magnitude);
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Finds `word` in `text` ignoring ASCII case.
std::size_t FindNoCase(std::string_view text, std::string_view word) {
  // Only the text's letters are folded, so `word` must be given in upper case; the leftmost match
  // is returned.
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    bool equal = true;
    for (std::size_t j = 0; j < word.size() && equal; ++j) {
      char c = text[i + j];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      equal = c == word[j];
    }
    if (equal) return i;
  }
  return std::string_view::npos;
}

struct LocalNow {
  std::int32_t Date;
  std::int32_t Time;
};

LocalNow Now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto milliseconds =
      static_cast<int>(duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  // The local time zone decides the date and time.
  localtime_r(&seconds, &local);
  const auto date = static_cast<std::int32_t>(
      DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday)) +
      kUnixEpochDay);
  // A leap second reads as the last second of its minute.
  const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
  const auto time = static_cast<std::int32_t>(((local.tm_hour * 60 + local.tm_min) * 60 + second) * 1000 +
                                              (milliseconds < 0 ? 0 : milliseconds));
  return {date, time};
}

}  // namespace

std::optional<std::int32_t> EncodeDate(int year, int month, int day) {
  // Only years 1 to 9999 are accepted, and a day past the month's length fails, so February 29
  // passes only in a leap year.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > DaysInMonth(year, month)) return std::nullopt;
  return static_cast<std::int32_t>(
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kUnixEpochDay);
}

void DecodeDate(std::int32_t day_number, int& year, int& month, int& day) {
  // Undoes DaysFromCivil with no range check, so any int32 decodes. Trace for day 1: z = 306, era
  // 0, year_of_era 0, day_of_year 306, mp 10, giving day 1, month 1 and year 0 + 1 = 1.
  std::int64_t z = static_cast<std::int64_t>(day_number) - kUnixEpochDay + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(z - era * 146097);
  // The leap days within the era are taken out before dividing by 365.
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0));
}

std::optional<std::int32_t> EncodeTime(int hour, int minute, int second, int millisecond) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999) {
    return std::nullopt;
  }
  // At most 86,399,999, for 23:59:59.999.
  return ((hour * 60 + minute) * 60 + second) * 1000 + millisecond;
}

double EncodeTimestamp(std::int32_t day_number, std::int32_t milliseconds) {
  return static_cast<double>(day_number) * static_cast<double>(kMillisecondsPerDay) + milliseconds;
}

std::int32_t TimestampDate(double timestamp) {
  if (!std::isfinite(timestamp)) return 0;
  // Floor rather than truncation keeps a negative timestamp on the earlier day.
  double days = std::floor(timestamp / static_cast<double>(kMillisecondsPerDay));
  if (days < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (days > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(days);
}

std::int32_t TimestampTime(double timestamp) {
  if (!std::isfinite(timestamp)) return 0;
  // fmod keeps the timestamp's sign, so a negative rest is moved up by one day; the cast drops
  // fractions of a millisecond.
  double rest = std::fmod(timestamp, static_cast<double>(kMillisecondsPerDay));
  if (rest < 0) rest += static_cast<double>(kMillisecondsPerDay);
  auto milliseconds = static_cast<std::int32_t>(rest);
  // A tiny negative rest can round up to a whole day when the day is added, which would make
  // milliseconds equal kMillisecondsPerDay; that case becomes 0.
  return milliseconds >= kMillisecondsPerDay ? 0 : milliseconds;
}

std::optional<std::int32_t> ParseDate(std::string_view text) {
  text = platform::TrimBlanks(text);
  // Split at the first two hyphens: a leading minus leaves the year empty and fails, and a third
  // hyphen lands in the day part and fails there.
  const std::size_t first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto year = ParseComponent(text.substr(0, first));
  auto month = ParseComponent(text.substr(first + 1, second - first - 1));
  auto day = ParseComponent(text.substr(second + 1));
  if (!year || !month || !day) return std::nullopt;
  return EncodeDate(*year, *month, *day);
}

std::optional<std::int32_t> ParseTime(std::string_view text) {
  std::string work(platform::TrimBlanks(text));
  enum { kNone, kAm, kPm } half = kNone;
  // The first AM anywhere in the text wins, and PM is looked for only when there is none. The
  // marker is removed wherever it stood, so "10:30PM" and "PM 10:30" both read as 22:30.
  if (std::size_t at = FindNoCase(work, "AM"); at != std::string::npos) {
    half = kAm;
    work.erase(at, 2);
  } else if (std::size_t at = FindNoCase(work, "PM"); at != std::string::npos) {
    half = kPm;
    work.erase(at, 2);
  }
  std::string_view rest = platform::TrimBlanks(work);

  const std::size_t colon1 = rest.find(':');
  if (colon1 == std::string_view::npos) return std::nullopt;
  auto hour = ParseComponent(rest.substr(0, colon1));
  rest.remove_prefix(colon1 + 1);

  std::optional<int> minute;
  // Seconds and milliseconds default to 0, so "10:30" is 10:30:00.000.
  std::optional<int> second = 0;
  std::optional<int> millisecond = 0;
  const std::size_t colon2 = rest.find(':');
  if (colon2 == std::string_view::npos) {
    minute = ParseComponent(rest);
  } else {
    minute = ParseComponent(rest.substr(0, colon2));
    rest.remove_prefix(colon2 + 1);
    const std::size_t point = rest.find('.');
    if (point == std::string_view::npos) {
      second = ParseComponent(rest);
    } else {
      second = ParseComponent(rest.substr(0, point));
      // The part after the point is a whole count of milliseconds, not a fraction: "10:00:05.5"
      // gives 5 ms and "10:00:05.500" gives 500.
      millisecond = ParseComponent(rest.substr(point + 1));
    }
  }
  if (!hour || !minute || !second || !millisecond) return std::nullopt;

  int h = *hour;
  // With AM or PM the hour must be 0 to 12: 12 AM becomes 0, 12 PM stays 12, and 0 to 11 PM gain
  // 12.
  if (half != kNone) {
    if (h > 12) return std::nullopt;
    if (half == kPm && h != 12) h += 12;
    if (half == kAm && h == 12) h = 0;
  }
  return EncodeTime(h, *minute, *second, *millisecond);
}

std::optional<double> ParseTimestamp(std::string_view text) {
  text = platform::TrimBlanks(text);
  // Split at the first blank, so the time part may still hold a blank before AM or PM.
  if (const std::size_t blank = text.find(' '); blank != std::string_view::npos) {
    auto date = ParseDate(text.substr(0, blank));
    auto time = ParseTime(text.substr(blank + 1));
    if (!date || !time) return std::nullopt;
    return EncodeTimestamp(*date, *time);
  }
  if (text.find(':') != std::string_view::npos) {
    auto time = ParseTime(text);
    if (!time) return std::nullopt;
    // A time alone is placed on kTimeOnlyDay; a date alone falls at midnight.
    return EncodeTimestamp(kTimeOnlyDay, *time);
  }
  auto date = ParseDate(text);
  if (!date) return std::nullopt;
  return EncodeTimestamp(*date, 0);
}

std::optional<bool> ParseBoolean(std::string_view text) {
  text = platform::TrimBlanks(text);
  // Only the whole words TRUE and FALSE in any letter case; "1" and "0" fail.
  if (text.size() == 4 && FindNoCase(text, "TRUE") == 0) return true;
  if (text.size() == 5 && FindNoCase(text, "FALSE") == 0) return false;
  return std::nullopt;
}

std::optional<std::int16_t> ParseSmallInt(std::string_view text) {
  auto value = ParseIntegerIn(text, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::int16_t>(*value);
}

std::optional<std::int32_t> ParseInteger(std::string_view text) {
  auto value = ParseIntegerIn(text, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

std::optional<std::uint16_t> ParseWord(std::string_view text) {
  // The range starts at 0, but "-0" still parses, as 0.
  auto value = ParseIntegerIn(text, 0, std::numeric_limits<std::uint16_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::int64_t> ParseLargeInt(std::string_view text) {
  return ParseIntegerIn(text, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

std::optional<double> ParseFloat(std::string_view text) {
  text = platform::TrimBlanks(text);
  bool negative = false;
  // The sign is taken off here and applied at the end, so "+" works as well as "-", and "-0" gives
  // negative zero.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Check the form first: from_chars would also take "inf", "nan" and hex.
  std::size_t at = 0;
  int integer_digits = 0;   // without leading zeros
  int leading_fraction_zeros = 0;
  bool any_digit = false;
  bool nonzero = false;
  // The form is digits, an optional point with digits, then an optional exponent. At least one
  // mantissa digit is needed, so ".5" and "5." pass this check and "." fails.
  for (; at < text.size() && IsDigit(text[at]); ++at) {
    any_digit = true;
    if (text[at] != '0' || nonzero) {
      nonzero = true;
      ++integer_digits;
    }
  }
  if (at < text.size() && text[at] == '.') {
    for (++at; at < text.size() && IsDigit(text[at]); ++at) {
      any_digit = true;
      if (!nonzero && text[at] == '0') ++leading_fraction_zeros;
      if (text[at] != '0') nonzero = true;
    }
  }
  if (!any_digit) return std::nullopt;
  long exponent = 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    bool exponent_negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) exponent_negative = text[at++] == '-';
    if (at >= text.size() || !IsDigit(text[at])) return std::nullopt;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
      // Exponent digits beyond 100,000 are read but ignored; this keeps `exponent` from
      // overflowing while its sign still shows which way the value went.
      if (exponent < 100000) exponent = exponent * 10 + (text[at] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (at != text.size()) return std::nullopt;

  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Too large fails; too small is zero.
    const long magnitude = exponent + (integer_digits > 0 ? integer_digits : -leading_fraction_zeros);
    if (magnitude > 0) return std::nullopt;
    value = 0;
  } else if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string DateToText(std::int32_t day_number) {
  int year, month, day;
  DecodeDate(day_number, year, month, day);
  std::array<char, 32> buffer{};
  // %04d pads short years, so day 1 prints as 0001-01-01.
  std::snprintf(buffer.data(), buffer.size(), "%04d-%02d-%02d", year, month, day);
  return buffer.data();
}

std::string TimeToText(std::int32_t milliseconds) {
  // Hours are not wrapped, so a day or more prints an hour of 24 or above. Example: 45,296,789
  // gives 12:34:56.789; 45,240,000 gives 12:34.
  if (milliseconds < 0) milliseconds = 0;
  const int ms = milliseconds % 1000;
  const int seconds = (milliseconds / 1000) % 60;
  const int minutes = (milliseconds / 60000) % 60;
  const int hours = milliseconds / 3600000;
  std::array<char, 40> buffer{};
  if (ms != 0) {
    // Three digits: "05.5" would read as half a second anywhere else.
    std::snprintf(buffer.data(), buffer.size(), "%02d:%02d:%02d.%03d", hours, minutes, seconds, ms);
  } else if (seconds != 0) {
    std::snprintf(buffer.data(), buffer.size(), "%02d:%02d:%02d", hours, minutes, seconds);
  } else {
    std::snprintf(buffer.data(), buffer.size(), "%02d:%02d", hours, minutes);
  }
  return buffer.data();
}

std::string TimestampToText(double timestamp) {
  // A single blank separates date and time, the blank ParseTimestamp splits at.
  return DateToText(TimestampDate(timestamp)) + ' ' + TimeToText(TimestampTime(timestamp));
}

std::string BooleanToText(bool value) { return value ? "True" : "False"; }

std::string FloatToText(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  std::array<char, 64> buffer{};
  // 15 significant digits in printf %g style: trailing zeros are dropped, and exponent form is
  // used when the exponent is below -4 or at least 15.
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::general, 15);
  if (error != std::errc()) return "0";
  std::string text(buffer.data(), end);
  // "1e+20" -> "1E20", "2.5e-07" -> "2.5E-7".
  if (std::size_t e = text.find('e'); e != std::string::npos) {
    std::string mantissa = text.substr(0, e);
    std::string_view exponent = std::string_view(text).substr(e + 1);
    std::string sign;
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
      if (exponent.front() == '-') sign = "-";
      exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    text = mantissa + 'E' + sign + std::string(exponent);
  }
  return text;
}

// CurrentDate and CurrentTime each read the clock separately, so calling both can straddle
// midnight; CurrentTimestamp takes both from one reading.
std::int32_t CurrentDate() { return Now().Date; }

std::int32_t CurrentTime() { return Now().Time; }

double CurrentTimestamp() {
  const LocalNow now = Now();
  return EncodeTimestamp(now.Date, now.Time);
}

std::string NewGuidText() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 only on success; on any other result all 16 bytes are refilled from
  // std::random_device.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system's generator is the fallback when OpenSSL has no entropy.
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Braced upper-case hex in 8-4-4-4-12 groups, 38 characters in all.
  std::string text = "{";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  text += '}';
  return text;
}

}  // namespace koralt
