#pragma once

// A main window over an in-memory collection, for tests that drive the
// viewer's handlers headless.

#include <QImage>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/system_shims.h"
#include "app/umain.h"
#include "dataset/dataset_fixture.h"
#include "dataset/koralt_query.h"
#include "dataset/memory_query.h"

namespace koralt::app::testing {

// The query implementation the viewer tests run on: app_tests runs them on
// the in-memory test double, "app_tests --engine" on the engine's query
// over the same rows written to a "lyrics" table on disk.
bool& EngineQueries();
// A fresh directory for one window's table (removed when the run ends).
std::string NewDataDirectory();

// A window over the rows of `db`'s "lyrics" (no table when it has none),
// on the implementation of this run. With the engine the window's data
// directory is the table's own directory.
inline std::unique_ptr<TMain> NewMain(const std::shared_ptr<TMemoryDatabase>& db, const QString& program_dir) {
  if (!EngineQueries()) {
    return std::make_unique<TMain>(std::make_unique<TKORALTMemoryQuery>(db), std::make_unique<TKORALTMemoryQuery>(db),
                                   program_dir);
  }
  const std::string dir = NewDataDirectory();
  if (const TMemoryTable* lyrics = db->FindTable("lyrics")) {
    std::vector<TLyricRow> rows;
    for (const auto& row : lyrics->Rows) rows.push_back({std::stoi(row.at(0)), row.at(1)});
    koralt::testing::WriteLyricsTable(dir, rows);
  }
  return std::make_unique<TMain>(std::make_unique<TKORALTQuery>(), std::make_unique<TKORALTQuery>(), program_dir,
                                 QString::fromStdString(dir));
}

// The data directory a window made by NewMain for `program_dir` uses.
inline std::string ExpectedDataDirectory(const TMain& window, const std::string& program_dir) {
  return EngineQueries() ? window.DataDirectory() : program_dir + "/Data/";
}

// cp1256 words used to build poems.
inline const std::string kBaran = "\xC8\xC7\xD1\xC7\xE4";  // rain
inline const std::string kSahar = "\xD3\xCD\xD1";          // dawn
inline const std::string kDel = "\xCF\xE1";                 // heart
inline const std::string kKhaste = "\xCE\xD3\xCA\xE5";      // weary
inline const std::string kBe = "\xC8\xE5";                  // to

// Poems given as (number, text) pairs.
inline std::shared_ptr<TMemoryDatabase> Poems(
    const std::vector<std::pair<std::string, std::string>>& rows) {
  TMemoryTable lyrics;
  lyrics.FieldNames = {"number", "poem"};
  for (const auto& [number, poem] : rows) lyrics.Rows.push_back({number, poem});
  auto db = std::make_shared<TMemoryDatabase>();
  db->AddTable("lyrics", std::move(lyrics));
  return db;
}

// A poem of `count` lines, each made of `line`, separated by CR LF.
inline std::string Repeated(const std::string& line, int count) {
  std::string poem;
  for (int i = 0; i < count; ++i) poem += line + "\r\n";
  return poem;
}

inline std::unique_ptr<TMain> MakeWindow(const std::shared_ptr<TMemoryDatabase>& db) {
  ViewerMemory() = TViewerMemory{};
  SetSystemFontSmoothing(true, false);
  auto window = NewMain(db, "/opt/quatrains");
  window->FormActivate();
  return window;
}

// Colour classes of the page's text ink (antialiased edges fall in neither).
inline bool IsYellow(QRgb p) { return qRed(p) > 220 && qGreen(p) > 220 && qBlue(p) < 60; }
inline bool IsWhite(QRgb p) { return qRed(p) > 220 && qGreen(p) > 220 && qBlue(p) > 220; }

inline int CountPixels(const QImage& image, bool (*test)(QRgb), QRect area = {}) {
  if (area.isNull()) area = image.rect();
  area &= image.rect();
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) n += test(image.pixel(x, y)) ? 1 : 0;
  }
  return n;
}

// The page band of the drawn line with index `i` counted from the top line.
inline QRect LineBand(int i) { return QRect(0, 70 + 90 * i, 695, 90); }

}  // namespace koralt::app::testing
