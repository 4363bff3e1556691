#include "table_input.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "engine/session/data_table.h"
#include "engine/maintenance/table_maintenance.h"
#include "koralt/json_values.h"
#include "storage/table/blob_file.h"
#include "storage/data_engine.h"
#include "storage/errors.h"
#include "storage/records/record_values.h"

namespace koralt::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTableName = "t";
constexpr std::array<const char*, 3> kExtensions = {".dat", ".idx", ".blb"};
// Seeds are matched on the leading bytes, where the headers and the field
// and index descriptors lie.
constexpr std::size_t kMatchBytes = 4096;

using Bytes = std::vector<std::uint8_t>;

struct SeedTable {
  std::string Name;
  std::array<Bytes, 3> Files;
  bool HasBlobFile = false;
};

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "FINDING: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

Bytes ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<SeedTable> LoadSeeds() {
  const char* override_dir = std::getenv("KORALT_FUZZ_SEEDS");
  fs::path dir = override_dir != nullptr ? fs::path(override_dir) : fs::path(KORALT_FUZZ_SEED_DIR);
  std::vector<SeedTable> seeds;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".dat") continue;
    SeedTable seed;
    seed.Name = entry.path().stem().string();
    for (std::size_t i = 0; i < kExtensions.size(); ++i) {
      fs::path file = dir / (seed.Name + kExtensions[i]);
      if (fs::exists(file)) seed.Files[i] = ReadWholeFile(file);
    }
    seed.HasBlobFile = fs::exists(dir / (seed.Name + ".blb"));
    seeds.push_back(std::move(seed));
  }
  std::sort(seeds.begin(), seeds.end(), [](const SeedTable& a, const SeedTable& b) { return a.Name < b.Name; });
  if (seeds.empty()) Finding("no seed tables in " + dir.string() + " (build the fuzz_seeds target)");
  return seeds;
}

const std::vector<SeedTable>& Seeds() {
  static const std::vector<SeedTable> seeds = LoadSeeds();
  return seeds;
}

// The seed whose file of the same kind shares the most leading bytes with
// the input; mutations keep most bytes, so an input stays with its seed.
const SeedTable& ClosestSeed(TableFile file, const std::uint8_t* data, std::size_t size) {
  const auto kind = static_cast<std::size_t>(file);
  const SeedTable* best = nullptr;
  std::size_t best_score = 0;
  for (const SeedTable& seed : Seeds()) {
    if (file == TableFile::Blob && !seed.HasBlobFile) continue;
    const Bytes& own = seed.Files[kind];
    std::size_t n = std::min({size, own.size(), kMatchBytes});
    std::size_t score = 0;
    for (std::size_t i = 0; i < n; ++i) score += data[i] == own[i] ? 1 : 0;
    if (best == nullptr || score > best_score) {
      best = &seed;
      best_score = score;
    }
  }
  if (best == nullptr) Finding("no seed table has a BLOB file");
  return *best;
}

// A directory of this process for the table, in memory when /dev/shm is
// there; removed at exit.
const fs::path& WorkDirectory() {
  static const fs::path dir = [] {
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                        ? fs::path("/dev/shm")
                        : fs::temp_directory_path();
    fs::path made = base / ("koralt-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(made, ec);
    fs::create_directories(made);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(WorkDirectory(), ignored);
    });
    return made;
  }();
  return dir;
}

void WriteFile(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) Finding("cannot write " + path.string());
}

void LayOutTable(TableFile file, const std::uint8_t* data, std::size_t size) {
  const SeedTable& seed = ClosestSeed(file, data, size);
  const fs::path& dir = WorkDirectory();
  for (std::size_t i = 0; i < kExtensions.size(); ++i) {
    fs::path path = dir / (std::string(kTableName) + kExtensions[i]);
    if (i == static_cast<std::size_t>(file)) {
      WriteFile(path, data, size);
    } else if (i == static_cast<std::size_t>(TableFile::Blob) && !seed.HasBlobFile) {
      std::error_code ec;
      fs::remove(path, ec);
    } else {
      WriteFile(path, seed.Files[i].data(), seed.Files[i].size());
    }
  }
}

