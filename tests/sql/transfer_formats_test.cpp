// Reading and writing dates, times, timestamps and numbers in the pictures
// and with the decimal separator of a transfer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "sql/transfer/transfer_formats.h"
#include "storage/records/text_formats.h"

namespace koralt::sql {
namespace {

// Both helpers call value(), so a date or time the encoder refuses throws std::bad_optional_access
// and fails the test instead of quietly becoming an expected nullopt.
std::int32_t Day(int y, int m, int d) { return EncodeDate(y, m, d).value(); }
std::int32_t Ms(int h, int n, int s, int z) { return EncodeTime(h, n, s, z).value(); }

// The current year is fixed so that the 100-year window is known: with
// 2026 it begins in 1976.
constexpr int kYear = 2026;

// One row of the date table: Name becomes the test's name, and Expected is the encoded day, or
// nullopt when ReadDate must refuse the text.
struct DateCase {
  const char* Name;
  const char* Format;
  const char* Text;
  std::optional<std::int32_t> Expected;
};

class ReadingDates : public ::testing::TestWithParam<DateCase> {};

TEST_P(ReadingDates, GiveTheDayOrNothing) {
  const DateCase& c = GetParam();
  // ReadDate ignores the time picture; only the date picture and the fixed year decide the result.
  EXPECT_EQ(TDateTimeFormats(c.Format, "hh:mm", kYear).ReadDate(c.Text), c.Expected);
}

// Two-digit years fall in the window 1976 to 2075, so 76 reads as 1976, 75 as 2075 and 5 as 2005.
// A year written with three or more digits is taken as written, so 075 is year 75. Leading zeros
// do not count toward the digit limit, so sixteen characters still read 2003 while twenty
// significant digits are refused. A picture without a day or without a separator refuses the text.
const DateCase kDates[] = {
    {"DefaultPicture", "yyyy-mm-dd", "2003-01-31", Day(2003, 1, 31)},
    {"DayMonthTwoDigitYear", "dd/mm/yy", "31/01/03", Day(2003, 1, 31)},
    {"MonthFirst", "m/d/yyyy", "1/31/2003", Day(2003, 1, 31)},
    {"UpperCaseLetters", "DD.MM.YYYY", "31.01.2003", Day(2003, 1, 31)},
    {"BlanksInPictureIgnored", "dd / mm / yyyy", "31/01/2003", Day(2003, 1, 31)},
    {"BlanksAroundParts", "yyyy-mm-dd", " 2003 - 1 - 31 ", Day(2003, 1, 31)},
    {"YearJustAtWindowStart", "dd/mm/yy", "01/01/76", Day(1976, 1, 1)},
    {"YearJustBelowWindowStart", "dd/mm/yy", "01/01/75", Day(2075, 1, 1)},
    {"OneDigitYearInWindow", "dd/mm/yy", "01/01/5", Day(2005, 1, 1)},
    {"ThreeDigitYearTakenAsWritten", "dd/mm/yyyy", "01/01/075", Day(75, 1, 1)},
    {"LeapDay", "yyyy-mm-dd", "2004-02-29", Day(2004, 2, 29)},
    {"NoLeapDay", "yyyy-mm-dd", "2003-02-29", std::nullopt},
    {"MonthThirteen", "yyyy-mm-dd", "2003-13-01", std::nullopt},
    {"DayZero", "yyyy-mm-dd", "2003-01-00", std::nullopt},
    {"LettersInPart", "yyyy-mm-dd", "2003-0a-01", std::nullopt},
    {"SignedPart", "yyyy-mm-dd", "2003--1-01", std::nullopt},
    {"MissingPart", "yyyy-mm-dd", "2003-01", std::nullopt},
    {"ExtraTextInLastPart", "yyyy-mm-dd", "2003-01-31-1", std::nullopt},
    {"TwentyDigitYear", "yyyy-mm-dd", "99999999999999999999-01-01", std::nullopt},
    {"YearBeyondCalendar", "yyyy-mm-dd", "10000-01-01", std::nullopt},
    {"LeadingZerosAreNotDigitsTooMany", "yyyy-mm-dd", "0000000000002003-01-31", Day(2003, 1, 31)},
    {"PictureWithoutDay", "yyyy-mm", "2003-01", std::nullopt},
    {"PictureWithoutSeparator", "yyyymmdd", "20030131", std::nullopt},
    {"Empty", "yyyy-mm-dd", "", std::nullopt},
};

// Each instance is named Pictures/ReadingDates.GiveTheDayOrNothing/<Name>; gtest needs these names
// to be unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Pictures, ReadingDates, ::testing::ValuesIn(kDates),
                         [](const ::testing::TestParamInfo<DateCase>& info) { return std::string(info.param.Name); });

struct TimeCase {
  const char* Name;
  const char* Format;
  const char* Text;
  std::optional<std::int32_t> Expected;
};

class ReadingTimes : public ::testing::TestWithParam<TimeCase> {};

TEST_P(ReadingTimes, GiveTheMillisecondsOrNothing) {
  const TimeCase& c = GetParam();
  EXPECT_EQ(TDateTimeFormats("yyyy-mm-dd", c.Format, kYear).ReadTime(c.Text), c.Expected);
}

// With ampm in the picture, 12 AM reads as hour 0 and 12 PM as hour 12. An unmarked hour is kept
// as written, and PM on hour 13 leaves it at 13. Parts missing at the end read as zero, and mm or
// nn after the hour both mean minutes. A marker is refused when the picture has no ampm.
const TimeCase kTimes[] = {
    {"AfternoonMarked", "hh:mm:ss.zzz ampm", "10:30:15.250 PM", Ms(22, 30, 15, 250)},
    {"MorningMarked", "hh:mm:ss.zzz ampm", "10:30:15.250 AM", Ms(10, 30, 15, 250)},
    {"MidnightMarked", "hh:mm:ss.zzz ampm", "12:05:00.000 AM", Ms(0, 5, 0, 0)},
    {"NoonMarked", "hh:mm:ss.zzz ampm", "12:05:00.000 PM", Ms(12, 5, 0, 0)},
    {"NoonUnmarkedStaysNoon", "hh:mm:ss.zzz ampm", "12:30:00.000", Ms(12, 30, 0, 0)},
    {"AfternoonUnmarkedStays", "hh:mm:ss.zzz ampm", "13:30:00.000", Ms(13, 30, 0, 0)},
    {"MidnightUnmarked", "hh:mm:ss.zzz ampm", "00:30:00.000", Ms(0, 30, 0, 0)},
    {"MarkerInAnyCase", "hh:mm:ss.zzz ampm", "1:02:03.004pm", Ms(13, 2, 3, 4)},
    {"MarkerOnTheMinutes", "hh:mm:ss.zzz ampm", "10:30 PM", Ms(22, 30, 0, 0)},
    {"MissingPartsAreZero", "hh:mm:ss.zzz ampm", "10:30", Ms(10, 30, 0, 0)},
    {"SecondsWithoutMilliseconds", "hh:mm:ss.zzz ampm", "23:59:59", Ms(23, 59, 59, 0)},
    {"TwentyFourHourPicture", "hh:mm:ss", "23:15:07", Ms(23, 15, 7, 0)},
    {"MinutesWrittenAsN", "hh:nn:ss", "23:15:07", Ms(23, 15, 7, 0)},
    {"OtherSeparator", "hh.mm.ss", "08.09.10", Ms(8, 9, 10, 0)},
    {"MarkerWithoutTwelveHourPicture", "hh:mm:ss", "10:30:00 PM", std::nullopt},
    {"HourTwentyFour", "hh:mm:ss", "24:00:00", std::nullopt},
    {"MinuteSixty", "hh:mm:ss", "10:60:00", std::nullopt},
    {"MillisecondsThousand", "hh:mm:ss.zzz", "10:00:00.1000", std::nullopt},
    {"AfternoonOfHourThirteen", "hh:mm:ss.zzz ampm", "13:00:00.000 PM", Ms(13, 0, 0, 0)},
    {"EmptyPartBeforeSeparator", "hh:mm:ss", "10::00", std::nullopt},
    {"TwentyDigitHour", "hh:mm:ss", "99999999999999999999:00:00", std::nullopt},
    {"Letters", "hh:mm:ss", "ten:00:00", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Pictures, ReadingTimes, ::testing::ValuesIn(kTimes),
                         [](const ::testing::TestParamInfo<TimeCase>& info) { return std::string(info.param.Name); });

// The text is trimmed and split at the first blank; the date part is read with the date picture
// and the rest with the time picture. Both parts must be present and valid. An empty picture on
// either side makes these timestamps unreadable.
TEST(ReadingTimestamps, SplitAtTheFirstBlankIntoDateAndTime) {
  const TDateTimeFormats formats("dd/mm/yy", "hh:mm:ss.zzz ampm", kYear);
  EXPECT_EQ(formats.ReadTimestamp("31/01/03 10:30:15.250 PM"),
            EncodeTimestamp(Day(2003, 1, 31), Ms(22, 30, 15, 250)));
  EXPECT_EQ(formats.ReadTimestamp("  31/01/03   01:00  "), EncodeTimestamp(Day(2003, 1, 31), Ms(1, 0, 0, 0)));
  EXPECT_EQ(formats.ReadTimestamp("31/01/03"), std::nullopt);
  EXPECT_EQ(formats.ReadTimestamp("31/01/03 25:00"), std::nullopt);
  EXPECT_EQ(TDateTimeFormats("", "hh:mm", kYear).ReadTimestamp("31/01/03 10:00"), std::nullopt);
  EXPECT_EQ(TDateTimeFormats("dd/mm/yy", "", kYear).ReadTimestamp("31/01/03 10:00"), std::nullopt);
}

struct WriteCase {
  const char* Name;
  const char* DateFormat;
  const char* TimeFormat;
  double Stamp;
  const char* Date;
  const char* Time;
  const char* Timestamp;
};

class WritingDatesAndTimes : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WritingDatesAndTimes, FollowThePictures) {
  const WriteCase& c = GetParam();
  const TDateTimeFormats formats(c.DateFormat, c.TimeFormat, kYear);
  // TimestampDate and TimestampTime split the stamp into the day and the milliseconds that
  // WriteDate and WriteTime take.
  EXPECT_EQ(formats.WriteDate(TimestampDate(c.Stamp)), c.Date);
  EXPECT_EQ(formats.WriteTime(TimestampTime(c.Stamp)), c.Time);
  EXPECT_EQ(formats.WriteTimestamp(c.Stamp), c.Timestamp);
  // What is written reads back as it was.
  EXPECT_EQ(formats.ReadTimestamp(*formats.WriteTimestamp(c.Stamp)), c.Stamp);
}

// The 12-hour picture writes 22:30 as 10:30 PM, 00:05 as 12:05 AM and noon as 12 PM. Single-letter
// parts are not zero-padded, so 5 January is 5/1/03 and 5 ms is 5. An mm after an hour writes
// minutes. Characters that are not picture letters, such as the quote, are copied.
const WriteCase kWrites[] = {
    {"DefaultsAfternoon", "yyyy-mm-dd", "hh:mm:ss.zzz ampm", EncodeTimestamp(Day(2003, 1, 31), Ms(22, 30, 15, 250)),
     "2003-01-31", "10:30:15.250 PM", "2003-01-31 10:30:15.250 PM"},
    {"DefaultsJustAfterMidnight", "yyyy-mm-dd", "hh:mm:ss.zzz ampm", EncodeTimestamp(Day(1999, 12, 31), Ms(0, 5, 9, 7)),
     "1999-12-31", "12:05:09.007 AM", "1999-12-31 12:05:09.007 AM"},
    {"DefaultsNoon", "yyyy-mm-dd", "hh:mm:ss.zzz ampm", EncodeTimestamp(Day(2024, 2, 29), Ms(12, 30, 0, 0)),
     "2024-02-29", "12:30:00.000 PM", "2024-02-29 12:30:00.000 PM"},
    {"ShortPictures", "d/m/yy", "h:n:s.z", EncodeTimestamp(Day(2003, 1, 5), Ms(7, 8, 9, 5)), "5/1/03", "7:8:9.5",
     "5/1/03 7:8:9.5"},
    {"MonthAfterHourIsMinutes", "dd.mm.yyyy", "hh:mm:ss", EncodeTimestamp(Day(2010, 11, 2), Ms(23, 4, 5, 0)),
     "02.11.2010", "23:04:05", "02.11.2010 23:04:05"},
    {"LiteralsCopied", "yyyy/mm/dd", "hh'nn", EncodeTimestamp(Day(2010, 11, 2), Ms(23, 4, 0, 0)), "2010/11/02",
     "23'04", "2010/11/02 23'04"},
};

INSTANTIATE_TEST_SUITE_P(Pictures, WritingDatesAndTimes, ::testing::ValuesIn(kWrites),
                         [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.Name); });

