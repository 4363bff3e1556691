#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <string>

#include "storage/errors.h"

namespace koralt::testing {

// The engine error code an action raises (11047 for a foreign exception),
// or 0 when it raises nothing.
inline std::uint16_t CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return ErrorCodeOf(e);
  }
  return 0;
}

// A fresh directory per test, removed afterwards; `Path("x")` gives a file in it.
class TestDirectory {
public:
  TestDirectory() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() /
            ("koralt-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~TestDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string Path(const std::string& name = "") const { return (root_ / name).string(); }
  std::string Directory() const { return root_.string() + "/"; }

private:
  std::filesystem::path root_;
};

}  // namespace koralt::testing
