#pragma once

// Turning a poem's text into the lines of the page: splitting it into verse
// lines and justifying them by widening their spaces, measured in the font the
// page is drawn with.

#include <QFont>
#include <string>
#include <string_view>
#include <vector>

namespace koralt::app {

// Lines end at CR LF, a lone CR or a lone LF; a break at the very end starts
// no further line; a zero byte ends the text. Empty lines are kept.
std::vector<std::string> SplitPoemLines(std::string_view text);

// Rounds to the nearest integer, halves to the even neighbour.
long RoundHalfEven(double value);

// Widens the spaces (0x20; a zero-width non-joiner is not a gap) of every line
// so that each line with spaces is at least as wide as the widest line, as
// evenly as whole spaces allow: every gap but the last gets the same number of
// extra spaces, the last as many more as bring the line to the widest width.
// The widest line and lines without spaces are left unchanged. Widths are
// those of the shaped lines in `font`.
void JustifyLines(std::vector<std::string>& lines, const QFont& font);

}  // namespace koralt::app
