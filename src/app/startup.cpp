// Start-up in its fixed order, and the closing handler that ends every background task.
#include "app/startup.h"

#include <utility>

#include "app/ui_layout.h"
#include "platform/errors.h"
#include "profile/link.h"
#include "state/protected_files.h"
#include "state/runtime.h"
#include "state/system_proxy.h"
#include "state/vault.h"

namespace app {

// The autostart switch followed by a second argument yields none, so the program then starts as if
// opened by hand.
launchSwitch readCommandLine(std::span<const std::string> arguments) {
  if (arguments.size() != 1) return launchSwitch::none;
  if (arguments[0] == state::autostartArgument) return launchSwitch::autostart;
  if (arguments[0] == removeStartupArgument) return launchSwitch::remove;
  return launchSwitch::none;
}

base::Result<std::string> dataDirectory(const platform::Ports& ports) {
  // startApplication dereferences ports.files once this has succeeded, so a missing port has to
  // end here as an ordinary error.
  if (ports.system == nullptr || ports.files == nullptr) {
    return base::fail(base::newError("no local application data folder"));
  }
  auto base = ports.system->localAppData();
  if (!base) return base::fail(base.error());
  std::string dir = platform::joinPath(*base, dataFolderName);
  if (base::Error err = ports.files->createDirectories(dir)) return base::fail(err);
  return dir;
}

startupResult startApplication(std::span<const std::string> arguments, const startupHost& host,
                               const appPorts& ports, ui::Backend& backend) {
  startupResult result;
  const launchSwitch sw = readCommandLine(arguments);
  // With a switch, a failure of the mutex or the data directory ends the start without a message
  // box. A window that cannot be created is reported either way.
  const bool quiet = sw != launchSwitch::none;

  auto instance = host.singleInstance();
  if (!instance) {
    if (!quiet) {
      // The restore is tried only when another instance holds the mutex. Other mutex errors, or a
      // restore that finds no window, lead to the box.
      const bool restored =
          base::is(instance.error(), errors::alreadyRunning) && host.restoreRunningWindow();
      if (!restored) host.messageBox(startupText::cannotStart, ui::MessageIcon::information);
    }
    return result;
  }
  // From here on the mutex is released when the result goes, on every path.
  result.instance = std::move(*instance);

  const platform::Ports& os = ports.os;
  auto dir = dataDirectory(os);
  // The sweep comes after the mutex is held, so it cannot take runtime files away from another
  // running instance.
  base::Error prepared = dir ? state::clearOldRuntime(*os.files, *dir) : dir.error();
  if (prepared) {
    if (!quiet) host.messageBox(startupText::noDataDirectory, ui::MessageIcon::error);
    return result;
  }
  const std::string root = *dir;

  // The outcome is kept for later because there is no window yet to show it. The repair precedes
  // the remove path, so a start with that switch runs it too.
  const bool proxyRepairFailed = static_cast<bool>(state::recoverSystemProxy(os, root));

  if (sw == launchSwitch::remove) {
    (void)state::removeStartupTask(os, root);
    return result;
  }

  auto app = std::make_unique<appUI>();
  app->backend = &backend;
  app->ports = ports;
  app->root = root;
  app->connection.dataDir = root;
  app->settings = platform::joinPath(root, state::subscriptionFileName);
  app->legacy = platform::joinPath(root, state::legacyVaultFileName);
  app->systemProxy = true;
  app->hasLegacy = static_cast<bool>(os.files->stat(app->legacy));

  // If the options cannot be loaded, the values set above stay: system proxy on, and
  // startupConfigured untouched.
  if (auto loaded = state::loadStartup(os, root)) {
    state::StartupOptions options = std::move(*loaded);
    if (!options.link.empty()) {
      // The validated form replaces the stored link. A rejected link also clears intent, so no
      // connection is resumed with an empty link.
      if (auto valid = profile::ValidateURL(options.link)) {
        options.link = std::move(*valid);
      } else {
        options.link.clear();
        options.intent = false;
      }
    }
    if (options.intent &&
        !state::mayResumeStartupSubscription(os, root, app->settings, options.link)) {
      options.intent = false;
    }
    app->startup = std::move(options);
    app->startupEnabled = app->startup.enabled;
    app->systemProxy = app->startup.systemProxy;
    app->startupConfigured = true;
  }

  // The mode is not checked here: the engine falls back for an unknown one.
  app->connection.routing.store(std::make_shared<engine::RoutingOptions>(engine::RoutingOptions{
      .mode = app->startup.mode.empty() ? std::string("rule") : app->startup.mode,
      .systemProxy = app->systemProxy,
      .tunDisabled = app->startup.tunDisabled,
  }));

  // The result then holds the mutex but no app, so runApplication skips the message loop and only
  // releases the mutex.
  if (sw == launchSwitch::autostart && !app->startupEnabled) return result;

  if (base::Error err = app->create()) {
    host.messageBox(startupText::noWindow, ui::MessageIcon::error);
    return result;
  }

  app->startDashboardMonitor();
  // Writes to dashboard labels, so it has to follow a successful create().
  app->clearProbeResults();
  app->attachClosingHandler();
  app->installTray();

  app->startupCheck->setChecked(app->startupEnabled);
  app->refresh();

  // The repair notice is set only when no connection is resumed.
  if (app->startupEnabled && app->startup.intent) {
    app->startConnection(app->startup);
  } else if (proxyRepairFailed) {
    app->setStatus(text::proxyNeedsRepair);
  }

  if (sw != launchSwitch::autostart) {
    app->window->setVisible(true);
    app->window->activate();
    app->password->setFocus();
  }
  result.app = std::move(app);
  return result;
}

void runApplication(startupResult& started) {
  if (started.app != nullptr && started.app->window != nullptr) {
    (void)started.app->window->run();
    started.app->disposeTray();
  }
  started.instance.reset();
}

// ---- closing ---------------------------------------------------------------------------------

void appUI::attachClosingHandler() {
  // Never keeps the window open: closing always ends the application.
  window->closing.connect([this](bool&, int) { shutdown(); });
}

// The cancels come first, or wait() would last until the tasks ended by themselves. The core is
// taken out last, because a task still running could otherwise publish one after live was emptied.
void appUI::shutdown() {
  dashboard.viewContext.cancel();
  if (cancel) (*cancel)();
  if (cancelCheck) (*cancelCheck)();
  // Every task hands its results over by posting, never waiting for this thread.
  work.wait();
  // exchange empties live in the same step, so a second call finds null and does not stop the core
  // twice.
  if (std::shared_ptr<RunningCore> core = connection.live.exchange(nullptr)) core->stop();
}

}  // namespace app
