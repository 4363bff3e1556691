/*
 * Gives each gtest test a scratch directory under the system temp path, named from the process id,
 * suite and test name so runs cannot share one, and deletes it when the object is destroyed.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace koralt::testing {

// A fresh directory per test, removed afterwards; `Path("x")` gives a file in it.
class TestDirectory {
public:
  TestDirectory() {
    // Works only while a test is running, because current_test_info returns null outside one.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() /
            ("koralt-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~TestDirectory() {
    std::error_code ec;
    // The error_code overload is used so that a failed removal cannot throw out of a destructor.
    std::filesystem::remove_all(root_, ec);
  }
  std::string Path(const std::string& name = "") const { return (root_ / name).string(); }
  std::string Directory() const { return root_.string() + "/"; }

private:
  std::filesystem::path root_;
};

}  // namespace koralt::testing
