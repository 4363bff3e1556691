#include <gtest/gtest.h>

#include <QFont>
#include <string>
#include <vector>

#include "app/text/persian_shaping.h"
#include "app/text/phrase_match.h"
#include "app/text/poem_layout.h"
#include "app/text/text_output.h"
#include "viewer_fixture.h"

namespace koralt::app {
namespace {

using namespace koralt::app::testing;

const std::string kZwnj = "\x9D";

TEST(PoemLines, SplitAtEveryKindOfBreakAndStopAtAZeroByte) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitPoemLines("a\r\nb\rc\nd"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitPoemLines("a\r\n"), V{"a"});
  EXPECT_EQ(SplitPoemLines("a\r\n\r\n\nb"), (V{"a", "", "", "b"}));
  EXPECT_EQ(SplitPoemLines(std::string("a\nb\0c\nd", 7)), (V{"a", "b"}));
  EXPECT_EQ(SplitPoemLines(""), V{});
}

TEST(PoemLines, RoundingTakesHalvesToTheEvenNeighbour) {
  const std::pair<double, long> cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {2.4, 2},
                                           {2.6, 3}, {-0.5, 0}, {-1.5, -2}, {3.0, 3}};
  for (auto [value, rounded] : cases) EXPECT_EQ(RoundHalfEven(value), rounded) << value;
}

TEST(PhraseMatch, PositionsAndLengths) {
  const struct {
    std::string phrase;
    std::string line;
    int pos;
    int length;
  } cases[] = {
      {"", kBaran, 0, 0},
      {kSahar, kBaran + " " + kSahar, 7, 3},
      {kSahar, kBaran, 0, 0},
      // Alef and alef with madda match each other, either way round.
      {"\xC7\xC8", "x\xC2\xC8", 2, 2},
      {"\xC2\xC8", "x\xC7\xC8", 2, 2},
      // A run of spaces in the line is one space of the phrase.
      {kDel + " " + kKhaste, kBe + " " + kDel + "    " + kKhaste + " " + kBe, 4, 10},
      // So is a zero-width non-joiner.
      {kDel + " " + kKhaste, kDel + kZwnj + kKhaste, 1, 7},
      // A non-joiner inside an earlier word of the phrase is part of the match.
      {"\xE3\xED" + kZwnj + "\xCF\xE5\xCF " + kSahar, "\xE3\xED" + kZwnj + "\xCF\xE5\xCF   " + kSahar + " x", 1, 12},
      // Spaces match spaces only where the line has one.
      {"a b", "ax b", 0, 0},
      {"a b", "a bc", 1, 3},
      {"ab", "a", 0, 0},
      // The first match counts.
      {"ab", "xab ab", 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchPos(c.phrase, c.line), c.pos) << c.line;
    EXPECT_EQ(MatchLength(c.phrase, c.line), c.length) << c.line;
  }
}

class PoemPage : public ::testing::Test {
protected:
  static int Width(const QFont& font, const std::string& line) {
    return TextWidth(font, ShapePersian(line));
  }
};

TEST_F(PoemPage, JustificationWidensEveryLineWithSpacesToTheWidest) {
  const std::string widest = kBaran + " " + kBe + " " + kSahar + " " + kBaran + " " + kKhaste + " " + kBaran;
  const std::vector<std::string> original = {
      kDel + " " + kKhaste,
      widest,
      kBaran + kBaran,  // no space
      kBe + " " + kDel + " " + kSahar,
      kSahar + kZwnj + kDel,  // a non-joiner is no gap
  };
  auto window = MakeWindow(Poems({{"1", "x"}}));
  const QFont font = window->font();
  std::vector<std::string> lines = original;
  JustifyLines(lines, font);
  ASSERT_EQ(lines.size(), original.size());
  const int widest_width = Width(font, widest);
  EXPECT_EQ(lines[1], widest);
  EXPECT_EQ(lines[2], original[2]);
  EXPECT_EQ(lines[4], original[4]);
  for (int i : {0, 3}) {
    EXPECT_GE(Width(font, lines[i]), widest_width) << i;
    // Only spaces were added, and only to the gaps.
    std::string squeezed = lines[i];
    for (std::size_t p; (p = squeezed.find("  ")) != std::string::npos;) squeezed.erase(p, 1);
    EXPECT_EQ(squeezed, original[i]);
    // Removing one space from the last gap leaves it narrower than the widest:
    // the line was widened no more than needed.
    std::string shorter = lines[i];
    shorter.erase(shorter.rfind(' '), 1);
    EXPECT_LT(Width(font, shorter), widest_width) << i;
  }
  // Every gap but the last gets the same number of extra spaces.
  const std::string& three = lines[3];
  const std::size_t first_gap = three.find(' ');
  const std::size_t first_run = three.find_first_not_of(' ', first_gap) - first_gap;
  const std::size_t last_gap = three.find(' ', first_gap + first_run);
  const std::size_t last_run = three.find_first_not_of(' ', last_gap) - last_gap;
  EXPECT_GT(first_run, 1u);
  EXPECT_GE(last_run, 1u);
}

