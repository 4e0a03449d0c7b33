// TEMPORARY until connection.cpp lands: the part of the window refresh this page relies on.
#include "app/app_ui.h"

namespace app {
void appUI::refresh() {
  renderConfigurations();
}
}  // namespace app
