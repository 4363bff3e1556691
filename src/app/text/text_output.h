#pragma once

// Measuring and drawing of shaped (presentation-form) text with Qt. Both go
// through the same QFont so that widths measured for layout match what is
// drawn.

#include <QColor>
#include <QFont>
#include <QRect>
#include <string>

class QFontMetrics;
class QPainter;

namespace koralt::app {

// The horizontal extent of the whole string in `font`; 0 for an empty one.
int TextWidth(const QFont& font, const std::u16string& text);
// The same, on the font currently set on a painter.
int TextWidth(const QPainter& dc, const std::u16string& text);
// The same with metrics made once, for code that measures many strings.
int TextWidth(const QFontMetrics& metrics, const std::u16string& text);

QString ToQString(const std::u16string& text);

// The text as it is measured and drawn in the font of `metrics`. Shaping
// gives yeh its Arabic final and isolated forms (U+FEF2, U+FEF1), which the
// fonts draw with two dots below; Persian writes them without. Where the font
// has the Farsi yeh forms (U+FBFD, U+FBFC) they take their place.
QString DrawnText(const QFontMetrics& metrics, const std::u16string& text);

// Draws `text` with right-to-left reading order in `box` with a transparent
// background. `alignment` is a combination of Qt::Alignment flags; without a
// horizontal flag the text starts at the box's left edge.
void DrawRtlText(QPainter& dc, const QRect& box, const std::u16string& text, const QColor& color,
                 Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignTop);

// A Delphi-style colour value 0x00BBGGRR as a QColor.
QColor ColorFromBGR(unsigned value);

}  // namespace koralt::app
