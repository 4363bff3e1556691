/*
 * Supplies a fake cache owner whose answers are public fields that each test sets, and a concrete
 * buffered file of 16-byte units numbered from 1, so the cache can be driven without a real table.
 * Tests call Create, then FillOnDisk, which writes units straight to the file, bypassing the
 * cache, and sets the unit count. OnDisk reads the file itself, so a test can compare what the
 * cache holds with what has really been written. The unit count lives in `count_`: CountNewUnit
 * raises it when the cache adds a unit past the end, and SetUnitCount overrides it to fake a
 * header that disagrees with the file's real length.
 */
#pragma once

// A minimal buffered file of 16-byte units starting at offset 0, and a fake
// table around it, for exercising the cache on its own.

#include <cstring>

#include "platform/error_codes.h"
#include "storage/files/buffered_file.h"
#include "storage/data_engine.h"

namespace koralt::testing {

class FakeOwner : public TCacheOwner {
public:
  bool InTransaction() const override { return in_transaction; }
  bool OpenedExclusive() const override { return exclusive; }
  bool Changed() const override { return changed; }
  void MarkChanged() override { changed = true; }
  bool StrictChangeDetection() const override { return strict; }
  bool ForceBufferFlush() const override { return false; }
  // Counts every call, so tests can see whether the owner was asked before a read; returning true
  // makes GetBuffer give nullptr and ReadUnitRun and LoadUnits return false instead of reading.
  bool PrepareRead(TCacheCursor*) override {
    ++prepare_calls;
    return restart_next_read;
  }

  bool in_transaction = false;
  bool exclusive = false;
  bool changed = false;
  bool strict = false;
  bool restart_next_read = false;
  int prepare_calls = 0;
};

class UnitFile : public TBufferedFile {
public:
  static constexpr std::uint32_t kUnit = 16;

  UnitFile(TDataEngine& engine, const std::string& name, TCacheOwner* owner, std::uint32_t max_buffers)
      : TBufferedFile(engine, false, name, "units", owner), max_buffers_(max_buffers) {}
  ~UnitFile() override { Close(); }

  [[noreturn]] void RaiseCorruption() const override { RaiseTableError(KORALT_FILECORRUPT, TableName()); }
  void CountNewUnit() override { ++count_; }
  std::uint32_t MaxBuffers() const override { return max_buffers_; }
  // Half the cache, but never 0: 16 buffers allow 8 units, and 2 or 3 buffers allow 1.
  std::uint32_t ReadAheadLimit() const override { return std::max<std::uint32_t>(1, max_buffers_ / 2); }
  std::uint32_t UnitSize() const override { return kUnit; }
  std::uint32_t Granularity() const override { return 64; }
  std::uint64_t FirstUnitPosition() const override { return 0; }
  std::uint32_t UnitCount() const override { return count_; }
  std::uint32_t PoolCapacity() const override { return 4; }
  std::uint32_t ProbeDepth() const override { return 2; }
  std::uint32_t ListGrowth() const override { return 4; }
  // The test's `read_ahead` wish, capped by the limit: 6 with 16 buffers stays 6, and 8 with 4
  // buffers becomes 2.
  std::uint32_t ReadAheadCount(TCacheCursor*, std::uint32_t, ReadDirection) override {
    return std::min(read_ahead, ReadAheadLimit());
  }

  void SetUnitCount(std::uint32_t count) { count_ = count; }

  // Writes `count` units straight to the file, unit n filled with byte n.
  void FillOnDisk(std::uint32_t count) {
    for (std::uint32_t n = 1; n <= count; ++n) {
      std::uint8_t bytes[kUnit];
      // memset keeps only the low byte of n, so unit 256 would hold 0 like an unwritten unit.
      std::memset(bytes, static_cast<int>(n), kUnit);
      Write(UnitPosition(n), bytes, kUnit);
    }
    count_ = count;
  }

  std::uint8_t OnDisk(std::uint32_t n) {
    std::uint8_t b = 0;
    // Only the first byte is read, because every unit here is filled with one repeated value.
    Read(UnitPosition(n), &b, 1, false);
    return b;
  }

  std::uint32_t read_ahead = 1;

private:
  std::uint32_t max_buffers_;
  std::uint32_t count_ = 0;
};

}  // namespace koralt::testing
