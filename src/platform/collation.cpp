/*
 * Compares Windows-1256 texts in one of two ways. Without a locale, it compares raw unsigned
 * bytes. With a locale, it turns each byte into its UTF-16 unit through a table built once and
 * hands both texts to an ICU collator, which is opened once per locale and cached. The same
 * comparison also ranks all 256 single-byte codes, giving a per-locale order that is cached as
 * well. A missing converter falls back to identity codes, and a missing collator falls back to
 * byte comparison.
 */
#include "platform/collation.h"

#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>

namespace koralt::platform {
namespace {

struct CollatorCloser {
  void operator()(UCollator* collator) const { ucol_close(collator); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorCloser>;

// Windows-1256 is a single-byte code page: one table turns any byte into
// its UTF-16 unit without opening a converter per comparison.
std::array<UChar, 256> BuildUnicodeTable() {
  std::array<UChar, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<UChar>(i);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open("windows-1256", &status);
  if (U_FAILURE(status)) return table;
  // Byte 0 keeps code 0, and any byte that does not decode to one unit keeps its own code.
  // CompareText cuts texts at NUL, so byte 0 never reaches the collator.
  for (int byte = 1; byte < 256; ++byte) {
    const char source = static_cast<char>(byte);
    UChar unicode[4];
    status = U_ZERO_ERROR;
    ucnv_reset(converter);
    int32_t length = ucnv_toUChars(converter, unicode, 4, &source, 1, &status);
    if (U_SUCCESS(status) && length == 1) table[byte] = unicode[0];
  }
  ucnv_close(converter);
  return table;
}

const std::array<UChar, 256>& UnicodeTable() {
  static const std::array<UChar, 256> table = BuildUnicodeTable();
  return table;
}

// Collators are opened once per locale and shared; ICU allows concurrent
// comparisons through one collator.
class CollatorCache {
public:
  const UCollator* Get(std::uint32_t locale_id) {
    std::lock_guard guard(lock_);
    auto found = collators_.find(locale_id);
    if (found != collators_.end()) return found->second.get();
    // A failed open is cached as null as well, so it is not retried, and CompareText then compares
    // that locale's texts as bytes.
    return collators_.emplace(locale_id, Open(locale_id)).first->second.get();
  }

private:
  static CollatorPtr Open(std::uint32_t locale_id) {
    char locale[ULOC_FULLNAME_CAPACITY] = "";
    UErrorCode status = U_ZERO_ERROR;
    uloc_getLocaleForLCID(locale_id, locale, sizeof locale, &status);
    // An unknown id falls back to the root collation through the empty locale name.
    if (U_FAILURE(status)) locale[0] = '\0';
    status = U_ZERO_ERROR;
    CollatorPtr collator(ucol_open(locale, &status));
    if (U_FAILURE(status)) return nullptr;
    // Base letters and case decide; non-spacing marks do not. Punctuation
    // keeps its weight instead of being skipped.
    ucol_setStrength(collator.get(), UCOL_PRIMARY);
    // Reset before each call because ICU functions do nothing when given a status that already
    // holds a failure.
    status = U_ZERO_ERROR;
    ucol_setAttribute(collator.get(), UCOL_CASE_LEVEL, UCOL_ON, &status);
    status = U_ZERO_ERROR;
    ucol_setAttribute(collator.get(), UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
    return collator;
  }

  std::mutex lock_;
  std::map<std::uint32_t, CollatorPtr> collators_;
};

CollatorCache& Cache() {
  static CollatorCache cache;
  return cache;
}

std::string_view UpToNul(std::string_view text) {
  std::size_t end = text.find('\0');
  return end == std::string_view::npos ? text : text.substr(0, end);
}

int CompareBytes(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  // memcmp orders bytes as unsigned values. On a common prefix the shorter text comes first, so
  // "ab" sorts before "abc". An n of 0 skips memcmp for empty views.
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

TCollationOrder BuildOrder(std::uint32_t locale_id) {
  TCollationOrder order{};
  std::iota(order.begin(), order.end(), 0);
  if (locale_id == 0) return order;
  // A stable sort, so codes the collator calls equal stay in code order. Code 0 becomes the empty
  // text after UpToNul, so it ranks no higher than any other code.
  std::stable_sort(order.begin(), order.end(), [locale_id](std::uint8_t x, std::uint8_t y) {
    char a = static_cast<char>(x);
    char b = static_cast<char>(y);
    return CompareText(std::string_view(&a, 1), std::string_view(&b, 1), locale_id) < 0;
  });
  return order;
}

}  // namespace

int CompareText(std::string_view a, std::string_view b, std::uint32_t locale_id) {
  a = UpToNul(a);
  b = UpToNul(b);
  if (locale_id == 0) return CompareBytes(a, b);
  const UCollator* collator = Cache().Get(locale_id);
  if (collator == nullptr) return CompareBytes(a, b);
  const auto& unicode = UnicodeTable();
  // Key fields are at most a few hundred bytes; longer texts take the heap.
  UChar small_a[520];
  UChar small_b[520];
  std::unique_ptr<UChar[]> large_a;
  std::unique_ptr<UChar[]> large_b;
  UChar* ua = small_a;
  UChar* ub = small_b;
  // A 600-byte text, for example, gets a 600-unit heap buffer, while texts of up to 520 bytes use
  // the stack.
  if (a.size() > std::size(small_a)) ua = (large_a = std::make_unique<UChar[]>(a.size())).get();
  if (b.size() > std::size(small_b)) ub = (large_b = std::make_unique<UChar[]>(b.size())).get();
  for (std::size_t i = 0; i < a.size(); ++i) ua[i] = unicode[static_cast<std::uint8_t>(a[i])];
  for (std::size_t i = 0; i < b.size(); ++i) ub[i] = unicode[static_cast<std::uint8_t>(b[i])];
  // The lengths are passed explicitly, so the buffers need no terminator.
  UCollationResult result = ucol_strcoll(collator, ua, static_cast<int32_t>(a.size()), ub,
                                         static_cast<int32_t>(b.size()));
  return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
}

const TCollationOrder& CollationOrder(std::uint32_t locale_id) {
  static std::mutex lock;
  static std::map<std::uint32_t, std::unique_ptr<TCollationOrder>> orders;
  std::lock_guard guard(lock);
  auto found = orders.find(locale_id);
  if (found == orders.end()) {
    // Built under the lock, once per locale. Entries are never erased, so the returned reference
    // stays valid.
    found = orders.emplace(locale_id, std::make_unique<TCollationOrder>(BuildOrder(locale_id))).first;
  }
  return *found->second;
}

bool IsValidLocale(std::uint32_t locale_id) {
  if (locale_id == 0) return true;
  char locale[ULOC_FULLNAME_CAPACITY] = "";
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = uloc_getLocaleForLCID(locale_id, locale, sizeof locale, &status);
  return U_SUCCESS(status) && length > 0;
}

}  // namespace koralt::platform
