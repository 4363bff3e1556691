#pragma once

// The cached units of a file by number, for finding one: a hash table with
// open addressing. A lookup costs a probe or two in one array, and a cache
// replacing a unit for every one it reads (point lookups over a table
// larger than the cache) moves a unit to its new number without any
// rebalancing of an ordered structure.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace koralt {

class TBuffer;

class TUnitIndex {
public:
  TBuffer* Find(std::uint32_t number) const {
    if (number == 0 || slots_.empty()) return nullptr;
    for (std::size_t i = Home(number);; i = (i + 1) & mask_) {
      const TSlot& slot = slots_[i];
      if (slot.Number == number) return slot.Buffer;
      if (slot.Number == 0) return nullptr;
    }
  }

  // Adds the unit or replaces its buffer.
  void Set(std::uint32_t number, TBuffer* buffer) { Exchange(number, buffer); }

  // Set, in the same probe telling the buffer the unit had (null for none).
  TBuffer* Exchange(std::uint32_t number, TBuffer* buffer) {
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    for (std::size_t i = Home(number);; i = (i + 1) & mask_) {
      TSlot& slot = slots_[i];
      if (slot.Number == number) {
        TBuffer* old = slot.Buffer;
        slot.Buffer = buffer;
        return old;
      }
      if (slot.Number == 0) {
        slot = {number, buffer};
        ++count_;
        return nullptr;
      }
    }
  }

  // Takes the unit out; the units after it in its run move back, so that
  // no lookup ever stops short of one (no tombstones).
  void Erase(std::uint32_t number) {
    if (number == 0 || slots_.empty()) return;
    std::size_t i = Home(number);
    while (slots_[i].Number != number) {
      if (slots_[i].Number == 0) return;
      i = (i + 1) & mask_;
    }
    for (std::size_t j = (i + 1) & mask_; slots_[j].Number != 0; j = (j + 1) & mask_) {
      const std::size_t home = Home(slots_[j].Number);
      // Slot j may move to the hole at i when its home does not lie in
      // (i, j] going round the table.
      const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = {};
    --count_;
  }

  // Empties the index; `release` gives its memory back as well (after a
  // transaction grew the cache far past its size).
  void Clear(bool release) {
    if (release) {
      slots_ = {};
      mask_ = 0;
      shift_ = 32;
    } else if (count_ != 0) {
      std::fill(slots_.begin(), slots_.end(), TSlot{});
    }
    count_ = 0;
  }

  std::size_t Count() const { return count_; }

private:
  struct TSlot {
    std::uint32_t Number = 0;  // 0: free (unit numbers start at 1)
    TBuffer* Buffer = nullptr;
  };

  std::size_t Home(std::uint32_t number) const {
    // Eight neighbouring units share a home run of slots, and the runs are
    // spread by Fibonacci hashing. A file mostly caches runs of neighbours
    // (appends, read-ahead, a leaf's records): filling or walking a large
    // cache then touches a new line of memory every eight units, not at
    // every unit, while no long run of units forms one long cluster that a
    // miss would have to probe to its end.
    const std::uint32_t group = (number >> 3) * 2654435769U;
    return ((static_cast<std::size_t>(group >> shift_) << 3) | (number & 7U)) & mask_;
  }

  void Grow() {
    std::vector<TSlot> old = std::move(slots_);
    const std::size_t size = old.empty() ? 16 : old.size() * 2;
    slots_.assign(size, TSlot{});
    mask_ = size - 1;
    shift_ = 32;
    // The group hash gives the bits above the low three.
    for (std::size_t s = size >> 3; s > 1; s >>= 1) --shift_;
    count_ = 0;
    for (const TSlot& slot : old) {
      if (slot.Number != 0) Set(slot.Number, slot.Buffer);
    }
  }

  std::vector<TSlot> slots_;
  std::size_t mask_ = 0;
  int shift_ = 32;
  std::size_t count_ = 0;
};

}  // namespace koralt
