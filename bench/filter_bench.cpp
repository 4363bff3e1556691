// Filters over a table of 1,000,000 records (n integer with an index, poem a
// 100-character string without one):
// - an index-answered filter (n BETWEEN a AND b, 1% of the table) built
//   from the index alone, and the same with the sorted key list the view
//   then gets;
// - the count of a filter's matching keys from the subtree counts;
// - a scanned filter poem LIKE '%phrase%' next to memmem over the same
//   bytes, measured in the same run;
// - Locate on the indexed field.
// KORALT_BENCH_CACHE_KB runs it with a larger table cache.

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
#include "sql/expression_filter.h"
#include "storage/btree/btree.h"
#include "storage/data_engine.h"
#include "storage/btree/index_keys.h"
#include "storage/records/record_values.h"

namespace {

using namespace koralt;

constexpr std::uint32_t kRecords = 1'000'000;
constexpr std::uint16_t kPoemLength = 100;
constexpr const char* kPhrase = "phrase";

std::string PoemText(std::mt19937& rng, bool with_phrase) {
  static const char* kWords[] = {"wine", "rose", "dust", "moon", "cup", "time", "clay", "bird", "dawn", "star"};
  std::string text;
  while (text.size() < kPoemLength) {
    text += kWords[rng() % 10];
    text += ' ';
  }
  text.resize(kPoemLength);
  if (with_phrase) std::memcpy(text.data() + 40 + rng() % 40, kPhrase, std::strlen(kPhrase));
  return text;
}

class BigTable {
public:
  BigTable()
      : path_(std::filesystem::temp_directory_path() / ("koralt-filter-bench-" + std::to_string(::getpid()))),
        session_(engine_) {
    std::filesystem::create_directories(path_);
    // KORALT_BENCH_CACHE_KB sets the per-table cache of index pages and of
    // records, without a count limit (default: the engine's own settings).
    if (const char* kb = std::getenv("KORALT_BENCH_CACHE_KB")) {
      engine_.MaxTableIndexBufferSize = std::atoi(kb) * 1024;
      engine_.MaxTableDataBufferSize = std::atoi(kb) * 1024;
      engine_.MaxTableIndexBufferCount = 1 << 21;
      engine_.MaxTableDataBufferCount = 1 << 21;
    }
    engine_.Activate();
    sql::InstallExpressionFilters();
    directory_ = &session_.OpenDataDir("bench", path_.string());
    TTableStructure structure;
    TFieldDescriptor number;
    number.FieldName = "n";
    number.DataType = FieldType::Integer;
    TFieldDescriptor poem;
    poem.FieldName = "poem";
    poem.DataType = FieldType::String;
    poem.Length = kPoemLength;
    structure.Fields = {number, poem};
    TIndexDefinition by_n;
    by_n.Name = "byN";
    by_n.Fields = {{1, false}};
    structure.Indexes = {by_n};
    TDataTable& table = directory_->CreateTable("poems", structure);
    TDataFile& data = table.DataFile();
    TBTree primary(table.IndexFile(), kPrimarySlot, 0);
    TBTree secondary(table.IndexFile(), 1, 0);
    std::vector<std::uint8_t> image(data.RecordLength(), 0);
    const TFieldDescriptor& number_field = *data.FieldList().FieldByNumber(1);
    const TFieldDescriptor& poem_field = *data.FieldList().FieldByNumber(2);
    std::mt19937 rng(42);
    poems_.assign(static_cast<std::size_t>(kRecords) * kPoemLength, 0);
    for (std::uint32_t i = 1; i <= kRecords; ++i) {
      // n runs in a scrambled order so that index order is not record order.
      const std::int32_t n = static_cast<std::int32_t>((static_cast<std::uint64_t>(i) * 7919) % kRecords);
      std::uint8_t bytes[4];
      std::memcpy(bytes, &n, 4);
      WriteField(number_field, image, bytes, 0);
      const std::string text = PoemText(rng, i % 100 == 0);
      std::memcpy(poems_.data() + static_cast<std::size_t>(i - 1) * kPoemLength, text.data(), kPoemLength);
      WriteFieldText(poem_field, image, text, 0);
      SetRecordId(image, data.AdvanceRecordId());
      StoreRecordHash(image);
      TRecord* record = data.AllocateRecord(nullptr);
      record->CopyIn(image.data());
      record->SetRecordId(RecordIdOf(image));
      const auto physical = static_cast<std::int32_t>(record->Number);
      data.ReleaseBuffer(record);
      primary.Insert(BuildKey(table.IndexFile().Descriptor(kPrimarySlot), data.FieldList(), 0, image), physical);
      secondary.Insert(BuildKey(table.IndexFile().Descriptor(1), data.FieldList(), 0, image), physical);
      if (i % 4096 == 0) table.FlushTable();
    }
    table.IndexFile().MarkHeaderDirty();
    directory_->CloseTable(table);
    cursor_ = std::make_unique<TDataCursor>(*directory_);
    cursor_->Open("poems");
    cursor_->SetIndexName("byN");
    cursor_->SetReadAhead(256);
  }
  ~BigTable() {
    cursor_->Close(true);
    cursor_.reset();
    session_.CloseDataDir(*directory_);
    std::filesystem::remove_all(path_);
  }

