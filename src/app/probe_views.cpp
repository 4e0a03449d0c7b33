// The connectivity probe (four services and the public exit address) with its tiles, the group
// tables with their delays, and the group delay test. Each check runs on a task of its own
// under its deadline and reports by posting to the window; a result for another core or an
// earlier generation is dropped.
#include <cstdio>
#include <utility>

#include "app/app_ui.h"
#include "app/palette.h"
#include "app/ui_layout.h"
#include "base/channel.h"
#include "base/select.h"
#include "base/text.h"

namespace app {

// Puts the probe's labels back to their idle texts. The detail text set first stays only with a
// live core, because the other branch overwrites it. probeGeneration and measuring stay as they
// are, so this call alone does not void a probe in flight.
void appUI::clearProbeResults() {
  dashboardUI& d = dashboard;
  d.exitAddress->setText("—");
  d.exitAddress->setToolTip("");
  d.exitDetails->setText("等待出口检测");
  if (coreLive()) {
    d.serviceSummary->setText("尚未检测");
  } else {
    d.serviceSummary->setText("等待连接");
    d.exitDetails->setText("连接后可查看公网出口");
  }
  for (ui::Label* tile : d.serviceTiles) {
    if (tile == nullptr) continue;
    tile->setTextColor(uiMuted);
    tile->setText("—");
  }
}

void appUI::measureDashboard() {
  runConnectivityProbe(false);
}

// Starts one probe on a background task and returns at once. Nothing happens without a live core,
// while the window is locked, while another probe is in flight or after the view context has
// ended. The parameter is unnamed, so true and false act alike.
void appUI::runConnectivityProbe(bool) {
  std::shared_ptr<RunningCore> live = connection.live.load();
  dashboardUI& d = dashboard;
  const base::Context parent = d.viewContext.ctx;
  if (live == nullptr || !unlocked || d.measuring || parent.done()) return;

  d.measuring = true;
  // The number travels with the task, and the posted result is drawn only while the counter still
  // holds it. If this probe gets 5 and the counter moves to 6 before it reports, its result is
  // dropped.
  const std::uint64_t generation = ++d.probeGeneration;
  d.measure->setEnabled(false);
  d.serviceSummary->setText("正在检测…");
  d.exitDetails->setText("正在检测公网出口…");

  base::Clock* clock = &this->clock();
  // The task holds its own reference, so the core object outlives a disconnect during the checks.
  // The lambda is mutable because that reference is dropped before the result is posted.
  base::Error err = work.go([this, parent, clock, generation, core = std::move(live)]() mutable {
    using Checks = std::vector<engine::ServiceCheck>;
    auto limited = base::Context::withTimeout(parent, *clock, probeTimeout);
    // One slot, so the service task never waits for a reader that has given up.
    auto services = std::make_shared<base::Channel<Checks>>(1);
    // The services are checked on a second task while this one looks up the exit address, so both
    // share the 13 s of probeTimeout instead of adding up.
    const base::Error started = work.go([ctx = limited.ctx, services, core] {
      auto checks = core->checkServices(ctx);
      services->trySend(Checks(checks.begin(), checks.end()));
    });
    base::Result<engine::ExitInfo> exit = core->checkIP(limited.ctx);
    Checks checks;
    // A set Error means the service task did not start. Nothing would then arrive, and the select
    // would sit out the deadline. If the deadline wins, checks stays empty and renderServices
    // marks each service as unfinished.
    if (!started) {
      base::select(base::onReceive(services, [&checks](Checks got) { checks = std::move(got); }),
                   base::onDone(limited.ctx, [] {}));
    }
    limited.cancel();
    // Only a weak reference goes with the message, since a strong one waiting in the window's
    // queue would keep a stopped core alive.
    std::weak_ptr<RunningCore> used = core;
    core.reset();
    window->post([this, used = std::move(used), generation, exit = std::move(exit),
                  checks = std::move(checks)] {
      dashboardUI& d = dashboard;
      const std::shared_ptr<RunningCore> now = connection.live.load();
      // The window's state may have changed since the task began, so the lock, the core and the
      // generation are compared before a widget or flag is touched.
      if (!unlocked || now == nullptr || !sameCore(used, now) || generation != d.probeGeneration) {
        return;
      }
      d.measuring = false;
      // An answer without an address counts as a failed lookup. The service tiles are still drawn
      // below, as the two checks can fail independently.
      if (!exit || exit->ip.empty()) {
        d.exitAddress->setText("—");
        d.exitAddress->setToolTip("");
        d.exitDetails->setText("暂时无法检测公网出口");
      } else {
        d.exitAddress->setText(exit->ip);
        d.exitAddress->setToolTip(exit->ip);
        std::vector<std::string> parts;
        // Empty parts are skipped so that no stray separator shows: country "DE", no organization
        // and asn "AS1" give "DE  ·  AS1".
        for (const std::string* part : {&exit->country, &exit->organization, &exit->asn}) {
          if (!part->empty()) parts.push_back(*part);
        }
        d.exitDetails->setText(parts.empty() ? std::string("当前检测出口")
                                             : base::join(parts, "  ·  "));
      }
      renderServices(checks);
      refreshRoutingControls();
    });
  });
  // Without a task no posted message will clear the flag, and a flag left set would refuse the
  // next probe.
  if (err) {
    d.measuring = false;
    refreshRoutingControls();
  }
}

// Walks the expected names rather than the results, so the tiles keep their order whatever order
// the checks come in. Names match without regard to ASCII case, and the first match wins.
void appUI::renderServices(const std::vector<engine::ServiceCheck>& checks) {
  dashboardUI& d = dashboard;
  int available = 0;
  for (std::size_t i = 0; i < uiProbedServices.size(); ++i) {
    const engine::ServiceCheck* found = nullptr;
    for (const engine::ServiceCheck& check : checks) {
      if (base::equalFoldAscii(check.name, uiProbedServices[i])) {
        found = &check;
        break;
      }
    }
    std::string text;
    ui::Color color = uiMuted;
    if (found == nullptr) {
      text = "未完成";
    } else {
      // Availability decides before the status code. An unavailable service with status 403 after
      // 85 ms reads "HTTP 403 · 85 ms" in the warning colour.
      if (found->available) {
        text = "可用";
        color = uiGood;
        ++available;
      } else if (found->httpStatus > 0) {
        text = "HTTP " + std::to_string(found->httpStatus);
        color = uiWarn;
      } else {
        text = "未通过";
        color = uiWarn;
      }
      // Below 1 ms the time is left out, so the tile does not read "0 ms".
      if (found->milliseconds >= 1) text += " · " + std::to_string(found->milliseconds) + " ms";
    }
    if (i < d.serviceTiles.size() && d.serviceTiles[i] != nullptr) {
      d.serviceTiles[i]->setTextColor(color);
      d.serviceTiles[i]->setText(std::move(text));
    }
  }
  char summary[64];
  std::snprintf(summary, sizeof summary, "%d / %zu 个服务可用", available, uiProbedServices.size());
  d.serviceSummary->setText(summary);
}

// Both tables get one row per group in the order of groups. chooseGroupFromTable depends on this,
// as it uses the row number as an index.
void appUI::renderGroups() {
  dashboardUI& d = dashboard;
  std::vector<std::vector<std::string>> rows;
  rows.reserve(groups.size());
  int timeouts = 0;
  for (const engine::ProxySelector& g : groups) {
    std::int64_t delay = g.delay;
    // A tested delay replaces the group's own, but only for the line in use now. With g.delay 0
    // and a stored 120 the cell reads "120 ms"; a stored -1 reads as a timeout and is counted.
    if (auto byGroup = d.lineDelays.find(g.name); byGroup != d.lineDelays.end()) {
      if (auto byLine = byGroup->second.find(g.now); byLine != byGroup->second.end()) {
        delay = byLine->second;
      }
    }
    std::string text = delay > 0 ? std::to_string(delay) + " ms" : delay < 0 ? "超时" : "—";
    if (delay < 0) ++timeouts;
    rows.push_back({g.name, g.now, std::move(text)});
  }
  // The first table gets a copy and the second takes the rows over, so these two calls cannot be
  // swapped as written.
  d.dashboardGroups.replace(rows);
  d.proxyGroups.replace(std::move(rows));
  if (groups.empty()) {
    d.groupSummary->setText("尚无线路");
  } else if (timeouts > 0) {
    d.groupSummary->setText(std::to_string(groups.size()) + " 个策略组 · " +
                            std::to_string(timeouts) + " 个超时");
  } else {
    d.groupSummary->setText(std::to_string(groups.size()) + " 个策略组");
  }
}

void appUI::chooseGroupFromTable() {
  if (dashboard.groupsTable == nullptr || group == nullptr || buildingRoutes) return;
  const int row = dashboard.groupsTable->currentIndex();
  // The sign is checked before the cast, which would turn -1 into a huge index.
  if (row >= 0 && std::size_t(row) < groups.size()) group->setCurrentIndex(row);
}

void appUI::testSelectedGroup() {
  dashboardUI& d = dashboard;
  std::shared_ptr<RunningCore> live = connection.live.load();
  const int selected = group != nullptr ? group->currentIndex() : -1;
  const base::Context parent = d.viewContext.ctx;
  if (!unlocked || d.testing || busy || live == nullptr || selected < 0 ||
      std::size_t(selected) >= groups.size() || parent.done()) {
    return;
  }
  // The name is copied here because the task must not read groups, which the window thread may
  // replace meanwhile.
  std::string name = groups[std::size_t(selected)].name;
  d.testing = true;
  d.proxyNotice->setText("正在测试所选策略组…");
  refreshRoutingControls();

  base::Clock* clock = &this->clock();
  base::Error err = work.go([this, parent, clock, name, core = std::move(live)]() mutable {
    auto limited = base::Context::withTimeout(parent, *clock, groupTestDeadline);
    auto delays = core->testGroup(limited.ctx, name);
    limited.cancel();
    std::weak_ptr<RunningCore> used = core;
    core.reset();
    window->post([this, used = std::move(used), name = std::move(name),
                  delays = std::move(delays)]() mutable {
      dashboardUI& d = dashboard;
      const std::shared_ptr<RunningCore> now = connection.live.load();
      // The result must match both the live core and d.currentEngine, so delays measured on an
      // earlier core are not stored for the present one.
      if (!unlocked || now == nullptr || !sameCore(used, now) || !sameCore(d.currentEngine, now)) {
        return;
      }
      d.testing = false;
      if (!delays) {
        d.proxyNotice->setText("暂时无法测试该策略组。");
      } else {
        // Replaces the group's whole map, so a line missing from this test loses its older delay.
        d.lineDelays[name] = std::move(*delays);
        d.proxyNotice->setText("测试完成，线路延迟已更新。");
        // The selection is read again because it may have moved during the test. line stays empty
        // when either index is outside the current lists.
        const int g = group->currentIndex();
        const int n = node->currentIndex();
        std::string line;
        if (g >= 0 && std::size_t(g) < groups.size() && n >= 0 &&
            std::size_t(n) < groups[std::size_t(g)].all.size()) {
          line = groups[std::size_t(g)].all[std::size_t(n)];
        }
        setVisibleNodes(line);
        renderGroups();
      }
      refreshRoutingControls();
    });
  });
  if (err) {
    d.testing = false;
    d.proxyNotice->setText("暂时无法测试该策略组。");
    refreshRoutingControls();
  }
}

}  // namespace app
