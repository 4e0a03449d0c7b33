// The dashboard monitor: a tick every 1.8 s that posts one refresh to the window, the binding
// of the dashboard to the live core, the snapshot read (one at a time, off the window thread),
// the transfer rates, the figures of the status and traffic cards, and their formatters.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include "app/app_ui.h"
#include "app/palette.h"

namespace app {

// ---- formatters -----------------------------------------------------------------------------

std::string displayBytes(std::int64_t n) {
  if (n < 0) return "—";
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = double(n);
  int i = 0;
  // Stops at TiB even for larger counts, so i stays inside units. For n = 1536 one pass gives v =
  // 1.5 and i = 1, printed as "1.5 KiB".
  while (v >= 1024 && i < 4) {
    v *= 1.0 / 1024;
    ++i;
  }
  char out[48];
  if (i == 0) {
    std::snprintf(out, sizeof out, "%" PRId64 " B", n);
  } else {
    std::snprintf(out, sizeof out, "%.1f %s", v, units[i]);
  }
  return out;
}

std::string shortDuration(base::Duration d) {
  if (d < base::Duration::zero()) d = base::Duration::zero();
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  char out[48];
  // The hours are not reduced to days: 90061 seconds print as 25:01:01.
  std::snprintf(out, sizeof out, "%02lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
  return out;
}

std::string clockValue(engine::WallTime t) {
  if (t == engine::WallTime{}) return "—";
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
#ifdef _WIN32
  // The two platforms take the arguments in opposite order. Both variants fill the caller's own
  // struct, so no static buffer is shared between threads.
  if (localtime_s(&local, &seconds) != 0) return "—";
#else
  if (localtime_r(&seconds, &local) == nullptr) return "—";
#endif
  char out[16];
  std::snprintf(out, sizeof out, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return out;
}

void trafficMetric::render(std::int64_t rateValue, std::int64_t totalValue,
                           std::int64_t peakValue) {
  rate->setText(displayBytes(rateValue) + "/s");
  total->setText("累计 " + displayBytes(totalValue));
  peak->setText("峰值 " + displayBytes(peakValue) + "/s");
}

void dashboardUI::setState(std::string_view text, ui::Color color) {
  // The state is set again on ticks and refreshes, so an unchanged text is not pushed to the
  // label.
  if (state->text() != text) state->setText(std::string(text));
  // setTextColor pushes the colour, which repaints the label.
  if (state->textColor() != color) state->setTextColor(color);
}

// ---- the monitor ----------------------------------------------------------------------------

void appUI::startDashboardMonitor() {
  // A second call ends here, so there is one timer and one task count.
  if (dashboard.monitoring) return;
  const base::Context ctx = dashboard.viewContext.ctx;
  base::Clock* clock = &this->clock();
  // The ticks come from the clock's own timer thread rather than from a thread of the monitor's
  // that would only wait: under Wine every thread costs the process about a megabyte.
  struct Monitor {
    // Guards the fields below between the tick on the timer's thread and the callback that runs
    // when the context ends.
    std::mutex mu;
    bool ended = false;
    base::TimePoint next;
    base::Timer timer;
    base::Context::Registration onEnd;
  };
  auto monitor = std::make_shared<Monitor>();
  // Counts the monitor as a running task; the end callback balances it with done().
  work.add();
  // The tick holds the monitor weakly, because the monitor owns the timer that holds the tick; a
  // strong reference could keep both alive in a cycle.
  const std::weak_ptr<Monitor> weak = monitor;
  {
    // Held while arming, so that a tick firing at once waits until next and timer are set.
    std::lock_guard lock(monitor->mu);
    monitor->next = clock->now() + dashboardPeriod;
    monitor->timer = clock->afterFunc(dashboardPeriod, [this, weak, clock] {
      const std::shared_ptr<Monitor> m = weak.lock();
      if (m == nullptr) return;
      std::lock_guard lock(m->mu);
      // A tick already under way when the context ends may get the lock after the end callback. It
      // must then neither post nor arm the timer again.
      if (m->ended) return;
      window->post([this] {
        refreshTray(false);
        requestDashboardSnapshot();
      });
      // On the ticker's schedule: a tick that came late does not make up the ones it missed.
      const base::TimePoint now = clock->now();
      // Moves at least one period on and then past the present. With next at 1.8 s and a tick that
      // runs at 5.5 s, next becomes 3.6, 5.4 and then 7.2, and the timer is armed for 1.7 s.
      do {
        m->next += dashboardPeriod;
      } while (m->next <= now);
      m->timer.reset(m->next - now);
    });
  }
  // The registration belongs to the monitor, which its callback holds until the context ends.
  monitor->onEnd = ctx.onDone([this, monitor] {
    {
      std::lock_guard lock(monitor->mu);
      monitor->ended = true;
      monitor->timer.stop();
    }
    // Called after the lock is released and the timer stopped, when no further tick can be armed.
    work.done();
  });
  dashboard.monitoring = true;
}

bool appUI::visibleDashboard() const {
  // A locked, hidden or minimized window asks the core for no snapshots.
  return unlocked && window != nullptr && window->visible() && !window->minimized();
}

void appUI::observeDashboardEngine() {
  const std::shared_ptr<RunningCore> live = connection.live.load();
  // While locked the old binding stays; the first call after unlocking catches up with whatever
  // core is live by then.
  if (!unlocked) return;
  dashboardUI& d = dashboard;
  const auto idleState = [&] {
    // A run without a live core is still connecting or retrying; without a run nothing is going
    // on.
    if (cancel) {
      d.setState("等待服务器", uiWarn);
    } else {
      d.setState("未运行", uiMuted);
    }
  };
  // With the same core nothing is reset. Only the idle text is renewed, since a run can begin or
  // end while no core is live.
  if (sameCore(d.currentEngine, live)) {
    if (live == nullptr) idleState();
    return;
  }

  // Everything measured through the former core is void from here: flags, delays, rate sample and
  // peaks start over before anything is drawn.
  d.currentEngine = live;
  d.hasSnapshot = false;
  ++d.probeGeneration;
  d.measuring = false;
  d.testing = false;
  d.lineDelays.clear();
  // The zero time makes updateTransferRate take the next reading as a new baseline, so the totals
  // of two cores are never subtracted from each other.
  d.sampledAt = {};
  d.uploadPeak = 0;
  d.downloadPeak = 0;
  clearProbeResults();
  if (live != nullptr) {
    d.snapshot = {};
  } else {
    // The history of the finished run stays on view.
    engine::EngineSnapshot kept;
    // Only the histories are moved out; groups, totals and start time go with the old snapshot.
    kept.recent = std::move(d.snapshot.recent);
    kept.dns = std::move(d.snapshot.dns);
    kept.logs = std::move(d.snapshot.logs);
    d.snapshot = std::move(kept);
  }
  d.liveMatches.clear();
  renderConnections();
  renderDashboardTotals(this->clock().now());
  renderGroups();
  renderLogs();
  if (live != nullptr) {
    d.setState("运行中", uiGood);
    runConnectivityProbe();
  } else {
    idleState();
  }
}

void appUI::requestDashboardSnapshot() {
  if (!visibleDashboard()) return;
  // Binds the dashboard first, because a reply is accepted only if its core is also currentEngine.
  observeDashboardEngine();
  std::shared_ptr<RunningCore> live = connection.live.load();
  dashboardUI& d = dashboard;
  // A read may take up to snapshotTimeout, longer than one period. Ticks that come meanwhile are
  // dropped, not queued.
  if (d.readingSnapshot || live == nullptr) return;
  const base::Context parent = d.viewContext.ctx;
  if (parent.done()) return;

  d.readingSnapshot = true;
  base::Clock* clock = &this->clock();
  base::Error err = work.go([this, parent, clock, core = std::move(live)]() mutable {
    auto limited = base::Context::withTimeout(parent, *clock, snapshotTimeout);
    engine::SnapshotResult read = core->snapshot(limited.ctx);
    limited.cancel();
    // Taken before the release, so the reply can still be matched by ownership even if the core is
    // gone by then.
    std::weak_ptr<RunningCore> used = core;
    // The core is released here, never on the window thread.
    core.reset();
    window->post([this, used = std::move(used), read = std::move(read)]() mutable {
      receiveDashboardSnapshot(used, std::move(read));
    });
  });
  // No task means no reply, and so nothing else would clear the flag and allow the next read.
  if (err) d.readingSnapshot = false;
}

void appUI::receiveDashboardSnapshot(const std::weak_ptr<RunningCore>& used,
                                     engine::SnapshotResult read) {
  dashboardUI& d = dashboard;
  // Cleared before the early returns, so that a discarded reply does not block later reads.
  d.readingSnapshot = false;
  const std::shared_ptr<RunningCore> now = connection.live.load();
  // The reply is dropped if the window was locked, the run ended or another core took over while
  // it was being read.
  if (!unlocked || now == nullptr || !sameCore(used, now) || !sameCore(d.currentEngine, now)) {
    return;
  }
  // An error without a start time carries no usable data, so the previous snapshot stays on view.
  // An error with one is a partial reading and is shown below with a notice.
  if (read.err && read.snapshot.started == base::TimePoint{}) {
    d.connectionNotice->setText("核心暂未返回连接数据。");
    return;
  }
  const base::TimePoint at = clock().now();
  // Must come before the move and before hasSnapshot is set: the rate is the difference between
  // the old snapshot and the new one.
  updateTransferRate(at, read.snapshot);
  d.snapshot = std::move(read.snapshot);
  d.hasSnapshot = true;
  // Passes a copy; the snapshot keeps its own groups for the count in the profile summary.
  showGroups(d.snapshot.groups);
  renderDashboardTotals(at);
  renderConnections();
  if (read.err) d.connectionNotice->setText("部分核心数据暂不可用。");
  renderLogs();
  refreshRoutingControls();
}

void appUI::updateTransferRate(base::TimePoint now, const engine::EngineSnapshot& next) {
  dashboardUI& d = dashboard;
  // The first reading of a core has nothing to be compared with, so it only sets the baseline.
  if (d.sampledAt == base::TimePoint{} || !d.hasSnapshot) {
    d.sampledAt = now;
    d.uploadRate = 0;
    d.downloadRate = 0;
    return;
  }
  const double seconds = std::chrono::duration<double>(now - d.sampledAt).count();
  // At least one second, so that two readings close together do not inflate the rate: 1000 bytes
  // in 0.5 s count as 1000/s, not 2000/s, while 3600 bytes in 1.8 s give 2000/s.
  const double divisor = std::max(seconds, 1.0);
  const auto rate = [divisor](std::int64_t before, std::int64_t after) {
    // A total that went down counts as no transfer, not as a negative rate.
    const std::int64_t delta = after > before ? after - before : 0;
    return static_cast<std::int64_t>(double(delta) / divisor);
  };
  d.uploadRate = rate(d.snapshot.upload, next.upload);
  d.downloadRate = rate(d.snapshot.download, next.download);
  d.uploadPeak = std::max(d.uploadPeak, d.uploadRate);
  d.downloadPeak = std::max(d.downloadPeak, d.downloadRate);
  d.sampledAt = now;
}

void appUI::renderDashboardTotals(base::TimePoint now) {
  dashboardUI& d = dashboard;
  // Without a reply from a live core every figure is a dash, so the last numbers of a finished run
  // do not look current.
  if (!d.hasSnapshot || !coreLive()) {
    d.elapsed->setText("运行时长 —");
    for (trafficMetric* metric : {&d.upload, &d.download}) {
      metric->rate->setText("—");
      metric->total->setText("累计 —");
      metric->peak->setText("峰值 —");
    }
    d.profileSummary->setText("当前配置 —");
    return;
  }
  const engine::EngineSnapshot& s = d.snapshot;
  // The core can run while neither the system proxy nor the TUN is on; that gets a warning colour
  // instead of the running state.
  if (s.systemProxy || s.tun) {
    d.setState("运行中", uiGood);
  } else {
    d.setState("系统流量未接管", uiWarn);
  }
  d.elapsed->setText(s.started != base::TimePoint{} ? "运行时长 " + shortDuration(now - s.started)
                                                    : std::string("运行时长 —"));
  d.upload.render(d.uploadRate, s.upload, d.uploadPeak);
  d.download.render(d.downloadRate, s.download, d.downloadPeak);
  char line[160];
  std::snprintf(line, sizeof line, "配置  %zu 个策略组 · %lld 条线路 · %lld 条规则",
                s.groups.size(), static_cast<long long>(s.nodes), static_cast<long long>(s.rules));
  d.profileSummary->setText(line);
}

engine::WallTime appUI::wallNow() const {
  // The port's clock takes precedence when one is set.
  return ports.wallNow ? ports.wallNow() : std::chrono::system_clock::now();
}

}  // namespace app
