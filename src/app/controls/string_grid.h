#pragma once

// A grid of text cells whose first row is fixed: it stays at the top while the
// other rows scroll beneath it, and it cannot be selected. Every cell is
// painted by the owner through OnDrawCell, so the owner decides what lies
// under the text (the result grid draws its background picture there).

#include <QTableWidget>
#include <functional>

class QTableView;

namespace koralt::app {

class UnicodeStringGrid : public QTableWidget {
public:
  UnicodeStringGrid(int rows, int columns, QWidget* parent = nullptr);

  // Paints one cell. `surface` is the widget painted on (the grid's viewport
  // or the fixed row's), `rect` the cell in its coordinates.
  std::function<void(QPainter& dc, QWidget* surface, int column, int row, const QRect& rect,
                     bool selected)>
      OnDrawCell;
  // After the scrolling rows moved.
  std::function<void()> OnTopLeftChanged;

  // The first scrolling row visible under the fixed row (1-based rows, row 0
  // being the fixed one).
  int TopRow() const;
  // How many scrolling rows fit under the fixed row.
  int VisibleRowCount() const;
  // Scrolls as little as needed to show `row` under the fixed row.
  void ShowRow(int row);
  // The cell's text, empty for a cell never set.
  QString CellText(int column, int row) const;
  void SetCellText(int column, int row, const QString& text);

  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  class Painter;
  void PlaceFixedRow();

  QTableView* fixed_row_ = nullptr;
};

}  // namespace koralt::app
