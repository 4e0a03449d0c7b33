// The dashboard's side of the application on the headless backend: a core whose telemetry,
// checks, group test, close and line selection the test scripts (each call may be held until
// the test releases it), and an unlocked window on the manual clock with helpers that play the
// monitor's ticks and wait for the tasks the views start.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_env.h"
#include "app/app_ui.h"

namespace apptest {

using namespace std::chrono_literals;

// The calls of the window on a core.
enum class CoreCall { snapshot, services, exit, testGroup, close, select, routing };

class ViewCore final : public app::RunningCore {
 public:
  ViewCore() = default;

  std::shared_ptr<engine::DoneChannel> done() override { return done_; }
  void stop() override;
  base::Error reload(const base::Context&, base::ByteView) override { return {}; }
  bool configuredRouteReady(const base::Context&) override { return true; }
  base::Error applyRouting(const base::Context& ctx, const engine::RoutingOptions& r) override;
  base::Result<std::vector<engine::ProxySelector>> selectors(const base::Context&) override {
    return std::vector<engine::ProxySelector>{};
  }

  engine::SnapshotResult snapshot(const base::Context& ctx) override;
  std::array<engine::ServiceCheck, engine::serviceTargets.size()> checkServices(
      const base::Context& ctx) override;
  base::Result<engine::ExitInfo> checkIP(const base::Context& ctx) override;
  base::Result<std::map<std::string, std::int64_t>> testGroup(const base::Context& ctx,
                                                              std::string_view group) override;
  base::Error closeConnection(const base::Context& ctx, std::string_view id) override;
  base::Error selectProxy(const base::Context& ctx, std::string_view group,
                          std::string_view member) override;

  // Calls of this kind wait from now on until release() or the end of their context.
  void hold(CoreCall call);
  void release(CoreCall call);
  // Waits until n calls of this kind have come in.
  bool waitCalls(CoreCall call, std::size_t n);
  std::size_t calls(CoreCall call);

  // What the calls answer (set before the call; guarded by the monitor's lock while calls run).
  engine::SnapshotResult reading;
  std::array<engine::ServiceCheck, engine::serviceTargets.size()> services{};
  base::Result<engine::ExitInfo> exit = base::fail(engine::errors::couldNotStartCore);
  base::Result<std::map<std::string, std::int64_t>> delays = std::map<std::string, std::int64_t>{};
  base::Error closeError;
  base::Error selectError;
  base::Error routingError;

  // What was asked.
  std::vector<std::string> closed;
  std::vector<std::pair<std::string, std::string>> selected;
  std::vector<std::string> tested;
  std::vector<engine::RoutingOptions> routings;
  int stops = 0;

  Monitor m;

 private:
  // Counts the call and waits while it is held; the context's error when it ended meanwhile.
  base::Error enter(CoreCall call, const base::Context& ctx, std::unique_lock<std::mutex>& lock);
  std::map<CoreCall, std::size_t> calls_;
  std::map<CoreCall, bool> held_;
  std::shared_ptr<engine::DoneChannel> done_ = std::make_shared<engine::DoneChannel>(1);
};

// Connections, DNS rows and log rows for snapshots.
engine::ConnectionRow connection(std::string id, std::string destination,
                                 std::string chain = "Proxy → HK");
std::string uuid(int n);

class DashboardEnv {
 public:
  DashboardEnv();
  ~DashboardEnv();

  app::appUI& ui() { return env.ui(); }
  // Publishes the core as live (null: none) and runs refresh, as a state report does.
  void publish(const std::shared_ptr<ViewCore>& core);
  // Moves the manual clock by d; with a tick due, waits for the monitor's post and runs it.
  void advance(base::Duration d);
  // Waits for every task but the monitor and runs what they posted.
  void settle() { env.settle(); }
  // A snapshot read now (as a closed connection asks for one) and its result.
  void readNow();
  // The texts of a table model.
  static std::vector<std::vector<std::string>> rows(const app::tableRows& model) {
    return model.rows;
  }
  // The wall clock the views read.
  engine::WallTime wall = engine::WallTime(std::chrono::hours(24 * 365 * 55));
  base::TimePoint monitorStart{};

  AppEnv env;
  std::shared_ptr<ViewCore> core = std::make_shared<ViewCore>();
};

}  // namespace apptest
