/*
 * Turns shaped UTF-16 text into a QString and measures or draws it right to left with Qt, swapping
 * Arabic yeh forms for Farsi yeh forms when the font has both. Each TextWidth overload ends in the
 * QFontMetrics one. DrawRtlText measures with the painter's own font, so the widened box matches
 * what is drawn.
 */
#include "app/text/text_output.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

namespace koralt::app {

QString ToQString(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

QString DrawnText(const QFontMetrics& metrics, const std::u16string& text) {
  constexpr char16_t kArabicYehIsolated = 0xFEF1;
  constexpr char16_t kArabicYehFinal = 0xFEF2;
  constexpr char16_t kFarsiYehIsolated = 0xFBFC;
  constexpr char16_t kFarsiYehFinal = 0xFBFD;
  QString drawn = ToQString(text);
  const bool has_yeh = text.find(kArabicYehIsolated) != std::u16string::npos ||
                       text.find(kArabicYehFinal) != std::u16string::npos;
  // The forms are swapped only when both Farsi forms exist in the font, so a line never mixes the
  // two yeh shapes. Measuring and drawing go through the same swap.
  if (has_yeh && metrics.inFontUcs4(kFarsiYehIsolated) && metrics.inFontUcs4(kFarsiYehFinal)) {
    drawn.replace(QChar(kArabicYehIsolated), QChar(kFarsiYehIsolated));
    drawn.replace(QChar(kArabicYehFinal), QChar(kFarsiYehFinal));
  }
  return drawn;
}

int TextWidth(const QFont& font, const std::u16string& text) {
  return TextWidth(QFontMetrics(font), text);
}

int TextWidth(const QFontMetrics& metrics, const std::u16string& text) {
  // Empty text measures 0 without building a string or consulting the font.
  if (text.empty()) return 0;
  QTextOption option;
  option.setTextDirection(Qt::RightToLeft);
  return metrics.horizontalAdvance(DrawnText(metrics, text), option);
}

int TextWidth(const QPainter& dc, const std::u16string& text) { return TextWidth(dc.font(), text); }

void DrawRtlText(QPainter& dc, const QRect& box, const std::u16string& text, const QColor& color,
                 Qt::Alignment alignment) {
  if (text.empty()) return;
  // AlignAbsolute: "left" means the left edge even with right-to-left text.
  QTextOption option(alignment | Qt::AlignAbsolute);
  option.setTextDirection(Qt::RightToLeft);
  option.setWrapMode(QTextOption::NoWrap);
  dc.save();
  dc.setPen(color);
  dc.setBackgroundMode(Qt::TransparentMode);
  // No clipping: like the system's text output, a line wider than its box
  // overflows to the right instead of being cut.
  QRectF rect(box);
  // Only left or unset horizontal alignment gets the widened rect. With a box 100 wide and text
  // 120 wide, the rect becomes 121 wide from the box's left edge.
  if (!(alignment & Qt::AlignHorizontal_Mask) || (alignment & Qt::AlignLeft)) {
    rect.setWidth(std::max(rect.width(), static_cast<qreal>(TextWidth(dc, text)) + 1));
  }
  dc.drawText(rect, DrawnText(QFontMetrics(dc.font()), text), option);
  dc.restore();
}

QColor ColorFromBGR(unsigned value) {
  // Red is the low byte, so 0x00336699 gives red 0x99, green 0x66 and blue 0x33; bits above 24 are
  // ignored.
  return QColor(static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                static_cast<int>((value >> 16) & 0xFF));
}

}  // namespace koralt::app
