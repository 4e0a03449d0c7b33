// The notification-area icon on the headless backend: its badge, tooltip and menu lines for
// every state, the click and the menu's commands, a build without the icon; and the route
// check through a real stand-in core to a local HTTPS origin named like the two route hosts,
// with the throttling on a manual clock.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_ui.h"
#include "app/palette.h"
#include "app/tray.h"
#include "engine/checks.h"
#include "engine/engine_env.h"
#include "platform/ports.h"
#include "supervisor/idle_core.h"
#include "support/ports/reserved_ports.h"
#include "ui/toolkit/headless.h"

namespace apptest {
namespace {

using namespace std::chrono_literals;
using app::trayText::connected;
using app::trayText::disconnected;

// A core without an engine behind it: it runs, but has no probe client.
using StubCore = testsupport::IdleCore;

std::string tip(std::string_view state, std::string_view mode, std::string_view connectivity) {
  return "FerroWind VPN · " + std::string(state) + " · " + std::string(mode) + " · " +
         std::string(connectivity);
}

// The window of an application on the headless backend and a manual clock, with its closing
// handler and (unless `install` is false) its tray, shown as it is once the window is idle.
class TrayApp {
 public:
  explicit TrayApp(bool install = true) {
    app.backend = &backend;
    app.ports.clock = &clock;
    setRouting("rule");
    if (base::Error err = app.create()) ADD_FAILURE() << err.text();
    app.attachClosingHandler();
    if (install) {
      app.installTray();
      // The icon is added once the window is idle: what the window had queued before it runs.
      backend.runPosted(*app.window);
    }
  }
  ~TrayApp() { app.disposeTray(); }

