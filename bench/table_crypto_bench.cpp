// Reading every record of a 100,000-record table with a password against the
// same table without one, and the throughput of BLOB compression and
// decompression at levels 1, 6 and 9.
//
// Each read iteration opens the table afresh, so every record and index page
// comes from the file (the operating system's cache) through the table's
// own cache, and is deciphered on the way when the table has a password.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "storage/btree/btree.h"
#include "storage/crypto/blowfish.h"
#include "storage/crypto/digest.h"
#include "storage/data_engine.h"
#include "storage/btree/index_keys.h"
#include "storage/records/record_values.h"

namespace {

using namespace koralt;

constexpr std::uint32_t kRecords = 100'000;
constexpr const char* kPassword = "khayyam";

class TwoTables {
public:
  TwoTables()
      : path_(std::filesystem::temp_directory_path() / ("koralt-crypto-bench-" + std::to_string(::getpid()))),
        session_(engine_) {
    engine_.Activate();
    for (bool encrypted : {false, true}) {
      std::filesystem::create_directories(path_ / Name(encrypted));
      Build(session_.OpenDataDir(Name(encrypted), (path_ / Name(encrypted)).string()), encrypted);
    }
  }
  ~TwoTables() {
    for (bool encrypted : {false, true}) session_.CloseDataDir(Directory(encrypted));
    std::filesystem::remove_all(path_);
  }

  TDataDirectory& Directory(bool encrypted) {
    return session_.OpenDataDir(Name(encrypted), (path_ / Name(encrypted)).string());
  }

private:
  static std::string Name(bool encrypted) { return encrypted ? "secret" : "plain"; }

  void Build(TDataDirectory& directory, bool encrypted) {
    TTableStructure structure;
    TFieldDescriptor number;
    number.FieldName = "number";
    number.DataType = FieldType::Integer;
    TFieldDescriptor poem;
    poem.FieldName = "poem";
    poem.DataType = FieldType::String;
    poem.Length = 40;
    structure.Fields = {number, poem};
    structure.Properties.Encrypted = encrypted;
    structure.Password = kPassword;
    TDataTable& table = directory.CreateTable("quatrains", structure);
    TDataFile& data = table.DataFile();
    TBTree primary(table.IndexFile(), kPrimarySlot, 0);
    std::vector<std::uint8_t> image(data.RecordLength(), 0);
    for (std::uint32_t i = 1; i <= kRecords; ++i) {
      std::uint8_t bytes[4];
      std::memcpy(bytes, &i, 4);
      WriteField(*data.FieldList().FieldByNumber(1), image, bytes, 0);
      WriteFieldText(*data.FieldList().FieldByNumber(2), image, "a line of verse " + std::to_string(i), 0);
      SetRecordId(image, data.AdvanceRecordId());
      StoreRecordHash(image);
      TRecord* record = data.AllocateRecord(nullptr);
      record->CopyIn(image.data());
      record->SetRecordId(RecordIdOf(image));
      std::int32_t physical = static_cast<std::int32_t>(record->Number);
      data.ReleaseBuffer(record);
      primary.Insert(BuildKey(table.IndexFile().Descriptor(kPrimarySlot), data.FieldList(), 0, image), physical);
      if (i % 4096 == 0) table.FlushTable();
    }
    directory.CloseTable(table);
  }