// Runs one step of the reading; an engine error ends that step only, so
// that the steps after it still run.
template <typename Fn>
void Attempt(Fn&& fn) {
  try {
    fn();
  } catch (const EKORALTEngineError&) {
    // Damage reported as damage: what the engine must do.
  }
}

// Record images whose values were read already: every walk meets every
// record, but reading the values of one image once is enough. Images are
// told apart by content, not by what the damaged file says they are.
class TSeenRecords {
public:
  // True the first time an image is offered.
  bool First(const Bytes& record) {
    std::string_view bytes(reinterpret_cast<const char*>(record.data()), record.size());
    return seen_.insert(std::hash<std::string_view>{}(bytes)).second;
  }

private:
  std::unordered_set<std::size_t> seen_;
};

// Reads every field of a record image the way a viewer would show it,
// BLOB values from their chains.
void ReadValues(TDataTable& table, const Bytes& record) {
  const TDataFile& data = table.DataFile();
  for (const TFieldDescriptor& field : data.FieldList().Fields()) {
    Attempt([&] {
      if (field.DataType != FieldType::Blob) {
        (void)tool::FieldToJson(field, record);
        return;
      }
      if (IsFieldNull(field, record) || table.BlobFile() == nullptr) return;
      TBlobReference reference = ReadBlobReference(field, record);
      if (reference.FirstBlock == 0) return;
      TBlobBuffer value;
      value.Field = field;
      value.FirstBlock = reference.FirstBlock;
      value.ChangeNumber = reference.ChangeNumber;
      table.BlobFile()->LoadValue(nullptr, value);
      (void)tool::BlobToJson(field, value.Value);
    });
  }
}

// Walks the cursor's current order forwards and backwards, reading every
// record, then jumps by bookmark and by record number. `limit` is more
// steps than the files could hold entries: a walk that goes past it loops.
void WalkOrder(TDataCursor& cursor, std::uint64_t limit, const std::string& order, TSeenRecords& seen) {
  auto read_values = [&](const Bytes& record) {
    if (seen.First(record)) ReadValues(cursor.Table(), record);
  };
  Bytes buffer(cursor.RecordSize());
  std::vector<Bytes> bookmarks;
  Attempt([&] {
    cursor.SetToBegin();
    std::uint64_t steps = 0;
    while (cursor.GetNextRecord(buffer.data()) == 0) {
      if (++steps > limit) Finding("the forward walk of " + order + " does not end");
      read_values(buffer);
      // Each of these runs a read bracket of its own; every few steps is enough.
      if (steps % 4 == 1) {
        (void)cursor.GetRecNo();
        (void)cursor.GetPhysicalRecordNumber();
      }
      if (bookmarks.size() < 8 || steps % 16 == 0) {
        Bytes bookmark(cursor.BookmarkSize());
        cursor.GetBookmark(bookmark.data());
        bookmarks.push_back(std::move(bookmark));
      }
    }
  });
  Attempt([&] {
    cursor.SetToEnd();
    std::uint64_t steps = 0;
    while (cursor.GetPriorRecord(buffer.data()) == 0) {
      if (++steps > limit) Finding("the backward walk of " + order + " does not end");
      read_values(buffer);
      if (steps % 4 == 1) (void)cursor.GetRecNo();
    }
  });
  for (const Bytes& bookmark : bookmarks) {
    Attempt([&] {
      if (bookmark.size() != cursor.BookmarkSize()) return;
      cursor.SetToBookmark(bookmark.data());
      (void)cursor.GetCurRecord(buffer.data());
      (void)cursor.CompareBookmarks(bookmark.data(), bookmarks.front().data());
    });
  }
  std::uint32_t count = 0;
  Attempt([&] { count = cursor.GetRecordCount(); });
  for (std::uint32_t n : {0U, 1U, 2U, count / 2, count, count + 1}) {
    Attempt([&] {
      cursor.SetToRecNo(n);
      if (cursor.GetCurRecord(buffer.data()) == 0) read_values(buffer);
    });
  }
}

