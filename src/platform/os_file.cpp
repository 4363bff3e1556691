/*
 * Implements OsFile and OsFileView. Open, Create and CreateNew set fd_, writable_ and lockable_,
 * then ClaimSharing takes a non-blocking flock, shared or exclusive; a failed claim closes the
 * descriptor. Reads and writes use pread and pwrite at explicit positions, retried on EINTR.
 * Byte-range locks are open-file-description fcntl locks, always of write type and only when
 * lockable_. MapForReading makes page-aligned read-only mappings, which the returned OsFileView
 * unmaps on Reset or destruction. Write, Truncate and Flush ask InjectFault first.
 */
#include "platform/os_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "platform/fault_injection.h"
#include "platform/os_error.h"

namespace koralt::platform {
namespace {

// The largest offset the kernel's off_t calls accept; offsets and lengths above it are refused
// before any call.
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

int OpenFd(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool RangeFits(std::uint64_t offset, std::uint64_t length) {
  // A zero length is refused, since fcntl would read it as "to end of file". The last byte, offset
  // + length - 1, must not pass the maximum, and the test uses subtraction so nothing overflows.
  // Offset max with length 1 passes; with length 2 it fails.
  return length > 0 && offset <= kMaxOffset && length - 1 <= kMaxOffset - offset;
}

bool SetOfdLock(int fd, short type, std::uint64_t offset, std::uint64_t length) {
  if (!RangeFits(offset, length)) {
    SetLastOSError(EINVAL);
    return false;
  }
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  int rc;
  do {
    // F_OFD_SETLK never waits: a conflicting lock fails at once and its errno is recorded.
    rc = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    SetLastOSError(errno);
    return false;
  }
  return true;
}

}  // namespace

OsFile::~OsFile() { Close(); }

// The moved-from object keeps -1, so its destructor closes nothing.
OsFile::OsFile(OsFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), writable_(other.writable_), lockable_(other.lockable_) {}

OsFile& OsFile::operator=(OsFile&& other) noexcept {
  if (this != &other) {
    // The current descriptor is closed first, which drops its flock and byte-range locks before
    // the other file's descriptor takes its place.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    writable_ = other.writable_;
    lockable_ = other.lockable_;
  }
  return *this;
}

int OsFile::ClaimSharing(bool exclusive) {
  // flock() locks belong to the open file description and are independent of
  // the byte-range locks, so they can model "no sharing" between processes
  // without disturbing the engine's lock protocol.
  int rc;
  do {
    rc = ::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // A held flock gives EWOULDBLOCK, recorded as EACCES so it maps to KORALT_OSEACCES.
    int error = errno == EWOULDBLOCK ? EACCES : errno;
    // A failed claim leaves the object closed, and the caller gets only the negated code.
    Close();
    return -FailWith(error);
  }
  return 0;
}

void OsFile::ReleaseSole() {
  if (fd_ < 0) return;
  int rc;
  do {
    // Only the flock is released; byte-range locks are untouched, and errors are ignored.
    rc = ::flock(fd_, LOCK_UN);
  } while (rc < 0 && errno == EINTR);
}

bool OsFile::ClaimSole() {
  if (fd_ < 0) return false;
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc < 0 && errno == EINTR);
  // Contention is recorded as EACCES, as in ClaimSharing.
  if (rc < 0) SetLastOSError(errno == EWOULDBLOCK ? EACCES : errno);
  return rc == 0;
}

bool OsFile::Identity(TFileIdentity& identity) const {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) return false;
  identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  return true;
}

