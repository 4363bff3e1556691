#pragma once

// A custom-drawn track bar that paints a background picture behind itself,
// so that it sits on the window skin without a box of its own.

#include <QColor>
#include <QWidget>
#include <functional>

namespace koralt::app {

class TImage;

enum class TSliderOrientation { Horizontal, Vertical };
enum class TSliderTickStyle { None, Auto, Manual };
enum class TSliderTickMarks { BottomRight, TopLeft, Both };
enum class TSliderColorScheme { Custom, Green, Silver };

struct TSliderColors {
  QColor BackColor{};
  QColor TickColor{};
  QColor DisabledTickColor{};
  QColor SlideBorderColor{};
  QColor SlideFaceColor{};
  QColor SlideGradColor{};
  QColor DisabledSlideBorderColor{};
  QColor DisabledSlideFaceColor{};
  QColor DisabledSlideGradColor{};
  QColor DisabledThumbBorderColor{};
  QColor DisabledThumbFaceColor{};
  QColor DisabledThumbGradColor{};
  QColor ThumbBorderColor{};
  QColor ThumbFaceColor{};
  QColor ThumbGradColor{};
  QColor OverThumbBorderColor{};
  QColor OverThumbFaceColor{};
  QColor OverThumbGradColor{};
  QColor DownThumbBorderColor{};
  QColor DownThumbFaceColor{};
  QColor DownThumbGradColor{};
};

// The predefined colour sets; Custom gives the green set as a start.
TSliderColors SliderSchemeColors(TSliderColorScheme scheme);

class Slider : public QWidget {
public:
  enum ThumbState { ThumbHot = 1, ThumbDragged = 2, ThumbNormal = 3 };

  explicit Slider(QWidget* parent = nullptr);

  int Position() const { return position_; }
  // Clamps into Min..Max, repaints, and fires OnChange every time, also when
  // the value stays the same.
  void SetPosition(int value);
  int Min() const { return min_; }
  int Max() const { return max_; }
  // Clamp Position into the new range without firing OnChange. Max must stay
  // above Min; a range that would collapse is widened by one.
  void SetMin(int value);
  void SetMax(int value);
  int Frequency() const { return frequency_; }
  void SetFrequency(int value);

  TSliderOrientation Orientation() const { return orientation_; }
  void SetOrientation(TSliderOrientation value);
  TSliderTickStyle TickStyle() const { return tick_style_; }
  void SetTickStyle(TSliderTickStyle value);
  TSliderTickMarks TickMarks() const { return tick_marks_; }
  void SetTickMarks(TSliderTickMarks value);
  bool SmoothCorners() const { return smooth_corners_; }
  void SetSmoothCorners(bool value);

  const TSliderColors& Colors() const { return colors_; }
  // Setting single colours switches the scheme to Custom.
  void SetColors(const TSliderColors& colors);
  void SetColor(QColor TSliderColors::*member, const QColor& value);
  TSliderColorScheme ColorScheme() const { return scheme_; }
  void SetColorScheme(TSliderColorScheme scheme);

  // The picture painted behind the slider, taken at the slider's own left
  // and top.
  void SetBackGroundImageControl(const TImage* image);

  std::function<void()> OnChange;

  // Geometry, exposed for tests and for painting.
  int TrackLength() const;
  int ThumbOffset() const { return thumb_offset_; }
  QRect ThumbRect() const;
  QRect SlideRect() const;
  ThumbState ThumbStateNow() const { return thumb_state_; }

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  int OffsetOf(int position) const;
  int PositionOf(int offset) const;
  void UpdateOffset();
  void SetThumbState(ThumbState state);

  int position_ = 0;
  int min_ = 0;
  int max_ = 10;
  int frequency_ = 1;
  TSliderOrientation orientation_ = TSliderOrientation::Horizontal;
  TSliderTickStyle tick_style_ = TSliderTickStyle::Auto;
  TSliderTickMarks tick_marks_ = TSliderTickMarks::BottomRight;
  bool smooth_corners_ = false;
  TSliderColorScheme scheme_ = TSliderColorScheme::Green;
  TSliderColors colors_;
  const TImage* background_ = nullptr;
  ThumbState thumb_state_ = ThumbNormal;
  int thumb_offset_ = 0;
};

}  // namespace koralt::app
