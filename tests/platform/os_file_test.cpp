/*
 * Tests OsFile, the platform file wrapper: positioned reads and writes past 4 GiB, read-only
 * mapped views, how the read-only request and the file's permissions set Open's two output flags,
 * exclusive opens, and byte-range locks that conflict between handles of one process and between
 * processes. It also tests the errno-to-code mapping, wildcard matching, the directory helpers and
 * a rename that refuses to replace a file. Each OsFileTest works in its own directory, named by
 * pid and test name, and TearDown gives the owner all permissions on the table file back before
 * removing that directory.
 */
#include "platform/os_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "platform/error_codes.h"
#include "platform/fs.h"
#include "platform/os_error.h"

namespace koralt::platform {
namespace {

class OsFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("koralt-osfile-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "table.dat").string();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  // Opens path_ shared, read-only only when asked, and expects 0; the two read-only output flags
  // are thrown away. The OsFile is returned by value.
  OsFile OpenShared(bool read_only = false) {
    OsFile file;
    bool ro = false, ro_disk = false;
    EXPECT_EQ(file.Open(path_, {.read_only = read_only, .exclusive = false}, ro, ro_disk), 0);
    return file;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(OsFileTest, PositionedReadAndWriteBeyondFourGigabytes) {
  OsFile file;
  ASSERT_EQ(file.Create(path_), 0);
  // far = 2^32 + 10 = 4294967306, so the size expected is 4294967309. An offset cut down to 32
  // bits would land at 10 instead.
  const std::uint64_t far = (std::uint64_t{1} << 32) + 10;  // sparse on any sane file system
  ASSERT_EQ(file.WriteAt(far, "abc", 3), 3);
  EXPECT_EQ(file.Size(), static_cast<std::int64_t>(far + 3));
  char got[4] = {};
  // Four bytes are asked for but only three lie before the end, so ReadAt returns 3 and got[3]
  // stays 0 for EXPECT_STREQ.
  EXPECT_EQ(file.ReadAt(far, got, 4), 3);  // short read at the end
  EXPECT_STREQ(got, "abc");
  ASSERT_EQ(file.Truncate(5), 0);
  EXPECT_EQ(file.Size(), 5);
  EXPECT_TRUE(file.Flush());
}

// A view shows the file's bytes from any position (not only a page
// boundary), sees later writes through the same file, and is refused for
// a range past the end, so that nothing mapped lies beyond the file.
TEST_F(OsFileTest, MappedViewShowsTheBytesOnlyInsideTheFile) {
  OsFile file;
  ASSERT_EQ(file.Create(path_), 0);
  std::string bytes(10000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(file.WriteAt(0, bytes.data(), bytes.size()), static_cast<std::int64_t>(bytes.size()));
  // 5000 is not a multiple of any page size, so the view has to point into its mapping at the
  // right offset.
  OsFileView view = file.MapForReading(5000, 4000);
  ASSERT_FALSE(view.Empty());
  EXPECT_EQ(view.Position(), 5000U);
  EXPECT_EQ(view.Length(), 4000U);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.Data()), 4000), bytes.substr(5000, 4000));
  ASSERT_EQ(file.WriteAt(5001, "Z", 1), 1);
  // File offset 5001 is offset 1 in a view that starts at 5000.
  EXPECT_EQ(view.Data()[1], 'Z');
  // Moved, the view keeps its mapping; reset, it is empty.
  OsFileView moved = std::move(view);
  EXPECT_TRUE(view.Empty());
  EXPECT_EQ(moved.Data()[0], static_cast<std::uint8_t>(bytes[5000]));
  moved.Reset();
  EXPECT_TRUE(moved.Empty());
  // 9000 + 1001 = 10001 runs one byte past the 10000-byte file and is refused, while 0 + 10000
  // ends exactly at the end and is mapped.
  EXPECT_TRUE(file.MapForReading(9000, 1001).Empty());
  EXPECT_TRUE(file.MapForReading(20000, 10).Empty());
  EXPECT_TRUE(file.MapForReading(0, 0).Empty());
  EXPECT_FALSE(file.MapForReading(0, 10000).Empty());
  OsFile closed;
  // A default-constructed OsFile was never opened and maps nothing.
  EXPECT_TRUE(closed.MapForReading(0, 1).Empty());
}

TEST_F(OsFileTest, MissingFileMapsToNotFound) {
  OsFile file;
  bool ro = false, ro_disk = false;
  // Open returns the negated KORALT code, and LastOSError still holds the errno it came from.
  EXPECT_EQ(file.Open(path_ + ".none", {}, ro, ro_disk), -KORALT_OSENOENT);
  EXPECT_EQ(LastOSError(), ENOENT);
}

TEST_F(OsFileTest, ReadOnlyFileOpensReadOnly) {
  { OsFile f; ASSERT_EQ(f.Create(path_), 0); }
  ::chmod(path_.c_str(), 0444);
  OsFile file;
  bool ro = false, ro_disk = false;
  ASSERT_EQ(file.Open(path_, {}, ro, ro_disk), 0);
  EXPECT_TRUE(ro);
  EXPECT_TRUE(ro_disk);
  // A descriptor that can only read could merely share a range with every
  // other holder; no lock is reported held.
  EXPECT_FALSE(file.Lock(0, 1));
  EXPECT_EQ(LastOSError(), EBADF);
}

TEST_F(OsFileTest, ReadOnlyOpenOfAWritableFileStillLocksExclusively) {
  { OsFile f; ASSERT_EQ(f.Create(path_), 0); }
  OsFile first, second;
  bool ro = false, ro_disk = false;
  ASSERT_EQ(first.Open(path_, {.read_only = true}, ro, ro_disk), 0);
  EXPECT_TRUE(ro);
  // Here read-only was only asked for, and the file itself can be written, so ro_disk stays false.
  EXPECT_FALSE(ro_disk);
  ASSERT_EQ(second.Open(path_, {.read_only = true}, ro, ro_disk), 0);
  EXPECT_TRUE(first.Lock(100, 1));
  EXPECT_FALSE(second.Lock(100, 1));  // both read-only, still one holder
  // Bytes 90 to 109 take in byte 100, which first holds; byte 101 on the next line does not
  // overlap it.
  EXPECT_FALSE(second.Lock(90, 20));
  EXPECT_TRUE(second.Lock(101, 1));
  // Reading only was asked for: writes stay refused.
  char byte = 'x';
  EXPECT_EQ(first.WriteAt(0, &byte, 1), -1);
  EXPECT_LT(first.Truncate(0), 0);
  // Create left the file empty, and the refused Truncate and write did not change that.
  EXPECT_EQ(first.Size(), 0);
}

TEST_F(OsFileTest, ExclusiveOpenExcludesEveryOtherOpen) {
  { OsFile f; ASSERT_EQ(f.Create(path_), 0); }
  OsFile first;
  bool ro = false, ro_disk = false;
  ASSERT_EQ(first.Open(path_, {.exclusive = true}, ro, ro_disk), 0);
  OsFile second;
  // While first holds the exclusive open, any other open is refused with -KORALT_OSEACCES. Once
  // second holds a shared open, an exclusive open is refused in turn, but another shared one
  // succeeds.
  EXPECT_EQ(second.Open(path_, {}, ro, ro_disk), -KORALT_OSEACCES);
  first.Close();
  EXPECT_EQ(second.Open(path_, {}, ro, ro_disk), 0);
  OsFile third;
  EXPECT_EQ(third.Open(path_, {.exclusive = true}, ro, ro_disk), -KORALT_OSEACCES);
  EXPECT_EQ(third.Open(path_, {}, ro, ro_disk), 0);
}

TEST_F(OsFileTest, ByteRangeLocksConflictBetweenHandlesOfOneProcess) {
  { OsFile f; ASSERT_EQ(f.Create(path_), 0); }
  OsFile a = OpenShared();
  OsFile b = OpenShared();
  // top = 2^63 - 1, the largest int64. One byte at top is the last lockable byte; two bytes would
  // end past the int64 range.
  const std::uint64_t top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(a.Lock(100, 10));
  EXPECT_FALSE(b.Lock(105, 1));
  // A refused lock leaves errno mapping to KORALT_OSEACCES, the same code the exclusive open
  // gives.
  EXPECT_EQ(OSErrorToCode(LastOSError()), KORALT_OSEACCES);
  EXPECT_TRUE(b.Lock(110, 5));  // adjacent, not overlapping
  ASSERT_TRUE(a.Lock(top, 1));  // the very last lockable byte
  EXPECT_FALSE(b.Lock(top, 1));
  EXPECT_FALSE(a.Lock(top, 2));  // would run past the lock space
  ASSERT_TRUE(a.Unlock(100, 10));
  EXPECT_TRUE(b.Lock(105, 1));
  a.Close();  // closing drops the handle's remaining locks
  EXPECT_TRUE(b.Lock(top, 1));
}

TEST_F(OsFileTest, ByteRangeLocksConflictBetweenProcesses) {
  { OsFile f; ASSERT_EQ(f.Create(path_), 0); }
  OsFile mine = OpenShared();
  ASSERT_TRUE(mine.Lock(4096, 16));
  // The child writes its first two results to to_parent and waits for a byte on to_child. The
  // parent reads the results, drops its lock, sends "g", then reads the child's third result.
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    OsFile theirs;
    bool ro = false, ro_disk = false;
    char result[3] = {'x', 'x', 'x'};
    if (theirs.Open(path_, {}, ro, ro_disk) == 0) {
      result[0] = theirs.Lock(4100, 1) ? 'L' : 'b';   // overlaps: must fail
      result[1] = theirs.Lock(8192, 1) ? 'L' : 'b';   // free: must succeed
      char go;
      (void)!::write(to_parent[1], result, 2);
      (void)!::read(to_child[0], &go, 1);             // parent unlocked meanwhile
      result[2] = theirs.Lock(4100, 1) ? 'L' : 'b';
      (void)!::write(to_parent[1], result + 2, 1);
    }
    ::_exit(0);
  }
  char first[2];
  ASSERT_EQ(::read(to_parent[0], first, 2), 2);
  EXPECT_EQ(first[0], 'b');
  EXPECT_EQ(first[1], 'L');
  // The child now holds byte 8192, so this process is refused there too.
  EXPECT_FALSE(mine.Lock(8192, 1));  // the child's lock shuts us out in turn
  ASSERT_TRUE(mine.Unlock(4096, 16));
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  char last;
  ASSERT_EQ(::read(to_parent[0], &last, 1), 1);
  EXPECT_EQ(last, 'L');
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST(OSErrorToCode, MapsErrnoValues) {
  struct Case {
    int error;
    std::uint16_t code;
  } cases[] = {
      {ENOENT, KORALT_OSENOENT}, {ENOTDIR, KORALT_OSENOENT}, {EMFILE, KORALT_OSEMFILE},
      {ENFILE, KORALT_OSEMFILE}, {EACCES, KORALT_OSEACCES},  {EPERM, KORALT_OSEACCES},
      {EROFS, KORALT_OSEACCES},  {EAGAIN, KORALT_OSEACCES},  {EBADF, KORALT_OSEBADF},
      {ENOMEM, KORALT_OSENOMEM}, {ENODEV, KORALT_OSENODEV},  {ENXIO, KORALT_OSENODEV},
      {EXDEV, KORALT_OSENOTSAM}, {EIO, KORALT_OSUNKNOWN},    {ENOSPC, KORALT_OSUNKNOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(OSErrorToCode(c.error), c.code) << c.error;
}

TEST(MatchWildcard, Patterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.dat", "lyrics.dat", true},  {"*.dat", "lyrics.DAT", true}, {"*.dat", "lyrics.idx", false},
      {"ly?ics.*", "lyrics.dat", true}, {"*", "", true},            {"?", "", false},
      {"a*b*c", "aXbYbZc", true},     {"a*b*c", "aXbYbZ", false},   {"**", "x", true},
      {"*.d?t", ".dat", true},
  };
  // The third argument true ignores case, as "lyrics.DAT" shows; false, on the next line, keeps
  // it. "*" matches the empty name, while "?" needs exactly one character. "a*b*c" has to let the
  // first * run past the first b.
  for (const auto& c : cases) EXPECT_EQ(MatchWildcard(c.pattern, c.name, true), c.match) << c.pattern << " " << c.name;
  EXPECT_FALSE(MatchWildcard("*.dat", "x.DAT", false));
}

TEST(Directories, TrailingSeparatorAndTempDirectory) {
  // Surrounding spaces are trimmed and the separator is added only when it is missing.
  EXPECT_EQ(WithTrailingSeparator(" /data "), "/data/");
  EXPECT_EQ(WithTrailingSeparator("/data/"), "/data/");
  const char* saved = std::getenv("TMPDIR");
  // TMPDIR is saved so it can be restored. Set, it gives the directory with a separator added;
  // unset, "/tmp/".
  std::string saved_value = saved ? saved : "";
  ::setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(TempDirectory(), "/var/tmp/");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(TempDirectory(), "/tmp/");
  if (saved) ::setenv("TMPDIR", saved_value.c_str(), 1);
  EXPECT_EQ(CurrentDirectory().back(), '/');
}

}  // namespace
}  // namespace koralt::platform

namespace koralt::platform {
namespace {

TEST(RenamePath, NeverReplacesAnExistingFile) {
  auto dir = std::filesystem::temp_directory_path() / ("koralt-rename-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();
  { OsFile f; ASSERT_EQ(f.Create(a), 0); }
  { OsFile f; ASSERT_EQ(f.Create(b), 0); }
  // b already exists, so the rename is refused and a is left in place; renaming to the free name c
  // succeeds.
  EXPECT_LT(RenamePath(a, b), 0);
  EXPECT_TRUE(PathExists(a));
  EXPECT_EQ(RenamePath(a, c), 0);
  EXPECT_FALSE(PathExists(a));
  EXPECT_TRUE(PathExists(c));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace koralt::platform
