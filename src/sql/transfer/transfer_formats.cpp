/*
 * Converts dates, times, timestamps, floats and BCD values between their stored numbers and the
 * text of a transfer file. TDateTimeFormats works out once, from each picture, the order of the
 * date or time parts and their single separator; the Read methods use these to split text and
 * assign the parts. The Write methods instead walk the picture letter by letter through Format. A
 * two-digit year is placed in the hundred-year window that starts 50 years before the current
 * year. The number conversions only swap the file's decimal separator for a point and back.
 */
#include "sql/transfer/transfer_formats.h"

#include <algorithm>
#include <cmath>

#include "platform/text.h"
#include "storage/records/bcd.h"
#include "storage/records/text_formats.h"

namespace koralt::sql {
namespace {

// The lowest day number accepted for writing. Together with the upper bound from EncodeDate(9999,
// 12, 31), ValidDay keeps written years at four digits at most.
constexpr std::int32_t kFirstDay = 1;  // 0001-01-01

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A part of a date or time: decimal digits with blanks around them. More
// than nine significant digits cannot be a valid part and are refused
// before they could overflow.
std::optional<int> PartValue(std::string_view part) {
  part = platform::TrimBlanks(part);
  if (part.empty()) return std::nullopt;
  int value = 0;
  int significant = 0;
  for (char c : part) {
    if (!IsDigit(c)) return std::nullopt;
    if (value == 0 && c == '0') continue;
    if (++significant > 9) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Finds "AM" or "PM" in either case; npos when neither is there.
std::size_t FindMarker(std::string_view part, char first) {
  // Returns the first place where the letter, in either case, is followed by M or m.
  for (std::size_t i = 0; i + 1 < part.size(); ++i) {
    if (Upper(part[i]) == first && Upper(part[i + 1]) == 'M') return i;
  }
  return std::string_view::npos;
}

bool StartsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
  // Compares against an upper-case word, so word must be given in capitals.
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (Upper(text[at + i]) != word[i]) return false;
  }
  return true;
}

bool HasAmPm(std::string_view format) {
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (StartsWithNoCase(format, i, "AMPM")) return true;
  }
  return false;
}

// A non-negative number with at least `digits` digits.
void AppendNumber(std::string& out, int value, int digits) {
  char buffer[16];
  int n = 0;
  do {
    buffer[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 10);
  while (n < digits) buffer[n++] = '0';
  while (n > 0) out += buffer[--n];
}

// WriteTime sets only the time fields, so a date letter in a time picture prints these defaults.
struct TParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

// Writes `parts` by the picture.
std::string Format(std::string_view picture, const TParts& parts) {
  std::string out;
  const bool twelve_hour = HasAmPm(picture);
  bool after_hour = false;
  std::size_t i = 0;
  while (i < picture.size()) {
    // Checked before the single letters, so its M is taken neither as a month nor as a minute.
    if (StartsWithNoCase(picture, i, "AMPM")) {
      out += parts.Hour < 12 ? "AM" : "PM";
      i += 4;
      continue;
    }
    const char letter = Upper(picture[i]);
    if (std::string_view("YMDHNSZ").find(letter) == std::string_view::npos) {
      // Copied one by one; a literal between an hour and an m keeps the
      // m a minute ("hh:mm").
      out += picture[i++];
      continue;
    }
    std::size_t run = 1;
    while (i + run < picture.size() && Upper(picture[i + run]) == letter) ++run;
    const int width = run >= 2 ? 2 : 1;
    switch (letter) {
      case 'Y':
        if (run <= 2) {
          AppendNumber(out, parts.Year % 100, 2);
        } else {
          AppendNumber(out, parts.Year, 4);
        }
        after_hour = false;
        break;
      case 'M':
        // An m after an hour, with only literals in between, means minutes. "hh:mm" writes 14:05
        // for 2:05 pm, while "mm" elsewhere writes the month.
        AppendNumber(out, after_hour ? parts.Minute : parts.Month, width);
        after_hour = false;
        break;
      case 'D':
        AppendNumber(out, parts.Day, width);
        after_hour = false;
        break;
      case 'H': {
        int hour = parts.Hour;
        // In a 12-hour picture, hours 0 and 12 both print as 12: 0:30 becomes 12:30 AM and 13:00
        // becomes 1:00 PM.
        if (twelve_hour) hour = hour % 12 == 0 ? 12 : hour % 12;
        AppendNumber(out, hour, width);
        after_hour = true;
        break;
      }
      case 'N':
        AppendNumber(out, parts.Minute, width);
        after_hour = false;
        break;
      case 'S':
        AppendNumber(out, parts.Second, width);
        after_hour = false;
        break;
      case 'Z':
        AppendNumber(out, parts.Millisecond, run >= 3 ? 3 : 1);
        after_hour = false;
        break;
      default:
        break;
    }
    i += run;
  }
  return out;
}

TParts DateParts(std::int32_t day_number) {
  TParts parts;
  DecodeDate(day_number, parts.Year, parts.Month, parts.Day);
  return parts;
}

void SetTimeParts(TParts& parts, std::int32_t milliseconds) {
  // Example: 45,296,789 ms gives hour 12, minute 34, second 56 and millisecond 789.
  parts.Hour = milliseconds / 3600000;
  parts.Minute = milliseconds / 60000 % 60;
  parts.Second = milliseconds / 1000 % 60;
  parts.Millisecond = milliseconds % 1000;
}

bool ValidDay(std::int32_t day_number) {
  // Computed once, on the first call.
  static const std::int32_t last = *EncodeDate(9999, 12, 31);
  return day_number >= kFirstDay && day_number <= last;
}

// kMillisecondsPerDay itself is excluded, so the latest time is one millisecond before midnight.
bool ValidTime(std::int32_t milliseconds) { return milliseconds >= 0 && milliseconds < kMillisecondsPerDay; }

int YearOfClock() {
  int year = 0, month = 0, day = 0;
  DecodeDate(CurrentDate(), year, month, day);
  return year;
}

// The text with every decimal separator of the file turned into ".".
std::string WithPoint(std::string_view text, char decimal_separator) {
  std::string out(text);
  if (decimal_separator != '.') std::replace(out.begin(), out.end(), decimal_separator, '.');
  return out;
}

std::string WithSeparator(std::string text, char decimal_separator) {
  if (decimal_separator != '.') std::replace(text.begin(), text.end(), '.', decimal_separator);
  return text;
}

}  // namespace

// A current_year of 0 or below takes the year from the current date, and that year fixes the
// two-digit year window.
TDateTimeFormats::TDateTimeFormats(std::string date_format, std::string time_format, int current_year)
    : date_format_(std::move(date_format)),
      time_format_(std::move(time_format)),
      date_order_(OrderOf(date_format_, "DMY", false)),
      time_order_(OrderOf(time_format_, "HMSZ", true)),
      current_year_(current_year > 0 ? current_year : YearOfClock()) {}

// Records the part letters in the order they appear, skipping a letter equal to the one just
// recorded, so "yyyy-mm-dd" gives Y, M, D. The first character that is neither a part letter nor a
// blank becomes the one separator. In a time picture an A or P followed by M marks a 12-hour
// clock, and both letters are skipped.
TDateTimeFormats::TOrder TDateTimeFormats::OrderOf(std::string_view format, std::string_view letters, bool time) {
  TOrder order;
  std::size_t count = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char letter = Upper(format[i]);
    if (time && (letter == 'A' || letter == 'P') && i + 1 < format.size() && Upper(format[i + 1]) == 'M') {
      order.TwelveHour = true;
      ++i;  // that M is the designator's, not the minutes'
      continue;
    }
    // Minutes are written with n as well; read them the same way.
    if (time && letter == 'N') letter = 'M';
    if (letters.find(letter) != std::string_view::npos) {
      if (count == 0 || order.Letters[count - 1] != letter) {
        if (count < letters.size()) order.Letters[count++] = letter;
      }
    } else if (format[i] != ' ' && order.Separator == 0) {
      order.Separator = format[i];
    }
  }
  return order;
}

