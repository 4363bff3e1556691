/*
 * Drives the password dialog against a real active session. It checks the masked edit, which
 * buttons the edit's text enables, and that Add, OK and Remove All change the session's passwords.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>

#include "app/password_dialog.h"
#include "dataset/koralt_engine.h"

namespace koralt::app {
namespace {

TEST(PasswordDialog, ButtonsFollowTheEditAndChangeTheSessionsPasswords) {
  TKORALTSession session("PasswordDialog");
  session.SetActive(true);
  TKORALTPasswordDialog dialog(session);
  EXPECT_EQ(dialog.windowTitle(), "Enter password");
  EXPECT_EQ(dialog.Edit->echoMode(), QLineEdit::Password);
  // OK stays off until the edit has text or a password has been added.
  EXPECT_FALSE(dialog.OKButton->isEnabled());
  EXPECT_FALSE(dialog.AddButton->isEnabled());
  dialog.Edit->setText("one");
  EXPECT_TRUE(dialog.AddButton->isEnabled());
  dialog.AddClick();
  EXPECT_TRUE(dialog.Edit->text().isEmpty());
  EXPECT_TRUE(dialog.OKButton->isEnabled());  // a password was added
  EXPECT_NE(session.Core().FindPasswordByName("one"), nullptr);
  dialog.Edit->setText("two");
  // OK adds the edit's text as a password and also accepts the dialog.
  dialog.OKClick();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_NE(session.Core().FindPasswordByName("two"), nullptr);
  // Removes every password, including the one added earlier.
  dialog.RemoveAllClick();
  EXPECT_EQ(session.Core().FindPasswordByName("one"), nullptr);
}

}  // namespace
}  // namespace koralt::app
