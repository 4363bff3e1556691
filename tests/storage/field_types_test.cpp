/*
 * Checks the stored form of field descriptors and the sizing rules built on it.
 * WriteFieldDescriptor puts each stored member at a fixed byte offset in a kFieldDescriptorSize
 * buffer. ReadFieldDescriptor reverses that, clamps damaged text lengths to their capacities and
 * ignores the bytes from 480 on. PhysicalSizeOf, KeySizeOf and IsTableFieldType map field types to
 * sizes and validity, and DeriveFieldLayout assigns offsets after a 25-byte header and returns the
 * record length rounded up to a multiple of 8. TFieldList finds fields by number or name, and
 * answers for the two hidden header fields ahead of the user fields.
 */
#include "storage/records/field_types.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace koralt {
namespace {

// Each numeric member gets distinct bytes from 0x01 to 0x0A, so a byte-order or offset mistake
// shows up as a wrong value at one specific position.
TFieldDescriptor SampleDescriptor() {
  TFieldDescriptor field;
  field.FieldNo = 0x0102;
  field.FieldName = "poem";
  field.Description = "the verse text";
  field.DataType = FieldType::Bcd;
  field.SubType = FieldSubtype::Money;
  field.Length = 0x0304;
  field.Scale = 0x05;
  field.PhysicalSize = 0x0607;
  field.PhysicalScale = 0x08;
  field.Offset = 0x090A;
  field.Required = true;
  field.Case = CharCase::Upper;
  field.MinValue = "1";
  field.MaxValue = "99";
  field.DefaultValue = "42.5";
  field.Compression = 7;
  return field;
}

// Compares only the members carried in bytes 0 to 479; Calculated and QualifiedName are left out
// and checked separately.
void ExpectStoredFieldsEqual(const TFieldDescriptor& a, const TFieldDescriptor& b) {
  EXPECT_EQ(a.FieldNo, b.FieldNo);
  EXPECT_EQ(a.FieldName, b.FieldName);
  EXPECT_EQ(a.Description, b.Description);
  EXPECT_EQ(a.DataType, b.DataType);
  EXPECT_EQ(a.SubType, b.SubType);
  EXPECT_EQ(a.Length, b.Length);
  EXPECT_EQ(a.Scale, b.Scale);
  EXPECT_EQ(a.PhysicalSize, b.PhysicalSize);
  EXPECT_EQ(a.PhysicalScale, b.PhysicalScale);
  EXPECT_EQ(a.Offset, b.Offset);
  EXPECT_EQ(a.Required, b.Required);
  EXPECT_EQ(a.Case, b.Case);
  EXPECT_EQ(a.MinValue, b.MinValue);
  EXPECT_EQ(a.MaxValue, b.MaxValue);
  EXPECT_EQ(a.DefaultValue, b.DefaultValue);
  EXPECT_EQ(a.Compression, b.Compression);
}

TEST(FieldDescriptor, WritesEveryFieldAtItsByteOffset) {
  // Filling with 0xEE first shows any byte the writer fails to set.
  std::vector<std::uint8_t> bytes(kFieldDescriptorSize, 0xEE);
  WriteFieldDescriptor(SampleDescriptor(), bytes.data());

  // The field number is little-endian at bytes 0 and 1; the name follows as a length byte at 2 and
  // up to 60 text bytes at 3 to 62.
  EXPECT_EQ(bytes[0], 0x02);
  EXPECT_EQ(bytes[1], 0x01);
  EXPECT_EQ(bytes[2], 4);
  EXPECT_EQ(std::string(bytes.begin() + 3, bytes.begin() + 7), "poem");
  EXPECT_EQ(bytes[7], 0);   // unused name bytes are zero
  EXPECT_EQ(bytes[62], 0);  // last name byte
  // The description length byte sits at 63, and its up-to-100-byte text fills 64 to 163.
  EXPECT_EQ(bytes[63], 14);
  EXPECT_EQ(std::string(bytes.begin() + 64, bytes.begin() + 78), "the verse text");
  // The type and subtype are single bytes: Bcd is stored as 8 and Money as 21.
  EXPECT_EQ(bytes[164], 8);
  EXPECT_EQ(bytes[165], 21);
  EXPECT_EQ(bytes[166], 0x04);
  EXPECT_EQ(bytes[167], 0x03);
  EXPECT_EQ(bytes[168], 0x05);
  EXPECT_EQ(bytes[169], 0x07);
  EXPECT_EQ(bytes[170], 0x06);
  EXPECT_EQ(bytes[171], 0x08);
  EXPECT_EQ(bytes[172], 0x0A);
  EXPECT_EQ(bytes[173], 0x09);
  // Required is one byte (true is 1) and Case one byte (Upper is 2). Then MinValue has its length
  // at 176 and text from 177, MaxValue at 277 and 278, and DefaultValue at 378 and 379.
  EXPECT_EQ(bytes[174], 1);
  EXPECT_EQ(bytes[175], 2);
  EXPECT_EQ(bytes[176], 1);
  EXPECT_EQ(bytes[177], '1');
  EXPECT_EQ(bytes[277], 2);
  EXPECT_EQ(bytes[278], '9');
  EXPECT_EQ(bytes[279], '9');
  EXPECT_EQ(bytes[378], 4);
  EXPECT_EQ(std::string(bytes.begin() + 379, bytes.begin() + 383), "42.5");
  EXPECT_EQ(bytes[479], 7);
  // Compression is the last stored byte at 479; every byte after it must be zeroed rather than
  // left as 0xEE.
  for (std::size_t i = 480; i < kFieldDescriptorSize; ++i) ASSERT_EQ(bytes[i], 0) << i;

  ExpectStoredFieldsEqual(ReadFieldDescriptor(bytes.data()), SampleDescriptor());
}

// A negative field number is written in two's complement, so -2 becomes 0xFE 0xFF, and it is read
// back as signed; the hidden fields' negative numbers rely on this.
TEST(FieldDescriptor, HiddenNumbersAreSignedSixteenBit) {
  TFieldDescriptor field;
  field.FieldNo = -2;
  std::vector<std::uint8_t> bytes(kFieldDescriptorSize);
  WriteFieldDescriptor(field, bytes.data());
  EXPECT_EQ(bytes[0], 0xFE);
  EXPECT_EQ(bytes[1], 0xFF);
  EXPECT_EQ(ReadFieldDescriptor(bytes.data()).FieldNo, -2);
}

TEST(FieldDescriptor, ReaderIgnoresCursorBookkeepingBytes) {
  std::vector<std::uint8_t> bytes(kFieldDescriptorSize);
  WriteFieldDescriptor(SampleDescriptor(), bytes.data());
  // Bytes 480 onward are overwritten with 0xA5; the reader must still produce the same descriptor,
  // with Calculated false and QualifiedName empty.
  for (std::size_t i = 480; i < kFieldDescriptorSize; ++i) bytes[i] = 0xA5;
  const TFieldDescriptor field = ReadFieldDescriptor(bytes.data());
  ExpectStoredFieldsEqual(field, SampleDescriptor());
  EXPECT_FALSE(field.Calculated);
  EXPECT_TRUE(field.QualifiedName.empty());
}

TEST(FieldDescriptor, OverlongTextsAreCutToTheirCapacity) {
  TFieldDescriptor field;
  field.FieldName = std::string(70, 'n');
  field.Description = std::string(150, 'd');
  field.DefaultValue = std::string(101, 'v');
  std::vector<std::uint8_t> bytes(kFieldDescriptorSize);
  WriteFieldDescriptor(field, bytes.data());
  // A 70-character name is stored as 60 bytes, and the 150-character description and 101-character
  // default as 100 bytes each.
  EXPECT_EQ(bytes[2], 60);
  EXPECT_EQ(bytes[63], 100);
  EXPECT_EQ(bytes[164], 0);  // the description did not run into the type
  EXPECT_EQ(bytes[378], 100);
  // Compression at 479 stays 0 because the 100-byte default value ends at byte 478.
  EXPECT_EQ(bytes[479], 0);

  // Damaged length bytes are clamped by the reader.
  bytes[2] = 255;
  // Length bytes above capacity (255 and 200) are read as the capacity, so text is taken only from
  // the field's own slot.
  bytes[63] = 200;
  bytes[378] = 255;
  const TFieldDescriptor read = ReadFieldDescriptor(bytes.data());
  EXPECT_EQ(read.FieldName, std::string(60, 'n'));
  EXPECT_EQ(read.Description, std::string(100, 'd'));
  EXPECT_EQ(read.DefaultValue, std::string(100, 'v'));
}

TEST(FieldDescriptor, AnyBytesReadSafelyAndRewriteStably) {
  std::mt19937 random(20240611);
  std::vector<std::uint8_t> valid(kFieldDescriptorSize);
  WriteFieldDescriptor(SampleDescriptor(), valid.data());

  for (int round = 0; round < 2000; ++round) {
    // Exactly 768 bytes on the heap so that any overread is caught.
    std::vector<std::uint8_t> bytes(kFieldDescriptorSize);
    // Even rounds use wholly random bytes; odd rounds flip 8 random bits of a valid descriptor,
    // which keeps most of its structure intact.
    if (round % 2 == 0) {
      for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    } else {
      bytes = valid;
      for (int flip = 0; flip < 8; ++flip) {
        const std::size_t bit = random() % (kFieldDescriptorSize * 8);
        bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      }
    }
    // Whatever the bytes, each text stays within its capacity. Writing what was read and reading
    // it again gives the same members, so one read already yields a stable descriptor.
    const TFieldDescriptor first = ReadFieldDescriptor(bytes.data());
    ASSERT_LE(first.FieldName.size(), kFieldNameCapacity);
    ASSERT_LE(first.Description.size(), kFieldTextCapacity);
    ASSERT_LE(first.MinValue.size(), kFieldTextCapacity);
    ASSERT_LE(first.MaxValue.size(), kFieldTextCapacity);
    ASSERT_LE(first.DefaultValue.size(), kFieldTextCapacity);

    std::vector<std::uint8_t> rewritten(kFieldDescriptorSize);
    WriteFieldDescriptor(first, rewritten.data());
    ExpectStoredFieldsEqual(ReadFieldDescriptor(rewritten.data()), first);
  }
}

TEST(FieldTypes, PhysicalSizesFollowTheTypeTable) {
  struct Case {
    FieldType type;
    std::uint16_t length;
    std::uint16_t size;
  };
  // String takes Length plus one byte (512 gives 513), while Bytes and VarBytes take Length as is.
  // The other types have fixed sizes, Bcd being 34.
  const Case cases[] = {
      {FieldType::String, 1, 2},    {FieldType::String, 512, 513}, {FieldType::Date, 0, 4},
      {FieldType::Blob, 0, 8},      {FieldType::Boolean, 0, 2},    {FieldType::SmallInt, 0, 2},
      {FieldType::Integer, 0, 4},   {FieldType::Float, 0, 8},      {FieldType::Bcd, 0, 34},
      {FieldType::Bytes, 16, 16},   {FieldType::Time, 0, 4},       {FieldType::Timestamp, 0, 8},
      {FieldType::Word, 0, 2},      {FieldType::VarBytes, 300, 300}, {FieldType::LargeInt, 0, 8},
      {FieldType::Date, 99, 4},  // a stray length does not change a fixed size
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PhysicalSizeOf(c.type, c.length), c.size) << static_cast<int>(c.type);
  }
}

