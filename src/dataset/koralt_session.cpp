// Session components: activation, names, settings and the databases they
// hand to datasets.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "dataset/koralt_dataset.h"
#include "dataset/koralt_engine.h"
#include "platform/charcase.h"
#include "platform/fs.h"

namespace koralt {
namespace {

// Whether a database name names a directory rather than a database
// component: it holds a drive or directory separator.
bool IsPath(std::string_view name) { return name.find_first_of("/\\:") != std::string_view::npos; }

}  // namespace

// This hook is used only when a session has no OnPassword handler of its own. Left empty, it makes
// the core's password request answer false.
std::function<bool(TKORALTSession&)> TKORALTSession::PasswordPrompt;

// Builds the engine's default session with the fixed name "Default". is_default_ makes
// SetSessionName ignore renames and makes activation use the engine's core default session instead
// of building one.
TKORALTSession::TKORALTSession(TDefaultTag, TKORALTEngine& engine)
    : engine_(engine), session_name_("Default"), is_default_(true) {
  engine_.AddSession(this);
}

// An empty name keeps session_name_ as it is. A duplicate name throws before AddSession runs, so a
// failed construction leaves no entry in the engine's list.
TKORALTSession::TKORALTSession(std::string name, const void* owner, std::string component_name)
    : engine_(TKORALTEngine::Global()), owner_(owner), component_name_(std::move(component_name)) {
  if (!name.empty()) SetSessionName(name);
  engine_.AddSession(this);
}

// Tears down in order: deactivate (closing databases, dropping the core and private directory),
// repoint the application's databases, release the auto-name number, and only then leave the
// engine's list.
TKORALTSession::~TKORALTSession() {
  try {
    SetActive(false);
  } catch (const std::exception&) {
    // A destructor has no one to report to; the directories are gone anyway.
  }
  // Databases of the application that still name this session fall back
  // to no session at all: they must not reach a freed object.
  for (TKORALTDatabase* database : databases_) {
    if (!database->temporary_) database->session_ = &engine_.DefaultSession();
  }
  // auto_number_ stays -1 unless SetAutoSessionName took a number, so only a taken number goes
  // back to the engine.
  if (auto_number_ >= 0) engine_.FreeNameNumber(auto_number_);
  engine_.RemoveSession(this);
}

void TKORALTSession::CheckInactive() const {
  if (Active()) throw EDatabaseError("Cannot perform this operation on an active session");
}

// Only a real change does any work, so a repeated SetActive(true) does not rebuild the core.
void TKORALTSession::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    Activate();
  } else {
    Deactivate();
  }
}

// Activates on demand, so any caller that needs the core also gets any activation error here.
TDataSession& TKORALTSession::Core() {
  if (!Active()) Activate();
  return *core_;
}

void TKORALTSession::Activate() {
  // The engine's lock is recursive, so nested calls made while it is held, such as activating the
  // default session below, can take it again. activating_ turns a re-entrant Activate into a
  // no-op.
  std::lock_guard<std::recursive_mutex> hold(engine_.GlobalLock());
  if (Active() || activating_) return;
  activating_ = true;
  try {
    // A remote session fails either way; the order of these checks only decides which message
    // appears.
    if (session_type_ == TSessionType::stRemote && engine_.EngineType() == TEngineType::etServer) {
      throw EDatabaseError("Cannot activate a remote session with the server engine");
    }
    if (session_type_ == TSessionType::stRemote) {
      // The client/server transport is not part of this engine.
      throw EDatabaseError("Remote sessions are not available");
    }
    // The engine starts before OnStartup runs, and the name is checked only after the handler
    // returns.
    engine_.SetActive(true);
    if (OnStartup) OnStartup(*this);
    if (session_name_.empty()) throw EDatabaseError("Session name is missing");
    // A non-default session activates the default one first, so the default's core exists
    // alongside its own.
    if (!is_default_) engine_.DefaultSession().SetActive(true);
    if (is_default_) {
      core_ = &engine_.CoreDefaultSession();
    } else {
      // A non-default session owns a core built on the engine's core; the default session uses the
      // engine's core default session and never owns it.
      own_core_ = std::make_unique<TDataSession>(engine_.Core());
      core_ = own_core_.get();
    }
    // Pushes values stored while inactive into the new core; the setters below write to the core
    // directly once it exists.
    ApplySettings();
    // The session's own OnPassword handler decides first, and its flag, which starts false, is the
    // answer. Without a handler, the server engine or an empty PasswordPrompt means false.
    core_->OnPassword = [this](TDataSession&) {
      if (OnPassword) {
        bool continue_flag = false;
        OnPassword(*this, continue_flag);
        return continue_flag;
      }
      if (engine_.EngineType() == TEngineType::etServer || !PasswordPrompt) return false;
      return PasswordPrompt(*this);
    };
  } catch (...) {
    // activating_ is cleared before Deactivate, then the partly built state is undone and the
    // original error rethrown.
    activating_ = false;
    Deactivate();
    throw;
  }
  activating_ = false;
}

