/*
 * Draws a button from a shared image list picked by its visual state, with an optional glyph and a
 * right-to-left caption on top, and turns left-button mouse events into OnClick and OnDblClick
 * calls. held_ marks a left press not yet released and outside_ whether the cursor is off the
 * widget. Press, move, enter and leave events update both flags and choose Normal, Hot or Pressed
 * through SetState, which repaints only on a change. A click fires only on a release inside the
 * widget that follows a press.
 */
#include "app/controls/image_button.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTextOption>

namespace koralt::app {

ImageButton::ImageButton(QWidget* parent) : QWidget(parent) {
  resize(110, 25);
  setMouseTracking(true);
  setFocusPolicy(Qt::NoFocus);
}

void ImageButton::SetCaption(const QString& caption) {
  caption_ = caption;
  update();
}

void ImageButton::SetImages(std::shared_ptr<const TImageList> images) {
  images_ = std::move(images);
  // The widget takes the size of the first picture, so every button sharing one list gets the same
  // size.
  if (images_ && images_->Count() > 0) resize(images_->Size());
  update();
}

void ImageButton::SetGlyph(QImage glyph) {
  glyph_ = std::move(glyph);
  update();
}

int ImageButton::ShownImageIndex() const {
  if (!images_ || images_->Count() == 0) return -1;
  // Lists of buttons that are never disabled hold only three pictures; a
  // disabled one of those shows its normal picture.
  if (!isEnabled()) return images_->Count() > 3 ? 3 : 0;
  // state_ indexes the list directly; a list shorter than the state falls back to its last
  // picture. Example: a list of one picture in state Pressed (2) gives min(2, 0) = 0.
  return std::min(static_cast<int>(state_), images_->Count() - 1);
}

void ImageButton::SetState(VisualState state) {
  if (state_ == state) return;
  state_ = state;
  update();
}

void ImageButton::paintEvent(QPaintEvent*) {
  QPainter dc(this);
  const int index = ShownImageIndex();
  if (index >= 0) {
    dc.drawImage(QPoint(0, 0), images_->Images[static_cast<std::size_t>(index)]);
  } else {
    dc.fillRect(rect(), palette().button());
  }
  // sunk means pressed and still over the button; the glyph then moves from x 7 to 8 and down 1,
  // and the caption moves one pixel right and down.
  const bool sunk = held_ && !outside_;
  QRect text_rect = rect();
  if (!glyph_.isNull()) {
    text_rect.setLeft(text_rect.left() + glyph_.width() + 2);
    const int x = sunk ? 8 : 7;
    const int y = (height() - glyph_.height()) / 2 + (sunk ? 1 : 0);
    dc.drawImage(QPoint(x, y), glyph_);
  }
  if (sunk) text_rect.translate(1, 1);
  if (!caption_.isEmpty()) {
    QTextOption option(Qt::AlignCenter);
    option.setTextDirection(Qt::RightToLeft);
    option.setWrapMode(QTextOption::NoWrap);
    dc.setFont(font());
    dc.setPen(palette().color(QPalette::WindowText));
    dc.drawText(QRectF(text_rect), caption_, option);
  }
}

void ImageButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  held_ = true;
  outside_ = false;
  SetState(Pressed);
}

void ImageButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const bool was_held = held_;
  const bool inside = rect().contains(event->position().toPoint());
  held_ = false;
  outside_ = !inside;
  SetState(inside ? Hot : Normal);
  // was_held keeps a release whose press started outside the button from counting as a click.
  if (was_held && inside && isEnabled() && OnClick) OnClick();
}

void ImageButton::mouseMoveEvent(QMouseEvent* event) {
  // While the button is held the mouse is captured, so leaving and
  // re-entering is seen here rather than as enter and leave events.
  const bool inside = rect().contains(event->position().toPoint());
  if (inside && outside_) {
    outside_ = false;
    SetState(held_ ? Pressed : Hot);
  } else if (!inside && !outside_) {
    outside_ = true;
    SetState(Normal);
  }
}

void ImageButton::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  held_ = true;
  outside_ = false;
  SetState(Pressed);
  // held_ is set here as well, so the release that ends a double click also calls OnClick.
  if (OnDblClick) OnDblClick();
}

void ImageButton::enterEvent(QEnterEvent*) {
  outside_ = false;
  SetState(held_ ? Pressed : Hot);
}

void ImageButton::leaveEvent(QEvent*) {
  outside_ = true;
  SetState(Normal);
}

void ImageButton::changeEvent(QEvent* event) {
  // ShownImageIndex depends on isEnabled, so a change of enabled state needs a repaint.
  if (event->type() == QEvent::EnabledChange) update();
  QWidget::changeEvent(event);
}

}  // namespace koralt::app
