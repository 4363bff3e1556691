#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <functional>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "app/text/persian_shaping.h"
#include "app/text/text_output.h"
#include "test_input.h"
#include "viewer_fixture.h"

namespace koralt::app {
namespace {

using namespace koralt::app::testing;

QString Shaped(const std::string& cp1256) { return ToQString(ShapePersian(cp1256)); }
QString Unicode(const std::string& cp1256) {
  return QString::fromStdU16String(platform::Cp1256ToUtf16(cp1256));
}

// `hits` poems that contain kBaran (numbered 10, 20, ...) among others that
// do not.
std::shared_ptr<TMemoryDatabase> Collection(int hits) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 1; i <= hits; ++i) {
    rows.push_back({std::to_string(i * 10), kBe + " " + kBaran + "\r\n" + kSahar + " " + kDel});
    rows.push_back({std::to_string(i * 10 + 5), kSahar + "\r\n" + kDel});
  }
  if (rows.empty()) rows.push_back({"5", kSahar});
  return Poems(rows);
}

void Search(TMain& w, const std::string& phrase) {
  w.BsearchClick();
  w.Esearch->setText(Unicode(phrase));
  w.BsearchDOClick();
}

std::string ResultMessage(int count) {
  std::string message = platform::Utf8ToCp1256Lossy("عبارت مورد نظر در %d شعر وجود دارد");
  message.replace(message.find("%d"), 2, std::to_string(count));
  return message;
}

TEST(SearchScreen, NoHitsGiveTheMessageWithZeroAndTenBlankRows) {
  auto window = MakeWindow(Collection(3));
  TMain& w = *window;
  Search(w, kKhaste);
  EXPECT_EQ(w.SearchText, kKhaste);
  EXPECT_TRUE(w.KORALTQuery2.IsEmpty());
  EXPECT_EQ(w.Lresult->text(), Shaped(ResultMessage(0)));
  EXPECT_FALSE(w.Lresult->isHidden());
  EXPECT_EQ(w.TheGrid->rowCount(), 11);
  for (int r = 1; r < 11; ++r) {
    EXPECT_TRUE(w.TheGrid->CellText(0, r).isEmpty());
    EXPECT_TRUE(w.TheGrid->CellText(1, r).isEmpty());
  }
  EXPECT_EQ(w.ResultNumbers, std::vector<std::string>{"0"});
  EXPECT_EQ(w.ResultSlider->Min(), 1);
  EXPECT_EQ(w.ResultSlider->Max(), 10);
  EXPECT_EQ(w.ResultSlider->Position(), 1);
}

