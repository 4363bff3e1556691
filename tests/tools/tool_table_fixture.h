#pragma once

// The common ground of the tool command tests: a fresh directory, an active
// engine and a table "t" loaded from a JSON description.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "koralt/table_load.h"
#include "storage/data_engine.h"
#include "test_support.h"

namespace koralt::tool {

class ToolTableTest : public ::testing::Test {
protected:
  ToolTableTest() { engine_.Activate(); }

  void LoadT(const char* description) { LoadTable(engine_, dir_.string(), "t", nlohmann::json::parse(description)); }

  koralt::testing::TestDirectory directory_;
  std::filesystem::path dir_{directory_.Path()};
  TDataEngine engine_;
};

}  // namespace koralt::tool
