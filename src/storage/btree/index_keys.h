#pragma once

// Index keys: how a record becomes the key bytes of an index, how two keys
// compare, the lowest and highest keys of a key prefix, the words of the
// text index, and which index serves a wanted ordering.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/collation.h"
#include "storage/data_engine.h"
#include "storage/records/field_types.h"
#include "storage/table/index_descriptor.h"

namespace koralt {

class TIndexFile;
struct TTextIndexParams;

using TKey = std::vector<std::uint8_t>;

// The 4-byte form of a 32-bit integer in a key: most significant byte
// first, top bit inverted, so that keys sort as unsigned bytes.
void EncodeKeyInt32(std::int32_t value, std::uint8_t* out);

// Key bytes of one field value (KeySizeOf(field) bytes); a NULL value
// encodes the all-zero value. `value` is the field's physical bytes.
void EncodeKeyValue(const TFieldDescriptor& field, bool is_null, std::span<const std::uint8_t> value,
                    bool case_insensitive, std::uint32_t locale_id, std::uint8_t* out);

// The key of `record` for an ordinary index. A key field the table does not
// have, a BLOB key field or a stored key length other than the one the
// fields give raises KORALT_INDEXCORRUPT.
TKey BuildKey(const TIndexDescriptor& index, const TFieldList& fields, std::uint32_t locale_id,
              std::span<const std::uint8_t> record, std::string_view table_name = {});

// Builds the keys of one ordinary index for many records: the key fields
// are looked up and checked (as BuildKey does) once, and each key is
// written into the caller's KeyLength() bytes. It allocates nothing, so
// that building one key for each change costs no more than its bytes.
class TKeyBuilder {
public:
  TKeyBuilder(const TIndexDescriptor& index, const TFieldList& fields, std::uint32_t locale_id,
              std::string_view table_name = {});
  std::uint32_t KeyLength() const { return length_; }
  void Build(std::span<const std::uint8_t> record, std::uint8_t* out) const;

private:
  // Only the first field_count_ are set: left unfilled, the array costs
  // nothing to make.
  std::array<const TFieldDescriptor*, kMaxKeyFields> fields_;
  std::size_t field_count_ = 0;
  bool unique_ = false;
  bool case_insensitive_ = false;
  std::uint32_t locale_id_ = 0;
  std::uint32_t length_ = 0;
};

// One 68-byte text-index key; `word` is already upper-cased.
TKey TextKey(std::int16_t field_no, std::string_view word, std::int32_t record_id);

// The stop words of a table, upper-cased and sorted with its locale.
class TStopWordList {
public:
  TStopWordList(const std::vector<std::string>& words, std::uint32_t locale_id);
  bool Contains(std::string_view upper_word) const;

private:
  std::vector<std::string> words_;
  std::uint32_t locale_id_;
};

// Text of a memo field of the record (read through the BLOB file); the
// string fields are read from the record itself.
using TMemoTextReader = std::function<std::string(const TFieldDescriptor& field)>;

// The distinct text-index keys of a record, sorted bytewise.
std::vector<TKey> BuildTextKeys(const TDataEngine& engine, std::string_view table_name,
                                const TIndexDescriptor& text_index, const TFieldList& fields,
                                std::uint32_t locale_id, const TTextIndexParams& params,
                                std::span<const std::uint8_t> record, const TMemoTextReader& memo_text = {});

// Compares keys of one index.
class TKeyComparer {
public:
  // A key length that does not match the fields raises KORALT_INDEXCORRUPT.
  TKeyComparer(const TIndexDescriptor& index, const TFieldList& fields, std::uint32_t locale_id,
               bool text_index, std::string_view table_name = {});

  // -1, 0 or 1 over the first `limit` bytes (a key prefix when shorter than
  // the key length).
  int Compare(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t limit) const {
    if (bytewise_) return CompareRun(a, b, std::min(limit, key_length_));
    return CompareSegments(a, b, limit);
  }
  int Compare(const std::uint8_t* a, const std::uint8_t* b) const { return Compare(a, b, key_length_); }
  std::uint32_t KeyLength() const { return key_length_; }
  std::uint32_t LocaleId() const { return locale_id_; }

  // Lowest or highest full key that begins with the first `prefix_length`
  // bytes of `prefix`.
  TKey BoundKey(std::span<const std::uint8_t> prefix, std::uint32_t prefix_length, bool highest,
                const platform::TCollationOrder& order) const;

private:
  // Bytes in memory order, eight at a time: a tree walk compares short
  // keys (an integer and the record-ID suffix) a great many times, and a
  // call of memcmp costs more than such a comparison itself.
  static int CompareRun(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t n) {
    for (; n >= 8; a += 8, b += 8, n -= 8) {
      std::uint64_t x;
      std::uint64_t y;
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      if (x != y) {
        // The first differing byte decides: the words compared as numbers
        // in the order of the bytes.
        if constexpr (std::endian::native == std::endian::little) {
          x = __builtin_bswap64(x);
          y = __builtin_bswap64(y);
        }
        return x < y ? -1 : 1;
      }
    }
    for (; n != 0; ++a, ++b, --n) {
      if (*a != *b) return *a < *b ? -1 : 1;
    }
    return 0;
  }
  int CompareSegments(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t limit) const;

  struct Segment {
    std::uint32_t Offset = 0;
    std::uint32_t Size = 0;  // with the flag byte for ordinary fields
    bool Text = false;       // compared with the locale
    bool HasFlag = false;
    bool Descending = false;
  };
  std::vector<Segment> segments_;
  std::uint32_t key_length_ = 0;
  std::uint32_t locale_id_ = 0;
  // No segment compares with the locale or descends: the key compares as
  // one run of bytes.
  bool bytewise_ = false;
};

// The slot of the first index (primary first, then the secondary indexes;
// never the text index) that serves the ordering `wanted`, or -1.
int FindServingIndex(const TIndexFile& file, const TIndexDescriptor& wanted, bool compare_descending,
                     bool accept_longer);

}  // namespace koralt
