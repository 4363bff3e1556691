// B-tree insert, find and delete of 1,000,000 keys in random order on
// 4,096-byte pages: integer keys and 20-character string keys. The three
// phases of each key kind run in order on one index file.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "storage/btree/btree.h"
#include "storage/data_engine.h"
#include "storage/table/data_file.h"
#include "storage/table/index_file.h"
#include "storage/btree/index_keys.h"
#include "storage/records/record_values.h"

namespace {

using namespace koralt;

constexpr std::int32_t kKeys = 1'000'000;

// Builds a one-field table in a temporary directory named after the process id and key kind, with
// a unique index on that field. It turns every value into an index key in the constructor, so the
// timed loops only run tree operations. The insert, find and delete benchmarks share this tree and
// key list, so each phase depends on the one before it: Find needs Insert to have run, and Delete
// leaves the tree empty.
class KeyedTable {
public:
  // strings chooses a 20-character text field; otherwise the field is an integer.
  explicit KeyedTable(bool strings)
      : path_(std::filesystem::temp_directory_path() /
              ("koralt-btree-bench-" + std::to_string(::getpid()) + (strings ? "-s" : "-i"))) {
    std::filesystem::create_directories(path_);
    engine_.Activate();
    TFieldDescriptor field;
    field.FieldNo = 1;
    field.FieldName = "k";
    field.DataType = strings ? FieldType::String : FieldType::Integer;
    field.Length = strings ? 20 : 0;
    std::vector<TFieldDescriptor> fields = {field};
    // Fills in the layout of the field list before the data file is created from it.
    DeriveFieldLayout(fields);
    data_ = std::make_unique<TDataFile>(engine_, false, (path_ / "t.dat").string(), "t");
    data_->CreateTable(fields, {});
    index_ = std::make_unique<TIndexFile>(engine_, false, (path_ / "t.idx").string(), *data_);
    index_->Create();
    TIndexDefinition definition;
    definition.Name = "byk";
    definition.Fields = {{1, false}};
    definition.Unique = true;
    // The slot returned here is the one the tree and BuildKey use, so both address the same index.
    slot_ = index_->AddIndex(definition);
    tree_ = std::make_unique<TBTree>(*index_, slot_, 0);

    std::vector<std::int32_t> values(kKeys);
    for (std::int32_t i = 0; i < kKeys; ++i) values[static_cast<std::size_t>(i)] = i;
    // The fixed seed gives the same insertion order on every run.
    std::shuffle(values.begin(), values.end(), std::mt19937(2026));
    // One record image is reused for all keys; only field 1 is rewritten each time.
    std::vector<std::uint8_t> record(data_->RecordLength(), 0);
    const TFieldDescriptor& f = *data_->FieldList().FieldByNumber(1);
    keys_.reserve(kKeys);
    for (std::int32_t v : values) {
      if (strings) {
        // The product is taken in 64 bits so it cannot overflow: v = 999,999 gives 7,918,992,081
        // mod 100,000,007 = 18,991,528, so the key is "key-18991528".
        WriteFieldText(f, record, "key-" + std::to_string(v * 7919LL % 100'000'007), 0);
      } else {
        std::uint8_t bytes[4];
        std::memcpy(bytes, &v, 4);
        WriteField(f, record, bytes, 0);
      }
      // The keys are stored in shuffled order, so Insert, Find and Delete all visit the tree in
      // that same random order.
      keys_.push_back(BuildKey(index_->Descriptor(slot_), data_->FieldList(), 0, record));
    }
  }
  // The tree is released before the index file is closed, and the index file before the data file;
  // then the directory is removed.
  ~KeyedTable() {
    tree_.reset();
    index_->Close();
    data_->Close();
    std::filesystem::remove_all(path_);
  }

  TBTree& Tree() { return *tree_; }
  const std::vector<TKey>& Keys() const { return keys_; }
  TIndexFile& Index() { return *index_; }

private:
  std::filesystem::path path_;
  TDataEngine engine_;
  std::unique_ptr<TDataFile> data_;
  std::unique_ptr<TIndexFile> index_;
  std::unique_ptr<TBTree> tree_;
  int slot_ = 0;
  std::vector<TKey> keys_;
};

// Both function-local statics are passed on the first call, so the first benchmark builds both
// tables outside its timed loop. They persist for the whole run.
KeyedTable& Table(bool strings) {
  static KeyedTable integers(false);
  static KeyedTable texts(true);
  return strings ? texts : integers;
}

// On Linux, ru_maxrss is in KiB, so dividing by 1024 gives MiB. kIsRate with kInvert turns the key
// count into time per key.
void Report(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["us_per_op"] = benchmark::Counter(static_cast<double>(kKeys),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Insert(benchmark::State& state) {
  KeyedTable& t = Table(state.range(0) != 0);
  for (auto _ : state) {
    std::int32_t record = 1;
    // The record numbers 1, 2, ... follow the shuffled key order. The flush is inside the timed
    // loop, so writing the pages back counts in the time.
    for (const TKey& key : t.Keys()) t.Tree().Insert(key, record++);
    t.Index().FlushBuffers();
  }
  Report(state);
}

void BM_Find(benchmark::State& state) {
  KeyedTable& t = Table(state.range(0) != 0);
  for (auto _ : state) {
    for (const TKey& key : t.Keys()) {
      if (!t.Tree().Find(key, FindMode::Exact).Found) state.SkipWithError("key not found");
    }
  }
  Report(state);
}

void BM_Delete(benchmark::State& state) {
  KeyedTable& t = Table(state.range(0) != 0);
  for (auto _ : state) {
    for (const TKey& key : t.Keys()) {
      // Every key is deleted, so a second iteration would fail; Iterations(1) prevents that.
      if (!t.Tree().Delete(key)) state.SkipWithError("key not deleted");
    }
    t.Index().FlushBuffers();
  }
  Report(state);
}

// Integer keys (0), then string keys (1); each kind's phases in order.
BENCHMARK(BM_Insert)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
// The benchmarks run in registration order, which the shared tree state needs.
BENCHMARK(BM_Find)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delete)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delete)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
