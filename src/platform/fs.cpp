/*
 * Wraps POSIX file-system calls for the engine: deleting and renaming files, checking existence
 * and identity, reading a file's start, syncing a directory, listing by wildcard, finding names
 * without regard to case, and building directory paths. Failures take one of two forms. Functions
 * returning int give a negated engine code from FailWith. The others return false, -1 or an empty
 * list after SetLastOSError, so callers read LastOSError for the cause. TDirectoryWatch keeps one
 * directory descriptor open: Stamp reads its modification time through fstat, and Settled decides
 * whether that stamp is old enough to mark changes.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/charcase.h"
#include "platform/os_error.h"
#include "platform/text.h"

namespace koralt::platform {
namespace {

// Upper-cases ASCII a–z only, e.g. 'q' becomes 'Q'; every other byte, including those above 127,
// is compared exactly, so case-insensitive wildcards fold ASCII letters alone.
char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }


}  // namespace

int DeletePath(const std::string& path) {
  // The negated engine code keeps 0 as the only success value; the errno itself stays available
  // through LastOSError.
  if (::unlink(path.c_str()) != 0) return -FailWith(errno);
  return 0;
}

int RenamePath(const std::string& from, const std::string& to) {
  // Like the engine's rename on other systems, never replace an existing
  // file; the kernel checks and renames in one step where the file system
  // allows it.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL comes from file systems without RENAME_NOREPLACE and ENOSYS from kernels without
  // renameat2. Only these fall back; any other failure, EEXIST included, is reported as it is.
  if (errno != EINVAL && errno != ENOSYS) return -FailWith(errno);
  // Without kernel support, a stat check stands in for RENAME_NOREPLACE and reports EEXIST as the
  // last OS error.
  if (PathExists(to)) return -FailWith(EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return -FailWith(errno);
  return 0;
}

int ReplacePath(const std::string& from, const std::string& to) {
  // rename replaces an existing `to` on the same file system; across file systems it fails with
  // EXDEV, which maps to KORALT_OSENOTSAM.
  if (::rename(from.c_str(), to.c_str()) != 0) return -FailWith(errno);
  return 0;
}

bool PathExists(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, and any failure, a permission error included, reads as absent
  // without recording an error.
  return ::stat(path.c_str(), &info) == 0;
}

bool PathIdentity(const std::string& path, TFileIdentity& identity) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    SetLastOSError(errno);
    return false;
  }
  // stat follows links, so a link gives its target's device and inode, the same pair
  // OsFile::Identity gets from fstat on an open descriptor.
  identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  return true;
}

std::int64_t ReadFileStart(const std::string& path, void* buffer, std::size_t count) {
  int fd;
  // An open interrupted by a signal is retried, not reported.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetLastOSError(errno);
    return -1;
  }
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    // pread at offset `done` needs no file position and loops over short reads until `count` bytes
    // arrive.
    const ssize_t n = ::pread(fd, out + done, count - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastOSError(errno);
      ::close(fd);
      return -1;
    }
    // End of file ends the loop early: a 10-byte file read with count 64 returns 10.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return static_cast<std::int64_t>(done);
}

// A failed open leaves fd_ negative, so Stamp returns 0 and Settled never accepts it.
TDirectoryWatch::TDirectoryWatch(const std::string& directory)
    : fd_(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

TDirectoryWatch::~TDirectoryWatch() {
  if (fd_ >= 0) ::close(fd_);
}

TDirectoryWatch::TStamp TDirectoryWatch::Stamp() const {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) return 0;
  // Seconds and nanoseconds join into one count, e.g. 5 s and 123 ns give 5'000'000'123.
  const TStamp stamp = static_cast<TStamp>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  // Times at or before the epoch fold into 0, the same value as an unreadable stamp.
  return stamp > 0 ? stamp : 0;
}

bool TDirectoryWatch::Settled(TStamp stamp) {
  // An unreadable stamp is never settled; a stamp ahead of the clock gives a negative difference
  // and is not settled either.
  if (stamp <= 0) return false;
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const TStamp current = static_cast<TStamp>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  // File systems that keep whole seconds (or two) show no nanoseconds;
  // the others stamp with the kernel's clock tick, a few milliseconds.
  const TStamp margin = stamp % 1'000'000'000 == 0 ? TStamp{3'000'000'000} : TStamp{100'000'000};
  return current - stamp > margin;
}

bool SyncDirectory(const std::string& directory) {
  int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    SetLastOSError(errno);
    return false;
  }
  bool ok = ::fsync(fd) == 0;
  // errno is recorded before close, which could change it.
  if (!ok) SetLastOSError(errno);
  ::close(fd);
  return ok;
}

// For example, "a*c" against "abbc": 'a' matches, '*' records star=1 and resume=1, 'c' fails on
// 'b' twice, and each failure lets the star take one more byte, until 'c' meets 'c' and both ends
// are reached.
bool MatchWildcard(std::string_view pattern, std::string_view name, bool ignore_case) {
  // Iterative matcher with one backtrack point for the latest '*'.
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  auto same = [&](char a, char b) { return ignore_case ? Fold(a) == Fold(b) : a == b; };
  while (n < name.size()) {
    // '?' takes exactly one byte, so a multi-byte character needs one '?' per byte.
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && same(pattern[p], name[n])))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // Backtracking lets the latest '*' absorb one more byte of the name and retries the rest of
      // the pattern from just after it.
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> ListDirectory(const std::string& pattern) {
  std::string directory = ".";
  std::string mask = pattern;
  if (auto slash = pattern.rfind('/'); slash != std::string::npos) {
    directory = pattern.substr(0, slash + 1);
    mask = pattern.substr(slash + 1);
  }
  std::vector<std::string> names;
  // closedir runs on every return through the unique_ptr.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir) {
    SetLastOSError(errno);
    // An empty list also means no match, so only the recorded OS error tells an unreadable
    // directory apart.
    return names;
  }
  while (dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    std::string full = directory == "." ? name : directory + name;
    // stat follows links, so a link to a regular file is listed; entries that vanish or fail stat
    // are skipped.
    if (::stat(full.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (MatchWildcard(mask, name, true)) names.push_back(std::move(name));
  }
  return names;
}

// `directory` needs its trailing '/' because stat paths are built by plain concatenation; an empty
// one opens "." and leaves bare names.
std::vector<std::string> FindFilesIgnoringCase(const std::string& directory, std::string_view name) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.empty() ? "." : directory.c_str()), ::closedir);
  if (!dir) {
    SetLastOSError(errno);
    return names;
  }
  // Names are compared first, so that only the few that match cost a stat.
  while (dirent* entry = ::readdir(dir.get())) {
    // The cheap SameText1256 test rejects most entries before any stat is made.
    if (!SameText1256(entry->d_name, name)) continue;
    if (entry->d_type != DT_REG) {
      // DT_REG is taken as it is; DT_UNKNOWN (no type reported) and DT_LNK (a link, whose target
      // decides) need stat, and every other type is rejected. On a case-sensitive file system,
      // several names such as "Data.db" and "data.DB" can all be returned.
      if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) continue;
      struct stat info {};
      if (::stat((directory + entry->d_name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    }
    names.emplace_back(entry->d_name);
  }
  return names;
}

std::string WithTrailingSeparator(std::string_view directory) {
  std::string out(TrimBlanks(directory));
  // Only spaces are trimmed. An empty or all-blank input stays empty with no '/' added, so it
  // still means the working directory. " tmp " becomes "tmp/".
  if (!out.empty() && out.back() != '/') out += '/';
  return out;
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return WithTrailingSeparator(dir != nullptr && *dir != '\0' ? dir : "/tmp");
}

std::string CurrentDirectory() {
  // getcwd with a null buffer allocates the path, which the unique_ptr frees. If the call fails,
  // "./" is used instead.
  std::unique_ptr<char, decltype(&std::free)> path(::getcwd(nullptr, 0), &std::free);
  return path ? WithTrailingSeparator(path.get()) : std::string("./");
}

}  // namespace koralt::platform
