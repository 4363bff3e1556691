#pragma once

// The files of one table in a directory, opened or created together.

#include <memory>
#include <string>

#include "storage/blob_file.h"
#include "storage/data_engine.h"
#include "storage/data_file.h"
#include "storage/index_file.h"

namespace koralt::tool {

struct TTableFiles {
  TTableFiles(TDataEngine& engine, const std::string& directory, const std::string& table);
  ~TTableFiles();

  // Opens the table shared and read-only.
  void OpenForReading();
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
