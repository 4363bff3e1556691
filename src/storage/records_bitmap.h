#pragma once

// One bit per physical record (record n is bit n - 1). Used for filters, SQL
// source sets and lock bookkeeping; the engine pools them because filters
// create and drop them all the time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace koralt {

class TRecordsBitmap {
public:
  // Resizes to cover `count` records. Growing adds clear bits; shrinking
  // clears the bits that fall outside so they cannot reappear later.
  void SetCount(std::uint32_t count);
  std::uint32_t Count() const { return count_; }
  std::uint32_t AllocatedBytes() const { return static_cast<std::uint32_t>(words_.capacity() * 4); }

  // Records outside 1..Count test false and are ignored by Include/Exclude.
  // Inline: a walk of an index tests one bit for every entry it passes.
  bool Test(std::uint32_t record) const {
    if (record == 0 || record > count_) return false;
    return (words_[(record - 1) / 32] >> ((record - 1) % 32)) & 1u;
  }
  void Include(std::uint32_t record);
  void Exclude(std::uint32_t record);

  std::uint32_t CountSet() const;

  // The k-th (k >= 1) set record after `from` (0 = before the first record).
  bool FindNext(std::uint32_t from, std::uint32_t k, std::uint32_t& record) const;
  // The k-th set record before `from` (Count + 1 = after the last); `passed`
  // tells how many set records were passed, also when fewer than k exist.
  bool FindPrior(std::uint32_t from, std::uint32_t k, std::uint32_t& record,
                 std::uint32_t& passed) const;

  // Bitwise combination with a bitmap of the same count (a shorter one
  // counts as clear beyond its end).
  void AndWith(const TRecordsBitmap& other);
  void OrWith(const TRecordsBitmap& other);
  // Clears the bits set in `other` (this AND NOT other).
  void AndNotWith(const TRecordsBitmap& other);
  void Invert();
  void ClearAll();
  void SetAll();
  void CopyFrom(const TRecordsBitmap& other);

  // Frees the memory; the bitmap then covers no record.
  void Release();

private:
  std::uint32_t WordCount() const { return (count_ + 31) / 32; }
  void ClearTail();

  std::vector<std::uint32_t> words_;
  std::uint32_t count_ = 0;
};

// The engine's pool of spare bitmaps.
class TRecordsBitmapStack {
public:
  static constexpr std::size_t kCapacity = 64;

  // A cleared bitmap, from the pool when one is spare.
  std::unique_ptr<TRecordsBitmap> Acquire();
  // Keeps the bitmap for reuse, or frees it when the pool is full.
  void Release(std::unique_ptr<TRecordsBitmap> bitmap);
  std::size_t SpareCount() const;

private:
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<TRecordsBitmap>> spare_;
};

}  // namespace koralt
