// The notification-area icon and its route check.
#include "app/tray.h"

#include <utility>
#include <vector>

#include "app/app_ui.h"
#include "app/palette.h"
#include "base/channel.h"
#include "base/waitgroup.h"
#include "engine/checks.h"

namespace app {

trayLines trayStateOf(bool coreRunning, std::string_view mode, std::uint8_t result) {
  trayLines lines;
  lines.mode = std::string(mode == engine::modeDirect   ? trayText::direct
                           : mode == engine::modeGlobal ? trayText::global
                                                        : trayText::rule);
  if (!coreRunning) {
    lines.state = std::string(trayText::disconnected);
    lines.connectivity = std::string(trayText::unchecked);
    lines.index = 0;
    return lines;
  }
  lines.state = std::string(trayText::connected);
  switch (result) {
    case trayGetsOut:
      lines.connectivity = std::string(trayText::reachable);
      lines.index = 2;
      break;
    case trayBlockedOut:
      lines.connectivity = std::string(trayText::unreachable);
      lines.index = 3;
      break;
    default:
      lines.connectivity = std::string(trayText::checking);
      lines.index = 1;
      break;
  }
  return lines;
}

std::string trayToolTip(const trayLines& lines) {
  std::string tip(trayText::toolTipHead);
  tip += lines.state;
  tip += trayText::separator;
  tip += lines.mode;
  tip += trayText::separator;
  tip += lines.connectivity;
  return tip;
}

void trayUI::show() {
  if (!icon) return;
  const trayLines lines = trayStateOf(engine != nullptr, engine::effectiveMode(routing), result);
  // The backend falls back to the plain icon when a badge cannot be painted.
  icon->setImage(badges[lines.index]);
  icon->setToolTip(trayToolTip(lines));
  icon->setActionText(0, lines.state);
  icon->setActionText(1, lines.mode);
  icon->setActionText(2, lines.connectivity);
}

void trayUI::dispose() {
  if (pending) {
    pending->cancel();
    pending.reset();
  }
  // The peer takes the icon out of the notification area; the menu exists only while shown.
  icon.reset();
}

bool probeTrayRoute(const base::Context& ctx, const std::shared_ptr<net::Client>& probe) {
  if (probe == nullptr) return false;
  base::CancelableContext check = base::Context::withCancel(ctx);
  auto outcomes = std::make_shared<base::Channel<bool>>(engine::trayRouteHosts.size());
  base::WaitGroup workers;
  for (std::string_view host : engine::trayRouteHosts) {
    auto ask = [probe, outcomes, ctx = check.ctx, host] {
      net::Request call;
      call.url = "https://" + std::string(host) + std::string(engine::trayRoutePath);
      bool out = false;
      if (auto response = probe->send(ctx, std::move(call))) {
        response->body->close();
        out = response->status == 204;
      }
      (void)outcomes->trySend(out);
    };
    if (workers.go(ask)) ask();
  }
  bool out = false;
  for (std::size_t i = 0; i < engine::trayRouteHosts.size(); ++i) {
    // Every worker sends once, so this never waits past the requests' own ends.
    auto got = outcomes->receive(base::Context::background());
    if (got && *got) {
      out = true;
      break;
    }
  }
  // Ends the request still in flight.
  check.cancel();
  workers.wait();
  return out;
}

// ---- the application's side ------------------------------------------------------------------

namespace {

engine::RoutingOptions normalised(engine::RoutingOptions routing) {
  if (routing.mode.empty()) routing.mode = std::string(engine::modeRule);
  return routing;
}

std::shared_ptr<net::Client> probeClientOf(RunningCore& core) {
  engine::Engine* e = core.engine();
  return e != nullptr ? e->probe : nullptr;
}

}  // namespace

void appUI::installTray() {
  if (window == nullptr || backend == nullptr || tray != nullptr) return;
  // Without the application icon there is no tray: every tray operation does nothing.
  if (!backend->iconAvailable(trayIconResource)) return;
  window->setIcon({trayIconResource, std::nullopt});
  auto created = ui::NotifyIcon::create(*window);
  if (!created) return;

  auto made = std::make_unique<trayUI>();
  made->icon = std::move(*created);
  made->baseIcon = {trayIconResource, std::nullopt};
  made->badges = {
      ui::IconImage{trayIconResource, uiMuted}, ui::IconImage{trayIconResource, uiAccent},
      ui::IconImage{trayIconResource, uiGood}, ui::IconImage{trayIconResource, trayBlocked}};

  const auto showWindow = [this] {
    window->setVisible(true);
    window->activate();
  };
  std::vector<ui::MenuAction> menu(3);
  for (ui::MenuAction& line : menu) line.enabled = false;
  menu.push_back(ui::MenuAction{.text = "", .enabled = false, .separator = true, .triggered = {}});
  menu.push_back(ui::MenuAction{.text = std::string(trayText::open), .triggered = showWindow});
  // Ends the application as the window's close button does.
  menu.push_back(ui::MenuAction{.text = std::string(trayText::exit),
                                .triggered = [this] { window->close(); }});
  made->icon->setActions(std::move(menu));
  made->icon->clicked.connect(showWindow);
  made->routing = normalised(currentRouting());
  tray = std::move(made);

  refreshTray(false);
  // Adding the icon to the notification area waits on the shell; it comes once the window is
  // up, so that the window does not wait for it.
  backend->whenIdle(*window, [this] {
    if (tray != nullptr) tray->icon->setVisible(true);
  });
}

void appUI::disposeTray() {
  if (tray == nullptr) return;
  tray->dispose();
  tray.reset();
}

void appUI::refreshTray(bool force) {
  if (tray == nullptr || dashboard.viewContext.ctx.done()) return;
  trayUI& t = *tray;
  std::shared_ptr<RunningCore> core = connection.live.load();
  const engine::RoutingOptions routing = normalised(currentRouting());

  if (force || core != t.engine || routing != t.routing) {
    if (t.pending) {
      t.pending->cancel();
      t.pending.reset();
    }
    t.engine = core;
    t.routing = routing;
    t.result = trayUnknown;
    t.checkedAt = base::TimePoint{};
  }
  t.show();

  if (core == nullptr || stopping || t.pending) return;
  std::shared_ptr<net::Client> probe = probeClientOf(*core);
  if (probe == nullptr) return;
  base::Clock& clock = this->clock();
  if (t.checkedAt != base::TimePoint{} && clock.now() - t.checkedAt < trayCheckInterval) return;

  base::CancelableContext check =
      base::Context::withTimeout(dashboard.viewContext.ctx, clock, trayCheckTimeout);
  auto started = std::make_shared<trayCheck>(trayCheck{check.cancel});
  t.pending = started;
  const RunningCore* checkedCore = core.get();
  ui::MainWindow* w = window.get();
  base::Error err = work.go([this, w, check, probe, started, checkedCore, routing] {
    const std::uint8_t outcome = probeTrayRoute(check.ctx, probe) ? trayGetsOut : trayBlockedOut;
    w->post([this, started, checkedCore, routing, outcome] {
      if (tray == nullptr || tray->pending != started) return;
      tray->pending.reset();
      if (connection.live.load().get() != checkedCore || normalised(currentRouting()) != routing ||
          dashboard.viewContext.ctx.done()) {
        return;
      }
      tray->result = outcome;
      tray->checkedAt = this->clock().now();
      tray->show();
    });
    check.cancel();
  });
  if (err) {
    // No task could be started: the next refresh tries again.
    check.cancel();
    t.pending.reset();
  }
}

}  // namespace app
