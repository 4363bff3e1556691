/*
 * Converts an index descriptor between its fixed on-disk byte layout and the in-memory struct, and
 * builds the descriptors and key facts the table layer needs. ReadIndexDescriptor and
 * WriteIndexDescriptor use the same offset table, so a descriptor read and then written again
 * keeps its layout. DefaultPrimaryDescriptor and TextIndexDescriptor build the two standard
 * indexes. KeyFields and KeyParams turn a stored descriptor into the field list and page settings
 * a key is built from.
 */
#include "storage/table/index_descriptor.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"

namespace koralt {
namespace {

// Byte offsets within one descriptor record; the name is stored as a length byte followed by its
// characters.
constexpr std::size_t kNameOffset = 0;
constexpr std::size_t kKeyLengthOffset = 61;
constexpr std::size_t kDescendingOffset = 126;
constexpr std::size_t kCaseInsensitiveOffset = 127;
constexpr std::size_t kUniqueOffset = 128;
constexpr std::size_t kCompressionOffset = 129;
constexpr std::size_t kFieldCountOffset = 130;
constexpr std::size_t kFieldDescendingOffset = 131;
constexpr std::size_t kFieldNumbersOffset = 259;
constexpr std::size_t kNoCountsOffset = 515;

}  // namespace

std::size_t TIndexDescriptor::ListLength() const {
  std::size_t n = 0;
  while (n < kMaxKeyFields && FieldNumbers[n] != 0) ++n;
  return n;
}

std::vector<std::int16_t> TIndexDescriptor::KeyFields() const {
  // Uses the smaller of the stored count and the list length; for example, FieldCount 4 with the
  // list {3, 5, 0} yields {3, 5}.
  std::size_t n = std::min<std::size_t>(FieldCount, ListLength());
  return std::vector<std::int16_t>(FieldNumbers.begin(), FieldNumbers.begin() + static_cast<std::ptrdiff_t>(n));
}

TPageKeyParams TIndexDescriptor::KeyParams() const {
  TPageKeyParams params;
  // A negative stored key length becomes 0.
  params.KeyLength = KeyLength > 0 ? static_cast<std::uint16_t>(KeyLength) : 0;
  params.Unique = Unique;
  params.NoCounts = NoRecordCounts;
  // Only the low two bits of the stored byte select the compression.
  params.Compression = static_cast<KeyCompression>(Compression & 3);
  return params;
}

TIndexDescriptor ReadIndexDescriptor(const std::uint8_t* bytes) {
  TIndexDescriptor d;
  // The length byte is checked before the name is read into its capacity, so an overlong stored
  // name stays detectable.
  d.NameTooLong = bytes[kNameOffset] > kIndexNameCapacity;
  d.Name = le::ShortString(bytes + kNameOffset, kIndexNameCapacity);
  d.KeyLength = le::I16(bytes + kKeyLengthOffset);
  d.Descending = bytes[kDescendingOffset] != 0;
  d.CaseInsensitive = bytes[kCaseInsensitiveOffset] != 0;
  d.Unique = bytes[kUniqueOffset] != 0;
  d.Compression = bytes[kCompressionOffset];
  d.FieldCount = bytes[kFieldCountOffset];
  for (std::size_t i = 0; i < kMaxKeyFields; ++i) {
    d.FieldDescending[i] = bytes[kFieldDescendingOffset + i];
    d.FieldNumbers[i] = le::I16(bytes + kFieldNumbersOffset + 2 * i);
  }
  d.NoRecordCounts = bytes[kNoCountsOffset] != 0;
  return d;
}

void WriteIndexDescriptor(const TIndexDescriptor& d, std::uint8_t* out) {
  // Zeroing first leaves every unused byte of the record zero.
  std::memset(out, 0, kIndexDescriptorSize);
  le::PutShortString(out + kNameOffset, kIndexNameCapacity, d.Name);
  le::PutI16(out + kKeyLengthOffset, d.KeyLength);
  out[kDescendingOffset] = d.Descending ? 1 : 0;
  out[kCaseInsensitiveOffset] = d.CaseInsensitive ? 1 : 0;
  out[kUniqueOffset] = d.Unique ? 1 : 0;
  out[kCompressionOffset] = d.Compression;
  out[kFieldCountOffset] = d.FieldCount;
  for (std::size_t i = 0; i < kMaxKeyFields; ++i) {
    out[kFieldDescendingOffset + i] = d.FieldDescending[i];
    le::PutI16(out + kFieldNumbersOffset + 2 * i, d.FieldNumbers[i]);
  }
  out[kNoCountsOffset] = d.NoRecordCounts ? 1 : 0;
}

TIndexDescriptor DefaultPrimaryDescriptor() {
  TIndexDescriptor d;
  d.KeyLength = 5;
  d.Unique = true;
  d.FieldCount = 1;
  d.FieldNumbers[0] = kRecordIdFieldNo;
  return d;
}

TIndexDescriptor TextIndexDescriptor(const std::vector<std::int16_t>& fields) {
  TIndexDescriptor d;
  d.Name = std::string(kTextIndexName);
  d.KeyLength = kTextKeyLength;
  d.Compression = static_cast<std::uint8_t>(KeyCompression::Both);
  d.NoRecordCounts = true;
  std::size_t n = std::min(fields.size(), kMaxKeyFields);
  d.FieldCount = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) d.FieldNumbers[i] = fields[i];
  return d;
}

std::uint32_t SummedKeySize(const std::vector<std::int16_t>& key_fields, const TFieldList& fields) {
  std::uint32_t sum = 0;
  for (std::int16_t number : key_fields) {
    const TFieldDescriptor* field = fields.FieldByNumber(number);
    // Field numbers not found in the list are skipped; each found field adds its key size plus one
    // byte, so key sizes 4 and 8 give 14.
    if (field != nullptr) sum += KeySizeOf(*field) + 1u;
  }
  return sum;
}

bool IsValidIndexNameStart(std::string_view name) {
  if (name.empty()) return false;
  auto c = static_cast<unsigned char>(name[0]);
  // A name must start with a letter, an underscore or a byte from 128 to 254; byte 255 is
  // rejected.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

}  // namespace koralt