TEST(SearchScreen, TwentyFiveHitsFillTheGridAndCoupleItWithTheSlider) {
  auto window = MakeWindow(Collection(25));
  TMain& w = *window;
  Search(w, kBaran);
  EXPECT_EQ(w.Lresult->text(), Shaped(ResultMessage(25)));
  ASSERT_EQ(w.TheGrid->rowCount(), 26);
  ASSERT_EQ(w.ResultNumbers.size(), 26u);
  EXPECT_EQ(w.ResultNumbers[0], "0");
  for (int r = 1; r <= 25; ++r) {
    EXPECT_EQ(w.ResultNumbers[static_cast<std::size_t>(r)], std::to_string(r * 10));
    EXPECT_EQ(w.TheGrid->CellText(0, r), Shaped(std::to_string(r * 10)));
    EXPECT_EQ(w.TheGrid->CellText(1, r), Shaped(kBe + " " + kBaran));  // the first line only
  }
  EXPECT_EQ(w.ResultSlider->Min(), 1);
  EXPECT_EQ(w.ResultSlider->Max(), 25);
  EXPECT_EQ(w.TheGrid->currentRow(), 1);

  int slider_changes = 0;
  int grid_selections = 0;
  auto change = w.ResultSlider->OnChange;
  w.ResultSlider->OnChange = [&] {
    ++slider_changes;
    change();
  };
  QObject::connect(w.TheGrid, &QTableWidget::currentCellChanged, [&] { ++grid_selections; });

  // The slider selects the row, whose selection sets the slider once more to
  // where it is, and no further.
  w.ResultSlider->SetPosition(17);
  EXPECT_EQ(w.TheGrid->currentRow(), 17);
  EXPECT_EQ(slider_changes, 2);
  EXPECT_EQ(grid_selections, 1);
  EXPECT_EQ(w.GridSync, 0);
  // The selected row is scrolled into view under the fixed header row.
  EXPECT_LE(w.TheGrid->TopRow(), 17);
  EXPECT_GE(w.TheGrid->TopRow() + w.TheGrid->VisibleRowCount() - 1, 17);

  // Selecting a row moves the slider, which does not select again.
  slider_changes = grid_selections = 0;
  w.TheGrid->setCurrentCell(4, 0);
  EXPECT_EQ(w.ResultSlider->Position(), 4);
  EXPECT_EQ(slider_changes, 1);
  EXPECT_EQ(grid_selections, 1);
  EXPECT_EQ(w.GridSync, 0);
  EXPECT_EQ(w.TheGrid->TopRow(), 4);

  // The wheel steps the slider, and the slider the grid, within 1..25.
  bool handled = false;
  w.FormMouseWheelUp(handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(w.TheGrid->currentRow(), 3);
  for (int i = 0; i < 40; ++i) w.FormMouseWheelDown(handled);
  EXPECT_EQ(w.ResultSlider->Position(), 25);
  EXPECT_EQ(w.TheGrid->currentRow(), 25);
  for (int i = 0; i < 40; ++i) w.FormMouseWheelUp(handled);
  EXPECT_EQ(w.TheGrid->currentRow(), 1);
}

TEST(SearchScreen, ChoosingAHitShowsItHighlightedAndABlankRowDoesNothing) {
  auto window = MakeWindow(Collection(4));
  TMain& w = *window;
  w.BnextClick();
  w.BnextClick();  // record 3 left on the quatrain screen
  Search(w, kBaran);
  ASSERT_EQ(w.TheGrid->rowCount(), 11);

  w.TheGrid->setCurrentCell(7, 0);  // blank
  w.TheGridDblClick();
  EXPECT_EQ(w.CurrentScreen, 1);

  w.TheGrid->setCurrentCell(3, 0);
  EXPECT_TRUE(SendKey(w.TheGrid, Qt::Key_Return, Qt::NoModifier, "\r"));  // Enter chooses
  EXPECT_EQ(w.CurrentScreen, 0);
  EXPECT_EQ(w.KORALTQuery1.FieldByName("number").AsString(), "30");
  EXPECT_EQ(w.KORALTQuery1.RecNo(), 5);  // 10, 15, 20, 25, 30
  EXPECT_EQ(w.Enumber->text(), "5");
  EXPECT_EQ(w.STsum->text(), "8");
  EXPECT_TRUE(w.Bfirst->isEnabled());
  EXPECT_TRUE(w.Blast->isEnabled());
  EXPECT_EQ(w.TopLine, 1);
  EXPECT_GT(CountPixels(w.PageBitmap, IsYellow), 0);
  // The search screen was left, so nothing was remembered over record 3.
  EXPECT_EQ(ViewerMemory().SavedRecNo[3], 3);
}

// The selection and the slider persist across screen changes: choosing a hit
// hides the grid while it has the focus, which must not move the selection.
TEST(SearchScreen, ChoosingAHitLeavesTheSelectionWhereItWas) {
  auto window = MakeWindow(Collection(6));
  TMain& w = *window;
  w.show();
  w.activateWindow();
  QCoreApplication::processEvents();
  Search(w, kBaran);
  const struct {
    const char* how;
    std::function<void()> choose;
  } ways[] = {
      {"double click", [&] { w.TheGridDblClick(); }},
      {"Enter", [&] { SendKey(w.TheGrid, Qt::Key_Return, Qt::NoModifier, "\r"); }},
      {"choose button", [&] { w.Bchoose->OnClick(); }},
  };
  int row = 2;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    w.BsearchClick();
    w.TheGrid->setCurrentCell(row, 1);  // a click on the hit's first line
    ASSERT_EQ(w.ResultSlider->Position(), row);
    w.TheGrid->setFocus();
    ASSERT_TRUE(w.TheGrid->hasFocus());
    way.choose();
    ASSERT_EQ(w.CurrentScreen, 0);
    EXPECT_EQ(w.KORALTQuery1.FieldByName("number").AsString(), std::to_string(row * 10));
    w.BsearchClick();
    EXPECT_EQ(w.TheGrid->currentRow(), row);
    EXPECT_EQ(w.ResultSlider->Position(), row);
    ++row;
  }
}

