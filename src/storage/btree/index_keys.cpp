/*
 * Turns records into the byte keys stored in the index trees and compares such keys. Each key
 * field becomes one flag byte (0 for null) followed by a big-endian encoding chosen so that byte
 * order follows value order, and a non-unique index appends the encoded record ID. TKeyBuilder
 * checks the descriptor once and then builds keys per record, while TextKey and BuildTextKeys give
 * one key per distinct word of a text index's fields. TKeyComparer walks the same segment layout
 * to compare keys, using the locale for text and reversing descending fields, and BoundKey builds
 * the lowest or highest key for a prefix. FindServingIndex looks for an existing index whose
 * definition fits a wanted one.
 */
#include "storage/btree/index_keys.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "storage/records/bcd.h"
#include "storage/table/index_file.h"
#include "storage/records/record_values.h"

namespace koralt {
namespace {

// Text key layout: byte 0 set to 1, bytes 1 and 2 the field number, the word from offset 3, the
// encoded record ID at offset 64.
constexpr std::uint32_t kTextWordOffset = 3;
constexpr std::uint32_t kTextSuffixOffset = 64;

[[noreturn]] void IndexCorrupt(std::string_view table) { RaiseTableError(KORALT_INDEXCORRUPT, table); }

// Writes the low `size` bytes most significant first: 0x1234 with size 2 gives 12 34.
void PutBigEndian(std::uint64_t value, std::size_t size, std::uint8_t* out) {
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
}

// Missing bytes count as zero, so a short value is zero-extended instead of read past its end.
std::uint64_t ReadLittle(std::span<const std::uint8_t> bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size && i < bytes.size(); ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return value;
}

// Normalizes to -1, 0 or 1, and skips memcmp for zero length.
int CompareBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  int c = n == 0 ? 0 : std::memcmp(a, b, n);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string_view AsText(const std::uint8_t* bytes, std::size_t n) {
  return {reinterpret_cast<const char*>(bytes), n};
}

}  // namespace

// Flipping the sign bit makes big-endian byte order follow signed order: -1 becomes 7F FF FF FF
// and 0 becomes 80 00 00 00, so -1 sorts first.
void EncodeKeyInt32(std::int32_t value, std::uint8_t* out) {
  PutBigEndian(static_cast<std::uint32_t>(value) ^ 0x80000000u, 4, out);
}

void EncodeKeyValue(const TFieldDescriptor& field, bool is_null, std::span<const std::uint8_t> value,
                    bool case_insensitive, std::uint32_t locale_id, std::uint8_t* out) {
  // The output is zeroed first, so every case leaves unset bytes 0; a null value reads as eight
  // zero bytes.
  const std::size_t size = KeySizeOf(field);
  std::memset(out, 0, size);
  std::array<std::uint8_t, 8> zero{};
  std::span<const std::uint8_t> bytes = is_null ? std::span<const std::uint8_t>(zero) : value;
  switch (field.DataType) {
    case FieldType::String: {
      // A string is copied up to its first zero byte and at most size - 1 bytes, so the last key
      // byte stays 0; uppercasing may change the length, hence the second cut.
      if (is_null || size == 0) return;
      std::size_t length = 0;
      while (length < bytes.size() && length + 1 < size && bytes[length] != 0) ++length;
      std::string text(reinterpret_cast<const char*>(bytes.data()), length);
      if (case_insensitive) text = platform::MapCase(text, platform::CaseMapping::Upper, locale_id);
      std::memcpy(out, text.data(), std::min(text.size(), size - 1));
      return;
    }
    case FieldType::SmallInt:
      PutBigEndian(ReadLittle(bytes, 2) ^ 0x8000u, 2, out);
      return;
    case FieldType::Integer:
    case FieldType::Date:
    case FieldType::Time:
      PutBigEndian(ReadLittle(bytes, 4) ^ 0x80000000u, 4, out);
      return;
    case FieldType::LargeInt:
      PutBigEndian(ReadLittle(bytes, 8) ^ 0x8000000000000000ull, 8, out);
      return;
    case FieldType::Bcd: {
      std::int64_t currency = 0;
      // Shorter input, like null, encodes as currency 0, then gets the same sign flip as LargeInt.
      if (!is_null && bytes.size() >= 34) currency = BcdToCurrency(bytes.data());
      PutBigEndian(static_cast<std::uint64_t>(currency) ^ 0x8000000000000000ull, 8, out);
      return;
    }
    // Word and Boolean are unsigned, so they take no sign flip.
    case FieldType::Word:
    case FieldType::Boolean:
      PutBigEndian(ReadLittle(bytes, 2), 2, out);
      return;
    case FieldType::Float:
    case FieldType::Timestamp: {
      std::uint64_t bits = ReadLittle(bytes, 8);
      double number;
      std::memcpy(&number, &bits, sizeof number);
      // Both zeros give the same key: -0.0 >= 0 holds.
      if (number >= 0) {
        // Negative numbers have all bits inverted so larger magnitudes sort lower: 1.0 (3F F0...)
        // becomes BF F0..., and -1.0 (BF F0...) becomes 40 0F..., below it.
        bits = (bits & 0x7FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
      } else {
        bits = ~bits;
      }
      PutBigEndian(bits, 8, out);
      return;
    }
    default:  // bytes, variable bytes, "RecordHash"
      std::memcpy(out, bytes.data(), std::min(bytes.size(), size));
      return;
  }
}

// Each field takes one flag byte plus its key size, and a non-unique index adds 4 bytes of record
// ID: key sizes 4 and 2 give 5 + 3 + 4 = 12, which must equal the stored KeyLength.
TKeyBuilder::TKeyBuilder(const TIndexDescriptor& index, const TFieldList& fields, std::uint32_t locale_id,
                         std::string_view table)
    : unique_(index.Unique), case_insensitive_(index.CaseInsensitive), locale_id_(locale_id) {
  // The key fields as KeyFields() lists them, read in place.
  const std::size_t count = std::min<std::size_t>(index.FieldCount, index.ListLength());
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const TFieldDescriptor* field = fields.FieldByNumber(index.FieldNumbers[i]);
    if (field == nullptr || field->DataType == FieldType::Blob) IndexCorrupt(table);
    fields_[field_count_++] = field;
    sum += KeySizeOf(*field) + 1u;
  }
  length_ = sum + (index.Unique ? 0 : 4);
  if (count == 0 || index.KeyLength <= 0 || static_cast<std::uint32_t>(index.KeyLength) != length_) {
    IndexCorrupt(table);
  }
}

// A flag byte of 0 for null and 1 otherwise puts nulls before every value in an ascending field.
void TKeyBuilder::Build(std::span<const std::uint8_t> record, std::uint8_t* out) const {
  std::memset(out, 0, length_);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < field_count_; ++i) {
    const TFieldDescriptor* field = fields_[i];
    TFieldRead value = ReadField(*field, record);
    out[pos] = value.IsNull ? 0 : 1;
    EncodeKeyValue(*field, value.IsNull, value.Bytes, case_insensitive_, locale_id_, out + pos + 1);
    pos += KeySizeOf(*field) + 1u;
  }
  // The record ID suffix makes equal field values distinct and orders them by record ID.
  if (!unique_) EncodeKeyInt32(RecordIdOf(record), out + pos);
}