TEST_F(PoemPage, LinesOfEqualWidthAndEmptyLinesLeaveNoTrace) {
  const std::string line = kBaran + " " + kBe + " " + kSahar;
  auto window = MakeWindow(Poems({{"1", line + "\r\n\r\n\r\n\r\n" + line + "\r\n\n\r" + line + "\r\n"}}));
  EXPECT_EQ(window->PoemLines, (std::vector<std::string>{line, line, line}));
}

TEST_F(PoemPage, TwoWordPhraseIsYellowAcrossAWidenedGapAndANonJoiner) {
  const std::string long_line =
      kBaran + " " + kBe + " " + kSahar + " " + kBaran + " " + kBe + " " + kSahar + " " + kBaran;
  const std::string short_line = kBe + " " + kDel + " " + kKhaste;  // widened a lot
  const std::string joined_line = kBaran + " " + kDel + kZwnj + kKhaste;
  auto window = MakeWindow(Poems({{"1", long_line + "\r\n" + short_line + "\r\n" + joined_line}}));
  TMain& w = *window;
  ASSERT_EQ(w.PoemLines.size(), 3u);
  const std::string& widened = w.PoemLines[1];
  ASSERT_NE(widened.find("  "), std::string::npos) << "the short line was not widened";

  w.SearchText = kDel + " " + kKhaste;
  w.DrawPage();
  EXPECT_EQ(CountPixels(w.PageBitmap, IsYellow, LineBand(0)), 0);
  for (int line : {1, 2}) {
    const QRect band = LineBand(line);
    // The yellow stretch runs from the first word to the last, as wide as the
    // matched text with all its spaces.
    int left = w.PageBitmap.width(), right = -1;
    for (int y = band.top(); y <= band.bottom(); ++y) {
      for (int x = 0; x < w.PageBitmap.width(); ++x) {
        if (IsYellow(w.PageBitmap.pixel(x, y))) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
    }
    ASSERT_GE(right, 0) << "no yellow on line " << line;
    const std::string& text = w.PoemLines[static_cast<std::size_t>(line)];
    const std::string matched = text.substr(static_cast<std::size_t>(MatchPos(w.SearchText, text) - 1),
                                            static_cast<std::size_t>(MatchLength(w.SearchText, text)));
    const int expected = TextWidth(w.font(), ShapePersian(matched));
    EXPECT_NEAR(right - left + 1, expected, 8) << "line " << line;
    // The other words stay white.
    EXPECT_GT(CountPixels(w.PageBitmap, IsWhite, band), 0);
  }

  // Without a phrase nothing is yellow.
  w.SearchText.clear();
  w.DrawPage();
  EXPECT_EQ(CountPixels(w.PageBitmap, IsYellow), 0);
}

TEST_F(PoemPage, APhraseTwiceInALineIsYellowTwiceWithWhiteBetween) {
  const std::string line = kBaran + " " + kSahar + " " + kDel + " " + kBaran;
  auto window = MakeWindow(Poems({{"1", line}}));
  TMain& w = *window;
  w.SearchText = kBaran;
  w.DrawPage();
  // Walk the columns from right to left and count the yellow stretches
  // separated by white ink.
  const QRect band = LineBand(0);
  int stretches = 0;
  bool in_yellow = false;
  bool white_since = true;
  for (int x = w.PageBitmap.width() - 1; x >= 0; --x) {
    bool yellow = false, white = false;
    for (int y = band.top(); y <= band.bottom(); ++y) {
      yellow = yellow || IsYellow(w.PageBitmap.pixel(x, y));
      white = white || IsWhite(w.PageBitmap.pixel(x, y));
    }
    if (yellow && !in_yellow && white_since) ++stretches;
    if (yellow) {
      in_yellow = true;
      white_since = false;
    }
    if (white) {
      in_yellow = false;
      white_since = true;
    }
  }
  EXPECT_EQ(stretches, 2);
}

TEST_F(PoemPage, AlefWithMaddaInThePoemLightsUpForAPhraseWithAlef) {
  const std::string madda_word = "\xC2\xC8";  // water, with alef madda
  auto window = MakeWindow(Poems({{"1", kBaran + " " + madda_word}}));
  TMain& w = *window;
  w.SearchText = "\xC7\xC8";  // the same with a plain alef
  w.DrawPage();
  EXPECT_GT(CountPixels(w.PageBitmap, IsYellow), 0);
}

TEST_F(PoemPage, AQuatrainDoesNotScrollAndALongPoemScrollsToItsLastPage) {
  const std::string line = kBaran + " " + kBe + " " + kSahar;
  auto window = MakeWindow(Poems({{"1", Repeated(line, 4)}, {"2", Repeated(line, 20)}}));
  TMain& w = *window;
  bool handled = false;
  for (int i = 0; i < 3; ++i) w.FormMouseWheelDown(handled);
  EXPECT_TRUE(handled);
  EXPECT_TRUE(w.FormKeyDown(Qt::Key_Down, Qt::NoModifier));
  EXPECT_EQ(w.TopLine, 1);
  w.FormMouseWheelUp(handled);
  EXPECT_EQ(w.TopLine, 1);
  EXPECT_TRUE(w.LineSlider->isHidden());

  w.BnextClick();
  ASSERT_EQ(w.PoemLines.size(), 20u);
  EXPECT_FALSE(w.LineSlider->isHidden());
  EXPECT_EQ(w.LineSlider->Min(), 0);
  EXPECT_EQ(w.LineSlider->Max(), 6);
  for (int expected = 2; expected <= 7; ++expected) {
    w.FormMouseWheelDown(handled);
    EXPECT_EQ(w.TopLine, expected);
    EXPECT_EQ(w.LineSlider->Position(), expected - 1);
  }
  w.FormMouseWheelDown(handled);
  EXPECT_TRUE(w.FormKeyDown(Qt::Key_Down, Qt::NoModifier));
  EXPECT_EQ(w.TopLine, 7);
  EXPECT_TRUE(w.FormKeyDown(Qt::Key_Up, Qt::NoModifier));
  EXPECT_EQ(w.TopLine, 6);
  EXPECT_EQ(w.LineSlider->Position(), 5);
  EXPECT_FALSE(w.LineSliderBusy);

  // Dragging the slider moves the page; the page then sets the slider to
  // where it already is, without a second round.
  int changes = 0;
  auto change = w.LineSlider->OnChange;
  w.LineSlider->OnChange = [&] {
    ++changes;
    change();
  };
  w.LineSlider->SetPosition(2);
  EXPECT_EQ(w.TopLine, 3);
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(w.LineSliderBusy);
  for (int i = 0; i < 5; ++i) w.FormMouseWheelUp(handled);
  EXPECT_EQ(w.TopLine, 1);
  EXPECT_EQ(w.LineSlider->Position(), 0);

  // The first drawn line starts at the top of the page whatever line it is.
  w.SearchText.clear();
  w.TopLine = 7;
  w.DrawPage();
  EXPECT_GT(CountPixels(w.PageBitmap, IsWhite, LineBand(0)), 0);
}

}  // namespace
}  // namespace koralt::app
