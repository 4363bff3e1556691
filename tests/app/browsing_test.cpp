#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_input.h"
#include "viewer_fixture.h"

namespace koralt::app {
namespace {

using namespace koralt::app::testing;

std::vector<bool> Arrows(const TMain& w) {
  return {w.Bfirst->isEnabled(), w.Bprev->isEnabled(), w.Bnext->isEnabled(), w.Blast->isEnabled()};
}

std::shared_ptr<TMemoryDatabase> Numbered(int count) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = count; i >= 1; --i) rows.push_back({std::to_string(i), kBaran + " " + std::to_string(i)});
  return Poems(rows);
}

TEST(Browsing, ArrowsAtTheFirstTheLastAndTheOnlyRecord) {
  using B = std::vector<bool>;
  auto window = MakeWindow(Numbered(3));
  TMain& w = *window;
  EXPECT_EQ(Arrows(w), (B{false, false, true, true}));
  w.BnextClick();
  EXPECT_EQ(Arrows(w), (B{true, true, true, true}));
  w.BnextClick();
  EXPECT_EQ(Arrows(w), (B{true, true, false, false}));
  EXPECT_EQ(w.Enumber->text(), "3");
  EXPECT_EQ(w.STsum->text(), "3");
  // Next from the last record changes nothing on the screen.
  w.BnextClick();
  EXPECT_EQ(w.KORALTQuery1.RecNo(), 3);
  EXPECT_EQ(Arrows(w), (B{true, true, false, false}));

  auto single = MakeWindow(Numbered(1));
  EXPECT_EQ(Arrows(*single), (B{false, false, false, false}));
  EXPECT_EQ(single->Enumber->text(), "1");
  EXPECT_EQ(single->STsum->text(), "1");

  // An empty table: no record, a total of 0, nowhere to go, an empty page.
  auto empty = MakeWindow(Poems({}));
  EXPECT_EQ(Arrows(*empty), (B{false, false, false, false}));
  EXPECT_EQ(empty->STsum->text(), "0");
  EXPECT_TRUE(empty->PoemLines.empty());
}

TEST(Browsing, EachMoveLaysOutTheNewPoemFromItsTop) {
  auto window = MakeWindow(Poems({{"1", Repeated(kBaran, 20)}, {"2", kSahar + "\r\n" + kDel}}));
  TMain& w = *window;
  bool handled = false;
  w.FormMouseWheelDown(handled);
  EXPECT_EQ(w.TopLine, 2);
  EXPECT_FALSE(w.LineSlider->isHidden());
  EXPECT_TRUE(w.FormKeyDown(Qt::Key_PageDown, Qt::NoModifier));
  EXPECT_EQ(w.TopLine, 1);
  EXPECT_EQ(w.PoemLines, (std::vector<std::string>{kSahar, kDel}));
  EXPECT_TRUE(w.LineSlider->isHidden());
  EXPECT_EQ(w.LineSlider->Position(), 0);
  // Home goes back and leaves the key to the number box.
  EXPECT_FALSE(w.FormKeyDown(Qt::Key_Home, Qt::NoModifier));
  EXPECT_EQ(w.KORALTQuery1.RecNo(), 1);
  EXPECT_FALSE(w.FormKeyDown(Qt::Key_Home, Qt::ShiftModifier));
}

TEST(Browsing, NoMoveAtTheEndsLeavesAScrolledPoemWhereItIs) {
  auto window = MakeWindow(Poems({{"1", Repeated(kBaran, 20)}, {"2", kSahar}, {"3", Repeated(kDel, 20)}}));
  TMain& w = *window;
  bool handled = false;
  // After First and after Last there is nowhere further to go: the page
  // keeps its scroll.
  const struct {
    const char* where;
    void (TMain::*go)();
    int key;
  } ends[] = {
      {"first", &TMain::BfirstClick, Qt::Key_PageUp},
      {"last", &TMain::BlastClick, Qt::Key_PageDown},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.where);
    (w.*end.go)();
    w.FormMouseWheelDown(handled);
    w.FormMouseWheelDown(handled);
    ASSERT_EQ(w.TopLine, 3);
    EXPECT_TRUE(w.FormKeyDown(end.key, Qt::NoModifier));
    EXPECT_EQ(w.TopLine, 3);
    EXPECT_EQ(w.LineSlider->Position(), 2);
  }
}

TEST(Browsing, TypingIntoTheNumberBox) {
  auto window = MakeWindow(Numbered(30));
  TMain& w = *window;
  w.Enumber->selectAll();
  SendKey(w.Enumber, Qt::Key_Backspace);
  EXPECT_TRUE(w.Enumber->text().isEmpty());
  EXPECT_EQ(w.KORALTQuery1.RecNo(), 1);
  SendKey(w.Enumber, Qt::Key_1, Qt::NoModifier, "1");
  EXPECT_EQ(w.KORALTQuery1.RecNo(), 1);
  SendKey(w.Enumber, Qt::Key_2, Qt::NoModifier, "2");
  EXPECT_EQ(w.KORALTQuery1.RecNo(), 12);
  EXPECT_EQ(w.Enumber->text(), "12");
  // A letter is replaced at once by the current number.
  SendKey(w.Enumber, Qt::Key_A, Qt::NoModifier, "a");
  EXPECT_EQ(w.Enumber->text(), "12");
  // More than there are: the current number comes back.
  w.Enumber->setText("45");
  EXPECT_EQ(w.Enumber->text(), "12");
  EXPECT_EQ(w.KORALTQuery1.RecNo(), 12);
  // 0 moves to the first record, and the box shows where it went.
  w.Enumber->setText("0");
  EXPECT_EQ(w.KORALTQuery1.RecNo(), 1);
  EXPECT_EQ(w.Enumber->text(), "1");
  EXPECT_EQ(w.Enumber->cursorPosition(), 1);
}

TEST(Browsing, PersianAndArabicIndicDigitsInTheNumberBox) {
  auto window = MakeWindow(Numbered(30));
  TMain& w = *window;
  const struct {
    const char* typed;  // UTF-8
    int record;
  } cases[] = {
      {"۱۲", 12},   // Persian digits, as the Persian layout types them
      {"٢٧", 27},   // Arabic-Indic digits
      {"۲3", 23},   // mixed with ASCII
      {"۰", 1},     // 0: the first record
      {"۴۵", 1},    // more than there are: the current number comes back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    w.Enumber->setText(QString::fromUtf8(c.typed));
    EXPECT_EQ(w.KORALTQuery1.RecNo(), c.record);
    EXPECT_EQ(w.Enumber->text(), QString::number(c.record));
  }
  // Typed key by key on the Persian layout.
  w.Enumber->selectAll();
  SendKey(w.Enumber, Qt::Key_Backspace);
  SendKey(w.Enumber, Qt::Key_1, Qt::NoModifier, QString::fromUtf8("۱"));
  SendKey(w.Enumber, Qt::Key_9, Qt::NoModifier, QString::fromUtf8("۹"));
  EXPECT_EQ(w.KORALTQuery1.RecNo(), 19);
  EXPECT_EQ(w.Enumber->text(), "19");
}

}  // namespace
}  // namespace koralt::app
