// Database components: one opened directory each.

#include <algorithm>

#include "dataset/koralt_dataset.h"
#include "dataset/koralt_engine.h"
#include "engine/session/data_directory.h"
#include "platform/charcase.h"

namespace koralt {
namespace {

// Only the space character is trimmed, not tabs. An all-space or empty name becomes an empty
// string.
std::string Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

// Any slash, backslash or colon counts as a path, so names such as "C:" or "a/b" are treated as
// paths.
bool IsPath(std::string_view name) { return name.find_first_of("/\\:") != std::string_view::npos; }

}  // namespace

// With no session given, the global engine's default session is used. The component registers
// itself with its session here and unregisters in the destructor.
TKORALTDatabase::TKORALTDatabase(TKORALTSession* session)
    : session_(session != nullptr ? session : &TKORALTEngine::Global().DefaultSession()) {
  session_name_ = session_->SessionName();
  session_->AddDatabase(this);
}

// A temporary component may take a path-like name or the name Memory, and may open with no name at
// all.
TKORALTDatabase::TKORALTDatabase(TTemporaryTag, TKORALTSession& session) : session_(&session), temporary_(true) {
  session_name_ = session.SessionName();
  session_->AddDatabase(this);
}

// destroying_ is set before Close, so code reached from Close can tell that the component is being
// destroyed.
TKORALTDatabase::~TKORALTDatabase() {
  destroying_ = true;
  try {
    Close();
  } catch (const std::exception&) {
    // Nothing to report to from a destructor.
  }
  // Datasets that still name this object forget it.
  for (TKORALTDBDataSet* dataset : datasets_) dataset->database_ = nullptr;
  session_->RemoveDatabase(this);
}

void TKORALTDatabase::CheckClosed() const {
  if (Connected()) throw EDatabaseError("Cannot perform this operation on an open database");
}

void TKORALTDatabase::CheckOpen() const {
  if (!Connected()) throw EDatabaseError("Cannot perform this operation on a closed database");
}

TDataDirectory& TKORALTDatabase::DataDirectory() const {
  CheckOpen();
  return *directory_;
}

// Only allowed while closed. For a non-temporary component, the trimmed name may not be a path or
// Memory (compared case-insensitively).
void TKORALTDatabase::SetDatabaseName(std::string_view name) {
  CheckClosed();
  std::string trimmed = Trimmed(name);
  if (!temporary_ && (IsPath(trimmed) || platform::SameText1256(trimmed, "Memory"))) {
    throw EDatabaseError("Database name '" + trimmed + "' is not valid");
  }
  database_name_ = std::move(trimmed);
}

void TKORALTDatabase::SetDirectory(std::string_view path) {
  CheckClosed();
  directory_path_ = Trimmed(path);
}

void TKORALTDatabase::SetSessionName(std::string_view name) {
  CheckClosed();
  session_name_ = Trimmed(name);
}

// Switching the flag off closes the database at once only when it is connected and has no
// references left.
void TKORALTDatabase::SetKeepConnection(bool value) {
  keep_connection_ = value;
  if (!value && Connected() && ref_count_ == 0) Close();
}

// Looks for another database with the same name in this session, compared case-insensitively. Two
// components that both have HandleShared may coexist. An unused temporary component is closed and
// freed, and the check stops there. Any other clash throws.
void TKORALTDatabase::CheckName() {
  for (TKORALTDatabase* other : session_->Databases()) {
    if (other == this || !platform::SameText1256(other->DatabaseName(), database_name_)) continue;
    if (HandleShared && other->HandleShared) continue;
    if (other->temporary_ && other->datasets_.empty() && other->ref_count_ == 0) {
      // A temporary stand-in nobody uses gives way to the real component.
      other->Close();
      session_->FreeTemporary(other);
      return;
    }
    throw EDatabaseError("Database name '" + database_name_ + "' already exists");
  }
}

// BeforeConnect runs before the name check, so the handler can still supply the name. Everything
// after that runs under the engine's global lock. If the session name now names a different
// session, the component moves to that session first.
void TKORALTDatabase::Open() {
  if (Connected()) return;
  if (BeforeConnect) BeforeConnect(*this);
  if (database_name_.empty() && !temporary_) throw EDatabaseError("Database name is missing");
  TKORALTEngine& engine = TKORALTEngine::Global();
  std::lock_guard<std::recursive_mutex> hold(engine.GlobalLock());
  TKORALTSession& session = engine.GetSession(session_name_);
  if (&session != session_) {
    session_->RemoveDatabase(this);
    session_ = &session;
    session_->AddDatabase(this);
  }
  CheckName();
  session_->SetActive(true);
  // With HandleShared, the directory of an already connected same-name database is reused.
  // shares_directory_ then keeps Close from closing the directory that the other component still
  // uses.
  if (HandleShared) {
    for (TKORALTDatabase* other : session_->Databases()) {
      if (other != this && other->Connected() && platform::SameText1256(other->DatabaseName(), database_name_)) {
        directory_ = other->directory_;
        shares_directory_ = true;
        return;
      }
    }
  }
  // Memory opens the in-memory directory, and directory_path_ is ignored for it.
  if (platform::SameText1256(database_name_, "Memory")) {
    directory_ = &session_->Core().OpenDataDir("Memory");
  } else {
    directory_ = &session_->Core().OpenDataDir(database_name_, directory_path_);
  }
  shares_directory_ = false;
}

// Datasets are disconnected in reverse order over a copy of the list. Each Disconnect closes its
// dataset, and closing removes the dataset from datasets_ while the loop runs.
void TKORALTDatabase::Close() {
  if (!Connected()) return;
  std::vector<TKORALTDBDataSet*> datasets = datasets_;
  for (auto it = datasets.rbegin(); it != datasets.rend(); ++it) (*it)->Disconnect();
  TDataDirectory* directory = directory_;
  directory_ = nullptr;
  ref_count_ = 0;
  // An open transaction is rolled back before the directory is closed. The flag is cleared first,
  // so a failed rollback does not leave the component claiming a transaction.
  if (in_transaction_) {
    in_transaction_ = false;
    try {
      if (directory->InTransaction) directory->RollbackTrans();
    } catch (const std::exception&) {
      // The directory goes next; what it held is dropped with it.
    }
  }
  // A shared directory is left open for its other owner. Nothing is closed once the session is no
  // longer active.
  if (!shares_directory_ && session_->Active()) session_->Core().CloseDataDir(*directory);
  shares_directory_ = false;
}

void TKORALTDatabase::StartTransaction() {
  CheckOpen();
  if (in_transaction_) throw EDatabaseError("Database '" + database_name_ + "' already has an active transaction");
  directory_->StartTrans();
  // A read-only directory runs no transaction of its own, but the
  // component's bracket is open all the same, so that the Commit or
  // Rollback that follows agrees with the StartTransaction that succeeded.
  in_transaction_ = true;
}

// force_flush is passed on to the directory's commit. The component's bracket closes even when the
// directory had no transaction of its own.
void TKORALTDatabase::Commit(bool force_flush) {
  CheckOpen();
  if (!in_transaction_) throw EDatabaseError("Database '" + database_name_ + "' has no active transaction");
  if (directory_->InTransaction) directory_->CommitTrans(force_flush);
  in_transaction_ = false;
}

void TKORALTDatabase::Rollback() {
  CheckOpen();
  if (!in_transaction_) throw EDatabaseError("Database '" + database_name_ + "' has no active transaction");
  // As in Commit, the directory is asked to roll back only if it reports a transaction, while the
  // bracket always closes.
  if (directory_->InTransaction) directory_->RollbackTrans();
  in_transaction_ = false;
}

}  // namespace koralt