void ReadTable(TDataDirectory& directory, std::uint64_t limit) {
  auto cursor = std::make_unique<TDataCursor>(directory);
  cursor->Open(kTableName);  // runs the quick header checks of all three files
  TDataTable& table = cursor->Table();
  std::vector<std::string> messages;
  Attempt([&] { table.DataFile().VerifyHeader(false, messages); });
  Attempt([&] { (void)table.IndexFile().VerifyHeader(false); });
  if (table.BlobFile() != nullptr) Attempt([&] { table.BlobFile()->VerifyHeader(false, messages); });

  TSeenRecords seen;
  std::vector<std::string> names{""};
  for (std::uint32_t slot = 1; slot <= table.IndexFile().SecondaryCount() && slot < kIndexSlotCount; ++slot) {
    names.push_back(table.IndexFile().Descriptor(static_cast<int>(slot)).Name);
  }
  for (const std::string& name : names) {
    Attempt([&] {
      cursor->SetIndexName(name);
      WalkOrder(*cursor, limit, name.empty() ? "the primary index" : "index " + name, seen);
    });
  }

  // Physical order, with the first cursor still open on the table.
  TCursorOpenOptions physical;
  physical.Internal = true;
  auto in_order = std::make_unique<TDataCursor>(directory);
  Attempt([&] {
    in_order->Open(kTableName, physical);
    WalkOrder(*in_order, limit, "physical order", seen);
  });
}

// Verify, repair and verify again. Their findings are log lines; a run
// that logs more lines than the files have bytes floods the log.
void CheckAndMend(TDataDirectory& directory, std::uint64_t limit) {
  std::uint64_t lines = 0;
  TMaintenanceCallbacks callbacks;
  callbacks.Log = [&](const std::string& line) {
    if (line.size() > 255) Finding("a log line of " + std::to_string(line.size()) + " characters");
    if (++lines > limit) Finding("verify or repair floods the log");
  };
  Attempt([&] { (void)VerifyTable(directory, kTableName, callbacks); });
  Attempt([&] { (void)RepairTable(directory, kTableName, false, callbacks); });
  Attempt([&] { (void)VerifyTable(directory, kTableName, callbacks); });
}

TDataEngine& Engine() {
  static TDataEngine* engine = [] {
    auto* made = new TDataEngine();
    made->Activate();
    // One process, one reader: no lock is ever held by anyone else, so
    // long waits could only hide a fault.
    made->TableReadLockRetryCount = 2;
    made->TableWriteLockRetryCount = 2;
    made->TableTransLockRetryCount = 2;
    return made;
  }();
  return *engine;
}

}  // namespace

int RunTableInput(TableFile file, const std::uint8_t* data, std::size_t size) {
  LayOutTable(file, data, size);
  std::uint64_t limit = 16;
  for (const char* extension : kExtensions) {
    std::error_code ec;
    auto bytes = fs::file_size(WorkDirectory() / (std::string(kTableName) + extension), ec);
    if (!ec) limit += bytes;
  }
  TDataEngine& engine = Engine();
  try {
    TDataSession session(engine);
    session.LockRetryCount = 1;
    session.LockWaitTime = 1;
    TDataDirectory& directory = session.OpenDataDir("fuzz", WorkDirectory().string() + "/");
    try {
      ReadTable(directory, limit);
    } catch (const EKORALTEngineError&) {
      // The table did not open: damage found by the checks.
    }
    CheckAndMend(directory, limit);
    session.CloseDataDir(directory);
  } catch (const EKORALTEngineError&) {
    // Closing may report damage too.
  } catch (const std::exception& e) {
    Finding(std::string("an exception that is no engine error: ") + e.what());
  }
  if (engine.RegisteredFileCount(false) != 0) Finding("a file stays open after the directory closed");
  return 0;
}

}  // namespace koralt::fuzz
