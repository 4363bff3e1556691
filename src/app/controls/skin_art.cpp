/*
 * Paints at run time, with QPainter, the window skin, the about picture, the grid background, the
 * button plates and the small glyphs. All of them use one green and gold palette and a few shared
 * ornaments: a star lattice, a rosette, an illuminated frame, corner pieces and a shadowed title.
 * MakeSkinPicture finishes by writing kSkinKeyColor into every pixel outside InsideOutline and
 * nudging any painted pixel that equals it. Because pixel (0,0) lies outside the rounded corner,
 * the top-left colour that ShapedWindow takes as its key is exactly kSkinKeyColor. Button lists
 * hold one plate per state index, in the order ImageButton reads them.
 */
#include "app/controls/skin_art.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextOption>
#include <cmath>
#include <numbers>

namespace koralt::app {
namespace {

// The window colour 0x1D6D3D and its companions.
const QColor kWindowGreen(61, 109, 29);
const QColor kDeepGreen(24, 58, 20);
const QColor kDarkGreen(49, 87, 23);
const QColor kPaleGreen(179, 225, 147);
const QColor kGold(214, 182, 96);
const QColor kPaleGold(240, 222, 160);

// Angles are in radians from the +x axis; because Qt's y axis points down, growing angles turn
// clockwise on screen.
QPointF Polar(QPointF centre, double radius, double angle) {
  return centre + QPointF(radius * std::cos(angle), radius * std::sin(angle));
}

// An n-pointed star outline around `centre`.
QPolygonF Star(QPointF centre, double outer, double inner, int points, double turn = 0) {
  QPolygonF polygon;
  // Vertices alternate between the outer and inner radius, 2*points of them, pi/points apart. The
  // -pi/2 term puts the first outer point straight up before `turn` is added. Example: points 8
  // gives 16 vertices 22.5 degrees apart.
  for (int i = 0; i < points * 2; ++i) {
    const double angle = turn - std::numbers::pi / 2 + i * std::numbers::pi / points;
    polygon << Polar(centre, (i % 2 == 0) ? outer : inner, angle);
  }
  return polygon;
}

// A lattice of eight-pointed stars, the common ground of tiled ornament.
void DrawStarLattice(QPainter& dc, const QRectF& area, double step, const QColor& color) {
  dc.save();
  dc.setClipRect(area);
  dc.setPen(QPen(color, 1));
  dc.setBrush(Qt::NoBrush);
  // The grid starts one step before the area and ends one step after it, so stars cut by the edges
  // are still drawn; the clip rect trims them.
  for (double y = area.top() - step; y < area.bottom() + step; y += step) {
    for (double x = area.left() - step; x < area.right() + step; x += step) {
      const QPointF c(x + step / 2, y + step / 2);
      dc.drawPolygon(Star(c, step * 0.42, step * 0.30, 8, std::numbers::pi / 8));
      // Each connector runs from 0.42 to 0.58 step along +x or +y. That spans the gap between this
      // star's outer radius and the outer radius of the neighbour one step away, since step - 0.42
      // step = 0.58 step.
      dc.drawLine(c + QPointF(step * 0.42, 0), c + QPointF(step * 0.58, 0));
      dc.drawLine(c + QPointF(0, step * 0.42), c + QPointF(0, step * 0.58));
    }
  }
  dc.restore();
}

// A rosette (shamseh) of layered stars and rings.
void DrawRosette(QPainter& dc, QPointF c, double r, int points) {
  dc.save();
  // The glow reaches 1.2 r and fades to clear, so it spills past the star's outer points.
  QRadialGradient glow(c, r * 1.2);
  glow.setColorAt(0, QColor(kPaleGold.red(), kPaleGold.green(), kPaleGold.blue(), 90));
  glow.setColorAt(1, QColor(0, 0, 0, 0));
  dc.setPen(Qt::NoPen);
  dc.setBrush(glow);
  dc.drawEllipse(c, r * 1.2, r * 1.2);
  dc.setBrush(kDeepGreen);
  dc.setPen(QPen(kGold, 2));
  dc.drawPolygon(Star(c, r, r * 0.78, points));
  dc.setBrush(kDarkGreen);
  dc.drawEllipse(c, r * 0.7, r * 0.7);
  dc.setPen(QPen(kPaleGold, 1.2));
  dc.setBrush(Qt::NoBrush);
  // The inner star is turned by pi/points, half a point spacing, so its points fall between the
  // points of the outer star.
  dc.drawPolygon(Star(c, r * 0.66, r * 0.42, points, std::numbers::pi / points));
  for (int i = 0; i < points; ++i) {
    const double a = i * 2 * std::numbers::pi / points;
    QPainterPath petal;
    petal.moveTo(c);
    // Each petal is two quadratic curves, from the centre out to 0.55 r along angle a and back,
    // bowed 0.25 radian to either side.
    petal.quadTo(Polar(c, r * 0.35, a - 0.25), Polar(c, r * 0.55, a));
    petal.quadTo(Polar(c, r * 0.35, a + 0.25), c);
    dc.setBrush(QColor(kGold.red(), kGold.green(), kGold.blue(), 150));
    dc.setPen(Qt::NoPen);
    dc.drawPath(petal);
  }
  dc.setBrush(kGold);
  dc.drawEllipse(c, r * 0.09, r * 0.09);
  dc.restore();
}

// Double gold rule with a chain of small lozenges between, the border of an
// illuminated page.
void DrawIlluminatedFrame(QPainter& dc, const QRectF& outer, double band) {
  dc.save();
  dc.setBrush(Qt::NoBrush);
  dc.setPen(QPen(kGold, 1.6));
  dc.drawRoundedRect(outer, 10, 10);
  // band is the gap between the two rules. The lozenges sit on its midline (mid from the outer
  // rule) with half-diagonals of 0.55 mid.
  const QRectF inner = outer.adjusted(band, band, -band, -band);
  dc.drawRoundedRect(inner, 6, 6);
  dc.setPen(Qt::NoPen);
  dc.setBrush(QColor(kGold.red(), kGold.green(), kGold.blue(), 170));
  const double mid = band / 2;
  auto lozenge = [&](QPointF p) {
    QPolygonF d;
    d << p + QPointF(0, -mid * 0.55) << p + QPointF(mid * 0.55, 0) << p + QPointF(0, mid * 0.55)
      << p + QPointF(-mid * 0.55, 0);
    dc.drawPolygon(d);
  };
  const double step = band * 1.6;
  // Lozenges start 1.5 bands in and stop a band before the far edge, spaced 1.6 bands apart.
  // Example: band 12 on the page running x 16..687 gives x = 34, 53.2, and so on while x < 675.
  for (double x = outer.left() + band * 1.5; x < outer.right() - band; x += step) {
    lozenge(QPointF(x, outer.top() + mid));
    lozenge(QPointF(x, outer.bottom() - mid));
  }
  for (double y = outer.top() + band * 1.5; y < outer.bottom() - band; y += step) {
    lozenge(QPointF(outer.left() + mid, y));
    lozenge(QPointF(outer.right() - mid, y));
  }
  dc.restore();
}

// Quarter-circle corner pieces (tashir) for a panel.
void DrawCornerPieces(QPainter& dc, const QRectF& r, double size) {
  dc.save();
  dc.setPen(QPen(kGold, 1.2));
  dc.setBrush(QColor(kDeepGreen.red(), kDeepGreen.green(), kDeepGreen.blue(), 200));
  const QPointF corners[] = {r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight()};
  for (const QPointF& c : corners) {
    // Each piece is centred on a corner of r, so a quarter of it falls inside r and the rest over
    // what surrounds it.
    dc.drawEllipse(c, size, size);
    dc.drawPolygon(Star(c, size * 0.8, size * 0.45, 8));
  }
  dc.restore();
}

void DrawTitle(QPainter& dc, const QRectF& box, const QString& text, int pixel_size,
               const QString& family, const QColor& color) {
  QFont font(family);
  font.setPixelSize(pixel_size);
  font.setBold(true);
  dc.save();
  dc.setFont(font);
  QTextOption option(Qt::AlignCenter);
  option.setTextDirection(Qt::RightToLeft);
  // The text is drawn twice: first a translucent black copy 1.5 px down and right as a shadow,
  // then the real colour on top.
  dc.setPen(QColor(0, 0, 0, 110));
  dc.drawText(box.translated(1.5, 1.5), text, option);
  dc.setPen(color);
  dc.drawText(box, text, option);
  dc.restore();
}

// The window outline: a rounded rectangle with a bay cut into the top edge
// on each side of the title cartouche.
bool InsideOutline(int x, int y) {
  // x and y are skin pixel coordinates. The image is 792 x 632, so columns run 0..791 and only
  // column 791 lies past kRight; kBottom is the last row.
  constexpr int kRight = 790;  // the last column stays key colour
  constexpr int kBottom = 631;
  constexpr int kRadius = 26;
  if (x < 0 || x > kRight || y < 0 || y > kBottom) return false;
  auto outside_corner = [](int px, int py, int cx, int cy) {
    const double dx = px - cx, dy = py - cy;
    return dx * dx + dy * dy > kRadius * kRadius;
  };
  // Each corner test checks for a point outside a circle of kRadius centred kRadius in from both
  // edges. Example: (0,0) is about 36.8 from (26,26), which is over 26, so it is cut.
  if (x < kRadius && y < kRadius && outside_corner(x, y, kRadius, kRadius)) return false;
  if (x > kRight - kRadius && y < kRadius && outside_corner(x, y, kRight - kRadius, kRadius)) return false;
  if (x < kRadius && y > kBottom - kRadius && outside_corner(x, y, kRadius, kBottom - kRadius)) return false;
  if (x > kRight - kRadius && y > kBottom - kRadius &&
      outside_corner(x, y, kRight - kRadius, kBottom - kRadius)) {
    return false;
  }
  // Shallow arches along the top edge between the corners and the cartouche.
  auto in_arch = [&](int from, int to) {
    if (x <= from || x >= to) return false;
    // t runs from 0 to 1 across the bay, and depth peaks at 7 in the middle; pixels above depth
    // are cut. Example: for the bay 104..214, x=159 gives t=0.5 and depth 7, so rows 0..6 are cut.
    const double t = static_cast<double>(x - from) / (to - from);
    const double depth = 7 * std::sin(t * std::numbers::pi);
    return y < depth;
  };
  // The bays cover x 104..214 and 490..560, left and right of the cartouche at x 226..482.
  if (in_arch(104, 214) || in_arch(490, 560)) return false;
  return true;
}

QImage NewImage(int w, int h, const QColor& fill) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(fill);
  return image;
}

}  // namespace

