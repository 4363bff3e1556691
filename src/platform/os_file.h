#pragma once

// A thin owner of one operating-system file descriptor with positioned I/O
// and byte-range locks. Failures return negative engine codes (and record
// the errno as the thread's last OS error) instead of throwing, so the file
// layers above decide how to report them.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fs.h"

namespace koralt::platform {

// Bytes of an open file mapped read-only into memory; unmapped when the
// view goes. Touching the view after the file has been cut below its end
// kills the process (SIGBUS): a holder uses it only while nothing can
// shorten the file, and maps no further than the file reached when mapped.
class OsFileView {
public:
  OsFileView() = default;
  ~OsFileView() { Reset(); }
  OsFileView(const OsFileView&) = delete;
  OsFileView& operator=(const OsFileView&) = delete;
  OsFileView(OsFileView&& other) noexcept;
  OsFileView& operator=(OsFileView&& other) noexcept;

  // Bytes that lie in this process's memory already (a file kept there):
  // the view only points at them, and whoever keeps them keeps them while
  // the view is used.
  static OsFileView Borrowed(const std::uint8_t* data, std::uint64_t position, std::size_t length) {
    OsFileView view;
    view.data_ = data;
    view.position_ = position;
    view.length_ = length;
    return view;
  }

  bool Empty() const { return data_ == nullptr; }
  // The first byte asked for and how many follow it.
  const std::uint8_t* Data() const { return data_; }
  std::uint64_t Position() const { return position_; }
  std::size_t Length() const { return length_; }
  void Reset() noexcept;

private:
  friend class OsFile;
  void* base_ = nullptr;  // the mapping, from a page boundary
  std::size_t base_length_ = 0;
  const std::uint8_t* data_ = nullptr;
  std::uint64_t position_ = 0;
  std::size_t length_ = 0;
};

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
  // The whole-file sharing lock of a file created or opened for sole use,
  // given up while the file stays open (another may then claim it) and
  // claimed again, without waiting: false when another holds it.
  void ReleaseSole();
  bool ClaimSole();
  // Which file is open; false when it cannot be told.
  bool Identity(TFileIdentity& identity) const;

  // Positioned transfers; return the number of bytes moved or -1.
  std::int64_t ReadAt(std::uint64_t position, void* buffer, std::uint64_t count);
  std::int64_t WriteAt(std::uint64_t position, const void* buffer, std::uint64_t count);

  // Maps bytes [position, position + count) for reading, faulted in at
  // once, when the file holds all of them now; an empty view when it does
  // not or the system refuses (the caller reads instead).
  OsFileView MapForReading(std::uint64_t position, std::uint64_t count) const;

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
