#pragma once

// The dialog that asks for table passwords: a masked edit and the buttons
// "&Add", "&Remove", "Re&move all", "&OK" and "Cancel". It edits the
// password list of the session that asked; OK adds the edit's text and
// closes. Installed as the sessions' prompt by InstallPasswordDialog.

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace koralt {
class TKORALTSession;
}

namespace koralt::app {

class TKORALTPasswordDialog : public QDialog {
public:
  explicit TKORALTPasswordDialog(TKORALTSession& session, QWidget* parent = nullptr);

  QLineEdit* Edit = nullptr;
  QPushButton* AddButton = nullptr;
  QPushButton* RemoveButton = nullptr;
  QPushButton* RemoveAllButton = nullptr;
  QPushButton* OKButton = nullptr;
  QPushButton* CancelButton = nullptr;

  void AddClick();
  void RemoveClick();
  void RemoveAllClick();
  void OKClick();

private:
  void EditChanged();

  TKORALTSession& session_;
  bool added_ = false;
};

// Makes the dialog the prompt of every session without OnPassword.
void InstallPasswordDialog();

}  // namespace koralt::app
