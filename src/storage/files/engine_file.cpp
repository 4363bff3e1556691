/*
 * Implements a table file's life cycle and I/O over a handle and TBaseFile obtained from
 * TDataEngine. Open and Create take both from the engine, Close hands them back, and Delete and
 * Rename close first so no handle stays on the old name. Each access to the shared TBaseFile holds
 * its mutex, so one holder's seek and transfer are never split by another's. Failures become table
 * errors naming the table; Write has the attached journal save the old bytes before WriteSaved
 * transfers and counts them.
 */
#include "storage/files/engine_file.h"

#include <mutex>

#include "platform/error_codes.h"
#include "storage/data_engine.h"
#include "storage/files/table_journal.h"

namespace koralt {

TEngineFile::TEngineFile(TDataEngine& engine, bool in_memory, std::string file_name,
                         std::string table_name)
    : engine_(engine),
      in_memory_(in_memory),
      file_name_(std::move(file_name)),
      table_name_(std::move(table_name)) {}

// The call runs inside the base destructor, so it reaches TEngineFile::Close and never an
// override.
TEngineFile::~TEngineFile() { Close(); }

void TEngineFile::Fail(int negative_code) const {
  // The engine reports failures as negative numbers; negating turns an rc of -N into error code N.
  RaiseTableError(static_cast<std::uint16_t>(-negative_code), table_name_);
}

void TEngineFile::Open(bool exclusive, bool read_only) {
  Close();
  // ro and ro_on_disk go to OpenFile and are stored from there after it returns.
  bool ro = read_only;
  bool ro_on_disk = false;
  TBaseFile* base = nullptr;
  int rc = engine_.OpenFile(file_name_, in_memory_, exclusive, false, ro, ro_on_disk, base);
  if (rc < 0) Fail(rc);
  base_ = base;
  // A non-negative rc is the handle itself.
  handle_ = rc;
  exclusive_ = exclusive;
  read_only_ = ro;
  found_read_only_ = ro_on_disk;
}

void TEngineFile::Close() {
  // Closing a closed file does nothing, so an explicit Close followed by the destructor is
  // harmless.
  if (base_ == nullptr) return;
  engine_.CloseFile(base_, handle_);
  base_ = nullptr;
  handle_ = 0;
}

void TEngineFile::Create(bool temporary, bool hidden) {
  Close();
  TBaseFile* base = nullptr;
  int rc = engine_.CreateFile(file_name_, in_memory_, temporary, hidden, base);
  if (rc < 0) Fail(rc);
  base_ = base;
  handle_ = rc;
  // A newly created file is held exclusively and writable.
  exclusive_ = true;
  read_only_ = false;
  found_read_only_ = false;
}

void TEngineFile::Delete() {
  Close();
  if (int rc = engine_.DeleteFile(file_name_, in_memory_); rc < 0) Fail(rc);
}

void TEngineFile::Rename(const std::string& new_name) {
  Close();
  if (int rc = engine_.RenameFile(file_name_, in_memory_, new_name); rc < 0) Fail(rc);
  // Assigned only after a successful rename; a failure raises first and keeps the old name.
  file_name_ = new_name;
}

std::uint64_t TEngineFile::Read(std::uint64_t position, void* buffer, std::uint64_t count,
                                bool allow_short) {
  if (base_ == nullptr) RaiseTableError(KORALT_READERR, table_name_);
  std::int64_t done;
  {
    // Seek and read share one lock, so another user of the same base cannot move the position in
    // between.
    std::lock_guard guard(base_->Mutex());
    base_->Seek(handle_, SeekOrigin::Start, static_cast<std::int64_t>(position));
    done = base_->Read(handle_, buffer, count);
  }
  // With allow_short a shortfall simply returns the smaller count (0 at the end of the file);
  // without it any shortfall raises.
  if (done < 0 || (static_cast<std::uint64_t>(done) < count && !allow_short)) {
    RaiseTableError(KORALT_READERR, table_name_);
  }
  return static_cast<std::uint64_t>(done);
}

void TEngineFile::Write(std::uint64_t position, const void* buffer, std::uint64_t count) {
  if (base_ == nullptr || read_only_) RaiseTableError(KORALT_WRITEERR, table_name_);
  if (journal_ != nullptr) {
    try {
      // The journal must hold the old bytes before they are overwritten; if saving fails it is
      // marked failed, the error propagates and nothing is written.
      journal_->BeforeWrite(journal_kind_, position, count);
    } catch (...) {
      journal_->MarkFailed();
      throw;
    }
  }
  WriteSaved(position, buffer, count);
}

void TEngineFile::WriteSaved(std::uint64_t position, const void* buffer, std::uint64_t count) {
  if (base_ == nullptr || read_only_) RaiseTableError(KORALT_WRITEERR, table_name_);
  // Counted by every path that writes, so that runs read past the cache
  // see that they may be stale.
  ++writes_;
  std::int64_t done;
  {
    std::lock_guard guard(base_->Mutex());
    base_->Seek(handle_, SeekOrigin::Start, static_cast<std::int64_t>(position));
    done = base_->Write(handle_, buffer, count);
  }
  // A partial write raises too, and the journal is marked failed because the file may now hold
  // part of the new bytes.
  if (done < 0 || static_cast<std::uint64_t>(done) != count) {
    if (journal_ != nullptr) journal_->MarkFailed();
    RaiseTableError(KORALT_WRITEERR, table_name_);
  }
}

void TEngineFile::Flush() {
  if (base_ == nullptr) return;
  std::lock_guard guard(base_->Mutex());
  if (!base_->Flush()) RaiseTableError(KORALT_WRITEERR, table_name_);
}

std::uint64_t TEngineFile::PhysicalSize() const {
  if (base_ == nullptr) return 0;
  std::lock_guard guard(base_->Mutex());
  return base_->Size();
}

platform::OsFileView TEngineFile::MapForReading(std::uint64_t position, std::uint64_t count) const {
  if (base_ == nullptr) return {};
  std::lock_guard guard(base_->Mutex());
  return base_->MapForReading(position, count);
}

bool TEngineFile::HoldUntilClosed() {
  if (base_ == nullptr || read_only_) return false;
  std::lock_guard guard(base_->Mutex());
  return base_->HoldUntilClosed();
}

bool TEngineFile::Held() const {
  if (base_ == nullptr) return false;
  std::lock_guard guard(base_->Mutex());
  return base_->Held();
}

std::uint8_t* TEngineFile::HeldRoom(std::uint64_t position, std::uint64_t count) {
  // A journal must see every write, so no room is offered while one is attached.
  if (base_ == nullptr || read_only_ || journal_ != nullptr) return nullptr;
  std::lock_guard guard(base_->Mutex());
  return base_->HeldRoom(position, count);
}

void TEngineFile::WriteOut() {
  if (base_ == nullptr) return;
  std::lock_guard guard(base_->Mutex());
  if (!base_->WriteOut()) RaiseTableError(KORALT_WRITEERR, table_name_);
}

bool TEngineFile::LockRange(std::uint64_t offset, std::uint64_t length) {
  if (base_ == nullptr) return false;
  std::lock_guard guard(base_->Mutex());
  // TBaseFile::Lock and Unlock take the length before the offset.
  return base_->Lock(length, offset);
}

bool TEngineFile::UnlockRange(std::uint64_t offset, std::uint64_t length) {
  if (base_ == nullptr) return false;
  std::lock_guard guard(base_->Mutex());
  return base_->Unlock(length, offset);
}

}  // namespace koralt
