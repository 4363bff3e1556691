#pragma once

// Stand-ins for desktop settings the viewer adjusts while it runs. Qt has no
// system-wide switches for these, so the window talks to this small layer.

namespace koralt::app {

// Font smoothing as a process-wide switch. Qt always draws the window's text
// antialiased; the switch records what the window asked for, so that it can
// restore the setting it found when it closes.
bool SystemFontSmoothing();
// `store` tells whether the change would also be written to the user's
// profile (only the restore at shutdown does that).
void SetSystemFontSmoothing(bool on, bool store);
bool SystemFontSmoothingStored();

// Switching the input language to Persian is left to the desktop: Qt cannot
// select a keyboard layout, so this does nothing.
void ActivatePersianKeyboardLayout();

}  // namespace koralt::app
