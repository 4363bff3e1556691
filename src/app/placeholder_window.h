#pragma once

#include <QWidget>

namespace koralt::app {

// Stand-in for the viewer window until the real one lands: a plain window of
// the viewer's size so that the run command already starts something.
class PlaceholderWindow : public QWidget {
public:
  PlaceholderWindow();
};

}  // namespace koralt::app
