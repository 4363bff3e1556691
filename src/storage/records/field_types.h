#pragma once

// Field types, the 768-byte field descriptor and the layout of a physical
// record: the vocabulary shared by the data, index and BLOB files, the
// cursors, the expression evaluator and the SQL layer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace koralt {

// One-byte data type codes as stored in descriptors. Codes missing here
// (13, 14, 16, 17, 19 and up) never occur in a table.
enum class FieldType : std::uint8_t {
  Unknown = 0,
  String = 1,
  Date = 2,
  Blob = 3,
  Boolean = 4,
  SmallInt = 5,
  Integer = 6,
  Float = 7,
  Bcd = 8,
  Bytes = 9,
  Time = 10,
  Timestamp = 11,
  Word = 12,
  VarBytes = 15,
  LargeInt = 18,
};

// One-byte subtypes.
enum class FieldSubtype : std::uint8_t {
  None = 0,
  Money = 21,       // float
  Memo = 22,        // BLOB of text
  Graphic = 26,     // BLOB
  AutoInc = 29,     // integer
  FixedChar = 31,   // string whose trailing blanks stay
  WideString = 32,  // string that came from a wide-string value
  Guid = 50,        // string holding a 38-character braced GUID
  RecordHash = 100, // the hidden "RecordHash" field
};

// Character case applied to string values when they are written.
enum class CharCase : std::uint8_t { AsEntered = 0, Lower = 1, Upper = 2 };

// True for the codes a table may hold (the enumerators above except Unknown).
bool IsTableFieldType(FieldType type);

inline constexpr std::size_t kFieldDescriptorSize = 768;
inline constexpr std::size_t kFieldNameCapacity = 60;
inline constexpr std::size_t kFieldTextCapacity = 100;  // description and value texts
inline constexpr std::uint16_t kMaxFieldLength = 512;  // strings and bytes
inline constexpr std::size_t kMaxFieldCount = 1024;
inline constexpr std::size_t kMaxBlobFieldCount = 128;
inline constexpr std::size_t kMaxRecordLength = 32768;
inline constexpr std::uint8_t kMaxCompressionLevel = 9;

// Field numbers and names of the hidden fields.
inline constexpr std::int16_t kRecordIdFieldNo = -1;
inline constexpr std::int16_t kRecordHashFieldNo = -2;
inline constexpr std::string_view kRecordIdName = "RecordID";
inline constexpr std::string_view kRecordHashName = "RecordHash";

// Physical record header.
inline constexpr std::size_t kRecordStateOffset = 0;
inline constexpr std::size_t kRecordNumberOffset = 1;
inline constexpr std::size_t kRecordIdOffset = 5;
inline constexpr std::size_t kRecordHashOffset = 9;
inline constexpr std::size_t kRecordHashSize = 16;
inline constexpr std::size_t kRecordHeaderSize = 25;

// A field descriptor. The members up to `Compression` are what the 768-byte
// block stores; the rest is a cursor's own bookkeeping for its copy, which
// is never read from or written to a file.
struct TFieldDescriptor {
  std::int16_t FieldNo = 0;  // 1-based position; -1 and -2 for the hidden fields
  std::string FieldName{};   // up to 60 characters
  std::string Description{}; // up to 100 characters
  FieldType DataType = FieldType::Unknown;
  FieldSubtype SubType = FieldSubtype::None;
  std::uint16_t Length = 0;  // characters (type 1) or bytes (types 9, 15); 0 otherwise
  std::uint8_t Scale = 0;    // decimal places of a BCD field
  std::uint16_t PhysicalSize = 0;
  std::uint8_t PhysicalScale = 0;
  std::uint16_t Offset = 0;  // of the null-flag byte; the value follows it
  bool Required = false;
  CharCase Case = CharCase::AsEntered;
  std::string MinValue{};     // texts, up to 100 characters; empty = none
  std::string MaxValue{};
  std::string DefaultValue{};
  std::uint8_t Compression = 0;  // BLOB fields only, 0 to 9

  // In-memory bookkeeping of a cursor's copy.
  bool Calculated = false;
  bool SkipOnRestructure = false;
  std::string QualifiedName{};  // table name, a point, field name
  std::int16_t TableFieldNo = 0;
  std::uint16_t Position = 0;
  std::string DatabaseName{};

  bool IsHidden() const { return FieldNo == kRecordIdFieldNo || FieldNo == kRecordHashFieldNo; }
};

// Reads a descriptor from its 768 stored bytes. Never reads past them and
// accepts any byte pattern: over-long length bytes of the texts are cut to
// their capacity, bytes 480 to 767 are ignored.
TFieldDescriptor ReadFieldDescriptor(const std::uint8_t* bytes);

// The length byte of the name in 768 stored descriptor bytes, as stored: a
// damaged block may claim more than the 60 characters it has room for,
// which ReadFieldDescriptor hides by cutting the name.
std::uint8_t StoredFieldNameLength(const std::uint8_t* bytes);

// Writes the 768 bytes of a descriptor built from scratch: texts longer than
// their capacity are cut, unused text bytes and bytes 480 to 767 are zero.
void WriteFieldDescriptor(const TFieldDescriptor& field, std::uint8_t* out);

// Size of a value in the record (without its null-flag byte).
std::uint16_t PhysicalSizeOf(FieldType type, std::uint16_t length);

// Size of a field's part of an index key: 8 for BCD (held as currency
// there), the physical size otherwise.
std::uint16_t KeySizeOf(const TFieldDescriptor& field);

// The hidden fields' descriptors.
const TFieldDescriptor& RecordIdDescriptor();
const TFieldDescriptor& RecordHashDescriptor();

// 25 + the sum of (physical size + 1), rounded up to a multiple of 8. Wider
// than the 16-bit header field so that an over-long layout can be refused.
std::uint32_t RecordLengthOf(std::span<const TFieldDescriptor> fields);

// Derives physical size, physical scale and offset of every field in order
// and returns the record length. An offset past 65,535 cannot be stored and
// wraps; such a layout is far beyond the record-length limit and is refused
// before it is ever used.
std::uint32_t DeriveFieldLayout(std::span<TFieldDescriptor> fields);

// The ordered descriptors of a table with the lookups cursors use.
class TFieldList {
public:
  TFieldList() = default;
  // Takes the descriptors as they are (as read from a file); Position is set
  // to each one's 1-based place in the list.
  explicit TFieldList(std::vector<TFieldDescriptor> fields);

  std::size_t FieldCount() const { return fields_.size(); }
  std::span<const TFieldDescriptor> Fields() const { return fields_; }
  std::size_t BlobFieldCount() const;
  std::uint32_t RecordLength() const { return RecordLengthOf(fields_); }

  // -1 and -2 give the hidden descriptors, 1 to FieldCount() the stored one;
  // anything else gives nullptr.
  const TFieldDescriptor* FieldByNumber(int number) const;

  // The hidden names first, then the first stored field with an equal name;
  // case-insensitive over Windows-1256. nullptr when none matches.
  const TFieldDescriptor* FieldByName(std::string_view name) const;

  // -1, -2 or 1 to FieldCount(); 0 when the name matches no field.
  int FieldNumberOf(std::string_view name) const;

private:
  std::vector<TFieldDescriptor> fields_;
};

}  // namespace koralt
