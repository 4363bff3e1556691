/*
 * Draws and drives a custom track bar whose value lives in position_ within min_..max_, while
 * thumb_offset_ holds the matching pixel offset of the thumb along the track. OffsetOf and
 * PositionOf convert between the two over TrackLength, the widget's length minus the thumb's.
 * Setters and mouse drags change the position, refresh the offset through UpdateOffset and
 * repaint. The mouse handlers keep thumb_state_, which picks the thumb colours. paintEvent draws
 * into an offscreen image and copies it to the widget in one step.
 */
#include "app/controls/slider.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "app/controls/image_widget.h"

namespace koralt::app {
namespace {

constexpr int kVerticalThumbLength = 30;
constexpr int kVerticalThumbAcross = 12;
constexpr int kHorizontalThumbLength = 10;

// std::nearbyint follows the default rounding mode, so halves go to the even neighbour: 22.5 gives
// 22 and 7.5 gives 8.
int RoundHalfEven(double value) { return static_cast<int>(std::nearbyint(value)); }

}  // namespace

// Only Silver has its own set; Green and Custom both get the green set. All schemes share the
// disabled colours.
TSliderColors SliderSchemeColors(TSliderColorScheme scheme) {
  TSliderColors c;
  if (scheme == TSliderColorScheme::Silver) {
    c.BackColor = QColor(240, 240, 240);
    c.TickColor = QColor(96, 96, 96);
    c.SlideBorderColor = QColor(128, 128, 128);
    c.SlideFaceColor = QColor(224, 224, 224);
    c.SlideGradColor = QColor(160, 160, 160);
    c.ThumbBorderColor = QColor(96, 96, 96);
    c.ThumbFaceColor = QColor(250, 250, 250);
    c.ThumbGradColor = QColor(190, 190, 190);
    c.OverThumbBorderColor = QColor(64, 64, 64);
    c.OverThumbFaceColor = QColor(255, 255, 255);
    c.OverThumbGradColor = QColor(210, 210, 210);
    c.DownThumbBorderColor = QColor(64, 64, 64);
    c.DownThumbFaceColor = QColor(190, 190, 190);
    c.DownThumbGradColor = QColor(250, 250, 250);
  } else {
    c.BackColor = QColor(0x3D, 0x6D, 0x1D);
    c.TickColor = QColor(0x31, 0x57, 0x17);
    c.SlideBorderColor = QColor(0xB3, 0xE1, 0x93);
    c.SlideFaceColor = QColor(0xB3, 0xE1, 0x93);
    c.SlideGradColor = QColor(0x31, 0x57, 0x17);
    c.ThumbBorderColor = QColor(0xB3, 0xE1, 0x93);
    c.ThumbFaceColor = QColor(0xB3, 0xE1, 0x93);
    c.ThumbGradColor = QColor(0x31, 0x57, 0x17);
    c.OverThumbBorderColor = QColor(0xB3, 0xE1, 0x93);
    c.OverThumbFaceColor = QColor(0x31, 0x57, 0x17);
    c.OverThumbGradColor = QColor(0xB3, 0xE1, 0x93);
    c.DownThumbBorderColor = QColor(0xB3, 0xE1, 0x93);
    c.DownThumbFaceColor = QColor(0xB3, 0xE1, 0x93);
    c.DownThumbGradColor = QColor(0x31, 0x57, 0x17);
  }
  c.DisabledTickColor = QColor(0xC0, 0xC0, 0xC0);
  c.DisabledSlideBorderColor = QColor(0xBE, 0xBE, 0xBE);
  c.DisabledSlideFaceColor = QColor(0xD8, 0xD8, 0xD8);
  c.DisabledSlideGradColor = QColor(0xE8, 0xE8, 0xE8);
  c.DisabledThumbBorderColor = QColor(0xB5, 0xB5, 0xB5);
  c.DisabledThumbFaceColor = QColor(0xEA, 0xEA, 0xEA);
  c.DisabledThumbGradColor = QColor(0xCF, 0xCF, 0xCF);
  return c;
}

// scheme_ is declared before colors_, so it already holds Green when colors_ is built from it.
// Mouse tracking lets moves without a held button reach mouseMoveEvent for the hot state.
Slider::Slider(QWidget* parent) : QWidget(parent), colors_(SliderSchemeColors(scheme_)) {
  resize(100, 28);
  setMouseTracking(true);
  UpdateOffset();
}

void Slider::SetPosition(int value) {
  position_ = std::clamp(value, min_, max_);
  UpdateOffset();
  update();
  if (OnChange) OnChange();
}

void Slider::SetMin(int value) {
  min_ = value;
  // Keeps max_ - min_ at least 1 so OffsetOf never divides by zero; SetMin(10) with a max of 10
  // moves the max to 11.
  if (max_ <= min_) max_ = min_ + 1;
  position_ = std::clamp(position_, min_, max_);
  UpdateOffset();
  update();
}

void Slider::SetMax(int value) {
  max_ = value;
  // SetMax(0) with a min of 0 moves the min to -1.
  if (max_ <= min_) min_ = max_ - 1;
  position_ = std::clamp(position_, min_, max_);
  UpdateOffset();
  update();
}

void Slider::SetFrequency(int value) {
  // A step of at least 1 keeps the tick loop in paintEvent moving forward.
  frequency_ = std::max(value, 1);
  update();
}

void Slider::SetOrientation(TSliderOrientation value) {
  orientation_ = value;
  UpdateOffset();
  update();
}

void Slider::SetTickStyle(TSliderTickStyle value) {
  tick_style_ = value;
  update();
}

void Slider::SetTickMarks(TSliderTickMarks value) {
  tick_marks_ = value;
  update();
}

void Slider::SetSmoothCorners(bool value) {
  smooth_corners_ = value;
  update();
}

void Slider::SetColors(const TSliderColors& colors) {
  colors_ = colors;
  scheme_ = TSliderColorScheme::Custom;
  update();
}

void Slider::SetColor(QColor TSliderColors::*member, const QColor& value) {
  colors_.*member = value;
  scheme_ = TSliderColorScheme::Custom;
  update();
}

void Slider::SetColorScheme(TSliderColorScheme scheme) {
  scheme_ = scheme;
  // Choosing Custom keeps whatever colours are already set.
  if (scheme != TSliderColorScheme::Custom) colors_ = SliderSchemeColors(scheme);
  update();
}

// Only the pointer is kept and it is read on every paint, so the image must stay alive while the
// slider can paint.
void Slider::SetBackGroundImageControl(const TImage* image) {
  background_ = image;
  update();
}

// A horizontal slider 100 wide has a track of 90, so a thumb 10 wide at offset 90 still fits.
int Slider::TrackLength() const {
  return orientation_ == TSliderOrientation::Vertical ? height() - kVerticalThumbLength
                                                      : width() - kHorizontalThumbLength;
}

int Slider::OffsetOf(int position) const {
  // With a track of 75 and a range of 0..10, position 1 gives 7.5, which rounds to 8, and position
  // 3 gives 22.5, which rounds to 22.
  return RoundHalfEven(static_cast<double>(TrackLength()) / (max_ - min_) * (position - min_));
}

int Slider::PositionOf(int offset) const {
  const int track = TrackLength();
  // A widget shorter than the thumb has no track; returning the minimum avoids dividing by zero.
  if (track <= 0) return min_;
  return min_ + RoundHalfEven(static_cast<double>(max_ - min_) * offset / track);
}

void Slider::UpdateOffset() { thumb_offset_ = OffsetOf(position_); }

QRect Slider::SlideRect() const {
  if (orientation_ == TSliderOrientation::Vertical) {
    // At a width of 28 the inset is 11, so the slide spans x 11..14.
    const int inset = width() / 3 + 2;
    return QRect(QPoint(inset, 0), QPoint(width() - inset - 2 - 1, height() - 1));
  }
  // At a height of 28 the inset is 10, so the slide spans y 10..17.
  const int inset = height() / 3 + 1;
  return QRect(QPoint(0, inset), QPoint(width() - 1, height() - inset - 1));
}

QRect Slider::ThumbRect() const {
  if (orientation_ == TSliderOrientation::Vertical) {
    // Centred on the slide so that the thumb sits over it evenly.
    const QRect slide = SlideRect();
    // For a slide at x 11..14, the centre is 12 and the thumb spans x 7..18.
    const int left = slide.center().x() - kVerticalThumbAcross / 2 + 1;
    return QRect(left, thumb_offset_, kVerticalThumbAcross, kVerticalThumbLength);
  }
  return QRect(thumb_offset_, 4, kHorizontalThumbLength, height() - 8);
}

void Slider::SetThumbState(ThumbState state) {
  // mouseMoveEvent calls this on every move, so an unchanged state triggers no repaint.
  if (thumb_state_ == state) return;
  thumb_state_ = state;
  update();
}

void Slider::paintEvent(QPaintEvent*) {
  // Snap the thumb to the position its offset stands for.
  thumb_offset_ = OffsetOf(PositionOf(thumb_offset_));

  QImage canvas(size(), QImage::Format_RGB32);
  QPainter dc(&canvas);
  dc.fillRect(canvas.rect(), colors_.BackColor);
  if (background_ != nullptr && !background_->Picture().isNull()) {
    // The source rect is the slider's position in its parent, so the part of the picture that lies
    // under the slider is what shows.
    dc.drawImage(QPoint(0, 0), background_->Picture(), QRect(pos(), size()));
  }
  const bool enabled = isEnabled();
  const bool vertical = orientation_ == TSliderOrientation::Vertical;

  auto draw_bar = [&](const QRect& r, const QColor& border, const QColor& face,
                      const QColor& grad) {
    // The gradient runs across the bar: left to right when vertical, top to bottom when
    // horizontal.
    QLinearGradient gradient = vertical ? QLinearGradient(r.left(), 0, r.right(), 0)
                                        : QLinearGradient(0, r.top(), 0, r.bottom());
    gradient.setColorAt(0, face);
    gradient.setColorAt(1, grad);
    dc.fillRect(r, gradient);
    dc.setPen(border);
    dc.setBrush(Qt::NoBrush);
    // Shrinking by one keeps the one-pixel outline inside r.
    dc.drawRect(r.adjusted(0, 0, -1, -1));
    if (smooth_corners_) {
      // Corner pixels are set to the back colour, not to the background picture.
      dc.setPen(colors_.BackColor);
      dc.drawPoint(r.topLeft());
      dc.drawPoint(r.topRight());
      dc.drawPoint(r.bottomLeft());
      dc.drawPoint(r.bottomRight());
    }
  };

  if (tick_style_ != TSliderTickStyle::None) {
    dc.setPen(enabled ? colors_.TickColor : colors_.DisabledTickColor);
    // Auto and Manual draw alike. With a range of 0..10 and a frequency of 3, ticks fall at 0, 3,
    // 6 and 9, and 10 gets none.
    for (int p = min_; p <= max_; p += frequency_) {
      // Half a thumb length is added so the tick lines up with the middle of a thumb standing at
      // that position.
      const int at = OffsetOf(p) + (vertical ? kVerticalThumbLength : kHorizontalThumbLength) / 2;
      if (vertical) {
        // TopLeft skips the right or bottom tick, BottomRight skips the left or top one, and Both
        // draws the two.
        if (tick_marks_ != TSliderTickMarks::TopLeft) dc.drawLine(width() - 4, at, width() - 1, at);
        if (tick_marks_ != TSliderTickMarks::BottomRight) dc.drawLine(0, at, 3, at);
      } else {
        if (tick_marks_ != TSliderTickMarks::TopLeft) dc.drawLine(at, height() - 4, at, height() - 1);
        if (tick_marks_ != TSliderTickMarks::BottomRight) dc.drawLine(at, 0, at, 3);
      }
    }
  }

  // Only an enabled slider shows the hot or dragged colours; a disabled one ignores thumb_state_.
  if (enabled) {
    draw_bar(SlideRect(), colors_.SlideBorderColor, colors_.SlideFaceColor, colors_.SlideGradColor);
    switch (thumb_state_) {
      case ThumbHot:
        draw_bar(ThumbRect(), colors_.OverThumbBorderColor, colors_.OverThumbFaceColor,
                 colors_.OverThumbGradColor);
        break;
      case ThumbDragged:
        draw_bar(ThumbRect(), colors_.DownThumbBorderColor, colors_.DownThumbFaceColor,
                 colors_.DownThumbGradColor);
        break;
      case ThumbNormal:
        draw_bar(ThumbRect(), colors_.ThumbBorderColor, colors_.ThumbFaceColor,
                 colors_.ThumbGradColor);
        break;
    }
  } else {
    draw_bar(SlideRect(), colors_.DisabledSlideBorderColor, colors_.DisabledSlideFaceColor,
             colors_.DisabledSlideGradColor);
    draw_bar(ThumbRect(), colors_.DisabledThumbBorderColor, colors_.DisabledThumbFaceColor,
             colors_.DisabledThumbGradColor);
  }
  dc.end();
  QPainter(this).drawImage(QPoint(0, 0), canvas);
}

void Slider::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !isEnabled()) return;
  // A press off the thumb does nothing; clicking the slide does not page.
  if (ThumbRect().contains(event->position().toPoint())) SetThumbState(ThumbDragged);
}

