/*
 * A modal dialog whose buttons act on the session's password list at once, so passwords added or
 * removed stay changed even if the dialog is then cancelled. OK also adds any text still in the
 * edit and accepts, while Cancel only rejects. InstallPasswordDialog sets the session-wide prompt
 * to a function that runs the dialog and reports whether it was accepted.
 */
#include "app/password_dialog.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "dataset/koralt_engine.h"
#include "platform/codepage.h"

namespace koralt::app {

TKORALTPasswordDialog::TKORALTPasswordDialog(TKORALTSession& session, QWidget* parent)
    : QDialog(parent), session_(session) {
  setWindowTitle("Enter password");
  setModal(true);
  Edit = new QLineEdit(this);
  Edit->setEchoMode(QLineEdit::Password);
  AddButton = new QPushButton("&Add", this);
  RemoveButton = new QPushButton("&Remove", this);
  RemoveAllButton = new QPushButton("Re&move all", this);
  OKButton = new QPushButton("&OK", this);
  CancelButton = new QPushButton("Cancel", this);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Edit);
  auto* list_buttons = new QHBoxLayout();
  list_buttons->addWidget(AddButton);
  list_buttons->addWidget(RemoveButton);
  list_buttons->addWidget(RemoveAllButton);
  layout->addLayout(list_buttons);
  auto* close_buttons = new QHBoxLayout();
  close_buttons->addStretch();
  close_buttons->addWidget(OKButton);
  close_buttons->addWidget(CancelButton);
  layout->addLayout(close_buttons);
  OKButton->setDefault(true);
  connect(Edit, &QLineEdit::textChanged, this, [this] { EditChanged(); });
  connect(AddButton, &QPushButton::clicked, this, [this] { AddClick(); });
  connect(RemoveButton, &QPushButton::clicked, this, [this] { RemoveClick(); });
  connect(RemoveAllButton, &QPushButton::clicked, this, [this] { RemoveAllClick(); });
  connect(OKButton, &QPushButton::clicked, this, [this] { OKClick(); });
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
  // Sets the buttons for the empty edit, so Add, Remove and OK start disabled.
  EditChanged();
}

void TKORALTPasswordDialog::EditChanged() {
  const bool text = !Edit->text().isEmpty();
  AddButton->setEnabled(text);
  RemoveButton->setEnabled(text);
  // Once a password was added in this dialog, OK stays usable with an empty edit, so the user can
  // close after adding.
  OKButton->setEnabled(text || added_);
}

void TKORALTPasswordDialog::AddClick() {
  session_.AddPassword(platform::Utf16ToCp1256Lossy(Edit->text().toStdU16String()));
  added_ = true;
  // clear() emits textChanged, and added_ is set before it so that this update already enables OK.
  Edit->clear();
  EditChanged();
}

void TKORALTPasswordDialog::RemoveClick() {
  session_.RemovePassword(platform::Utf16ToCp1256Lossy(Edit->text().toStdU16String()));
  // No explicit EditChanged is needed here, because clearing the non-empty text emits textChanged,
  // which disables Add and Remove.
  Edit->clear();
}

void TKORALTPasswordDialog::RemoveAllClick() { session_.RemoveAllPasswords(); }

void TKORALTPasswordDialog::OKClick() {
  // With an empty edit, which is only possible after an Add, OK just accepts.
  if (!Edit->text().isEmpty()) session_.AddPassword(platform::Utf16ToCp1256Lossy(Edit->text().toStdU16String()));
  accept();
}

void InstallPasswordDialog() {
  TKORALTSession::PasswordPrompt = [](TKORALTSession& session) {
    TKORALTPasswordDialog dialog(session);
    return dialog.exec() == QDialog::Accepted;
  };
}

}  // namespace koralt::app
