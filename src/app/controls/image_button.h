#pragma once

// A button drawn from an image list (0 normal, 1 hot, 2 pressed, 3 disabled)
// with an optional glyph and a caption drawn right to left on top.

#include <QImage>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

namespace koralt::app {

// Pictures of equal size shared by the buttons of one size.
struct TImageList {
  std::vector<QImage> Images{};
  QSize Size() const { return Images.empty() ? QSize() : Images.front().size(); }
  int Count() const { return static_cast<int>(Images.size()); }
};

class ImageButton : public QWidget {
public:
  enum VisualState { Normal = 0, Hot = 1, Pressed = 2 };

  explicit ImageButton(QWidget* parent = nullptr);

  const QString& Caption() const { return caption_; }
  void SetCaption(const QString& caption);
  void SetImages(std::shared_ptr<const TImageList> images);
  const std::shared_ptr<const TImageList>& Images() const { return images_; }
  void SetGlyph(QImage glyph);

  VisualState State() const { return state_; }
  bool Held() const { return held_; }
  // The image-list index the button draws now; -1 without images.
  int ShownImageIndex() const;

  std::function<void()> OnClick;
  std::function<void()> OnDblClick;

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  void SetState(VisualState state);

  QString caption_;
  QImage glyph_;
  std::shared_ptr<const TImageList> images_;
  VisualState state_ = Normal;
  bool held_ = false;
  bool outside_ = true;
};

}  // namespace koralt::app
