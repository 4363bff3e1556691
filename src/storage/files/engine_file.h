#pragma once

// A table's view of one of its files: the name, the registry handle it holds
// and I/O that reports failures as engine errors naming the table.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/os_file.h"

namespace koralt {

class TBaseFile;
class TDataEngine;
class TTableJournal;

// A copy of an engine file is its bytes either raw or as a compressed copy
// stream: the MD5 digest of "KORALT_COMP", the level byte, then chunks of an
// int32 length and that many bytes of zlib data, one chunk per 65,536 bytes of
// the file. Progress reports the percentage of the file's bytes copied,
// whenever it has grown by at least `ProgressStep`, and 100 once at the end.
struct TCopyOptions {
  static constexpr std::uint64_t kWholeFile = UINT64_MAX;
  int Level = 0;  // 0: raw; 1 to 9: compressed at that level
  std::function<void(int percent)> Progress;
  int ProgressStep = 10;
  // Copies exactly this many bytes from the start of the file (a file that
  // ends earlier raises KORALT_READERR): a copy whose size was recorded
  // before it never holds more or less than that.
  std::uint64_t Size = kWholeFile;
};

class TEngineFile {
public:
  TEngineFile(TDataEngine& engine, bool in_memory, std::string file_name, std::string table_name);
  virtual ~TEngineFile();
  TEngineFile(const TEngineFile&) = delete;
  TEngineFile& operator=(const TEngineFile&) = delete;

  const std::string& FileName() const { return file_name_; }
  const std::string& TableName() const { return table_name_; }

  virtual void Open(bool exclusive, bool read_only);
  virtual void Close();
  virtual void Create(bool temporary = false, bool hidden = false);
  virtual void Delete();
  virtual void Rename(const std::string& new_name);

  // Reads at `position`. Fewer bytes than asked raise KORALT_READERR unless
  // `allow_short`; returns the bytes read.
  std::uint64_t Read(std::uint64_t position, void* buffer, std::uint64_t count, bool allow_short);
  // Writes at `position`; a short write raises KORALT_WRITEERR. A count of 0
  // truncates the file at `position`. With a journal attached, the old
  // bytes of the range reach the journal first.
  void Write(std::uint64_t position, const void* buffer, std::uint64_t count);
  // Write for a range whose every byte that differs from the file the
  // attached journal has already saved (the rest rewritten as the file
  // holds it): the journal is not asked again for the whole range.
  // REQUIRES: count > 0.
  void WriteSaved(std::uint64_t position, const void* buffer, std::uint64_t count);
  void Truncate(std::uint64_t size) { Write(size, nullptr, 0); }
  void Flush();
  std::uint64_t PhysicalSize() const;
  // Bytes [position, position + count) mapped for reading when the file on
  // disk holds them all; an empty view otherwise (the caller reads). The
  // caller keeps the view only while nothing can shorten the file.
  platform::OsFileView MapForReading(std::uint64_t position, std::uint64_t count) const;
  // Keeps the file in this process's memory until its last handle closes,
  // when it is deleted (see TBaseFile::HoldUntilClosed); false when it
  // cannot be kept so and stays as it is.
  bool HoldUntilClosed();
  bool Held() const;
  // Room to build bytes in place in a kept file's memory, which a Write of
  // exactly those bytes from there then takes without a copy; null when
  // the file is not kept, has no room, or a journal must see its writes.
  // The room lasts while the file stays kept (see TBaseFile::WriteOut).
  std::uint8_t* HeldRoom(std::uint64_t position, std::uint64_t count);
  // Writes a kept file's bytes to disk (see TBaseFile::WriteOut); raises
  // KORALT_WRITEERR when the file refuses them.
  void WriteOut();

  // Byte-range locks on the file (report success; never raise). Within the
  // process, ranges held through the shared registry entry exclude each
  // other; between processes the operating system's locks do.
  bool LockRange(std::uint64_t offset, std::uint64_t length);
  bool UnlockRange(std::uint64_t offset, std::uint64_t length);

  // ----- copies (backup and upgrade; see TCopyOptions) -----
  // REQUIRES (all five): this file is open.
  // Copies the whole file into the new file `target` (same kind, memory or
  // disk), created exclusively.
  void CopyToFile(const std::string& target, const TCopyOptions& options = {});
  // Replaces this file's contents by those of the copy `source`, compressed
  // or raw (decided by its first 16 bytes); the file is cut to the restored
  // length.
  void RestoreFromFile(const std::string& source);
  // Writes the copy stream into the open `target` at `position`; returns the
  // position after it.
  std::uint64_t CopyIntoFile(TEngineFile& target, std::uint64_t position, const TCopyOptions& options = {});
  // Replaces this file's contents by the copy of `size` bytes that starts at
  // `position` in the open `source`; returns the position after the copy.
  // Only the progress members of `options` count.
  std::uint64_t RestoreFromOpenFile(TEngineFile& source, std::uint64_t position, std::uint64_t size,
                                    const TCopyOptions& options = {});
  // The position after the copy of `size` bytes that starts at `position`
  // in `source`, read through (and checked) without writing anything.
  static std::uint64_t SkipCopiedFile(TEngineFile& source, std::uint64_t position, std::uint64_t size);

  // The rollback journal that sees every write of this file as `kind`
  // (see table_journal.h); null for none.
  void SetJournal(TTableJournal* journal, int kind) {
    journal_ = journal;
    journal_kind_ = kind;
  }
  TTableJournal* Journal() const { return journal_; }
  int JournalKind() const { return journal_kind_; }

  // How many writes (truncations included) went through this handle: a
  // copy of the file's bytes taken while the count stays the same, by a
  // holder nobody else can write past, is still what the file holds.
  std::uint64_t WriteCount() const { return writes_; }

  bool IsOpen() const { return base_ != nullptr; }
  bool InMemory() const { return in_memory_; }
  bool Exclusive() const { return exclusive_; }
  bool ReadOnly() const { return read_only_; }
  bool FoundReadOnly() const { return found_read_only_; }
  TDataEngine& Engine() const { return engine_; }
  TBaseFile* BaseFile() const { return base_; }

private:
  [[noreturn]] void Fail(int negative_code) const;

  TDataEngine& engine_;
  bool in_memory_;
  std::string file_name_;
  std::string table_name_;
  TBaseFile* base_ = nullptr;
  TTableJournal* journal_ = nullptr;
  int journal_kind_ = 0;
  int handle_ = 0;
  bool exclusive_ = false;
  bool read_only_ = false;
  bool found_read_only_ = false;
  std::uint64_t writes_ = 0;
};

}  // namespace koralt
