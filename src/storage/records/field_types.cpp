/*
 * Maps field descriptors between their 768-byte stored form and the in-memory struct, lays out
 * each field's value inside a physical record, and looks fields up by number or name. Reading and
 * writing share one table of byte positions. DeriveFieldLayout places the fields in list order
 * after the 25-byte header, with a null-flag byte before each value. RecordLengthOf repeats the
 * same sum without assigning anything. TFieldList numbers its stored fields from 1 and answers -1
 * and -2 with two static hidden descriptors that every list shares.
 */
#include "storage/records/field_types.h"

#include <cstring>

#include "platform/byte_order.h"
#include "platform/charcase.h"

namespace koralt {
namespace {

// Byte positions inside the 768-byte descriptor.
constexpr std::size_t kNumberAt = 0;
// Each text is a length byte followed by its capacity, so the name's 1 + 60 bytes end at 63, where
// the description begins. Likewise 176 + 101 = 277 and 277 + 101 = 378.
constexpr std::size_t kNameAt = 2;
constexpr std::size_t kDescriptionAt = 63;
constexpr std::size_t kTypeAt = 164;
constexpr std::size_t kSubtypeAt = 165;
// Length takes two bytes (166-167), so scale sits at 168. Physical size takes 169-170, physical
// scale 171 and offset 172-173.
constexpr std::size_t kLengthAt = 166;
constexpr std::size_t kScaleAt = 168;
constexpr std::size_t kPhysicalSizeAt = 169;
constexpr std::size_t kPhysicalScaleAt = 171;
constexpr std::size_t kOffsetAt = 172;
constexpr std::size_t kRequiredAt = 174;
constexpr std::size_t kCaseAt = 175;
constexpr std::size_t kMinAt = 176;
constexpr std::size_t kMaxAt = 277;
constexpr std::size_t kDefaultAt = 378;
constexpr std::size_t kCompressionAt = 479;

static_assert(kCompressionAt + 1 == 480, "stored part of a descriptor ends at 480");
static_assert(kDefaultAt + 1 + kFieldTextCapacity == kCompressionAt);

// Members not passed keep the struct's defaults, so a hidden descriptor has no scale, no texts and
// is not required.
TFieldDescriptor MakeHidden(std::int16_t number, std::string_view name, FieldType type,
                            FieldSubtype subtype, std::uint16_t length, std::uint16_t size,
                            std::uint16_t offset) {
  TFieldDescriptor field;
  field.FieldNo = number;
  field.FieldName = std::string(name);
  field.DataType = type;
  field.SubType = subtype;
  field.Length = length;
  field.PhysicalSize = size;
  field.Offset = offset;
  return field;
}

}  // namespace

// Any byte outside these codes gives false, including a code such as 13 read from a damaged
// descriptor.
bool IsTableFieldType(FieldType type) {
  switch (type) {
    case FieldType::String:
    case FieldType::Date:
    case FieldType::Blob:
    case FieldType::Boolean:
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::Float:
    case FieldType::Bcd:
    case FieldType::Bytes:
    case FieldType::Time:
    case FieldType::Timestamp:
    case FieldType::Word:
    case FieldType::VarBytes:
    case FieldType::LargeInt:
      return true;
    default:
      return false;
  }
}

TFieldDescriptor ReadFieldDescriptor(const std::uint8_t* bytes) {
  TFieldDescriptor field;
  field.FieldNo = le::I16(bytes + kNumberAt);
  field.FieldName = le::ShortString(bytes + kNameAt, kFieldNameCapacity);
  field.Description = le::ShortString(bytes + kDescriptionAt, kFieldTextCapacity);
  // The byte is cast to the enum unchecked, so DataType, SubType and Case may hold values that
  // have no enumerator. IsTableFieldType is how such a type is recognised. The in-memory
  // bookkeeping members keep their defaults.
  field.DataType = static_cast<FieldType>(le::U8(bytes + kTypeAt));
  field.SubType = static_cast<FieldSubtype>(le::U8(bytes + kSubtypeAt));
  field.Length = le::U16(bytes + kLengthAt);
  field.Scale = le::U8(bytes + kScaleAt);
  field.PhysicalSize = le::U16(bytes + kPhysicalSizeAt);
  field.PhysicalScale = le::U8(bytes + kPhysicalScaleAt);
  field.Offset = le::U16(bytes + kOffsetAt);
  field.Required = le::U8(bytes + kRequiredAt) != 0;
  field.Case = static_cast<CharCase>(le::U8(bytes + kCaseAt));
  field.MinValue = le::ShortString(bytes + kMinAt, kFieldTextCapacity);
  field.MaxValue = le::ShortString(bytes + kMaxAt, kFieldTextCapacity);
  field.DefaultValue = le::ShortString(bytes + kDefaultAt, kFieldTextCapacity);
  field.Compression = le::U8(bytes + kCompressionAt);
  return field;
}

// Returns the raw byte at the name's position, without the cut to 60 that ReadFieldDescriptor
// applies.
std::uint8_t StoredFieldNameLength(const std::uint8_t* bytes) { return le::U8(bytes + kNameAt); }

void WriteFieldDescriptor(const TFieldDescriptor& field, std::uint8_t* out) {
  // Clearing first is what leaves unused text bytes and bytes 480 to 767 zero, since each Put
  // below writes only its own range.
  std::memset(out, 0, kFieldDescriptorSize);
  le::PutI16(out + kNumberAt, field.FieldNo);
  le::PutShortString(out + kNameAt, kFieldNameCapacity, field.FieldName);
  le::PutShortString(out + kDescriptionAt, kFieldTextCapacity, field.Description);
  le::PutU8(out + kTypeAt, static_cast<std::uint8_t>(field.DataType));
  le::PutU8(out + kSubtypeAt, static_cast<std::uint8_t>(field.SubType));
  le::PutU16(out + kLengthAt, field.Length);
  le::PutU8(out + kScaleAt, field.Scale);
  le::PutU16(out + kPhysicalSizeAt, field.PhysicalSize);
  le::PutU8(out + kPhysicalScaleAt, field.PhysicalScale);
  le::PutU16(out + kOffsetAt, field.Offset);
  le::PutU8(out + kRequiredAt, field.Required ? 1 : 0);
  le::PutU8(out + kCaseAt, static_cast<std::uint8_t>(field.Case));
  le::PutShortString(out + kMinAt, kFieldTextCapacity, field.MinValue);
  le::PutShortString(out + kMaxAt, kFieldTextCapacity, field.MaxValue);
  le::PutShortString(out + kDefaultAt, kFieldTextCapacity, field.DefaultValue);
  le::PutU8(out + kCompressionAt, field.Compression);
}

// A string takes one byte more than its character count, e.g. 21 bytes for a length of 20. Bytes,
// VarBytes and any other code take the length as it is.
std::uint16_t PhysicalSizeOf(FieldType type, std::uint16_t length) {
  switch (type) {
    case FieldType::String:
      return static_cast<std::uint16_t>(length + 1);
    case FieldType::Date:
    case FieldType::Integer:
    case FieldType::Time:
      return 4;
    case FieldType::Blob:
    case FieldType::Float:
    case FieldType::Timestamp:
    case FieldType::LargeInt:
      return 8;
    case FieldType::Boolean:
    case FieldType::SmallInt:
    case FieldType::Word:
      return 2;
    case FieldType::Bcd:
      return 34;
    default:
      return length;
  }
}

std::uint16_t KeySizeOf(const TFieldDescriptor& field) {
  // A BCD value is 34 bytes in the record but is held as an 8-byte currency integer in a key.
  return field.DataType == FieldType::Bcd ? 8 : field.PhysicalSize;
}

const TFieldDescriptor& RecordIdDescriptor() {
  // A function-local static is built once on first use, so FieldByNumber can hand out its address
  // for the life of the program.
  static const TFieldDescriptor field =
      MakeHidden(kRecordIdFieldNo, kRecordIdName, FieldType::Integer, FieldSubtype::None, 0, 4,
                 static_cast<std::uint16_t>(kRecordIdOffset));
  return field;
}

const TFieldDescriptor& RecordHashDescriptor() {
  // Sixteen bytes at header offset 9 end at 25, which is where the header ends.
  static const TFieldDescriptor field =
      MakeHidden(kRecordHashFieldNo, kRecordHashName, FieldType::Bytes, FieldSubtype::RecordHash,
                 static_cast<std::uint16_t>(kRecordHashSize), static_cast<std::uint16_t>(kRecordHashSize),
                 static_cast<std::uint16_t>(kRecordHashOffset));
  return field;
}

std::uint32_t RecordLengthOf(std::span<const TFieldDescriptor> fields) {
  std::uint32_t position = kRecordHeaderSize;
  for (const TFieldDescriptor& field : fields) position += field.PhysicalSize + 1u;
  // Rounds up to a multiple of 8. With one Integer (4) and one String of length 10 (11): 25 + 5 +
  // 12 = 42, and (42 + 7) & ~7 = 48.
  return (position + 7u) & ~7u;
}

std::uint32_t DeriveFieldLayout(std::span<TFieldDescriptor> fields) {
  std::uint32_t position = kRecordHeaderSize;
  for (TFieldDescriptor& field : fields) {
    field.PhysicalSize = PhysicalSizeOf(field.DataType, field.Length);
    field.PhysicalScale = field.Scale;
    // In the example above, the integer's flag byte is at 25 and its value at 26-29, so the
    // string's flag byte is at 30.
    field.Offset = static_cast<std::uint16_t>(position);
    position += field.PhysicalSize + 1u;
  }
  return (position + 7u) & ~7u;
}

TFieldList::TFieldList(std::vector<TFieldDescriptor> fields) : fields_(std::move(fields)) {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // Position comes from list order alone, not from FieldNo: the third descriptor gets 3 whatever
    // number it stores.
    fields_[i].Position = static_cast<std::uint16_t>(i + 1);
  }
}

