/*
 * Builds Qt mouse and key events and hands each one straight to a single widget through
 * QCoreApplication::sendEvent, so it is handled before the call returns, without the event queue.
 * SendMouse carries the three mouse helpers, which differ only in event type and in which buttons
 * are reported as changed or held.
 */
#pragma once

// Synthetic mouse and key input delivered straight to a widget.

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

namespace koralt::app::testing {

inline void SendMouse(QWidget* w, QEvent::Type type, QPoint at,
                      Qt::MouseButton button = Qt::LeftButton,
                      Qt::MouseButtons held = Qt::LeftButton) {
  // The global position is mapped from the widget-local point, so handlers that read either
  // coordinate see the same spot.
  QMouseEvent event(type, QPointF(at), w->mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &event);
}

inline void Press(QWidget* w, QPoint at) { SendMouse(w, QEvent::MouseButtonPress, at); }
inline void Release(QWidget* w, QPoint at) {
  // A release names the left button as the one that changed, but reports no button still held.
  SendMouse(w, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
}
inline void MoveHeld(QWidget* w, QPoint at) {
  SendMouse(w, QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton);
}

// Returns whether the event was consumed on its way.
inline bool SendKey(QWidget* w, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                    const QString& text = {}) {
  QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
  return QCoreApplication::sendEvent(w, &event);
}

}  // namespace koralt::app::testing
