/*
 * Checks how new records get default values, how auto-increment counters advance and wrap, and how
 * required, minimum and maximum constraints are enforced. Each test builds a Table of descriptors
 * and lets DeriveFieldLayout size a record buffer. InitRecord then fills that buffer using the
 * fixed clock from FixedNow, and the fields are read back with ReadField or ReadFieldText. The
 * constraint tests run CheckConstraints through ConstraintError, which turns the thrown engine
 * error into its code and error context.
 */
#include "storage/records/record_defaults.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "platform/byte_order.h"
#include "storage/records/bcd.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"
#include "storage/records/text_formats.h"

namespace koralt {
namespace {

// Builds a descriptor with only the name, type, length and default text set; Table fills in the
// field numbers and the layout later.
TFieldDescriptor Define(std::string name, FieldType type, std::uint16_t length = 0, std::string default_text = "") {
  TFieldDescriptor field;
  field.FieldName = std::move(name);
  field.DataType = type;
  field.Length = length;
  field.DefaultValue = std::move(default_text);
  return field;
}

// Holds the descriptors and one record buffer sized for them.
struct Table {
  std::vector<TFieldDescriptor> fields;
  std::vector<std::uint8_t> record;

  explicit Table(std::vector<TFieldDescriptor> definitions) : fields(std::move(definitions)) {
    // Field numbers run from 1 in the order given.
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i].FieldNo = static_cast<std::int16_t>(i + 1);
    // The buffer starts as 0xEE so the tests can see which bytes InitRecord zeroes or writes.
    record.assign(DeriveFieldLayout(fields), 0xEE);
  }
  const TFieldDescriptor& operator[](std::size_t i) const { return fields[i]; }
  // Reads field i from this table's own record.
  TFieldRead Read(std::size_t i) const { return ReadField(fields[i], record); }
};

// A fixed moment: 2024-03-15 10:20:30.400, and a predictable GUID.
TCurrentValues FixedNow() {
  TCurrentValues now;
  // EncodeDate and EncodeTime return a value that has to be dereferenced; these inputs are valid
  // dates and times.
  now.Date = *EncodeDate(2024, 3, 15);
  now.Time = *EncodeTime(10, 20, 30, 400);
  // NewGuid is a callable, so a test can replace it; this one returns the same braced 38-character
  // text on every call.
  now.NewGuid = [] { return std::string("{01234567-89AB-4CDE-8F01-23456789ABCD}"); };
  return now;
}

TEST(InitRecord, ZeroFillsAndStoresEachDefault) {
  const TCurrentValues now = FixedNow();
  Table t({
      Define("s", FieldType::String, 10, "hello  "),
      Define("g", FieldType::String, 38, "current_guid"),
      Define("d1", FieldType::Date, 0, "CURRENT_DATE"),
      Define("d2", FieldType::Date, 0, "2020-02-29"),
      Define("t1", FieldType::Time, 0, "Current_Time"),
      Define("t2", FieldType::Time, 0, "10:30"),
      Define("ts1", FieldType::Timestamp, 0, "CURRENT_TIMESTAMP"),
      Define("ts2", FieldType::Timestamp, 0, "CURRENT_DATE"),
      Define("ts3", FieldType::Timestamp, 0, "CURRENT_TIME"),
      Define("ts4", FieldType::Timestamp, 0, "2020-01-02 03:04"),
      Define("b1", FieldType::Boolean, 0, "true"),
      Define("b2", FieldType::Boolean, 0, "FALSE"),
      Define("i16", FieldType::SmallInt, 0, "-5"),
      Define("i32", FieldType::Integer, 0, "100000"),
      Define("w", FieldType::Word, 0, "65535"),
      Define("i64", FieldType::LargeInt, 0, "-9000000000"),
      Define("f", FieldType::Float, 0, "2.5"),
      Define("bcd", FieldType::Bcd, 0, "12.345"),
      Define("none", FieldType::Integer),
      Define("blob", FieldType::Blob, 0, "ignored"),
      Define("bytes", FieldType::Bytes, 4, "ignored"),
  });
  // Field 17 is the BCD field; its scale of 2 decides how the default 12.345 is rounded, so the
  // layout is derived again after it is set.
  t.fields[17].Scale = 2;
  DeriveFieldLayout(t.fields);
  // The header and every field without a usable default end up zero, replacing the 0xEE fill.
  InitRecord(t.fields, t.record, 0, now);

  for (std::size_t i = 0; i < kRecordHeaderSize; ++i) EXPECT_EQ(t.record[i], 0) << i;
  // Trailing blanks of the default are dropped, as for any string value.
  EXPECT_EQ(ReadFieldText(t[0], t.record), "hello");
  EXPECT_EQ(ReadFieldText(t[1], t.record), "{01234567-89AB-4CDE-8F01-23456789ABCD}");
  EXPECT_EQ(le::I32(t.Read(2).Bytes.data()), now.Date);
  EXPECT_EQ(le::I32(t.Read(3).Bytes.data()), *EncodeDate(2020, 2, 29));
  EXPECT_EQ(le::I32(t.Read(4).Bytes.data()), now.Time);
  // The default 10:30 is stored as milliseconds since midnight: 10 × 3,600,000 + 30 × 60,000 =
  // 37,800,000.
  EXPECT_EQ(le::I32(t.Read(5).Bytes.data()), 37800000);
  // A timestamp keeps both parts: CURRENT_TIMESTAMP takes the date and the time, CURRENT_DATE
  // gives time 0, and CURRENT_TIME is paired with a fixed date number rather than today's date.
  EXPECT_EQ(le::F64(t.Read(6).Bytes.data()), EncodeTimestamp(now.Date, now.Time));
  EXPECT_EQ(le::F64(t.Read(7).Bytes.data()), EncodeTimestamp(now.Date, 0));
  EXPECT_EQ(le::F64(t.Read(8).Bytes.data()), EncodeTimestamp(693594, now.Time));
  // 03:04 gives 3 × 3,600,000 + 4 × 60,000 = 11,040,000.
  EXPECT_EQ(le::F64(t.Read(9).Bytes.data()), EncodeTimestamp(*EncodeDate(2020, 1, 2), 11040000));
  // Keywords and boolean words match without regard to case: true stores 1 and FALSE stores 0.
  EXPECT_EQ(le::U16(t.Read(10).Bytes.data()), 1);
  EXPECT_FALSE(t.Read(11).IsNull);  // false is a value
  EXPECT_EQ(le::U16(t.Read(11).Bytes.data()), 0);
  EXPECT_EQ(le::I16(t.Read(12).Bytes.data()), -5);
  EXPECT_EQ(le::I32(t.Read(13).Bytes.data()), 100000);
  EXPECT_EQ(le::U16(t.Read(14).Bytes.data()), 65535);
  EXPECT_EQ(le::I64(t.Read(15).Bytes.data()), -9000000000LL);
  EXPECT_EQ(le::F64(t.Read(16).Bytes.data()), 2.5);
  const TFieldRead bcd = t.Read(17);
  EXPECT_EQ(bcd.Bytes[1], 2);  // the field's scale
  // Rounded to two places, 12.345 becomes 12.35, read back in units of 1/10,000 as 123,500.
  EXPECT_EQ(BcdToCurrency(bcd.Bytes.data()), 123500);  // 12.345 at 2 places
  for (std::size_t i = 0; i < 17; ++i) EXPECT_FALSE(t.Read(i).IsNull) << i;
  // The field with no default stays NULL and zeroed, and so do the blob and bytes fields, whose
  // defaults are ignored.
  for (std::size_t i = 18; i < 21; ++i) {
    EXPECT_TRUE(t.Read(i).IsNull) << i;
    for (std::uint8_t byte : t.Read(i).Bytes) EXPECT_EQ(byte, 0) << i;
  }
  // The bytes field ends at its offset plus 5, a flag byte and four value bytes; the unused tail
  // of the buffer after it is zero as well.
  for (std::size_t i = t[20].Offset + 5u; i < t.record.size(); ++i) EXPECT_EQ(t.record[i], 0) << i;
}

TEST(InitRecord, StringDefaultsFollowTheValueRules) {
  Table t({Define("u", FieldType::String, 5, "abc"), Define("blank", FieldType::String, 5, "   ")});
  // The case flag is applied to a default as to any written value, and an all-blank default trims
  // to nothing and so is stored as NULL.
  t.fields[0].Case = CharCase::Upper;
  InitRecord(t.fields, t.record, 0, FixedNow());
  EXPECT_EQ(ReadFieldText(t[0], t.record), "ABC");
  EXPECT_TRUE(t.Read(1).IsNull);
}

// The counter wraps from the largest 32-bit value to 0, and AdvanceCounter keeps the larger of the
// current counter and the value given.
TEST(Counters, WrapAfterTheLargestInteger) {
  EXPECT_EQ(NextAutoIncValue(0), 1);
  EXPECT_EQ(NextAutoIncValue(41), 42);
  EXPECT_EQ(NextAutoIncValue(2147483646), 2147483647);
  EXPECT_EQ(NextAutoIncValue(2147483647), 0);
  EXPECT_EQ(AdvanceCounter(10, 3), 10);
  EXPECT_EQ(AdvanceCounter(10, 30), 30);
}

TEST(Counters, NullAutoIncFieldsGetTheNextValue) {
  Table t({Define("id", FieldType::Integer), Define("other", FieldType::Integer), Define("id2", FieldType::Integer)});
  t.fields[0].SubType = FieldSubtype::AutoInc;
  t.fields[2].SubType = FieldSubtype::AutoInc;
  InitRecord(t.fields, t.record, 0, FixedNow());
  std::uint8_t explicit_value[4];
  le::PutI32(explicit_value, 500);
  // id2 gets an explicit value; only auto-increment fields that are NULL get filled.
  WriteField(t[2], t.record, explicit_value, 0);

  // Counter 41 gives the NULL id field the value 42.
  AssignAutoIncValues(t.fields, t.record, 41);
  EXPECT_EQ(le::I32(t.Read(0).Bytes.data()), 42);
  EXPECT_TRUE(t.Read(1).IsNull);  // a plain integer is left alone
  EXPECT_EQ(le::I32(t.Read(2).Bytes.data()), 500);
  // An explicit value moves the counter forward, never back.
  EXPECT_EQ(AdvanceAutoInc(t.fields, t.record, 41), 500);
  // AdvanceAutoInc takes the largest of the counter and the record's auto-increment values:
  // max(41, 42, 500) = 500 and max(900, 42, 500) = 900.
  EXPECT_EQ(AdvanceAutoInc(t.fields, t.record, 900), 900);

  // A fresh record at the top counter value: the next value wraps to 0, which is stored as a value
  // and not as NULL.
  InitRecord(t.fields, t.record, 0, FixedNow());
  AssignAutoIncValues(t.fields, t.record, 2147483647);
  EXPECT_EQ(le::I32(t.Read(0).Bytes.data()), 0);
  EXPECT_FALSE(t.Read(0).IsNull);
}

// The code raised by the constraint check, 0 when it passes.
std::uint16_t ConstraintError(const Table& t, ErrorContext* context = nullptr, const TStringCompare& compare = {}) {
  // Runs CheckConstraints under the table name lyrics; a thrown engine error becomes its code, and
  // its context is copied out when a pointer is given.
  try {
    // An empty TStringCompare leaves strings compared bytewise.
    CheckConstraints(t.fields, t.record, "lyrics", FixedNow(), compare);
    return 0;
  } catch (const EKORALTEngineError& error) {
    if (context) *context = error.Context();
    return error.ErrorCode();
  }
}

// Writes a 32-bit little-endian value into field i of the given record.
void PutI32(const Table& t, std::size_t i, std::vector<std::uint8_t>& record, std::int32_t v) {
  std::uint8_t bytes[4];
  le::PutI32(bytes, v);
  WriteField(t[i], record, bytes, 0);
}

TEST(Constraints, RequiredStringRejectsTheEmptyString) {
  Table t({Define("poem", FieldType::String, 20)});
  t.fields[0].Required = true;
  InitRecord(t.fields, t.record, 0, FixedNow());
  // An empty string is stored as NULL, so a required string field fails just as if it were unset.
  WriteFieldText(t[0], t.record, "", 0);
  ErrorContext context;
  // The error context names both the field and the table.
  EXPECT_EQ(ConstraintError(t, &context), KORALT_REQDERR);
  EXPECT_EQ(context.Texts.FieldName, "poem");
  EXPECT_EQ(context.Texts.TableName, "lyrics");
  WriteFieldText(t[0], t.record, "x", 0);
  EXPECT_EQ(ConstraintError(t), 0);
}

TEST(Constraints, IntegersCompareByValueAndNullAsZero) {
  Table t({Define("n", FieldType::Integer)});
  t.fields[0].MinValue = "10";
  t.fields[0].MaxValue = "20";
  InitRecord(t.fields, t.record, 0, FixedNow());
  EXPECT_EQ(ConstraintError(t), KORALT_MINVALERR);  // NULL reads as 0
  const struct {
    std::int32_t value;
    std::uint16_t code;
  } cases[] = {{9, KORALT_MINVALERR}, {10, 0}, {15, 0}, {20, 0}, {21, KORALT_MAXVALERR}, {-100, KORALT_MINVALERR}};
  for (const auto& c : cases) {
    PutI32(t, 0, t.record, c.value);
    EXPECT_EQ(ConstraintError(t), c.code) << c.value;
  }
  // With a minimum of -5, a NULL value read as 0 now passes.
  t.fields[0].MinValue = "-5";
  SetFieldNull(t[0], t.record);
  EXPECT_EQ(ConstraintError(t), 0);
}

TEST(Constraints, EachTypeComparesByItsEncoding) {
  Table t({Define("d", FieldType::Date), Define("ts", FieldType::Timestamp), Define("f", FieldType::Float),
           Define("bcd", FieldType::Bcd), Define("w", FieldType::Word), Define("s16", FieldType::SmallInt)});
  t.fields[3].Scale = 2;
  DeriveFieldLayout(t.fields);
  t.fields[0].MaxValue = "CURRENT_DATE";
  t.fields[1].MinValue = "2020-01-01 12:00";
  t.fields[2].MaxValue = "1.5";
  t.fields[3].MinValue = "1.5";
  t.fields[4].MaxValue = "40000";
  t.fields[5].MinValue = "-3";
  InitRecord(t.fields, t.record, 0, FixedNow());

  // Writes a value of the given byte size into field i, using a little-endian writer or a BCD
  // encoder.
  auto put = [&](std::size_t i, auto writer, auto value, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    writer(bytes.data(), value);
    WriteField(t[i], t.record, bytes, 0);
  };
  put(0, le::PutI32, FixedNow().Date, 4);
  // Exactly the minimum, 2020-01-01 at 12:00 (43,200,000 milliseconds), passes; one millisecond
  // less fails below.
  put(1, le::PutF64, EncodeTimestamp(*EncodeDate(2020, 1, 1), 43200000), 8);
  put(2, le::PutF64, 1.5, 8);
  // BCD values are given in units of 1/10,000, so 15,000 is 1.5, the minimum itself; 34 is the
  // byte size written.
  put(3, [](std::uint8_t* out, std::int64_t c) { CurrencyToBcd(c, 2, out); }, std::int64_t{15000}, 34);
  put(4, le::PutU16, std::uint16_t{40000}, 2);
  put(5, le::PutI16, std::int16_t{-3}, 2);
  // Every field sits exactly on its bound, so the record passes.
  EXPECT_EQ(ConstraintError(t), 0);

  // Each check below breaks one field, expects its error code, then puts a passing value back so
  // that the later fields are tested on their own.
  put(0, le::PutI32, FixedNow().Date + 1, 4);
  EXPECT_EQ(ConstraintError(t), KORALT_MAXVALERR);
  put(0, le::PutI32, FixedNow().Date, 4);

  put(1, le::PutF64, EncodeTimestamp(*EncodeDate(2020, 1, 1), 43199999), 8);
  EXPECT_EQ(ConstraintError(t), KORALT_MINVALERR);
  put(1, le::PutF64, EncodeTimestamp(*EncodeDate(2020, 1, 2), 0), 8);

  // The float maximum is exact: 1.5000001 already fails, and with no minimum set, -1e300 passes.
  put(2, le::PutF64, 1.5000001, 8);
  EXPECT_EQ(ConstraintError(t), KORALT_MAXVALERR);
  put(2, le::PutF64, -1e300, 8);

  put(3, [](std::uint8_t* out, std::int64_t c) { CurrencyToBcd(c, 2, out); }, std::int64_t{14900}, 34);
  EXPECT_EQ(ConstraintError(t), KORALT_MINVALERR);
  // -20.0 is below 1.5 as well, so the BCD comparison goes by value and not by the stored bytes.
  put(3, [](std::uint8_t* out, std::int64_t c) { CurrencyToBcd(c, 2, out); }, std::int64_t{-200000}, 34);
  EXPECT_EQ(ConstraintError(t), KORALT_MINVALERR);
  put(3, [](std::uint8_t* out, std::int64_t c) { CurrencyToBcd(c, 2, out); }, std::int64_t{200000}, 34);

  put(4, le::PutU16, std::uint16_t{40001}, 2);  // compared unsigned
  EXPECT_EQ(ConstraintError(t), KORALT_MAXVALERR);
  put(4, le::PutU16, std::uint16_t{1}, 2);

  // -4 is below the SmallInt minimum of -3.
  put(5, le::PutI16, std::int16_t{-4}, 2);
  EXPECT_EQ(ConstraintError(t), KORALT_MINVALERR);
  put(5, le::PutI16, std::int16_t{0}, 2);
  EXPECT_EQ(ConstraintError(t), 0);
}

TEST(Constraints, StringsCompareBytewiseUnsignedUnlessACollationIsGiven) {
  Table t({Define("s", FieldType::String, 10)});
  t.fields[0].MinValue = "b";
  t.fields[0].MaxValue = "z";
  InitRecord(t.fields, t.record, 0, FixedNow());
  EXPECT_EQ(ConstraintError(t), KORALT_MINVALERR);  // NULL is the empty string
  WriteFieldText(t[0], t.record, "a", 0);
  EXPECT_EQ(ConstraintError(t), KORALT_MINVALERR);
  WriteFieldText(t[0], t.record, "b", 0);
  EXPECT_EQ(ConstraintError(t), 0);
  WriteFieldText(t[0], t.record, "za", 0);
  EXPECT_EQ(ConstraintError(t), KORALT_MAXVALERR);
  WriteFieldText(t[0], t.record, "\xC7", 0);  // Arabic letters sort after Latin bytewise
  EXPECT_EQ(ConstraintError(t), KORALT_MAXVALERR);

  // A table collation decides instead.
  int calls = 0;
  // A collation that calls everything equal lets the out-of-range value pass; it is called twice,
  // once for the minimum and once for the maximum.
  TStringCompare everything_equal = [&calls](std::string_view, std::string_view) {
    ++calls;
    return 0;
  };
  EXPECT_EQ(ConstraintError(t, nullptr, everything_equal), 0);
  EXPECT_EQ(calls, 2);
}

TEST(Constraints, FirstFailingFieldInOrderIsReported) {
  // Fields are checked in order and the first failure is reported: b's maximum comes before c's
  // required flag, and c is reported only once b passes.
  Table t({Define("a", FieldType::Integer), Define("b", FieldType::Integer), Define("c", FieldType::Integer)});
  t.fields[1].MaxValue = "5";
  t.fields[2].Required = true;
  InitRecord(t.fields, t.record, 0, FixedNow());
  PutI32(t, 1, t.record, 6);
  ErrorContext context;
  EXPECT_EQ(ConstraintError(t, &context), KORALT_MAXVALERR);
  EXPECT_EQ(context.Texts.FieldName, "b");
  PutI32(t, 1, t.record, 5);
  EXPECT_EQ(ConstraintError(t, &context), KORALT_REQDERR);
  EXPECT_EQ(context.Texts.FieldName, "c");
}

TEST(Constraints, PresenceIsDetected) {
  std::vector<TFieldDescriptor> fields{Define("a", FieldType::Integer), Define("b", FieldType::String, 4)};
  // HasConstraints turns true as soon as any field has a maximum or is marked required.
  EXPECT_FALSE(HasConstraints(fields));
  fields[1].MaxValue = "x";
  EXPECT_TRUE(HasConstraints(fields));
  fields[1].MaxValue.clear();
  fields[0].Required = true;
  EXPECT_TRUE(HasConstraints(fields));
}

TEST(SystemValues, ComeFromTheClockWithRealGuids) {
  // Reads the real clock; CurrentDate is taken after FromSystemClock, so the two may differ by one
  // day when midnight passes in between.
  const TCurrentValues now = TCurrentValues::FromSystemClock();
  EXPECT_LE(now.Date, CurrentDate());
  EXPECT_GE(now.Date + 1, CurrentDate());
  ASSERT_TRUE(now.NewGuid);
  // A GUID text has 38 characters.
  EXPECT_EQ(now.NewGuid().size(), 38u);
}

}  // namespace
}  // namespace koralt
