#include "engine/session/data_session.h"

#include <algorithm>

#include "engine/session/data_directory.h"
#include "platform/charcase.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "storage/data_engine.h"
#include "storage/table/table_password.h"

namespace koralt {
namespace {

constexpr std::size_t kPasswordCapacity = 255;

// Paths are kept whole: a path cut to some length would name another
// directory (a parent of a deep one), whose tables would then be opened.
std::string Normalised(const std::string& directory) { return platform::WithTrailingSeparator(directory); }

}  // namespace

TDataSession::TDataSession(TDataEngine& engine)
    : engine_(engine),
      current_directory_(Normalised(platform::CurrentDirectory())),
      private_dir_(Normalised(platform::TempDirectory())) {}

TDataSession::~TDataSession() {
  DelAllPasswords();
  directories_.clear();
}

void TDataSession::SetCurrentDirectory(const std::string& directory) { current_directory_ = Normalised(directory); }

void TDataSession::SetPrivateDir(const std::string& directory) {
  private_dir_ = directory.find_first_not_of(' ') == std::string::npos ? std::string() : Normalised(directory);
}

TDataDirectory& TDataSession::OpenDataDir(const std::string& database_name, const std::string& directory) {
  std::string path;
  if (directory.find_first_not_of(' ') != std::string::npos) {
    path = Normalised(directory);
  } else if (!platform::SameText1256(database_name, "Memory")) {
    path = current_directory_;
  }
  bool memory = platform::SameText1256(database_name, "Memory");
  for (auto& open : directories_) {
    // Directories on disk are told apart as the file system tells them:
    // "Data" and "data" are two directories here.
    const bool same_path = memory ? platform::SameText1256(open->Directory(), path) : open->Directory() == path;
    if (open->IsMemory() == memory && same_path) {
      ++open->RefCount;
      return *open;
    }
  }
  auto created = std::make_unique<TDataDirectory>(*this, database_name, path);
  created->RefCount = 1;
  directories_.push_back(std::move(created));
  return *directories_.back();
}

void TDataSession::CloseDataDir(TDataDirectory& directory) {
  if (directory.RefCount > 0) --directory.RefCount;
  if (directory.RefCount > 0) return;
  directories_.erase(std::remove_if(directories_.begin(), directories_.end(),
                                    [&](const std::unique_ptr<TDataDirectory>& d) { return d.get() == &directory; }),
                     directories_.end());
}

// Passwords are kept, found and removed trimmed of blanks, as a table's
// password is when the table is created: " key " opens the table made with
// "key".
void TDataSession::AddPassword(const std::string& text) {
  const std::string trimmed(platform::TrimBlanks(text));
  if (trimmed.empty() || FindPasswordByName(trimmed) != nullptr) return;
  TDataPassword password;
  password.Text = trimmed.substr(0, kPasswordCapacity);
  password.Digest = Md5(password.Text);
  try {
    password.Context = engine_.InitCrypto(password.Digest, 16);
  } catch (const std::exception&) {
    // Without a cipher the password cannot open anything; it is still kept
    // so that a cipher installed later finds it by name.
  }
  passwords_.push_back(std::move(password));
  ++passwords_added_;
}

void TDataSession::DelPassword(const std::string& text) {
  const std::string_view trimmed = platform::TrimBlanks(text);
  auto it =
      std::find_if(passwords_.begin(), passwords_.end(), [&](const TDataPassword& p) { return p.Text == trimmed; });
  if (it != passwords_.end()) passwords_.erase(it);
}

void TDataSession::DelAllPasswords() { passwords_.clear(); }

const TDataPassword* TDataSession::FindPasswordByName(const std::string& text) const {
  const std::string_view trimmed = platform::TrimBlanks(text);
  for (const auto& p : passwords_) {
    if (p.Text == trimmed) return &p;
  }
  return nullptr;
}

const TDataPassword* TDataSession::FindPasswordByCheck(const std::array<std::uint8_t, 16>& check) const {
  for (const auto& p : passwords_) {
    std::vector<std::uint8_t> context = p.Context;
    if (PasswordFitsCheck(engine_, context, p.Digest, check)) return &p;
  }
  return nullptr;
}

}  // namespace koralt
