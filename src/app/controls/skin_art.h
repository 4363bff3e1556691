#pragma once

// The window's pictures, drawn procedurally: the skin with its cut-away key
// colour, the about picture, the background under the result grid, and the
// button image lists with their glyphs.

#include <QColor>
#include <QImage>
#include <memory>

#include "app/controls/image_button.h"

namespace koralt::app {

inline constexpr QRgb kSkinKeyColor = 0xFFFC0204;  // red 252, green 2, blue 4

QImage MakeSkinPicture();       // 792 x 632
QImage MakeAboutPicture();      // 510 x 386
QImage MakeGridPicture();       // 457 x 305

// Caption buttons of the right strip: 3 images of 78 x 38.
std::shared_ptr<TImageList> MakeStripButtonImages();
// Search-screen buttons: 3 images of 78 x 30.
std::shared_ptr<TImageList> MakeSearchButtonImages();
// Window buttons (close, minimise): 3 images of 23 x 22.
std::shared_ptr<TImageList> MakeWindowButtonImages();
// Arrow buttons: 4 images of 29 x 27 (the fourth disabled).
std::shared_ptr<TImageList> MakeArrowButtonImages();

enum class TGlyph { Close, Minimize, First, Prior, Next, Last };
QImage MakeGlyph(TGlyph glyph);

}  // namespace koralt::app