TEST(SearchScreen, KafBecomesKehehAndTwoWordsMatchSpaceOrNonJoiner) {
  const std::string keheh_word = "\x98\xC7\xD1";           // work, with keheh
  const std::string kaf_word = "\xDF\xC7\xD1";             // typed with the Arabic kaf
  auto window = MakeWindow(Poems({
      {"1", keheh_word + " " + kDel},
      {"2", kDel + " " + kKhaste + "\r\n" + kSahar},
      {"3", kSahar + "\r\n" + kDel + "\x9D" + kKhaste},
      {"4", kDel + kKhaste},
  }));
  TMain& w = *window;
  Search(w, kaf_word);
  EXPECT_EQ(w.Esearch->text(), Unicode(keheh_word));
  EXPECT_EQ(w.SearchText, keheh_word);
  EXPECT_EQ(w.ResultNumbers, (std::vector<std::string>{"0", "1"}));

  Search(w, kDel + " " + kKhaste);
  EXPECT_EQ(w.KORALTQuery2.Params().Count(), 2);
  EXPECT_EQ(w.KORALTQuery2.Params()[0].AsString(), "%" + kDel + " " + kKhaste + "%");
  EXPECT_EQ(w.KORALTQuery2.Params()[1].AsString(), "%" + kDel + "\x9D" + kKhaste + "%");
  EXPECT_EQ(w.ResultNumbers, (std::vector<std::string>{"0", "2", "3"}));
  // The grid shows each hit's first line.
  EXPECT_EQ(w.TheGrid->CellText(1, 2), Shaped(kSahar));
}

TEST(SearchScreen, APhraseOfOnlySpacesDoesNothing) {
  auto window = MakeWindow(Collection(2));
  TMain& w = *window;
  Search(w, kBaran);
  Search(w, "   ");
  EXPECT_EQ(w.SearchText, kBaran);
  EXPECT_EQ(w.ResultNumbers.size(), 3u);
}

TEST(SearchScreen, QuotesInAOneWordPhraseAreDoubledInTheStatement) {
  EXPECT_EQ(OneWordSearchStatement("a'b"),
            "select * from lyrics where poem like '%a''b%' order by number");
  auto window = MakeWindow(Poems({
      {"1", "it's " + kBaran},
      {"2", "its " + kBaran},
      {"3", "x'"},
  }));
  TMain& w = *window;
  Search(w, "it's");
  EXPECT_EQ(w.ResultNumbers, (std::vector<std::string>{"0", "1"}));
  Search(w, "'");
  EXPECT_EQ(w.ResultNumbers, (std::vector<std::string>{"0", "1", "3"}));
  // A phrase that would close the string and add a condition finds nothing.
  Search(w, "x'%'or'%");
  EXPECT_EQ(w.ResultNumbers, std::vector<std::string>{"0"});
  EXPECT_EQ(w.Lresult->text(), Shaped(ResultMessage(0)));
}

TEST(SearchScreen, EscapeRestoresAndEnterSearches) {
  auto window = MakeWindow(Collection(2));
  TMain& w = *window;
  Search(w, kBaran);
  w.Esearch->setText("typed");
  SendKey(w.Esearch, Qt::Key_Escape);
  EXPECT_EQ(w.Esearch->text(), Unicode(kBaran));
  w.Esearch->setText(Unicode(kSahar));
  SendKey(w.Esearch, Qt::Key_Return, Qt::NoModifier, "\r");
  EXPECT_EQ(w.SearchText, kSahar);
  EXPECT_EQ(w.ResultNumbers.size(), 5u);
}

