#include "sql/like_matcher.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "platform/collation.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>

namespace koralt::sql {
namespace {

using TCharacterClasses = std::array<std::uint8_t, 256>;

// The classes of characters a locale finds equal, one number per class.
// Equal characters lie next to each other in the locale's order of single
// characters, so one pass along that order numbers them. Made once per
// locale and kept for the process.
const TCharacterClasses& CharacterClasses(std::uint32_t locale) {
  static std::mutex lock;
  static std::map<std::uint32_t, std::unique_ptr<TCharacterClasses>> made;
  std::lock_guard<std::mutex> guard(lock);
  std::unique_ptr<TCharacterClasses>& slot = made[locale];
  if (!slot) {
    auto classes = std::make_unique<TCharacterClasses>();
    const platform::TCollationOrder& order = platform::CollationOrder(locale);
    std::uint8_t current = 0;
    (*classes)[order[0]] = 0;
    for (std::size_t i = 1; i < order.size(); ++i) {
      const char a = static_cast<char>(order[i - 1]);
      const char b = static_cast<char>(order[i]);
      if (platform::CompareText(std::string_view(&a, 1), std::string_view(&b, 1), locale) != 0) ++current;
      (*classes)[order[i]] = current;
    }
    slot = std::move(classes);
  }
  return *slot;
}

}  // namespace

bool LikeMatch(std::string_view subject, std::string_view pattern, std::optional<char> escape, std::uint32_t locale) {
  const TCharacterClasses* classes = locale != 0 ? &CharacterClasses(locale) : nullptr;
  auto same = [classes](char a, char b) {
    if (classes == nullptr) return a == b;
    return (*classes)[static_cast<unsigned char>(a)] == (*classes)[static_cast<unsigned char>(b)];
  };
  const std::size_t n = subject.size();
  const std::size_t m = pattern.size();
  constexpr std::size_t kNone = std::string_view::npos;

  // Where the pattern's closing run of `%` begins. Reaching that run at the
  // start of a pattern element means the rest is only unescaped `%`, which
  // matches whatever is left of the subject, nothing included. (A `%` that
  // an escape character makes literal is never the start of an element, so
  // it is never mistaken for a wildcard here.) With `%` as the escape
  // character there are no wildcards of that kind at all.
  std::size_t tail = m;
  if (escape != '%') {
    while (tail > 0 && pattern[tail - 1] == '%') --tail;
  }

  // One backtrack point: the last `%` met and the subject position at which
  // it was met. On a mismatch the `%` takes one more subject byte and the
  // pattern after it is tried again from there. Keeping only the latest `%`
  // is enough: whatever an earlier `%` could absorb, the later one can too.
  std::size_t s = 0;
  std::size_t p = 0;
  std::size_t back_p = kNone;
  std::size_t back_s = 0;
  while (true) {
    if (p >= tail && p < m) return true;
    if (s == n) {
      // The subject is used up. Any backtrack point lies before a pattern
      // piece without `%` (a later `%` would have moved it) that has already
      // run out of subject; giving it fewer bytes cannot help.
      return p == m;
    }
    bool matched = false;
    if (p < m) {
      const char c = pattern[p];
      if (escape && c == *escape) {
        // The next pattern byte is literal; an escape character with nothing
        // after it stands for itself.
        const bool has_next = p + 1 < m;
        const char literal = has_next ? pattern[p + 1] : c;
        if (same(subject[s], literal)) {
          ++s;
          p += has_next ? 2 : 1;
          matched = true;
        }
      } else if (c == '%') {
        back_p = p;
        back_s = s;
        ++p;
        continue;
      } else if (c == '_' || same(c, subject[s])) {
        ++s;
        ++p;
        matched = true;
      }
    }
    if (matched) continue;
    if (back_p == kNone) return false;
    // Restart at the remembered `%` (which sets the point again when it is
    // read) with the subject one byte further on.
    p = back_p;
    s = back_s + 1;
    back_p = kNone;
  }
}

bool ContainsBytes(std::string_view subject, std::string_view needle) {
  const std::size_t n = subject.size();
  const std::size_t m = needle.size();
  if (m == 0) return true;
  if (n < m) return false;
  const char* h = subject.data();
  const char* p = needle.data();
  if (m == 1) return std::memchr(h, p[0], n) != nullptr;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen starting places at a time: those whose first byte and whose
  // last byte (m - 1 further on) both match are compared whole.
  const __m128i first = _mm_set1_epi8(p[0]);
  const __m128i last = _mm_set1_epi8(p[m - 1]);
  const auto sixteen_from = [&](std::size_t at) {
    const __m128i at_first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + at));
    const __m128i at_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + at + m - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at_first, first), _mm_cmpeq_epi8(at_last, last))));
    while (mask != 0) {
      const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(h + at + bit + 1, p + 1, m - 2) == 0) return true;
      mask &= mask - 1;
    }
    return false;
  };
  for (; i + m - 1 + 16 <= n; i += 16) {
    if (sixteen_from(i)) return true;
  }
  if (i + m <= n && n >= m - 1 + 16) {
    // The places left are fewer than sixteen: the last sixteen places
    // once more, overlapping those already looked at, instead of one by one.
    return sixteen_from(n - (m - 1) - 16);
  }
#endif
  for (; i + m <= n; ++i) {
    if (h[i] == p[0] && h[i + m - 1] == p[m - 1] && std::memcmp(h + i + 1, p + 1, m - 2) == 0) return true;
  }
  return false;
}

}  // namespace koralt::sql
