#pragma once

// File-system services the engine needs beyond a single open file. Paths use
// '/'; directories handed around by the engine carry a trailing '/'.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace koralt::platform {

// 0 or a negative engine code.
int DeletePath(const std::string& path);
int RenamePath(const std::string& from, const std::string& to);
// Renames, replacing an existing `to` in one step (the old file stays whole
// until the new one has its name).
int ReplacePath(const std::string& from, const std::string& to);

bool PathExists(const std::string& path);

// Which file a name stands for: two names (or a name and an open file)
// with the same identity are one file.
struct TFileIdentity {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  bool operator==(const TFileIdentity&) const = default;
};
// False when `path` names no file (the OS error recorded).
bool PathIdentity(const std::string& path, TFileIdentity& identity);

// Reads up to `count` bytes from the start of the file at `path` without
// taking any lock on it, also while another holds it for sole use: the
// number of bytes read, or -1 (the OS error recorded).
std::int64_t ReadFileStart(const std::string& path, void* buffer, std::size_t count);

// A directory held open to learn cheaply whether entries were created,
// renamed or deleted in it: each does so moves its modification time,
// which one call on the open directory reads (no walk of the path).
class TDirectoryWatch {
public:
  // The modification time, in nanoseconds since the epoch; 0 when it
  // cannot be read.
  using TStamp = std::int64_t;

  // `directory` may end with '/'; empty is the working directory. A
  // directory that cannot be opened gives a watch that reads no stamp.
  explicit TDirectoryWatch(const std::string& directory);
  ~TDirectoryWatch();
  TDirectoryWatch(const TDirectoryWatch&) = delete;
  TDirectoryWatch& operator=(const TDirectoryWatch&) = delete;

  TStamp Stamp() const;
  // Whether `stamp`, read just now, lies far enough in the past that any
  // later change of the directory gets a different one, however coarse
  // the clock the file system stamps with (a change in the same tick as
  // the stamp would otherwise leave it as it was).
  static bool Settled(TStamp stamp);

private:
  int fd_ = -1;
};

// Asks the operating system to make the directory's entries (files created,
// renamed or deleted in it) durable; `directory` may end with '/'.
bool SyncDirectory(const std::string& directory);

// Names (without directory) of the regular files in the directory part of
// `pattern` whose name matches the last part ('*' any run, '?' one
// character, letters compared without regard to case).
std::vector<std::string> ListDirectory(const std::string& pattern);

// Names of the regular files in `directory` (ending with '/', or empty for
// the working directory) that equal `name` without regard to case.
std::vector<std::string> FindFilesIgnoringCase(const std::string& directory, std::string_view name);

// Wildcard match of a whole name against a pattern of '*' and '?'.
bool MatchWildcard(std::string_view pattern, std::string_view name, bool ignore_case);

// Adds the trailing '/' the engine expects on a directory (after trimming blanks).
std::string WithTrailingSeparator(std::string_view directory);

// TMPDIR when set, else /tmp; with a trailing '/'.
std::string TempDirectory();

// The process's working directory, with a trailing '/'.
std::string CurrentDirectory();

}  // namespace koralt::platform
