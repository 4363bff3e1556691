#pragma once

// One object per file of the process, shared by every user of that file:
// operating-system files (`TPhysicalFile`) and in-memory files
// (`TMemoryFile`). Users hold numbered handles with their own position. The
// engine's file registry creates, finds and frees these objects.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os_file.h"
#include "storage/files/held_image.h"

namespace koralt {

class TDataEngine;

struct TLockedRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length = 0;
};

struct TFileHandle {
  int number = 0;
  std::uint64_t position = 0;
};

enum class SeekOrigin { Start = 0, Current = 1, End = 2 };

class TBaseFile {
public:
  TBaseFile(TDataEngine* engine, std::string file_name);
  virtual ~TBaseFile() = default;
  TBaseFile(const TBaseFile&) = delete;
  TBaseFile& operator=(const TBaseFile&) = delete;

  // Index of `handle` in the handle list, or -1.
  int FindHandle(int handle) const;
  virtual std::uint64_t Size();
  // Both return a handle number (from 1) or a negative engine error code.
  virtual int Create();
  virtual int Open();
  virtual void Close(int handle);
  // 0 or a negative engine error code.
  virtual int Rename(const std::string& new_name);
  virtual int Delete();
  // Bytes transferred, or -1. A write of 0 bytes truncates the file at the
  // handle's position.
  virtual std::int64_t Read(int handle, void* buffer, std::uint64_t count);
  virtual std::int64_t Write(int handle, const void* buffer, std::uint64_t count);
  virtual bool Flush();
  virtual std::uint64_t Seek(int handle, SeekOrigin origin, std::int64_t offset);
  virtual bool Lock(std::uint64_t length, std::uint64_t offset);
  virtual bool Unlock(std::uint64_t length, std::uint64_t offset);

  virtual bool IsMemoryFile() const = 0;
  // Bytes [position, position + count) mapped for reading, or an empty view
  // (a file in memory, a range past the end): see platform::OsFileView.
  virtual platform::OsFileView MapForReading(std::uint64_t, std::uint64_t) { return {}; }
  // Keeps the file's bytes in memory from now on, and deletes the file
  // when its last handle closes: for a file that one handle holds
  // exclusively and that is thrown away after use (a statement's private
  // result). False when the file cannot be kept so; see THeldImage.
  virtual bool HoldUntilClosed() { return false; }
  virtual bool Held() const { return false; }
  // Of a kept file: room for `count` bytes at `position` in the memory that
  // keeps it, to build them in place (see THeldImage::Room); null for any
  // other file or when there is no room.
  virtual std::uint8_t* HeldRoom(std::uint64_t, std::uint64_t) { return nullptr; }
  // Writes a kept file's bytes to disk and goes on with the file there
  // (still deleted when its last handle closes); true for any other file.
  virtual bool WriteOut() { return true; }

  // Serialises every operation on the file: handles that share it take it
  // around each seek-and-transfer pair.
  std::recursive_mutex& Mutex() { return mutex_; }

  TDataEngine* Engine() const { return engine_; }
  const std::string& FileName() const { return file_name_; }
  std::uint16_t OpenCount() const { return static_cast<std::uint16_t>(handles_.size()); }

  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyOnDisk = false;  // opened read-only because the file itself is
  bool Temporary = false;       // deleted when its last handle closes
  bool Hidden = false;

protected:
  int AddHandle();
  TFileHandle* HandleFor(int handle);
  // Records a lock unless it overlaps one already held through this object.
  bool RecordLock(std::uint64_t length, std::uint64_t offset);
  bool ForgetLock(std::uint64_t length, std::uint64_t offset);

  std::string file_name_;
  std::uint64_t size_ = 0;

private:
  TDataEngine* engine_;
  std::recursive_mutex mutex_;
  // The ranges locked through this file, by first byte; they never
  // overlap, so only a range's predecessor can reach into it. A
  // transaction may keep many thousands of record locks.
  std::map<std::uint64_t, TLockedRange> locks_;
  std::vector<TFileHandle> handles_;
  int last_handle_ = 0;
};

class TPhysicalFile final : public TBaseFile {
public:
  using TBaseFile::TBaseFile;

  std::uint64_t Size() override;
  int Create() override;
  int Open() override;
  void Close(int handle) override;
  int Rename(const std::string& new_name) override;
  int Delete() override;
  std::int64_t Read(int handle, void* buffer, std::uint64_t count) override;
  std::int64_t Write(int handle, const void* buffer, std::uint64_t count) override;
  bool Flush() override;
  std::uint64_t Seek(int handle, SeekOrigin origin, std::int64_t offset) override;
  bool Lock(std::uint64_t length, std::uint64_t offset) override;
  bool Unlock(std::uint64_t length, std::uint64_t offset) override;
  bool IsMemoryFile() const override { return false; }
  platform::OsFileView MapForReading(std::uint64_t position, std::uint64_t count) override;
  bool HoldUntilClosed() override;
  bool Held() const override { return held_.Active(); }
  std::uint8_t* HeldRoom(std::uint64_t position, std::uint64_t count) override {
    return held_.Active() ? held_.Room(position, count) : nullptr;
  }
  bool WriteOut() override { return Spill(); }

private:
  // Writes the kept bytes to the file and goes on without them; false
  // when the file refuses them.
  bool Spill();

  platform::OsFile os_file_;
  THeldImage held_;
};

class TMemoryFile final : public TBaseFile {
public:
  static constexpr std::uint64_t kChunkSize = 65536;

  using TBaseFile::TBaseFile;

  int Create() override;
  int Delete() override;
  int Rename(const std::string& new_name) override;
  std::int64_t Read(int handle, void* buffer, std::uint64_t count) override;
  std::int64_t Write(int handle, const void* buffer, std::uint64_t count) override;
  bool IsMemoryFile() const override { return true; }

  std::uint64_t AllocatedSize() const { return chunks_.size() * kChunkSize; }

private:
  std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
};

}  // namespace koralt
