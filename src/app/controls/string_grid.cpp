#include "app/controls/string_grid.h"

#include <QHeaderView>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableView>

namespace koralt::app {

// Hands every cell of either view to the grid's owner.
class UnicodeStringGrid::Painter : public QStyledItemDelegate {
public:
  Painter(UnicodeStringGrid* grid, QAbstractItemView* view)
      : QStyledItemDelegate(view), grid_(grid), view_(view) {}

  void paint(QPainter* dc, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    if (!grid_->OnDrawCell) return;
    dc->save();
    // Every cell is drawn in the grid's own font. The fixed row is a view of
    // its own whose painter would otherwise carry that view's font, which
    // does not follow the grid's.
    dc->setFont(grid_->font());
    grid_->OnDrawCell(*dc, view_->viewport(), index.column(), index.row(), option.rect,
                      (option.state & QStyle::State_Selected) != 0);
    dc->restore();
  }

private:
  UnicodeStringGrid* grid_;
  QAbstractItemView* view_;
};

UnicodeStringGrid::UnicodeStringGrid(int rows, int columns, QWidget* parent)
    : QTableWidget(rows, columns, parent) {
  setItemDelegate(new Painter(this, this));
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);

  // The fixed row: a second view of the same cells laid over the top of the
  // viewport, which never scrolls and takes no selection.
  fixed_row_ = new QTableView(this);
  fixed_row_->setModel(model());
  fixed_row_->setItemDelegate(new Painter(this, fixed_row_));
  fixed_row_->setFocusPolicy(Qt::NoFocus);
  fixed_row_->setSelectionMode(QAbstractItemView::NoSelection);
  fixed_row_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  fixed_row_->horizontalHeader()->hide();
  fixed_row_->verticalHeader()->hide();
  fixed_row_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  fixed_row_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  fixed_row_->setFrameShape(QFrame::NoFrame);
  fixed_row_->setStyleSheet("QTableView { background: transparent; }");
  fixed_row_->viewport()->setAutoFillBackground(false);
  connect(horizontalHeader(), &QHeaderView::sectionResized, this,
          [this](int column, int, int size) {
            fixed_row_->setColumnWidth(column, size);
            PlaceFixedRow();
          });
  connect(verticalHeader(), &QHeaderView::sectionResized, this, [this] { PlaceFixedRow(); });
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
    if (OnTopLeftChanged) OnTopLeftChanged();
  });
  connect(this, &QTableWidget::currentCellChanged, this, [this](int row) { ShowRow(row); });
  PlaceFixedRow();
}

void UnicodeStringGrid::PlaceFixedRow() {
  const QRect area = viewport()->geometry();
  const int height = rowCount() > 0 ? rowHeight(0) : verticalHeader()->defaultSectionSize();
  fixed_row_->setGeometry(area.left(), area.top(), area.width(), height);
  fixed_row_->setShowGrid(showGrid());
  for (int c = 0; c < columnCount(); ++c) fixed_row_->setColumnWidth(c, columnWidth(c));
  fixed_row_->verticalHeader()->setDefaultSectionSize(height);
  fixed_row_->verticalHeader()->setMinimumSectionSize(height);
  fixed_row_->raise();
}

void UnicodeStringGrid::resizeEvent(QResizeEvent* event) {
  QTableWidget::resizeEvent(event);
  PlaceFixedRow();
}

int UnicodeStringGrid::VisibleRowCount() const {
  const int pitch = rowCount() > 0 ? rowHeight(0) : verticalHeader()->defaultSectionSize();
  if (pitch <= 0) return 1;
  // The last row's grid line may fall just outside the grid.
  return std::max(1, (height() + 1) / pitch - 1);
}

int UnicodeStringGrid::TopRow() const { return verticalScrollBar()->value() + 1; }

void UnicodeStringGrid::ShowRow(int row) {
  if (row < 1 || row >= rowCount()) return;
  // The scroll range is worked out lazily; make it current first, also for a
  // grid that is not on screen.
  executeDelayedItemsLayout();
  updateGeometries();
  const int visible = VisibleRowCount();
  int top = verticalScrollBar()->value();  // the row hidden under the fixed one
  if (row < top + 1) top = row - 1;
  if (row > top + visible) top = row - visible;
  top = std::clamp(top, 0, std::max(0, rowCount() - 1 - visible));
  verticalScrollBar()->setMaximum(std::max(verticalScrollBar()->maximum(), top));
  verticalScrollBar()->setValue(top);
}

void UnicodeStringGrid::scrollTo(const QModelIndex& index, ScrollHint) {
  if (index.isValid()) ShowRow(index.row());
}

QString UnicodeStringGrid::CellText(int column, int row) const {
  const QTableWidgetItem* cell = item(row, column);
  return cell == nullptr ? QString() : cell->text();
}

void UnicodeStringGrid::SetCellText(int column, int row, const QString& text) {
  QTableWidgetItem* cell = item(row, column);
  if (cell == nullptr) {
    cell = new QTableWidgetItem(text);
    cell->setFlags(row == 0 ? Qt::ItemIsEnabled : Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    setItem(row, column, cell);
  } else {
    cell->setText(text);
  }
}

}  // namespace koralt::app