TKey BuildKey(const TIndexDescriptor& index, const TFieldList& fields, std::uint32_t locale_id,
              std::span<const std::uint8_t> record, std::string_view table) {
  TKeyBuilder builder(index, fields, locale_id, table);
  TKey key(builder.KeyLength());
  builder.Build(record, key.data());
  return key;
}

// Field number 258 gives bytes 01 02; a word longer than kTextWordSize is cut, and the bytes up to
// the suffix stay zero.
TKey TextKey(std::int16_t field_no, std::string_view word, std::int32_t record_id) {
  TKey key(kTextKeyLength, 0);
  key[0] = 1;
  key[1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(field_no) >> 8);
  key[2] = static_cast<std::uint8_t>(field_no);
  std::memcpy(key.data() + kTextWordOffset, word.data(), std::min(word.size(), kTextWordSize));
  EncodeKeyInt32(record_id, key.data() + kTextSuffixOffset);
  return key;
}

// Uppercased and sorted with the same locale comparison Contains searches with, which lower_bound
// needs.
TStopWordList::TStopWordList(const std::vector<std::string>& words, std::uint32_t locale_id)
    : locale_id_(locale_id) {
  for (const std::string& word : words) {
    words_.push_back(platform::MapCase(word, platform::CaseMapping::Upper, locale_id));
  }
  std::sort(words_.begin(), words_.end(), [this](const std::string& a, const std::string& b) {
    return platform::CompareText(a, b, locale_id_) < 0;
  });
}