// Day 0 and the day after 9999-12-31 are outside the calendar. A time must lie in 0..86399999, so
// -1 and 86400000 (24 × 3600 × 1000) are refused, as are a NaN and a negative timestamp.
TEST(WritingDatesAndTimes, RefuseValuesOutsideTheCalendar) {
  const TDateTimeFormats formats("yyyy-mm-dd", "hh:mm", kYear);
  EXPECT_EQ(formats.WriteDate(0), std::nullopt);
  EXPECT_EQ(formats.WriteDate(Day(9999, 12, 31) + 1), std::nullopt);
  EXPECT_EQ(formats.WriteTime(-1), std::nullopt);
  EXPECT_EQ(formats.WriteTime(86400000), std::nullopt);
  EXPECT_EQ(formats.WriteTimestamp(std::nan("")), std::nullopt);
  EXPECT_EQ(formats.WriteTimestamp(-5.0), std::nullopt);
}

// ReadFloat accepts only the given separator. ReadBcd returns ten-thousandths: 12,345 becomes
// 123450, and 922337203685477,5807 is exactly INT64_MAX, so twenty digits cannot fit.
TEST(ReadingNumbers, TakeTheFilesDecimalSeparator) {
  EXPECT_EQ(ReadFloat("1,5", ','), 1.5);
  EXPECT_EQ(ReadFloat("-2,5E-3", ','), -0.0025);
  EXPECT_EQ(ReadFloat("1.5", '.'), 1.5);
  EXPECT_EQ(ReadFloat("1e400", '.'), std::nullopt);
  EXPECT_EQ(ReadFloat("inf", '.'), std::nullopt);
  EXPECT_EQ(ReadFloat("1,5", '.'), std::nullopt);
  EXPECT_EQ(ReadBcd("12,345", ','), 123450);
  EXPECT_EQ(ReadBcd("0,00005", ','), 1);  // half away from zero at 4 decimals
  EXPECT_EQ(ReadBcd("922337203685477,5807", ','), INT64_MAX);
  EXPECT_EQ(ReadBcd("99999999999999999999", '.'), std::nullopt);
  EXPECT_EQ(ReadBcd("abc", '.'), std::nullopt);
}

// WriteFloat writes an exponent as E20, with no plus sign. WriteBcd drops trailing zeros, so
// 123450 gives 12,345 and -10000 gives -1.
TEST(WritingNumbers, UseTheFilesDecimalSeparator) {
  EXPECT_EQ(WriteFloat(1.5, ','), "1,5");
  EXPECT_EQ(WriteFloat(0.1, '.'), "0.1");
  EXPECT_EQ(WriteFloat(1e20, ','), "1E20");
  EXPECT_EQ(WriteFloat(std::nan(""), '.'), std::nullopt);
  EXPECT_EQ(WriteBcd(123450, ','), "12,345");
  EXPECT_EQ(WriteBcd(-10000, ','), "-1");
}

}  // namespace
}  // namespace koralt::sql
