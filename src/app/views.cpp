// The calls of application control into the views of the dashboard, the lines and the activity
// list (the tray's are in tray.cpp). Each is one small seam; where a view does not exist yet the seam says
// what is missing and does nothing else.
#include <utility>

#include "app/app_ui.h"

namespace app {

void appUI::setStatus(std::string_view text) {
  if (status == nullptr || status->text() == text) return;
  status->setText(std::string(text));
  // Missing: the activity row of the logs page (and its re-render while unlocked).
}

void appUI::showGroups(std::vector<engine::ProxySelector> list) {
  // `routePanel`'s visibility in refresh depends on these.
  groups = std::move(list);
  // Missing: the group box, the lines table and the dashboard's group table.
}

void appUI::refreshRoutingControls() {
  // Missing: the mode buttons and the system-proxy and TUN check boxes from `routing`.
}

void appUI::observeDashboardEngine() {
  // Missing: binding the dashboard monitor to the live core.
}

void appUI::clearDashboardPrivateView() {
  // Missing: wiping the dashboard's snapshot, tables and probe results at lock.
}

void appUI::startDashboardMonitor() {
  // Missing: the periodic snapshot task below `dashboard.viewContext`.
}

void appUI::clearProbeResults() {
  // Missing: the service tiles and the exit address back to their empty texts.
}

}  // namespace app
