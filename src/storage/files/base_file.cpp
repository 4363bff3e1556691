/*
 * Gives each file of the process one object whose numbered handles keep their own positions, and
 * implements the three kinds of it. The base class moves no bytes: Read and Write only advance a
 * handle's position and the cached size, and the subclasses copy their bytes first or instead,
 * then rely on that bookkeeping. TPhysicalFile makes positioned transfers on one shared descriptor
 * and, once HoldUntilClosed succeeds, keeps the whole file in a memory image until it outgrows it,
 * spills, or closes. TMemoryFile copies into 64 KiB chunks and then calls the base Read or Write
 * to move the position and size. Locks go into an ordered map of non-overlapping ranges, and the
 * physical file also takes them from the operating system.
 */
#include "storage/files/base_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/error_codes.h"
#include "platform/fs.h"
#include "platform/os_error.h"

namespace koralt {

TBaseFile::TBaseFile(TDataEngine* engine, std::string file_name)
    : file_name_(std::move(file_name)), engine_(engine) {}

// A linear scan; the handle list holds only the handles that are open.
int TBaseFile::FindHandle(int handle) const {
  for (std::size_t i = 0; i < handles_.size(); ++i) {
    if (handles_[i].number == handle) return static_cast<int>(i);
  }
  return -1;
}

std::uint64_t TBaseFile::Size() { return size_; }

// last_handle_ only grows, so handle numbers start at 1 and a closed handle's number is not given
// out again.
int TBaseFile::AddHandle() {
  handles_.push_back(TFileHandle{++last_handle_, 0});
  return last_handle_;
}

TFileHandle* TBaseFile::HandleFor(int handle) {
  int index = FindHandle(handle);
  return index < 0 ? nullptr : &handles_[static_cast<std::size_t>(index)];
}

int TBaseFile::Create() {
  size_ = 0;
  return AddHandle();
}

int TBaseFile::Open() { return AddHandle(); }

// An unknown handle is ignored.
void TBaseFile::Close(int handle) {
  int index = FindHandle(handle);
  if (index >= 0) handles_.erase(handles_.begin() + index);
}

int TBaseFile::Rename(const std::string& new_name) {
  file_name_ = new_name;
  return 0;
}

int TBaseFile::Delete() { return 0; }

// Counts the bytes from the position up to the cached size. Example: size 100, position 90, count
// 20 gives 10 and leaves the position at 100; a position at or past the end gives 0.
std::int64_t TBaseFile::Read(int handle, void*, std::uint64_t count) {
  TFileHandle* h = HandleFor(handle);
  if (h == nullptr) return -1;
  std::uint64_t available = h->position >= size_ ? 0 : size_ - h->position;
  std::uint64_t done = std::min(count, available);
  h->position += done;
  return static_cast<std::int64_t>(done);
}

// A truncation sets the size to the position even when the position lies past the end. Example:
// size 10, position 8, count 5 gives position 13 and size 13.
std::int64_t TBaseFile::Write(int handle, const void*, std::uint64_t count) {
  TFileHandle* h = HandleFor(handle);
  if (h == nullptr) return -1;
  if (count == 0) {
    size_ = h->position;
    return 0;
  }
  h->position += count;
  size_ = std::max(size_, h->position);
  return static_cast<std::int64_t>(count);
}

bool TBaseFile::Flush() { return true; }

// For End the virtual Size() is used, so a physical file seeks from its current size. Targets
// below zero clamp to 0 (position 10, Current, -20 gives 0); targets past the end are kept.
std::uint64_t TBaseFile::Seek(int handle, SeekOrigin origin, std::int64_t offset) {
  TFileHandle* h = HandleFor(handle);
  if (h == nullptr) return 0;
  std::int64_t base = 0;
  if (origin == SeekOrigin::Current) base = static_cast<std::int64_t>(h->position);
  if (origin == SeekOrigin::End) base = static_cast<std::int64_t>(Size());
  std::int64_t target = base + offset;
  h->position = target < 0 ? 0 : static_cast<std::uint64_t>(target);
  return h->position;
}

// Rejects an empty range and one whose last byte would pass 2^64-1. Keys are first bytes and
// ranges never overlap, so only the range just before upper_bound(last) can reach the new one.
// Example: with 100..109 held, offset 105 length 10 (last 114) is refused because 109 >= 105,
// while offset 110 length 5 is accepted.
bool TBaseFile::RecordLock(std::uint64_t length, std::uint64_t offset) {
  if (length == 0 || length - 1 > std::numeric_limits<std::uint64_t>::max() - offset) return false;
  std::uint64_t last = offset + length - 1;
  auto after = locks_.upper_bound(last);  // the first range that starts beyond the new one
  if (after != locks_.begin() && std::prev(after)->second.last >= offset) return false;
  locks_.emplace_hint(after, offset, TLockedRange{offset, last, length});
  return true;
}

// Only a range with exactly this first byte and length is released; a partial unlock returns
// false.
bool TBaseFile::ForgetLock(std::uint64_t length, std::uint64_t offset) {
  auto it = locks_.find(offset);
  if (it == locks_.end() || it->second.length != length) return false;
  locks_.erase(it);
  return true;
}

bool TBaseFile::Lock(std::uint64_t length, std::uint64_t offset) { return RecordLock(length, offset); }

bool TBaseFile::Unlock(std::uint64_t length, std::uint64_t offset) { return ForgetLock(length, offset); }

// ---------------------------------------------------------------------------
// Operating-system files: one descriptor for all handles of the process. The
// per-handle positions of the base class stand in for the shared file
// pointer; every transfer is positioned, so handles never disturb each other.

std::uint64_t TPhysicalFile::Size() {
  // The kept image's size wins; a failed size query leaves the cached value in place.
  if (held_.Active()) return held_.Size();
  if (!os_file_.IsOpen()) return size_;
  std::int64_t size = os_file_.Size();
  if (size >= 0) size_ = static_cast<std::uint64_t>(size);
  return size_;
}

// Only the first Create makes the file on disk; the base Create then resets the cached size to 0
// and adds a handle.
int TPhysicalFile::Create() {
  if (!os_file_.IsOpen()) {
    if (int rc = os_file_.Create(file_name_); rc < 0) return rc;
    ReadOnly = false;
    ReadOnlyOnDisk = false;
  }
  return TBaseFile::Create();
}

// Only the first Open opens the descriptor, with this object's ReadOnly and Exclusive flags; later
// opens share it whatever they asked for. The platform may grant read-only access, which the flags
// then record. Size() caches the size on disk.
int TPhysicalFile::Open() {
  if (!os_file_.IsOpen()) {
    bool opened_read_only = false;
    bool read_only_on_disk = false;
    int rc = os_file_.Open(file_name_, {.read_only = ReadOnly, .exclusive = Exclusive},
                           opened_read_only, read_only_on_disk);
    if (rc < 0) return rc;
    ReadOnly = opened_read_only;
    ReadOnlyOnDisk = read_only_on_disk;
    Size();
  }
  return TBaseFile::Open();
}

void TPhysicalFile::Close(int handle) {
  TBaseFile::Close(handle);
  if (OpenCount() > 0) return;
  // A kept file is deleted now (the registry sees to it); should it stay
  // after all, its bytes go to disk first.
  if (held_.Active() && !Temporary) Spill();
  held_.Release();
  os_file_.Close();
}

int TPhysicalFile::Rename(const std::string& new_name) {
  if (held_.Active() && !Spill()) return -KORALT_WRITEERR;
  if (int rc = platform::RenamePath(file_name_, new_name); rc < 0) return rc;
  return TBaseFile::Rename(new_name);
}

// The kept image is dropped without being written.
int TPhysicalFile::Delete() {
  held_.Release();
  return platform::DeletePath(file_name_);
}

// Possible only for a writable, exclusive file with a single handle whose size on disk is at most
// an eighth of the image budget. On success the file becomes Temporary, so it is deleted on its
// last close.
bool TPhysicalFile::HoldUntilClosed() {
  if (held_.Active()) return true;
  if (!os_file_.IsOpen() || OpenCount() != 1 || !Exclusive || ReadOnly || ReadOnlyOnDisk) return false;
  const std::int64_t size = os_file_.Size();
  if (size < 0 || static_cast<std::uint64_t>(size) > THeldImage::kBudget / 8 || !held_.Start()) return false;
  // What the file holds now (a new table's headers) starts the image.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if ((size > 0 && os_file_.ReadAt(0, bytes.data(), bytes.size()) != size) ||
      (size > 0 && !held_.Write(0, bytes.data(), bytes.size()))) {
    held_.Release();
    return false;
  }
  Temporary = true;
  return true;
}

