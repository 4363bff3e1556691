#pragma once

// The 768-byte descriptor of one index slot and the definition from which
// callers ask for a new index.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/field_types.h"
#include "storage/btree/index_page.h"

namespace koralt {

inline constexpr std::size_t kIndexDescriptorSize = 768;
inline constexpr std::size_t kIndexSlotCount = 32;
inline constexpr std::size_t kMaxSecondaryIndexes = 30;
inline constexpr int kPrimarySlot = 0;
inline constexpr int kTextSlot = 31;
inline constexpr std::size_t kMaxKeyFields = 128;
inline constexpr std::size_t kIndexNameCapacity = 60;
inline constexpr std::uint32_t kMaxKeySize = 4106;
inline constexpr std::uint16_t kTextKeyLength = 68;
inline constexpr std::size_t kTextWordSize = 61;
inline constexpr std::string_view kTextIndexName = "Sys Text";

struct TIndexDescriptor {
  std::string Name{};
  bool NameTooLong = false;  // the stored length byte claimed more than 60 characters
  std::int16_t KeyLength = 0;
  bool Descending = false;
  bool CaseInsensitive = false;
  bool Unique = false;
  std::uint8_t Compression = 0;  // KeyCompression
  std::uint8_t FieldCount = 0;   // as stored; see KeyFields() for the list
  std::array<std::uint8_t, kMaxKeyFields> FieldDescending{};
  std::array<std::int16_t, kMaxKeyFields> FieldNumbers{};
  bool NoRecordCounts = false;

  // The key fields: the stored count, cut at the first zero entry.
  std::vector<std::int16_t> KeyFields() const;
  // Number of entries before the first zero one.
  std::size_t ListLength() const;
  bool Empty() const { return FieldCount == 0 && FieldNumbers[0] == 0 && Name.empty() && KeyLength == 0; }
  TPageKeyParams KeyParams() const;
};

// Reads a descriptor from its 768 stored bytes (any byte pattern).
TIndexDescriptor ReadIndexDescriptor(const std::uint8_t* bytes);
// Writes the 768 bytes; reserved bytes are zero.
void WriteIndexDescriptor(const TIndexDescriptor& descriptor, std::uint8_t* out);

// The index on "RecordID" a table has when no primary index is defined.
TIndexDescriptor DefaultPrimaryDescriptor();
// The text index with the given key fields.
TIndexDescriptor TextIndexDescriptor(const std::vector<std::int16_t>& fields);

struct TIndexKeyField {
  std::int16_t FieldNo = 0;  // -1 "RecordID", -2 "RecordHash"
  bool Descending = false;
};

// What a caller asks for when it defines an index.
struct TIndexDefinition {
  std::string Name{};
  std::vector<TIndexKeyField> Fields{};
  bool CaseInsensitive = false;
  bool Unique = false;
  KeyCompression Compression = KeyCompression::None;
  bool NoRecordCounts = false;
};

// Key size of the fields (each field's key size + 1; "RecordID" 5,
// "RecordHash" 17) without the suffix of a non-unique index. Fields not in
// `fields` count 0.
std::uint32_t SummedKeySize(const std::vector<std::int16_t>& key_fields, const TFieldList& fields);

// Whether `name` may start an index name: a letter, "_" or a code 128-254.
bool IsValidIndexNameStart(std::string_view name);

}  // namespace koralt
