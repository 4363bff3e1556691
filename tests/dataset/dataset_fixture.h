#pragma once

// A dataset over a table cursor (the dataset core without SQL) and a
// "lyrics" table on disk to run it on.

#include <memory>
#include <string>
#include <vector>

#include "dataset/koralt_dataset.h"
#include "dataset/koralt_engine.h"
#include "dataset/lyrics_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"
#include "test_support.h"

namespace koralt::testing {

// Opens the table named by TableName in its database's directory.
class TTableDataSet : public TKORALTDBDataSet {
public:
  std::string TableName = kLyricsTable;
  bool ReadOnly = false;

protected:
  TDataCursor* CreateCursor(bool& owned) override {
    auto cursor = std::make_unique<TDataCursor>(Database()->DataDirectory());
    cursor->Open(TableName, {.ReadOnly = ReadOnly});
    owned = true;
    return cursor.release();
  }
};

// Writes "lyrics" with the rows into `directory` through a directory
// object of its own, closed again afterwards.
inline void WriteLyricsTable(const std::string& directory, const std::vector<TLyricRow>& rows) {
  TDataSession& core = TKORALTEngine::Global().DefaultSession().Core();
  TDataDirectory& dir = core.OpenDataDir(directory, directory);
  try {
    AppendLyrics(dir, rows);
  } catch (...) {
    core.CloseDataDir(dir);
    throw;
  }
  core.CloseDataDir(dir);
}

// Rows 10, 20, ..., count * 10 with poem "poem n".
inline std::vector<TLyricRow> NumberedRows(int count) {
  std::vector<TLyricRow> rows;
  for (int i = count; i >= 1; --i) rows.push_back({i * 10, "poem " + std::to_string(i * 10)});
  return rows;
}

}  // namespace koralt::testing