  TDataEngine& Engine() { return engine_; }
  TDataCursor& Cursor() { return *cursor_; }
  const std::vector<char>& Poems() const { return poems_; }

private:
  std::filesystem::path path_;
  TDataEngine engine_;
  TDataSession session_;
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
  std::vector<char> poems_;
};

BigTable& Table() {
  static BigTable table;
  return table;
}

// The bitmap of an index-answered filter: one walk over 10,000 keys. With
// the threshold at 0 the view gets no key list, so no record is read.
// The cursor stands on a record of the view, so standing on it again after
// the change costs one descent (from the beginning of the index the first
// record of a 1% view lies half a million entries further on).
void StandOn(TDataCursor& cursor, std::int32_t n) {
  std::vector<std::uint8_t> values(cursor.RecordSize(), 0);
  std::uint8_t bytes[4];
  std::memcpy(bytes, &n, 4);
  WriteField(*cursor.Table().DataFile().FieldList().FieldByNumber(1), values, bytes, 0);
  cursor.Locate({1}, values.data(), 0, false);
}

void BM_IndexFilterFromIndex(benchmark::State& state) {
  BigTable& table = Table();
  TDataCursor& cursor = table.Cursor();
  StandOn(cursor, 505000);
  table.Engine().TableFilterIndexThreshhold = 0;
  for (auto _ : state) {
    TFilter* filter = cursor.AddExprFilter("n BETWEEN 500000 AND 509999");
    cursor.ActivateFilter(filter);
    if (cursor.GetFilteredCount() != 10000) state.SkipWithError("wrong count");
    cursor.DropFilter(filter);
  }
  table.Engine().TableFilterIndexThreshhold = 1;
}
BENCHMARK(BM_IndexFilterFromIndex)->Unit(benchmark::kMillisecond)->Iterations(20);

// The same view at the default threshold: 1% of the table gets the sorted
// key list, which reads the 10,000 records once.
void BM_IndexFilterWithKeyList(benchmark::State& state) {
  TDataCursor& cursor = Table().Cursor();
  StandOn(cursor, 505000);
  for (auto _ : state) {
    TFilter* filter = cursor.AddExprFilter("n BETWEEN 500000 AND 509999");
    cursor.ActivateFilter(filter);
    if (cursor.ViewKeyList().size() != 10000) state.SkipWithError("no key list");
    cursor.DropFilter(filter);
  }
}
BENCHMARK(BM_IndexFilterWithKeyList)->Unit(benchmark::kMillisecond)->Iterations(20);

// The matching keys of a comparison counted from the subtree counts when
// the filter is added (parse, check, two descents).
void BM_FilterCountFromSubtreeCounts(benchmark::State& state) {
  TDataCursor& cursor = Table().Cursor();
  TFilterOptions options;
  options.CountKeys = true;
  for (auto _ : state) {
    TFilter* filter = cursor.AddExprFilter("n >= 250000", options);
    if (filter->Condition->Plan().KeyCount != 750000) state.SkipWithError("wrong count");
    cursor.DropFilter(filter);
  }
}
BENCHMARK(BM_FilterCountFromSubtreeCounts)->Unit(benchmark::kMicrosecond);

void BM_ScanLike(benchmark::State& state) {
  TDataCursor& cursor = Table().Cursor();
  for (auto _ : state) {
    TFilter* filter = cursor.AddExprFilter("poem LIKE '%phrase%'");
    cursor.ActivateFilter(filter);
    if (cursor.GetFilteredCount() != kRecords / 100) state.SkipWithError("wrong count");
    cursor.DropFilter(filter);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_ScanLike)->Unit(benchmark::kMillisecond)->Iterations(5);

// memmem over the same 100 bytes of every record, from memory.
void BM_MemmemSameBytes(benchmark::State& state) {
  const std::vector<char>& poems = Table().Poems();
  for (auto _ : state) {
    std::uint32_t hits = 0;
    for (std::uint32_t i = 0; i < kRecords; ++i) {
      const char* text = poems.data() + static_cast<std::size_t>(i) * kPoemLength;
      if (memmem(text, kPoemLength, kPhrase, std::strlen(kPhrase)) != nullptr) ++hits;
    }
    benchmark::DoNotOptimize(hits);
    if (hits != kRecords / 100) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_MemmemSameBytes)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LocateIndexed(benchmark::State& state) {
  TDataCursor& cursor = Table().Cursor();
  std::vector<std::uint8_t> values(cursor.RecordSize(), 0);
  std::vector<std::uint8_t> out(cursor.RecordSize());
  const TFieldDescriptor& field = *cursor.Table().DataFile().FieldList().FieldByNumber(1);
  std::mt19937 rng(5);
  for (auto _ : state) {
    const auto n = static_cast<std::int32_t>(rng() % kRecords);
    std::uint8_t bytes[4];
    std::memcpy(bytes, &n, 4);
    WriteField(field, values, bytes, 0);
    if (!cursor.Locate({1}, values.data(), 0, false, out.data())) state.SkipWithError("not found");
  }
}
BENCHMARK(BM_LocateIndexed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
