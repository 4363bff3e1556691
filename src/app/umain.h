#pragma once

// The viewer's main window: a borderless, skinned window of 792 x 632 that
// shows one quatrain at a time, a search screen and an about screen. Controls
// keep their form names; their event handlers are named after control and
// event.

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/controls/image_button.h"
#include "app/controls/image_widget.h"
#include "app/controls/shaped_window.h"
#include "app/controls/slider.h"
#include "app/controls/string_grid.h"
#include "dataset/viewer_dataset.h"

namespace koralt::app {

// A rounded-rectangle outline without fill, drawn over the control it frames.
class TShape : public QWidget {
public:
  TShape(QWidget* parent, const QColor& pen);

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QColor pen_;
};

// What survives the screens for the whole process: the category shown on the
// quatrain screen (0 none) and, per category 1 to 5, the record number at
// which the quatrain screen was last left.
struct TViewerMemory {
  std::uint8_t CurrentCategory = 0;
  std::array<std::int32_t, 6> SavedRecNo{};  // index 1..5
};
TViewerMemory& ViewerMemory();

// The statement that searches for a phrase without spaces (cp1256): LIKE with
// the phrase between two %, inside a string constant.
std::string OneWordSearchStatement(std::string_view phrase);

class TMain : public QWidget {
public:
  static constexpr int kWidth = 792;
  static constexpr int kHeight = 632;
  static constexpr int kPageWidth = 695;
  static constexpr int kPageHeight = 476;
  static constexpr int kPageTop = 95;

  // The window reads the collection through the two queries (browse and
  // search); `program_dir` is the directory the data directory "Data" lies
  // in, unless `data_dir` names the data directory itself.
  TMain(std::unique_ptr<TKORALTViewerDataset> browse_query,
        std::unique_ptr<TKORALTViewerDataset> search_query, const QString& program_dir,
        const QString& data_dir = QString());
  ~TMain() override;

  // --- Controls (form names) ---
  ShapedWindow* SkinImage = nullptr;
  TImage* Image1 = nullptr;
  TImage* Image2 = nullptr;
  TImage* Image3 = nullptr;
  TImage* Image4 = nullptr;
  TImage* Image5 = nullptr;
  TImage* Image_grid = nullptr;
  ImageButton* Brobaee = nullptr;
  ImageButton* Bsearch = nullptr;
  ImageButton* AboutButton = nullptr;
  ImageButton* WindowCloseButton = nullptr;
  ImageButton* MinimizeButton = nullptr;
  ImageButton* Bfirst = nullptr;
  ImageButton* Bprev = nullptr;
  ImageButton* Bnext = nullptr;
  ImageButton* Blast = nullptr;
  QLabel* Lnumber = nullptr;
  QLineEdit* Enumber = nullptr;
  TShape* Shape1 = nullptr;
  QLabel* Lmajmoo = nullptr;
  QLabel* STsum = nullptr;
  TShape* Shape2 = nullptr;
  Slider* LineSlider = nullptr;
  QLabel* Lsearch = nullptr;
  QLineEdit* Esearch = nullptr;
  TShape* Shape3 = nullptr;
  ImageButton* BsearchDO = nullptr;
  QLabel* Lresult = nullptr;
  UnicodeStringGrid* TheGrid = nullptr;
  Slider* ResultSlider = nullptr;
  ImageButton* Bnew = nullptr;
  ImageButton* Bchoose = nullptr;
  TKORALTViewerDataset& KORALTQuery1;
  TKORALTViewerDataset& KORALTQuery2;

  // --- Form state ---
  QImage PageBitmap;
  std::vector<std::string> PoemLines;      // cp1256
  std::vector<std::string> ResultNumbers;  // cp1256
  bool SavedFontSmoothing = true;
  std::int32_t TopLine = 0;
  std::int32_t GridSync = 0;
  bool LineSliderBusy = false;
  std::uint8_t CurrentScreen = 0;
  std::string SearchText;  // cp1256

  // --- Window handlers ---
  void FormCreate();
  void FormDestroy();
  void FormActivate();
  void FormPaint(QPainter& dc);
  // Returns true when the key is consumed.
  bool FormKeyDown(int key, Qt::KeyboardModifiers shift);
  // Replaces `key` by 0 when the window swallows the character.
  void FormKeyPress(char16_t& key);
  void FormMouseWheelDown(bool& handled);
  void FormMouseWheelUp(bool& handled);
  void Image1MouseDown();
  void BrobaeeClick();
  void BsearchClick();
  void AboutButtonClick();
  void WindowCloseButtonClick();
  void MinimizeButtonClick();

  // --- Browsing ---
  void BfirstClick();
  void BprevClick();
  void BnextClick();
  void BlastClick();
  void EnumberChange();
  void KORALTQuery1AfterScroll(TKORALTViewerDataset& dataset);

  // --- Page ---
  void LineSliderChange();
  void JustifyPoem();
  void DrawPage();
  void ShowPage();

  // --- Searching ---
  void EsearchKeyDown(int key);
  void BsearchDOClick();
  void BnewClick();
  void TheGridDblClick();
  void TheGridKeyDown(int key);
  void TheGridSelectCell(int column, int row);
  // Paints cell (column, row) whose rectangle `rect` lies on `surface` (the
  // grid's viewport, or that of its fixed row).
  void TheGridDrawCell(QPainter& dc, QWidget* surface, int column, int row, const QRect& rect,
                       bool selected);
  void TheGridTopLeftChanged();
  void ResultSliderChange();

  // --- Shared operations ---
  void ShowScreen(std::uint8_t screen);
  void RunQuery(const std::string& sql, TKORALTViewerDataset& query);
  // Lays out and shows the browse query's current record on the quatrain
  // screen after a search hit was chosen.
  void RefreshPoem();

  // The data directory given to both queries.
  const std::string& DataDirectory() const { return data_directory_; }
  // How many times FormActivate ran (tests and diagnostics).
  int ActivationCount() const { return activation_count_; }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  void BuildControls();
  void SetGridHeader();
  // Buttons, number box and total of the quatrain screen for the browse
  // query's current record.
  void ShowBrowseState();
  // The line slider's range and visibility for the current PoemLines.
  void FitLineSlider();
  QFont FormFont(const char* family, int pixel_size, bool bold, bool italic = false) const;
  void OnFocusWindowChanged(QWindow* now);

  std::unique_ptr<TKORALTViewerDataset> query1_;
  std::unique_ptr<TKORALTViewerDataset> query2_;
  QString program_dir_;
  QString data_dir_;
  std::string data_directory_;
  int activation_count_ = 0;
  // The last activation failed: coming back from the message box that
  // reported it must not run it again (and show the box again, forever).
  bool activation_failed_ = false;
  bool destroyed_ = false;
  QPointer<QWindow> last_focus_window_;
  bool seen_activation_ = false;
  const QEvent* last_key_event_ = nullptr;
  quint64 last_key_time_ = 0;
  QPointer<QWidget> last_key_widget_;
};

}  // namespace koralt::app
