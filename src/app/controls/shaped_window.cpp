/*
 * Turns the picture into a window mask. OpaqueRuns scans each row for runs of pixels that differ
 * from the top-left key colour, RegionOf joins those one-pixel-high rectangles into a region, and
 * Apply sets it on the top-level window, made frameless, while the control is active. Whether the
 * window had a frame is recorded only on the first activation, so deactivating gives that frame
 * back. While active, left presses start a system move of the window.
 */
#include "app/controls/shaped_window.h"

#include <QMouseEvent>
#include <QWindow>

namespace koralt::app {

ShapedWindow::ShapedWindow(QWidget* parent) : TImage(parent) {}

std::vector<QRect> ShapedWindow::OpaqueRuns(const QImage& picture, QPoint origin) {
  std::vector<QRect> runs;
  if (picture.isNull()) return runs;
  const QImage image = picture.convertToFormat(QImage::Format_RGB32);
  // The RGB32 conversion fixes the four-byte pixel layout that the row pointer reads. Alpha is
  // masked off both here and per pixel, so only RGB decides what is transparent.
  const QRgb key = image.pixel(0, 0) & 0xFFFFFF;
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    int start = -1;
    for (int x = 0; x < image.width(); ++x) {
      const bool transparent = (row[x] & 0xFFFFFF) == key;
      if (!transparent && start < 0) {
        start = x;
      } else if (transparent && start >= 0) {
        // Example: the row key, A, A, key opens a run at x=1 and closes it at x=3, giving width 3
        // - 1 = 2.
        runs.emplace_back(origin.x() + start, origin.y() + y, x - start, 1);
        start = -1;
      }
    }
    if (start >= 0) runs.emplace_back(origin.x() + start, origin.y() + y, image.width() - start, 1);
  }
  return runs;
}

QRegion ShapedWindow::RegionOf(const QImage& picture, QPoint origin) {
  const std::vector<QRect> runs = OpaqueRuns(picture, origin);
  QRegion region;
  if (!runs.empty()) region.setRects(runs.data(), static_cast<int>(runs.size()));
  return region;
}

void ShapedWindow::mousePressEvent(QMouseEvent* event) {
  if (!active_ || event->button() != Qt::LeftButton) return TImage::mousePressEvent(event);
  const QPoint at = event->position().toPoint();
  const bool on_caption = CaptionColor.isValid() && Picture().valid(at) &&
                          QColor(Picture().pixel(at)).rgb() == CaptionColor.rgb();
  if (AlwaysMove || on_caption) {
    if (QWindow* handle = window()->windowHandle()) handle->startSystemMove();
  }
}

void ShapedWindow::SetActive(bool active) {
  active_ = active;
  Apply();
}

void ShapedWindow::Apply() {
  QWidget* form = window();
  // Nothing happens while the control is itself the top-level window.
  if (form == nullptr || form == this) return;
  if (active_ && !Picture().isNull()) {
    if (!frame_remembered_) {
      had_frame_ = !(form->windowFlags() & Qt::FramelessWindowHint);
      frame_remembered_ = true;
    }
    if (had_frame_) form->setWindowFlag(Qt::FramelessWindowHint, true);
    form->setMask(RegionOf(Picture(), mapTo(form, QPoint(0, 0))));
  } else {
    form->clearMask();
    if (frame_remembered_ && had_frame_) form->setWindowFlag(Qt::FramelessWindowHint, false);
  }
}

}  // namespace koralt::app