TEST(SearchScreen, NewSearchClearsGridBoxMessageAndHighlight) {
  auto window = MakeWindow(Collection(12));
  TMain& w = *window;
  Search(w, kBaran);
  w.ResultSlider->SetPosition(9);
  w.BnewClick();
  EXPECT_TRUE(w.SearchText.empty());
  EXPECT_EQ(w.CurrentScreen, 1);
  EXPECT_TRUE(w.Esearch->text().isEmpty());
  EXPECT_TRUE(w.Lresult->text().isEmpty());
  EXPECT_EQ(w.TheGrid->rowCount(), 11);
  for (int r = 1; r < 11; ++r) EXPECT_TRUE(w.TheGrid->CellText(0, r).isEmpty());
  EXPECT_EQ(w.TheGrid->currentRow(), 1);
  EXPECT_EQ(w.ResultSlider->Max(), 10);
  EXPECT_EQ(w.ResultSlider->Position(), 1);
  w.TheGridDblClick();  // nothing left to choose
  EXPECT_EQ(w.CurrentScreen, 1);
  w.BrobaeeClick();
  EXPECT_EQ(CountPixels(w.PageBitmap, IsYellow), 0);
  EXPECT_GT(CountPixels(w.PageBitmap, IsWhite), 0);
}

TEST(SearchScreen, CellsShowTheGridPictureUnderThemAndTheSelectionInTheWindowColour) {
  auto window = MakeWindow(Collection(3));
  TMain& w = *window;
  Search(w, kBaran);
  w.TheGrid->setCurrentCell(2, 0);
  const QImage grid = w.TheGrid->grab().toImage();
  const QImage& picture = w.Image_grid->Picture();
  const QPoint offset = w.TheGrid->pos() - w.Image_grid->pos();
  // Left part of column 0 holds no text: the picture shows through, in row 1
  // (not selected) and in the blank row 6, also after scrolling is undone.
  for (QPoint p : {QPoint(5, 27 + 10), QPoint(5, 6 * 27 + 10), QPoint(100, 9 * 27 + 4)}) {
    EXPECT_EQ(grid.pixel(p) & 0xFFFFFF, picture.pixel(p + offset) & 0xFFFFFF) << p.x() << "," << p.y();
  }
  // The selected row is filled with the window colour.
  EXPECT_EQ(grid.pixel(QPoint(5, 2 * 27 + 10)) & 0xFFFFFF, ColorFromBGR(0x1D6D3D).rgb() & 0xFFFFFF);
  // A white frame lies on the grid line between two rows.
  EXPECT_EQ(grid.pixel(QPoint(30, 27 * 4 - 1)) & 0xFFFFFF, 0xFFFFFFu);
}

TEST(SearchScreen, HeaderRowIsDrawnInTheGridsFont) {
  auto window = MakeWindow(Collection(3));
  TMain& w = *window;
  Search(w, kKhaste);  // no hits: the rows below the header are blank
  // The first hit row gets the header's own text, so both rows can be
  // compared: the same text in the same font covers the same width.
  const QString header = w.TheGrid->CellText(1, 0);
  ASSERT_FALSE(header.isEmpty());
  w.TheGrid->SetCellText(1, 1, header);
  const QImage grid = w.TheGrid->grab().toImage();
  struct Ink {
    int width = 0;
    int pixels = 0;
  };
  auto ink = [&](int row) {
    const QRect cell(74 + 3, row * 27 + 3, 374 - 6, 27 - 6);
    int left = grid.width();
    int right = -1;
    Ink found;
    for (int y = cell.top(); y <= cell.bottom(); ++y) {
      for (int x = cell.left(); x <= cell.right(); ++x) {
        if (qGray(grid.pixel(x, y)) > 200) {
          left = std::min(left, x);
          right = std::max(right, x);
          ++found.pixels;
        }
      }
    }
    found.width = right - left;
    return found;
  };
  const Ink in_row = ink(1);
  const Ink in_header = ink(0);
  ASSERT_GT(in_row.width, 20);
  EXPECT_NEAR(in_header.width, in_row.width, 2);
  EXPECT_NEAR(in_header.pixels, in_row.pixels, in_row.pixels / 4);  // backgrounds differ
}

}  // namespace
}  // namespace koralt::app
