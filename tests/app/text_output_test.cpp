#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QTextOption>
#include <functional>

#include "app/text/persian_shaping.h"
#include "app/text/text_output.h"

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

// Persian yeh at the end of a word, and alone, has no dots: the Farsi yeh
// forms of the font are drawn, and measured, in place of the Arabic ones that
// shaping gives.
TEST(DrawRtlText, FinalAndIsolatedYehAreDrawnWithoutDots) {
  const QFont font = PageFont();
  const std::u16string shaped = ShapePersian("\xE3\xED \xED");  // "mi" and a lone yeh
  ASSERT_EQ(shaped, std::u16string(u"\uFEE3\uFEF2 \uFEF1"));  // shaping itself is unchanged
  const QString farsi = QString::fromStdU16String(u"\uFEE3\uFBFD \uFBFC");
  const QString arabic = ToQString(shaped);
  ASSERT_TRUE(QFontMetrics(font).inFontUcs4(0xFBFC));

  auto draw = [&](const std::function<void(QPainter&, const QRect&)>& paint) {
    QImage image(200, 60, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter dc(&image);
    dc.setFont(font);
    paint(dc, QRect(10, 0, 180, 60));
    return image;
  };
  auto plain = [&](const QString& text) {
    return draw([&](QPainter& dc, const QRect& box) {
      QTextOption option(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter);
      option.setTextDirection(Qt::RightToLeft);
      option.setWrapMode(QTextOption::NoWrap);
      dc.setPen(Qt::white);
      dc.drawText(QRectF(box), text, option);
    });
  };
  const QImage drawn = draw([&](QPainter& dc, const QRect& box) {
    DrawRtlText(dc, box, shaped, Qt::white, Qt::AlignRight | Qt::AlignVCenter);
  });
  ASSERT_FALSE(plain(farsi) == plain(arabic)) << "the font draws both forms alike";
  EXPECT_TRUE(drawn == plain(farsi));
  QTextOption rtl;
  rtl.setTextDirection(Qt::RightToLeft);
  EXPECT_EQ(TextWidth(font, shaped), QFontMetrics(font).horizontalAdvance(farsi, rtl));
}

}  // namespace
}  // namespace koralt::app
