/*
 * Builds and runs the viewer's main window. BuildControls creates the controls at fixed pixel
 * positions, styles them and connects their callbacks to TMain's handlers. FormCreate then sets
 * the data directory on both queries, prepares the page bitmap and the four background images cut
 * from the skin, and turns font smoothing on. Activation (first focus, a return from another
 * window of this program, or the fallback timer in showEvent) runs FormActivate, which fills the
 * grid header and opens the browse screen. An application-wide event filter sends keys and wheel
 * turns aimed at this window to the form-level handlers.
 */
#include "app/umain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QTimer>
#include <QWindow>

#include "platform/codepage.h"
#include "app/application.h"
#include "app/text/persian_shaping.h"
#include "app/controls/skin_art.h"
#include "app/system_shims.h"
#include "app/text/text_output.h"

namespace koralt::app {
namespace {

// Window background and frame outline colours, in the 0x00BBGGRR form that ColorFromBGR takes.
constexpr unsigned kWindowColor = 0x1D6D3D;
constexpr unsigned kFrameColor = 0xD7FFD7;

// Run by BrobaeeClick; ordering by number makes First, Prior, Next and Last walk the collection in
// number order.
const char* const kBrowseStatement = "select * from lyrics order by number";

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

void Place(QWidget* w, int left, int top, int width, int height) {
  w->setGeometry(left, top, width, height);
}

}  // namespace

// A function-local static gives one TViewerMemory for the whole process, created on first use. The
// saved record numbers therefore outlive screen switches.
TViewerMemory& ViewerMemory() {
  static TViewerMemory memory;
  return memory;
}

TShape::TShape(QWidget* parent, const QColor& pen) : QWidget(parent), pen_(pen) {
  // The frame only draws. Clicks pass through to the box it surrounds.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TShape::paintEvent(QPaintEvent*) {
  QPainter dc(this);
  dc.setRenderHint(QPainter::Antialiasing);
  dc.setPen(QPen(pen_, 1));
  dc.setBrush(Qt::NoBrush);
  // Corners rounded in proportion to the frame's shorter side.
  const qreal radius = std::min(width(), height()) / 4.0;
  // The half-pixel inset puts the 1-pixel pen on pixel centres, so the outline stays inside the
  // widget. A 35x29 frame gets radius 29 / 4 = 7.25.
  dc.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

// KORALTQuery1/2 are bound to the objects before the unique_ptrs are moved into query1_/query2_.
// This works because the references are declared earlier in the class, and after the move the
// pointers still own the same objects.
TMain::TMain(std::unique_ptr<TKORALTViewerDataset> browse_query,
             std::unique_ptr<TKORALTViewerDataset> search_query, const QString& program_dir,
             const QString& data_dir)
    : QWidget(nullptr),
      KORALTQuery1(*browse_query),
      KORALTQuery2(*search_query),
      query1_(std::move(browse_query)),
      query2_(std::move(search_query)),
      program_dir_(program_dir),
      data_dir_(data_dir) {
  // Controls must exist first: FormCreate reads SkinImage's picture and the geometry of Image1 to
  // Image4.
  BuildControls();
  FormCreate();
  // The filter is installed application-wide, so key and wheel events for any child of this window
  // reach eventFilter before the child does.
  qApp->installEventFilter(this);
  connect(qGuiApp, &QGuiApplication::focusWindowChanged, this,
          [this](QWindow* now) { OnFocusWindowChanged(now); });
}

// The filter is removed and the scroll handlers are cleared before FormDestroy, so no late event
// or dataset move calls back into a TMain being destroyed. FormDestroy does nothing if closeEvent
// already ran it.
TMain::~TMain() {
  qApp->removeEventFilter(this);
  KORALTQuery1.AfterScroll = nullptr;
  KORALTQuery2.AfterScroll = nullptr;
  FormDestroy();
}

// Sizes are given in pixels, not points, so the text matches the fixed pixel layout whatever the
// screen's DPI.
QFont TMain::FormFont(const char* family, int pixel_size, bool bold, bool italic) const {
  QFont font(family);
  font.setPixelSize(pixel_size);
  font.setBold(bold);
  font.setItalic(italic);
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

void TMain::BuildControls() {
  setWindowTitle("Main");
  // Without a frame there is no title bar. Moving goes through Image1MouseDown, and closing and
  // minimising go through the window's own buttons.
  setWindowFlag(Qt::FramelessWindowHint, true);
  setFixedSize(kWidth, kHeight);
  setFont(FormFont("h_nazanin", 33, true));
  QPalette window_palette = palette();
  window_palette.setColor(QPalette::Window, ColorFromBGR(kWindowColor));
  window_palette.setColor(QPalette::WindowText, Qt::white);
  setPalette(window_palette);
  setAutoFillBackground(true);

  const QColor window_color = ColorFromBGR(kWindowColor);
  // Gives a control the form's look: white text on the window colour, in every palette role that
  // labels, edits, buttons and the grid read.
  auto white_text = [&](QWidget* w, const QFont& font) {
    w->setFont(font);
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, Qt::white);
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::Base, window_color);
    p.setColor(QPalette::Window, window_color);
    w->setPalette(p);
  };

  // The skin holds the picture of the whole window and stays hidden. FormCreate copies it into the
  // four backgrounds, and the sliders are given it as their background control.
  SkinImage = new ShapedWindow(this);
  SkinImage->SetPicture(MakeSkinPicture());
  Place(SkinImage, 0, 0, kWidth, kHeight);
  SkinImage->hide();

  Image1 = new TImage(this);
  Image2 = new TImage(this);
  Image3 = new TImage(this);
  Image4 = new TImage(this);
  // The four images tile the window around the page. Image1 is the strip above (height 95), Image2
  // the strip below (y 571, height 61), Image3 the column right of the page (x 695, width 97), and
  // Image4 the 695x476 page area itself.
  Place(Image1, 0, 0, kWidth, kPageTop);
  Place(Image2, 0, kPageTop + kPageHeight, kWidth, kHeight - kPageTop - kPageHeight);
  Place(Image3, kPageWidth, kPageTop, kWidth - kPageWidth, kPageHeight);
  Place(Image4, 0, kPageTop, kPageWidth, kPageHeight);
  // A left press on any background starts a window move.
  for (TImage* image : {Image1, Image2, Image3, Image4}) {
    image->OnMouseDown = [this](QMouseEvent* event) {
      if (event->button() == Qt::LeftButton) Image1MouseDown();
    };
  }

  Image5 = new TImage(this);
  Image5->SetPicture(MakeAboutPicture());
  Place(Image5, 100, 121, 510, 386);
  Image5->hide();
  Image_grid = new TImage(this);
  Image_grid->SetPicture(MakeGridPicture());
  Place(Image_grid, 131, 186, 457, 305);
  Image_grid->hide();

  // Each image list is made once and shared by all the buttons of its kind.
  const auto strip_images = MakeStripButtonImages();
  const auto window_images = MakeWindowButtonImages();
  const auto arrow_images = MakeArrowButtonImages();
  const auto search_images = MakeSearchButtonImages();
  auto button = [&](int left, int top, const std::shared_ptr<TImageList>& images,
                    const QString& caption, const QFont& font) {
    auto* b = new ImageButton(this);
    b->move(left, top);
    b->SetImages(images);
    b->SetCaption(caption);
    white_text(b, font);
    return b;
  };
  const QFont strip_font = FormFont("h_nazanin", 20, true, true);
  const QFont search_button_font = FormFont("h_nazanin", 19, true, true);
  Brobaee = button(702, 94, strip_images, U("رباعيات"), strip_font);
  Bsearch = button(702, 483, strip_images, U("جستجو"), strip_font);
  AboutButton = button(702, 531, strip_images, U("درباره"), strip_font);
  // Window and arrow buttons have no caption, only a glyph; font() is the form's 33-pixel font.
  WindowCloseButton = button(35, 12, window_images, {}, font());
  WindowCloseButton->SetGlyph(MakeGlyph(TGlyph::Close));
  MinimizeButton = button(61, 12, window_images, {}, font());
  MinimizeButton->SetGlyph(MakeGlyph(TGlyph::Minimize));
  Bfirst = button(297, 57, arrow_images, {}, font());
  Bfirst->SetGlyph(MakeGlyph(TGlyph::First));
  Bprev = button(329, 57, arrow_images, {}, font());
  Bprev->SetGlyph(MakeGlyph(TGlyph::Prior));
  Bnext = button(361, 57, arrow_images, {}, font());
  Bnext->SetGlyph(MakeGlyph(TGlyph::Next));
  Blast = button(393, 57, arrow_images, {}, font());
  Blast->SetGlyph(MakeGlyph(TGlyph::Last));

  const QFont label_font = FormFont("h_nazanin", 17, true);
  const QFont label_font2 = FormFont("h_nazanin2", 17, true);
  auto label = [&](int left, int top, int width, int height, const QString& caption,
                   const QFont& font, Qt::Alignment alignment) {
    auto* l = new QLabel(caption, this);
    Place(l, left, top, width, height);
    white_text(l, font);
    l->setAlignment(alignment);
    l->setLayoutDirection(Qt::RightToLeft);
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    return l;
  };
  // The substitute font sets these captions wider than their design width:
  // the one right of the number box grows to the right, keeping its text
  // next to the box; the one between the boxes fills the gap between them.
  Lnumber = label(396, 23, 52, 27, U("رباعي شماره"), label_font,
                  Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);
  Lnumber->resize(std::max(52, Lnumber->sizeHint().width()), 27);
  Lmajmoo = label(286, 23, 72, 27, U("از مجموع"), label_font, Qt::AlignCenter);

  Enumber = new QLineEdit(this);
  Place(Enumber, 360, 24, 31, 25);
  white_text(Enumber, label_font);
  Enumber->setFrame(false);
  Enumber->setMaxLength(3);
  Enumber->setLayoutDirection(Qt::LeftToRight);
  Enumber->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  Enumber->setText("567");
  // Connected after the initial text is set, so that setText does not run EnumberChange before the
  // browse query is open.
  connect(Enumber, &QLineEdit::textChanged, this, [this] { EnumberChange(); });

  STsum = new QLabel(this);
  Place(STsum, 252, 24, 31, 25);
  white_text(STsum, label_font);
  STsum->setAutoFillBackground(true);
  STsum->setLayoutDirection(Qt::LeftToRight);
  STsum->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  // Each frame is 35x29 and encloses its 31x25 box with 2 pixels on every side.
  Shape1 = new TShape(this, ColorFromBGR(kFrameColor));
  Place(Shape1, 358, 22, 35, 29);
  Shape2 = new TShape(this, ColorFromBGR(kFrameColor));
  Place(Shape2, 250, 22, 35, 29);

  auto slider = [&](int left, int top, int width, int height, int min, int max, int position) {
    auto* s = new Slider(this);
    Place(s, left, top, width, height);
    s->SetOrientation(TSliderOrientation::Vertical);
    s->SetTickStyle(TSliderTickStyle::None);
    s->SetSmoothCorners(true);
    TSliderColors colors = SliderSchemeColors(TSliderColorScheme::Green);
    s->SetColors(colors);
    s->SetBackGroundImageControl(SkinImage);
    s->SetMin(min);
    s->SetMax(max);
    s->SetFrequency(1);
    s->SetPosition(position);
    return s;
  };
  // The maximum of 10 is provisional; FitLineSlider sets the real range from the poem's line
  // count.
  LineSlider = slider(12, 119, 30, 425, 0, 10, 0);
  LineSlider->OnChange = [this] { LineSliderChange(); };

  Lsearch = label(513, 129, 73, 27, U("مورد جستجو"), label_font,
                  Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);
  Lsearch->resize(std::max(73, Lsearch->sizeHint().width()), 27);
  Esearch = new QLineEdit(this);
  Place(Esearch, 213, 130, 297, 25);
  white_text(Esearch, label_font2);
  Esearch->setFrame(false);
  Esearch->setMaxLength(30);
  // The placeholder text is replaced from SearchText each time ShowScreen opens the search screen.
  Esearch->setText("Esearch");
  Shape3 = new TShape(this, ColorFromBGR(kFrameColor));
  Place(Shape3, 211, 128, 301, 29);

  BsearchDO = button(131, 127, search_images, U("جستجو"), search_button_font);
  Lresult = label(132, 158, 454, 27, "Lresult", label_font2, Qt::AlignCenter);

  TheGrid = new UnicodeStringGrid(11, 2, this);
  Place(TheGrid, 135, 192, 448, 296);
  white_text(TheGrid, label_font2);
  TheGrid->setLayoutDirection(Qt::LeftToRight);
  TheGrid->setFrameShape(QFrame::NoFrame);
  TheGrid->horizontalHeader()->hide();
  TheGrid->verticalHeader()->hide();
  // Cells paint themselves (TheGridDrawCell); the grid adds only its lines.
  TheGrid->setStyleSheet("QTableWidget { background: transparent; gridline-color: white; }");
  // The two column widths, 74 + 374, fill the grid's 448-pixel width exactly, which leaves nothing
  // for a horizontal bar to scroll.
  TheGrid->setColumnWidth(0, 74);
  TheGrid->setColumnWidth(1, 374);
  TheGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Rows of 26 pixels, each with its grid line below. The minimum first: the
  // font's own minimum (taller) would otherwise hold the default up.
  TheGrid->verticalHeader()->setMinimumSectionSize(27);
  TheGrid->verticalHeader()->setDefaultSectionSize(27);
  TheGrid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  TheGrid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  TheGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  TheGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  TheGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab leaves the grid instead of stepping through its cells. Hiding the
  // focused grid (choosing a hit switches screens) moves the focus on as a
  // Tab would; with Tab stepping the cells that moved the selection, and the
  // slider with it, to the next cell.
  TheGrid->setTabKeyNavigation(false);
  TheGrid->setShowGrid(true);
  TheGrid->viewport()->setAutoFillBackground(false);
  TheGrid->OnDrawCell = [this](QPainter& dc, QWidget* surface, int column, int row,
                               const QRect& rect, bool selected) {
    TheGridDrawCell(dc, surface, column, row, rect, selected);
  };
  TheGrid->OnTopLeftChanged = [this] { TheGridTopLeftChanged(); };
  connect(TheGrid, &QTableWidget::cellDoubleClicked, this, [this] { TheGridDblClick(); });
  // The signal gives (row, column), but the handler takes (column, row), so the lambda swaps them.
  // The previous cell's arguments are ignored.
  connect(TheGrid, &QTableWidget::currentCellChanged, this,
          [this](int row, int column) { TheGridSelectCell(column, row); });

  ResultSlider = slider(99, 222, 30, 264, 1, 10, 1);
  ResultSlider->OnChange = [this] { ResultSliderChange(); };
  Bnew = button(248, 515, search_images, U("جديد"), search_button_font);
  Bchoose = button(392, 515, search_images, U("انتخاب"), search_button_font);

  Brobaee->OnClick = [this] { BrobaeeClick(); };
  Bsearch->OnClick = [this] { BsearchClick(); };
  AboutButton->OnClick = [this] { AboutButtonClick(); };
  WindowCloseButton->OnClick = [this] { WindowCloseButtonClick(); };
  MinimizeButton->OnClick = [this] { MinimizeButtonClick(); };
  Bfirst->OnClick = [this] { BfirstClick(); };
  Bprev->OnClick = [this] { BprevClick(); };
  Bnext->OnClick = [this] { BnextClick(); };
  Blast->OnClick = [this] { BlastClick(); };
  BsearchDO->OnClick = [this] { BsearchDOClick(); };
  Bnew->OnClick = [this] { BnewClick(); };
  // Choosing a hit with the button runs the same handler as double-clicking it.
  Bchoose->OnClick = [this] { TheGridDblClick(); };
  // Only the browse query gets a scroll handler; its moves refresh the quatrain screen.
  KORALTQuery1.AfterScroll = [this](TKORALTViewerDataset& d) { KORALTQuery1AfterScroll(d); };

  // The skin gives the window its outline once everything is in place.
  SkinImage->SetActive(true);
}

void TMain::FormCreate() {
  // 1. The data directory beside the program file (or the one given).
  QString dir = data_dir_.isEmpty() ? program_dir_ : data_dir_;
  while (dir.endsWith('/') || dir.endsWith('\\')) dir.chop(1);
  // Trailing separators are chopped first, so exactly one "/" is added. For example, program_dir
  // "/opt/k/" gives "/opt/k/Data/", and data_dir "D:\d\" gives "D:\d/". The path is converted to
  // the local 8-bit encoding for the dataset.
  data_directory_ = (data_dir_.isEmpty() ? dir + "/Data/" : dir + "/").toLocal8Bit().toStdString();
  KORALTQuery1.SetDatabaseName(data_directory_);
  KORALTQuery2.SetDatabaseName(data_directory_);

  // 2. The off-screen page and the lists.
  PageBitmap = QImage(kPageWidth, kPageHeight, QImage::Format_RGB32);
  // Filled with the window colour, so parts of the page left undrawn match the window.
  PageBitmap.fill(ColorFromBGR(kWindowColor));
  PoemLines.clear();
  ResultNumbers.clear();

  // 3. The four backgrounds, each a copy of the skin partly overwritten.
  const QImage& skin = SkinImage->Picture();
  // Image1 sits at the origin, so the unchanged skin already lines up with it.
  Image1->SetPicture(skin);

  QImage bottom = skin;
  {
    QPainter dc(&bottom);
    // The skin's strip under Image2 (from y 571, height 61) is copied to the origin of the copy,
    // where Image2's own top-left lies.
    dc.drawImage(QPoint(0, 0), skin,
                 QRect(0, kPageTop + kPageHeight, skin.width(), skin.height() - kPageTop - kPageHeight));
  }
  Image2->SetPicture(bottom);

  QImage right = skin;
  {
    QPainter dc(&right);
    // Image3's geometry (695, 95, 97, 476) is the skin region under it.
    dc.drawImage(QPoint(0, 0), skin, Image3->geometry());
  }
  Image3->SetPicture(right);

  QImage page = skin;
  {
    QPainter dc(&page);
    // The rectangle works out to (0, 95, 695, 571 - 95 = 476): the page region, derived from the
    // neighbouring images' geometry.
    dc.drawImage(QPoint(0, 0), skin,
                 QRect(Image4->x(), Image1->height(), Image4->width(), Image2->y() - Image1->height()));
  }
  Image4->SetPicture(page);

  // 4. Font smoothing on while the window exists.
  SavedFontSmoothing = SystemFontSmoothing();
  // The system setting is saved first, so FormDestroy can restore it.
  if (!SavedFontSmoothing) SetSystemFontSmoothing(true, false);

  // 5. Persian input.
  ActivatePersianKeyboardLayout();

  // 6. The search box reads right to left and keeps its text at the right.
  // The right edge is meant absolutely: a plain right alignment would be
  // mirrored to the left by the right-to-left direction.
  Esearch->setLayoutDirection(Qt::RightToLeft);
  Esearch->setAlignment(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter);
}

// Called from both closeEvent and the destructor. destroyed_ makes the second call return at once,
// so smoothing is restored only once.
void TMain::FormDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  SetSystemFontSmoothing(SavedFontSmoothing, true);
  PoemLines.clear();
  ResultNumbers.clear();
}

