/*
 * Implements the engine object. Construction sets its signature digests and makes it the process's
 * current engine; destruction deactivates it, closes its files and clears that pointer if it still
 * holds this engine. Activation derives the file and record limits from LargeFileSupport, and the
 * locale lookups search the list built at construction, with ANSI Standard first.
 */
#include "storage/data_engine.h"

#include "storage/files/held_image.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "platform/error_codes.h"
#include "platform/locales.h"

namespace koralt {
namespace {

// A later engine replaces an earlier one here; a destructor clears only its own entry.
std::atomic<TDataEngine*> g_engine{nullptr};

// Only ASCII a to z are folded to upper case; all other bytes must match exactly.
bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

std::vector<TDataLocale> BuildLocaleList() {
  // "ANSI Standard" (identifier 0) always comes first: it is byte order and
  // the Windows-1256 case mapping, and the fallback for unlisted ids.
  std::vector<TDataLocale> list = {TDataLocale{0, "ANSI Standard", "ANSI"}};
  for (auto& locale : platform::SystemLocales()) {
    list.push_back(TDataLocale{locale.Id, std::move(locale.Name), std::move(locale.Abbreviation)});
  }
  return list;
}

}  // namespace

TDataEngine* CurrentEngine() { return g_engine.load(); }

TDataEngine::TDataEngine()
    : StopWords(DefaultStopWords()),
      TextSpaceChars(DefaultSpaceChars()),
      TextIncludeChars(DefaultIncludeChars()),
      locales_(BuildLocaleList()) {
  // The default digest is fixed here, so files with the default signature stay accepted after
  // SetEngineSignature changes signature_digest_.
  default_digest_ = Md5(kDefaultSignature);
  SetEngineSignature(kDefaultSignature);
  g_engine.store(this);
}

TDataEngine::~TDataEngine() {
  Deactivate();
  CloseAllFiles();
  THeldImage::DropSpares();
  TDataEngine* self = this;
  // The pointer is left unchanged when another engine has taken the slot since.
  g_engine.compare_exchange_strong(self, nullptr);
}

void TDataEngine::SetEngineSignature(std::string_view signature) {
  // At most the first 255 bytes are kept, and the digest is of the shortened text.
  engine_signature_ = std::string(signature.substr(0, std::min<std::size_t>(signature.size(), 255)));
  signature_digest_ = Md5(engine_signature_);
}

bool TDataEngine::AcceptsSignatureDigest(std::span<const std::uint8_t, 16> digest) const {
  return std::equal(digest.begin(), digest.end(), signature_digest_.begin()) ||
         std::equal(digest.begin(), digest.end(), default_digest_.begin());
}

void TDataEngine::CheckTableFileHeader(std::uint8_t version, std::span<const std::uint8_t, 16> digest,
                                       std::string_view table_name) const {
  if (version != kCurrentTableVersion) {
    // Only the current version passes: for example, 5 gives KORALT_OLDVERSION and 7 gives
    // KORALT_BADSIGNATURE.
    RaiseTableError(version < kCurrentTableVersion ? KORALT_OLDVERSION : KORALT_BADSIGNATURE, table_name);
  }
  if (!AcceptsSignatureDigest(digest)) RaiseTableError(KORALT_BADSIGNATURE, table_name);
}

void TDataEngine::Activate() {
  OnWindows95 = false;
  // Maximum data file size, record count and lock space top: 128e9 bytes and 1e9 records with
  // large files, otherwise 4e9 and 2e8.
  if (LargeFileSupport) {
    limits_ = {128'000'000'000ULL, 1'000'000'000U, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};
  } else {
    limits_ = {4'000'000'000ULL, 200'000'000U, 0xFFFF'FFFFULL};
  }
  active_ = true;
}

void TDataEngine::Deactivate() {
  if (!active_) return;
  active_ = false;
  CloseAllFiles();
  THeldImage::DropSpares();
}

void TDataEngine::RaiseError(std::uint16_t code, const ErrorArgs& args) const {
  koralt::RaiseError(code, args);
}

std::string TDataEngine::GetErrorMessage(std::uint16_t code) const {
  return ComposeErrorMessage(code, CurrentErrorContext());
}

std::string TDataEngine::GetErrorName(std::uint16_t code) const { return ErrorNameOf(code); }

std::uint16_t TDataEngine::ErrorCodeOf(const std::exception& error) {
  return koralt::ErrorCodeOf(error);
}

bool TDataEngine::LocaleExists(std::string_view name) const {
  return std::any_of(locales_.begin(), locales_.end(),
                     [&](const TDataLocale& l) { return SameTextIgnoringCase(l.Name, name); });
}

std::uint32_t TDataEngine::LocaleIdOf(std::string_view name) const {
  for (const auto& locale : locales_) {
    if (SameTextIgnoringCase(locale.Name, name)) return locale.Id;
  }
  // 0 is also ANSI Standard's id, so LocaleExists is what tells an unknown name apart.
  return 0;
}

bool TDataEngine::LocaleIdKnown(std::uint32_t id) const {
  return std::any_of(locales_.begin(), locales_.end(), [&](const TDataLocale& l) { return l.Id == id; });
}

const TDataLocale& TDataEngine::PrepareLocale(std::uint32_t id) const {
  for (const auto& locale : locales_) {
    if (locale.Id == id) return locale;
  }
  // BuildLocaleList always puts ANSI Standard first, so the list is never empty.
  return locales_.front();
}

std::string TDataEngine::VersionText(std::uint8_t version) {
  static const char* const kTexts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
  // Indices 0 to 6 match what IsKnownVersion allows; any other version gives an empty string.
  return IsKnownVersion(version) ? kTexts[version] : std::string();
}

}  // namespace koralt