QImage MakeSkinPicture() {
  // The ground below covers only columns 0..790 (width 791), so column 791 keeps this key colour
  // even before the outline pass.
  QImage skin = NewImage(792, 632, QColor::fromRgb(kSkinKeyColor));
  {
    // The painter lives in this block so that it ends before scanLine writes into the same image.
    QPainter dc(&skin);
    dc.setRenderHint(QPainter::Antialiasing);
    // Ground: the window colour, darkening towards the edges.
    QRadialGradient ground(QPointF(360, 320), 520);
    ground.setColorAt(0, kWindowGreen.lighter(108));
    ground.setColorAt(1, kWindowGreen.darker(135));
    dc.fillRect(QRect(0, 0, 791, 632), ground);
    DrawStarLattice(dc, QRectF(0, 0, 791, 632), 44, QColor(255, 255, 255, 14));

    // Outer border band.
    dc.setPen(QPen(kDeepGreen, 10));
    dc.setBrush(Qt::NoBrush);
    dc.drawRoundedRect(QRectF(5, 5, 780, 621), 22, 22);
    dc.setPen(QPen(kGold, 1.5));
    dc.drawRoundedRect(QRectF(2.5, 2.5, 785, 626), 24, 24);
    dc.drawRoundedRect(QRectF(10.5, 10.5, 769, 610), 17, 17);

    // Top band: the title cartouche behind the number boxes and arrows.
    QPainterPath cartouche;
    cartouche.addRoundedRect(QRectF(226, 13, 256, 78), 30, 30);
    QLinearGradient band(0, 13, 0, 91);
    band.setColorAt(0, kDeepGreen.lighter(130));
    band.setColorAt(1, kDeepGreen);
    dc.setPen(QPen(kGold, 1.6));
    dc.setBrush(band);
    dc.drawPath(cartouche);
    dc.setBrush(Qt::NoBrush);
    dc.setPen(QPen(QColor(kGold.red(), kGold.green(), kGold.blue(), 120), 1));
    dc.drawRoundedRect(QRectF(231, 18, 246, 68), 25, 25);
    // Pill behind the window buttons.
    dc.setPen(QPen(kGold, 1.2));
    dc.setBrush(kDeepGreen);
    dc.drawRoundedRect(QRectF(29, 8, 61, 30), 15, 15);
    // Small rosettes flanking the cartouche, and the title on the right.
    DrawRosette(dc, QPointF(190, 52), 19, 8);
    DrawRosette(dc, QPointF(516, 52), 19, 8);
    // The title box fills the top band right of the right bay and rosette, up to x 770.
    DrawTitle(dc, QRectF(540, 14, 230, 70), QString::fromUtf8("رباعیات"), 44, "Titr", kPaleGold);

    // Page panel.
    const QRectF page(16, 97, 671, 470);
    QRadialGradient paper(page.center(), 420);
    paper.setColorAt(0, QColor(58, 104, 40));
    paper.setColorAt(1, QColor(34, 72, 26));
    dc.setPen(Qt::NoPen);
    dc.setBrush(paper);
    dc.drawRoundedRect(page, 10, 10);
    DrawStarLattice(dc, page.adjusted(18, 18, -18, -18), 56, QColor(240, 222, 160, 12));
    DrawIlluminatedFrame(dc, page, 12);
    DrawCornerPieces(dc, page.adjusted(12, 12, -12, -12), 14);

    // Right strip: the panel of the screen buttons.
    const QRectF strip(697, 88, 88, 482);
    QLinearGradient strip_fill(strip.left(), 0, strip.right(), 0);
    strip_fill.setColorAt(0, kDeepGreen);
    strip_fill.setColorAt(0.5, kDeepGreen.lighter(125));
    strip_fill.setColorAt(1, kDeepGreen);
    dc.setBrush(strip_fill);
    dc.setPen(QPen(kGold, 1.5));
    dc.drawRoundedRect(strip, 8, 8);
    for (int i = 0; i < 5; ++i) {
      // Five rosettes run down the strip's centre line at y 248, 296, 344, 392 and 440.
      DrawRosette(dc, QPointF(strip.center().x(), 248 + i * 48), 15, 8);
    }

    // Bottom band: a rule with a central medallion.
    dc.setPen(QPen(kGold, 1.4));
    dc.drawLine(QPointF(40, 598), QPointF(330, 598));
    dc.drawLine(QPointF(410, 598), QPointF(750, 598));
    dc.setPen(QPen(QColor(kGold.red(), kGold.green(), kGold.blue(), 110), 1));
    dc.drawLine(QPointF(40, 603), QPointF(330, 603));
    dc.drawLine(QPointF(410, 603), QPointF(750, 603));
    // The medallion sits at x 370, the middle of the 80-px gap between the two rules (330..410).
    DrawRosette(dc, QPointF(370, 600), 22, 12);
  }
  // Cut the outline with the key colour, pixel-exact so that no blended
  // edge colour can be mistaken for part of the window.
  for (int y = 0; y < skin.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(skin.scanLine(y));
    for (int x = 0; x < skin.width(); ++x) {
      // Outside the outline every pixel becomes the key, overwriting antialiased edges. Inside, a
      // painted pixel that equals the key in RGB gets the lowest bit of its blue channel flipped,
      // so the mask keeps it opaque.
      if (!InsideOutline(x, y)) {
        row[x] = kSkinKeyColor;
      } else if ((row[x] & 0xFFFFFF) == (kSkinKeyColor & 0xFFFFFF)) {
        row[x] ^= 1;  // keep painted pixels distinct from the key
      }
    }
  }
  return skin;
}

