/*
 * Holds the font-smoothing switch, which is on at start, and a flag for whether its last change
 * was to be stored. Nothing else is touched.
 */
#include "app/system_shims.h"

namespace koralt::app {
namespace {

bool g_font_smoothing = true;
bool g_font_smoothing_stored = false;

}  // namespace

bool SystemFontSmoothing() { return g_font_smoothing; }

void SetSystemFontSmoothing(bool on, bool store) {
  g_font_smoothing = on;
  g_font_smoothing_stored = store;
}

bool SystemFontSmoothingStored() { return g_font_smoothing_stored; }

void ActivatePersianKeyboardLayout() {}

}  // namespace koralt::app