TEST(FieldTypes, KeySizeOfBcdIsTheCurrencyForm) {
  TFieldDescriptor bcd;
  bcd.DataType = FieldType::Bcd;
  bcd.PhysicalSize = 34;
  // A Bcd key is 8 bytes whatever its physical size; other types key on PhysicalSize, here 11.
  EXPECT_EQ(KeySizeOf(bcd), 8);
  TFieldDescriptor text;
  text.DataType = FieldType::String;
  text.PhysicalSize = 11;
  EXPECT_EQ(KeySizeOf(text), 11);
}

TEST(FieldTypes, OnlyTheListedCodesBelongInATable) {
  int valid = 0;
  // Of all 256 byte codes exactly 14 are accepted; Unknown and code 13 are not among them.
  for (int code = 0; code < 256; ++code) {
    if (IsTableFieldType(static_cast<FieldType>(code))) ++valid;
  }
  EXPECT_EQ(valid, 14);
  EXPECT_FALSE(IsTableFieldType(FieldType::Unknown));
  EXPECT_FALSE(IsTableFieldType(static_cast<FieldType>(13)));
  EXPECT_TRUE(IsTableFieldType(FieldType::VarBytes));
}

TEST(HiddenFields, DescriptorsSitInTheRecordHeader) {
  const TFieldDescriptor& id = RecordIdDescriptor();
  EXPECT_EQ(id.FieldNo, -1);
  EXPECT_EQ(id.FieldName, "RecordID");
  EXPECT_EQ(id.DataType, FieldType::Integer);
  EXPECT_EQ(id.SubType, FieldSubtype::None);
  EXPECT_EQ(id.Length, 0);
  EXPECT_EQ(id.PhysicalSize, 4);
  // RecordID is number -1, a 4-byte Integer at offset 5.
  EXPECT_EQ(id.Offset, 5);
  EXPECT_TRUE(id.IsHidden());

  const TFieldDescriptor& hash = RecordHashDescriptor();
  EXPECT_EQ(hash.FieldNo, -2);
  EXPECT_EQ(hash.FieldName, "RecordHash");
  EXPECT_EQ(hash.DataType, FieldType::Bytes);
  EXPECT_EQ(static_cast<int>(hash.SubType), 100);
  EXPECT_EQ(hash.Length, 16);
  EXPECT_EQ(hash.PhysicalSize, 16);
  // RecordHash is number -2, 16 Bytes with subtype 100 at offset 9. Since 9 + 16 = 25, it ends
  // exactly where the first user field starts.
  EXPECT_EQ(hash.Offset, 9);
}

