#pragma once

// A plain picture control: draws its picture at its top-left corner, cut to
// its own size, and reports left-button presses (the window uses them to be
// dragged by any background point).

#include <QImage>
#include <QWidget>
#include <functional>

namespace koralt::app {

class TImage : public QWidget {
public:
  explicit TImage(QWidget* parent = nullptr);

  const QImage& Picture() const { return picture_; }
  QImage& Picture() { return picture_; }
  void SetPicture(QImage picture);

  std::function<void(QMouseEvent*)> OnMouseDown;

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

private:
  QImage picture_;
};

}  // namespace koralt::app
