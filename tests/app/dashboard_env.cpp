/*
 * Provides a fake tunnel core whose calls a test can hold and release, and an environment that
 * drives the dashboard of an unlocked application on a manual clock. Calls to the core that take a
 * context pass through one gate, which counts them and blocks those on hold; one mutex guards the
 * counts, flags and records. A test publishes a core to the window, then advances the clock or
 * asks for a reading, and the window's queued tasks are run before it looks at the result.
 */
#include "app/dashboard_env.h"

#include <cstdio>
#include <thread>

namespace apptest {

void ViewCore::stop() {
  std::lock_guard lock(m.mu);
  ++stops;
}

// The caller must hold `m.mu` through `lock`; the wait gives it up while blocked. A call that is
// not held passes at once, even if its context has ended.
base::Error ViewCore::enter(CoreCall call, const base::Context& ctx,
                            std::unique_lock<std::mutex>& lock) {
  ++calls_[call];
  m.cv.notify_all();
  if (!held_[call]) return {};
  // Taking the mutex before notifying keeps the end of the context from falling between the
  // waiter's check and its sleep, where the wake-up would be lost.
  auto wake = ctx.onDone([this] {
    std::lock_guard inner(m.mu);
    m.cv.notify_all();
  });
  m.cv.wait(lock, [&] { return !held_[call] || ctx.err(); });
  return ctx.err();
}

base::Error ViewCore::applyRouting(const base::Context& ctx, const engine::RoutingOptions& r) {
  std::unique_lock lock(m.mu);
  if (base::Error err = enter(CoreCall::routing, ctx, lock)) return err;
  // Recorded only after the gate, so a call cancelled while held leaves no entry.
  routings.push_back(r);
  return routingError;
}

engine::SnapshotResult ViewCore::snapshot(const base::Context& ctx) {
  std::unique_lock lock(m.mu);
  if (base::Error err = enter(CoreCall::snapshot, ctx, lock)) return {{}, err};
  return reading;
}

std::array<engine::ServiceCheck, engine::serviceTargets.size()> ViewCore::checkServices(
    const base::Context& ctx) {
  std::unique_lock lock(m.mu);
  // The return type has no room for an error, so a cancelled check yields default results.
  if (enter(CoreCall::services, ctx, lock)) return {};
  return services;
}

base::Result<engine::ExitInfo> ViewCore::checkIP(const base::Context& ctx) {
  std::unique_lock lock(m.mu);
  if (base::Error err = enter(CoreCall::exit, ctx, lock)) return base::fail(err);
  return exit;
}

base::Result<std::map<std::string, std::int64_t>> ViewCore::testGroup(const base::Context& ctx,
                                                                      std::string_view group) {
  std::unique_lock lock(m.mu);
  // Recorded before the gate, so a test can see which group was asked for while the call is still
  // held.
  tested.emplace_back(group);
  if (base::Error err = enter(CoreCall::testGroup, ctx, lock)) return base::fail(err);
  return delays;
}

base::Error ViewCore::closeConnection(const base::Context& ctx, std::string_view id) {
  std::unique_lock lock(m.mu);
  closed.emplace_back(id);
  if (base::Error err = enter(CoreCall::close, ctx, lock)) return err;
  return closeError;
}

base::Error ViewCore::selectProxy(const base::Context& ctx, std::string_view group,
                                  std::string_view member) {
  std::unique_lock lock(m.mu);
  selected.emplace_back(group, member);
  if (base::Error err = enter(CoreCall::select, ctx, lock)) return err;
  return selectError;
}

void ViewCore::hold(CoreCall call) {
  std::lock_guard lock(m.mu);
  held_[call] = true;
}

void ViewCore::release(CoreCall call) {
  {
    std::lock_guard lock(m.mu);
    held_[call] = false;
  }
  m.notify();
}

// Counts add up over the core's life and include calls still blocked at the gate, so `n` is a
// total.
bool ViewCore::waitCalls(CoreCall call, std::size_t n) {
  return m.waitFor([&] { return calls_[call] >= n; });
}

std::size_t ViewCore::calls(CoreCall call) {
  std::lock_guard lock(m.mu);
  return calls_[call];
}

engine::ConnectionRow connection(std::string id, std::string destination, std::string chain) {
  return engine::ConnectionRow{.id = std::move(id),
                               .source = "192.168.1.5:50000",
                               .destination = std::move(destination),
                               .network = "TCP",
                               .rule = "Match",
                               .chain = std::move(chain),
                               .upload = 10,
                               .download = 2048};
}

// The same number fills the first and last groups: 26 gives 0000001a-0000-4000-8000-00000000001a,
// 36 characters, which fits the buffer with its terminator.
std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
  return text;
}

DashboardEnv::DashboardEnv() {
  // Must be set before the start, which uses the ports. `wall` is read on each call, so a test can
  // change it later.
  env.adjustPorts = [this](app::appPorts& ports) { ports.wallNow = [this] { return wall; }; };
  env.startUnlocked();
  // The monitor's ticker is armed; its ticks fall every period from now.
  env.run.clock.blockUntil(1);
  monitorStart = env.run.clock.now();
}

DashboardEnv::~DashboardEnv() {
  // The window closes first, so no task is left calling the core.
  if (env.started.app != nullptr) env.ui().shutdown();
}

void DashboardEnv::publish(const std::shared_ptr<ViewCore>& c) {
  ui().connection.live.store(c);
  ui().refresh();
}

void DashboardEnv::advance(base::Duration d) {
  base::ManualClock& clock = env.run.clock;
  // A tick is due when the move crosses a period boundary. From 0.4 to 1.1 periods the whole count
  // goes from 0 to 1, so one is awaited; from 0.4 to 0.9 none is.
  const bool tick = (clock.now() - monitorStart) / app::dashboardPeriod !=
                    (clock.now() + d - monitorStart) / app::dashboardPeriod;
  clock.advance(d);
  if (tick) {
    // The monitor task posts the tick once it has received it.
    const auto limit = std::chrono::steady_clock::now() + supervisortest::syncLimit;
    // The monitor runs on its own thread, so this wait is bounded by real time, not by the manual
    // clock.
    while (ui().window->dispatcher().pending() == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(ui().window->dispatcher().pending(), 0u) << "the monitor posted no tick";
  }
  env.pump();
}

void DashboardEnv::readNow() {
  ui().requestDashboardSnapshot();
  settle();
}

}  // namespace apptest
