#pragma once

// A thin owner of one operating-system file descriptor with positioned I/O
// and byte-range locks. Failures return negative engine codes (and record
// the errno as the thread's last OS error) instead of throwing, so the file
// layers above decide how to report them.

#include <cstdint>
#include <string>

namespace koralt::platform {

struct OpenOptions {
  bool read_only = false;  // ask only for read access
  bool exclusive = false;  // no other open of the file may coexist
};

class OsFile {
public:
  OsFile() = default;
  ~OsFile();
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;
  OsFile(OsFile&& other) noexcept;
  OsFile& operator=(OsFile&& other) noexcept;

  // Opens an existing file. Read-write access falls back to read-only when
  // the file or the file system refuses writing; `opened_read_only` tells
  // which one was granted, and `read_only_on_disk` whether the file's own
  // permissions made it read-only. A read-only open of a writable file
  // still gets a descriptor that can lock (writes are refused all the
  // same). Returns 0 or a negative engine code.
  int Open(const std::string& path, OpenOptions options, bool& opened_read_only,
           bool& read_only_on_disk);

  // Creates (or empties) a file for reading and writing, for sole use.
  int Create(const std::string& path);
  // Creates a file that must not exist yet, for reading and writing, for
  // sole use; an existing file fails it with the last OS error EEXIST.
  int CreateNew(const std::string& path);

  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // Positioned transfers; return the number of bytes moved or -1.
  std::int64_t ReadAt(std::uint64_t position, void* buffer, std::uint64_t count);
  std::int64_t WriteAt(std::uint64_t position, const void* buffer, std::uint64_t count);

  int Truncate(std::uint64_t size);
  bool Flush();
  std::int64_t Size() const;

  // Byte-range locks on the open file description: they conflict with locks
  // taken through any other open of the same file, in this process or
  // another, and never block. Offsets up to 2^63 - 1 are accepted. Every
  // lock is exclusive; a file that could only be opened for reading can
  // hold none (Lock fails with EBADF).
  bool Lock(std::uint64_t offset, std::uint64_t length);
  bool Unlock(std::uint64_t offset, std::uint64_t length);

private:
  // Whole-file sharing lock standing in for the open's sharing mode.
  int ClaimSharing(bool exclusive);

  int fd_ = -1;
  bool writable_ = false;  // writes are allowed
  bool lockable_ = false;  // the descriptor has write access, so its locks exclude others
};

}  // namespace koralt::platform