QImage MakeAboutPicture() {
  // The about and grid pictures get no key-colour pass, so they stay plain rectangles.
  QImage about = NewImage(510, 386, kDeepGreen);
  QPainter dc(&about);
  dc.setRenderHint(QPainter::Antialiasing);
  QRadialGradient ground(QPointF(255, 170), 330);
  ground.setColorAt(0, QColor(66, 112, 44));
  ground.setColorAt(1, QColor(26, 60, 22));
  dc.fillRect(about.rect(), ground);
  DrawStarLattice(dc, QRectF(about.rect()), 40, QColor(240, 222, 160, 18));
  DrawIlluminatedFrame(dc, QRectF(6, 6, 498, 374), 14);
  DrawCornerPieces(dc, QRectF(20, 20, 470, 346), 16);
  DrawRosette(dc, QPointF(255, 128), 74, 16);
  DrawTitle(dc, QRectF(40, 212, 430, 60), QString::fromUtf8("نمایشگر رباعیات"), 40, "Titr",
            kPaleGold);
  DrawTitle(dc, QRectF(40, 268, 430, 40),
            QString::fromUtf8("چهار مصراع، یک جهان؛ برگی از دفتر شعر پارسی"), 22, "Nazli",
            QColor(235, 245, 225));
  DrawTitle(dc, QRectF(40, 310, 430, 34), QString::fromUtf8("نگارش ۰٫۱"), 18, "Nazli",
            kPaleGreen);
  return about;
}

