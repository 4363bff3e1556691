#include "sql/like_matcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace koralt::sql {
namespace {

struct LikeCase {
  std::string subject;
  std::string pattern;
  std::optional<char> escape;
  bool match;
};

template <std::size_t N>
void CheckAll(const LikeCase (&cases)[N]) {
  for (const LikeCase& c : cases) {
    EXPECT_EQ(LikeMatch(c.subject, c.pattern, c.escape), c.match)
        << "'" << c.subject << "' LIKE '" << c.pattern << "'"
        << (c.escape ? std::string(" ESCAPE '") + *c.escape + "'" : std::string());
  }
}

TEST(LikeMatcher, WildcardsAndLiterals) {
  const LikeCase cases[] = {
      {"abc", "abc", {}, true},     {"abc", "abd", {}, false},   {"ab", "abc", {}, false},
      {"abc", "ab", {}, false},     {"abc", "%", {}, true},      {"", "%", {}, true},
      {"", "", {}, true},           {"a", "", {}, false},        {"", "_", {}, false},
      {"abc", "a%", {}, true},      {"abc", "%c", {}, true},     {"abc", "%b%", {}, true},
      {"abc", "%d%", {}, false},    {"abc", "a_c", {}, true},    {"a-c", "a_c", {}, true},
      {"ac", "a_c", {}, false},     {"abc", "a_", {}, false},    {"abc", "___", {}, true},
      {"abc", "_%_", {}, true},     {"a", "_%_", {}, false},     {"aXbXc", "a%b%c", {}, true},
  };
  CheckAll(cases);
}

TEST(LikeMatcher, BacktracksPastFalseStarts) {
  const LikeCase cases[] = {
      {"abcbc", "%bc", {}, true},
      {"abcbd", "%bc", {}, false},
      {"aaab", "%aab", {}, true},
      {"mississippi", "%iss%ppi", {}, true},
      {"mississippi", "%iss%ppx", {}, false},
      {"xxaxxbxx", "%a%b%", {}, true},
      {"xxbxxaxx", "%a%b%", {}, false},
      {"abab", "%ab_", {}, false},
      {"ababc", "%ab_", {}, true},
  };
  CheckAll(cases);
}

TEST(LikeMatcher, IsCaseSensitiveAndComparesBytes) {
  const LikeCase cases[] = {
      {"Abc", "a%", {}, false},
      {"ABC", "A%", {}, true},
      // cp1256: alef with madda and alef are different bytes here.
      {"\xC2\xC8", "\xC7%", {}, false},
      {"\xC8\xC7\xD1\xC7\xE4", "%\xD1\xC7%", {}, true},
      // High bytes are ordinary characters for `_`.
      {"\xE4\x9D\xE5", "\xE4_\xE5", {}, true},
  };
  CheckAll(cases);
}

TEST(LikeMatcher, EscapeMakesTheNextCharacterLiteral) {
  const LikeCase cases[] = {
      {"100%", "100!%", '!', true},
      {"1000", "100!%", '!', false},
      {"100% sure", "100!%", '!', false},
      {"100% sure", "100!%%", '!', true},
      {"100", "100!%%", '!', false},
      {"a_c", "a!_c", '!', true},
      {"abc", "a!_c", '!', false},
      {"a!c", "a!!c", '!', true},
      {"a!", "a!", '!', true},  // a closing escape stands for itself
      {"%", "%!%", '!', true},
      {"ab", "%!%", '!', false},
      {"a%b", "%!%%", '!', true},
      {"a", "%!%%", '!', false},
      // Without an escape character `!` is an ordinary character.
      {"100!x", "100!%", {}, true},
  };
  CheckAll(cases);
}

TEST(LikeMatcher, RestOfOnlyPercentSignsMatchesAnExhaustedSubject) {
  const LikeCase cases[] = {
      {"a", "a%%", {}, true},
      {"", "%%", {}, true},
      {"", "%%%", {}, true},
      {"ab", "a%%", {}, true},
      {"abc", "%b%%%", {}, true},
      {"abc", "%d%%", {}, false},
      {"a", "a%%b", {}, false},
      // An escaped sign in the run is literal and must be there.
      {"a", "a%!%", '!', false},
      {"a%", "a%!%", '!', true},
  };
  CheckAll(cases);
}

TEST(LikeMatcher, FindsAPhraseInsideAWholeText) {
  const std::string poem = "first line\r\nsecond line with a phrase\r\nthird";
  EXPECT_TRUE(LikeMatch(poem, "%a phrase%"));
  EXPECT_TRUE(LikeMatch(poem, "%phrase\r\nthird"));
  EXPECT_FALSE(LikeMatch(poem, "%phrase\r\nfourth%"));
  // A long subject with many near misses still finishes with the right answer.
  const std::string long_text = std::string(20000, 'a') + "b";
  EXPECT_TRUE(LikeMatch(long_text, "%aab"));
  EXPECT_FALSE(LikeMatch(long_text, "%aac%"));
}

// Under a table locale each character is compared with the locale's
// comparison of single characters: differences of accents (non-spacing)
// vanish, case stays. Without a locale the bytes decide.
TEST(LikeMatcher, UnderALocaleCharactersCompareByTheLocale) {
  const std::string cafe_accent = "caf\xE9";  // Windows-1256 e acute
  struct Case {
    std::string subject;
    std::string pattern;
    bool bytes;
    bool english;
  };
  const Case cases[] = {
      {cafe_accent, "cafe", false, true},
      {"cafe", cafe_accent, false, true},
      {cafe_accent + " au lait", "%cafe %", false, true},
      {"Cafe", "cafe", false, false},
      {"cafe", "caf_", true, true},
      {cafe_accent, "caf%", true, true},
      {"tea", "cafe", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LikeMatch(c.subject, c.pattern, std::nullopt, 0), c.bytes) << c.subject << " / " << c.pattern;
    EXPECT_EQ(LikeMatch(c.subject, c.pattern, std::nullopt, 0x0409), c.english) << c.subject << " / " << c.pattern;
  }
  // The escape character's literal is compared the same way.
  EXPECT_TRUE(LikeMatch(cafe_accent + "%", "cafe!%", '!', 0x0409));
  EXPECT_FALSE(LikeMatch(cafe_accent + "%", "cafe!%", '!', 0));
}

// The byte search agrees with the matcher's '%needle%' and with a plain
// find, for needles of every length from one byte to longer than the
// subject, at every place (the first sixteen-byte blocks, their seams, the
// tail), with bytes above 127 and zero bytes, and for near misses that
// share the first and the last byte.
TEST(LikeMatcher, ByteSearchAgreesWithTheMatcher) {
  std::mt19937 random(77);
  const std::string alphabet = std::string("ab\xC7\xED") + '\0';
  for (int round = 0; round < 3000; ++round) {
    std::string subject(random() % 70, ' ');
    for (char& c : subject) c = alphabet[random() % alphabet.size()];
    std::string needle;
    if (!subject.empty() && random() % 2 == 0) {
      const std::size_t at = random() % subject.size();
      needle = subject.substr(at, 1 + random() % 20);
      // A near miss: one byte inside changed.
      if (needle.size() > 2 && random() % 3 == 0) needle[1 + random() % (needle.size() - 2)] ^= 1;
    } else {
      needle.resize(1 + random() % 6);
      for (char& c : needle) c = alphabet[random() % alphabet.size()];
    }
    const bool expected = subject.find(needle) != std::string::npos;
    EXPECT_EQ(ContainsBytes(subject, needle), expected) << round;
    if (needle.find('\0') == std::string::npos && subject.find('\0') == std::string::npos) {
      EXPECT_EQ(LikeMatch(subject, "%" + needle + "%"), expected) << round;
    }
  }
  EXPECT_TRUE(ContainsBytes("anything", ""));
  EXPECT_TRUE(ContainsBytes("", ""));
  EXPECT_FALSE(ContainsBytes("", "a"));
  EXPECT_FALSE(ContainsBytes("ab", "abc"));
}

}  // namespace
}  // namespace koralt::sql
