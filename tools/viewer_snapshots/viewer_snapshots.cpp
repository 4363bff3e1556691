// Renders the quatrain, search and about screens of the viewer, running on the
// engine over a "lyrics" table made from the bundled collection, and the
// pictures the window is drawn from, as PNG files.
// Usage: viewer_snapshots [output directory]

#include <QDir>
#include <QImage>
#include <QPainter>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "app/application.h"
#include "app/sample_collection.h"
#include "app/controls/skin_art.h"
#include "app/umain.h"
#include "dataset/koralt_engine.h"
#include "dataset/koralt_query.h"
#include "dataset/lyrics_table.h"
#include "dataset/memory_query.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_session.h"

namespace {

QImage Grab(koralt::app::TMain& window) {
  QImage shot(window.size(), QImage::Format_ARGB32);
  shot.fill(Qt::transparent);
  window.render(&shot);
  // Show the window's outline: what the skin cuts away is left transparent.
  const QRegion mask = window.mask();
  if (!mask.isEmpty()) {
    QImage clipped(shot.size(), QImage::Format_ARGB32);
    clipped.fill(Qt::transparent);
    QPainter dc(&clipped);
    dc.setClipRegion(mask);
    dc.drawImage(0, 0, shot);
    dc.end();
    return clipped;
  }
  return shot;
}

bool Save(const QImage& image, const QString& dir, const char* name) {
  const QString path = dir + "/" + name;
  if (!image.save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace koralt;
  using namespace koralt::app;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  TKORALTApplication application(argc, argv);
  InstallFontSubstitutes();
  const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString(KORALT_SNAPSHOT_DIR);
  QDir().mkpath(dir);

  auto database = MakeSampleDatabase();
  // A long poem to scroll: five of the sample quatrains one after another.
  {
    TMemoryTable lyrics = *database->FindTable("lyrics");
    std::string long_poem;
    for (std::size_t i = 0; i < 5 && i < lyrics.Rows.size(); ++i) {
      long_poem += lyrics.Rows[i][1] + "\r\n";
    }
    lyrics.Rows.push_back({std::to_string(lyrics.Rows.size() + 1), long_poem});
    database->AddTable("lyrics", std::move(lyrics));
  }
  // The table the screens are drawn from, in a directory of its own.
  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("koralt-snapshots-" + std::to_string(::getpid()));
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  struct TRemove {
    std::filesystem::path Path;
    ~TRemove() {
      std::error_code ec;
      std::filesystem::remove_all(Path, ec);
    }
  } remove_data{data};
  {
    std::vector<TLyricRow> rows;
    for (const auto& row : database->FindTable("lyrics")->Rows) rows.push_back({std::stoi(row[0]), row[1]});
    TDataSession& core = TKORALTEngine::Global().DefaultSession().Core();
    TDataDirectory& directory = core.OpenDataDir(data.string(), data.string());
    AppendLyrics(directory, rows);
    core.CloseDataDir(directory);
  }
  TMain window(std::make_unique<TKORALTQuery>(), std::make_unique<TKORALTQuery>(),
               TKORALTApplication::applicationDirPath(), QString::fromStdString(data.string()));
  window.FormActivate();
  // Show a quatrain from inside the collection, with all arrows enabled.
  window.KORALTQuery1.SetRecNo(3);
  bool ok = Save(Grab(window), dir, "screen_quatrain.png");
  window.BsearchClick();
  ok = Save(Grab(window), dir, "screen_search.png") && ok;
  window.AboutButtonClick();
  ok = Save(Grab(window), dir, "screen_about.png") && ok;
  window.BrobaeeClick();
  window.BfirstClick();
  ok = Save(Grab(window), dir, "screen_quatrain_first.png") && ok;

  // A long poem, scrolled down three lines with the wheel.
  window.BlastClick();
  for (int i = 0; i < 3; ++i) {
    bool handled = false;
    window.FormMouseWheelDown(handled);
  }
  ok = Save(Grab(window), dir, "screen_long_poem_scrolled.png") && ok;

  // A search with several hits, the third one selected.
  window.BsearchClick();
  window.Esearch->setText(QString::fromUtf8("که"));
  window.BsearchDOClick();
  window.ResultSlider->SetPosition(3);
  ok = Save(Grab(window), dir, "screen_search_hits.png") && ok;

  // A two-word phrase, chosen from the hits: shown in yellow on the page,
  // across the gap that justification widened.
  window.Esearch->setText(QString::fromUtf8("دل خسته"));
  window.BsearchDOClick();
  window.TheGridDblClick();
  ok = Save(Grab(window), dir, "screen_quatrain_hit.png") && ok;
  window.BnewClick();

  ok = Save(MakeSkinPicture(), dir, "art_skin.png") && ok;
  ok = Save(MakeAboutPicture(), dir, "art_about.png") && ok;
  ok = Save(MakeGridPicture(), dir, "art_grid.png") && ok;
  auto strip = [](const TImageList& list) {
    const QSize s = list.Size();
    QImage sheet(s.width() * list.Count(), s.height(), QImage::Format_ARGB32);
    sheet.fill(Qt::transparent);
    QPainter dc(&sheet);
    for (int i = 0; i < list.Count(); ++i) dc.drawImage(i * s.width(), 0, list.Images[static_cast<std::size_t>(i)]);
    return sheet;
  };
  ok = Save(strip(*MakeStripButtonImages()), dir, "art_buttons_78x38.png") && ok;
  ok = Save(strip(*MakeSearchButtonImages()), dir, "art_buttons_78x30.png") && ok;
  ok = Save(strip(*MakeWindowButtonImages()), dir, "art_buttons_23x22.png") && ok;
  ok = Save(strip(*MakeArrowButtonImages()), dir, "art_buttons_29x27.png") && ok;
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
