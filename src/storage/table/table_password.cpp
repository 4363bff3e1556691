/*
 * Checks passwords for encrypted tables. TablePasswordText bounds the typed text.
 * MakePasswordCheckValue and PasswordFitsCheck are two halves of one test: the first enciphers the
 * key into a check value, and the second deciphers a check value and compares it with the key.
 * ReadPasswordCheck gets the stored check value from a data file's fixed-size header.
 */
#include "storage/table/table_password.h"

#include <algorithm>
#include <exception>

#include "platform/error_codes.h"
#include "platform/text.h"
#include "storage/data_engine.h"
#include "storage/files/engine_file.h"
#include "storage/errors.h"

namespace koralt {
namespace {

constexpr std::size_t kEncryptedAt = 172;
constexpr std::size_t kCheckAt = 173;
constexpr std::size_t kHeaderSize = 512;

}  // namespace

std::optional<std::string> TablePasswordText(std::string_view text) {
  std::string_view trimmed = platform::TrimBlanks(text);
  // The limit counts bytes of the trimmed view, so a character of several bytes uses several of
  // the 128.
  if (trimmed.empty() || trimmed.size() > kMaxPasswordLength) return std::nullopt;
  return std::string(trimmed);
}

TPasswordCheck MakePasswordCheckValue(const TDataEngine& engine, std::vector<std::uint8_t>& context,
                                      const Md5Digest& key) {
  TPasswordCheck check{};
  // The key fills the buffer, and EncryptBuffer then overwrites it in place with the ciphertext.
  std::copy(key.begin(), key.end(), check.begin());
  engine.EncryptBuffer(context, check);
  return check;
}

bool PasswordFitsCheck(const TDataEngine& engine, std::vector<std::uint8_t>& context, const Md5Digest& key,
                       const TPasswordCheck& check) {
  // An empty context fails before the cipher is called.
  if (context.empty()) return false;
  TPasswordCheck plain = check;
  // The copy is deciphered, so the caller's check value is left unchanged; any exception from the
  // cipher counts as a mismatch.
  try {
    engine.DecryptBuffer(context, plain);
  } catch (const std::exception&) {
    return false;
  }
  // All 16 deciphered bytes must equal the first 16 bytes of the key.
  return std::equal(plain.begin(), plain.end(), key.begin());
}

std::optional<TPasswordCheck> ReadPasswordCheck(TEngineFile& file) {
  std::array<std::uint8_t, kHeaderSize> header{};
  // A short read of the header is reported as a corrupt header, not treated as an unencrypted
  // table.
  if (file.Read(0, header.data(), header.size(), true) != header.size()) {
    RaiseTableError(KORALT_HEADERCORRUPT, file.TableName());
  }
  // Any nonzero flag byte marks the table as encrypted.
  if (header[kEncryptedAt] == 0) return std::nullopt;
  TPasswordCheck check{};
  // Takes header bytes 173 through 188, which fall well inside the 512 bytes read.
  std::copy(header.begin() + kCheckAt, header.begin() + kCheckAt + check.size(), check.begin());
  return check;
}

}  // namespace koralt
