#pragma once

// Dates, times, timestamps and decimal numbers in the forms the caller of an
// import or export chooses: a date picture such as "yyyy-mm-dd" or
// "dd/mm/yy", a time picture such as "hh:mm:ss.zzz ampm", and a decimal
// separator. Nothing here depends on the user's regional settings: the
// 12-hour designators are always "AM" and "PM", and numbers are read with the
// file's separator directly.
//
// Reading takes from a picture only the order of its parts and the first
// character that separates them:
//   date  the letters D, M and Y (either case) give the order of day, month
//         and year (a repeated letter keeps its position); blanks are
//         ignored; the first other character is the separator. Each part
//         must be a decimal integer; a year of at most two digits lies in
//         the 100 years that begin 50 years before the current one.
//   time  the letters H, M, S and Z give the order of hours, minutes,
//         seconds and milliseconds; "AM" or "PM" in the picture (either
//         case; its M is no order letter) switches to 12-hour reading. A part
//         runs to the next separator or, when the rest holds none, to the
//         next "."; parts after the end of the text count as 0. In 12-hour
//         reading "AM" or "PM" in a part marks it: 12 AM is hour 0, 1 PM to
//         11 PM gain 12, and an hour without a marker is taken as written.
// Writing follows the common pictures: d dd m mm yy yyyy h hh n nn s ss z
// zzz and ampm ("AM"/"PM" with the hour on the 12-hour clock); an m or mm
// after an hour picture gives minutes; other characters are copied.
//
// Every number read is range-checked: a part or a value that does not fit
// gives no value rather than a wrapped one.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace koralt::sql {

// A date and a time picture, worked out once for a whole transfer.
class TDateTimeFormats {
public:
  // `current_year` places two-digit years; 0 takes the system clock's year.
  TDateTimeFormats(std::string date_format, std::string time_format, int current_year = 0);

  const std::string& DateFormat() const { return date_format_; }
  const std::string& TimeFormat() const { return time_format_; }

  // Day numbers (0001-01-01 = 1), milliseconds since midnight and
  // timestamps (day number x 86,400,000 + milliseconds).
  std::optional<std::int32_t> ReadDate(std::string_view text) const;
  std::optional<std::int32_t> ReadTime(std::string_view text) const;
  // The text before its first blank is the date, the rest the time; both
  // pictures must be non-empty.
  std::optional<double> ReadTimestamp(std::string_view text) const;

  // Nothing for a value outside the calendar (or a time of day outside
  // 0 to 86,399,999).
  std::optional<std::string> WriteDate(std::int32_t day_number) const;
  std::optional<std::string> WriteTime(std::int32_t milliseconds) const;
  // The date picture, a blank and the time picture.
  std::optional<std::string> WriteTimestamp(double timestamp) const;

private:
  struct TOrder {
    std::array<char, 4> Letters{};  // upper-case order letters; 0 = no letter
    char Separator = 0;             // 0 = none
    bool TwelveHour = false;
  };
  static TOrder OrderOf(std::string_view format, std::string_view letters, bool time);

  std::string date_format_;
  std::string time_format_;
  TOrder date_order_;
  TOrder time_order_;
  int current_year_;
};

// The interface of single values (each works the pictures out anew).
std::optional<std::int32_t> ReadDate(std::string_view text, std::string_view date_format);
std::optional<std::int32_t> ReadTime(std::string_view text, std::string_view time_format);
std::optional<double> ReadTimestamp(std::string_view text, std::string_view date_format,
                                    std::string_view time_format);
std::optional<std::string> WriteDate(std::int32_t day_number, std::string_view date_format);
std::optional<std::string> WriteTime(std::int32_t milliseconds, std::string_view time_format);
std::optional<std::string> WriteTimestamp(double timestamp, std::string_view date_format,
                                          std::string_view time_format);

// Numbers with the file's decimal separator. A float is read as a
// floating-point number within the double range; a BCD value as a
// fixed-point number kept to 4 decimals (the currency form, scaled by
// 10,000) within the 64-bit range. A float is written with at most 15
// significant digits, a BCD value with at most 4 decimals and no trailing
// zeros.
std::optional<double> ReadFloat(std::string_view text, char decimal_separator);
std::optional<std::int64_t> ReadBcd(std::string_view text, char decimal_separator);
// Nothing for an infinity or NaN.
std::optional<std::string> WriteFloat(double value, char decimal_separator);
std::string WriteBcd(std::int64_t currency, char decimal_separator);

}  // namespace koralt::sql