  void setRouting(std::string mode, bool systemProxy = true) {
    app.connection.routing.store(std::make_shared<engine::RoutingOptions>(
        engine::RoutingOptions{.mode = std::move(mode), .systemProxy = systemProxy}));
  }
  ui::NotifyIcon& icon() { return *app.tray->icon; }
  std::string line(std::size_t i) { return icon().actions()[i].text; }
  // Waits for every task, then runs what they posted.
  void settle() {
    app.work.wait();
    backend.runPosted(*app.window);
  }
  // Runs what arrives on the window thread until something has run (bounded by 20 s).
  bool pumpSome() {
    for (int i = 0; i < 2000; ++i) {
      if (backend.runPosted(*app.window) > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void expectState(std::string_view state, std::string_view mode, std::string_view connectivity,
                   ui::Color badge) {
    EXPECT_EQ(icon().toolTip(), tip(state, mode, connectivity));
    EXPECT_EQ(line(0), state);
    EXPECT_EQ(line(1), mode);
    EXPECT_EQ(line(2), connectivity);
    EXPECT_EQ(icon().image(), (ui::IconImage{app::trayIconResource, badge}));
  }

  base::ManualClock clock;
  ui::HeadlessBackend backend;
  app::appUI app;
};

TEST(Tray, WithoutACoreTheGreyBadgeAndTheMenuLines) {
  TrayApp t;
  ASSERT_NE(t.app.tray, nullptr);
  EXPECT_TRUE(t.icon().visible());
  EXPECT_EQ(t.app.window->icon(), (ui::IconImage{app::trayIconResource, std::nullopt}));
  t.expectState(disconnected, "规则", "连通性未检测", app::uiMuted);
  const auto& menu = t.icon().actions();
  ASSERT_EQ(menu.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(menu[i].enabled) << i;
    EXPECT_EQ(t.backend.chooseMenu(t.icon(), i), ui::headlessErrors::notReachable);
  }
  EXPECT_TRUE(menu[3].separator);
  EXPECT_EQ(menu[app::trayMenuOpen].text, "打开 FerroWind VPN");
  EXPECT_EQ(menu[app::trayMenuExit].text, "退出");
  EXPECT_TRUE(menu[app::trayMenuOpen].enabled);
  EXPECT_TRUE(menu[app::trayMenuExit].enabled);
}

TEST(Tray, TheModeLineFollowsTheRouting) {
  TrayApp t;
  struct Case {
    const char* mode;
    const char* line;
  };
  for (Case c : {Case{"direct", "直连"}, Case{"global", "全局"}, Case{"rule", "规则"},
                 Case{"", "规则"}, Case{"Global", "规则"}, Case{"tun", "规则"}}) {
    SCOPED_TRACE(c.mode);
    t.setRouting(c.mode);
    t.app.refreshTray(false);
    t.expectState(disconnected, c.line, "连通性未检测", app::uiMuted);
  }
}

TEST(Tray, ACoreWithoutProbeClientShowsBlueAndStartsNoCheck) {
  TrayApp t;
  auto core = std::make_shared<StubCore>();
  t.app.connection.live.store(core);
  t.app.refreshTray(false);
  t.expectState(connected, "规则", "连通性检测中", app::uiAccent);
  EXPECT_EQ(t.app.tray->pending, nullptr);
  EXPECT_EQ(t.app.tray->engine, core);
  t.app.connection.live.store(nullptr);
  t.app.refreshTray(false);
  t.expectState(disconnected, "规则", "连通性未检测", app::uiMuted);
}

TEST(Tray, TheIconIsAddedOnceTheWindowIsIdle) {
  TrayApp t(false);
  t.app.installTray();
  ASSERT_NE(t.app.tray, nullptr);
  // Ready, with its badge and menu, but not in the notification area before the window is up.
  EXPECT_FALSE(t.icon().visible());
  EXPECT_EQ(t.icon().actions().size(), 6u);
  t.backend.runPosted(*t.app.window);
  EXPECT_TRUE(t.icon().visible());
  // Disposed before the window was idle: nothing is added.
  TrayApp early(false);
  early.app.installTray();
  early.app.disposeTray();
  early.backend.runPosted(*early.app.window);
  EXPECT_EQ(early.app.tray, nullptr);
}

TEST(Tray, AClickAndOpenShowTheHiddenWindow) {
  TrayApp t;
  for (bool menu : {false, true}) {
    SCOPED_TRACE(menu);
    t.app.window->setVisible(false);
    ASSERT_FALSE(t.app.window->visible());
    if (menu) {
      ASSERT_FALSE(t.backend.chooseMenu(t.icon(), app::trayMenuOpen));
    } else {
      ASSERT_FALSE(t.backend.clickIcon(t.icon()));
    }
    EXPECT_TRUE(t.app.window->visible());
  }
}

TEST(Tray, ExitClosesTheWindowLikeItsCloseButton) {
  TrayApp t;
  auto core = std::make_shared<StubCore>();
  t.app.connection.live.store(core);
  ASSERT_FALSE(t.backend.chooseMenu(t.icon(), app::trayMenuExit));
  // Asked, not done inside the menu's handler.
  EXPECT_FALSE(t.app.window->dispatcher().closed());
  EXPECT_EQ(core->stops, 0);
  t.backend.runPosted(*t.app.window);
  EXPECT_TRUE(t.app.window->dispatcher().closed());
  EXPECT_TRUE(t.app.dashboard.viewContext.ctx.done());
  // The closing handler's last safety net stopped the live core.
  EXPECT_EQ(core->stops, 1);
  EXPECT_EQ(t.app.connection.live.load(), nullptr);
  // After the view context has ended a refresh changes nothing.
  const std::string before = t.icon().toolTip();
  t.app.connection.live.store(std::make_shared<StubCore>());
  t.app.refreshTray(true);
  EXPECT_EQ(t.icon().toolTip(), before);
}

TEST(Tray, WithoutTheIconResourceThereIsNoTrayAndNoError) {
  TrayApp t(false);
  t.backend.setIconMissing(app::trayIconResource);
  t.app.installTray();
  EXPECT_EQ(t.app.tray, nullptr);
  EXPECT_EQ(t.app.window->icon(), ui::IconImage{});
  // Every tray operation does nothing.
  t.app.connection.live.store(std::make_shared<StubCore>());
  t.app.refreshTray(true);
  t.app.disposeTray();
  EXPECT_TRUE(t.backend.messageBoxes().empty());
}

TEST(Tray, DisposeRemovesTheIconOnce) {
  TrayApp t;
  t.app.disposeTray();
  EXPECT_EQ(t.app.tray, nullptr);
  t.app.disposeTray();
  t.app.refreshTray(true);
  EXPECT_EQ(t.app.tray, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The route check through a stand-in core: each route host leads either to the origin or to a
// closed port.

std::vector<std::string> routeHosts() {
  return {engine::trayRouteHosts.begin(), engine::trayRouteHosts.end()};
}

class TrayOrigin : public enginetest::Origin {
 public:
  TrayOrigin() : Origin(routeHosts(), "tray_origin") {}
};

// The routes of the stand-in core: host i to the origin when `toOrigin[i]`, else to `closed`.
std::string remapped(int origin, int closed, std::array<bool, 2> toOrigin) {
  std::string yaml = "x-double-remap:\n";
  for (std::size_t i = 0; i < engine::trayRouteHosts.size(); ++i) {
    yaml += "  '" + std::string(engine::trayRouteHosts[i]) +
            ":443': " + std::to_string(toOrigin[i] ? origin : closed) + "\n";
  }
  return yaml;
}

base::Json answer(int status) {
  base::Json route = {{"path", engine::trayRoutePath}, {"status", status}};
  if (status == 302) route["redirect"] = "https://portal.example/login";
  return base::Json::array({route});
}

base::Json holdEverything() {
  return base::Json::array({{{"path", engine::trayRoutePath}, {"hold", true}}});
}

class TrayRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = origin.open();
    if (!why.empty()) GTEST_SKIP() << why;
    env.probeCaFile = origin.caFile();
    auto port = closedPorts.take();
    ASSERT_TRUE(port) << port.error().text();
    closed = *port;
  }
  // A core whose route hosts lead as given.
  std::shared_ptr<app::RunningCore> startCore(std::array<bool, 2> toOrigin) {
    auto started = env.start(enginetest::subscription(remapped(origin.port(), closed, toOrigin)),
                             engine::RoutingOptions{"rule", false, true});
    EXPECT_TRUE(started) << started.error().text();
    if (!started) return nullptr;
    return app::engineCore(*started);
  }

  TrayOrigin origin;
  enginetest::EngineEnv env;
  // Held for the whole test, so that the closed route host stays closed.
  testsupport::ReservedPorts closedPorts;
  int closed = 0;
};

TEST_F(TrayRoute, OneAnswer204IsEnoughTwoOtherOutcomesAreNot) {
  struct Case {
    const char* name;
    std::array<bool, 2> toOrigin;
    int status;  // of the origin
    bool out;
  };
  const Case cases[] = {
      {"static host 204, portal host refused", {true, false}, 204, true},
      {"static host refused, portal host 204", {false, true}, 204, true},
      {"both 204", {true, true}, 204, true},
      {"302 and refused", {true, false}, 302, false},
      {"200 and refused", {false, true}, 200, false},
      {"both 302", {true, true}, 302, false},
      {"both refused", {false, false}, 204, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    origin.setRoutes(answer(c.status));
    auto core = startCore(c.toOrigin);
    ASSERT_NE(core, nullptr);
    TrayApp t;
    t.app.connection.live.store(core);
    t.app.refreshTray(false);
    t.expectState(connected, "规则", "连通性检测中", app::uiAccent);
    ASSERT_NE(t.app.tray->pending, nullptr);
    t.settle();
    EXPECT_EQ(t.app.tray->pending, nullptr);
    if (c.out) {
      t.expectState(connected, "规则", "连接能连通", app::uiGood);
    } else {
      t.expectState(connected, "规则", "连接连不通", app::trayBlocked);
    }
    EXPECT_EQ(t.app.tray->checkedAt, t.clock.now());
    t.app.shutdown();
  }
}

TEST_F(TrayRoute, ACheckIsRepeatedOnlyAfterAMinute) {
  origin.setRoutes(answer(204));
  auto core = startCore({true, false});
  ASSERT_NE(core, nullptr);
  TrayApp t;
  t.app.connection.live.store(core);
  t.app.refreshTray(false);
  t.settle();
  t.expectState(connected, "规则", "连接能连通", app::uiGood);
  const base::TimePoint first = t.app.tray->checkedAt;

  // 20 s on, and up to just before the minute: the ticks only repaint.
  for (base::Duration step : {base::Duration(20s), base::Duration(39s), base::Duration(999ms)}) {
    t.clock.advance(step);
    t.app.refreshTray(false);
    EXPECT_EQ(t.app.tray->pending, nullptr);
    t.expectState(connected, "规则", "连接能连通", app::uiGood);
  }
  // The first tick after the minute checks again, keeping the shown result meanwhile.
  origin.setRoutes(answer(302));
  t.clock.advance(1ms);
  t.app.refreshTray(false);
  ASSERT_NE(t.app.tray->pending, nullptr);
  t.expectState(connected, "规则", "连接能连通", app::uiGood);
  t.settle();
  t.expectState(connected, "规则", "连接连不通", app::trayBlocked);
  EXPECT_EQ(t.app.tray->checkedAt, first + app::trayCheckInterval);

  // A forced refresh starts over at once.
  origin.setRoutes(answer(204));
  t.app.refreshTray(true);
  t.expectState(connected, "规则", "连通性检测中", app::uiAccent);
  ASSERT_NE(t.app.tray->pending, nullptr);
  t.settle();
  t.expectState(connected, "规则", "连接能连通", app::uiGood);
  t.app.shutdown();
}

TEST_F(TrayRoute, ARoutingChangeCancelsTheCheckAndDropsItsLateOutcome) {
  origin.setRoutes(holdEverything());
  auto core = startCore({true, true});
  ASSERT_NE(core, nullptr);
  TrayApp t;
  t.app.connection.live.store(core);
  t.app.refreshTray(false);
  const std::shared_ptr<app::trayCheck> first = t.app.tray->pending;
  ASSERT_NE(first, nullptr);

  t.setRouting("global");
  t.app.refreshTray(false);
  const std::shared_ptr<app::trayCheck> second = t.app.tray->pending;
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  t.expectState(connected, "全局", "连通性检测中", app::uiAccent);

  // The cancelled check ends at once and posts "does not get out"; it is dropped.
  ASSERT_TRUE(t.pumpSome());
  EXPECT_EQ(t.app.tray->pending, second);
  EXPECT_EQ(t.app.tray->result, app::trayUnknown);
  t.expectState(connected, "全局", "连通性检测中", app::uiAccent);

  // The new one runs into its deadline while the origin holds both requests.
  t.clock.advance(app::trayCheckTimeout);
  t.settle();
  EXPECT_EQ(t.app.tray->pending, nullptr);
  t.expectState(connected, "全局", "连接连不通", app::trayBlocked);
  t.app.shutdown();
}

TEST_F(TrayRoute, ClosingTheWindowEndsARunningCheck) {
  origin.setRoutes(holdEverything());
  auto core = startCore({true, true});
  ASSERT_NE(core, nullptr);
  TrayApp t;
  t.app.connection.live.store(core);
  t.app.refreshTray(false);
  ASSERT_NE(t.app.tray->pending, nullptr);
  // The closing handler waits for the check, which the view context's end cancels.
  ASSERT_TRUE(t.backend.close(*t.app.window));
  EXPECT_EQ(t.app.connection.live.load(), nullptr);
  t.expectState(connected, "规则", "连通性检测中", app::uiAccent);
}

}  // namespace
}  // namespace apptest
