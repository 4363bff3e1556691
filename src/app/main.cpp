/*
 * Starts the quatrain viewer. It accepts only the data-directory option, installs font substitutes
 * and the password prompt, and then builds the main window with two query objects and the optional
 * directory. Finally it centres and shows the window and runs the event loop.
 */
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>
#include <cstdio>

#include "app/application.h"
#include "app/password_dialog.h"
#include "app/umain.h"
#include "dataset/koralt_query.h"

int main(int argc, char** argv) {
  using namespace koralt;
  using namespace koralt::app;
  TKORALTApplication application(argc, argv);
  TKORALTApplication::setApplicationName("Quatrains");

  // "--data DIR" reads the collection from DIR instead of "Data" beside the
  // program, so that a collection imported elsewhere can be browsed.
  QString data_dir;
  const QStringList args = TKORALTApplication::arguments();
  for (qsizetype i = 1; i < args.size(); ++i) {
    // A trailing "--data" without a value, like any other argument, ends in the usage message and
    // exit code 2.
    if (args[i] == "--data" && i + 1 < args.size()) {
      data_dir = args[++i];
    } else if (args[i].startsWith("--data=")) {
      // mid(7) drops the seven characters of "--data="; an empty value leaves data_dir empty.
      data_dir = args[i].mid(7);
    } else {
      std::fprintf(stderr, "usage: quatrains [--data DIR]\n");
      return 2;
    }
  }

  InstallFontSubstitutes();
  InstallPasswordDialog();
  TMain Main(std::make_unique<TKORALTQuery>(), std::make_unique<TKORALTQuery>(),
             TKORALTApplication::applicationDirPath(), data_dir);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // The window's fixed size constants centre it in the available area without waiting for a
    // layout.
    Main.move(area.center() - QPoint(TMain::kWidth / 2, TMain::kHeight / 2));
  }
  Main.show();
  return application.exec();
}