int OsFile::Open(const std::string& path, OpenOptions options, bool& opened_read_only,
                 bool& read_only_on_disk) {
  Close();
  struct stat info {};
  // A stat before opening reports a missing path (ENOENT) and rejects directories with EACCES.
  if (::stat(path.c_str(), &info) != 0) return -FailWith(errno);
  if (S_ISDIR(info.st_mode)) return -FailWith(EACCES);
  // Only the permission bits decide: mode 0444 counts as read-only on disk, while 0644 does not,
  // even when this process may not write.
  read_only_on_disk = (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  opened_read_only = options.read_only || read_only_on_disk;
  // The descriptor is opened for writing whenever the file allows it, also
  // when only reading was asked for: a byte-range lock that excludes other
  // processes needs write access, and a read-only open would only get one
  // that every process can hold at once. Writes stay refused here.
  if (!read_only_on_disk) {
    fd_ = OpenFd(path, O_RDWR);
    // If O_RDWR is refused, e.g. a 0644 file owned by someone else, the file falls back to
    // read-only and cannot lock.
    if (fd_ < 0) opened_read_only = true;
  }
  // lockable_ is true only when the read-write open succeeded.
  lockable_ = fd_ >= 0;
  if (fd_ < 0) fd_ = OpenFd(path, O_RDONLY);
  // errno here comes from the last open tried.
  if (fd_ < 0) return -FailWith(errno);
  writable_ = !opened_read_only;
  // writable_ follows the request, not the descriptor: a read_only request on a writable file
  // keeps an O_RDWR descriptor but refuses writes.
  return ClaimSharing(options.exclusive);
}

int OsFile::Create(const std::string& path) {
  Close();
  // There is no O_TRUNC. The file is emptied only after the exclusive flock succeeds, so a file
  // another process holds is never cut. The 0666 mode is reduced by the umask.
  fd_ = OpenFd(path, O_RDWR | O_CREAT, 0666);
  if (fd_ < 0) return -FailWith(errno);
  writable_ = true;
  lockable_ = true;
  if (int rc = ClaimSharing(true); rc < 0) return rc;
  if (::ftruncate(fd_, 0) != 0) {
    int error = errno;
    Close();
    return -FailWith(error);
  }
  return 0;
}

int OsFile::CreateNew(const std::string& path) {
  Close();
  // O_EXCL fails with EEXIST for any existing name, a symbolic link included.
  fd_ = OpenFd(path, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd_ < 0) return -FailWith(errno);
  writable_ = true;
  lockable_ = true;
  return ClaimSharing(true);
}

void OsFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::int64_t OsFile::ReadAt(std::uint64_t position, void* buffer, std::uint64_t count) {
  if (position > kMaxOffset) {
    SetLastOSError(EINVAL);
    return -1;
  }
  auto* out = static_cast<char*>(buffer);
  std::uint64_t done = 0;
  while (done < count) {
    // Each call asks for the bytes still missing at position + done, and reads cut short by
    // signals are retried.
    ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastOSError(errno);
      return -1;
    }
    // End of file returns the short count, not -1.
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t OsFile::WriteAt(std::uint64_t position, const void* buffer, std::uint64_t count) {
  if (!writable_) {
    SetLastOSError(EBADF);
    return -1;
  }
  // Comparing count with kMaxOffset - position keeps position + count from overflowing.
  if (position > kMaxOffset || count > kMaxOffset - position) {
    SetLastOSError(EFBIG);
    return -1;
  }
  // An injected fault fails the write before any byte moves.
  if (InjectFault(FaultOp::Write)) return -1;
  const auto* in = static_cast<const char*>(buffer);
  std::uint64_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(fd_, in + done, count - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastOSError(errno);
      // A failure after some bytes were written returns that partial count, with the error still
      // recorded; -1 means nothing was written.
      return done > 0 ? static_cast<std::int64_t>(done) : -1;
    }
    done += static_cast<std::uint64_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

int OsFile::Truncate(std::uint64_t size) {
  if (!writable_) return -FailWith(EBADF);
  if (size > kMaxOffset) return -FailWith(EFBIG);
  // An injected truncation fault is reported as EIO.
  if (InjectFault(FaultOp::Truncate)) return -FailWith(EIO);
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return -FailWith(errno);
  return 0;
}

bool OsFile::Flush() {
  if (InjectFault(FaultOp::Flush)) return false;
  if (::fsync(fd_) != 0) {
    SetLastOSError(errno);
    return false;
  }
  return true;
}

std::int64_t OsFile::Size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    SetLastOSError(errno);
    return -1;
  }
  return info.st_size;
}

// The members start from their defaults, so the assignment's Reset finds nothing to unmap.
OsFileView::OsFileView(OsFileView&& other) noexcept { *this = std::move(other); }

OsFileView& OsFileView::operator=(OsFileView&& other) noexcept {
  if (this != &other) {
    Reset();
    base_ = std::exchange(other.base_, nullptr);
    base_length_ = std::exchange(other.base_length_, 0);
    data_ = std::exchange(other.data_, nullptr);
    position_ = std::exchange(other.position_, 0);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

void OsFileView::Reset() noexcept {
  // Borrowed views have a null base_, so Reset only forgets their pointer and never unmaps memory
  // it does not own.
  if (base_ != nullptr) ::munmap(base_, base_length_);
  base_ = nullptr;
  base_length_ = 0;
  data_ = nullptr;
  position_ = 0;
  length_ = 0;
}

OsFileView OsFile::MapForReading(std::uint64_t position, std::uint64_t count) const {
  OsFileView view;
  if (fd_ < 0 || count == 0 || position > kMaxOffset || count > kMaxOffset - position ||
      count > std::numeric_limits<std::size_t>::max() / 2) {
    return view;
  }
  const std::int64_t size = Size();
  // The whole range must lie inside the file's current size, because touching mapped pages past
  // the end raises SIGBUS.
  if (size < 0 || position + count > static_cast<std::uint64_t>(size)) return view;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return view;
  // mmap needs a page-multiple offset. With 4096-byte pages, position 10000 and count 100 give
  // start 8192, length 1908, and data_ at base + 1808.
  const std::uint64_t start = position / static_cast<std::uint64_t>(page) * static_cast<std::uint64_t>(page);
  const auto length = static_cast<std::size_t>(position + count - start);
  // MAP_SHARED lets the view see later writes to the file, and MAP_POPULATE faults the pages in
  // now. A failed mmap records no error and returns the empty view.
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_, static_cast<off_t>(start));
  if (base == MAP_FAILED) return view;
  view.base_ = base;
  view.base_length_ = length;
  view.data_ = static_cast<const std::uint8_t*>(base) + (position - start);
  view.position_ = position;
  view.length_ = static_cast<std::size_t>(count);
  return view;
}

bool OsFile::Lock(std::uint64_t offset, std::uint64_t length) {
  // Every lock the engine takes excludes all other holders of the range.
  // Only a descriptor with write access can hold such a lock; a read-only
  // one (a file the file system lets us only read) could merely share the
  // range with everyone else, so no lock is reported held at all.
  if (!lockable_) {
    SetLastOSError(EBADF);
    return false;
  }
  // Every lock is F_WRLCK, so each excludes all other holders.
  return SetOfdLock(fd_, F_WRLCK, offset, length);
}

bool OsFile::Unlock(std::uint64_t offset, std::uint64_t length) {
  // Unlock skips the lockable_ check, and fcntl accepts unlocking a range that was never held.
  return SetOfdLock(fd_, F_UNLCK, offset, length);
}

}  // namespace koralt::platform