std::size_t TFieldList::BlobFieldCount() const {
  std::size_t count = 0;
  for (const TFieldDescriptor& field : fields_) {
    if (field.DataType == FieldType::Blob) ++count;
  }
  return count;
}

const TFieldDescriptor* TFieldList::FieldByNumber(int number) const {
  // The hidden numbers are tested before the range check, which would otherwise reject them as
  // below 1.
  if (number == kRecordIdFieldNo) return &RecordIdDescriptor();
  if (number == kRecordHashFieldNo) return &RecordHashDescriptor();
  if (number < 1 || static_cast<std::size_t>(number) > fields_.size()) return nullptr;
  // Indexes by place in the list, not by the stored FieldNo member.
  return &fields_[static_cast<std::size_t>(number) - 1];
}

int TFieldList::FieldNumberOf(std::string_view name) const {
  // The hidden names win, so a stored field named "recordid" would never be found by name. Among
  // duplicate stored names, the loop returns the lowest place.
  if (platform::SameText1256(name, kRecordIdName)) return kRecordIdFieldNo;
  if (platform::SameText1256(name, kRecordHashName)) return kRecordHashFieldNo;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (platform::SameText1256(name, fields_[i].FieldName)) return static_cast<int>(i + 1);
  }
  return 0;
}

const TFieldDescriptor* TFieldList::FieldByName(std::string_view name) const {
  int number = FieldNumberOf(name);
  // 0 serves as the no-match result because no field has that number.
  return number == 0 ? nullptr : FieldByNumber(number);
}

}  // namespace koralt
