// Placeholders until the configuration page lands: each does nothing.
#include "app/app_ui.h"

namespace app {

void appUI::loadConfigurations(const std::string&) {}
void appUI::renderConfigurations() {}
void appUI::refreshProfileControls() {}
void appUI::saveSubscription() {}
void appUI::resetProfileEditor() {}
void appUI::editSelectedProfile() {}
void appUI::activateSelectedProfile() {}
void appUI::deleteSelectedProfile() {}
void appUI::refreshCurrentProfile() {}
base::Error appUI::setLocalActiveSubscription(std::string_view) {
  return base::newError("configurations not built yet");
}

}  // namespace app
