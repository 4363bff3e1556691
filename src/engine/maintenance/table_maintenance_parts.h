#pragma once

// Pieces the maintenance operations share among their source files
// (table_maintenance.cpp, table_alter*.cpp, table_verify.cpp).

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_table.h"
#include "platform/byte_order.h"
#include "platform/error_codes.h"
#include "storage/btree/index_keys.h"
#include "storage/errors.h"
#include "storage/table/data_file.h"
#include "storage/table/index_descriptor.h"

namespace koralt::maintenance {

std::array<std::string, 3> BackupExtensions(TDataEngine& engine);

// The definition an existing index was made from.
TIndexDefinition DefinitionOf(const TIndexDescriptor& d);
// The index on RecordID a table has when it was given no primary index.
bool IsDefaultPrimary(const TIndexDescriptor& d);

// The text of a memo value of a record image of `table` (empty for none).
std::string MemoOf(TDataTable& table, const TFieldDescriptor& field, std::span<const std::uint8_t> image);

// An exclusive cursor on the table for the length of one operation.
struct TExclusiveCursor {
  TExclusiveCursor(TDataDirectory& directory, const std::string& table, bool check_headers = true)
      : Cursor(std::make_unique<TDataCursor>(directory)) {
    Cursor->Open(table, {.Exclusive = true, .ReadOnly = false, .Internal = true, .CheckHeaders = check_headers});
    if (Cursor->Table().ReadOnly || Cursor->Table().ReadOnlyOnDisk) {
      RaiseError(KORALT_OSEACCES, {.DatabaseName = directory.Directory(), .TableName = table});
    }
  }
  ~TExclusiveCursor() {
    if (Cursor && Cursor->IsOpen()) {
      try {
        Cursor->Close();
      } catch (...) {
        // The error that brought us here matters more.
      }
    }
  }
  TExclusiveCursor(const TExclusiveCursor&) = delete;
  TExclusiveCursor& operator=(const TExclusiveCursor&) = delete;
  void Close() { Cursor->Close(); }
  TDataTable& Table() const { return Cursor->Table(); }
  std::unique_ptr<TDataCursor> Cursor;
};

// Reads the table's live records in physical order, at most the records
// the file really holds. The file is read in large runs past the cache (a
// rewrite reads every record once; the cache would only churn); records
// the cache holds changed are written out first. Each record is handed
// out where it lies in the run (deciphered there), valid until `fn`
// returns.
template <typename Fn>
void ForEachLiveRecord(TDataTable& table, Fn&& fn) {
  TDataFile& data = table.DataFile();
  data.FlushBuffers();
  const std::uint32_t count = data.PhysicalRecordCount();
  const std::uint32_t length = data.RecordLength();
  if (count == 0 || length == 0) return;
  const std::uint32_t per_run = std::max<std::uint32_t>(1, (1u << 20) / length);
  // No bigger than the table needs: a small table is not worth a
  // megabyte made and zeroed for every pass.
  std::vector<std::uint8_t> run(static_cast<std::size_t>(std::min(per_run, count)) * length);
  const bool encrypted = data.Encrypted();
  for (std::uint32_t first = 1; first <= count;) {
    const std::uint32_t want = std::min(per_run, count - first + 1);
    const std::uint64_t got =
        data.Read(data.UnitPosition(first), run.data(), static_cast<std::uint64_t>(want) * length, true);
    const auto whole = static_cast<std::uint32_t>(got / length);
    for (std::uint32_t i = 0; i < whole; ++i) {
      const std::span<std::uint8_t> image(run.data() + static_cast<std::size_t>(i) * length, length);
      if (encrypted) data.Decipher(image);
      if (image[0] != 0) continue;
      // As the cache hands records out: a record in use carries its own number.
      le::PutI32(image.data() + 1, static_cast<std::int32_t>(first + i));
      fn(first + i, std::span<const std::uint8_t>(image));
    }
    if (whole < want) break;  // the file ends before the header says
    first += want;
  }
}

// The keys of one index for many records: fixed-length keys side by side
// in one block (no allocation per key), the record of each, and the order
// that sorts them.
struct TKeyList {
  std::uint32_t Length = 0;
  std::vector<std::uint8_t> Bytes;
  std::vector<std::uint32_t> Records;
  std::vector<std::uint32_t> Order;

  std::size_t Size() const { return Records.size(); }
  std::uint8_t* Append(std::uint32_t record) {
    Records.push_back(record);
    Bytes.resize(Bytes.size() + Length);
    return Bytes.data() + Bytes.size() - Length;
  }
  // The i-th key and record in sorted order.
  const std::uint8_t* Key(std::size_t i) const { return Bytes.data() + static_cast<std::size_t>(Order[i]) * Length; }
  std::uint32_t Record(std::size_t i) const { return Records[Order[i]]; }

  // Sorted by key, equal keys by record number. Keys gathered from a
  // table written in this index's order (an optimized one) come in order
  // already: one pass finds that, and the sort is skipped.
  void Sort(const TKeyComparer& comparer) {
    Order.resize(Records.size());
    std::iota(Order.begin(), Order.end(), 0u);
    const std::uint8_t* base = Bytes.data();
    const std::uint32_t length = Length;
    auto less = [&](std::uint32_t a, std::uint32_t b) {
      int c = comparer.Compare(base + static_cast<std::size_t>(a) * length, base + static_cast<std::size_t>(b) * length);
      return c != 0 ? c < 0 : Records[a] < Records[b];
    };
    if (std::is_sorted(Order.begin(), Order.end(), less)) return;
    std::sort(Order.begin(), Order.end(), less);
  }
};

}  // namespace koralt::maintenance
