/*
 * Checks that TDirectoryWatch's stamp moves when an entry in the watched directory is created,
 * renamed or removed, but not when a file already there is written to, and that a watch on a
 * missing directory reads 0. Each test gets a fresh directory under the temp directory and deletes
 * it afterwards. Before each change, AgeDirectory sets the directory's times an hour back, so the
 * stamp read then counts as settled and the one read just after does not.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/fs.h"

namespace koralt::platform {
namespace {

class DirectoryWatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The pid and the test's name keep parallel runs and separate tests out of each other's
    // directory; remove_all first clears anything a crashed run left behind.
    dir_ = std::filesystem::temp_directory_path() /
           ("koralt-watch-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Puts the directory's modification time an hour back, as if nothing
  // had happened in it since.
  void AgeDirectory() {
    // times[0] is the access time and times[1] the modification time; both become now minus 3600
    // seconds.
    timespec times[2]{};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.c_str(), times, 0), 0);
  }
  std::string Directory() const { return dir_.string() + "/"; }

  std::filesystem::path dir_;
};

TEST_F(DirectoryWatchTest, EveryEntryMadeRenamedOrDeletedMovesTheStamp) {
  TDirectoryWatch watch(Directory());
  const std::filesystem::path file = dir_ / "people.jnl";
  const std::filesystem::path moved = dir_ / "people.tjn";
  const std::function<void()> changes[] = {
      [&] { std::ofstream(file).put('x'); },
      [&] { std::filesystem::rename(file, moved); },
      [&] { std::filesystem::remove(moved); },
  };
  for (const auto& change : changes) {
    AgeDirectory();
    const TDirectoryWatch::TStamp before = watch.Stamp();
    ASSERT_NE(before, 0);
    EXPECT_TRUE(TDirectoryWatch::Settled(before));
    change();
    const TDirectoryWatch::TStamp after = watch.Stamp();
    EXPECT_NE(after, before);
    // Just now: a change in the same tick could keep it.
    EXPECT_FALSE(TDirectoryWatch::Settled(after));
  }
  // Writing into a file that is there already is no change of entries.
  std::ofstream(file).put('x');
  AgeDirectory();
  const TDirectoryWatch::TStamp before = watch.Stamp();
  std::ofstream(file, std::ios::app).put('y');
  // Appending changes the file's own times, not the directory's, so the stamp stays as it was.
  EXPECT_EQ(watch.Stamp(), before);
}

TEST_F(DirectoryWatchTest, AWatchOfNoDirectoryReadsNoStamp) {
  TDirectoryWatch watch(Directory() + "missing/");
  EXPECT_EQ(watch.Stamp(), 0);
  // A stamp of 0 stands for "no directory read" and never counts as settled.
  EXPECT_FALSE(TDirectoryWatch::Settled(0));
}

}  // namespace
}  // namespace koralt::platform
