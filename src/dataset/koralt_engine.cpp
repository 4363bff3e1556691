// The engine component: the process's one engine with its settings.

#include "dataset/koralt_engine.h"

#include <algorithm>

#include "platform/charcase.h"
#include "sql/expression_filter.h"

namespace koralt {
namespace {

// Raises a value below `floor` to `floor` and leaves any other value as it is; for example
// AtLeast(4096, 8192) gives 8192 and AtLeast(10000, 8192) gives 10000.
template <typename T>
T AtLeast(T value, T floor) {
  return value < floor ? floor : value;
}

}  // namespace

TKORALTEngine& TKORALTEngine::Global() {
  // Made once, before anything that needs it, and torn down when the
  // process ends: the default session closes its directories then, so
  // temporary results go with it.
  static std::unique_ptr<TKORALTEngine> engine(new TKORALTEngine());
  return *engine;
}

// Hands out at most one counted handle at a time: a second call while the first handle lives
// throws, and once that handle is released the count is back at 0, so a new one can be made.
std::shared_ptr<TKORALTEngine> TKORALTEngine::Create() {
  TKORALTEngine& engine = Global();
  std::lock_guard<std::recursive_mutex> hold(engine.global_lock_);
  if (engine.extra_handles_ >= 1) throw EDatabaseError("An engine component already exists");
  ++engine.extra_handles_;
  // The handle shares the global engine; releasing it only counts down, so
  // a placed component can never free the engine everyone else uses.
  return std::shared_ptr<TKORALTEngine>(&engine, [](TKORALTEngine* e) {
    // The count is changed under the same global lock that Create checks it under, so a release
    // and a new Create cannot interleave.
    std::lock_guard<std::recursive_mutex> hold(e->global_lock_);
    --e->extra_handles_;
  });
}

// The core engine comes first, because the core default session is built over it and the default
// session component refers to this engine.
TKORALTEngine::TKORALTEngine() : core_(std::make_unique<TDataEngine>()) {
  // Filters and SQL reach the expression language through this one
  // installation; the engine floor cannot name it itself.
  sql::InstallExpressionFilters();
  core_default_session_ = std::make_unique<TDataSession>(*core_);
  default_session_.reset(new TKORALTSession(TKORALTSession::TDefaultTag{}, *this));
}

// Deactivating first shuts every session and the core engine; the default session component is
// then dropped before the core default session, the reverse of the order the constructor made them
// in.
TKORALTEngine::~TKORALTEngine() {
  try {
    SetActive(false);
  } catch (const std::exception&) {
    // Nothing can report a failure at the end of the process.
  }
  default_session_.reset();
  core_default_session_.reset();
}

// Asking for the state the engine already has does nothing; otherwise the engine type is copied
// into the core before activation.
void TKORALTEngine::SetActive(bool active) {
  std::lock_guard<std::recursive_mutex> hold(global_lock_);
  if (active == active_) return;
  if (active) {
    core_->IsServerEngine = engine_type_ == TEngineType::etServer;
    core_->Activate();
    active_ = true;
    return;
  }
  // Iterates a copy of the session list taken under its lock, so the list may change while the
  // sessions deactivate.
  std::vector<TKORALTSession*> sessions = Sessions();
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) (*it)->SetActive(false);
  core_->Deactivate();
  active_ = false;
}

void TKORALTEngine::CheckInactive() const {
  if (active_) throw EDatabaseError("Cannot perform this operation when the engine is active");
}

void TKORALTEngine::SetEngineType(TEngineType type) {
  CheckInactive();
  engine_type_ = type;
  core_->IsServerEngine = type == TEngineType::etServer;
}

void TKORALTEngine::SetEngineSignature(const std::string& signature) {
  CheckInactive();
  // The core signature is written only when SameText1256 finds the new one different from the
  // current one.
  if (!platform::SameText1256(signature, core_->EngineSignature())) core_->SetEngineSignature(signature);
}

void TKORALTEngine::SetLargeFileSupport(bool value) {
  CheckInactive();
  core_->LargeFileSupport = value;
}

void TKORALTEngine::SetMaxTableDataBufferSize(std::int32_t value) {
  CheckInactive();
  core_->MaxTableDataBufferSize = AtLeast(value, 8192);
}
void TKORALTEngine::SetMaxTableDataBufferCount(std::int32_t value) {
  CheckInactive();
  core_->MaxTableDataBufferCount = AtLeast(value, 16);
}
void TKORALTEngine::SetMaxTableIndexBufferSize(std::int32_t value) {
  CheckInactive();
  core_->MaxTableIndexBufferSize = AtLeast(value, 32768);
}
void TKORALTEngine::SetMaxTableIndexBufferCount(std::int32_t value) {
  CheckInactive();
  core_->MaxTableIndexBufferCount = AtLeast(value, 8);
}
void TKORALTEngine::SetMaxTableBlobBufferSize(std::int32_t value) {
  CheckInactive();
  core_->MaxTableBlobBufferSize = AtLeast(value, 8192);
}
void TKORALTEngine::SetMaxTableBlobBufferCount(std::int32_t value) {
  CheckInactive();
  core_->MaxTableBlobBufferCount = AtLeast(value, 32);
}