void TKORALTSession::ApplySettings() {
  // An inactive session has no core to configure; Activate calls this again once one exists.
  if (core_ == nullptr) return;
  // An empty component value leaves the core's own private directory (the
  // system's temporary directory): temporary results must never land in
  // the program's directory or in a database directory.
  if (!private_dir_.empty()) {
    core_->SetPrivateDir(private_dir_);
  } else {
    UseOwnPrivateDir();
  }
  core_->StrictChangeDetection = strict_change_detection_;
  core_->ForceBufferFlush = force_buffer_flush_;
  core_->LockRetryCount = lock_retry_count_;
  core_->LockWaitTime = lock_wait_time_;
  core_->LockProtocol = lock_protocol_;
  core_->ProgressSteps = progress_steps_;
}

void TKORALTSession::UseOwnPrivateDir() {
  // Temporary results go to the system's temporary directory, in a
  // directory of this session's own: finding a table's files looks through
  // its directory, and the shared temporary directory may hold thousands
  // of entries.
  if (own_private_dir_.empty()) {
    // The name combines the process id with a process-wide counter: pid 4321 making its third one
    // gives "koralt-4321-3". Once made, the directory is reused on reactivation until it is
    // removed.
    static std::atomic<int> made{0};
    const std::filesystem::path base(platform::TempDirectory());
    const std::string name = "koralt-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    std::error_code ec;
    // create_directory also returns false when the directory already exists. own_private_dir_ then
    // stays empty, so the next call tries the next number.
    if (!std::filesystem::create_directory(base / name, ec)) return;  // the core's default stays
    // The path ends with a separator.
    own_private_dir_ = (base / name).string() + "/";
  }
  core_->SetPrivateDir(own_private_dir_);
}

// Any entry other than koralt.lck, or an error while listing, keeps the directory. The path is
// forgotten only after a clean removal, so a directory kept here is reused later.
void TKORALTSession::RemoveOwnPrivateDir() {
  if (own_private_dir_.empty()) return;
  // Results still open elsewhere keep their files until closed; only a
  // directory that holds nothing but the engine's lock file goes.
  std::error_code ec;
  const std::filesystem::path dir(own_private_dir_);
  bool only_lock_file = true;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename() != "koralt.lck") only_lock_file = false;
  }
  if (ec || !only_lock_file) return;
  std::filesystem::remove(dir / "koralt.lck", ec);
  std::filesystem::remove(dir, ec);
  if (!ec) own_private_dir_.clear();
}

