// The search screen: the search box, running a search, the result grid with
// its slider, and choosing a hit.

#include <QPainter>
#include <algorithm>

#include "platform/codepage.h"
#include "app/text/persian_shaping.h"
#include "app/text/text_output.h"
#include "app/umain.h"

namespace koralt::app {
namespace {

constexpr unsigned kWindowColor = 0x1D6D3D;
constexpr int kMinGridRows = 11;  // the header and ten hit rows
constexpr char kArabicKaf = '\xDF';
constexpr char kPersianKeheh = '\x98';
constexpr char kNonJoiner = '\x9D';

const char* const kBrowseStatement = "select * from lyrics order by number";
const char* const kSeveralWordsStatement =
    "select * from lyrics where (poem like :ss1 or poem like :ss2) order by number";

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
}

// A phrase as the content of a quoted string constant: a quote inside it is
// written twice.
std::string QuotedContent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find_first_of("\r\n"));
}

QString Shaped(std::string_view cp1256) { return ToQString(ShapePersian(cp1256)); }

}  // namespace

std::string OneWordSearchStatement(std::string_view phrase) {
  return "select * from lyrics where poem like '%" + QuotedContent(phrase) + "%' order by number";
}

void TMain::EsearchKeyDown(int key) {
  if (key == Qt::Key_Escape) {
    Esearch->setText(QString::fromStdU16String(platform::Cp1256ToUtf16(SearchText)));
  } else if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    BsearchDOClick();
  }
}

void TMain::BsearchDOClick() {
  std::string text = platform::Utf16ToCp1256Lossy(Esearch->text().toStdU16String());
  if (IsBlank(text)) return;
  // Persian is typed with the keheh; text pasted or typed on an Arabic layout
  // brings the Arabic kaf, which the collection does not use.
  std::replace(text.begin(), text.end(), kArabicKaf, kPersianKeheh);
  Esearch->setText(QString::fromStdU16String(platform::Cp1256ToUtf16(text)));
  SearchText = text;
  // Words may be joined by a space or by a zero-width non-joiner.
  std::string joined = SearchText;
  std::replace(joined.begin(), joined.end(), ' ', kNonJoiner);

  KORALTQuery2.SQL().Clear();
  if (SearchText.find(' ') == std::string::npos) {
    KORALTQuery2.SQL().Add(OneWordSearchStatement(SearchText));
  } else {
    KORALTQuery2.SQL().Add(kSeveralWordsStatement);
    KORALTQuery2.Params()[0].SetAsString("%" + SearchText + "%");
    KORALTQuery2.Params()[1].SetAsString("%" + joined + "%");
  }
  KORALTQuery2.Open();

  const std::int32_t count = KORALTQuery2.RecordCount();
  std::string message = platform::Utf8ToCp1256Lossy("عبارت مورد نظر در %d شعر وجود دارد");
  message.replace(message.find("%d"), 2, std::to_string(count));
  Lresult->setText(Shaped(message));
  Lresult->show();

  ResultNumbers.clear();
  ResultNumbers.push_back("0");
  for (int r = 1; r < TheGrid->rowCount(); ++r) {
    TheGrid->SetCellText(0, r, {});
    TheGrid->SetCellText(1, r, {});
  }
  TheGrid->setRowCount(count > 0 ? count + 1 : kMinGridRows);

  for (KORALTQuery2.First(); !KORALTQuery2.Eof(); KORALTQuery2.Next()) {
    const int r = KORALTQuery2.RecNo();
    const std::string number = KORALTQuery2.FieldByName("number").AsString();
    TheGrid->SetCellText(1, r, Shaped(FirstLine(KORALTQuery2.FieldByName("poem").AsString())));
    TheGrid->SetCellText(0, r, Shaped(number));
    ResultNumbers.push_back(number);
  }

  if (TheGrid->rowCount() < kMinGridRows) TheGrid->setRowCount(kMinGridRows);
  const int rows = TheGrid->rowCount();
  ResultSlider->SetMax(rows <= 2 ? 2 : rows - 1);
  ResultSlider->SetPosition(1);
}

