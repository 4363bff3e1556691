/*
 * Keeps one bit per record in 32-bit words, record n at bit (n - 1) % 32 of word (n - 1) / 32, and
 * a pool that hands such bitmaps out and takes them back under a mutex. SetCount sizes the words,
 * and every operation that could set a bit past Count ends with ClearTail. That keeps the last
 * word's unused high bits zero, so CountSet, FindNext and FindPrior can count whole words with
 * popcount. Pooled bitmaps come back cleared but keep the count and capacity they had when
 * released.
 */
#include "storage/records_bitmap.h"

#include <algorithm>
#include <bit>

namespace koralt {
namespace {

// Capacity is reserved in multiples of 128 words. A count of 5,000 needs 157 words and reserves
// 256 (1,024 bytes), so a bitmap grown record by record reallocates rarely.
constexpr std::size_t kGrowthWords = 512 / 4;  // memory grows in 512-byte steps

}  // namespace

void TRecordsBitmap::SetCount(std::uint32_t count) {
  if (count == count_) return;
  std::size_t words = (static_cast<std::size_t>(count) + 31) / 32;
  if (words > words_.capacity()) {
    words_.reserve((words + kGrowthWords - 1) / kGrowthWords * kGrowthWords);
  }
  words_.resize(words, 0);
  count_ = count;
  ClearTail();
}

void TRecordsBitmap::ClearTail() {
  // Only count_ % 32 bits of the last word are live. With 40 records the tail is 8 and the mask
  // 0xFF keeps bits 0-7; a count that fills the last word exactly needs no mask.
  if (std::uint32_t tail = count_ % 32; tail != 0 && !words_.empty()) {
    words_.back() &= (std::uint32_t{1} << tail) - 1;
  }
}

void TRecordsBitmap::Include(std::uint32_t record) {
  if (record == 0 || record > count_) return;
  words_[(record - 1) / 32] |= std::uint32_t{1} << ((record - 1) % 32);
}

void TRecordsBitmap::Exclude(std::uint32_t record) {
  if (record == 0 || record > count_) return;
  words_[(record - 1) / 32] &= ~(std::uint32_t{1} << ((record - 1) % 32));
}

std::uint32_t TRecordsBitmap::CountSet() const {
  std::uint32_t total = 0;
  for (std::uint32_t word : words_) total += static_cast<std::uint32_t>(std::popcount(word));
  return total;
}

bool TRecordsBitmap::FindNext(std::uint32_t from, std::uint32_t k, std::uint32_t& record) const {
  if (k == 0 || from >= count_) return false;
  std::uint32_t bit = from;  // 0-based index of record from + 1
  while (bit < count_) {
    // The word is shifted so that its bit 0 is record bit + 1. A word with fewer set bits than
    // still needed is counted off whole, and the walk jumps to the next word boundary. The word is
    // walked bit by bit only once the k-th set bit lies in it, so the inner loop always ends. E.g.
    // from = 0, k = 3 and first word 0b1011: ones = 3, the walk meets bits 0, 1 and 3 and returns
    // record 4.
    std::uint32_t word = words_[bit / 32] >> (bit % 32);
    if (word == 0) {
      bit = (bit / 32 + 1) * 32;
      continue;
    }
    std::uint32_t ones = static_cast<std::uint32_t>(std::popcount(word));
    if (ones < k) {
      k -= ones;
      bit = (bit / 32 + 1) * 32;
      continue;
    }
    for (;; ++bit, word >>= 1) {
      if ((word & 1u) != 0 && --k == 0) {
        record = bit + 1;
        return true;
      }
    }
  }
  return false;
}

bool TRecordsBitmap::FindPrior(std::uint32_t from, std::uint32_t k, std::uint32_t& record,
                               std::uint32_t& passed) const {
  passed = 0;
  if (k == 0 || from <= 1 || count_ == 0) return false;
  // Index of the last bit to look at: record from - 1, capped at Count.
  std::int64_t bit = static_cast<std::int64_t>(std::min(from - 1, count_)) - 1;
  while (bit >= 0) {
    // Shifting left puts index bit at bit 31 and drops the bits of later records; e.g. from = 5
    // gives bit 3 and shift 28. Whole words are counted off as in FindNext while adding to passed.
    // bit / 32 * 32 - 1 moves to the last bit of the previous word, or to -1 past word 0, which
    // ends the loop.
    std::uint32_t shift = 31 - static_cast<std::uint32_t>(bit % 32);
    std::uint32_t word = words_[static_cast<std::size_t>(bit / 32)] << shift;
    if (word == 0) {
      bit = bit / 32 * 32 - 1;
      continue;
    }
    std::uint32_t ones = static_cast<std::uint32_t>(std::popcount(word));
    if (ones < k) {
      k -= ones;
      passed += ones;
      bit = bit / 32 * 32 - 1;
      continue;
    }
    for (;; --bit, word <<= 1) {
      if ((word & 0x80000000u) != 0) {
        ++passed;
        if (--k == 0) {
          record = static_cast<std::uint32_t>(bit) + 1;
          return true;
        }
      }
    }
  }
  return false;
}

void TRecordsBitmap::AndWith(const TRecordsBitmap& other) {
  for (std::size_t i = 0; i < words_.size(); ++i) {
    words_[i] &= i < other.words_.size() ? other.words_[i] : 0u;
  }
  ClearTail();
}

void TRecordsBitmap::AndNotWith(const TRecordsBitmap& other) {
  std::size_t n = std::min(words_.size(), other.words_.size());
  for (std::size_t i = 0; i < n; ++i) words_[i] &= ~other.words_[i];
}

void TRecordsBitmap::OrWith(const TRecordsBitmap& other) {
  std::size_t n = std::min(words_.size(), other.words_.size());
  for (std::size_t i = 0; i < n; ++i) words_[i] |= other.words_[i];
  ClearTail();
}

void TRecordsBitmap::Invert() {
  for (auto& word : words_) word = ~word;
  ClearTail();
}

void TRecordsBitmap::ClearAll() { std::fill(words_.begin(), words_.end(), 0u); }

void TRecordsBitmap::SetAll() {
  std::fill(words_.begin(), words_.end(), ~0u);
  ClearTail();
}

void TRecordsBitmap::CopyFrom(const TRecordsBitmap& other) {
  SetCount(other.count_);
  std::copy(other.words_.begin(), other.words_.end(), words_.begin());
}

void TRecordsBitmap::Release() {
  words_.clear();
  words_.shrink_to_fit();
  count_ = 0;
}

std::unique_ptr<TRecordsBitmap> TRecordsBitmapStack::Acquire() {
  std::unique_ptr<TRecordsBitmap> bitmap;
  {
    std::lock_guard guard(lock_);
    if (!spare_.empty()) {
      bitmap = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (!bitmap) return std::make_unique<TRecordsBitmap>();
  bitmap->ClearAll();
  return bitmap;
}

void TRecordsBitmapStack::Release(std::unique_ptr<TRecordsBitmap> bitmap) {
  if (!bitmap) return;
  std::lock_guard guard(lock_);
  if (spare_.size() < kCapacity) spare_.push_back(std::move(bitmap));
}

std::size_t TRecordsBitmapStack::SpareCount() const {
  std::lock_guard guard(lock_);
  return spare_.size();
}

}  // namespace koralt
