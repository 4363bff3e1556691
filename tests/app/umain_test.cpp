/*
 * Drives the main viewer window through its handlers against an in-memory lyrics table, checking
 * layout, screen switching, record navigation, key handling, page drawing and system font
 * smoothing. The MainWindow fixture resets the shared viewer memory and the smoothing state before
 * building each window, so saved record numbers and smoothing do not carry over from one test to
 * the next. Most tests call Activate first, because the first quatrain is shown on activation. The
 * failure tests set TKORALTApplication::ExceptionHandler to collect messages and clear it again
 * afterwards.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/system_shims.h"
#include "app/umain.h"
#include "dataset/memory_query.h"
#include "storage/errors.h"
#include "engine/cursor/data_cursor.h"
#include "engine/session/data_directory.h"
#include "engine/session/data_table.h"
#include "storage/records/record_values.h"
#include "storage/table/data_file.h"
#include "engine/session/data_session.h"
#include "test_input.h"
#include "viewer_fixture.h"

namespace koralt::app {
namespace {

using testing::ExpectedDataDirectory;
using testing::NewMain;

using testing::SendKey;

// `count` quatrains numbered 10, 20, ...; quatrain number 30 has twenty lines.
std::shared_ptr<TMemoryDatabase> Collection(int count) {
  TMemoryTable lyrics;
  lyrics.FieldNames = {"number", "poem"};
  const std::string line = "\xC8\xC7\xD1\xC7\xE4 \xC8\xE5 \xD3\xCD\xD1";  // a short verse
  for (int i = 1; i <= count; ++i) {
    std::string poem;
    // LongPoemShowsTheLineSlider relies on the third row, reached by SetRecNo(3), being the long
    // one.
    const int lines = i == 3 ? 20 : 4;
    // FirstActivationShowsTheFirstQuatrain expects these blank lines to be dropped, leaving four
    // PoemLines for a four-verse poem.
    for (int k = 0; k < lines; ++k) poem += line + "\r\n\r\n";  // empty lines between
    lyrics.Rows.push_back({std::to_string(i * 10), poem});
  }
  auto db = std::make_shared<TMemoryDatabase>();
  db->AddTable("lyrics", std::move(lyrics));
  return db;
}

class MainWindow : public ::testing::Test {
protected:
  // The default of 60 rows is what STsum "60" and the End key landing on record 60 depend on; a
  // count of 0 gives a database with no lyrics table at all, which MissingTable uses.
  explicit MainWindow(int count = 60) {
    // ViewerMemory() is shared state that outlives windows, and SavedRecNo and CurrentCategory are
    // read back by later tests.
    ViewerMemory() = TViewerMemory{};
    // Sets the shared smoothing state before the window is built, because creating and destroying
    // a window change it.
    SetSystemFontSmoothing(true, false);
    auto db = count > 0 ? Collection(count) : std::make_shared<TMemoryDatabase>();
    // CreationSetsDataDirectoryBackgroundsAndOutline derives its expected data directory from this
    // same path.
    window = NewMain(db, "/opt/quatrains");
  }

  void Activate() { window->FormActivate(); }
  // isHidden reports the widget's own hidden flag, so the checks work even though the top-level
  // window is never shown on screen.
  bool Shown(QWidget* w) const { return !w->isHidden(); }
  std::int32_t RecNo() const { return window->KORALTQuery1.RecNo(); }

  std::unique_ptr<TMain> window;
};

TEST_F(MainWindow, CreationSetsDataDirectoryBackgroundsAndOutline) {
  TMain& w = *window;
  const std::string data = ExpectedDataDirectory(w, "/opt/quatrains");
  EXPECT_EQ(w.DataDirectory(), data);
  EXPECT_EQ(w.KORALTQuery1.DatabaseName(), data);
  EXPECT_EQ(w.KORALTQuery2.DatabaseName(), data);
  EXPECT_EQ(w.size(), QSize(792, 632));
  EXPECT_EQ(w.windowTitle(), "Main");
  EXPECT_EQ(w.PageBitmap.size(), QSize(695, 476));

  const QImage& skin = w.SkinImage->Picture();
  // The four images tile the 792x632 client area: a 95-high top band, a 61-high bottom band from y
  // 571 (571+61=632), a 97-wide right strip from x 695 (695+97=792), and the 695x476 page area
  // that matches PageBitmap.
  EXPECT_EQ(w.Image1->geometry(), QRect(0, 0, 792, 95));
  EXPECT_EQ(w.Image2->geometry(), QRect(0, 571, 792, 61));
  EXPECT_EQ(w.Image3->geometry(), QRect(695, 95, 97, 476));
  EXPECT_EQ(w.Image4->geometry(), QRect(0, 95, 695, 476));
  // Each background shows, at its own top-left, the skin pixels under it.
  for (TImage* image : {w.Image1, w.Image2, w.Image3, w.Image4}) {
    // Each point is taken in the image's own coordinates and compared with the skin pixel at the
    // image's position plus that point.
    for (QPoint p : {QPoint(0, 0), QPoint(20, 10), QPoint(60, 40)}) {
      EXPECT_EQ(image->Picture().pixel(p), skin.pixel(image->pos() + p))
          << image->pos().x() << "," << image->pos().y();
    }
  }
  // (396, 316) is the centre of 792x632; the window's mask leaves out the top-left corner.
  EXPECT_FALSE(w.mask().contains(QPoint(0, 0)));
  EXPECT_TRUE(w.mask().contains(QPoint(396, 316)));
  // These images stay hidden while the window is being built.
  EXPECT_FALSE(Shown(w.SkinImage));
  EXPECT_FALSE(Shown(w.Image5));
  EXPECT_FALSE(Shown(w.Image_grid));
}

TEST_F(MainWindow, FirstActivationShowsTheFirstQuatrain) {
  Activate();
  TMain& w = *window;
  EXPECT_EQ(w.CurrentScreen, 0);
  EXPECT_EQ(RecNo(), 1);
  EXPECT_EQ(w.Enumber->text(), "1");
  EXPECT_EQ(w.STsum->text(), "60");
  EXPECT_EQ(w.Lnumber->text(), QString::fromUtf8("رباعي شماره"));
  EXPECT_EQ(w.PoemLines.size(), 4u);  // the empty lines are gone
  EXPECT_EQ(w.TopLine, 1);
  // This is the same category index under which SavedRecNo[3] keeps the record number below.
  EXPECT_EQ(ViewerMemory().CurrentCategory, 3);
  // Header cells of the result grid are shaped text.
  ASSERT_NE(w.TheGrid->item(0, 0), nullptr);
  EXPECT_EQ(w.TheGrid->item(0, 0)->text().front().unicode(), 0xFEB7);  // sheen, initial
}

TEST_F(MainWindow, ArrowButtonsFollowTheRecord) {
  Activate();
  TMain& w = *window;
  // The states are listed in the order first, previous, next, last.
  auto states = [&] {
    return std::vector<bool>{w.Bfirst->isEnabled(), w.Bprev->isEnabled(), w.Bnext->isEnabled(),
                             w.Blast->isEnabled()};
  };
  EXPECT_EQ(states(), (std::vector<bool>{false, false, true, true}));
  // Bfirst shows image 3 while it is disabled on record 1, and image 0 once it is enabled on
  // record 2.
  EXPECT_EQ(w.Bfirst->ShownImageIndex(), 3);
  EXPECT_EQ(w.Bnext->ShownImageIndex(), 0);
  w.BnextClick();
  EXPECT_EQ(RecNo(), 2);
  EXPECT_EQ(states(), (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(w.Bfirst->ShownImageIndex(), 0);
  w.BlastClick();
  EXPECT_EQ(states(), (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(w.Enumber->text(), "60");
  w.BfirstClick();
  EXPECT_EQ(w.Enumber->text(), "1");
}

TEST_F(MainWindow, ScreensShowTheirControls) {
  Activate();
  TMain& w = *window;
  const std::vector<QWidget*> search = {w.Esearch, w.Lsearch, w.BsearchDO, w.Bchoose, w.Bnew,
                                        w.TheGrid, w.ResultSlider, w.Shape3, w.Image_grid};
  const std::vector<QWidget*> quatrain = {w.Bfirst, w.Bprev,   w.Bnext,   w.Blast,  w.STsum,
                                          w.Lmajmoo, w.Enumber, w.Lnumber, w.Shape1, w.Shape2};
  const std::vector<QWidget*> always = {w.Image1, w.Image2, w.Image3, w.Brobaee, w.Bsearch,
                                        w.AboutButton, w.WindowCloseButton, w.MinimizeButton};
  // The flags are for the search controls, the quatrain controls, Image4 and Image5; the controls
  // in always must stay shown on every screen.
  auto expect = [&](bool s, bool q, bool image4, bool image5) {
    for (QWidget* c : search) EXPECT_EQ(Shown(c), s) << c->metaObject()->className();
    for (QWidget* c : quatrain) EXPECT_EQ(Shown(c), q);
    for (QWidget* c : always) EXPECT_TRUE(Shown(c));
    EXPECT_EQ(Shown(w.Image4), image4);
    EXPECT_EQ(Shown(w.Image5), image5);
  };
  // Image4 is hidden on the quatrain screen and shown on the other two; Image5 is shown only on
  // the about screen.
  expect(false, true, false, false);
  w.BsearchClick();
  EXPECT_EQ(w.CurrentScreen, 1);
  expect(true, false, true, false);
  EXPECT_FALSE(Shown(w.Lresult));  // the search query holds nothing yet
  w.AboutButtonClick();
  EXPECT_EQ(w.CurrentScreen, 2);
  expect(false, false, true, true);
  w.BrobaeeClick();
  EXPECT_EQ(w.CurrentScreen, 0);
  expect(false, true, false, false);
}

TEST_F(MainWindow, ResultMessageShowsOnlyWhenTheSearchHeldRows) {
  Activate();
  TMain& w = *window;
  // RunQuery fills the search query directly; number 20 exists because rows are numbered in tens,
  // while 25 does not, so the second query is empty.
  w.RunQuery("select * from lyrics where number = 20", w.KORALTQuery2);
  w.BsearchClick();
  EXPECT_TRUE(Shown(w.Lresult));
  w.AboutButtonClick();
  EXPECT_FALSE(Shown(w.Lresult));
  w.RunQuery("select * from lyrics where number = 25", w.KORALTQuery2);
  w.BsearchClick();
  EXPECT_FALSE(Shown(w.Lresult));
}

TEST_F(MainWindow, RecordNumberIsRememberedOnlyWhenLeavingTheQuatrainScreen) {
  Activate();
  TMain& w = *window;
  // Entering the search screen from the quatrain screen stores 57 in SavedRecNo[3].
  w.KORALTQuery1.SetRecNo(57);
  w.BsearchClick();
  EXPECT_EQ(ViewerMemory().SavedRecNo[3], 57);
  w.KORALTQuery1.SetRecNo(12);  // moves made for the search screen
  // Leaving the search screen for the about screen does not overwrite the saved 57 with 12.
  w.AboutButtonClick();
  EXPECT_EQ(ViewerMemory().SavedRecNo[3], 57);
  // Returning to the quatrain screen moves the browse query back to the saved record.
  w.BrobaeeClick();
  EXPECT_EQ(RecNo(), 57);
  EXPECT_EQ(w.Enumber->text(), "57");

  // The Quatrains button on the quatrain screen reopens and stays put.
  w.BnextClick();
  // Pressed while already on the quatrain screen, the button keeps record 58 and does not go back
  // to the saved 57.
  w.BrobaeeClick();
  EXPECT_EQ(RecNo(), 58);
  EXPECT_EQ(w.Enumber->text(), "58");

  // A later activation returns to the quatrain screen at the same record.
  w.AboutButtonClick();
  w.FormActivate();
  EXPECT_EQ(w.CurrentScreen, 0);
  EXPECT_EQ(RecNo(), 58);
}

TEST_F(MainWindow, LongPoemShowsTheLineSliderExceptOnTheSearchScreen) {
  Activate();
  TMain& w = *window;
  EXPECT_FALSE(Shown(w.LineSlider));
  // Record 3 holds number 30, the twenty-line poem; this slider starts at position 0, while the
  // result slider starts at 1.
  w.KORALTQuery1.SetRecNo(3);  // twenty lines
  EXPECT_EQ(w.PoemLines.size(), 20u);
  EXPECT_TRUE(Shown(w.LineSlider));
  EXPECT_EQ(w.LineSlider->Max(), 6);
  EXPECT_EQ(w.LineSlider->Position(), 0);
  // The line slider stays shown on the about screen and is hidden only on the search screen.
  w.AboutButtonClick();
  EXPECT_TRUE(Shown(w.LineSlider));
  w.BsearchClick();
  EXPECT_FALSE(Shown(w.LineSlider));
  w.BrobaeeClick();
  EXPECT_TRUE(Shown(w.LineSlider));
}

TEST_F(MainWindow, EnterIsSwallowedBeforeTheControlsSeeIt) {
  Activate();
  TMain& w = *window;
  int returns = 0;
  QObject::connect(w.Enumber, &QLineEdit::returnPressed, [&] { ++returns; });
  // SendKey returns true when the event was consumed, so neither Return nor keypad Enter ever
  // fires returnPressed.
  EXPECT_TRUE(SendKey(w.Enumber, Qt::Key_Return, Qt::NoModifier, "\r"));
  EXPECT_EQ(returns, 0) << "after return";
  EXPECT_TRUE(SendKey(w.Enumber, Qt::Key_Enter, Qt::KeypadModifier, "\r"));
  EXPECT_EQ(returns, 0);
  // Other keys reach the box.
  SendKey(w.Enumber, Qt::Key_5, Qt::NoModifier, "5");
  EXPECT_EQ(w.Enumber->text(), "15");
  EXPECT_EQ(RecNo(), 15);
  SendKey(w.Enumber, Qt::Key_Backspace);
  EXPECT_EQ(w.Enumber->text(), "1");
  // FormKeyPress clears a carriage return (13) to 0 and leaves other characters as they are.
  char16_t key = 13;
  w.FormKeyPress(key);
  EXPECT_EQ(key, 0);
  key = 'a';
  w.FormKeyPress(key);
  EXPECT_EQ(key, u'a');
}

TEST_F(MainWindow, NavigationKeysOnlyOnTheQuatrainScreenAndNotWithShift) {
  Activate();
  TMain& w = *window;
  // FormKeyDown returns whether the key was consumed; with Shift held, PageDown is neither
  // consumed nor acted on.
  EXPECT_TRUE(w.FormKeyDown(Qt::Key_PageDown, Qt::NoModifier));
  EXPECT_EQ(RecNo(), 2);
  EXPECT_FALSE(w.FormKeyDown(Qt::Key_PageDown, Qt::ShiftModifier));
  EXPECT_EQ(RecNo(), 2);
  EXPECT_FALSE(w.FormKeyDown(Qt::Key_End, Qt::NoModifier));  // not consumed, but acted on
  EXPECT_EQ(RecNo(), 60);
  EXPECT_TRUE(w.FormKeyDown(Qt::Key_PageUp, Qt::NoModifier));
  EXPECT_EQ(RecNo(), 59);
  w.BsearchClick();
  EXPECT_FALSE(w.FormKeyDown(Qt::Key_PageDown, Qt::NoModifier));
  EXPECT_EQ(RecNo(), 59);
  w.BrobaeeClick();
  w.BfirstClick();
  // PageUp is still consumed on record 1, and the record stays at 1.
  EXPECT_TRUE(w.FormKeyDown(Qt::Key_PageUp, Qt::NoModifier));  // on the first record
  EXPECT_EQ(RecNo(), 1);
  EXPECT_EQ(w.Enumber->text(), "1");
}

TEST_F(MainWindow, NumberBoxMovesToTheTypedRecord) {
  Activate();
  TMain& w = *window;
  // Clearing the box leaves the record where it is.
  w.Enumber->setText("");
  EXPECT_EQ(RecNo(), 1);
  w.Enumber->setText("1");
  EXPECT_EQ(RecNo(), 1);
  w.Enumber->setText("12");
  EXPECT_EQ(RecNo(), 12);
  w.Enumber->setText("99");  // more than there are
  EXPECT_EQ(RecNo(), 12);
  EXPECT_EQ(w.Enumber->text(), "12");
  // Text that is not a number is replaced by the current record number.
  w.Enumber->setText("1x");
  EXPECT_EQ(w.Enumber->text(), "12");
  // Zero is raised to record 1, and the box is rewritten to match.
  w.Enumber->setText("0");
  EXPECT_EQ(RecNo(), 1);
  EXPECT_EQ(w.Enumber->text(), "1");
}

TEST_F(MainWindow, EscapeInTheSearchBoxRestoresTheLastPhrase) {
  Activate();
  TMain& w = *window;
  // SearchText holds cp1256 bytes, while the search box shows the Unicode text converted from
  // them.
  w.SearchText = "\xC8\xC7\xD1\xC7\xE4";
  w.BsearchClick();
  EXPECT_EQ(w.Esearch->text(), QString::fromUtf8("باران"));
  w.Esearch->setText("typed");
  w.EsearchKeyDown(Qt::Key_Escape);
  EXPECT_EQ(w.Esearch->text(), QString::fromUtf8("باران"));
}

TEST_F(MainWindow, SearchBoxKeepsPersianTextAtItsRightEdge) {
  Activate();
  TMain& w = *window;
  w.BsearchClick();
  w.Esearch->setText(QString::fromUtf8("باران"));
  // grab renders the box into an image; the bright pixels mark where the text lies.
  const QImage box = w.Esearch->grab().toImage();
  int leftmost = box.width();
  int rightmost = -1;
  for (int y = 0; y < box.height(); ++y) {
    for (int x = 0; x < box.width(); ++x) {
      if (qGray(box.pixel(x, y)) > 200) {
        leftmost = std::min(leftmost, x);
        rightmost = std::max(rightmost, x);
      }
    }
  }
  ASSERT_GE(rightmost, 0) << "no text drawn";
  // The text must start past the middle of the box and end within 12 pixels of its right edge.
  EXPECT_GT(leftmost, box.width() / 2);
  EXPECT_GT(rightmost, box.width() - 12);
}

TEST_F(MainWindow, PageDrawsTheShapedLinesAndIsPlainWithout) {
  Activate();
  TMain& w = *window;
  auto white_pixels = [&] {
    int n = 0;
    for (int y = 0; y < w.PageBitmap.height(); ++y) {
      for (int x = 0; x < w.PageBitmap.width(); ++x) n += (w.PageBitmap.pixel(x, y) & 0xFFFFFF) == 0xFFFFFF;
    }
    return n;
  };
  EXPECT_GT(white_pixels(), 200);
  // With no lines, a redrawn page has no pure white pixels at all.
  w.PoemLines.clear();
  w.DrawPage();
  EXPECT_EQ(white_pixels(), 0);
}

TEST_F(MainWindow, FontSmoothingIsSwitchedOnAndRestored) {
  // The fixture's window is destroyed first so that its restoring of smoothing cannot happen in
  // the middle of this test.
  window.reset();
  SetSystemFontSmoothing(false, false);
  auto db = Collection(3);
  auto w = NewMain(db, "/x");
  // Creating a window turns smoothing on; destroying it brings back the off state and sets the
  // stored flag.
  EXPECT_TRUE(SystemFontSmoothing());
  EXPECT_FALSE(SystemFontSmoothingStored());
  w.reset();
  EXPECT_FALSE(SystemFontSmoothing());
  EXPECT_TRUE(SystemFontSmoothingStored());

  // When smoothing was already on, destroying the window leaves it on.
  SetSystemFontSmoothing(true, false);
  w = NewMain(db, "/x");
  w.reset();
  EXPECT_TRUE(SystemFontSmoothing());
}

class MissingTable : public MainWindow {
protected:
  MissingTable() : MainWindow(0) {}
};

TEST_F(MissingTable, ActivationFailureReachesTheDefaultHandlerAndTheWindowStays) {
  std::vector<std::string> messages;
  TKORALTApplication::ExceptionHandler = [&](const std::string& m) { messages.push_back(m); };
  // Activation runs from the event loop instead of being called directly, so its exception goes to
  // the application's default handler rather than out of the test.
  QTimer::singleShot(0, window.get(), [this] { window->FormActivate(); });
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  TKORALTApplication::ExceptionHandler = nullptr;
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "KORALT Engine Error # 11010 Table 'lyrics' does not exist");
  EXPECT_EQ(window->CurrentScreen, 0);
  EXPECT_TRUE(window->PoemLines.empty());
  // The browse query keeps its handler for the next attempt.
  EXPECT_TRUE(static_cast<bool>(window->KORALTQuery1.AfterScroll));
}

// Bad data directories on the engine: each ends in the engine's (or the
// dataset's) message through the default handler, never a crash.
TEST(BadData, EveryFaultEndsInAMessage) {
  // Each case below builds real files in a data directory, which the in-memory query cannot read.
  if (!testing::EngineQueries()) GTEST_SKIP() << "the in-memory query has no files";
  // Message is the exact text expected; nullptr means only the engine error prefix is checked.
  const struct {
    const char* Name;
    std::function<void(const std::string& dir)> Make;
    const char* Message;
  } cases[] = {
      {"missing directory", [](const std::string& dir) { std::filesystem::remove_all(dir); },
       "KORALT Engine Error # 11010 Table 'lyrics' does not exist"},
      {"table without poem",
       [](const std::string& dir) {
         TDataSession& core = TKORALTEngine::Global().DefaultSession().Core();
         TDataDirectory& d = core.OpenDataDir(dir, dir);
         TTableStructure structure = LyricsStructure();
         // Removing the last field gives a table that has no poem field.
         structure.Fields.pop_back();
         d.CloseTable(d.CreateTable("lyrics", structure));
         {
           TDataCursor cursor(d);
           cursor.Open("lyrics");
           // A record set to its defaults, with field 1 written from four bytes, is appended so
           // that the table is not empty.
           std::vector<std::uint8_t> record(cursor.RecordSize());
           cursor.InitRecord(record.data());
           const std::uint8_t one[4] = {1, 0, 0, 0};
           WriteField(*cursor.Table().DataFile().FieldList().FieldByNumber(1), record, one, 0);
           cursor.AppendRecord(record.data());
         }
         // The directory is closed before the window opens the same files.
         core.CloseDataDir(d);
       },
       "Field 'poem' not found"},
      {"damaged data file",
       [](const std::string& dir) {
         koralt::testing::WriteLyricsTable(dir, {{1, "a"}});
         // Cutting lyrics.dat down to 100 bytes damages the table; the message this gives is not
         // fixed, so only its prefix is checked.
         std::filesystem::resize_file(dir + "lyrics.dat", 100);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string dir = testing::NewDataDirectory();
    c.Make(dir);
    // Each case starts from empty viewer memory, because every window reads and writes it.
    ViewerMemory() = TViewerMemory{};
    TMain window(std::make_unique<TKORALTQuery>(), std::make_unique<TKORALTQuery>(), "/x", QString::fromStdString(dir));
    std::vector<std::string> messages;
    TKORALTApplication::ExceptionHandler = [&](const std::string& m) { messages.push_back(m); };
    // RunGuarded passes the activation's exception to the handler that is set just above.
    RunGuarded([&] { window.FormActivate(); });
    TKORALTApplication::ExceptionHandler = nullptr;
    ASSERT_EQ(messages.size(), 1u);
    if (c.Message != nullptr) {
      EXPECT_EQ(messages[0], c.Message);
    } else {
      // rfind with position 0 returns 0 only when the message begins with the prefix.
      EXPECT_EQ(messages[0].rfind("KORALT Engine Error # ", 0), 0u) << messages[0];
    }
    // After any fault, the window shows no poem lines.
    EXPECT_TRUE(window.PoemLines.empty());
  }
}

}  // namespace
}  // namespace koralt::app
