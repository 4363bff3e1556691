#pragma once

// One user's context: the passwords given, the private and current
// directories, lock retry and change-detection settings, and the database
// directories opened in it.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/crypto/digest.h"

namespace koralt {

class TDataEngine;
class TDataDirectory;

enum class TLockProtocol : std::uint8_t { lpPessimistic = 0, lpOptimistic = 1 };

struct TDataPassword {
  std::string Text;
  Md5Digest Digest{};
  std::vector<std::uint8_t> Context;  // cipher context keyed with Digest
};

class TDataSession {
public:
  explicit TDataSession(TDataEngine& engine);
  ~TDataSession();
  TDataSession(const TDataSession&) = delete;
  TDataSession& operator=(const TDataSession&) = delete;

  TDataEngine& Engine() const { return engine_; }

  // ----- directories -----
  // The directory object for `database_name`/`directory`, shared with an
  // earlier open of the same path in this session. The session owns it; it
  // lives until CloseDataDir has been called once for every open (or the
  // session ends). The whole path is kept, however long.
  TDataDirectory& OpenDataDir(const std::string& database_name, const std::string& directory = {});
  // At RefCount 0 the object is destroyed: its cursors are closed and
  // detached (they raise KORALT_OSEBADF afterwards), then its tables.
  void CloseDataDir(TDataDirectory& directory);
  const std::vector<std::unique_ptr<TDataDirectory>>& Directories() const { return directories_; }

  // ----- passwords -----
  void AddPassword(const std::string& text);
  void DelPassword(const std::string& text);
  void DelAllPasswords();
  const TDataPassword* FindPasswordByName(const std::string& text) const;
  // The password whose cipher turns the table's check into its own digest.
  const TDataPassword* FindPasswordByCheck(const std::array<std::uint8_t, 16>& check) const;
  // Asked for a password a table needs; returns whether one was added.
  std::function<bool(TDataSession&)> OnPassword;
  // How many passwords were ever added; tells whether OnPassword really
  // supplied one.
  std::uint64_t PasswordsAdded() const { return passwords_added_; }

  // ----- settings -----
  const std::string& CurrentDirectory() const { return current_directory_; }
  void SetCurrentDirectory(const std::string& directory);
  // The directory for temporary tables; empty means the current directory.
  const std::string& PrivateDir() const { return private_dir_.empty() ? current_directory_ : private_dir_; }
  void SetPrivateDir(const std::string& directory);
  std::uint16_t ProgressSteps = 20;
  bool ForceBufferFlush = false;
  bool StrictChangeDetection = false;
  std::uint8_t LockRetryCount = 15;
  std::uint16_t LockWaitTime = 100;
  TLockProtocol LockProtocol = TLockProtocol::lpPessimistic;

private:
  TDataEngine& engine_;
  std::string current_directory_;
  std::string private_dir_;
  std::vector<TDataPassword> passwords_;
  std::uint64_t passwords_added_ = 0;
  std::vector<std::unique_ptr<TDataDirectory>> directories_;
};

}  // namespace koralt