// Each kind maps to one extension field of the core engine; a value outside the enumeration falls
// through to the data extension.
const std::string& TKORALTEngine::Extension(TExtension which) const {
  switch (which) {
    case TExtension::Data: return core_->TableDataExtension;
    case TExtension::Index: return core_->TableIndexExtension;
    case TExtension::Blob: return core_->TableBlobExtension;
    case TExtension::DataBackup: return core_->TableDataBackupExtension;
    case TExtension::IndexBackup: return core_->TableIndexBackupExtension;
    case TExtension::BlobBackup: return core_->TableBlobBackupExtension;
    case TExtension::DataUpgrade: return core_->TableDataUpgradeExtension;
    case TExtension::IndexUpgrade: return core_->TableIndexUpgradeExtension;
    case TExtension::BlobUpgrade: return core_->TableBlobUpgradeExtension;
  }
  return core_->TableDataExtension;
}

void TKORALTEngine::SetExtension(TExtension which, std::string_view value) {
  CheckInactive();
  // An empty extension would make a table's three files one name.
  if (value.empty() || value == ".") throw EDatabaseError("Invalid file extension");
  std::string text(value);
  if (text.front() != '.') text.insert(text.begin(), '.');
  // The reference Extension returns names a field of the core engine, so writing through it sets
  // that field; for example "idx" is stored as ".idx", while ".idx" stays unchanged.
  const_cast<std::string&>(Extension(which)) = text;
}

void TKORALTEngine::SetTableFilterIndexThreshhold(std::uint8_t value) {
  CheckInactive();
  // A value above 100 leaves the setting untouched without an error; for example 150 changes
  // nothing.
  if (value <= 100) core_->TableFilterIndexThreshhold = value;
}
void TKORALTEngine::SetTableFilterScanThreshhold(std::uint8_t value) {
  CheckInactive();
  if (value <= 100) core_->TableFilterScanThreshhold = value;
}
void TKORALTEngine::SetTableReadLockWaitTime(std::uint16_t value) {
  CheckInactive();
  core_->TableReadLockWaitTime = value;
}
void TKORALTEngine::SetTableReadLockRetryCount(std::uint16_t value) {
  CheckInactive();
  core_->TableReadLockRetryCount = value;
}
void TKORALTEngine::SetTableWriteLockWaitTime(std::uint16_t value) {
  CheckInactive();
  core_->TableWriteLockWaitTime = value;
}
void TKORALTEngine::SetTableWriteLockRetryCount(std::uint16_t value) {
  CheckInactive();
  core_->TableWriteLockRetryCount = value;
}
void TKORALTEngine::SetTableTransLockWaitTime(std::uint16_t value) {
  CheckInactive();
  core_->TableTransLockWaitTime = value;
}
void TKORALTEngine::SetTableTransLockRetryCount(std::uint16_t value) {
  CheckInactive();
  core_->TableTransLockRetryCount = value;
}

// An empty name gives the default session at once, without taking the sessions lock; other names
// are compared with SameText1256, and the first match wins.
TKORALTSession* TKORALTEngine::FindSession(std::string_view name) {
  if (name.empty()) return default_session_.get();
  std::lock_guard<std::mutex> hold(sessions_lock_);
  for (TKORALTSession* session : sessions_) {
    if (platform::SameText1256(session->SessionName(), name)) return session;
  }
  return nullptr;
}

TKORALTSession& TKORALTEngine::GetSession(std::string_view name) {
  if (TKORALTSession* session = FindSession(name)) return *session;
  throw EDatabaseError("Session name '" + std::string(name) + "' is not valid");
}

// Returns a copy made under the lock, so callers can iterate it while sessions are added or
// removed.
std::vector<TKORALTSession*> TKORALTEngine::Sessions() {
  std::lock_guard<std::mutex> hold(sessions_lock_);
  return sessions_;
}

void TKORALTEngine::AddSession(TKORALTSession* session) {
  std::lock_guard<std::mutex> hold(sessions_lock_);
  sessions_.push_back(session);
}

void TKORALTEngine::RemoveSession(TKORALTSession* session) {
  std::lock_guard<std::mutex> hold(sessions_lock_);
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
}

// Takes the lowest number not in use; for example with 0, 1 and 3 taken it returns 2, and with
// none taken it returns 0.
int TKORALTEngine::TakeNameNumber() {
  int number = 0;
  while (name_numbers_.count(number) != 0) ++number;
  name_numbers_.insert(number);
  return number;
}

// Freeing a number that is not taken does nothing.
void TKORALTEngine::FreeNameNumber(int number) { name_numbers_.erase(number); }

}  // namespace koralt
