// One tick of the dashboard on the window thread: the binding check and the handling of a
// snapshot reading (rates, figures, the group boxes and tables, the six connection and DNS
// tables, the log table, the routing controls), with 120 live, 120 recent and 120 DNS rows,
// and 250 log rows (120 client rows and 130 core rows), on the headless backend.
//
// "unchanged": the same reading again, as when nothing moves (no table raises a change).
// "changed": every reading differs from the one before (byte counts, times, a new log row).
// Goal on the development machine: <= 2 ms for the unchanged tick.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app_ui.h"
#include "base/clock.h"
#include "supervisor/idle_core.h"
#include "ui/toolkit/headless.h"

namespace {

using namespace std::chrono_literals;

using BenchCore = testsupport::IdleCore;

engine::SnapshotResult reading(engine::WallTime now, base::TimePoint started, int round) {
  engine::SnapshotResult r;
  engine::EngineSnapshot& s = r.snapshot;
  s.mode = "rule";
  s.tun = true;
  s.systemProxy = true;
  s.started = started;
  s.upload = 1'000'000 + std::int64_t(round) * 40'000;
  s.download = 9'000'000 + std::int64_t(round) * 700'000;
  s.nodes = 160;
  s.rules = 5200;
  for (int g = 0; g < 8; ++g) {
    engine::ProxySelector group{.name = "Group " + std::to_string(g), .type = "Selector"};
    for (int m = 0; m < 20; ++m) group.all.push_back("Line " + std::to_string(m) + " · HK");
    group.now = group.all[std::size_t(g)];
    group.delay = 80 + g;
    s.groups.push_back(std::move(group));
  }
  char id[40];
  for (int i = 0; i < 120; ++i) {
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i);
    const auto at = now - std::chrono::seconds(i);
    s.connections.push_back({.id = id,
                             .source = "192.168.1.5:" + std::to_string(50000 + i),
                             .destination = "host" + std::to_string(i) + ".example.com:443",
                             .network = "tcp",
                             .rule = "DomainSuffix",
                             .chain = "Proxy → Line " + std::to_string(i % 20),
                             .upload = 1000 + std::int64_t(i) * 10 + round,
                             .download = 100'000 + std::int64_t(i) * 100 + std::int64_t(round) * 7,
                             .start = at});
    s.recent.push_back({.source = "192.168.1.5:" + std::to_string(40000 + i),
                        .destination = "recent" + std::to_string(i) + ".example.org:443",
                        .network = "TCP",
                        .rule = "Match",
                        .chain = "DIRECT",
                        .start = at - std::chrono::seconds(round)});
    s.dns.push_back({.name = "name" + std::to_string(i) + ".example.net",
                     .queryType = "A",
                     .result = "203.0.113." + std::to_string(i),
                     .at = at - std::chrono::seconds(round)});
  }
  for (int i = 0; i < 130; ++i) {
    s.logs.push_back(
        {.type = i % 7 == 0 ? "warning" : "info",
         .message = "连接 host" + std::to_string(i + round) + ".example.com:443",
         .at = now - std::chrono::milliseconds(500 * i) + std::chrono::seconds(round)});
  }
  return r;
}

struct Dashboard {
  Dashboard() {
    app.backend = &backend;
    app.ports.clock = &clock;
    app.ports.wallNow = [this] { return wall; };
    if (app.create()) std::abort();
    app.connection.routing.store(
        std::make_shared<engine::RoutingOptions>(engine::RoutingOptions{"rule", true, false}));
    app.unlocked = true;
    app.window->setVisible(true);
    for (int i = 0; i < 120; ++i) {
      wall += 1s;
      app.setStatus("客户端事件 " + std::to_string(i));
    }
    app.connection.live.store(core);
    app.refresh();
    app.work.wait();
    backend.runPosted(*app.window);
  }
  ui::HeadlessBackend backend;
  base::ManualClock clock;
  engine::WallTime wall = engine::WallTime(std::chrono::hours(24 * 365 * 55));
  std::shared_ptr<BenchCore> core = std::make_shared<BenchCore>();
  app::appUI app;
};

void tick(benchmark::State& state, bool changing) {
  Dashboard d;
  const base::TimePoint started = d.clock.now();
  const std::weak_ptr<app::RunningCore> used = d.core;
  int round = 0;
  engine::SnapshotResult next = reading(d.wall, started, round);
  for (auto _ : state) {
    state.PauseTiming();
    // The reading is made by the task off the window thread.
    engine::SnapshotResult r = changing ? reading(d.wall, started, ++round) : next;
    d.clock.advance(1800ms);
    state.ResumeTiming();
    d.app.observeDashboardEngine();
    d.app.receiveDashboardSnapshot(used, std::move(r));
  }
  benchmark::DoNotOptimize(d.app.dashboard.logRows.rows.size());
  if (d.app.dashboard.logRows.rows.size() != 250 || d.app.dashboard.liveRows.rows.size() != 120) {
    state.SkipWithError("the tables are not full");
  }
  d.app.shutdown();
}

void BM_DashboardTickUnchanged(benchmark::State& state) {
  tick(state, false);
}
void BM_DashboardTickChanged(benchmark::State& state) {
  tick(state, true);
}

BENCHMARK(BM_DashboardTickUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DashboardTickChanged)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