QImage MakeGridPicture() {
  QImage grid = NewImage(457, 305, kDeepGreen);
  QPainter dc(&grid);
  dc.setRenderHint(QPainter::Antialiasing);
  QLinearGradient ground(0, 0, 0, 305);
  ground.setColorAt(0, QColor(44, 86, 32));
  ground.setColorAt(1, QColor(28, 62, 22));
  dc.fillRect(grid.rect(), ground);
  DrawStarLattice(dc, QRectF(grid.rect()), 38, QColor(240, 222, 160, 16));
  // Faint bands under alternate rows of the grid (rows of 26 starting 6 down).
  for (int row = 1; row < 11; row += 2) {
    // Grid rows are 26 px tall starting at y=6. The odd rows 1, 3, 5, 7 and 9 get a light band;
    // row 1, for example, covers y 32..57.
    dc.fillRect(QRect(4, 6 + row * 26, 448, 26), QColor(255, 255, 255, 10));
  }
  // Row 0, y 6..31, is darkened as the header.
  dc.fillRect(QRect(4, 6, 448, 26), QColor(0, 0, 0, 60));  // header row
  dc.setPen(QPen(kGold, 1.4));
  dc.setBrush(Qt::NoBrush);
  dc.drawRoundedRect(QRectF(1, 1, 455, 303), 6, 6);
  return grid;
}