  std::filesystem::path path_;
  TDataEngine engine_;
  TDataSession session_;
};

TwoTables& Tables() {
  static TwoTables tables;
  return tables;
}

void BM_ReadEveryRecord(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  TDataDirectory& directory = Tables().Directory(encrypted);
  std::uint64_t visited = 0;
  for (auto _ : state) {
    TDataCursor cursor(directory);
    cursor.Open("quatrains");
    cursor.SetReadAhead(256);
    std::vector<std::uint8_t> buffer(cursor.RecordSize());
    cursor.SetToBegin();
    std::uint32_t count = 0;
    while (cursor.GetNextRecord(buffer.data()) == 0) ++count;
    if (count != kRecords) state.SkipWithError("scan missed records");
    visited += count;
    cursor.Close(true);
  }
  state.SetLabel(encrypted ? "with password" : "without password");
  state.SetItemsProcessed(static_cast<std::int64_t>(visited));
}
BENCHMARK(BM_ReadEveryRecord)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The cipher alone, on units of the sizes a table has: a 72-byte record, a
// 512-byte header, a 4,096-byte index page.
void BM_DecipherUnit(benchmark::State& state) {
  TDataEngine engine;
  auto context = engine.InitCrypto(Md5(kPassword), 16);
  std::vector<std::uint8_t> unit(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    engine.DecryptBuffer(context, unit);
    benchmark::DoNotOptimize(unit.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_DecipherUnit)->Arg(72)->Arg(512)->Arg(4096);

// A read-ahead run of 256 records of 80 bytes, each its own unit, as the
// table's cache deciphers them, through the widest vector path the
// processor has (2: 512-bit, 1: 256-bit) or none (0).
void BM_DecipherRecordRun(benchmark::State& state) {
  TDataEngine engine;
  auto context = engine.InitCrypto(Md5(kPassword), 16);
  std::vector<std::uint8_t> run(256 * 80, 0x5A);
  blowfish::LimitVectorWidth(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    engine.DecryptUnits(context, run, 80);
    benchmark::DoNotOptimize(run.data());
  }
  blowfish::LimitVectorWidth(2);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * run.size()));
}
BENCHMARK(BM_DecipherRecordRun)->Arg(2)->Arg(1)->Arg(0);

void BM_EncipherUnit(benchmark::State& state) {
  TDataEngine engine;
  auto context = engine.InitCrypto(Md5(kPassword), 16);
  std::vector<std::uint8_t> unit(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    engine.EncryptBuffer(context, unit);
    benchmark::DoNotOptimize(unit.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_EncipherUnit)->Arg(72)->Arg(4096);

// Text for the BLOB values: the file named by KORALT_BENCH_TEXT when set
// (repeated to the size), else words made of random syllables, drawn with a
// skew towards the common ones and broken into lines, from a fixed seed.
std::vector<std::uint8_t> VerseLikeText(std::size_t size) {
  std::string text;
  if (const char* path = std::getenv("KORALT_BENCH_TEXT")) {
    std::ifstream in(path, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), {});
    while (!file.empty() && text.size() < size) text += file;
  }
  if (text.empty()) {
    static const char* syllables[] = {"ba", "ran", "kho", "ya", "mi", "dar", "shab", "gol", "ja", "ne",
                                      "sa", "ghi", "ta", "vo", "har", "za", "la", "mah", "ru", "ye"};
    std::mt19937 random(1048);
    std::vector<std::string> words(2000);
    for (auto& word : words) {
      for (std::uint32_t n = 1 + random() % 3; n > 0; --n) word += syllables[random() % std::size(syllables)];
    }
    std::uint32_t column = 0;
    while (text.size() < size) {
      // The square of a uniform draw favours the first words, as speech does.
      double u = static_cast<double>(random()) / 4294967296.0;
      text += words[static_cast<std::size_t>(u * u * static_cast<double>(words.size()))];
      if (++column % 9 == 0) {
        text += "\n";
      } else {
        text += " ";
      }
    }
  }
  text.resize(size);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

void BM_CompressBlob(benchmark::State& state) {
  TDataEngine engine;
  auto value = VerseLikeText(static_cast<std::size_t>(state.range(1)));
  const int level = static_cast<int>(state.range(0));
  std::size_t packed = 0;
  for (auto _ : state) {
    auto out = engine.Compress(value, level);
    packed = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
  state.counters["ratio"] = static_cast<double>(value.size()) / static_cast<double>(packed);
}

void BM_DecompressBlob(benchmark::State& state) {
  TDataEngine engine;
  auto value = VerseLikeText(static_cast<std::size_t>(state.range(1)));
  auto packed = engine.Compress(value, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = engine.Decompress(packed);
    if (out.size() != value.size()) state.SkipWithError("round trip lost bytes");
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput in bytes of the value, as a reader sees it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int level : {1, 6, 9}) {
    for (int size : {4 << 10, 1 << 20}) b->Args({level, size});
  }
  b->ArgNames({"level", "bytes"});
}
BENCHMARK(BM_CompressBlob)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecompressBlob)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
