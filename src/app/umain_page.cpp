// The quatrain page: splitting the poem into lines, drawing them onto the
// off-screen page and showing it, and scrolling within a long poem.

#include <QFontMetrics>
#include <QPainter>
#include <string_view>

#include "app/text/persian_shaping.h"
#include "app/text/phrase_match.h"
#include "app/text/poem_layout.h"
#include "app/text/text_output.h"
#include "app/umain.h"

namespace koralt::app {
namespace {

constexpr int kFirstLineTop = 70;
constexpr int kLinePitch = 90;
constexpr int kLinesPerPage = 14;

constexpr unsigned kPlainColor = 0xFFFFFF;
constexpr unsigned kHitColor = 0x00FFFF;  // yellow

}  // namespace

void TMain::JustifyPoem() {
  std::vector<std::string> lines;
  if (KORALTQuery1.Active() && !KORALTQuery1.IsEmpty()) {
    lines = SplitPoemLines(KORALTQuery1.FieldByName("poem").AsString());
  }
  // Measured in the window's own font, which the page is drawn with.
  JustifyLines(lines, font());
  std::erase_if(lines, [](const std::string& line) { return line.empty(); });
  PoemLines = std::move(lines);
}

void TMain::DrawPage() {
  QPainter dc(&PageBitmap);
  dc.setRenderHint(QPainter::TextAntialiasing);
  dc.setFont(font());
  dc.setBackgroundMode(Qt::TransparentMode);
  // Every page starts from the clean background under it.
  dc.drawImage(QPoint(0, 0), SkinImage->Picture(), QRect(0, kPageTop, kPageWidth, kPageHeight));
  const QFontMetrics metrics(dc.font());
  const QColor plain = ColorFromBGR(kPlainColor);
  const QColor hit = ColorFromBGR(kHitColor);

  int y = kFirstLineTop;
  std::size_t i = static_cast<std::size_t>(std::max(TopLine - 1, 0));
  const std::size_t last = i + kLinesPerPage;
  for (; i < PoemLines.size() && i < last; ++i) {
    std::string_view line = PoemLines[i];
    // The whole line is shaped before it is cut into segments, so letters
    // keep their joined forms across the edges of a highlight.
    const std::u16string shaped = ShapePersian(line);
    std::u16string_view u = shaped;
    const int w = TextWidth(metrics, shaped);
    // Lines are staggered about the page centre: the first two to the
    // right, the next two to the left, the rest a little to the right.
    int right = (w + kPageWidth) / 2 + 30;
    if (i <= 1) right += 40;
    if (i == 2 || i == 3) right -= 80;
    // Segments go from right to left; each is drawn from its own left edge
    // into a box that reaches the line's right edge.
    int left = right;
    auto draw = [&](std::u16string_view piece, const QColor& color) {
      const std::u16string text(piece);
      left -= TextWidth(metrics, text);
      DrawRtlText(dc, QRect(left, y, right - left, kLinePitch), text, color);
    };
    while (const int p = MatchPos(SearchText, line)) {
      const auto before = static_cast<std::size_t>(p - 1);
      const auto length = static_cast<std::size_t>(std::max(MatchLength(SearchText, line), 1));
      draw(u.substr(0, before), plain);
      draw(u.substr(before, length), hit);
      line.remove_prefix(std::min(line.size(), before + length));
      u.remove_prefix(std::min(u.size(), before + length));
    }
    draw(u, plain);
    y += kLinePitch;
  }
}

void TMain::ShowPage() {
  if (CurrentScreen != 0) return;
  DrawPage();
  if (LineSlider->Position() != TopLine - 1) LineSlider->SetPosition(TopLine - 1);
  update(QRect(0, kPageTop, kPageWidth, kPageHeight));
}

void TMain::FormPaint(QPainter& dc) {
  // The search and about screens show pictures over the page area.
  if (CurrentScreen != 0) return;
  dc.drawImage(QPoint(0, kPageTop), PageBitmap);
}

void TMain::LineSliderChange() {
  if (!LineSliderBusy) {
    LineSliderBusy = true;
    TopLine = LineSlider->Position() + 1;
    ShowPage();
  }
  LineSliderBusy = false;
}

void TMain::FormMouseWheelDown(bool& handled) {
  if (CurrentScreen == 0) {
    LineSliderBusy = true;
    const auto count = static_cast<std::int32_t>(PoemLines.size());
    ++TopLine;
    if (TopLine > count - 1) TopLine = count - 1;
    if (count < TopLine + 13) --TopLine;
    ShowPage();
    handled = true;
    LineSliderBusy = false;
  } else if (CurrentScreen == 1) {
    // The slider's change then selects the grid row.
    if (ResultSlider->Position() < ResultSlider->Max()) {
      ResultSlider->SetPosition(ResultSlider->Position() + 1);
    }
    handled = true;
  }
}

void TMain::FormMouseWheelUp(bool& handled) {
  if (CurrentScreen == 0) {
    LineSliderBusy = true;
    --TopLine;
    if (TopLine <= 0) TopLine = 1;
    ShowPage();
    handled = true;
    LineSliderBusy = false;
  } else if (CurrentScreen == 1) {
    if (ResultSlider->Position() > 1) ResultSlider->SetPosition(ResultSlider->Position() - 1);
    handled = true;
  }
}

}  // namespace koralt::app