void TMain::SetGridHeader() {
  // Captions take the same path as the collection's text: UTF-8 to cp1256, then shaping, then
  // QString. Row 0 is the header row.
  TheGrid->SetCellText(1, 0, ToQString(ShapePersian(platform::Utf8ToCp1256Lossy("مصراع اول"))));
  TheGrid->SetCellText(0, 0, ToQString(ShapePersian(platform::Utf8ToCp1256Lossy("شماره"))));
}

void TMain::FormActivate() {
  ++activation_count_;
  SetGridHeader();
  BrobaeeClick();
}

void TMain::OnFocusWindowChanged(QWindow* now) {
  // Activation here means coming back from another window of this program
  // (a message box, say), or the very first activation; switching in from
  // another application does not count.
  QWindow* mine = windowHandle();
  if (now != nullptr && now == mine) {
    // Trace: first focus runs FormActivate. Focus then goes to a message box, so
    // last_focus_window_ becomes the box; coming back counts as from_own_window and runs it again.
    // Switching to another application reports null, which is not stored, so returning from there
    // sees last_focus_window_ == mine and runs nothing.
    const bool from_own_window = last_focus_window_ != nullptr && last_focus_window_ != mine;
    if (!seen_activation_ || from_own_window) {
      // retry is false only right after a failed activation. Clearing the flag means the next
      // return tries again.
      const bool retry = !activation_failed_;
      seen_activation_ = true;
      activation_failed_ = false;
      if (retry) {
        // A failure here reaches the default handler like one of an event
        // handler; it must not unwind through the toolkit's signal.
        try {
          // Any failure is caught here and reported through ShowException; activation_failed_ then
          // suppresses the rerun when focus comes back from that report.
          FormActivate();
        } catch (const std::exception& error) {
          activation_failed_ = true;
          TKORALTApplication::ShowException(error.what());
        }
      }
    }
  }
  if (now != nullptr) last_focus_window_ = now;
}

