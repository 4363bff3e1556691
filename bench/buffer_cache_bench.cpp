// Buffer cache throughput: the hit path (units already cached) and the
// read-ahead path (a forward scan that brings runs of units in one read).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "platform/error_codes.h"
#include "storage/files/buffered_file.h"
#include "storage/data_engine.h"

namespace {

using namespace koralt;

// A buffered file of fixed-size units that start at byte 512. count_ holds the number of units;
// Fill sets it and CountNewUnit raises it.
class RecordFile : public TBufferedFile {
public:
  RecordFile(TDataEngine& engine, const std::string& name, std::uint32_t unit, std::uint32_t read_ahead)
      : TBufferedFile(engine, false, name, "bench", nullptr), unit_(unit), read_ahead_(read_ahead) {}
  ~RecordFile() override { Close(); }

  [[noreturn]] void RaiseCorruption() const override { RaiseTableError(KORALT_FILECORRUPT, TableName()); }
  void CountNewUnit() override { ++count_; }
  // As a data file: the engine's default 32 KiB of records, at most 8192.
  std::uint32_t MaxBuffers() const override { return std::max<std::uint32_t>(1, std::min<std::uint32_t>(32768 / unit_, 8192)); }
  // With 64-byte units, MaxBuffers is min(32768/64, 8192) = 512, so this limit is 256. Arg(256) is
  // therefore the largest read-ahead that takes full effect.
  std::uint32_t ReadAheadLimit() const override { return std::max<std::uint32_t>(1, MaxBuffers() / 2); }
  std::uint32_t UnitSize() const override { return unit_; }
  std::uint32_t Granularity() const override { return 64; }
  std::uint64_t FirstUnitPosition() const override { return 512; }
  std::uint32_t UnitCount() const override { return count_; }
  std::uint32_t PoolCapacity() const override { return 64; }
  std::uint32_t ProbeDepth() const override { return 4; }
  std::uint32_t ListGrowth() const override { return 64; }
  // Returns the configured read-ahead clipped to the limit, whatever the cursor or direction.
  std::uint32_t ReadAheadCount(TCacheCursor*, std::uint32_t, ReadDirection) override {
    return std::min(read_ahead_, ReadAheadLimit());
  }

  // Writes all units, filled with 0x5A, in one write at the first unit position, then sets the
  // count so UnitCount covers them.
  void Fill(std::uint32_t count) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(unit_) * count, 0x5A);
    Write(FirstUnitPosition(), bytes.data(), bytes.size());
    count_ = count;
  }

private:
  std::uint32_t unit_;
  std::uint32_t read_ahead_;
  std::uint32_t count_ = 0;
};

// The members are built in declaration order (engine, path, file), which the file's constructor
// needs because it uses the other two.
struct Fixture {
  explicit Fixture(std::uint32_t unit, std::uint32_t read_ahead, std::uint32_t units)
      : path(std::filesystem::temp_directory_path() /
             ("koralt-bench-" + std::to_string(::getpid()) + ".dat")),
        file(engine, path.string(), unit, read_ahead) {
    file.Create();
    file.Fill(units);
    // The statistics are reset so the writes from the fill do not count in ReadCalls.
    file.ResetStatistics();
  }
  ~Fixture() {
    file.Close();
    std::filesystem::remove(path);
  }
  TDataEngine engine;
  std::filesystem::path path;
  RecordFile file;
};

// Units that are all cached, visited in random order: probe plus binary search.
void BM_CacheHit(benchmark::State& state) {
  const std::uint32_t unit = static_cast<std::uint32_t>(state.range(0));
  // 64-byte units give 512 cached units; 512-byte units give 32768/512 = 64.
  Fixture f(unit, 1, 4096);
  const std::uint32_t cached = f.file.MaxBuffers();
  // The warm-up touches units 1 to cached, since unit numbers start at 1.
  for (std::uint32_t n = 1; n <= cached; ++n) f.file.ReleaseBuffer(f.file.GetBuffer(nullptr, n, false));
  std::mt19937 rng(42);
  std::vector<std::uint32_t> order(4096);
  // The random order picks only among the warmed units, so the timed lookups stay within what the
  // warm-up loaded.
  for (auto& n : order) n = 1 + rng() % cached;
  std::size_t i = 0;
  for (auto _ : state) {
    // i & 4095 wraps over the 4,096 entries without a modulo.
    TBuffer* b = f.file.GetBuffer(nullptr, order[i++ & 4095], false);
    benchmark::DoNotOptimize(b->Data()[0]);
    f.file.ReleaseBuffer(b);
  }
  state.counters["cached"] = cached;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHit)->Arg(64)->Arg(512);

// A full forward scan of 20,000 records from a cold cache.
void BM_ReadAheadScan(benchmark::State& state) {
  const std::uint32_t read_ahead = static_cast<std::uint32_t>(state.range(0));
  constexpr std::uint32_t kUnits = 20000;
  Fixture f(64, read_ahead, kUnits);
  for (auto _ : state) {
    // The buffers are dropped before each scan so every scan starts cold.
    f.file.DropBuffers();
    for (std::uint32_t n = 1; n <= kUnits; ++n) {
      TBuffer* b = f.file.GetBuffer(nullptr, n, true);
      benchmark::DoNotOptimize(b->Data()[0]);
      f.file.ReleaseBuffer(b);
    }
  }
  // This is the reads per scan. With a read-ahead of 32 over 20,000 units, at least 625 reads are
  // needed.
  state.counters["read_calls_per_scan"] =
      static_cast<double>(f.file.Statistics().ReadCalls) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kUnits);
}
BENCHMARK(BM_ReadAheadScan)->Arg(1)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
