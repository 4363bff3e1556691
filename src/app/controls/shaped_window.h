#pragma once

// A picture control that gives its window the outline of its picture: every
// pixel of the picture's key colour (the colour of its top-left pixel) is cut
// out of the window.

#include <QRegion>
#include <vector>

#include "app/controls/image_widget.h"

namespace koralt::app {

class ShapedWindow : public TImage {
public:
  explicit ShapedWindow(QWidget* parent = nullptr);

  bool Active() const { return active_; }
  // True shapes the owning window (frameless, masked); false gives it back
  // its rectangle and its remembered frame.
  void SetActive(bool active);

  // The opaque runs of `picture`, one rectangle of height 1 per run, moved by
  // `origin`; row order, left to right within a row. A run still open at the
  // end of a row is closed there.
  static std::vector<QRect> OpaqueRuns(const QImage& picture, QPoint origin);
  static QRegion RegionOf(const QImage& picture, QPoint origin);

  // A press on the visible control moves the window when the pixel under the
  // mouse has CaptionColor, or always when AlwaysMove is set.
  bool AlwaysMove = true;
  QColor CaptionColor;

protected:
  void mousePressEvent(QMouseEvent* event) override;

private:
  void Apply();

  bool active_ = false;
  bool frame_remembered_ = false;
  bool had_frame_ = true;
};

}  // namespace koralt::app