std::optional<std::int32_t> TDateTimeFormats::ReadDate(std::string_view text) const {
  int values[3] = {};
  bool two_digit_year = false;
  std::size_t at = 0;
  // The first two parts end at the separator and the third takes the rest. Example with "dd.mm.yy"
  // in 2024: "5.3.24" gives 5, 3 and 24. The window is 1974 to 2073, so 24 becomes 1924 and then,
  // being below 1974, 2024.
  for (int position = 0; position < 3; ++position) {
    std::size_t end = position == 2 || date_order_.Separator == 0 ? std::string_view::npos
                                                                    : text.find(date_order_.Separator, at);
    // When a part took the rest of the text, at is set one past the end, so any later part is
    // refused. A picture without a separator therefore reads no date.
    if (at > text.size()) return std::nullopt;  // the text ran out
    std::string_view part = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() + 1 : end + 1;
    const std::optional<int> value = PartValue(part);
    if (!value) return std::nullopt;
    values[position] = *value;
    if (date_order_.Letters[static_cast<std::size_t>(position)] == 'Y') {
      // Only a year written with one or two digits is windowed; "0024" stays year 24.
      two_digit_year = platform::TrimBlanks(part).size() <= 2;
    }
  }
  int year = -1, month = -1, day = -1;
  for (std::size_t position = 0; position < 3; ++position) {
    switch (date_order_.Letters[position]) {
      case 'D': day = values[position]; break;
      case 'M': month = values[position]; break;
      case 'Y': year = values[position]; break;
      default: break;
    }
  }
  // A picture lacking one of D, M or Y leaves that part at -1, and every date is then refused.
  if (year < 0 || month < 0 || day < 0) return std::nullopt;
  if (two_digit_year) {
    const int pivot = current_year_ - 50;
    year += pivot / 100 * 100;
    if (year < pivot) year += 100;
  }
  return EncodeDate(year, month, day);
}

