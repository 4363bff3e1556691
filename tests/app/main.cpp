// The viewer's tests drive widgets, which need an application object; they
// run without a display.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "app/application.h"
#include "viewer_fixture.h"

namespace koralt::app::testing {
namespace {

std::filesystem::path DataRoot() {
  return std::filesystem::temp_directory_path() / ("koralt-app-" + std::to_string(::getpid()));
}

}  // namespace

bool& EngineQueries() {
  static bool engine = false;
  return engine;
}

std::string NewDataDirectory() {
  static int made = 0;
  const std::filesystem::path dir = DataRoot() / std::to_string(++made);
  std::filesystem::create_directories(dir);
  return dir.string() + "/";
}

}  // namespace koralt::app::testing

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // "--engine": the same tests on the engine's query over tables on disk.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--engine") != 0) continue;
    koralt::app::testing::EngineQueries() = true;
    for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
    --argc;
    break;
  }
  testing::InitGoogleTest(&argc, argv);
  int status = 0;
  {
    koralt::app::TKORALTApplication application(argc, argv);
    koralt::app::InstallFontSubstitutes();
    status = RUN_ALL_TESTS();
  }
  std::error_code ec;
  std::filesystem::remove_all(koralt::app::testing::DataRoot(), ec);
  return status;
}