void TMain::BrobaeeClick() {
  // The screen is switched first, while the current screen and category are still the old ones, so
  // ShowScreen saves the record number of the category being left.
  ShowScreen(0);
  TViewerMemory& memory = ViewerMemory();
  memory.CurrentCategory = 3;
  // The handler is detached while the query reopens, so Open's moves do not refresh the page. It
  // is restored on both the success and the failure path, and the refresh runs once, explicitly,
  // after positioning.
  auto handler = std::move(KORALTQuery1.AfterScroll);
  KORALTQuery1.AfterScroll = nullptr;
  try {
    RunQuery(kBrowseStatement, KORALTQuery1);
  } catch (...) {
    KORALTQuery1.AfterScroll = std::move(handler);
    throw;
  }
  KORALTQuery1.AfterScroll = std::move(handler);
  Lnumber->setText(U("رباعي شماره"));
  // Category 3's saved record is restored. On the first visit the value-initialised array gives 0;
  // what SetRecNo does with 0 is the dataset's behaviour.
  KORALTQuery1.SetRecNo(memory.SavedRecNo[3]);
  KORALTQuery1AfterScroll(KORALTQuery1);
}

void TMain::ShowScreen(std::uint8_t screen) {
  TViewerMemory& memory = ViewerMemory();
  // The check runs before CurrentScreen changes, so the number is saved only when leaving (or
  // re-entering) screen 0. Only categories 1 to 5 are saved, the indexes SavedRecNo holds.
  if (CurrentScreen == 0 && memory.CurrentCategory >= 1 && memory.CurrentCategory <= 5) {
    memory.SavedRecNo[memory.CurrentCategory] = KORALTQuery1.RecNo();
  }
  CurrentScreen = screen;

  const bool search = screen == 1;
  const bool quatrain = screen == 0;
  for (QWidget* w : std::initializer_list<QWidget*>{Esearch, Lsearch, BsearchDO, Bchoose, Bnew,
                                                    TheGrid, ResultSlider, Shape3}) {
    w->setVisible(search);
  }
  for (QWidget* w : std::initializer_list<QWidget*>{Bfirst, Bprev, Bnext, Blast, STsum, Lmajmoo,
                                                    Enumber, Lnumber, Shape1, Shape2}) {
    w->setVisible(quatrain);
  }
  // The result label appears only when the search query has rows.
  Lresult->setVisible(search && !KORALTQuery2.IsEmpty());
  Image_grid->setVisible(search);
  // On the quatrain screen Image4 is hidden, so the window's own painting shows in the page area.
  Image4->setVisible(!quatrain);
  Image5->setVisible(screen == 2);
  // On the quatrain screen the slider's visibility is left to FitLineSlider; the about screen
  // leaves it as it was.
  if (search) LineSlider->setVisible(false);

  if (quatrain) {
    Enumber->setFocus();
  } else if (search) {
    // SearchText is kept in cp1256; it is converted to UTF-16 for the box.
    Esearch->setText(QString::fromStdU16String(platform::Cp1256ToUtf16(SearchText)));
    Esearch->setFocus();
  }
  update();
}

