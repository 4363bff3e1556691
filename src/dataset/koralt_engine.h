#pragma once

// The components an application reaches the engine through: the engine
// component (the process's one engine, its settings and hooks), session
// components (a default session "Default" always exists) and database
// components (one opened directory each). Datasets obtain their database
// from a session by name and give it back when they close.
//
// Ownership and lifetimes:
// - The engine component is made at first use (TKORALTEngine::Global) and
//   lives until the process ends; it owns the core engine, the core default
//   session and the default session component. Other engine components an
//   application asks for (TKORALTEngine::Create) are shared handles to the
//   same object, so nothing can free it twice.
// - A session component registers itself with the engine component for its
//   lifetime; it owns the temporary databases it makes for datasets and
//   the core session of a non-default session while active.
// - A database component the application makes belongs to the application
//   and must outlive the datasets that use it; temporary ones belong to
//   their session. Closing a database closes its datasets first.
//
// Threads: components are used by one thread at a time; the engine's global
// lock (re-entrant) serialises activation, database opening and closing.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/viewer_dataset.h"
#include "engine/session/data_session.h"
#include "storage/data_engine.h"

namespace koralt {

class TKORALTSession;
class TKORALTDatabase;
class TKORALTDBDataSet;

enum class TEngineType : std::uint8_t { etLocal, etServer };
enum class TSessionType : std::uint8_t { stLocal, stRemote };

inline constexpr const char* kKORALTEngineVersion = "4.01";

class TKORALTEngine {
public:
  // The engine component of the process, with its default session; made
  // (and the expression language installed into the engine) at first use.
  static TKORALTEngine& Global();
  // An engine component as an application places one: the global engine,
  // counted. While one such handle exists another raises "An engine
  // component already exists".
  static std::shared_ptr<TKORALTEngine> Create();

  ~TKORALTEngine();
  TKORALTEngine(const TKORALTEngine&) = delete;
  TKORALTEngine& operator=(const TKORALTEngine&) = delete;

  TDataEngine& Core() { return *core_; }
  std::string EngineVersion() const { return kKORALTEngineVersion; }

  bool Active() const { return active_; }
  // True activates the core engine; false deactivates every session, the
  // last first, and then the core engine.
  void SetActive(bool active);

  // ----- settings: refused while active, then written into the core -----
  TEngineType EngineType() const { return engine_type_; }
  void SetEngineType(TEngineType type);
  const std::string& EngineSignature() const { return core_->EngineSignature(); }
  void SetEngineSignature(const std::string& signature);
  bool LargeFileSupport() const { return core_->LargeFileSupport; }
  void SetLargeFileSupport(bool value);
  // Values below the floors (8192, 16, 32768, 8, 8192, 32) become the floor.
  std::int32_t MaxTableDataBufferSize() const { return core_->MaxTableDataBufferSize; }
  void SetMaxTableDataBufferSize(std::int32_t value);
  std::int32_t MaxTableDataBufferCount() const { return core_->MaxTableDataBufferCount; }
  void SetMaxTableDataBufferCount(std::int32_t value);
  std::int32_t MaxTableIndexBufferSize() const { return core_->MaxTableIndexBufferSize; }
  void SetMaxTableIndexBufferSize(std::int32_t value);
  std::int32_t MaxTableIndexBufferCount() const { return core_->MaxTableIndexBufferCount; }
  void SetMaxTableIndexBufferCount(std::int32_t value);
  std::int32_t MaxTableBlobBufferSize() const { return core_->MaxTableBlobBufferSize; }
  void SetMaxTableBlobBufferSize(std::int32_t value);
  std::int32_t MaxTableBlobBufferCount() const { return core_->MaxTableBlobBufferCount; }
  void SetMaxTableBlobBufferCount(std::int32_t value);
  // The nine file extensions: "." is put in front of a value without one;
  // an empty value is refused ("Invalid file extension").
  enum class TExtension : std::uint8_t {
    Data, Index, Blob, DataBackup, IndexBackup, BlobBackup, DataUpgrade, IndexUpgrade, BlobUpgrade
  };
  const std::string& Extension(TExtension which) const;
  void SetExtension(TExtension which, std::string_view value);
  const std::string& TableDataExtension() const { return Extension(TExtension::Data); }
  void SetTableDataExtension(std::string_view value) { SetExtension(TExtension::Data, value); }
  // A value above 100 is ignored.
  std::uint8_t TableFilterIndexThreshhold() const { return core_->TableFilterIndexThreshhold; }
  void SetTableFilterIndexThreshhold(std::uint8_t value);
  std::uint8_t TableFilterScanThreshhold() const { return core_->TableFilterScanThreshhold; }
  void SetTableFilterScanThreshhold(std::uint8_t value);
  std::uint16_t TableReadLockWaitTime() const { return core_->TableReadLockWaitTime; }
  void SetTableReadLockWaitTime(std::uint16_t value);
  std::uint16_t TableReadLockRetryCount() const { return core_->TableReadLockRetryCount; }
  void SetTableReadLockRetryCount(std::uint16_t value);
  std::uint16_t TableWriteLockWaitTime() const { return core_->TableWriteLockWaitTime; }
  void SetTableWriteLockWaitTime(std::uint16_t value);
  std::uint16_t TableWriteLockRetryCount() const { return core_->TableWriteLockRetryCount; }
  void SetTableWriteLockRetryCount(std::uint16_t value);
  std::uint16_t TableTransLockWaitTime() const { return core_->TableTransLockWaitTime; }
  void SetTableTransLockWaitTime(std::uint16_t value);
  std::uint16_t TableTransLockRetryCount() const { return core_->TableTransLockRetryCount; }
  void SetTableTransLockRetryCount(std::uint16_t value);

