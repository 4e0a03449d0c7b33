// The window's side of a connection: the connect button, the run's start and end, the state
// reports of the supervisor, and `refresh`, which brings every application-level control in
// line with the state.
#include <utility>

#include "app/app_ui.h"
#include "app/ui_layout.h"

namespace app {

engine::RoutingOptions appUI::currentRouting() const {
  if (std::shared_ptr<engine::RoutingOptions> routing = connection.routing.load()) return *routing;
  return engine::RoutingOptions{.mode = "rule", .systemProxy = systemProxy, .tunDisabled = false};
}

state::StartupOptions appUI::withRouting(bool enabled, std::string link, bool intent) const {
  const engine::RoutingOptions routing = currentRouting();
  return state::StartupOptions{.enabled = enabled,
                               .link = std::move(link),
                               .intent = intent,
                               .systemProxy = routing.systemProxy,
                               .mode = routing.mode,
                               .tunDisabled = routing.tunDisabled};
}

void appUI::toggleVPN() {
  if (busy || stopping || !unlocked) return;
  if (cancel) {
    // A disconnect, or the end of the retrying.
    if (startupEnabled) {
      startup.intent = false;
      if (state::storeStartup(ports.os, root, startup)) {
        // The client must not reconnect at the next logon against the user's wish.
        (void)state::removeStartupTask(ports.os, root);
        startupEnabled = false;
        startupCheck->setChecked(false);
      }
    }
    stopping = true;
    setStatus(text::disconnecting);
    (*cancel)();
    refresh();
    return;
  }
  if (link.empty()) return;
  if (startupEnabled) {
    // Kept in memory only once it is stored, so a later store cannot write a wish that failed.
    state::StartupOptions wish = startup;
    wish.intent = true;
    if (state::storeStartup(ports.os, root, wish)) {
      setStatus(text::intentNotSaved);
      return;
    }
    startup = std::move(wish);
  }
  startConnection(withRouting(false, link, true));
}

void appUI::startConnection(const state::StartupOptions& options) {
  base::CancelableContext run = base::Context::withCancel(base::Context::background());
  cancel = run.cancel;
  setStatus(text::reading);
  refresh();

  const auto endOfRun = [this] {
    cancel.reset();
    stopping = false;
    setStatus(text::notConnected);
    disabledNode->setText("");
    showGroups({});
    refresh();
  };
  base::Error started = work.go([this, ctx = run.ctx, options, endOfRun] {
    maintain(ports.supervisor, connection, *this, ctx, options);
    window->post(endOfRun);
  });
  if (started) {
    // No task could be started: the run ends at once.
    run.cancel();
    endOfRun();
  }
}

void appUI::postConnection(std::string text, std::vector<engine::ProxySelector> groups,
                           bool groupFlag) {
  postConnectionState(std::move(text), "", groupFlag, std::move(groups));
}

void appUI::postDisabled(std::string nodeName) {
  postConnectionState(std::string(text::disabledStatus),
                      std::string(text::disabledNotice) + nodeName, true, {});
}

void appUI::postConnectionState(std::string text, std::string notice, bool groupFlag,
                                std::vector<engine::ProxySelector> groups) {
  window->post([this, text = std::move(text), notice = std::move(notice), groupFlag,
                groups = std::move(groups)]() mutable {
    // A disconnect is under way: the end of the run sets the final texts.
    if (stopping) return;
    setStatus(text);
    disabledNode->setText(std::move(notice));
    const bool live = coreLive();
    if (groupFlag || !live) showGroups(std::move(groups));
    if (groupFlag && live) refreshTray(true);
    refresh();
  });
}

void appUI::refresh() {
  const bool live = coreLive();
  const bool run = cancel.has_value();
  const bool idle = !busy && !run;

  if (unlocked != showingHome) {
    // Only at the switch, so a window the user resized keeps its size. The view that goes is
    // hidden first, so that neither view is laid out at the other's size.
    (unlocked ? lockedPanel : homePanel)->setVisible(false);
    showingHome = unlocked;
    window->setMinSize(unlocked ? uiHomeMinSize : uiLockedMinSize);
    window->setSize(unlocked ? uiHomeSize : uiLockedSize);
  }
  lockedPanel->setVisible(!unlocked);
  password->setEnabled(!checking);
  submit->setEnabled(!checking);
  homePanel->setVisible(unlocked);
  routePanel->setVisible(unlocked && live && !groups.empty());
  disabledNode->setVisible(unlocked && !disabledNode->text().empty());
  migrate->setVisible(unlocked && hasLegacy && link.empty());
  migrate->setEnabled(idle && dashboard.profileStoreAvailable);
  startupCheck->setEnabled(idle);
  saveOptions->setEnabled(idle);
  connect->setEnabled(!busy && !stopping && !dashboard.updatingRouting && (run || !link.empty()));
  lock->setEnabled(!busy && !dashboard.updatingRouting);
  use->setEnabled(!busy && live && !groups.empty());
  connect->setText(std::string(live ? text::disconnect : run ? text::stopRetrying : text::connect));

  renderConfigurations();
  refreshRoutingControls();
  observeDashboardEngine();
  refreshTray(false);
}

}  // namespace app
