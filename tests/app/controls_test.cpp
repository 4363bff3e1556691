/*
 * Tests the custom controls on their own, outside any main window. ImageButton's picture choice
 * and click rules are checked through simulated presses. Slider's clamping, thumb geometry and
 * drag handling are checked on a fixture that counts OnChange calls. ShapedWindow's opaque-run
 * masking is checked on a tiny picture and on the generated skin, and the generated artwork is
 * checked against fixed sizes.
 */
#include <gtest/gtest.h>

#include <QPainter>
#include <memory>

#include "app/controls/image_button.h"
#include "app/controls/shaped_window.h"
#include "app/controls/skin_art.h"
#include "app/controls/slider.h"
#include "test_input.h"

namespace koralt::app {
namespace {

using testing::MoveHeld;
using testing::Press;
using testing::Release;

// Each picture is 29 by 27, and its red channel is 10 times its index, which keeps the pictures
// distinct.
std::shared_ptr<TImageList> Pictures(int count) {
  auto list = std::make_shared<TImageList>();
  for (int i = 0; i < count; ++i) {
    QImage image(29, 27, QImage::Format_RGB32);
    image.fill(QColor(10 * i, 0, 0));
    list->Images.push_back(image);
  }
  return list;
}

// Picture index 3 is the disabled picture, so a list of only three falls back to index 0 when the
// button is disabled.
TEST(ImageButton, TakesTheSizeOfItsImagesAndShowsTheDisabledPicture) {
  ImageButton button;
  button.SetImages(Pictures(4));
  EXPECT_EQ(button.size(), QSize(29, 27));
  EXPECT_EQ(button.ShownImageIndex(), 0);
  button.setEnabled(false);
  EXPECT_EQ(button.ShownImageIndex(), 3);
  button.setEnabled(true);
  EXPECT_EQ(button.ShownImageIndex(), 0);

  ImageButton three;
  three.SetImages(Pictures(3));
  three.setEnabled(false);
  EXPECT_EQ(three.ShownImageIndex(), 0);  // no disabled picture: the normal one
}

// A click needs the press and the release both inside the button. Leaving while held drops the
// button to Normal, and coming back restores Pressed.
TEST(ImageButton, ClickOnlyWhenReleasedInside) {
  ImageButton button;
  button.SetImages(Pictures(4));
  int clicks = 0;
  button.OnClick = [&] { ++clicks; };

  Press(&button, {5, 5});
  EXPECT_EQ(button.State(), ImageButton::Pressed);
  EXPECT_EQ(button.ShownImageIndex(), 2);
  Release(&button, {5, 5});
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(button.State(), ImageButton::Hot);

  Press(&button, {5, 5});
  MoveHeld(&button, {60, 5});  // dragged out while held
  EXPECT_EQ(button.State(), ImageButton::Normal);
  MoveHeld(&button, {6, 6});  // and back in
  EXPECT_EQ(button.State(), ImageButton::Pressed);
  MoveHeld(&button, {60, 5});
  Release(&button, {60, 5});
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(button.State(), ImageButton::Normal);
  EXPECT_EQ(button.ShownImageIndex(), 0);

  // A disabled button ignores a press and a release.
  button.setEnabled(false);
  Press(&button, {5, 5});
  Release(&button, {5, 5});
  EXPECT_EQ(clicks, 1);
}

// A vertical slider 30 wide and 425 high with range 0 to 10; changes counts every OnChange call.
struct SliderFixture : ::testing::Test {
  SliderFixture() {
    slider.SetOrientation(TSliderOrientation::Vertical);
    slider.resize(30, 425);
    slider.SetMin(0);
    slider.SetMax(10);
    slider.OnChange = [this] { ++changes; };
  }
  Slider slider;
  int changes = 0;
};

// Setting the same value twice still fires OnChange twice, and out-of-range values are clamped and
// reported too.
TEST_F(SliderFixture, PositionClampsAndAlwaysReportsAChange) {
  slider.SetPosition(4);
  slider.SetPosition(4);
  EXPECT_EQ(changes, 2);
  slider.SetPosition(25);
  EXPECT_EQ(slider.Position(), 10);
  slider.SetPosition(-3);
  EXPECT_EQ(slider.Position(), 0);
  EXPECT_EQ(changes, 4);
}

// Raising Min above Max still leaves Max greater than Min, and no OnChange fires while the
// position is pulled into range.
TEST_F(SliderFixture, NarrowingTheRangeMovesThePositionSilently) {
  slider.SetPosition(8);
  changes = 0;
  slider.SetMax(6);
  EXPECT_EQ(slider.Position(), 6);
  slider.SetMin(7);
  EXPECT_EQ(slider.Position(), 7);
  EXPECT_GT(slider.Max(), slider.Min());  // never a range that divides by zero
  EXPECT_EQ(changes, 0);
}

// The vertical track is the height minus the width, 425 - 30 = 395. Position 5 of 10 gives 395 * 5
// / 10 = 197.5, which rounds half-to-even to 198.
TEST_F(SliderFixture, ThumbOffsetFollowsThePosition) {
  EXPECT_EQ(slider.TrackLength(), 425 - 30);
  slider.SetPosition(5);
  EXPECT_EQ(slider.ThumbOffset(), 198);  // 197.5 rounded to even
  slider.SetPosition(10);
  EXPECT_EQ(slider.ThumbOffset(), 395);
  slider.SetOrientation(TSliderOrientation::Horizontal);
  // The horizontal case only fixes the result for this size: a track of 100 and a thumb offset of
  // 100 at maximum.
  slider.resize(110, 28);
  slider.SetPosition(10);
  EXPECT_EQ(slider.TrackLength(), 100);
  EXPECT_EQ(slider.ThumbOffset(), 100);
}

TEST_F(SliderFixture, DraggingTheThumbToTheBottomGivesMax) {
  const QPoint thumb = slider.ThumbRect().center();
  Press(&slider, thumb);
  EXPECT_EQ(slider.ThumbStateNow(), Slider::ThumbDragged);
  // Dragging far past the end of the track clamps the position to Max.
  MoveHeld(&slider, {thumb.x(), 2000});
  EXPECT_EQ(slider.Position(), 10);
  EXPECT_GE(changes, 1);
  MoveHeld(&slider, {thumb.x(), 5 + 395 / 2});
  EXPECT_EQ(slider.Position(), 5);
  Release(&slider, {thumb.x(), 300});
  EXPECT_NE(slider.ThumbStateNow(), Slider::ThumbDragged);

  // A press beside the thumb does nothing.
  const int before = slider.Position();
  changes = 0;
  // A press at y 2 misses the thumb, which sits near mid-track after the drag, so the later move
  // changes nothing.
  Press(&slider, {slider.ThumbRect().center().x(), 2});
  MoveHeld(&slider, {slider.ThumbRect().center().x(), 400});
  EXPECT_EQ(slider.Position(), before);
  EXPECT_EQ(changes, 0);
}

TEST_F(SliderFixture, SettingOneColourMakesTheSchemeCustom) {
  slider.SetColorScheme(TSliderColorScheme::Silver);
  // Changing any single colour switches the scheme to Custom.
  slider.SetColor(&TSliderColors::ThumbFaceColor, Qt::red);
  EXPECT_EQ(slider.ColorScheme(), TSliderColorScheme::Custom);
  EXPECT_EQ(slider.Colors().ThumbFaceColor, QColor(Qt::red));
}

TEST(ShapedWindow, OpaqueRunsPerRowClosedAtTheKeyOrTheRowEnd) {
  // K = key colour, G = opaque.   row 0: K G G K G    row 1: G K K K K
  QImage picture(5, 2, QImage::Format_RGB32);
  // The fill colour is the key colour, so every pixel not set to g is cut away.
  picture.fill(QColor(252, 2, 4));
  const QRgb g = qRgb(0, 128, 0);
  picture.setPixel(1, 0, g);
  picture.setPixel(2, 0, g);
  picture.setPixel(4, 0, g);
  picture.setPixel(0, 1, g);
  // Runs are offset by the origin (10, 20). Row 0 gives x 1 to 2 as (11, 20, 2 wide) and x 4
  // closed at the row end as (14, 20). Row 1 gives (10, 21).
  const auto runs = ShapedWindow::OpaqueRuns(picture, QPoint(10, 20));
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], QRect(11, 20, 2, 1));
  EXPECT_EQ(runs[1], QRect(14, 20, 1, 1));
  EXPECT_EQ(runs[2], QRect(10, 21, 1, 1));
}

