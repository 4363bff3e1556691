/*
 * Shows a fixed 792 by 632 window titled Quatrains, with one centred label and no other behaviour.
 */
#include "app/placeholder_window.h"

#include <QLabel>
#include <QVBoxLayout>

namespace koralt::app {

PlaceholderWindow::PlaceholderWindow() {
  setFixedSize(792, 632);
  setWindowTitle("Quatrains");
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel("The quatrain viewer is being built.", this);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
}

}  // namespace koralt::app