TFieldDescriptor Define(std::string name, FieldType type, std::uint16_t length = 0, std::uint8_t scale = 0) {
  // Builds a user field with only its name, type, length and scale set, leaving size and offset
  // for DeriveFieldLayout to fill.
  TFieldDescriptor field;
  field.FieldName = std::move(name);
  field.DataType = type;
  field.Length = length;
  field.Scale = scale;
  return field;
}

TEST(RecordLayout, SingleCharOneFieldGivesRecordLength32) {
  std::vector<TFieldDescriptor> fields{Define("c", FieldType::String, 1)};
  // The one String of length 1 takes 2 bytes at offset 25 plus one flag byte: 25 + 2 + 1 = 28,
  // rounded up to 32.
  EXPECT_EQ(DeriveFieldLayout(fields), 32u);
  EXPECT_EQ(fields[0].PhysicalSize, 2);
  EXPECT_EQ(fields[0].Offset, 25);
  EXPECT_EQ(RecordLengthOf(fields), 32u);
}

TEST(RecordLayout, OffsetsAdvanceBySizePlusFlag) {
  std::vector<TFieldDescriptor> fields{
      Define("n", FieldType::Integer),           Define("s", FieldType::String, 10),
      Define("d", FieldType::Bcd, 0, 2),         Define("b", FieldType::Boolean),
      Define("t", FieldType::Date),
  };
  EXPECT_EQ(DeriveFieldLayout(fields), 88u);  // position 85 rounds up
  // Each field adds its size plus one flag byte: 25 + 5 = 30, + 12 = 42, + 35 = 77, + 3 = 80, + 5
  // = 85, which rounds up to 88.
  const std::uint16_t offsets[] = {25, 30, 42, 77, 80};
  const std::uint16_t sizes[] = {4, 11, 34, 2, 4};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].Offset, offsets[i]) << i;
    EXPECT_EQ(fields[i].PhysicalSize, sizes[i]) << i;
  }
  // The Bcd field's Scale is copied into PhysicalScale.
  EXPECT_EQ(fields[2].PhysicalScale, 2);
}

