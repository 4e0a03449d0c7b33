// The colours a backend paints the application's look with. The application fills one value
// and hands it to Backend::applyTheme; the backend keeps no colours of its own.
#pragma once

#include "ui/toolkit/values.h"

namespace ui {

struct Palette {
  // The window's colours.
  Color text;
  Color muted;
  Color accent;
  Color sidebar;
  Color background;
  Color surface;
  Color control;
  Color outline;
  Color heading;
  Color good;
  Color warn;
  // The states the painters show besides them.
  Color selectedFill;  // a selected button; the current table row
  Color primaryFill;   // a "primary" button; a switch's track when on
  Color primaryHover;  // a "primary" button under the mouse
  Color hoverFill;     // other buttons, switch cards and drop-down lists under the mouse
  Color pressedFill;   // a button while pressed
  Color disabledFill;  // a disabled button
  Color disabledText;  // a disabled button's text
  Color oddRow;        // odd table rows
  Color badgeRing;     // the dark ring around a status badge on an icon
  bool operator==(const Palette&) const = default;
};

}  // namespace ui