namespace {

// A raised, gilded plate; state 0 normal, 1 hot, 2 pressed, 3 disabled.
QImage ButtonPlate(QSize size, int state, double radius) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter dc(&image);
  dc.setRenderHint(QPainter::Antialiasing);
  // The rect is inset by 0.75 px so that the 1.4-px rim is drawn inside the image instead of being
  // cut at its edges.
  const QRectF r = QRectF(QPointF(0, 0), QSizeF(size)).adjusted(0.75, 0.75, -0.75, -0.75);
  QColor top = kWindowGreen.lighter(135);
  QColor bottom = kDeepGreen;
  QColor rim = kGold;
  // Pressed swaps the gradient, dark on top, so the plate looks sunk. State 3 uses greys, and any
  // other value keeps the normal colours.
  switch (state) {
    case 1:
      top = kWindowGreen.lighter(165);
      bottom = kDarkGreen;
      rim = kPaleGold;
      break;
    case 2:
      top = kDeepGreen;
      bottom = kWindowGreen.lighter(120);
      rim = kPaleGold;
      break;
    case 3:
      top = QColor(110, 128, 104);
      bottom = QColor(70, 84, 66);
      rim = QColor(140, 150, 130);
      break;
    default:
      break;
  }
  QLinearGradient fill(0, 0, 0, size.height());
  fill.setColorAt(0, top);
  fill.setColorAt(1, bottom);
  dc.setPen(QPen(rim, 1.4));
  dc.setBrush(fill);
  dc.drawRoundedRect(r, radius, radius);
  // The inner highlight is fainter when pressed, and its corner radius is held at 1 or more for
  // small radii.
  dc.setPen(QPen(QColor(255, 255, 255, state == 2 ? 25 : 60), 1));
  dc.setBrush(Qt::NoBrush);
  dc.drawRoundedRect(r.adjusted(2, 2, -2, -2), std::max(radius - 2, 1.0), std::max(radius - 2, 1.0));
  return image;
}