TEST(ShapedWindow, SkinCutsTheWindowCornersAndRightColumn) {
  const QImage skin = MakeSkinPicture();
  ASSERT_EQ(skin.size(), QSize(792, 632));
  EXPECT_EQ(skin.pixel(0, 0), kSkinKeyColor);
  for (int y = 0; y < skin.height(); ++y) ASSERT_EQ(skin.pixel(791, y), kSkinKeyColor) << y;
  EXPECT_EQ(skin.pixel(789, 631), kSkinKeyColor);  // rounded corner
  EXPECT_NE(skin.pixel(400, 300), kSkinKeyColor);

  QWidget form;
  form.resize(792, 632);
  ShapedWindow shaper(&form);
  shaper.SetPicture(skin);
  shaper.SetActive(true);
  // Turning the shaper on makes the window frameless and masks it by the picture; turning it off
  // clears both.
  EXPECT_TRUE(form.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_FALSE(form.mask().contains(QPoint(0, 0)));
  EXPECT_FALSE(form.mask().contains(QPoint(791, 300)));
  EXPECT_TRUE(form.mask().contains(QPoint(400, 300)));
  shaper.SetActive(false);
  EXPECT_TRUE(form.mask().isEmpty());
  EXPECT_FALSE(form.windowFlags() & Qt::FramelessWindowHint);
}

TEST(Artwork, PicturesHaveTheirFormSizes) {
  EXPECT_EQ(MakeAboutPicture().size(), QSize(510, 386));
  EXPECT_EQ(MakeGridPicture().size(), QSize(457, 305));
  const struct {
    std::shared_ptr<TImageList> list;
    QSize size;
    int count;
  } lists[] = {
      {MakeStripButtonImages(), {78, 38}, 3},
      {MakeSearchButtonImages(), {78, 30}, 3},
      {MakeWindowButtonImages(), {23, 22}, 3},
      {MakeArrowButtonImages(), {29, 27}, 4},
  };
  for (const auto& l : lists) {
    EXPECT_EQ(l.list->Count(), l.count);
    for (const QImage& image : l.list->Images) EXPECT_EQ(image.size(), l.size);
  }
}

}  // namespace
}  // namespace koralt::app