// Expects the word already uppercased, as BuildTextKeys passes it; a match is equality under the
// locale, not of bytes.
bool TStopWordList::Contains(std::string_view upper_word) const {
  auto it = std::lower_bound(words_.begin(), words_.end(), upper_word,
                             [this](const std::string& a, std::string_view b) {
                               return platform::CompareText(a, b, locale_id_) < 0;
                             });
  return it != words_.end() && platform::CompareText(*it, upper_word, locale_id_) == 0;
}

std::vector<TKey> BuildTextKeys(const TDataEngine& engine, std::string_view table_name,
                                const TIndexDescriptor& text_index, const TFieldList& fields,
                                std::uint32_t locale_id, const TTextIndexParams& params,
                                std::span<const std::uint8_t> record, const TMemoTextReader& memo_text) {
  std::vector<TKey> keys;
  TStopWordList stop_words(params.StopWords, locale_id);
  const std::int32_t record_id = RecordIdOf(record);
  std::vector<TTextToken> tokens;
  for (std::int16_t number : text_index.KeyFields()) {
    const TFieldDescriptor* field = fields.FieldByNumber(number);
    // A missing or non-positive field number, or a field neither string nor memo, raises
    // KORALT_INDEXCORRUPT.
    if (field == nullptr || number <= 0) IndexCorrupt(table_name);
    std::string text;
    if (field->DataType == FieldType::String) {
      text = ReadFieldText(*field, record);
    } else if (field->DataType == FieldType::Blob && field->SubType == FieldSubtype::Memo) {
      // A null memo or an empty reader adds no keys for that field.
      if (IsFieldNull(*field, record) || !memo_text) continue;
      text = memo_text(*field);
    } else {
      IndexCorrupt(table_name);
    }
    text = engine.FilterText(table_name, field->FieldName, text);
    engine.TokenizeText(table_name, field->FieldName, text, params.IncludeChars, params.SpaceChars, false, true,
                        tokens);
    for (const TTextToken& token : tokens) {
      std::string word = platform::MapCase(token.Word, platform::CaseMapping::Upper, locale_id);
      // Stop words are matched after uppercasing; words that map to empty are dropped.
      if (word.empty() || stop_words.Contains(word)) continue;
      keys.push_back(TextKey(number, word, record_id));
    }
  }
  // Every key carries the same record ID, so this leaves one key per field and word; long words
  // equal in their first kTextWordSize bytes also merge.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

TKeyComparer::TKeyComparer(const TIndexDescriptor& index, const TFieldList& fields, std::uint32_t locale_id,
                           bool text_index, std::string_view table_name)
    : locale_id_(locale_id) {
  if (text_index) {
    key_length_ = kTextKeyLength;
    if (index.KeyLength != kTextKeyLength) IndexCorrupt(table_name);
    // The flag and field-number bytes compare bytewise, then the word as text; the record ID tail
    // is compared after the segments.
    segments_.push_back({0, kTextWordOffset, false, false, false});
    segments_.push_back({kTextWordOffset, static_cast<std::uint32_t>(kTextWordSize), true, false, false});
    // Without a locale the word compares by bytes too, so the whole key is in byte order.
    bytewise_ = locale_id_ == 0;
    return;
  }
  std::vector<std::int16_t> numbers = index.KeyFields();
  std::uint32_t pos = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const TFieldDescriptor* field = fields.FieldByNumber(numbers[i]);
    if (field == nullptr || field->DataType == FieldType::Blob) IndexCorrupt(table_name);
    Segment segment;
    segment.Offset = pos;
    segment.Size = KeySizeOf(*field) + 1u;
    segment.Text = field->DataType == FieldType::String;
    segment.HasFlag = true;
    segment.Descending = index.FieldDescending[i] != 0;
    segments_.push_back(segment);
    pos += segment.Size;
  }
  key_length_ = pos + (index.Unique ? 0 : 4);
  if (numbers.empty() || index.KeyLength <= 0 || static_cast<std::uint32_t>(index.KeyLength) != key_length_) {
    IndexCorrupt(table_name);
  }
  // True when no segment is descending or compared under a locale, so byte order of the whole key
  // gives the same result as CompareSegments.
  bytewise_ = std::none_of(segments_.begin(), segments_.end(), [&](const Segment& segment) {
    return segment.Descending || (segment.Text && locale_id_ != 0);
  });
}

