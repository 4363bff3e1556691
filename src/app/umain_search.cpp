// The search screen: the search box, running a search, the result grid and
// its slider, and choosing a hit. The search itself and the grid's own cell
// painting arrive with the search screen's work; these are its entry points.

#include "app/cp1256.h"
#include "app/umain.h"

namespace koralt::app {

void TMain::EsearchKeyDown(int key) {
  if (key == Qt::Key_Escape) {
    Esearch->setText(QString::fromStdU16String(Cp1256ToUtf16(SearchText)));
  } else if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    BsearchDOClick();
  }
}

void TMain::BsearchDOClick() {}

void TMain::BnewClick() {}

void TMain::TheGridDblClick() {}

void TMain::TheGridKeyDown(int key) {
  if (key == Qt::Key_Return || key == Qt::Key_Enter) TheGridDblClick();
}

void TMain::TheGridSelectCell(int /*column*/, int row) {
  if (ResultSlider == nullptr || row < 0) return;
  GridSync = 1;
  ResultSlider->SetPosition(row);
  GridSync = 0;
}

void TMain::TheGridTopLeftChanged() {}

void TMain::ResultSliderChange() {
  if (GridSync == 0) {
    GridSync = 2;
    TheGrid->setCurrentCell(ResultSlider->Position(), std::max(TheGrid->currentColumn(), 0));
  }
  GridSync = 0;
}

}  // namespace koralt::app
