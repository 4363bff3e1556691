#pragma once

// The application object: runs the window's message loop and, like a desktop
// application's default handler, shows any failure that escapes an event
// handler in a message box and carries on.

#include <QApplication>
#include <functional>
#include <string>

namespace koralt::app {

class TKORALTApplication : public QApplication {
public:
  TKORALTApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;

  // Shows `message` the way escaped failures are shown.
  static void ShowException(const std::string& message);

  // Replaces the message box (tests record the messages instead).
  static std::function<void(const std::string&)> ExceptionHandler;
};

// Runs `action`, showing a failure through the default handler instead of
// letting it propagate; for code that runs outside an event (start-up).
void RunGuarded(const std::function<void()>& action);

// Maps the viewer's font names "h_nazanin" and "h_nazanin2" to the installed
// Persian fonts.
void InstallFontSubstitutes();

}  // namespace koralt::app