void TKORALTSession::Deactivate() {
  std::lock_guard<std::recursive_mutex> hold(engine_.GlobalLock());
  // Works on a copy in reverse order because closing or freeing a database can change databases_.
  // The find skips databases an earlier step already removed.
  std::vector<TKORALTDatabase*> databases = databases_;
  for (auto it = databases.rbegin(); it != databases.rend(); ++it) {
    TKORALTDatabase* database = *it;
    if (std::find(databases_.begin(), databases_.end(), database) == databases_.end()) continue;
    // Temporaries are closed and freed; the application's own databases are only closed.
    if (database->temporary_) {
      database->Close();
      FreeTemporary(database);
    } else {
      database->Close();
    }
  }
  // The callback captures this session, so it is unhooked before the core is let go; the engine's
  // core default session stays after this session.
  if (core_ != nullptr) core_->OnPassword = nullptr;
  core_ = nullptr;
  own_core_.reset();
  RemoveOwnPrivateDir();
}

void TKORALTSession::SetSessionName(const std::string& name) {
  // An auto-named session refuses renames, and the default session ignores them without error.
  if (auto_number_ >= 0) throw EDatabaseError("Cannot perform this operation on the active auto-session");
  CheckInactive();
  if (is_default_) return;
  // An empty name skips the duplicate check; other names are compared with platform::SameText1256
  // against every other session.
  if (!name.empty()) {
    for (TKORALTSession* other : engine_.Sessions()) {
      if (other != this && platform::SameText1256(other->SessionName(), name)) {
        throw EDatabaseError("Session name '" + name + "' already exists");
      }
    }
  }
  session_name_ = name;
}

void TKORALTSession::SetAutoSessionName(bool value) {
  if (value == AutoSessionName()) return;
  CheckInactive();
  std::lock_guard<std::recursive_mutex> hold(engine_.GlobalLock());
  // Turning the auto name off returns its number to the engine. session_name_ keeps the generated
  // name.
  if (!value) {
    engine_.FreeNameNumber(auto_number_);
    auto_number_ = -1;
    return;
  }
  // Only one auto-named session is allowed per owner. The message depends on whether the existing
  // one is active.
  for (TKORALTSession* other : engine_.Sessions()) {
    if (other == this || other->owner_ != owner_ || !other->AutoSessionName()) continue;
    if (other->Active()) throw EDatabaseError("The active auto-session can be the only active session");
    throw EDatabaseError("This auto-session already exists: " + other->component_name_);
  }
  const int number = engine_.TakeNameNumber();
  // Number n gives the name component_name_ + "_" + (n + 1): number 0 on component "Session1"
  // gives "Session1_1".
  session_name_ = component_name_ + "_" + std::to_string(number + 1);
  auto_number_ = number;
}

void TKORALTSession::SetForceBufferFlush(bool value) {
  force_buffer_flush_ = value;
  if (core_ != nullptr) core_->ForceBufferFlush = value;
}
void TKORALTSession::SetLockRetryCount(std::uint8_t value) {
  lock_retry_count_ = value;
  if (core_ != nullptr) core_->LockRetryCount = value;
}
void TKORALTSession::SetLockWaitTime(std::uint16_t value) {
  lock_wait_time_ = value;
  if (core_ != nullptr) core_->LockWaitTime = value;
}
void TKORALTSession::SetLockProtocol(TLockProtocol value) {
  lock_protocol_ = value;
  if (core_ != nullptr) core_->LockProtocol = value;
}
void TKORALTSession::SetPrivateDir(const std::string& value) {
  private_dir_ = value;
  if (core_ == nullptr) return;
  if (value.empty()) {
    UseOwnPrivateDir();
  } else {
    core_->SetPrivateDir(value);
  }
}
void TKORALTSession::SetProgressSteps(std::uint16_t value) {
  // Values above 100 are dropped without error, keeping the previous setting.
  if (value > 100) return;
  progress_steps_ = value;
  if (core_ != nullptr) core_->ProgressSteps = value;
}
void TKORALTSession::SetStrictChangeDetection(bool value) {
  strict_change_detection_ = value;
  if (core_ != nullptr) core_->StrictChangeDetection = value;
}
void TKORALTSession::SetSessionType(TSessionType type) {
  CheckInactive();
  session_type_ = type;
}

