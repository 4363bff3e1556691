/*
 * Keeps an index page in two forms: its stored bytes (a header holding the type, entry count,
 * prior and next page links and packed size, then the entries) and, once prepared for an index
 * slot, a vector of fixed-stride decoded slots that searches and edits work on. Load copies and
 * deciphers the bytes and parses only the header; Prepare then decodes the entries through Unpack,
 * or leaves an uncompressed page that is only searched to be read in place until its first change;
 * Store runs Pack to write entries and header back, then enciphers the copy it hands out.
 * Compressed leaves drop the bytes a key shares with the key before it and the zero bytes at its
 * end. Each decoded slot keeps these two counts after its reference and count, and packed_ keeps
 * the running packed size, so overflow is known without packing.
 */
#include "storage/btree/index_page.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "storage/errors.h"
#include "storage/table/index_file.h"

namespace koralt {
namespace {

// Each leading and trailing count is stored in one byte, so neither may exceed this.
constexpr std::uint32_t kMaxPackCount = 254;

}  // namespace

// Whole entries of key, reference and, with counts, a 4-byte subtree count that fit after the
// header; for example a 12-byte key with counts takes 20 bytes, so 1000 bytes of payload hold 50
// entries.
std::uint32_t InternalCapacity(std::uint32_t page_size, std::uint32_t key_length, bool with_counts) {
  if (page_size <= kPageHeaderSize) return 0;
  return (page_size - static_cast<std::uint32_t>(kPageHeaderSize)) / (key_length + (with_counts ? 8u : 4u));
}

// A leaf entry is the key and a 4-byte reference.
std::uint32_t LeafCapacity(std::uint32_t page_size, std::uint32_t key_length) {
  if (page_size <= kPageHeaderSize) return 0;
  return (page_size - static_cast<std::uint32_t>(kPageHeaderSize)) / (key_length + 4u);
}

// How many leading bytes `key` shares with `previous` and how many zero bytes end it. For example,
// with a 12-byte non-unique key "AB" then six zeros then a record ID, and a previous key starting
// "AC", leading is 1 and trailing is 6.
TEntryCounts PackCounts(const std::uint8_t* key, const std::uint8_t* previous, const TPageKeyParams& params) {
  const std::uint32_t k = params.KeyLength;
  const bool leading = params.Compression == KeyCompression::Leading || params.Compression == KeyCompression::Both;
  const bool trailing =
      params.Compression == KeyCompression::Trailing || params.Compression == KeyCompression::Both;
  TEntryCounts counts;
  std::uint32_t n = 0;
  // The first entry of a page (no previous key) shares nothing.
  if (leading && previous != nullptr) {
    std::uint32_t limit = std::min(k, kMaxPackCount);
    while (n < limit && key[n] == previous[n]) ++n;
  }
  counts.Leading = static_cast<std::uint8_t>(n);
  if (trailing) {
    // The record-ID suffix of a non-unique key always stays, so only the
    // bytes between the shared leading part and the suffix may be dropped.
    std::uint32_t end = k;
    if (!params.Unique) {
      // With fewer than five bytes after the shared part, nothing lies between it and the suffix
      // that could be dropped.
      if (k - n < 5) return counts;
      end = k - 4;
    }
    std::uint32_t limit = std::min(end - n, kMaxPackCount);
    std::uint32_t t = 0;
    while (t < limit && key[end - 1 - t] == 0) ++t;
    counts.Trailing = static_cast<std::uint8_t>(t);
  }
  return counts;
}

// Stored bytes of one entry: the kept key bytes, one count byte per kind of compression and the
// 4-byte reference. The example in PackCounts gives 12 - 1 - 6 + 6 = 11 bytes under Both.
std::uint32_t PackedEntrySize(const TEntryCounts& counts, const TPageKeyParams& params) {
  const std::uint32_t k = params.KeyLength;
  switch (params.Compression) {
    case KeyCompression::None: return k + 4;
    case KeyCompression::Leading: return k - counts.Leading + 5;
    case KeyCompression::Trailing: return k - counts.Trailing + 5;
    case KeyCompression::Both: return k - counts.Leading - counts.Trailing + 6;
  }
  // Reached only for a value outside the enumeration; it is sized as an uncompressed entry.
  return k + 4;
}

TPage::TPage(TBufferedFile& file) : TBuffer(file) {}

std::uint32_t TPage::PageSize() const { return File().UnitSize(); }

void TPage::Corrupt() const { RaiseTableError(KORALT_INDEXCORRUPT, File().TableName()); }

void TPage::SetNumber(std::uint32_t number) { TBuffer::SetNumber(number); }

// The decoded state is copied only when `other` is a TPage too.
void TPage::CopyFrom(const TBuffer& other) {
  TBuffer::CopyFrom(other);
  const auto* page = dynamic_cast<const TPage*>(&other);
  if (page == nullptr) return;
  type_ = page->type_;
  count_ = page->count_;
  prior_ = page->prior_;
  next_ = page->next_;
  stored_packed_ = page->stored_packed_;
  packed_ = page->packed_;
  slot_ = page->slot_;
  params_ = page->params_;
  in_place_ = page->in_place_;
  stored_size_ = page->stored_size_;
  entries_ = page->entries_;
}

void TPage::Clear() {
  TBuffer::Clear();
  ResetFields();
}

void TPage::ResetFields() {
  type_ = PageType::InternalRoot;
  count_ = 0;
  prior_ = next_ = 0;
  stored_packed_ = 0;
  packed_ = 0;
  slot_ = kNoSlot;
  params_ = {};
  in_place_ = false;
  entries_.clear();
}

// A fresh page keeps its bytes, sets only its fields back and starts out clean; otherwise the
// whole buffer is cleared. Either way the page is left set for `slot` with no entries.
void TPage::ClearFor(int slot, const TPageKeyParams& params, bool fresh) {
  if (fresh) {
    ResetFields();
    Dirty = false;
  } else {
    Clear();
  }
  slot_ = slot;
  params_ = params;
}

// Only the header is parsed: the entries stay in the bytes, marked raw-only, until Prepare decodes
// them for an index.
void TPage::Load(const std::uint8_t* raw) {
  std::uint8_t* data = Data();
  // A page may be read straight into its buffer.
  if (raw != data) std::memcpy(data, raw, Size());
  const auto& file = static_cast<const TIndexFile&>(File());
  if (file.Schema().Encrypted()) file.Schema().Decipher({data, Size()});
  type_ = static_cast<PageType>(data[0]);
  count_ = le::U16(data + 1);
  prior_ = le::I32(data + 3);
  next_ = le::I32(data + 7);
  stored_packed_ = le::U16(data + 11);
  packed_ = 0;
  slot_ = kRawOnly;
  params_ = {};
  in_place_ = false;
  entries_.clear();
  Dirty = false;
}

// Pages decoded for an index slot write their entries and header back; data pages and raw-only
// pages have only their header rewritten.
void TPage::Store(std::uint8_t* raw) {
  if (slot_ >= 0 && type_ != PageType::Data) {
    Pack();
  } else {
    WriteHeader();
  }
  std::memcpy(raw, Data(), Size());
  const auto& file = static_cast<const TIndexFile&>(File());
  // Only the outgoing copy is enciphered; the page's own buffer stays in clear.
  if (file.Schema().Encrypted()) file.Schema().Encipher({raw, Size()});
  Dirty = false;
}

void TPage::WriteHeader() {
  std::uint8_t* data = Data();
  data[0] = static_cast<std::uint8_t>(type_);
  le::PutU16(data + 1, static_cast<std::uint16_t>(count_));
  le::PutI32(data + 3, prior_);
  le::PutI32(data + 7, next_);
  // A decoded compressed page writes its live packed size; a page never decoded keeps the size it
  // was loaded with; a decoded uncompressed page writes zero.
  std::uint16_t packed = 0;
  if (slot_ >= 0 && Compressed()) packed = static_cast<std::uint16_t>(packed_);
  else if (slot_ < 0) packed = stored_packed_;
  le::PutU16(data + 11, packed);
}

// Decodes the entries for one index slot. Asking again for the slot the page already holds does
// nothing.
void TPage::Prepare(int slot, const TPageKeyParams& params) {
  if (slot_ == slot && slot >= 0) return;
  // Whatever the page held is brought back to its byte form first, so the
  // entries are always derived from one place.
  if (slot_ >= 0) {
    Pack();
  } else if (slot_ == kNoSlot) {
    WriteHeader();
  }
  // Unpack reads uncompressed entries in place only while the slot is raw-only, so the real slot
  // is set after it.
  slot_ = kRawOnly;
  params_ = params;
  in_place_ = false;
  entries_.clear();
  packed_ = 0;
  Unpack();
  slot_ = slot;
}

void TPage::UnpackInPlaceEntries() {
  in_place_ = false;
  Unpack();
}

// Turns the stored bytes into decoded slots, checking every stored count and length first so that
// a damaged page raises KORALT_INDEXCORRUPT before anything is read past the payload.
void TPage::Unpack() {
  const std::uint32_t k = params_.KeyLength;
  const std::uint32_t payload = Payload();
  if (k == 0 || k + 8 > payload) Corrupt();
  if (RawType() > static_cast<std::uint8_t>(PageType::LeafRoot)) Corrupt();
  const std::uint8_t* bytes = Data() + kPageHeaderSize;
  // Only leaves are ever compressed; internal entries always keep their full key.
  const bool packed = !IsInternal() && params_.Compression != KeyCompression::None;
  const std::uint32_t size = IsInternal() ? k + (params_.NoCounts ? 4u : 8u) : k + 4u;
  // The stored count is checked before the unpacked entries are allocated:
  // a packed entry takes at least its count byte and its reference.
  if (static_cast<std::uint64_t>(count_) * (packed ? 5u : size) > payload) Corrupt();
  if (!packed && slot_ == kRawOnly) {
    // Prepared for a search: the entries are read where they lie until one
    // is changed. The check above keeps every one inside the page.
    in_place_ = true;
    stored_size_ = size;
    return;
  }
  // From here on the slot is no longer raw-only (a change calls UnpackInPlaceEntries after Prepare
  // has set the slot), so entries are copied out.
  const std::size_t stride = Stride();
  if (!packed && size >= 8 && size <= 16) {
    // A slot begins as the stored entry does (key, reference, count) and
    // ends in 2 or 6 bytes that stay zero. The short entries of small keys
    // are written as three overlapping 8-byte stores that together cover
    // every byte of the slot (the zeros first), so the slots are not
    // zeroed beforehand.
    static_assert(sizeof(std::uint64_t) == 8);
    entries_.resize(static_cast<std::size_t>(count_) * stride);
    std::uint8_t* slot = entries_.data();
    const std::uint8_t* entry = bytes;
    const std::uint64_t zero = 0;
    for (std::uint32_t i = 0; i < count_; ++i, slot += stride, entry += size) {
      std::uint64_t head;
      std::uint64_t tail;
      std::memcpy(&head, entry, 8);
      std::memcpy(&tail, entry + size - 8, 8);
      std::memcpy(slot + stride - 8, &zero, 8);
      std::memcpy(slot, &head, 8);
      std::memcpy(slot + size - 8, &tail, 8);
    }
    return;
  }
  entries_.assign(static_cast<std::size_t>(count_) * stride, 0);
  if (!packed) {
    // A slot begins as the stored entry does (key, reference, count), so
    // each entry is one copy.
    std::uint8_t* slot = entries_.data();
    const std::uint8_t* entry = bytes;
    for (std::uint32_t i = 0; i < count_; ++i, slot += stride, entry += size) std::memcpy(slot, entry, size);
    return;
  }
  // Compressed leaf: every length and count is checked against the key
  // length and the packed total before a byte is copied.
  if (stored_packed_ > payload) Corrupt();
  const bool leading = params_.Compression != KeyCompression::Trailing;
  const bool trailing = params_.Compression != KeyCompression::Leading;
  std::uint32_t pos = 0;
  for (std::uint32_t i = 0; i < count_; ++i) {
    std::uint32_t n = 0;
    std::uint32_t t = 0;
    std::uint32_t header = (leading && trailing) ? 2 : 1;
    if (pos + header > stored_packed_) Corrupt();
    if (leading) n = bytes[pos++];
    if (trailing) t = bytes[pos++];
    if (n > k || n > kMaxPackCount || t > kMaxPackCount || t > k - n) Corrupt();
    // The first entry has no key before it to share bytes with.
    if (i == 0 && n != 0) Corrupt();
    // For a non-unique key the dropped zeros lie before the 4-byte record-ID suffix, so the suffix
    // must remain whole after them.
    bool split_suffix = !params_.Unique && t > 0;
    if (split_suffix && (k - n < 5 || t > k - n - 4)) Corrupt();
    std::uint32_t kept = k - n - t;
    if (pos + kept + 4 > stored_packed_) Corrupt();
    std::uint8_t* slot = At(i);
    // The shared bytes come from the slot just decoded, which is why entries are decoded in order.
    if (n > 0) std::memcpy(slot, At(i - 1), n);
    if (split_suffix) {
      std::uint32_t body = kept - 4;
      std::memcpy(slot + n, bytes + pos, body);
      std::memset(slot + n + body, 0, t);
      std::memcpy(slot + k - 4, bytes + pos + body, 4);
    } else {
      std::memcpy(slot + n, bytes + pos, kept);
      std::memset(slot + n + kept, 0, t);
    }
    pos += kept;
    std::memcpy(slot + k, bytes + pos, 4);
    pos += 4;
  }
  // Every packed byte must belong to exactly one entry; leftovers mean the stored size and the
  // entries disagree.
  if (pos != stored_packed_) Corrupt();
  // The counts are computed again instead of taking the stored ones, so packed_ matches what Pack
  // will write.
  RecountPacked();
}

// Writes the decoded slots back into the page bytes, as many as fit, then the header.
void TPage::Pack() {
  // The bytes already hold the entries read in place; only the header may
  // have changed.
  if (in_place_) {
    stored_packed_ = 0;
    WriteHeader();
    return;
  }
  const std::uint32_t k = params_.KeyLength;
  const std::uint32_t payload = Payload();
  std::uint8_t* bytes = Data() + kPageHeaderSize;
  std::uint32_t pos = 0;
  std::uint32_t written = 0;
  if (IsInternal() || params_.Compression == KeyCompression::None) {
    std::uint32_t size = IsInternal() ? k + (params_.NoCounts ? 4u : 8u) : k + 4u;
    for (; written < count_ && pos + size <= payload; ++written, pos += size) {
      const std::uint8_t* slot = At(written);
      std::memcpy(bytes + pos, slot, k + 4);
      if (IsInternal() && !params_.NoCounts) std::memcpy(bytes + pos + k + 4, slot + k + 4, 4);
    }
  } else {
    const bool leading = params_.Compression != KeyCompression::Trailing;
    const bool trailing = params_.Compression != KeyCompression::Leading;
    for (; written < count_; ++written) {
      const std::uint8_t* slot = At(written);
      // These are the counts kept current by Repack and RecountPacked.
      TEntryCounts counts{slot[k + 8], slot[k + 9]};
      std::uint32_t size = PackedEntrySize(counts, params_);
      if (pos + size > payload) break;  // only a page left mid-split gets here
      std::uint32_t n = counts.Leading;
      std::uint32_t t = counts.Trailing;
      if (leading) bytes[pos++] = static_cast<std::uint8_t>(n);
      if (trailing) bytes[pos++] = static_cast<std::uint8_t>(t);
      std::uint32_t kept = k - n - t;
      if (!params_.Unique && t > 0) {
        std::memcpy(bytes + pos, slot + n, kept - 4);
        std::memcpy(bytes + pos + kept - 4, slot + k - 4, 4);
      } else {
        std::memcpy(bytes + pos, slot + n, kept);
      }
      pos += kept;
      std::memcpy(bytes + pos, slot + k, 4);
      pos += 4;
    }
  }
  // The header records only the entries written and their packed size, while the in-memory count
  // and total are restored afterwards, so a page caught mid-split keeps every entry until they are
  // moved out.
  std::uint32_t count = count_;
  count_ = written;
  std::uint32_t packed = packed_;
  packed_ = pos;
  WriteHeader();
  count_ = count;
  packed_ = packed;
  // A raw-only page written later keeps this size in its header.
  stored_packed_ = static_cast<std::uint16_t>(Compressed() ? pos : 0);
}

void TPage::SetType(PageType type) {
  // Leaves and internal pages store entries of different sizes.
  if (in_place_) UnpackInPlaceEntries();
  type_ = type;
  Dirty = true;
  if (slot_ >= 0) RecountPacked();
}

// On a decoded tree page `count` is ignored and every entry is dropped.
void TPage::SetEntryCount(std::uint16_t count) {
  if (slot_ >= 0 && type_ != PageType::Data) {
    // A tree page can only be emptied this way (when it is released).
    in_place_ = false;
    entries_.clear();
    count_ = 0;
    packed_ = 0;
  } else {
    count_ = count;
  }
  Dirty = true;
}

void TPage::SetPrior(std::int32_t page) {
  prior_ = page;
  Dirty = true;
}

void TPage::SetNext(std::int32_t page) {
  next_ = page;
  Dirty = true;
}

std::int32_t TPage::RefAt(std::uint32_t i) const { return le::I32(At(i) + params_.KeyLength); }
std::int32_t TPage::CountAt(std::uint32_t i) const {
  return HoldsCounts() ? le::I32(At(i) + params_.KeyLength + 4) : 0;
}

// Sum of the subtree counts of the first `end` entries, taken in 64 bits; with counts 3, 5 and 2,
// an `end` of 2 gives 8. `end` is held to the entries present, and a page without counts gives 0.
std::int64_t TPage::CountsBefore(std::uint32_t end) const {
  if (!HoldsCounts()) return 0;
  // Entries read in place lie at their stored size apart, not at the decoded stride.
  const std::size_t stride = in_place_ ? stored_size_ : Stride();
  const std::size_t held = in_place_ ? count_ : entries_.size() / stride;
  end = static_cast<std::uint32_t>(std::min<std::size_t>({end, count_, held}));
  if (end == 0) return 0;
  const std::uint8_t* count = At(0) + params_.KeyLength + 4;
  std::int64_t sum = 0;
  for (std::uint32_t i = 0; i < end; ++i, count += stride) sum += le::I32(count);
  return sum;
}

TEntryCounts TPage::PackAt(std::uint32_t i) const {
  // Only compressed leaves, never read in place, have counts.
  if (in_place_) return {};
  const std::uint8_t* slot = At(i);
  return {slot[params_.KeyLength + 8], slot[params_.KeyLength + 9]};
}

void TPage::SetRefAt(std::uint32_t i, std::int32_t ref) {
  le::PutI32(At(i) + params_.KeyLength, ref);
  Dirty = true;
}

void TPage::SetCountAt(std::uint32_t i, std::int32_t count) {
  le::PutI32(At(i) + params_.KeyLength + 4, count);
  Dirty = true;
}

void TPage::SetKeyAt(std::uint32_t i, const std::uint8_t* key) {
  // memmove, because `key` may lie inside the page's own entries.
  std::memmove(At(i), key, params_.KeyLength);
  Repack(i);
  // The next entry's leading count depends on this key.
  if (i + 1 < count_) Repack(i + 1);
  Dirty = true;
}

// Recomputes the counts of one slot against its predecessor and moves packed_ by the difference in
// size.
void TPage::Repack(std::uint32_t i) {
  if (!Compressed()) return;
  std::uint8_t* slot = At(i);
  const std::uint32_t k = params_.KeyLength;
  std::uint32_t old_size = PackedEntrySize({slot[k + 8], slot[k + 9]}, params_);
  TEntryCounts counts = PackCounts(slot, i == 0 ? nullptr : At(i - 1), params_);
  slot[k + 8] = counts.Leading;
  slot[k + 9] = counts.Trailing;
  packed_ = packed_ - old_size + PackedEntrySize(counts, params_);
}

// Recomputes every slot's counts from the first and rebuilds packed_ from zero.
void TPage::RecountPacked() {
  packed_ = 0;
  if (!Compressed()) return;
  const std::uint32_t k = params_.KeyLength;
  for (std::uint32_t i = 0; i < count_; ++i) {
    std::uint8_t* slot = At(i);
    TEntryCounts counts = PackCounts(slot, i == 0 ? nullptr : At(i - 1), params_);
    slot[k + 8] = counts.Leading;
    slot[k + 9] = counts.Trailing;
    packed_ += PackedEntrySize(counts, params_);
  }
}

// Inserts a slot at `i`, shifting later slots up; the new slot and the one after it get fresh
// counts, since both now have a different predecessor.
void TPage::InsertEntry(std::uint32_t i, const std::uint8_t* key, std::int32_t ref, std::int32_t count) {
  if (in_place_) UnpackInPlaceEntries();
  const std::size_t stride = Stride();
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(i * stride), stride, 0);
  ++count_;
  std::uint8_t* slot = At(i);
  std::memcpy(slot, key, params_.KeyLength);
  le::PutI32(slot + params_.KeyLength, ref);
  le::PutI32(slot + params_.KeyLength + 4, count);
  if (Compressed()) {
    // A zeroed slot stands for "nothing packed yet": make the running total
    // account for it before Repack replaces it with the real size.
    packed_ += PackedEntrySize({}, params_);
    Repack(i);
    if (i + 1 < count_) Repack(i + 1);
  }
  Dirty = true;
}