TEST(RecordLayout, ExactMultipleOfEightIsNotRoundedFurther) {
  // 25 + 6 + 1 = 32.
  std::vector<TFieldDescriptor> fields{Define("b", FieldType::Bytes, 6)};
  EXPECT_EQ(DeriveFieldLayout(fields), 32u);
  // 25 + 7 + 1 = 33 -> 40.
  fields[0].Length = 7;
  // The same call run again with a changed Length recomputes the layout from scratch.
  EXPECT_EQ(DeriveFieldLayout(fields), 40u);
}

TEST(RecordLayout, LengthBeyondSixteenBitsIsStillCounted) {
  std::vector<TFieldDescriptor> fields(200, Define("s", FieldType::String, 512));
  // 25 + 200 × 514 = 102825, which rounds up to 102832; this is beyond 65535, so the total must
  // not be held in 16 bits.
  EXPECT_EQ(DeriveFieldLayout(fields), ((25u + 200u * 514u) + 7u) / 8u * 8u);
}

TEST(FieldList, FindsFieldsByNumber) {
  TFieldList list({Define("number", FieldType::Integer), Define("poem", FieldType::String, 100)});
  EXPECT_EQ(list.FieldCount(), 2u);
  // The numbers -1 and -2 return the shared hidden descriptors themselves, so callers can compare
  // addresses.
  EXPECT_EQ(list.FieldByNumber(-1), &RecordIdDescriptor());
  EXPECT_EQ(list.FieldByNumber(-2), &RecordHashDescriptor());
  ASSERT_NE(list.FieldByNumber(2), nullptr);
  EXPECT_EQ(list.FieldByNumber(2)->FieldName, "poem");
  // User fields are numbered from 1 in list order, and each one's Position equals that number.
  EXPECT_EQ(list.FieldByNumber(2)->Position, 2);
  EXPECT_EQ(list.FieldByNumber(0), nullptr);
  EXPECT_EQ(list.FieldByNumber(3), nullptr);
  // Zero, a number past the last field, and any negative number other than -1 and -2 give null.
  EXPECT_EQ(list.FieldByNumber(-3), nullptr);
}

