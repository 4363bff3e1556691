#pragma once

// The files of one table in a directory, opened or created together.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "storage/table/blob_file.h"
#include "storage/data_engine.h"
#include "storage/table/data_file.h"
#include "storage/table/index_file.h"

namespace koralt::tool {

struct TTableFiles {
  TTableFiles(TDataEngine& engine, const std::string& directory, const std::string& table);
  ~TTableFiles();

  // Opens the table shared and read-only. A table with a password needs
  // `password`: without it, or with one that does not fit, the open raises
  // KORALT_NOTSUFFTABLERIGHTS.
  void OpenForReading(const std::optional<std::string>& password = std::nullopt);
  // Keys the files with `password` (1 to 128 characters once trimmed, else
  // KORALT_INVALIDPASSWORD) and returns the check value for a new table's
  // header.
  std::array<std::uint8_t, 16> UsePasswordForNewTable(const std::string& password);
  // Closes everything and removes the files of the table.
  void CloseAndDelete();
  void FlushAndClose();

  bool Exists() const;

  TDataEngine& Engine;
  std::string Table;
  std::string DataPath;
  std::string IndexPath;
  std::string BlobPath;
  std::unique_ptr<TDataFile> Data;
  std::unique_ptr<TIndexFile> Index;
  std::unique_ptr<TBlobFile> Blob;

  // The slots that hold an index: the primary, the secondaries and, when it
  // has key fields, the text index.
  std::vector<int> IndexSlots() const;
};

}  // namespace koralt::tool
