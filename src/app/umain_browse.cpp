// Browsing the quatrains in number order: the arrow buttons, the navigation
// keys, the number box, and the refresh after every move of the browse query.

#include <charconv>

#include "app/umain.h"

namespace koralt::app {
namespace {

// The box's text with Persian (U+06F0..U+06F9) and Arabic-Indic (U+0660..
// U+0669) digits written as ASCII digits: the Persian keyboard layout that
// the window activates types the former.
std::string WithAsciiDigits(const QString& text) {
  QString ascii = text;
  for (QChar& c : ascii) {
    const char16_t u = c.unicode();
    if (u >= 0x06F0 && u <= 0x06F9) c = QChar(u'0' + (u - 0x06F0));
    if (u >= 0x0660 && u <= 0x0669) c = QChar(u'0' + (u - 0x0660));
  }
  return ascii.toStdString();
}

}  // namespace

void TMain::BfirstClick() { KORALTQuery1.First(); }
void TMain::BprevClick() { KORALTQuery1.Prior(); }
void TMain::BnextClick() { KORALTQuery1.Next(); }
void TMain::BlastClick() { KORALTQuery1.Last(); }

void TMain::KORALTQuery1AfterScroll(TKORALTViewerDataset& /*dataset*/) {
  // While another screen is shown the query moves for that screen; the
  // quatrain screen is refreshed by whoever returns to it.
  if (CurrentScreen != 0) return;
  ShowBrowseState();
  TopLine = 1;
  JustifyPoem();
  FitLineSlider();
  ShowPage();
  Enumber->setCursorPosition(3);
}

void TMain::ShowBrowseState() {
  const std::int32_t rec_no = KORALTQuery1.RecNo();
  const std::int32_t count = KORALTQuery1.RecordCount();
  // Without a current record (an empty table) there is nowhere to go.
  const bool any = !KORALTQuery1.IsEmpty();
  Bfirst->setEnabled(any && rec_no != 1);
  Bprev->setEnabled(any && rec_no != 1);
  Blast->setEnabled(any && rec_no != count);
  Bnext->setEnabled(any && rec_no != count);
  Enumber->setText(QString::number(rec_no));
  STsum->setText(QString::number(count));
}

void TMain::FitLineSlider() {
  const auto lines = static_cast<int>(PoemLines.size());
  LineSlider->SetMax(lines <= 14 ? 1 : lines - 14);
  LineSlider->setVisible(lines > 14);
}

bool TMain::FormKeyDown(int key, Qt::KeyboardModifiers shift) {
  if (shift & Qt::ShiftModifier) return false;
  if (CurrentScreen != 0) return false;
  bool handled = false;
  switch (key) {
    case Qt::Key_PageUp:
      BprevClick();
      return true;
    case Qt::Key_PageDown:
      BnextClick();
      return true;
    case Qt::Key_End:
      BlastClick();  // the number box still gets the key
      return false;
    case Qt::Key_Home:
      BfirstClick();
      return false;
    case Qt::Key_Up:
      FormMouseWheelUp(handled);
      return true;
    case Qt::Key_Down:
      FormMouseWheelDown(handled);
      return true;
    default:
      return false;
  }
}

void TMain::EnumberChange() {
  const std::string text = WithAsciiDigits(Enumber->text());
  if (text.empty()) return;  // still typing
  int number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  const bool valid = error == std::errc() && end == text.data() + text.size();
  if (!valid || number > KORALTQuery1.RecordCount()) {
    // Writing the box runs this handler again, with valid text.
    Enumber->setText(QString::number(KORALTQuery1.RecNo()));
    return;
  }
  KORALTQuery1.SetRecNo(number);
}

}  // namespace koralt::app