// The password calls need an active session and, unlike Core, do not activate one.
void TKORALTSession::AddPassword(const std::string& text) {
  if (!Active()) throw EDatabaseError("Cannot perform this operation on an inactive session");
  core_->AddPassword(text);
}
void TKORALTSession::RemovePassword(const std::string& text) {
  if (!Active()) throw EDatabaseError("Cannot perform this operation on an inactive session");
  core_->DelPassword(text);
}
void TKORALTSession::RemoveAllPasswords() {
  if (!Active()) throw EDatabaseError("Cannot perform this operation on an inactive session");
  core_->DelAllPasswords();
}

// Returns the first database whose name matches, or nullptr when none does.
TKORALTDatabase* TKORALTSession::FindDatabase(std::string_view name) {
  for (TKORALTDatabase* database : databases_) {
    if (platform::SameText1256(database->DatabaseName(), name)) return database;
  }
  return nullptr;
}

TKORALTDatabase& TKORALTSession::OpenDatabase(const std::string& name, const void* requester) {
  std::lock_guard<std::recursive_mutex> hold(engine_.GlobalLock());
  TKORALTDatabase* found = nullptr;
  (void)requester;
  // A database marked HandleShared wins over an earlier unshared one with the same name; otherwise
  // any name match is used.
  for (TKORALTDatabase* database : databases_) {
    if (database->HandleShared && platform::SameText1256(database->DatabaseName(), name)) {
      found = database;
      break;
    }
  }
  if (found == nullptr) found = FindDatabase(name);
  bool made = false;
  if (found == nullptr) {
    temporaries_.push_back(std::unique_ptr<TKORALTDatabase>(new TKORALTDatabase(TKORALTDatabase::TTemporaryTag{}, *this)));
    found = temporaries_.back().get();
    found->database_name_ = name;
    // A name that holds a drive or directory separator also becomes the directory of the temporary
    // database.
    if (IsPath(name) && !platform::SameText1256(name, "Memory")) found->directory_path_ = name;
    found->keep_connection_ = KeepConnections;
    made = true;
  }
  try {
    // When Open fails, a temporary made just now is freed; a database that already existed keeps
    // its state. The reference count rises only after a successful open.
    found->Open();
  } catch (...) {
    if (made) FreeTemporary(found);
    throw;
  }
  ++found->ref_count_;
  return *found;
}

void TKORALTSession::CloseDatabase(TKORALTDatabase& database) {
  std::lock_guard<std::recursive_mutex> hold(engine_.GlobalLock());
  // The count never goes below zero. The database closes only when no references remain and it
  // does not keep its connection.
  if (database.ref_count_ > 0) --database.ref_count_;
  if (database.ref_count_ > 0 || database.keep_connection_) return;
  if (database.temporary_) {
    // A temporary already being destroyed is left to its destruction rather than freed here.
    if (database.destroying_) return;
    database.Close();
    FreeTemporary(&database);
  } else {
    database.Close();
  }
}

void TKORALTSession::AddDatabase(TKORALTDatabase* database) {
  // Adding a database already in the list does nothing.
  if (std::find(databases_.begin(), databases_.end(), database) == databases_.end()) databases_.push_back(database);
}

void TKORALTSession::RemoveDatabase(TKORALTDatabase* database) {
  databases_.erase(std::remove(databases_.begin(), databases_.end(), database), databases_.end());
}

// Only databases held in temporaries_ are freed; any other pointer is ignored. The owning pointer
// leaves the list before the database is destroyed, so the list never holds an object that is
// being destroyed.
void TKORALTSession::FreeTemporary(TKORALTDatabase* database) {
  auto it = std::find_if(temporaries_.begin(), temporaries_.end(),
                         [&](const std::unique_ptr<TKORALTDatabase>& d) { return d.get() == database; });
  if (it == temporaries_.end()) return;
  std::unique_ptr<TKORALTDatabase> gone = std::move(*it);
  temporaries_.erase(it);
  gone.reset();
}

}  // namespace koralt