std::optional<std::int32_t> TDateTimeFormats::ReadTime(std::string_view text) const {
  const char separator = time_order_.Separator;
  int values[4] = {};
  bool morning = false, afternoon = false;
  std::size_t at = 0;
  bool ran_out = false;
  for (std::size_t position = 0; position < 4; ++position) {
    if (ran_out) break;  // parts after the end of the text count as 0
    const std::string_view rest = text.substr(at);
    // A part ends at the picture's separator or, when none follows, at a point. With
    // "hh:mm:ss.zzz", "10:20:30.400" splits into 10, 20, 30 and 400.
    std::size_t length = separator != 0 ? rest.find(separator) : std::string_view::npos;
    if (length == std::string_view::npos) length = rest.find('.');
    std::string_view part = rest.substr(0, length);
    if (length == std::string_view::npos) {
      ran_out = true;
    } else {
      at += length + 1;
    }
    std::string cleaned;
    // The marker may stand in any part. It is cut out of that part before the part's digits are
    // read, so "400 PM" reads as 400.
    if (time_order_.TwelveHour) {
      std::size_t marker = FindMarker(part, 'A');
      if (marker != std::string_view::npos) {
        morning = true;
      } else if ((marker = FindMarker(part, 'P')) != std::string_view::npos) {
        afternoon = true;
      }
      if (marker != std::string_view::npos) {
        cleaned = std::string(part.substr(0, marker)) + std::string(part.substr(marker + 2));
        part = cleaned;
      }
    }
    const char letter = time_order_.Letters[position];
    // Positions beyond the picture's letters are split off but never checked.
    if (letter == 0) continue;
    const std::optional<int> value = PartValue(part);
    if (!value) return std::nullopt;
    values[position] = *value;
  }
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  for (std::size_t position = 0; position < 4; ++position) {
    switch (time_order_.Letters[position]) {
      case 'H': hour = values[position]; break;
      case 'M': minute = values[position]; break;
      case 'S': second = values[position]; break;
      case 'Z': millisecond = values[position]; break;
      default: break;
    }
  }
  // Only a marker changes the hour: a file of 24-hour times read with a
  // 12-hour picture keeps 12:30 at noon.
  if (morning && hour == 12) hour = 0;
  // With a PM marker only hours below 12 move: 1:15 PM gives 13:15.
  if (afternoon && hour < 12) hour += 12;
  return EncodeTime(hour, minute, second, millisecond);
}

