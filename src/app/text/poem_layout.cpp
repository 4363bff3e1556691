#include "app/text/poem_layout.h"

#include <QFontMetrics>
#include <algorithm>
#include <cmath>

#include "app/text/persian_shaping.h"
#include "app/text/text_output.h"

namespace koralt::app {

std::vector<std::string> SplitPoemLines(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

long RoundHalfEven(double value) {
  const double floor = std::floor(value);
  const double fraction = value - floor;
  auto result = static_cast<long>(floor);
  if (fraction > 0.5 || (fraction == 0.5 && result % 2 != 0)) ++result;
  return result;
}

void JustifyLines(std::vector<std::string>& lines, const QFont& font) {
  const QFontMetrics metrics(font);
  std::vector<std::u16string> shaped;
  shaped.reserve(lines.size());
  int widest = 0;
  for (const std::string& line : lines) {
    shaped.push_back(ShapePersian(line));
    widest = std::max(widest, TextWidth(metrics, shaped.back()));
  }
  const int space_width = TextWidth(metrics, u" ");
  // A font whose space has no width cannot widen anything.
  if (space_width <= 0) return;
  // No gap ever needs more spaces than fill the widest line on their own; the
  // bound only guards against a font whose wider text measures no wider.
  const int most_spaces = widest / space_width + 2;

  for (std::size_t index = 0; index < lines.size(); ++index) {
    std::string s = lines[index];
    std::u16string u = std::move(shaped[index]);
    const int w = TextWidth(metrics, u);
    const auto spaces = static_cast<int>(std::count(s.begin(), s.end(), ' '));
    if (spaces == 0) continue;
    const long n = std::max(
        0L, RoundHalfEven((static_cast<double>(widest - w) / space_width) / spaces));

    // Measuring a whole line after every added space is what decides each
    // gap, but most candidates are plainly narrower than the widest line:
    // the line's width plus the added spaces, with a pixel of slack for each
    // space's rounding, says so without shaping the text again. Only
    // candidates that may reach the widest width are measured, so the
    // outcome is that of measuring every one. `known` is the line's width as
    // it stands, measured when `doubt` is 0, else estimated over `doubt`
    // added spaces.
    int known = w;
    int doubt = 0;

    // pos is 1-based; the last byte is never looked at, and the length is
    // taken afresh after each widening.
    std::size_t pos = 1;
    int k = 0;
    while (pos < s.size()) {
      if (s[pos - 1] != ' ') {
        ++pos;
        continue;
      }
      ++k;
      const std::string left = s.substr(0, pos - 1);
      const std::string right = s.substr(pos);
      const std::u16string uleft = u.substr(0, pos - 1);
      const std::u16string uright = u.substr(pos);
      std::size_t measured_filler = 0;
      int measured_width = 0;
      auto reaches_widest = [&](std::size_t filler) {
        const int added = static_cast<int>(filler) - 1;
        const int estimate = known + added * space_width;
        if (estimate + 2 + doubt + added < widest) return false;
        std::u16string candidate = uleft;
        candidate.append(filler, u' ');
        candidate += uright;
        measured_filler = filler;
        measured_width = TextWidth(metrics, candidate);
        return measured_width >= widest;
      };
      // Every gap but the last takes at most n extra spaces; the last takes
      // what the line still lacks; none is widened once the line is wide
      // enough.
      std::size_t filler = 1;
      for (long j = 1;; ++j) {
        if (reaches_widest(filler)) break;
        if (k < spaces && j > n) break;
        if (static_cast<int>(filler) > most_spaces) break;
        ++filler;
      }
      if (measured_filler == filler) {
        known = measured_width;
        doubt = 0;
      } else {
        known += static_cast<int>(filler - 1) * space_width;
        doubt += static_cast<int>(filler - 1);
      }
      s = left + std::string(filler, ' ') + right;
      u = uleft + std::u16string(filler, u' ') + uright;
      pos += static_cast<std::size_t>(n) + 1;
    }
    lines[index] = std::move(s);
  }
}

}  // namespace koralt::app
