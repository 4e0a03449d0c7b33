// The calls of application control into the notification-area icon, which is not built yet:
// each is one small seam that says what is missing and does nothing else.
#include "app/app_ui.h"

namespace app {

void appUI::refreshTray(bool force) {
  // Missing: the tray icon's badge, tool tip and menu (and its route check when forced).
  (void)force;
}

void appUI::installTray() {
  // Missing: the notification-area icon (without it, a window started hidden is opened only
  // by starting the program again).
}

void appUI::disposeTray() {
  // Missing: removing the notification-area icon.
}

}  // namespace app