void Slider::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  if (thumb_state_ == ThumbDragged) {
    const int wanted = orientation_ == TSliderOrientation::Vertical
                           ? at.y() - 5
                           : at.x() - kHorizontalThumbLength / 2;
    // The upper bound is held at zero or more so the clamp keeps a valid range on a widget shorter
    // than the thumb.
    const int offset = std::clamp(wanted, 0, std::max(TrackLength(), 0));
    // OnChange fires on every move while dragging, even when the position does not change.
    position_ = std::clamp(PositionOf(offset), min_, max_);
    UpdateOffset();
    if (OnChange) OnChange();
    update();
    return;
  }
  // Without a drag, hovering only switches the thumb between hot and normal.
  SetThumbState(ThumbRect().contains(at) ? ThumbHot : ThumbNormal);
}

void Slider::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  if (thumb_state_ == ThumbDragged) {
    // On release the thumb turns hot when the pointer is still over it.
    SetThumbState(ThumbRect().contains(event->position().toPoint()) ? ThumbHot : ThumbNormal);
  }
}

void Slider::leaveEvent(QEvent*) {
  // While dragging, Qt keeps sending moves after the pointer leaves, so the dragged state stays.
  if (thumb_state_ != ThumbDragged) SetThumbState(ThumbNormal);
}

// The track length depends on the size, so the offset is worked out again for the same position.
void Slider::resizeEvent(QResizeEvent*) { UpdateOffset(); }

}  // namespace koralt::app