void TMain::BnewClick() {
  SearchText.clear();
  for (int r = 1; r < TheGrid->rowCount(); ++r) {
    TheGrid->SetCellText(0, r, {});
    TheGrid->SetCellText(1, r, {});
  }
  TheGrid->setRowCount(kMinGridRows);
  ResultNumbers.assign(1, "0");
  TheGrid->setCurrentCell(1, std::max(TheGrid->currentColumn(), 0));
  ResultSlider->SetMax(10);
  Lresult->setText({});
  Lresult->hide();
  BsearchClick();
}

void TMain::TheGridDblClick() {
  const int row = TheGrid->currentRow();
  if (row < 1 || IsBlank(platform::Utf16ToCp1256Lossy(TheGrid->CellText(0, row).toStdU16String()))) return;
  if (static_cast<std::size_t>(row) >= ResultNumbers.size()) return;
  const std::string number = ResultNumbers[static_cast<std::size_t>(row)];
  // Reopened with the screen still on the search, so its own refresh waits.
  RunQuery(kBrowseStatement, KORALTQuery1);
  KORALTQuery1.Locate("number", number);
  ShowScreen(0);
  RefreshPoem();
}

void TMain::RefreshPoem() {
  TopLine = 1;
  JustifyPoem();
  FitLineSlider();
  DrawPage();
  ShowPage();
  ShowBrowseState();
  Enumber->setCursorPosition(3);
}

void TMain::TheGridKeyDown(int key) {
  if (key == Qt::Key_Return || key == Qt::Key_Enter) TheGridDblClick();
}

void TMain::TheGridSelectCell(int /*column*/, int row) {
  // The fixed header row is never a selection.
  if (ResultSlider == nullptr || row < 1) return;
  GridSync = 1;
  ResultSlider->SetPosition(row);
  GridSync = 0;
}

void TMain::ResultSliderChange() {
  if (GridSync == 0) {
    GridSync = 2;
    TheGrid->setCurrentCell(ResultSlider->Position(), std::max(TheGrid->currentColumn(), 0));
  }
  GridSync = 0;
}

void TMain::TheGridDrawCell(QPainter& dc, QWidget* surface, int column, int row,
                            const QRect& rect, bool selected) {
  const QColor window_color = ColorFromBGR(kWindowColor);
  dc.setBackgroundMode(Qt::TransparentMode);
  // The cell shows the part of the grid's background picture that lies under
  // it, so the picture seems to run beneath the whole grid.
  const QPoint under = Image_grid->mapFrom(this, surface->mapTo(this, rect.topLeft()));
  QRect area = rect;
  if (column == 0) area.setRight(area.right() - 1);
  dc.fillRect(area, window_color);
  dc.drawImage(area.topLeft(), Image_grid->Picture(), QRect(under, area.size()));

  // A white frame on the grid lines around the cell; a selected cell is
  // filled with the window colour as well.
  dc.setPen(Qt::white);
  dc.setBrush(selected ? QBrush(window_color) : QBrush(Qt::NoBrush));
  dc.drawRect(QRect(rect.left() - 1, rect.top() - 1, rect.width() + 1, rect.height() + 1));

  QRect text_box = area;
  text_box.setRight(text_box.right() - 3);
  const std::u16string text = TheGrid->CellText(column, row).toStdU16String();
  if (!selected) {
    const Qt::Alignment horizontal = row == 0 ? Qt::AlignHCenter : Qt::AlignRight;
    DrawRtlText(dc, text_box, text, Qt::white, horizontal | Qt::AlignVCenter);
  } else {
    dc.fillRect(rect, window_color);
    DrawRtlText(dc, text_box, text, Qt::white, Qt::AlignRight | Qt::AlignVCenter);
  }
}

void TMain::TheGridTopLeftChanged() {
  // The rows that scrolled into view are painted again over the picture that
  // lies under their new place.
  const int top = TheGrid->TopRow();
  for (int row = top; row < top + 10 && row < TheGrid->rowCount(); ++row) {
    for (int column = 0; column < 2; ++column) {
      TheGrid->viewport()->update(TheGrid->visualRect(TheGrid->model()->index(row, column)));
    }
  }
}

}  // namespace koralt::app
