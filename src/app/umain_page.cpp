// The quatrain page: splitting the poem into lines, drawing them onto the
// off-screen page and showing it, and scrolling within a long poem.

#include <QPainter>

#include "app/persian_shaping.h"
#include "app/text_output.h"
#include "app/umain.h"

namespace koralt::app {
namespace {

constexpr int kFirstLineTop = 70;
constexpr int kLinePitch = 90;
constexpr int kLinesPerPage = 14;

// Lines end at CR LF, a lone CR or a lone LF; a break at the very end starts
// no further line; a zero byte ends the text.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  const std::string_view body(text.c_str());  // up to the first zero byte
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < body.size()) {
    if (body[i] == '\r' || body[i] == '\n') {
      lines.emplace_back(body.substr(start, i - start));
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < body.size()) lines.emplace_back(body.substr(start));
  return lines;
}

}  // namespace

void TMain::JustifyPoem() {
  std::vector<std::string> lines;
  if (KORALTQuery1.Active() && !KORALTQuery1.IsEmpty()) {
    lines = SplitLines(KORALTQuery1.FieldByName("poem").AsString());
  }
  // Lines are kept as they are for now; widening their spaces to the width
  // of the widest line comes with the page layout.
  std::erase_if(lines, [](const std::string& line) { return line.empty(); });
  PoemLines = std::move(lines);
}

void TMain::DrawPage() {
  QPainter dc(&PageBitmap);
  dc.setRenderHint(QPainter::TextAntialiasing);
  dc.setFont(font());
  // Every page starts from the clean background under it.
  dc.drawImage(QPoint(0, 0), SkinImage->Picture(), QRect(0, kPageTop, kPageWidth, kPageHeight));

  int y = kFirstLineTop;
  std::size_t i = static_cast<std::size_t>(std::max(TopLine - 1, 0));
  const std::size_t last = i + kLinesPerPage;
  for (; i < PoemLines.size() && i < last; ++i) {
    const std::u16string u = ShapePersian(PoemLines[i]);
    const int w = TextWidth(dc, u);
    // Lines are staggered about the page centre: the first two to the
    // right, the next two to the left.
    int right = (w + kPageWidth) / 2 + 30;
    if (i <= 1) right += 40;
    if (i == 2 || i == 3) right -= 80;
    const QRect box(right - w, y, w, kLinePitch);
    DrawRtlText(dc, box, u, Qt::white);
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
  }
  // The search screen's wheel moves the result slider (with the search).
}

void TMain::FormMouseWheelUp(bool& handled) {
  if (CurrentScreen == 0) {
    LineSliderBusy = true;
    --TopLine;
    if (TopLine <= 0) TopLine = 1;
    ShowPage();
    handled = true;
    LineSliderBusy = false;
  }
}

}  // namespace koralt::app