  // Read by the datasets; assigned without the activity check.
  bool FilterRecordCounts = true;
  // Custom SQL functions: assignment copies the definitions into the core.
  void SetFunctions(const std::vector<TCustomFunctionDef>& functions) { core_->CustomFunctions = functions; }
  const std::vector<TCustomFunctionDef>& Functions() const { return core_->CustomFunctions; }

  // ----- hooks: assigning installs the core hook, an empty one removes it -----
  void SetOnCompress(decltype(TEngineHooks::OnCompress) hook) { core_->Hooks.OnCompress = std::move(hook); }
  void SetOnDecompress(decltype(TEngineHooks::OnDecompress) hook) { core_->Hooks.OnDecompress = std::move(hook); }
  void SetOnCryptoInit(decltype(TEngineHooks::OnCryptoInit) hook) { core_->Hooks.OnCryptoInit = std::move(hook); }
  void SetOnEncryptBlock(decltype(TEngineHooks::OnEncryptBlock) hook) {
    core_->Hooks.OnEncryptBlock = std::move(hook);
  }
  void SetOnDecryptBlock(decltype(TEngineHooks::OnDecryptBlock) hook) {
    core_->Hooks.OnDecryptBlock = std::move(hook);
  }
  void SetOnCryptoReset(decltype(TEngineHooks::OnCryptoReset) hook) { core_->Hooks.OnCryptoReset = std::move(hook); }
  void SetOnTextIndexFilter(decltype(TEngineHooks::OnTextIndexFilter) hook) {
    core_->Hooks.OnTextIndexFilter = std::move(hook);
  }
  void SetOnTextIndexTokenFilter(decltype(TEngineHooks::OnTextIndexTokenFilter) hook) {
    core_->Hooks.OnTextIndexTokenFilter = std::move(hook);
  }
  void SetOnCustomFunction(decltype(TEngineHooks::OnCustomFunction) hook) {
    core_->Hooks.OnCustomFunction = std::move(hook);
  }

  // ----- sessions -----
  TKORALTSession& DefaultSession() { return *default_session_; }
  // The session named `name` (any case); the default session for an empty
  // name; nullptr when there is none.
  TKORALTSession* FindSession(std::string_view name);
  // As FindSession; raises "Session name 'x' is not valid" instead of nullptr.
  TKORALTSession& GetSession(std::string_view name);
  std::vector<TKORALTSession*> Sessions();

