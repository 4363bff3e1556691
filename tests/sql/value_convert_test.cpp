/*
 * Checks ConvertValue and ValueToText over the value types a token can hold. Value builds a token
 * from a fill function, and Converted runs one conversion and returns the helper's printed form of
 * the result, or fails when ConvertValue refuses. The table-driven test sends each value to text
 * and then back to its own full type. The other tests cover out-of-range numbers, conversions that
 * do not involve text, and the text-to-BCD rules.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "function_support.h"
#include "sql/functions/value_convert.h"

namespace koralt::sql::testing {
namespace {

// Lambdas that capture nothing convert to this function pointer, so the round-trip table can stay
// a constant array.
TExpPtr Value(void (*fill)(TExpToken&)) {
  TExpPtr v = NewToken();
  fill(*v);
  return v;
}

// The result is printed with FunctionValueText, whose tagged forms (largeint:, bcd:, quoted
// strings) the expectations compare against.
std::string Converted(const TExpToken& v, TValueType target) {
  TExpPtr out = NewToken();
  if (!ConvertValue(v, target, *out)) return "fails";
  return FunctionValueText(*out);
}

struct RoundTrip {
  const char* Name;
  void (*Fill)(TExpToken&);
  const char* Text;  // the exact text form
};

// gtest prints a failing parameter through this overload, so a failure shows the case name instead
// of raw bytes.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.Name; }

// A time shows seconds only when they or the milliseconds are not zero, and milliseconds always
// with three digits. The timestamp's 11045678 ms are 10800000 + 240000 + 5000 + 678, which is
// 03:04:05.678. BCD values count ten-thousandths, so SetBcd(125000, 2) is 12.5 and SetBcd(-1, 4)
// is -0.0001.
const RoundTrip kRoundTrips[] = {
    {"Date", [](TExpToken& v) { v.SetDate(*EncodeDate(2003, 1, 31)); }, "2003-01-31"},
    {"FirstDate", [](TExpToken& v) { v.SetDate(*EncodeDate(1, 1, 1)); }, "0001-01-01"},
    {"LastDate", [](TExpToken& v) { v.SetDate(*EncodeDate(9999, 12, 31)); }, "9999-12-31"},
    {"TimeOfMinutes", [](TExpToken& v) { v.SetTime(*EncodeTime(9, 5, 0, 0)); }, "09:05"},
    {"TimeOfSeconds", [](TExpToken& v) { v.SetTime(*EncodeTime(23, 59, 59, 0)); }, "23:59:59"},
    {"TimeOfMilliseconds", [](TExpToken& v) { v.SetTime(*EncodeTime(12, 30, 5, 250)); }, "12:30:05.250"},
    {"TimeOfFewMilliseconds", [](TExpToken& v) { v.SetTime(*EncodeTime(12, 30, 5, 5)); }, "12:30:05.005"},
    {"TimeOfMillisecondsOnly", [](TExpToken& v) { v.SetTime(*EncodeTime(12, 30, 0, 250)); }, "12:30:00.250"},
    {"Midnight", [](TExpToken& v) { v.SetTime(0); }, "00:00"},
    {"Timestamp", [](TExpToken& v) { v.SetTimestamp(EncodeTimestamp(*EncodeDate(2020, 1, 6), 11045678)); },
     "2020-01-06 03:04:05.678"},
    {"TimestampAtMidnight", [](TExpToken& v) { v.SetTimestamp(EncodeTimestamp(*EncodeDate(2020, 1, 6), 0)); },
     "2020-01-06 00:00"},
    {"True", [](TExpToken& v) { v.SetBoolean(true); }, "True"},
    {"False", [](TExpToken& v) { v.SetBoolean(false); }, "False"},
    {"SmallestSmallInt", [](TExpToken& v) { v.SetSmallInt(-32768); }, "-32768"},
    {"LargestWord", [](TExpToken& v) { v.SetWord(65535); }, "65535"},
    {"SmallestInteger", [](TExpToken& v) { v.SetInteger(INT32_MIN); }, "-2147483648"},
    {"SmallestLargeInt", [](TExpToken& v) { v.SetLargeInt(INT64_MIN); }, "-9223372036854775808"},
    {"LargestLargeInt", [](TExpToken& v) { v.SetLargeInt(INT64_MAX); }, "9223372036854775807"},
    {"Float", [](TExpToken& v) { v.SetFloat(2.5); }, "2.5"},
    {"FloatTenth", [](TExpToken& v) { v.SetFloat(0.1); }, "0.1"},
    {"FloatHuge", [](TExpToken& v) { v.SetFloat(1e300); }, "1E300"},
    {"FloatTiny", [](TExpToken& v) { v.SetFloat(-2.5e-7); }, "-2.5E-7"},
    {"FloatFifteenDigits", [](TExpToken& v) { v.SetFloat(123456789012345.0); }, "123456789012345"},
    {"Money", [](TExpToken& v) { v.SetFloat(12.34, st::Money); }, "12.34"},
    {"Bcd", [](TExpToken& v) { v.SetBcd(125000, 2); }, "12.5"},
    {"BcdNegativeFraction", [](TExpToken& v) { v.SetBcd(-1, 4); }, "-0.0001"},
    {"BcdWhole", [](TExpToken& v) { v.SetBcd(30000, 0); }, "3"},
    {"String", [](TExpToken& v) { v.SetString("plain text"); }, "plain text"},
    {"Memo", [](TExpToken& v) { v.SetString("a memo", st::Memo); }, "a memo"},
};

class ConversionRoundTrips : public ::testing::TestWithParam<RoundTrip> {};

// Every type gives its exact text, and that text converts back to the same
// value.
TEST_P(ConversionRoundTrips, TextAndBackGiveTheSameValue) {
  const RoundTrip& c = GetParam();
  TExpPtr value = Value(c.Fill);
  EXPECT_EQ(ValueToText(*value).value_or("<none>"), c.Text);

  TExpPtr text = NewToken();
  // Size 600 leaves room for the longest text in the table, so no case is cut short.
  ASSERT_TRUE(ConvertValue(*value, TValueType{dt::String, 0, 600, 0}, *text));
  EXPECT_EQ(text->StringValue(), c.Text);

  TExpPtr back = NewToken();
  // The way back uses the original's type, subtype, size and scale, so the text must carry enough
  // to rebuild the exact value.
  ASSERT_TRUE(ConvertValue(*text, TValueType{value->DataType, value->SubType, value->Size, value->Scale}, *back));
  EXPECT_EQ(back->DataType, value->DataType);
  EXPECT_EQ(back->SubType, value->SubType);
  EXPECT_EQ(CompareValues(*back, *value, 0), 0) << FunctionValueText(*back);
}

INSTANTIATE_TEST_SUITE_P(EveryType, ConversionRoundTrips, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.Name); });

// A number that the target cannot hold fails; nothing wraps or saturates.
TEST(ValueConversion, OutOfRangeNumbersFail) {
  TExpPtr v = NewToken();
  v->SetInteger(70000);
  // 70000 is above the SmallInt maximum 32767 and the Word maximum 65535, while LargeInt holds it.
  EXPECT_EQ(Converted(*v, {dt::SmallInt, 0, 2, 0}), "fails");
  EXPECT_EQ(Converted(*v, {dt::Word, 0, 2, 0}), "fails");
  EXPECT_EQ(Converted(*v, {dt::LargeInt, 0, 8, 0}), "largeint:70000");
  v->SetInteger(-1);
  EXPECT_EQ(Converted(*v, {dt::Word, 0, 2, 0}), "fails");
  v->SetLargeInt(std::int64_t{1} << 40);
  EXPECT_EQ(Converted(*v, {dt::Integer, 0, 4, 0}), "fails");
  EXPECT_EQ(Converted(*v, {dt::Bcd, 0, 34, 0}), "bcd:1099511627776");
  // BCD keeps the value times 10000 in an int64, so 2^40 fits but INT64_MAX does not.
  v->SetLargeInt(INT64_MAX);
  EXPECT_EQ(Converted(*v, {dt::Bcd, 0, 34, 0}), "fails");
  // 9223372036854775808.0 is 2^63, one past INT64_MAX, while -2^63 converts exactly.
  for (double d : {1e20, -1e20, std::nan(""), std::numeric_limits<double>::infinity(), 9223372036854775808.0}) {
    v->SetFloat(d);
    EXPECT_EQ(Converted(*v, {dt::LargeInt, 0, 8, 0}), "fails") << d;
    EXPECT_EQ(Converted(*v, {dt::Integer, 0, 4, 0}), "fails") << d;
    EXPECT_EQ(Converted(*v, {dt::Bcd, 0, 34, 2}), "fails") << d;
  }
  v->SetFloat(-9223372036854775808.0);
  EXPECT_EQ(Converted(*v, {dt::LargeInt, 0, 8, 0}), "largeint:-9223372036854775808");
  // The fraction is dropped, not rounded, so 32767.9 still fits a SmallInt.
  v->SetFloat(32767.9);
  EXPECT_EQ(Converted(*v, {dt::SmallInt, 0, 2, 0}), "smallint:32767");
  v->SetBcd(700000000, 0);  // 70,000
  EXPECT_EQ(Converted(*v, {dt::SmallInt, 0, 2, 0}), "fails");
  EXPECT_EQ(Converted(*v, {dt::Integer, 0, 4, 0}), "70000");
  v->SetString("70000");
  EXPECT_EQ(Converted(*v, {dt::SmallInt, 0, 2, 0}), "fails");
  v->SetString("1e400");
  EXPECT_EQ(Converted(*v, {dt::Float, 0, 8, 0}), "fails");
}

// The rules that are not about text.
TEST(ValueConversion, BetweenTypes) {
  TExpPtr v = NewToken();
  v->SetBoolean(true);
  // True counts as 1 for Integer and BCD, but it does not convert to Float.
  EXPECT_EQ(Converted(*v, {dt::Integer, 0, 4, 0}), "1");
  EXPECT_EQ(Converted(*v, {dt::Bcd, 0, 34, 2}), "bcd:1");
  EXPECT_EQ(Converted(*v, {dt::Float, 0, 8, 0}), "fails");
  v->SetInteger(0);
  EXPECT_EQ(Converted(*v, {dt::Boolean, 0, 2, 0}), "FALSE");
  // Any non-zero integer is TRUE, negative values included.
  v->SetInteger(-3);
  EXPECT_EQ(Converted(*v, {dt::Boolean, 0, 2, 0}), "TRUE");
  EXPECT_EQ(Converted(*v, {dt::Bcd, 0, 34, 4}), "bcd:-3");
  // Rounding to 4 decimals goes half away from zero for both signs.
  v->SetFloat(2.00005);
  EXPECT_EQ(Converted(*v, {dt::Bcd, 0, 34, 4}), "bcd:2.0001");
  v->SetFloat(-2.00005);
  EXPECT_EQ(Converted(*v, {dt::Bcd, 0, 34, 4}), "bcd:-2.0001");
  v->SetBcd(-19999, 4);  // -1.9999
  // BCD to Integer drops the fraction toward zero, so -1.9999 gives -1.
  EXPECT_EQ(Converted(*v, {dt::Integer, 0, 4, 0}), "-1");
  EXPECT_EQ(Converted(*v, {dt::Boolean, 0, 2, 0}), "TRUE");
  v->SetDate(*EncodeDate(2003, 1, 31));
  EXPECT_EQ(Converted(*v, {dt::Time, 0, 4, 0}), "fails");
  // Four Bytes taken from a Date copy the token's first four data bytes, so the expected hex is
  // built from Data().
  EXPECT_EQ(Converted(*v, {dt::Bytes, 0, 4, 0}), "bytes:" + [&] {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", v->Data()[0], v->Data()[1], v->Data()[2], v->Data()[3]);
    return std::string(hex);
  }());
  const std::uint8_t bytes[] = {0x41, 0x00, 0x42};
  v->SetBytes(bytes);
  // Bytes are cut to the target size (2 of 3 here), while a Blob keeps all three. Plain Bytes have
  // no number or text form.
  EXPECT_EQ(Converted(*v, {dt::Bytes, 0, 2, 0}), "bytes:4100");
  EXPECT_EQ(Converted(*v, {dt::Integer, 0, 4, 0}), "fails");
  EXPECT_EQ(Converted(*v, {dt::String, 0, 10, 0}), "fails");
  EXPECT_EQ(Converted(*v, {dt::Blob, 0, 0, 0}), "blob:410042");
  v->SetBytes(bytes, dt::Blob);
  EXPECT_EQ(Converted(*v, {dt::String, 0, 10, 0}), "'A'");  // a BLOB's text ends at its first NUL
  EXPECT_EQ(Converted(*v, {dt::Blob, st::Memo, 0, 0}), "memo'A'");
  EXPECT_EQ(Converted(*v, {dt::Date, 0, 4, 0}), "fails");
  v->SetString("abcdef");
  // A FixedChar of size 4 keeps three characters, Bytes of size 8 are padded with zero bytes, and
  // a String of size 0 keeps the whole text.
  EXPECT_EQ(Converted(*v, {dt::String, st::FixedChar, 4, 0}), "'abc'");
  EXPECT_EQ(Converted(*v, {dt::Bytes, 0, 8, 0}), "bytes:6162636465660000");
  EXPECT_EQ(Converted(*v, {dt::String, 0, 0, 0}), "'abcdef'");
  v->SetNull(dt::Unknown);
  // A NULL stays NULL whatever the target.
  EXPECT_EQ(Converted(*v, {dt::Date, 0, 4, 0}), "NULL");
}

// A text to BCD reads "." whatever the system's separator; a value keeps
// at most 4 decimals and then the target's scale.
TEST(ValueConversion, TextToBcd) {
  TExpPtr v = NewToken();
  // The text is trimmed, read with any exponent, rounded half away from zero to 4 decimals and
  // then brought to the target scale: 1.23456 becomes 1.2346, and 1.2 at scale 1.
  for (const auto& [text, scale, expected] : std::vector<std::tuple<std::string, int, std::string>>{
           {"1.5", 2, "bcd:1.5"},
           {" -0.00005 ", 4, "bcd:-0.0001"},
           {"1.23456", 4, "bcd:1.2346"},
           {"1.23456", 1, "bcd:1.2"},
           {"1E3", 0, "bcd:1000"},
           {"1,5", 2, "fails"},
           {"", 2, "fails"},
           {"99999999999999999999", 0, "fails"},
       }) {
    v->SetString(text);
    EXPECT_EQ(Converted(*v, {dt::Bcd, 0, 34, static_cast<std::uint8_t>(scale)}), expected) << text;
  }
}

}  // namespace
}  // namespace koralt::sql::testing
