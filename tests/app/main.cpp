// The viewer's tests drive widgets, which need an application object; they
// run without a display.

#include <gtest/gtest.h>

#include "app/application.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleTest(&argc, argv);
  koralt::app::TKORALTApplication application(argc, argv);
  koralt::app::InstallFontSubstitutes();
  return RUN_ALL_TESTS();
}
