/*
 * Changes the case of single-byte Windows-1256 text through 256-entry byte tables, so every result
 * has the input's length. The code-page tables are built at compile time from the ASCII letters
 * plus one extra pair. A locale's table is built on first use for each locale and direction by
 * decoding each byte to Unicode, case-mapping it there with ICU's rules for that locale, and
 * encoding it back; it is then kept in a locked cache. MapCase picks between the two kinds of
 * table by locale id.
 */
#include "platform/charcase.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace koralt::platform {
namespace {

using ByteTable = std::array<std::uint8_t, 256>;

// The extra code-page pair added to the ASCII letters; each table maps one of these codes onto the
// other.
constexpr std::uint8_t kOeUpper = 0x8C;
constexpr std::uint8_t kOeLower = 0x9C;

constexpr ByteTable MakeUpperTable() {
  ByteTable table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(i);
  for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<std::uint8_t>(c - 'a' + 'A');
  table[kOeLower] = kOeUpper;
  return table;
}

constexpr ByteTable MakeLowerTable() {
  ByteTable table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(i);
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<std::uint8_t>(c - 'A' + 'a');
  table[kOeUpper] = kOeLower;
  return table;
}

constexpr ByteTable kUpper1256 = MakeUpperTable();
constexpr ByteTable kLower1256 = MakeLowerTable();

std::string ApplyTable(std::string_view text, const ByteTable& table) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(table[static_cast<std::uint8_t>(c)]);
  return result;
}

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Null when ICU cannot open the code page, and the caller then keeps the code-page table.
ConverterPtr OpenCodePage() {
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr converter(ucnv_open("windows-1256", &status));
  if (U_FAILURE(status)) return nullptr;
  // Stop instead of substituting: a character without a code must be
  // detected so that the original byte can be kept.
  status = U_ZERO_ERROR;
  ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  return converter;
}

// Builds the byte table of a locale's mapping. Since Windows-1256 is a
// single-byte code page and the mapping works per character, one table of
// 256 entries captures it completely.
ByteTable BuildLocaleTable(CaseMapping mapping, std::uint32_t locale_id) {
  ByteTable table = mapping == CaseMapping::Upper ? kUpper1256 : kLower1256;
  ConverterPtr converter = OpenCodePage();
  if (!converter) return table;

  char locale[ULOC_FULLNAME_CAPACITY] = "";
  UErrorCode status = U_ZERO_ERROR;
  // An id that ICU cannot map leaves the locale empty, which ICU treats as its root,
  // language-neutral rules.
  uloc_getLocaleForLCID(locale_id, locale, sizeof locale, &status);
  if (U_FAILURE(status)) locale[0] = '\0';

  for (int byte = 0; byte < 256; ++byte) {
    const char source = static_cast<char>(byte);
    UChar unicode[4];
    status = U_ZERO_ERROR;
    // Reset before each byte so that no state left by the previous, possibly stopped, conversion
    // carries over.
    ucnv_reset(converter.get());
    int32_t unicode_length = ucnv_toUChars(converter.get(), unicode, 4, &source, 1, &status);
    // A byte that does not decode to exactly one UTF-16 unit keeps its own code, even where the
    // code-page table would have changed it.
    if (U_FAILURE(status) || unicode_length != 1) {
      table[byte] = static_cast<std::uint8_t>(byte);
      continue;
    }
    UChar mapped[8];
    status = U_ZERO_ERROR;
    int32_t mapped_length =
        mapping == CaseMapping::Upper
            ? u_strToUpper(mapped, 8, unicode, unicode_length, locale, &status)
            : u_strToLower(mapped, 8, unicode, unicode_length, locale, &status);
    // A mapping that fails, including one that overflows the 8-unit buffer, keeps the byte.
    if (U_FAILURE(status) || mapped_length < 1) {
      table[byte] = static_cast<std::uint8_t>(byte);
      continue;
    }
    char back[8];
    status = U_ZERO_ERROR;
    ucnv_reset(converter.get());
    int32_t back_length = ucnv_fromUChars(converter.get(), back, sizeof back, mapped, mapped_length, &status);
    // The mapped form must come back as exactly one byte. A character that expands to several, or
    // that the stopping callback refuses, leaves the byte unchanged.
    table[byte] = (U_SUCCESS(status) && back_length == 1) ? static_cast<std::uint8_t>(back[0])
                                                          : static_cast<std::uint8_t>(byte);
  }
  return table;
}

// Tables are built under the lock, so concurrent first users of a locale build its table only
// once. Entries are never erased, so the returned reference stays valid.
const ByteTable& LocaleTable(CaseMapping mapping, std::uint32_t locale_id) {
  static std::mutex lock;
  static std::map<std::pair<std::uint32_t, int>, std::unique_ptr<ByteTable>> tables;
  std::lock_guard guard(lock);
  auto key = std::make_pair(locale_id, mapping == CaseMapping::Upper ? 1 : 0);
  auto found = tables.find(key);
  if (found == tables.end()) {
    found = tables.emplace(key, std::make_unique<ByteTable>(BuildLocaleTable(mapping, locale_id))).first;
  }
  return *found->second;
}

}  // namespace

char ToUpper1256(char c) { return static_cast<char>(kUpper1256[static_cast<std::uint8_t>(c)]); }
char ToLower1256(char c) { return static_cast<char>(kLower1256[static_cast<std::uint8_t>(c)]); }

std::string ToUpper1256(std::string_view text) { return ApplyTable(text, kUpper1256); }
std::string ToLower1256(std::string_view text) { return ApplyTable(text, kLower1256); }

// Uses the code-page tables only, whatever a table's locale: "Abc" and "aBC" match, while texts of
// different lengths never do.
bool SameText1256(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToUpper1256(a[i]) != ToUpper1256(b[i])) return false;
  }
  return true;
}

std::string MapCase(std::string_view text, CaseMapping mapping, std::uint32_t locale_id) {
  // Locale 0 uses the compile-time tables and never touches ICU or the cache.
  if (locale_id == 0) {
    return mapping == CaseMapping::Upper ? ToUpper1256(text) : ToLower1256(text);
  }
  return ApplyTable(text, LocaleTable(mapping, locale_id));
}

}  // namespace koralt::platform
