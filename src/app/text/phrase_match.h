#pragma once

// Finding the search phrase in a poem line for the highlight on the page.
// Both arguments are cp1256. The match is looser than the byte-exact LIKE of
// the search itself, so that what the search found is also what lights up:
// - alef with madda (0xC2) and alef (0xC7) match each other;
// - a space in the phrase matches a run of spaces in the line (the gaps that
//   justification widened) or a zero-width non-joiner (0x9D).

#include <string_view>

namespace koralt::app {

// 1-based position in `line` of the first match of `phrase`; 0 if none or if
// the phrase is empty.
int MatchPos(std::string_view phrase, std::string_view line);

// The number of bytes of `line` that the first match covers (widened gaps
// included); 0 if there is no match.
int MatchLength(std::string_view phrase, std::string_view line);

}  // namespace koralt::app
