/*
 * Builds the locale list from ICU's available locales, keeping those that ICU maps to a nonzero
 * Windows identifier, one entry per identifier. The German phone-book entry is added beside German
 * (Germany), and the list is sorted by English display name with an English collator.
 */
#include "platform/locales.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

namespace koralt::platform {
namespace {

constexpr std::uint32_t kGermanPhoneBook = 0x10407;

std::string DisplayName(const char* locale) {
  icu::UnicodeString name;
  icu::Locale(locale).getDisplayName(icu::Locale::getEnglish(), name);
  std::string out;
  name.toUTF8String(out);
  return out;
}

std::string Abbreviation(const char* locale) {
  // ICU gives the three-letter ISO 639 language code in lower case, e.g. "fas", upper-cased here
  // to "FAS".
  std::string out = uloc_getISO3Language(locale);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::vector<SystemLocale> SystemLocales() {
  std::vector<SystemLocale> locales;
  std::set<std::uint32_t> seen;
  for (int32_t i = 0; i < uloc_countAvailable(); ++i) {
    const char* locale = uloc_getAvailable(i);
    std::uint32_t id = uloc_getLCID(locale);
    // The first locale to claim an identifier wins, and later ones with the same identifier are
    // skipped.
    if (id == 0 || !seen.insert(id).second) continue;
    locales.push_back({id, DisplayName(locale), Abbreviation(locale)});
    // Because `seen` admits 0x0407 once, this entry is added at most once.
    if (id == 0x0407) locales.push_back({kGermanPhoneBook, "German (German Phone Book)", "DEP"});
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getEnglish(), status));
  std::sort(locales.begin(), locales.end(), [&](const SystemLocale& a, const SystemLocale& b) {
    // If the collator could not be created, names are ordered by bytes instead.
    if (U_FAILURE(status)) return a.Name < b.Name;
    UErrorCode compare_status = U_ZERO_ERROR;
    // A comparison error leaves `compare_status` unread and counts as not-less.
    return collator->compareUTF8(a.Name, b.Name, compare_status) == UCOL_LESS;
  });
  return locales;
}

}  // namespace koralt::platform
