#pragma once

// Pieces the maintenance operations share among their source files
// (table_maintenance.cpp, table_alter*.cpp, table_verify.cpp).

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/data_cursor.h"
#include "engine/data_directory.h"
#include "engine/data_table.h"
#include "platform/error_codes.h"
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
// the file really holds.
template <typename Fn>
void ForEachLiveRecord(TDataTable& table, Fn&& fn) {
  TDataFile& data = table.DataFile();
  const std::uint32_t count = data.PhysicalRecordCount();
  std::vector<std::uint8_t> image(data.RecordLength());
  for (std::uint32_t r = 1; r <= count; ++r) {
    TRecord* record = data.GetRecord(nullptr, r, true);
    if (record == nullptr) continue;
    bool live = record->State() == 0;
    if (live) std::copy(record->Data(), record->Data() + image.size(), image.begin());
    data.ReleaseBuffer(record);
    if (live) fn(r, image);
  }
}

}  // namespace koralt::maintenance