// Writes the image from offset 0 and then cuts the file to the image's size, so no older bytes
// remain past it. On failure the image stays active.
bool TPhysicalFile::Spill() {
  if (!held_.Active()) return true;
  const std::uint64_t size = held_.Size();
  if (!os_file_.IsOpen() || (size > 0 && os_file_.WriteAt(0, held_.Data(), size) != static_cast<std::int64_t>(size)) ||
      os_file_.Truncate(size) < 0) {
    return false;
  }
  size_ = size;
  held_.Release();
  return true;
}

// Of a kept file, a view borrowed from the image; empty for a count of 0 or a range past its end
// (image 100 bytes, position 90, count 20).
platform::OsFileView TPhysicalFile::MapForReading(std::uint64_t position, std::uint64_t count) {
  if (held_.Active()) {
    if (count == 0 || position > held_.Size() || count > held_.Size() - position) return {};
    return platform::OsFileView::Borrowed(held_.Data() + position, position, static_cast<std::size_t>(count));
  }
  return os_file_.MapForReading(position, count);
}

// The position moves only by the bytes actually read.
std::int64_t TPhysicalFile::Read(int handle, void* buffer, std::uint64_t count) {
  TFileHandle* h = HandleFor(handle);
  if (h == nullptr || !os_file_.IsOpen()) {
    platform::SetLastOSError(EBADF);
    return -1;
  }
  std::int64_t done = held_.Active() ? static_cast<std::int64_t>(held_.Read(h->position, buffer, count))
                                     : os_file_.ReadAt(h->position, buffer, count);
  if (done > 0) h->position += static_cast<std::uint64_t>(done);
  return done;
}

