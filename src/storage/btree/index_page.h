#pragma once

// One page of an index file. On disk a page is a 13-byte header followed by
// entries packed one after another; in memory the entries of a tree page
// are unpacked into fixed slots so that the tree code can address, insert
// and remove them directly. Leaf entries may be packed by dropping the
// leading bytes shared with the previous key, the trailing zero bytes, or
// both; the page keeps the packed size current as entries change so that
// overflow is known without packing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/files/buffer.h"

namespace koralt {

inline constexpr std::size_t kPageHeaderSize = 13;
inline constexpr std::size_t kMaxLevelCount = 64;  // deepest tree a walk accepts

enum class PageType : std::uint8_t {
  InternalRoot = 0,
  Internal = 1,
  Leaf = 2,
  LeafRoot = 3,  // the only page of a one-page index
  Data = 4,      // raw bytes: the text-index parameters
};

enum class KeyCompression : std::uint8_t { None = 0, Leading = 1, Trailing = 2, Both = 3 };

// What a page needs of its index to unpack and pack its entries.
struct TPageKeyParams {
  std::uint16_t KeyLength = 0;
  bool Unique = false;
  bool NoCounts = false;
  KeyCompression Compression = KeyCompression::None;
};

// Leaves values it makes room for uninitialised (resize): a page that
// unpacks its entries writes every byte of them, so that zeroing them first
// is wasted on every page read. Explicit values (assign, insert) are kept.
template <typename T>
struct TDefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = TDefaultInitAllocator<U>;
  };
  TDefaultInitAllocator() noexcept = default;
  template <typename U>
  TDefaultInitAllocator(const TDefaultInitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Entries that fit a page of `page_size` bytes.
std::uint32_t InternalCapacity(std::uint32_t page_size, std::uint32_t key_length, bool with_counts);
std::uint32_t LeafCapacity(std::uint32_t page_size, std::uint32_t key_length);  // uncompressed

// Leading and trailing counts of one leaf entry of a compressed index.
struct TEntryCounts {
  std::uint8_t Leading = 0;
  std::uint8_t Trailing = 0;
};

// The counts of `key` behind `previous` (null for the first entry of a page).
TEntryCounts PackCounts(const std::uint8_t* key, const std::uint8_t* previous, const TPageKeyParams& params);
// Packed size of an entry with those counts.
std::uint32_t PackedEntrySize(const TEntryCounts& counts, const TPageKeyParams& params);

class TPage : public TBuffer {
public:
  static constexpr int kNoSlot = -1;   // cleared for no index (free or data page)
  static constexpr int kRawOnly = -2;  // loaded, entries not unpacked yet

  explicit TPage(TBufferedFile& file);

  // ----- buffer slots -----
  void SetNumber(std::uint32_t number) override;
  void CopyFrom(const TBuffer& other) override;
  // Cleared for no index.
  void Clear() override;
  // Deciphers, takes the header; entries are unpacked by Prepare once the
  // index they belong to is known.
  void Load(const std::uint8_t* raw) override;
  // Packs the entries (or takes the data bytes) and enciphers.
  void Store(std::uint8_t* raw) override;

  // Clears the page for the index of `slot` with its key parameters.
  // `fresh`: the page is a new unit of the file, whose bytes the cache
  // has just cleared, so they are not cleared a second time.
  void ClearFor(int slot, const TPageKeyParams& params, bool fresh = false);
  // Unpacks the entries for the index of `slot` unless that is done; a page
  // whose entries do not fit its size or its index raises KORALT_INDEXCORRUPT.
  void Prepare(int slot, const TPageKeyParams& params);
  int Slot() const { return slot_; }
  const TPageKeyParams& KeyParams() const { return params_; }

  // ----- header -----
  PageType Type() const { return type_; }
  std::uint8_t RawType() const { return static_cast<std::uint8_t>(type_); }
  void SetType(PageType type);
  std::uint32_t EntryCount() const { return count_; }
  void SetEntryCount(std::uint16_t count);  // free and data pages only
  std::int32_t Prior() const { return prior_; }
  std::int32_t Next() const { return next_; }
  void SetPrior(std::int32_t page);
  void SetNext(std::int32_t page);
  bool IsLeaf() const { return type_ == PageType::Leaf || type_ == PageType::LeafRoot; }
  bool IsInternal() const { return type_ == PageType::Internal || type_ == PageType::InternalRoot; }
  bool IsRoot() const { return type_ == PageType::InternalRoot || type_ == PageType::LeafRoot; }
  std::uint32_t PageSize() const;
  std::uint32_t Payload() const { return PageSize() - kPageHeaderSize; }

  // ----- entries of a tree page -----
  const std::uint8_t* KeyAt(std::uint32_t i) const { return At(i); }
  std::span<const std::uint8_t> KeySpan(std::uint32_t i) const { return {At(i), params_.KeyLength}; }
  // Child page (internal) or physical record number (leaf).
  std::int32_t RefAt(std::uint32_t i) const;
  // Entries in the child's subtree (internal pages with counts).
  std::int32_t CountAt(std::uint32_t i) const;
  // Sum of the subtree counts of entries [0, end): one pass over the slots
  // (a search adds up those before the child it enters on every level).
  std::int64_t CountsBefore(std::uint32_t end) const;
  TEntryCounts PackAt(std::uint32_t i) const;
  void SetRefAt(std::uint32_t i, std::int32_t ref);
  void SetCountAt(std::uint32_t i, std::int32_t count);
  void SetKeyAt(std::uint32_t i, const std::uint8_t* key);
  void InsertEntry(std::uint32_t i, const std::uint8_t* key, std::int32_t ref, std::int32_t count = 0);
  void RemoveEntry(std::uint32_t i);
  // Moves entries [from, EntryCount()) to the front of `other`'s entries.
  void MoveTailTo(TPage& other, std::uint32_t from);
  // Moves entries [0, count) to the end of `other`'s entries.
  void MoveHeadTo(TPage& other, std::uint32_t count);

  // Bytes the entries take packed (leaves of compressed indexes: the
  // running total; otherwise entry count times entry size).
  std::uint32_t PackedBytes() const;
  // Entry capacity for internal pages and uncompressed leaves.
  std::uint32_t Capacity() const;
  bool Compressed() const { return IsLeaf() && params_.Compression != KeyCompression::None; }
  bool Overflows() const;
  // Leaf entries, or the sum of the subtree counts of an internal page.
  std::int64_t Total() const;

  // ----- data pages -----
  std::uint8_t* DataBytes() { return Data() + kPageHeaderSize; }
  const std::uint8_t* DataBytes() const { return Data() + kPageHeaderSize; }
  void MarkDirty() { Dirty = true; }

private:
  std::uint32_t Stride() const { return params_.KeyLength + 10u; }
  // Entries are changed only in the entry list: a page still read in place
  // is unpacked first.
  std::uint8_t* At(std::uint32_t i) {
    if (in_place_) UnpackInPlaceEntries();
    return entries_.data() + static_cast<std::size_t>(i) * Stride();
  }
  const std::uint8_t* At(std::uint32_t i) const {
    if (in_place_) return Data() + kPageHeaderSize + static_cast<std::size_t>(i) * stored_size_;
    return entries_.data() + static_cast<std::size_t>(i) * Stride();
  }
  // Whether entry slots hold a subtree count (read in place, an entry of
  // an internal page without counts or of a leaf ends at its reference).
  bool HoldsCounts() const { return !in_place_ || stored_size_ >= params_.KeyLength + 8u; }
  void UnpackInPlaceEntries();
  // Recomputes the counts of entry i from its predecessor and keeps the
  // packed total in step.
  void Repack(std::uint32_t i);
  void RecountPacked();
  void Unpack();
  void Pack();
  void WriteHeader();
  void ResetFields();
  [[noreturn]] void Corrupt() const;

  PageType type_ = PageType::InternalRoot;
  std::uint32_t count_ = 0;
  std::int32_t prior_ = 0;
  std::int32_t next_ = 0;
  std::uint16_t stored_packed_ = 0;  // header offset 11 as loaded
  std::uint32_t packed_ = 0;         // running total of packed entry bytes
  int slot_ = kNoSlot;
  TPageKeyParams params_{};
  // An uncompressed page that is only searched is read where its entries
  // lie in the page's bytes (stored_size_ apart); entries_ is filled the
  // first time one is changed. A point search thus reads a page from the
  // file and bisects it without copying its entries.
  bool in_place_ = false;
  std::uint32_t stored_size_ = 0;
  std::vector<std::uint8_t, TDefaultInitAllocator<std::uint8_t>> entries_;
};

}  // namespace koralt
