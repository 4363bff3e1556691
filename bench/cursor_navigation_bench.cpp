// Cursor navigation over a table of 1,000,000 records in index order: a
// full forward scan, then SetToRecNo to random positions (one descent
// through the subtree counts, then the record is read).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "storage/btree/btree.h"
#include "storage/data_engine.h"
#include "storage/btree/index_keys.h"
#include "storage/records/record_values.h"

namespace {

using namespace koralt;

// The records are numbered 1 to kRecords; the scan checks this count and SetToRecNo draws
// positions from this range.
constexpr std::uint32_t kRecords = 1'000'000;

// The table is built once per run in a temporary directory.
class BigTable {
public:
  // Builds the table by allocating records and inserting primary-index entries directly, not by
  // appending through a cursor. The records are inserted in ascending number order, one per
  // iteration.
  BigTable()
      : path_(std::filesystem::temp_directory_path() / ("koralt-cursor-bench-" + std::to_string(::getpid()))),
        session_(engine_) {
    std::filesystem::create_directories(path_);
    // KORALT_BENCH_CACHE_KB sets the per-table cache of index pages and of
    // records, without a count limit (default: the engine's own settings).
    if (const char* kb = std::getenv("KORALT_BENCH_CACHE_KB")) {
      engine_.MaxTableIndexBufferSize = std::atoi(kb) * 1024;
      engine_.MaxTableDataBufferSize = std::atoi(kb) * 1024;
      // 1 << 21 is 2,097,152 buffers, so only the byte size limits the caches.
      engine_.MaxTableIndexBufferCount = 1 << 21;
      engine_.MaxTableDataBufferCount = 1 << 21;
    }
    engine_.Activate();
    directory_ = &session_.OpenDataDir("bench", path_.string());
    TTableStructure structure;
    TFieldDescriptor number;
    number.FieldName = "number";
    number.DataType = FieldType::Integer;
    TFieldDescriptor poem;
    poem.FieldName = "poem";
    poem.DataType = FieldType::String;
    poem.Length = 40;
    structure.Fields = {number, poem};
    TDataTable& table = directory_->CreateTable("quatrains", structure);
    TDataFile& data = table.DataFile();
    TBTree primary(table.IndexFile(), kPrimarySlot, 0);
    std::vector<std::uint8_t> image(data.RecordLength(), 0);
    const TFieldDescriptor& number_field = *data.FieldList().FieldByNumber(1);
    const TFieldDescriptor& poem_field = *data.FieldList().FieldByNumber(2);
    for (std::uint32_t i = 1; i <= kRecords; ++i) {
      std::uint8_t bytes[4];
      // The integer is copied in the machine's own byte order.
      std::memcpy(bytes, &i, 4);
      WriteField(number_field, image, bytes, 0);
      WriteFieldText(poem_field, image, "a line of verse " + std::to_string(i), 0);
      // The record id and hash are set in the image before it is copied into the allocated record.
      SetRecordId(image, data.AdvanceRecordId());
      StoreRecordHash(image);
      TRecord* record = data.AllocateRecord(nullptr);
      record->CopyIn(image.data());
      record->SetRecordId(RecordIdOf(image));
      // The index entry points at the physical record number, read before the buffer is released.
      std::int32_t physical = static_cast<std::int32_t>(record->Number);
      data.ReleaseBuffer(record);
      primary.Insert(BuildKey(table.IndexFile().Descriptor(kPrimarySlot), data.FieldList(), 0, image), physical);
      // The table is flushed every 4,096 records, so changed pages are written out in batches
      // during the build.
      if (i % 4096 == 0) table.FlushTable();
    }
    // The table is closed after the build, and the cursor below opens it again by name.
    directory_->CloseTable(table);
    cursor_ = std::make_unique<TDataCursor>(*directory_);
    cursor_->Open("quatrains");
    // As the dataset layer does: let a forward walk fetch runs of records.
    cursor_->SetReadAhead(256);
  }
  ~BigTable() {
    cursor_->Close(true);
    cursor_.reset();
    session_.CloseDataDir(*directory_);
    std::filesystem::remove_all(path_);
  }

  TDataCursor& Cursor() { return *cursor_; }

private:
  std::filesystem::path path_;
  TDataEngine engine_;
  TDataSession session_;
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
};

// Built once, on first use, and shared by both benchmarks.
BigTable& Table() {
  static BigTable table;
  return table;
}

void BM_ForwardScan(benchmark::State& state) {
  TDataCursor& cursor = Table().Cursor();
  std::vector<std::uint8_t> buffer(cursor.RecordSize());
  std::uint64_t visited = 0;
  for (auto _ : state) {
    // Each iteration rewinds and counts records until GetNextRecord returns nonzero; a short count
    // marks the benchmark as failed.
    cursor.SetToBegin();
    std::uint32_t count = 0;
    while (cursor.GetNextRecord(buffer.data()) == 0) ++count;
    if (count != kRecords) state.SkipWithError("scan missed records");
    visited += count;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(visited));
  // kIsRate with kInvert gives time per record; kIs1000 makes the unit prefixes steps of 1000.
  state.counters["us_per_record"] = benchmark::Counter(
      static_cast<double>(visited), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
      benchmark::Counter::kIs1000);
}
BENCHMARK(BM_ForwardScan)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SetToRecNo(benchmark::State& state) {
  TDataCursor& cursor = Table().Cursor();
  // The fixed seed repeats the same positions each run; the range 1 to kRecords is inclusive.
  std::mt19937 rng(1212);
  std::uniform_int_distribution<std::uint32_t> pick(1, kRecords);
  for (auto _ : state) {
    std::uint32_t n = pick(rng);
    if (!cursor.SetToRecNo(n)) state.SkipWithError("SetToRecNo missed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetToRecNo)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