std::optional<double> TDateTimeFormats::ReadTimestamp(std::string_view text) const {
  // A timestamp needs both a date picture and a time picture.
  if (date_format_.empty() || time_format_.empty()) return std::nullopt;
  text = platform::TrimBlanks(text);
  // The date is everything before the first blank and the time is everything after it, so
  // "2024-03-05 10:20:30.000 AM" splits right after the date.
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::optional<std::int32_t> date = ReadDate(text.substr(0, blank));
  if (!date) return std::nullopt;
  const std::optional<std::int32_t> time = ReadTime(platform::TrimBlanks(text.substr(blank + 1)));
  if (!time) return std::nullopt;
  return EncodeTimestamp(*date, *time);
}

std::optional<std::string> TDateTimeFormats::WriteDate(std::int32_t day_number) const {
  if (!ValidDay(day_number)) return std::nullopt;
  return Format(date_format_, DateParts(day_number));
}

std::optional<std::string> TDateTimeFormats::WriteTime(std::int32_t milliseconds) const {
  if (!ValidTime(milliseconds)) return std::nullopt;
  TParts parts;
  SetTimeParts(parts, milliseconds);
  return Format(time_format_, parts);
}

std::optional<std::string> TDateTimeFormats::WriteTimestamp(double timestamp) const {
  if (!std::isfinite(timestamp)) return std::nullopt;
  const std::int32_t day = TimestampDate(timestamp);
  if (!ValidDay(day)) return std::nullopt;
  TParts parts = DateParts(day);
  SetTimeParts(parts, TimestampTime(timestamp));
  // Date and time are joined by one blank, the same blank that ReadTimestamp splits at.
  return Format(date_format_, parts) + ' ' + Format(time_format_, parts);
}

// Each free function builds formats for this call only, so the two-digit year window follows the
// current date.
std::optional<std::int32_t> ReadDate(std::string_view text, std::string_view date_format) {
  return TDateTimeFormats(std::string(date_format), {}).ReadDate(text);
}

std::optional<std::int32_t> ReadTime(std::string_view text, std::string_view time_format) {
  return TDateTimeFormats({}, std::string(time_format)).ReadTime(text);
}

std::optional<double> ReadTimestamp(std::string_view text, std::string_view date_format,
                                    std::string_view time_format) {
  return TDateTimeFormats(std::string(date_format), std::string(time_format)).ReadTimestamp(text);
}

std::optional<std::string> WriteDate(std::int32_t day_number, std::string_view date_format) {
  return TDateTimeFormats(std::string(date_format), {}).WriteDate(day_number);
}

std::optional<std::string> WriteTime(std::int32_t milliseconds, std::string_view time_format) {
  return TDateTimeFormats({}, std::string(time_format)).WriteTime(milliseconds);
}

std::optional<std::string> WriteTimestamp(double timestamp, std::string_view date_format,
                                          std::string_view time_format) {
  return TDateTimeFormats(std::string(date_format), std::string(time_format)).WriteTimestamp(timestamp);
}

std::optional<double> ReadFloat(std::string_view text, char decimal_separator) {
  return ParseFloat(WithPoint(text, decimal_separator));
}

std::optional<std::int64_t> ReadBcd(std::string_view text, char decimal_separator) {
  return TextToCurrency(WithPoint(text, decimal_separator));
}

// Non-finite values have no text and are refused; callers report them as bad values.
std::optional<std::string> WriteFloat(double value, char decimal_separator) {
  if (!std::isfinite(value)) return std::nullopt;
  return WithSeparator(FloatToText(value), decimal_separator);
}

std::string WriteBcd(std::int64_t currency, char decimal_separator) {
  return WithSeparator(CurrencyToText(currency), decimal_separator);
}

}  // namespace koralt::sql
