#include <QGuiApplication>
#include <QScreen>

#include "app/application.h"
#include "app/sample_collection.h"
#include "app/umain.h"
#include "dataset/memory_query.h"

int main(int argc, char** argv) {
  using namespace koralt;
  using namespace koralt::app;
  TKORALTApplication application(argc, argv);
  TKORALTApplication::setApplicationName("Quatrains");
  InstallFontSubstitutes();

  // Until the engine's query component is in place the window reads the
  // bundled collection.
  auto database = MakeSampleDatabase();
  TMain Main(std::make_unique<TKORALTMemoryQuery>(database),
             std::make_unique<TKORALTMemoryQuery>(database),
             TKORALTApplication::applicationDirPath());
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    Main.move(area.center() - QPoint(TMain::kWidth / 2, TMain::kHeight / 2));
  }
  Main.show();
  return application.exec();
}