  // Serialises activation, database opening and closing, automatic names.
  std::recursive_mutex& GlobalLock() { return global_lock_; }
  TDataSession& CoreDefaultSession() { return *core_default_session_; }

private:
  friend class TKORALTSession;
  TKORALTEngine();
  void CheckInactive() const;
  void AddSession(TKORALTSession* session);
  void RemoveSession(TKORALTSession* session);
  int TakeNameNumber();
  void FreeNameNumber(int number);

  std::unique_ptr<TDataEngine> core_;
  std::unique_ptr<TDataSession> core_default_session_;
  std::recursive_mutex global_lock_;
  std::mutex sessions_lock_;
  std::vector<TKORALTSession*> sessions_;
  std::set<int> name_numbers_;
  std::unique_ptr<TKORALTSession> default_session_;
  TEngineType engine_type_ = TEngineType::etLocal;
  bool active_ = false;
  int extra_handles_ = 0;
};

class TKORALTSession {
public:
  using TNotifyEvent = std::function<void(TKORALTSession&)>;
  // Asked when an encrypted table needs a password; set `continue_flag`
  // to try again with the passwords added meanwhile.
  using TPasswordEvent = std::function<void(TKORALTSession&, bool& continue_flag)>;

  // A session component; `name` may be given at once. `owner` groups
  // sessions, databases and datasets for automatic names (any address).
  explicit TKORALTSession(std::string name = {}, const void* owner = nullptr,
                          std::string component_name = {});
  ~TKORALTSession();
  TKORALTSession(const TKORALTSession&) = delete;
  TKORALTSession& operator=(const TKORALTSession&) = delete;

  std::string EngineVersion() const { return kKORALTEngineVersion; }
  bool IsDefault() const { return is_default_; }
  const void* Owner() const { return owner_; }
  const std::string& ComponentName() const { return component_name_; }

  bool Active() const { return core_ != nullptr; }
  void SetActive(bool active);
  // The core session while active; activates the session when needed.
  TDataSession& Core();

  const std::string& SessionName() const { return session_name_; }
  // Only while inactive; unique among sessions (any case).
  void SetSessionName(const std::string& name);
  bool AutoSessionName() const { return auto_number_ >= 0; }
  // Names the session "<component name>_<n>" with the lowest free n; only
  // while inactive, and only one automatic session per owner.
  void SetAutoSessionName(bool value);

  // Forwarded settings: stored, and passed at once to an active core session.
  bool ForceBufferFlush() const { return force_buffer_flush_; }
  void SetForceBufferFlush(bool value);
  bool KeepConnections = true;
  std::uint8_t LockRetryCount() const { return lock_retry_count_; }
  void SetLockRetryCount(std::uint8_t value);
  std::uint16_t LockWaitTime() const { return lock_wait_time_; }
  void SetLockWaitTime(std::uint16_t value);
  TLockProtocol LockProtocol() const { return lock_protocol_; }
  void SetLockProtocol(TLockProtocol value);
  // Empty: a directory of the session's own inside the system's temporary
  // directory, made at activation and removed at deactivation (never the
  // program's or a database's directory).
  const std::string& PrivateDir() const { return private_dir_; }
  void SetPrivateDir(const std::string& value);
  std::uint16_t ProgressSteps() const { return progress_steps_; }
  // Values above 100 are ignored.
  void SetProgressSteps(std::uint16_t value);
  bool StrictChangeDetection() const { return strict_change_detection_; }
  void SetStrictChangeDetection(bool value);
  TSessionType SessionType() const { return session_type_; }
  void SetSessionType(TSessionType type);

  TPasswordEvent OnPassword;
  TNotifyEvent OnStartup;
  // Asked when a session without OnPassword needs a password (and the
  // engine is not a server): the application's password dialog, which
  // edits the session's passwords and answers whether to try again.
  static std::function<bool(TKORALTSession&)> PasswordPrompt;

  // ----- databases -----
  // A connected database named `name`: an existing one (first one of the
  // requester's with HandleShared, then any of the session's), or a new
  // temporary database over the directory `name` names.
  TKORALTDatabase& OpenDatabase(const std::string& name, const void* requester = nullptr);
  void CloseDatabase(TKORALTDatabase& database);
  TKORALTDatabase* FindDatabase(std::string_view name);
  const std::vector<TKORALTDatabase*>& Databases() const { return databases_; }

