#include "app/application.h"

#include <QFont>
#include <QMessageBox>
#include <exception>

#include "platform/codepage.h"

namespace koralt::app {

std::function<void(const std::string&)> TKORALTApplication::ExceptionHandler;

TKORALTApplication::TKORALTApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TKORALTApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    ShowException(error.what());
  } catch (...) {
    ShowException("Unknown failure");
  }
  return false;
}

void TKORALTApplication::ShowException(const std::string& message) {
  if (ExceptionHandler) {
    ExceptionHandler(message);
    return;
  }
  // Engine messages are cp1256 text (table and field names may be Persian).
  QMessageBox::critical(nullptr, QApplication::applicationName(),
                        QString::fromStdU16String(platform::Cp1256ToUtf16(message)));
}

void RunGuarded(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    TKORALTApplication::ShowException(error.what());
  }
}

void InstallFontSubstitutes() {
  // Nazli (fonts-farsiweb) carries the Arabic presentation forms that the
  // shaped text is made of; characters it lacks fall back to other fonts.
  QFont::insertSubstitutions("h_nazanin", {"Nazli", "DejaVu Sans"});
  QFont::insertSubstitutions("h_nazanin2", {"Nazli", "DejaVu Sans"});
}

}  // namespace koralt::app
