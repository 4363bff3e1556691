/*
 * Keeps one picture and repaints on each change, drawing nothing while it is null. A press goes to
 * OnMouseDown when that is set, and otherwise to QWidget's default handling.
 */
#include "app/controls/image_widget.h"

#include <QMouseEvent>
#include <QPainter>

namespace koralt::app {

TImage::TImage(QWidget* parent) : QWidget(parent) {}

void TImage::SetPicture(QImage picture) {
  picture_ = std::move(picture);
  update();
}

void TImage::paintEvent(QPaintEvent*) {
  if (picture_.isNull()) return;
  QPainter dc(this);
  dc.drawImage(QPoint(0, 0), picture_);
}

void TImage::mousePressEvent(QMouseEvent* event) {
  if (OnMouseDown) {
    OnMouseDown(event);
  } else {
    QWidget::mousePressEvent(event);
  }
}

}  // namespace koralt::app
