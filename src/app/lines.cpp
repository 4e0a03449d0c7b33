// Lines and routing: the group and line boxes kept in step with the groups the core reports,
// a line change on the live core, the routing choice applied under routingMu (or only
// recorded without a core) and stored, and the routing controls kept in step with the routing
// in force.
#include <algorithm>
#include <mutex>
#include <utility>

#include "app/app_ui.h"
#include "app/lines.h"
#include "app/ui_layout.h"
#include "engine/errors.h"

namespace app {

namespace {

// A member's name, with the delay of the last group test when there is one.
std::string memberLabel(const lineDelayMap& delays, const std::string& groupName,
                        const std::string& member) {
  // Delays are kept per group and then per member, so the same line can show different delays in
  // two groups. A positive value is in milliseconds, as in "A  ·  85 ms"; a negative one is a
  // timeout and zero shows a dash.
  auto byGroup = delays.find(groupName);
  if (byGroup == delays.end()) return member;
  auto byLine = byGroup->second.find(member);
  if (byLine == byGroup->second.end()) return member;
  const std::int64_t d = byLine->second;
  return member + "  ·  " + (d > 0 ? std::to_string(d) + " ms" : d < 0 ? "超时" : "—");
}

int indexOf(const std::vector<std::string>& list, std::string_view item) {
  auto it = std::find(list.begin(), list.end(), item);
  return it == list.end() ? -1 : int(it - list.begin());
}

// The position of a mode in the mode list; -1 when it is not there.
int modePosition(std::string_view mode) {
  for (std::size_t i = 0; i < uiModes.size(); ++i) {
    if (uiModes[i] == mode) return int(i);
  }
  return -1;
}

}  // namespace

void appUI::showGroups(std::vector<engine::ProxySelector> list) {
  // While this is set showNodes does nothing, so changes made to the group box here do not refill
  // the line box halfway. setVisibleNodes does that once at the end.
  buildingRoutes = true;
  std::string rememberedGroup;
  std::string rememberedMember;
  const int g = group != nullptr ? group->currentIndex() : -1;
  if (g >= 0 && std::size_t(g) < groups.size()) {
    const engine::ProxySelector& chosen = groups[std::size_t(g)];
    rememberedGroup = chosen.name;
    const int n = node != nullptr ? node->currentIndex() : -1;
    // Only a pick that differs from the core's current line is remembered, as one not applied yet.
    // With the box on B and the core on A, B stays selected; with the box on A as well, it follows
    // the core when that moves to C.
    if (n >= 0 && std::size_t(n) < chosen.all.size() && chosen.all[std::size_t(n)] != chosen.now) {
      rememberedMember = chosen.all[std::size_t(n)];
    }
  }
  // Compared before the move below replaces groups. Equal names in equal order leave the group box
  // untouched, so the regular snapshots do not disturb it.
  const bool sameNames = std::ranges::equal(
      list, groups, [](const auto& a, const auto& b) { return a.name == b.name; });
  groups = std::move(list);
  if (!sameNames && group != nullptr) {
    std::vector<std::string> names;
    names.reserve(groups.size());
    for (const engine::ProxySelector& s : groups) names.push_back(s.name);
    // Found again by name, as positions may shift: a selected "Video" at 1 in Auto, Video is
    // selected at 0 once the core reports Video, Auto.
    const int kept = rememberedGroup.empty() ? -1 : indexOf(names, rememberedGroup);
    const bool any = !names.empty();
    group->setItems(std::move(names));
    if (kept >= 0) {
      group->setCurrentIndex(kept);
    } else if (any) {
      // The remembered group is gone, or there was none.
      group->setCurrentIndex(0);
    }
  }
  buildingRoutes = false;

  const bool routes = unlocked && coreLive() && !groups.empty();
  if (routePanel != nullptr) routePanel->setVisible(routes);
  if (use != nullptr) use->setEnabled(routes && !busy);
  // Runs even with unchanged names, because members, delays or the current line may have changed.
  setVisibleNodes(rememberedMember);
  renderGroups();
}

void appUI::setVisibleNodes(std::string_view preferred) {
  if (group == nullptr || node == nullptr) return;
  const int g = group->currentIndex();
  if (g < 0 || std::size_t(g) >= groups.size()) {
    // Without a valid group the line box is emptied, and only if it holds something.
    if (!node->items().empty()) node->setItems({});
    return;
  }
  const engine::ProxySelector& chosen = groups[std::size_t(g)];
  std::vector<std::string> labels;
  labels.reserve(chosen.all.size());
  for (const std::string& member : chosen.all) {
    // One label per member in the same order, so a position in the box is also a position in
    // chosen.all. changeProxy relies on this, since the label itself may carry a delay.
    labels.push_back(memberLabel(dashboard.lineDelays, chosen.name, member));
  }
  // The items are replaced only on a difference, such as a new delay after a group test.
  if (labels != node->items()) node->setItems(std::move(labels));
  // The preferred line wins, then the one the core uses. If neither is in the group, the selection
  // is left alone.
  int position = preferred.empty() ? -1 : indexOf(chosen.all, preferred);
  if (position < 0) position = indexOf(chosen.all, chosen.now);
  if (position >= 0 && position != node->currentIndex()) node->setCurrentIndex(position);
}

void appUI::showNodes() {
  // An empty preference selects the line the core uses in the newly chosen group.
  if (!buildingRoutes) setVisibleNodes("");
}

void appUI::changeProxy() {
  std::shared_ptr<RunningCore> live = connection.live.load();
  if (!unlocked || live == nullptr || busy || group == nullptr || node == nullptr) return;
  const int g = group->currentIndex();
  if (g < 0 || std::size_t(g) >= groups.size()) return;
  const int n = node->currentIndex();
  const engine::ProxySelector& chosen = groups[std::size_t(g)];
  if (n < 0 || std::size_t(n) >= chosen.all.size()) return;
  // Copied, because a snapshot may replace groups, and with it chosen, while the task runs.
  std::string groupName = chosen.name;
  std::string member = chosen.all[std::size_t(n)];

  // Keeps a second line change, a routing change, a disconnect and locking out until finish clears
  // it.
  busy = true;
  refresh();

  // Runs on the window thread, either posted by the task or called directly when no task could be
  // started.
  const auto finish = [this](const std::weak_ptr<RunningCore>& used, const std::string& groupName,
                             const std::string& member, const base::Error& err) {
    busy = false;
    const std::shared_ptr<RunningCore> now = connection.live.load();
    // If the core ended or was replaced meanwhile, the outcome says nothing about the present one
    // and is ignored.
    if (now != nullptr && sameCore(used, now)) {
      if (err) {
        setStatus(linesText::switchFailed);
      } else {
        // Records the new line at once, so the tray and the group view need not wait for the next
        // snapshot.
        for (engine::ProxySelector& s : groups) {
          if (s.name == groupName) s.now = member;
        }
        setStatus(linesText::switched);
        refreshTray(true);
        renderGroups();
        // The exit may have changed.
        ++dashboard.probeGeneration;
        dashboard.measuring = false;
        clearProbeResults();
        runConnectivityProbe();
      }
    }
    // Needed in every case, as the controls were disabled for the time of the change.
    refresh();
  };
  const base::Context parent = dashboard.viewContext.ctx;
  base::Clock* clock = &this->clock();
  // Taken before live is moved into the task, for the call to finish when the task does not start.
  std::weak_ptr<RunningCore> weak = live;
  base::Error err =
      work.go([this, parent, clock, groupName, member, core = std::move(live), finish]() mutable {
        auto limited = base::Context::withTimeout(parent, *clock, lineChangeTimeout);
        base::Error selected = core->selectProxy(limited.ctx, groupName, member);
        limited.cancel();
        std::weak_ptr<RunningCore> used = core;
        // Gives up the core on the task's thread; the posted function carries only the weak
        // reference.
        core.reset();
        window->post([finish, used = std::move(used), groupName = std::move(groupName),
                      member = std::move(member),
                      selected] { finish(used, groupName, member, selected); });
      });
  if (err) finish(weak, groupName, member, err);
}

base::Error appUI::applyRouting(const base::Context& ctx, engine::RoutingOptions wanted) {
  if (wanted.mode.empty()) wanted.mode = std::string(engine::modeRule);
  // An unknown mode is refused before the lock, so it reaches neither the core nor the recorded
  // routing.
  if (modePosition(wanted.mode) < 0) {
    return engine::errors::invalidConnectionProfile;
  }
  // Held over both the change on the core and the record of it, so that two changes cannot
  // interleave and leave a record that differs from what the core runs.
  std::lock_guard lock(connection.routingMu);
  // Waiting for the lock does not watch the context, so the deadline may have passed by now.
  if (base::Error err = ctx.err()) return err;
  if (std::shared_ptr<RunningCore> live = connection.live.load()) {
    // A failure returns before the store, which leaves the former routing on record.
    if (base::Error err = live->applyRouting(ctx, wanted)) return err;
  }
  // A new object is published instead of changing the old one, so readers that already loaded the
  // pointer keep a consistent set of values.
  connection.routing.store(std::make_shared<engine::RoutingOptions>(std::move(wanted)));
  return {};
}

void appUI::changeRouting() {
  dashboardUI& d = dashboard;
  if (!unlocked || busy || stopping || d.updatingRouting || proxyCheck == nullptr ||
      d.tunCheck == nullptr) {
    return;
  }
  // Clamped, so that an index outside the mode list still names an existing mode.
  const std::size_t mode = std::size_t(std::clamp(d.modeIndex, 0, int(uiModes.size()) - 1));
  // The check box says that the TUN is wanted, while the option says that it is disabled, hence
  // the negation.
  engine::RoutingOptions wanted{.mode = std::string(uiModes[mode]),
                                .systemProxy = proxyCheck->checked(),
                                .tunDisabled = !d.tunCheck->checked()};
  if (std::shared_ptr<engine::RoutingOptions> routing = connection.routing.load()) {
    // The choice already on record needs no task and no store.
    if (*routing == wanted) return;
  }

  // Also stops refreshRoutingControls from setting the controls back to the old routing while the
  // change is pending.
  d.updatingRouting = true;
  setStatus(linesText::applying);
  for (ui::PushButton* button : d.modeButtons) button->setEnabled(false);
  proxyCheck->setEnabled(false);
  d.tunCheck->setEnabled(false);

  const auto finish = [this](const base::Error& err) {
    dashboardUI& d = dashboard;
    d.updatingRouting = false;
    // Tested ahead of the general failure because it has a message of its own, which tells the
    // user what to do.
    if (base::is(err, engine::errors::noVerifiedDirectRoute)) {
      setStatus(linesText::noDirectRoute);
    } else if (err) {
      setStatus(linesText::routingFailed);
    } else {
      // Stored also without logon start, so that the choice survives a restart.
      const engine::RoutingOptions inForce = currentRouting();
      // Starts from the present options, so link, intent and the logon-start flag keep their
      // values and only the routing part changes.
      state::StartupOptions next = startup;
      next.mode = inForce.mode;
      next.systemProxy = inForce.systemProxy;
      next.tunDisabled = inForce.tunDisabled;
      startup = std::move(next);
      systemProxy = inForce.systemProxy;
      // storeStartup returns an error, so true means failure. The routing stays in force for this
      // session and only the stored copy is missing.
      if (state::storeStartup(ports.os, root, startup)) {
        setStatus(linesText::notStored);
      } else {
        setStatus(coreLive() ? linesText::applied : linesText::savedForLater);
      }
      // Earlier probe results were measured under the old routing.
      ++d.probeGeneration;
      d.measuring = false;
      clearProbeResults();
      if (coreLive()) runConnectivityProbe();
    }
    // After a failure this turns the controls back to the routing on record, which the failed
    // change did not touch.
    refresh();
    // Brings the labels of the proxy and TUN boxes up to date without waiting for the next tick.
    requestDashboardSnapshot();
  };
  const base::Context parent = d.viewContext.ctx;
  base::Clock* clock = &this->clock();
  base::Error err = work.go([this, parent, clock, wanted, finish] {
    auto limited = base::Context::withTimeout(parent, *clock, routingChangeTimeout);
    base::Error applied = applyRouting(limited.ctx, wanted);
    limited.cancel();
    window->post([finish, applied] { finish(applied); });
  });
  if (err) finish(err);
}

void appUI::refreshRoutingControls() {
  dashboardUI& d = dashboard;
  const std::shared_ptr<engine::RoutingOptions> routing = connection.routing.load();
  // With no routing on record, or a change pending, the controls keep what the user set.
  if (routing == nullptr || proxyCheck == nullptr || d.tunCheck == nullptr || d.updatingRouting) {
    return;
  }
  // A mode that is not in the list is shown as the first one.
  const int mode = std::max(0, modePosition(routing->mode));
  d.modeIndex = mode;
  for (std::size_t i = 0; i < d.modeButtons.size(); ++i) {
    uiSetButtonSelected(d.modeButtons[i], int(i) == mode);
  }
  if (proxyCheck->checked() != routing->systemProxy) proxyCheck->setChecked(routing->systemProxy);
  // Equal values mean a mismatch here, since one is the negation of the other: a checked box with
  // tunDisabled true must be unchecked.
  if (d.tunCheck->checked() == routing->tunDisabled) d.tunCheck->setChecked(!routing->tunDisabled);

  const bool enabled = unlocked && !busy && !stopping && !d.updatingRouting;
  const bool live = coreLive();
  // The check marks show the routing asked for, while the labels show what the core last reported;
  // the two can differ.
  if (d.hasSnapshot && live) {
    proxyCheck->setText(std::string("系统代理 · ") +
                        (d.snapshot.systemProxy ? "已开启" : "已关闭"));
    d.tunCheck->setText(std::string("虚拟网卡 · ") + (d.snapshot.tun ? "已开启" : "已关闭"));
  } else {
    proxyCheck->setText("系统代理");
    d.tunCheck->setText("虚拟网卡");
  }
  for (ui::PushButton* button : d.modeButtons) button->setEnabled(enabled);
  proxyCheck->setEnabled(enabled);
  d.tunCheck->setEnabled(enabled);
  if (d.measure != nullptr) d.measure->setEnabled(enabled && live && !d.measuring);
  if (d.testLine != nullptr) {
    d.testLine->setEnabled(enabled && live && !groups.empty() && !d.testing);
  }
}

}  // namespace app
