#include "app/text/phrase_match.h"

namespace koralt::app {
namespace {

constexpr unsigned char kSpace = 0x20;
constexpr unsigned char kNonJoiner = 0x9D;
constexpr unsigned char kAlef = 0xC7;
constexpr unsigned char kAlefMadda = 0xC2;

unsigned char Folded(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == kAlefMadda ? kAlef : b;
}

// Tries the phrase at 0-based `start` of the line; on success returns the
// 0-based index one past the last line byte the match covers, else 0.
std::size_t MatchAt(std::string_view phrase, std::string_view line, std::size_t start) {
  std::size_t t = start;
  for (std::size_t q = 0; q < phrase.size(); ++q) {
    if (t >= line.size()) return 0;
    const unsigned char want = Folded(phrase[q]);
    const unsigned char have = Folded(line[t]);
    if (want == kSpace && have == kSpace) {
      // A run of spaces in the line stands for the one space of the phrase.
      while (t + 1 < line.size() && Folded(line[t + 1]) == kSpace) ++t;
    }
    const bool same = have == want || (want == kSpace && have == kNonJoiner);
    if (!same) return 0;
    ++t;
  }
  return t;
}

// 0-based start and end of the first match; start is npos without one.
std::pair<std::size_t, std::size_t> FirstMatch(std::string_view phrase, std::string_view line) {
  if (phrase.empty()) return {std::string_view::npos, 0};
  const unsigned char first = Folded(phrase[0]);
  for (std::size_t s = 0; s < line.size(); ++s) {
    // The first byte has to be the phrase's own first byte (or the other
    // alef); only later spaces may stand for a non-joiner.
    if (Folded(line[s]) != first) continue;
    if (const std::size_t end = MatchAt(phrase, line, s); end != 0) return {s, end};
  }
  return {std::string_view::npos, 0};
}

}  // namespace

int MatchPos(std::string_view phrase, std::string_view line) {
  const auto [start, end] = FirstMatch(phrase, line);
  return start == std::string_view::npos ? 0 : static_cast<int>(start + 1);
}

int MatchLength(std::string_view phrase, std::string_view line) {
  // Measured by the match itself, so that a widened gap, a non-joiner between
  // the words, and a non-joiner inside a word of the phrase are all covered
  // exactly: nothing of the line beyond the matched bytes lights up.
  const auto [start, end] = FirstMatch(phrase, line);
  return start == std::string_view::npos ? 0 : static_cast<int>(end - start);
}

}  // namespace koralt::app