// The slot now at `i` has a new predecessor, or none when `i` is 0, so its counts are redone.
void TPage::RemoveEntry(std::uint32_t i) {
  if (in_place_) UnpackInPlaceEntries();
  if (Compressed()) packed_ -= PackedEntrySize(PackAt(i), params_);
  const std::size_t stride = Stride();
  auto first = entries_.begin() + static_cast<std::ptrdiff_t>(i * stride);
  entries_.erase(first, first + static_cast<std::ptrdiff_t>(stride));
  --count_;
  if (i < count_) Repack(i);
  Dirty = true;
}

// Moves entries `from` onward to the front of `other`; both pages need the same key parameters,
// since slots move as raw stride-sized bytes.
void TPage::MoveTailTo(TPage& other, std::uint32_t from) {
  if (in_place_) UnpackInPlaceEntries();
  if (other.in_place_) other.UnpackInPlaceEntries();
  const std::size_t stride = Stride();
  auto first = entries_.begin() + static_cast<std::ptrdiff_t>(from * stride);
  other.entries_.insert(other.entries_.begin(), first, entries_.end());
  other.count_ += count_ - from;
  entries_.erase(first, entries_.end());
  count_ = from;
  // The first entry of `other` and the neighbours at both cut points change, so both totals are
  // rebuilt.
  RecountPacked();
  other.RecountPacked();
  Dirty = other.Dirty = true;
}