std::int64_t TPhysicalFile::Write(int handle, const void* buffer, std::uint64_t count) {
  TFileHandle* h = HandleFor(handle);
  if (h == nullptr || !os_file_.IsOpen()) {
    platform::SetLastOSError(EBADF);
    return -1;
  }
  if (held_.Active()) {
    // Past the budget the file goes on on disk, from all it holds so far.
    if (count == 0 ? held_.Truncate(h->position) : held_.Write(h->position, buffer, count)) {
      h->position += count;
      return static_cast<std::int64_t>(count);
    }
    // Spill puts the bytes on disk, and the same write is then repeated below.
    if (!Spill()) return -1;
  }
  if (count == 0) {
    if (os_file_.Truncate(h->position) < 0) return -1;
    size_ = h->position;
    return 0;
  }
  // A short write advances the position only by the bytes written.
  std::int64_t done = os_file_.WriteAt(h->position, buffer, count);
  if (done > 0) {
    h->position += static_cast<std::uint64_t>(done);
    size_ = std::max(size_, h->position);
  }
  return done;
}

bool TPhysicalFile::Flush() {
  // Nothing of a kept file needs to last: it goes when it is closed.
  if (held_.Active()) return true;
  return os_file_.IsOpen() && os_file_.Flush();
}

std::uint64_t TPhysicalFile::Seek(int handle, SeekOrigin origin, std::int64_t offset) {
  // Transfers are positioned, so each handle's own position is all that needs moving.
  return TBaseFile::Seek(handle, origin, offset);
}

// The lock is recorded first, and if the operating system refuses it the record is removed, so the
// map and the system's locks stay in step.
bool TPhysicalFile::Lock(std::uint64_t length, std::uint64_t offset) {
  // All users in this process share one descriptor, and a descriptor never
  // conflicts with its own locks; the lock list catches overlaps between
  // them, the operating system those with other processes.
  if (!RecordLock(length, offset)) {
    platform::SetLastOSError(EAGAIN);
    return false;
  }
  if (!os_file_.Lock(offset, length)) {
    ForgetLock(length, offset);
    return false;
  }
  return true;
}