// A segment the limit cuts is compared on its leading part and later ones are ignored: with a
// 5-byte first segment, a limit of 3 compares its flag and two value bytes.
int TKeyComparer::CompareSegments(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t limit) const {
  limit = std::min(limit, key_length_);
  std::uint32_t pos = 0;
  for (const Segment& segment : segments_) {
    if (pos >= limit) return 0;
    std::uint32_t n = std::min(segment.Size, limit - pos);
    int c;
    // The flag byte is compared first so null and non-null differ before any text comparison; a
    // segment without flag is all text.
    if (segment.Text && locale_id_ != 0) {
      std::uint32_t flag = segment.HasFlag ? 1 : 0;
      c = flag != 0 ? CompareBytes(a + pos, b + pos, 1) : 0;
      if (c == 0 && n > flag) {
        c = platform::CompareText(AsText(a + pos + flag, n - flag), AsText(b + pos + flag, n - flag), locale_id_);
      }
    } else {
      c = CompareBytes(a + pos, b + pos, n);
    }
    // The flag comparison is negated too, so nulls come last in a descending field.
    if (c != 0) return segment.Descending ? -c : c;
    pos += segment.Size;
  }
  // The record-ID suffix (or the tail of a text key) sorts ascending.
  return pos < limit ? CompareBytes(a + pos, b + pos, limit - pos) : 0;
}

// A descending segment takes the opposite fill so the key still bounds in index order; text takes
// the collation order's entry at 0 or 255. With a 5-byte non-text first segment as the prefix and
// a non-text second field, highest fills FF after it, sorting after every key with that first
// field.
TKey TKeyComparer::BoundKey(std::span<const std::uint8_t> prefix, std::uint32_t prefix_length, bool highest,
                            const platform::TCollationOrder& order) const {
  TKey key(key_length_, 0);
  prefix_length = std::min<std::uint32_t>({prefix_length, key_length_, static_cast<std::uint32_t>(prefix.size())});
  if (prefix_length > 0) std::memcpy(key.data(), prefix.data(), prefix_length);
  std::uint32_t pos = 0;
  for (const Segment& segment : segments_) {
    std::uint32_t end = segment.Offset + segment.Size;
    if (end > prefix_length) {
      bool high = segment.Descending ? !highest : highest;
      std::uint8_t fill = segment.Text ? order[high ? 255 : 0] : (high ? 0xFF : 0x00);
      for (std::uint32_t i = std::max(segment.Offset, prefix_length); i < end; ++i) key[i] = fill;
    }
    pos = end;
  }
  for (std::uint32_t i = std::max(pos, prefix_length); i < key_length_; ++i) key[i] = highest ? 0xFF : 0x00;
  return key;
}

// Returns the first slot, primary included, whose key fields equal the wanted list or, with
// accept_longer, start with it; descending flags must match when asked, case-insensitivity only
// when a wanted field is a string; -1 for none or an empty wanted list.
int FindServingIndex(const TIndexFile& file, const TIndexDescriptor& wanted, bool compare_descending,
                     bool accept_longer) {
  const TFieldList& fields = file.Schema().FieldList();
  std::vector<std::int16_t> wanted_fields = wanted.KeyFields();
  if (wanted_fields.empty()) return -1;
  bool has_string = std::any_of(wanted_fields.begin(), wanted_fields.end(), [&](std::int16_t number) {
    const TFieldDescriptor* field = fields.FieldByNumber(number);
    return field != nullptr && field->DataType == FieldType::String;
  });
  // A stored count above kMaxSecondaryIndexes still stops the search at that limit.
  const int last = static_cast<int>(std::min<std::uint32_t>(file.SecondaryCount(), kMaxSecondaryIndexes));
  for (int slot = 0; slot <= last; ++slot) {
    const TIndexDescriptor& index = file.Descriptor(slot);
    std::vector<std::int16_t> index_fields = index.KeyFields();
    if (index_fields.size() < wanted_fields.size()) continue;
    if (!accept_longer && index_fields.size() != wanted_fields.size()) continue;
    if (!std::equal(wanted_fields.begin(), wanted_fields.end(), index_fields.begin())) continue;
    if (compare_descending) {
      if (index.Descending != wanted.Descending) continue;
      bool same = true;
      for (std::size_t i = 0; i < wanted_fields.size(); ++i) {
        same = same && (index.FieldDescending[i] != 0) == (wanted.FieldDescending[i] != 0);
      }
      if (!same) continue;
    }
    if (has_string && index.CaseInsensitive != wanted.CaseInsensitive) continue;
    return slot;
  }
  return -1;
}

}  // namespace koralt