std::shared_ptr<TImageList> Plates(QSize size, int count, double radius) {
  auto list = std::make_shared<TImageList>();
  // There is one plate per state index from 0 to count-1. A count of 3 leaves out the disabled
  // plate, and ImageButton then shows plate 0 when disabled.
  for (int state = 0; state < count; ++state) list->Images.push_back(ButtonPlate(size, state, radius));
  return list;
}

}  // namespace

std::shared_ptr<TImageList> MakeStripButtonImages() { return Plates(QSize(78, 38), 3, 12); }
std::shared_ptr<TImageList> MakeSearchButtonImages() { return Plates(QSize(78, 30), 3, 10); }
std::shared_ptr<TImageList> MakeWindowButtonImages() { return Plates(QSize(23, 22), 3, 10.5); }
// Only the arrow buttons get four plates, so only they have their own disabled picture.
std::shared_ptr<TImageList> MakeArrowButtonImages() { return Plates(QSize(29, 27), 4, 7); }

QImage MakeGlyph(TGlyph glyph) {
  // Close and Minimize are drawn in 9 x 9; the arrows are drawn in 15 x 11.
  const bool small = glyph == TGlyph::Close || glyph == TGlyph::Minimize;
  QImage image(small ? QSize(9, 9) : QSize(15, 11), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter dc(&image);
  dc.setRenderHint(QPainter::Antialiasing);
  const QColor ink(246, 238, 205);
  dc.setPen(QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap));
  dc.setBrush(ink);
  // Fills a 6-px-wide triangle starting at x0, with its point at y 5.5 (the middle of the 11-px
  // image), pointing left or right. It switches the pen off for the rest of the glyph, and only
  // fillRect calls follow it.
  auto triangle = [&](double x0, bool left) {
    QPolygonF t;
    if (left) {
      t << QPointF(x0, 5.5) << QPointF(x0 + 6, 1) << QPointF(x0 + 6, 10);
    } else {
      t << QPointF(x0 + 6, 5.5) << QPointF(x0, 1) << QPointF(x0, 10);
    }
    dc.setPen(Qt::NoPen);
    dc.drawPolygon(t);
  };
  switch (glyph) {
    case TGlyph::Close:
      dc.drawLine(QPointF(1.5, 1.5), QPointF(7.5, 7.5));
      dc.drawLine(QPointF(7.5, 1.5), QPointF(1.5, 7.5));
      break;
    case TGlyph::Minimize:
      dc.drawLine(QPointF(1.5, 6.5), QPointF(7.5, 6.5));
      break;
    case TGlyph::First:
      // First draws a bar at x 1..3, then left-pointing triangles at 3.5 and 8.5. Last mirrors
      // this with triangles at 0.5 and 5.5 and a bar at x 12..14.
      dc.fillRect(QRectF(1, 1, 2, 9), ink);
      triangle(3.5, true);
      triangle(8.5, true);
      break;
    case TGlyph::Prior:
      triangle(4.5, true);
      break;
    case TGlyph::Next:
      triangle(4.5, false);
      break;
    case TGlyph::Last:
      triangle(0.5, false);
      triangle(5.5, false);
      dc.fillRect(QRectF(12, 1, 2, 9), ink);
      break;
  }
  return image;
}

}  // namespace koralt::app