// Moves the first `count` entries to the end of `other`, then rebuilds both packed totals for the
// same reason as MoveTailTo.
void TPage::MoveHeadTo(TPage& other, std::uint32_t count) {
  if (in_place_) UnpackInPlaceEntries();
  if (other.in_place_) other.UnpackInPlaceEntries();
  const std::size_t stride = Stride();
  auto last = entries_.begin() + static_cast<std::ptrdiff_t>(count * stride);
  other.entries_.insert(other.entries_.end(), entries_.begin(), last);
  other.count_ += count;
  entries_.erase(entries_.begin(), last);
  count_ -= count;
  RecountPacked();
  other.RecountPacked();
  Dirty = other.Dirty = true;
}

// Payload the entries take when stored: fixed-size entries times the count, or the running packed
// size of a compressed leaf.
std::uint32_t TPage::PackedBytes() const {
  const std::uint32_t k = params_.KeyLength;
  if (IsInternal()) return count_ * (k + (params_.NoCounts ? 4u : 8u));
  if (params_.Compression == KeyCompression::None) return count_ * (k + 4u);
  return packed_;
}

std::uint32_t TPage::Capacity() const {
  if (IsInternal()) return InternalCapacity(PageSize(), params_.KeyLength, !params_.NoCounts);
  if (params_.Compression == KeyCompression::None) return LeafCapacity(PageSize(), params_.KeyLength);
  return Payload() / 6;  // the smallest a packed entry can be
}

// A compressed leaf overflows by bytes, any other page by its entry count.
bool TPage::Overflows() const {
  if (Compressed()) return packed_ > Payload();
  return count_ > Capacity();
}

// Entries under this page: its own entry count for a leaf, the sum of its children's counts for an
// internal page (0 if it keeps no counts).
std::int64_t TPage::Total() const {
  if (!IsInternal()) return count_;
  return CountsBefore(count_);
}

}  // namespace koralt