  // ----- passwords (the session must be active) -----
  void AddPassword(const std::string& text);
  void RemovePassword(const std::string& text);
  void RemoveAllPasswords();

private:
  friend class TKORALTEngine;
  friend class TKORALTDatabase;
  struct TDefaultTag {};
  TKORALTSession(TDefaultTag, TKORALTEngine& engine);
  void Activate();
  void Deactivate();
  void CheckInactive() const;
  void ApplySettings();
  void UseOwnPrivateDir();
  void RemoveOwnPrivateDir();
  void AddDatabase(TKORALTDatabase* database);
  void RemoveDatabase(TKORALTDatabase* database);
  void FreeTemporary(TKORALTDatabase* database);

  TKORALTEngine& engine_;
  std::string session_name_;
  const void* owner_ = nullptr;
  std::string component_name_;
  bool is_default_ = false;
  TDataSession* core_ = nullptr;
  std::unique_ptr<TDataSession> own_core_;
  std::vector<TKORALTDatabase*> databases_;
  std::vector<std::unique_ptr<TKORALTDatabase>> temporaries_;
  int auto_number_ = -1;
  bool activating_ = false;

  bool force_buffer_flush_ = false;
  std::uint8_t lock_retry_count_ = 15;
  std::uint16_t lock_wait_time_ = 100;
  TLockProtocol lock_protocol_ = TLockProtocol::lpPessimistic;
  std::string private_dir_;
  // The session's own temporary directory while active (empty PrivateDir).
  std::string own_private_dir_;
  std::uint16_t progress_steps_ = 20;
  bool strict_change_detection_ = false;
  TSessionType session_type_ = TSessionType::stLocal;
};

class TKORALTDatabase {
public:
  using TNotifyEvent = std::function<void(TKORALTDatabase&)>;

  // A database component of the application, in `session` (the default
  // session when none is given).
  explicit TKORALTDatabase(TKORALTSession* session = nullptr);
  ~TKORALTDatabase();
  TKORALTDatabase(const TKORALTDatabase&) = delete;
  TKORALTDatabase& operator=(const TKORALTDatabase&) = delete;

  std::string EngineVersion() const { return kKORALTEngineVersion; }
  TKORALTSession& Session() const { return *session_; }
  bool Temporary() const { return temporary_; }

  bool Connected() const { return directory_ != nullptr; }
  void SetConnected(bool value) { value ? Open() : Close(); }
  void Open();
  // Closes every dataset that uses the database (the last first) and the
  // directory.
  void Close();

  // The names change only while closed. A database placed by the
  // application may not be named with a path or "Memory".
  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(std::string_view name);
  const std::string& Directory() const { return directory_path_; }
  void SetDirectory(std::string_view path);
  const std::string& SessionName() const { return session_name_; }
  void SetSessionName(std::string_view name);
  bool HandleShared = false;
  bool KeepConnection() const { return keep_connection_; }
  // Turning it off closes the database when no dataset holds it.
  void SetKeepConnection(bool value);
  TNotifyEvent BeforeConnect;

  // The core directory; "Cannot perform this operation on a closed database"
  // while closed.
  TDataDirectory& DataDirectory() const;
  int ReferenceCount() const { return ref_count_; }
  const std::vector<TKORALTDBDataSet*>& DataSets() const { return datasets_; }

  // ----- transactions -----
  bool InTransaction() const { return in_transaction_; }
  void StartTransaction();
  void Commit(bool force_flush = false);
  void Rollback();

private:
  friend class TKORALTSession;
  friend class TKORALTDBDataSet;
  struct TTemporaryTag {};
  TKORALTDatabase(TTemporaryTag, TKORALTSession& session);
  void CheckClosed() const;
  void CheckOpen() const;
  void CheckName();

  TKORALTSession* session_;
  std::string database_name_;
  std::string directory_path_;
  std::string session_name_;
  bool keep_connection_ = true;
  bool temporary_ = false;
  bool shares_directory_ = false;
  bool destroying_ = false;
  TDataDirectory* directory_ = nullptr;
  std::vector<TKORALTDBDataSet*> datasets_;
  int ref_count_ = 0;
  bool in_transaction_ = false;
};

}  // namespace koralt
