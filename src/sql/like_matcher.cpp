#include "sql/like_matcher.h"

namespace koralt::sql {

bool LikeMatch(std::string_view subject, std::string_view pattern, std::optional<char> escape) {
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
        if (subject[s] == literal) {
          ++s;
          p += has_next ? 2 : 1;
          matched = true;
        }
      } else if (c == '%') {
        back_p = p;
        back_s = s;
        ++p;
        continue;
      } else if (c == '_' || c == subject[s]) {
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

}  // namespace koralt::sql