bool TPhysicalFile::Unlock(std::uint64_t length, std::uint64_t offset) {
  // The system is asked to unlock only a range this object recorded.
  if (!ForgetLock(length, offset)) return false;
  return os_file_.Unlock(offset, length);
}

// ---------------------------------------------------------------------------
// Memory files: a list of 64 KiB chunks that only grows while the file is in
// use, so a table in memory behaves like one on disk.

int TMemoryFile::Create() {
  // The base Create resets the size to 0.
  chunks_.clear();
  return TBaseFile::Create();
}

int TMemoryFile::Delete() {
  chunks_.clear();
  size_ = 0;
  return 0;
}

int TMemoryFile::Rename(const std::string& new_name) { return TBaseFile::Rename(new_name); }

// The base Read decides the count and advances the position, and the bytes are then copied from
// the saved position. Example: position 65530 and 10 bytes take 6 from chunk 0 at 65530 and 4 from
// chunk 1 at 0.
std::int64_t TMemoryFile::Read(int handle, void* buffer, std::uint64_t count) {
  TFileHandle* h = HandleFor(handle);
  if (h == nullptr) return -1;
  std::uint64_t position = h->position;
  std::int64_t done = TBaseFile::Read(handle, buffer, count);
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (std::uint64_t copied = 0; copied < static_cast<std::uint64_t>(done);) {
    std::uint64_t at = position + copied;
    std::uint64_t in_chunk = at % kChunkSize;
    std::uint64_t piece = std::min<std::uint64_t>(kChunkSize - in_chunk, done - copied);
    std::memcpy(out + copied, chunks_[at / kChunkSize].get() + in_chunk, piece);
    copied += piece;
  }
  return done;
}

std::int64_t TMemoryFile::Write(int handle, const void* buffer, std::uint64_t count) {
  TFileHandle* h = HandleFor(handle);
  if (h == nullptr) return -1;
  std::uint64_t position = h->position;
  if (count == 0) {
    // Chunks are freed only on a truncation to 0; otherwise they stay, holding stale bytes past
    // the new size.
    if (position == 0) chunks_.clear();
    return TBaseFile::Write(handle, buffer, 0);
  }
  // Far beyond any memory this process could hold; keeps the arithmetic exact.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 48;
  if (position > kLimit || count > kLimit - position) {
    platform::SetLastOSError(ENOMEM);
    return -1;
  }
  std::uint64_t end = position + count;
  // Chunks needed is end rounded up to whole chunks: an end of 65537 needs 2.
  std::size_t needed = static_cast<std::size_t>((end + kChunkSize - 1) / kChunkSize);
  try {
    while (chunks_.size() < needed) {
      chunks_.push_back(std::make_unique<std::uint8_t[]>(kChunkSize));  // zero-filled
    }
  } catch (const std::bad_alloc&) {
    // Chunks added before the failure stay in the list.
    platform::SetLastOSError(ENOMEM);
    return -1;
  }
  // Bytes between the old end and this write's start must read as zero even
  // when a truncation left stale data in a kept chunk.
  for (std::uint64_t at = size_; at < position;) {
    std::uint64_t in_chunk = at % kChunkSize;
    std::uint64_t piece = std::min<std::uint64_t>(kChunkSize - in_chunk, position - at);
    std::memset(chunks_[at / kChunkSize].get() + in_chunk, 0, piece);
    at += piece;
  }
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  for (std::uint64_t copied = 0; copied < count;) {
    std::uint64_t at = position + copied;
    std::uint64_t in_chunk = at % kChunkSize;
    std::uint64_t piece = std::min<std::uint64_t>(kChunkSize - in_chunk, count - copied);
    std::memcpy(chunks_[at / kChunkSize].get() + in_chunk, in + copied, piece);
    copied += piece;
  }
  // The base Write advances the position and grows the size.
  return TBaseFile::Write(handle, buffer, count);
}

}  // namespace koralt
