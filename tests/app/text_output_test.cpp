#include <gtest/gtest.h>

#include <QFont>
#include <QImage>
#include <QPainter>

#include "app/persian_shaping.h"
#include "app/text_output.h"

namespace koralt::app {
namespace {

QFont PageFont() {
  QFont font("h_nazanin");
  font.setPixelSize(33);
  font.setBold(true);
  return font;
}

TEST(TextWidth, EmptyIsZeroAndWidthGrowsWithText) {
  const QFont font = PageFont();
  EXPECT_EQ(TextWidth(font, u""), 0);
  const std::u16string one = ShapePersian("\xC8");
  const std::u16string three = ShapePersian("\xC8\xC8\xC8 \xC8");
  EXPECT_GT(TextWidth(font, one), 0);
  EXPECT_GT(TextWidth(font, three), TextWidth(font, one));
  EXPECT_GT(TextWidth(font, u" "), 0);  // justification divides by it
}

TEST(DrawRtlText, FirstCharacterIsDrawnAtTheRight) {
  // An alef followed by spaces: read right to left, the alef stands at the
  // right end of the text and the spaces extend to its left.
  const std::u16string text = ShapePersian("\xC7          ");
  QImage image(400, 60, QImage::Format_RGB32);
  image.fill(Qt::black);
  QPainter dc(&image);
  dc.setFont(PageFont());
  const int width = TextWidth(dc, text);
  ASSERT_GT(width, 20);
  DrawRtlText(dc, QRect(10, 0, width, 60), text, Qt::white);
  dc.end();
  int leftmost_ink = image.width();
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qGray(image.pixel(x, y)) > 128) leftmost_ink = std::min(leftmost_ink, x);
    }
  }
  ASSERT_LT(leftmost_ink, image.width());
  EXPECT_GT(leftmost_ink, 10 + width / 2);
}

}  // namespace
}  // namespace koralt::app