TEST(FieldList, FindsHiddenNamesFirstAndOthersIgnoringCase) {
  // A damaged file could hold a user field named like a hidden one; the
  // hidden field still wins.
  TFieldList list({Define("recordid", FieldType::String, 5), Define("\x9Cuvre", FieldType::Integer),
                   Define("Poem", FieldType::String, 10), Define("POEM", FieldType::Integer)});
  // Hidden names are matched, ignoring case, before the user fields, so the user field named
  // 'recordid' is never reached by name.
  EXPECT_EQ(list.FieldNumberOf("RECORDID"), -1);
  EXPECT_EQ(list.FieldByName("recordId"), &RecordIdDescriptor());
  EXPECT_EQ(list.FieldNumberOf("recordhash"), -2);
  // The stored name's first byte is outside ASCII and the query's first byte differs from it, yet
  // they match, so case folding is not limited to ASCII letters.
  EXPECT_EQ(list.FieldNumberOf("\x8CUVRE"), 2);
  EXPECT_EQ(list.FieldNumberOf("poem"), 3);  // first match
  EXPECT_EQ(list.FieldByName("pOeM")->DataType, FieldType::String);
  // Only whole names match; a missing name gives 0 from FieldNumberOf and null from FieldByName.
  EXPECT_EQ(list.FieldNumberOf("poems"), 0);
  EXPECT_EQ(list.FieldByName("missing"), nullptr);
  // A lone high byte that matches no name also gives 0.
  EXPECT_EQ(list.FieldNumberOf("\xE0"), 0);
}

TEST(FieldList, CountsBlobFields) {
  TFieldList list({Define("a", FieldType::Blob), Define("b", FieldType::Integer), Define("c", FieldType::Blob)});
  // Only Blob-typed user fields are counted, and the hidden fields are not among them.
  EXPECT_EQ(list.BlobFieldCount(), 2u);
}

}  // namespace
}  // namespace koralt