// Replaces the statement and opens the query. Any exception from Open propagates to the caller.
void TMain::RunQuery(const std::string& sql, TKORALTViewerDataset& query) {
  query.SQL().Clear();
  query.SQL().Add(sql);
  query.Open();
}

void TMain::BsearchClick() { ShowScreen(1); }

void TMain::AboutButtonClick() { ShowScreen(2); }

void TMain::WindowCloseButtonClick() { close(); }

void TMain::MinimizeButtonClick() {
  // Minimising the application: its only window goes down.
  showMinimized();
}

void TMain::Image1MouseDown() {
  // Let the window manager move the borderless window with the mouse.
  if (QWindow* handle = windowHandle()) handle->startSystemMove();
}

// Presses on the window itself, outside any child, also start a move.
void TMain::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) Image1MouseDown();
  QWidget::mousePressEvent(event);
}

void TMain::FormKeyPress(char16_t& key) {
  // Enter (13) becomes 0, which tells eventFilter to consume Return and Enter.
  if (key == 13) key = 0;
}

bool TMain::eventFilter(QObject* watched, QEvent* event) {
  auto* widget = qobject_cast<QWidget*>(watched);
  // Only events aimed at this window or its children are examined; everything else goes on
  // unchanged.
  if (widget == nullptr || widget->window() != this) return false;
  if (event->type() == QEvent::KeyPress) {
    // The window sees every key before the focused control, once. A key the
    // control ignores travels on to its parents and passes here again; those
    // later passes are recognised and left alone.
    auto* key_event = static_cast<QKeyEvent*>(event);
    // Example: Enter typed in Enumber, if Enumber ignores it, reaches TMain as the same event with
    // the same timestamp. TMain is an ancestor of Enumber, so this pass is recognised and returns
    // false.
    const bool passing_on = event == last_key_event_ && key_event->timestamp() == last_key_time_ &&
                            last_key_widget_ != nullptr && widget != last_key_widget_ &&
                            widget->isAncestorOf(last_key_widget_);
    last_key_event_ = event;
    last_key_time_ = key_event->timestamp();
    last_key_widget_ = widget;
    if (passing_on) return false;
    const int key = key_event->key();
    // Form-level keys come first; a key they consume never reaches the control. Then come the
    // control-specific handlers, and last the swallowing of Enter.
    if (FormKeyDown(key, key_event->modifiers())) return true;
    if (widget == Esearch) EsearchKeyDown(key);
    if (widget == TheGrid) TheGridKeyDown(key);
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      char16_t ch = 13;
      FormKeyPress(ch);
      if (ch == 0) return true;
    }
    return false;
  }
  if (event->type() == QEvent::Wheel) {
    auto* wheel = static_cast<QWheelEvent*>(event);
    bool handled = false;
    // A negative y delta is a turn down. A zero y delta, as in a purely horizontal turn, calls
    // neither handler and leaves the event unhandled.
    if (wheel->angleDelta().y() < 0) {
      FormMouseWheelDown(handled);
    } else if (wheel->angleDelta().y() > 0) {
      FormMouseWheelUp(handled);
    }
    return handled;
  }
  return false;
}

void TMain::paintEvent(QPaintEvent*) {
  QPainter dc(this);
  FormPaint(dc);
}

void TMain::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Where the platform gives the new window no focus (no window manager),
  // the first activation still has to happen.
  QTimer::singleShot(0, this, [this] {
    if (!seen_activation_) {
      seen_activation_ = true;
      FormActivate();
    }
  });
}

void TMain::closeEvent(QCloseEvent* event) {
  // Runs FormDestroy at close; the destructor's later call then does nothing.
  FormDestroy();
  event->accept();
}

}  // namespace koralt::app
