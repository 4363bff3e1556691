/*
 * Checks how single field values are written into and read from a record buffer. Define derives
 * the layout for one field, and Record sizes a buffer for it, filled with a marker byte so that
 * untouched bytes show. Values are written through WriteField or WriteFieldText and read back
 * through ReadField, ReadFieldText and IsFieldNull, and the raw bytes are checked as well: a flag
 * byte at the field's offset, then the value. Other tests cover the hidden id and hash fields in
 * the record header and the bounds checks that refuse fields lying outside the record.
 */
#include "storage/records/record_values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/byte_order.h"
#include "storage/errors.h"

namespace koralt {
namespace {

// Returns the descriptor after DeriveFieldLayout has given it an offset, so the tests can index
// the record by field.Offset.
TFieldDescriptor Define(FieldType type, std::uint16_t length = 0, FieldSubtype subtype = FieldSubtype::None) {
  TFieldDescriptor field;
  field.FieldNo = 1;
  field.FieldName = "f";
  field.DataType = type;
  field.SubType = subtype;
  field.Length = length;
  std::vector<TFieldDescriptor> one{field};
  DeriveFieldLayout(one);
  return one[0];
}

// The size comes from RecordLengthOf for this single field.
std::vector<std::uint8_t> Record(const TFieldDescriptor& field, std::uint8_t fill = 0) {
  std::vector<TFieldDescriptor> one{field};
  return std::vector<std::uint8_t>(RecordLengthOf(one), fill);
}

std::span<const std::uint8_t> AsBytes(const char* text, std::size_t size) {
  return {reinterpret_cast<const std::uint8_t*>(text), size};
}

struct StringCase {
  FieldSubtype subtype;
  std::uint16_t length;
  std::string value;
  std::string stored;  // empty = NULL
};

TEST(StringValues, TrailingBlanksAndCutsFollowTheSubtype) {
  const StringCase cases[] = {
      {FieldSubtype::None, 10, "abc  ", "abc"},
      {FieldSubtype::FixedChar, 10, "abc  ", "abc  "},
      {FieldSubtype::None, 10, "  abc", "  abc"},  // leading blanks stay
      {FieldSubtype::None, 3, "abcdef", "abc"},
      {FieldSubtype::FixedChar, 3, "abcd", "abc"},
      // Cut at the physical size (4) first, then trimmed: "ab  " -> "ab".
      {FieldSubtype::None, 3, "ab  cd", "ab"},
      {FieldSubtype::None, 10, "", ""},
      {FieldSubtype::None, 10, "     ", ""},
      {FieldSubtype::FixedChar, 10, "   ", "   "},
      {FieldSubtype::Guid, 38, "{0}", "{0}"},
      {FieldSubtype::None, 512, std::string(600, 'x'), std::string(512, 'x')},
  };
  // Each case is written with locale 0 and then checked for NULL, for the stored text and for the
  // zero terminator right after that text.
  for (const StringCase& c : cases) {
    const TFieldDescriptor field = Define(FieldType::String, c.length, c.subtype);
    auto record = Record(field);
    WriteFieldText(field, record, c.value, 0);
    EXPECT_EQ(IsFieldNull(field, record), c.stored.empty()) << c.value;
    EXPECT_EQ(ReadFieldText(field, record), c.stored) << c.value;
    // For a NULL result this checks the first value byte, which must be 0 too.
    EXPECT_EQ(record[field.Offset + 1 + c.stored.size()], 0) << "terminator for " << c.value;
  }
}

TEST(StringValues, EmptyStringMakesAFilledFieldNull) {
  const TFieldDescriptor field = Define(FieldType::String, 10);
  auto record = Record(field);
  WriteFieldText(field, record, "poem", 0);
  // The flag byte at the offset is 1 for a value and drops back to 0 once an empty string is
  // written.
  EXPECT_EQ(record[field.Offset], 1);
  WriteFieldText(field, record, "", 0);
  EXPECT_EQ(record[field.Offset], 0);
  EXPECT_TRUE(IsFieldNull(field, record));
  EXPECT_EQ(ReadFieldText(field, record), "");
}

TEST(StringValues, BytesAfterTheTerminatorKeepTheBuffer) {
  const TFieldDescriptor field = Define(FieldType::String, 10);
  auto record = Record(field, 0xEE);
  // Only the text and one terminator are written; the rest of the 11 value bytes and the bytes
  // around the field keep the 0xEE fill.
  WriteFieldText(field, record, "ab", 0);
  const std::uint8_t* value = record.data() + field.Offset + 1;
  EXPECT_EQ(value[0], 'a');
  EXPECT_EQ(value[1], 'b');
  EXPECT_EQ(value[2], 0);
  for (int i = 3; i < 11; ++i) EXPECT_EQ(value[i], 0xEE) << i;
  // For length 10 the field takes 12 bytes, the flag and 11 value bytes, so offset + 12 is the
  // first byte after it.
  EXPECT_EQ(record[field.Offset + 12], 0xEE);  // past the field
  EXPECT_EQ(record[field.Offset - 1], 0xEE);   // before it
}

TEST(StringValues, EmbeddedNulEndsTheText) {
  const TFieldDescriptor field = Define(FieldType::String, 10);
  auto record = Record(field);
  // WriteField copies the raw bytes, but reading stops at the first zero byte.
  WriteField(field, record, AsBytes("ab\0cd", 5), 0);
  EXPECT_EQ(ReadFieldText(field, record), "ab");
}

TEST(StringValues, CaseFlagConvertsWithTheTableLocale) {
  TFieldDescriptor field = Define(FieldType::String, 10);
  auto record = Record(field);
  field.Case = CharCase::Upper;
  // The last argument of WriteFieldText selects the locale; here the trailing blanks go and, of
  // the two high bytes, only the first changes.
  WriteFieldText(field, record, "abc\x9C\xE0  ", 0);
  EXPECT_EQ(ReadFieldText(field, record), "ABC\x8C\xE0");
  field.Case = CharCase::Lower;
  WriteFieldText(field, record, "MiXeD", 0);
  EXPECT_EQ(ReadFieldText(field, record), "mixed");
  field.Case = CharCase::Upper;
  WriteFieldText(field, record, "istanbul", 0x041F);  // Turkish i has no capital here
  EXPECT_EQ(ReadFieldText(field, record), "iSTANBUL");
  // AsEntered stores the text unchanged.
  field.Case = CharCase::AsEntered;
  WriteFieldText(field, record, "MiXeD", 0);
  EXPECT_EQ(ReadFieldText(field, record), "MiXeD");
}

TEST(BooleanValues, AnyNonZeroIsStoredAsOne) {
  const TFieldDescriptor field = Define(FieldType::Boolean);
  auto record = Record(field);
  const struct {
    std::uint16_t given;
    std::uint16_t stored;
  } cases[] = {{0, 0}, {1, 1}, {5, 1}, {0x0100, 1}, {0xFFFF, 1}};
  for (const auto& c : cases) {
    std::uint8_t value[2];
    le::PutU16(value, c.given);
    WriteField(field, record, value, 0);
    const TFieldRead read = ReadField(field, record);
    EXPECT_FALSE(read.IsNull);
    ASSERT_EQ(read.Bytes.size(), 2u);
    EXPECT_EQ(le::U16(read.Bytes.data()), c.stored) << c.given;
  }
}

TEST(OtherValues, AreCopiedUnchangedWithFlagOne) {
  // Other types are copied exactly as given, after a flag byte of 1.
  const TFieldDescriptor field = Define(FieldType::LargeInt);
  auto record = Record(field);
  std::uint8_t value[8];
  le::PutI64(value, -1234567890123LL);
  WriteField(field, record, value, 0);
  EXPECT_EQ(record[field.Offset], 1);
  EXPECT_EQ(le::I64(record.data() + field.Offset + 1), -1234567890123LL);

  // Zero is a value, not NULL.
  le::PutI64(value, 0);
  WriteField(field, record, value, 0);
  EXPECT_FALSE(IsFieldNull(field, record));
}

TEST(OtherValues, BytesFieldsTakeExactlyTheirLength) {
  const TFieldDescriptor field = Define(FieldType::Bytes, 4);
  auto record = Record(field, 0xEE);
  // A six-byte input is cut to the field's four bytes, and the byte after the field keeps the
  // fill.
  WriteField(field, record, AsBytes("\x01\x02\x03\x04\x05\x06", 6), 0);
  EXPECT_EQ(std::memcmp(record.data() + field.Offset + 1, "\x01\x02\x03\x04", 4), 0);
  EXPECT_EQ(record[field.Offset + 5], 0xEE);
  // A shorter value is zero-extended.
  WriteField(field, record, AsBytes("\x07", 1), 0);
  EXPECT_EQ(std::memcmp(record.data() + field.Offset + 1, "\x07\x00\x00\x00", 4), 0);
}

TEST(BlobValues, HandleFillsTheFirstFourBytes) {
  const TFieldDescriptor field = Define(FieldType::Blob);
  auto record = Record(field, 0xEE);
  std::uint8_t handle[4];
  le::PutU32(handle, 0x11223344);
  // A blob value is the four-byte handle, and ReadField returns just those four bytes.
  WriteField(field, record, handle, 0);
  const TFieldRead read = ReadField(field, record);
  EXPECT_FALSE(read.IsNull);
  ASSERT_EQ(read.Bytes.size(), 4u);
  EXPECT_EQ(le::U32(read.Bytes.data()), 0x11223344u);

  SetFieldNull(field, record);
  EXPECT_TRUE(IsFieldNull(field, record));
  EXPECT_EQ(le::U32(record.data() + field.Offset + 1), 0u);
  EXPECT_EQ(record[field.Offset + 5], 0xEE);  // only the first 4 bytes are zeroed
}

TEST(NullValues, SettingNullZeroesTheWholeField) {
  const TFieldDescriptor field = Define(FieldType::String, 10);
  auto record = Record(field, 0xEE);
  WriteFieldText(field, record, "abcdefghij", 0);
  SetFieldNull(field, record);
  const TFieldRead read = ReadField(field, record);
  EXPECT_TRUE(read.IsNull);
  // For a 10-character string ReadField returns all 11 value bytes, each of them zero after
  // SetFieldNull.
  ASSERT_EQ(read.Bytes.size(), 11u);
  for (std::uint8_t byte : read.Bytes) EXPECT_EQ(byte, 0);
}

TEST(HiddenValues, ReadDirectlyAndIgnoreOrdinaryWrites) {
  const TFieldDescriptor field = Define(FieldType::Integer);
  auto record = Record(field);
  // The record id comes from the header through RecordIdDescriptor and is not NULL even in a
  // record of all zeros.
  SetRecordId(record, 77);
  const TFieldRead id = ReadField(RecordIdDescriptor(), record);
  EXPECT_FALSE(id.IsNull);
  EXPECT_EQ(le::I32(id.Bytes.data()), 77);
  EXPECT_FALSE(IsFieldNull(RecordIdDescriptor(), std::vector<std::uint8_t>(32, 0)));

  std::uint8_t value[4];
  le::PutI32(value, 5);
  // Writing or nulling the id through its descriptor leaves the header id at 77.
  WriteField(RecordIdDescriptor(), record, value, 0);
  SetFieldNull(RecordIdDescriptor(), record);
  EXPECT_EQ(RecordIdOf(record), 77);

  // The 16-byte hash read through RecordHashDescriptor matches what RecordHashOf returns.
  StoreRecordHash(record);
  const TFieldRead hash = ReadField(RecordHashDescriptor(), record);
  ASSERT_EQ(hash.Bytes.size(), 16u);
  const Md5Digest stored = RecordHashOf(record);
  EXPECT_TRUE(std::equal(hash.Bytes.begin(), hash.Bytes.end(), stored.begin()));
}

TEST(RecordHeader, FieldsSitAtTheirOffsets) {
  std::vector<std::uint8_t> record(32, 0);
  // The state is byte 0, the link a little-endian 32-bit value from byte 1, and the id another
  // from byte 5, so 0x01020304 puts 0x04 at byte 1 and 0x01 at byte 4.
  SetRecordState(record, RecordState::Deleted);
  SetRecordLink(record, 0x01020304);
  SetRecordId(record, -7);
  EXPECT_EQ(record[0], 1);
  EXPECT_EQ(record[1], 0x04);
  EXPECT_EQ(record[4], 0x01);
  EXPECT_EQ(le::I32(record.data() + 5), -7);
  EXPECT_EQ(RecordStateOf(record), RecordState::Deleted);
  EXPECT_EQ(RecordLinkOf(record), 0x01020304);
  EXPECT_EQ(RecordIdOf(record), -7);
}

TEST(RecordHeader, HashCoversOnlyTheFieldArea) {
  const TFieldDescriptor field = Define(FieldType::String, 20);
  auto record = Record(field);
  WriteFieldText(field, record, "quatrain", 0);
  StoreRecordHash(record);
  // The digest covers the record from byte 25 to its end.
  EXPECT_EQ(RecordHashOf(record), Md5(std::span<const std::uint8_t>(record).subspan(25)));

  const Md5Digest before = RecordHashOf(record);
  // Changing the header id and link leaves the digest as it was.
  SetRecordId(record, 99);
  SetRecordLink(record, 12);
  EXPECT_EQ(ComputeRecordHash(record), before);
  record.back() ^= 1;  // the zero fill counts too
  EXPECT_NE(ComputeRecordHash(record), before);
}

TEST(RecordBounds, FieldOutsideTheRecordIsRefused) {
  TFieldDescriptor field = Define(FieldType::Integer);
  std::vector<std::uint8_t> record(32, 0);
  field.Offset = 28;  // value would end at 33
  try {
    // An Integer field needs a flag byte and four value bytes, so at offset 28 it does not fit a
    // 32-byte record and ReadField throws KORALT_HEADERCORRUPT.
    ReadField(field, record);
    FAIL() << "no error";
  } catch (const EKORALTEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORALT_HEADERCORRUPT);
  }
  field.Offset = 3;  // inside the header
  EXPECT_THROW(SetFieldNull(field, record), EKORALTEngineError);
  // A 10-byte buffer is refused even when only the header id is asked for.
  std::vector<std::uint8_t> short_record(10, 0);
  EXPECT_THROW(RecordIdOf(short_record), EKORALTEngineError);
}

}  // namespace
}  // namespace koralt
