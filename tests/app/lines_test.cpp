// The group and line boxes, line changes, and routing changes with their storing, on the
// headless backend with a scripted core.
#include <gtest/gtest.h>

#include <thread>

#include "app/dashboard_env.h"
#include "app/lines.h"
#include "state/protected_files.h"

namespace apptest {
namespace {

using namespace std::chrono_literals;

// Only the current member of Proxy varies; Media stays on US. Passing another name plays a report
// in which the core has changed lines while the set of names is the same.
std::vector<engine::ProxySelector> twoGroups(std::string proxyNow = "HK") {
  return {{.name = "Proxy", .now = std::move(proxyNow), .all = {"HK", "JP", "SG"}},
          {.name = "Media", .now = "US", .all = {"US", "UK"}}};
}

// The scripted core answers selectors() with an empty list, so the groups are handed to showGroups
// directly, once the tasks started by publish are done. Tab 1 is opened first, as the first unlock
// leaves the window on another page. Backend and tab calls return an error, so ASSERT_FALSE means
// success.
struct Lines : ::testing::Test {
  void SetUp() override {
    t.publish(t.core);
    t.settle();
    ASSERT_FALSE(ui().dashboard.tabs.SetCurrentIndex(1));
    ui().showGroups(twoGroups());
    ui().refresh();
  }
  app::appUI& ui() { return t.ui(); }
  DashboardEnv t;
};

TEST_F(Lines, AReportWithTheSameNamesKeepsTheBoxes) {
  ASSERT_FALSE(t.env.backend.select(*ui().group, 1));
  EXPECT_EQ(ui().node->items(), (std::vector<std::string>{"US", "UK"}));
  // Clears the recorded updates, so that the zero below covers only the report that follows. That
  // report changes Proxy's current member but no names, and must not refill the box or move the
  // user off Media.
  t.env.backend.resetRecords();
  ui().showGroups(twoGroups("JP"));
  EXPECT_EQ(t.env.backend.updates(*ui().group, ui::Property::items), 0);
  EXPECT_EQ(ui().group->currentIndex(), 1);

  // Another set: rebuilt, the chosen group kept while it exists, else the first.
  ui().showGroups(
      {{.name = "Auto", .all = {"A"}}, {.name = "Media", .now = "UK", .all = {"US", "UK"}}});
  // Media is kept by name, and its member box follows the report to UK, index 1. When Media
  // vanishes from the next set, the choice falls to the first group and to that group's current
  // member, B.
  EXPECT_EQ(ui().group->items(), (std::vector<std::string>{"Auto", "Media"}));
  EXPECT_EQ(ui().group->currentIndex(), 1);
  EXPECT_EQ(ui().node->currentIndex(), 1);
  ui().showGroups({{.name = "Other", .now = "B", .all = {"A", "B"}}});
  EXPECT_EQ(ui().group->currentIndex(), 0);
  EXPECT_EQ(ui().node->items(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ui().node->currentIndex(), 1);
  ui().showGroups({});
  EXPECT_TRUE(ui().group->items().empty());
  EXPECT_TRUE(ui().node->items().empty());
  EXPECT_FALSE(ui().routePanel->visible());
}

TEST_F(Lines, AMemberPickedButNotAppliedSurvivesAReport) {
  EXPECT_EQ(ui().node->currentIndex(), 0);  // HK, the core's
  ASSERT_FALSE(t.env.backend.select(*ui().node, 2));
  ui().showGroups(twoGroups());
  EXPECT_EQ(ui().node->currentIndex(), 2);
  // The core moved on by itself: the pick still stands.
  ui().showGroups(twoGroups("JP"));
  EXPECT_EQ(ui().node->currentIndex(), 2);
  // Picking the core's own member again lets later reports lead.
  ASSERT_FALSE(t.env.backend.select(*ui().node, 1));
  // The last report had the core on JP, so choosing JP leaves no open pick. This report can then
  // move the box back to HK.
  ui().showGroups(twoGroups("HK"));
  EXPECT_EQ(ui().node->currentIndex(), 0);
}

TEST_F(Lines, MemberLabelsCarryTheTestedDelays) {
  // A delay of 0 shows as a dash, a negative one as a timeout, and a positive one in milliseconds.
  // Writing the map changes no label; setVisibleNodes rebuilds them.
  ui().dashboard.lineDelays["Proxy"] = {{"HK", 0}, {"JP", -1}, {"SG", 87}};
  ui().setVisibleNodes("");
  EXPECT_EQ(ui().node->items(),
            (std::vector<std::string>{"HK  ·  —", "JP  ·  超时", "SG  ·  87 ms"}));
}

TEST_F(Lines, ALineChangeOnTheLiveCore) {
  ASSERT_FALSE(t.env.backend.select(*ui().node, 1));
  // Holding the call keeps the change under way long enough to see the controls disabled.
  t.core->hold(CoreCall::select);
  ASSERT_FALSE(t.env.backend.click(*ui().use));
  EXPECT_TRUE(ui().busy);
  EXPECT_FALSE(ui().use->enabled());
  EXPECT_FALSE(ui().lock->enabled());
  t.core->release(CoreCall::select);
  // The baseline is taken before settle, because the finished change is handled there and starts
  // the new exit check. The second settle lets that check finish too.
  const std::size_t probes = t.core->calls(CoreCall::exit);
  t.settle();
  t.settle();
  EXPECT_EQ(t.core->selected, (std::vector<std::pair<std::string, std::string>>{{"Proxy", "JP"}}));
  EXPECT_FALSE(ui().busy);
  EXPECT_EQ(ui().status->text(), "VPN 已连接 · 线路已切换");
  EXPECT_EQ(ui().groups[0].now, "JP");
  EXPECT_EQ(ui().dashboard.proxyGroups.rows[0][1], "JP");
  EXPECT_EQ(ui().node->currentIndex(), 1);
  // The exit is checked again.
  EXPECT_EQ(t.core->calls(CoreCall::exit), probes + 1);
  EXPECT_TRUE(ui().use->enabled());

  // After a refused change the group stays on JP, the last member the core accepted, although SG
  // was picked in the box.
  t.core->selectError = engine::errors::controllerRequestFailed;
  ASSERT_FALSE(t.env.backend.select(*ui().node, 2));
  ASSERT_FALSE(t.env.backend.click(*ui().use));
  t.settle();
  EXPECT_EQ(ui().status->text(), "VPN 已连接 · 线路切换失败");
  EXPECT_EQ(ui().groups[0].now, "JP");
}

TEST_F(Lines, ALineChangeWhoseCoreWentOnlyEnablesTheControls) {
  // A known text, to show afterwards that the finished change did not write its own status.
  ui().setStatus("VPN 已连接");
  ASSERT_FALSE(t.env.backend.select(*ui().node, 1));
  t.core->hold(CoreCall::select);
  ASSERT_FALSE(t.env.backend.click(*ui().use));
  ASSERT_TRUE(t.core->waitCalls(CoreCall::select, 1));
  // The core is taken away behind the window's back, without publish and its refresh, after the
  // call has reached it. The result then finds that its core is no longer the live one: it reports
  // nothing and leaves the group on HK, but must still end the busy state or the controls would
  // stay disabled.
  ui().connection.live.store(nullptr);
  t.core->release(CoreCall::select);
  t.settle();
  EXPECT_FALSE(ui().busy);
  EXPECT_EQ(ui().status->text(), "VPN 已连接");
  EXPECT_EQ(ui().groups[0].now, "HK");
  EXPECT_TRUE(ui().lock->enabled());
}

struct Routing : ::testing::Test {
  // The first unlock opened the configurations page (no link yet).
  void SetUp() override { ASSERT_FALSE(ui().dashboard.tabs.SetCurrentIndex(0)); }
  app::appUI& ui() { return t.ui(); }
  // The buttons stand in the order rule, global, direct.
  void clickMode(std::size_t i) {
    ASSERT_FALSE(t.env.backend.click(*ui().dashboard.modeButtons[i]));
  }
  std::vector<bool> marks() {
    std::vector<bool> m;
    for (ui::PushButton* b : ui().dashboard.modeButtons) m.push_back(b->selected());
    return m;
  }
  DashboardEnv t;
};

TEST_F(Routing, AChangeWithoutACoreIsRecordedForTheNextConnection) {
  ASSERT_EQ(*ui().connection.routing.load(), (engine::RoutingOptions{"rule", true, false}));
  clickMode(2);
  // Until the task has finished, the mode buttons and the proxy box are disabled, so a second
  // change cannot start on top of the first.
  EXPECT_EQ(ui().status->text(), "正在应用出站设置…");
  EXPECT_FALSE(ui().dashboard.modeButtons[0]->enabled());
  EXPECT_FALSE(ui().proxyCheck->enabled());
  t.settle();
  EXPECT_EQ(ui().status->text(), "出站设置已保存，连接时生效。");
  EXPECT_EQ(*ui().connection.routing.load(), (engine::RoutingOptions{"direct", true, false}));
  auto stored = t.env.storedStartup();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->mode, "direct");
  EXPECT_TRUE(stored->systemProxy);
  // The logon start of the first unlock stays as it was.
  EXPECT_TRUE(stored->enabled);
  EXPECT_EQ(marks(), (std::vector<bool>{false, false, true}));
  EXPECT_TRUE(ui().dashboard.modeButtons[0]->enabled());

  ASSERT_FALSE(t.env.backend.toggle(*ui().dashboard.tunCheck));
  t.settle();
  // The third routing value says that TUN is disabled, so its sense is opposite to the box:
  // checked is false, and unchecking it here gives true, stored as tunDisabled.
  EXPECT_EQ(*ui().connection.routing.load(), (engine::RoutingOptions{"direct", true, true}));
  EXPECT_TRUE(t.env.storedStartup()->tunDisabled);
}

TEST_F(Routing, TheSelectedModeAgainDoesNothing) {
  // The first unlock may already have logged activity, so the row count is compared with this
  // baseline, not with zero.
  const std::size_t rows = ui().dashboard.activity.size();
  clickMode(0);
  EXPECT_FALSE(ui().dashboard.updatingRouting);
  EXPECT_EQ(ui().dashboard.activity.size(), rows);
  EXPECT_EQ(t.env.storedStartup()->mode, "rule");
}

TEST_F(Routing, AppliedToTheLiveCoreAndStored) {
  t.publish(t.core);
  t.settle();
  clickMode(1);
  t.settle();
  t.settle();
  EXPECT_EQ(t.core->routings, (std::vector<engine::RoutingOptions>{{"global", true, false}}));
  EXPECT_EQ(ui().status->text(), "出站设置已应用。");
  EXPECT_EQ(t.env.storedStartup()->mode, "global");

  // Only the move onto the startup file's name fails; other file calls succeed. The core thus
  // takes the change and only the storing goes wrong. The routing in use keeps the new values,
  // since the core already runs with them, and the status tells the user that they were not saved.
  t.env.fileFault = [](const testsupport::PortCall& c) -> base::Error {
    if (c.op == "move" && c.path.ends_with(state::startupFileName)) return base::newError("denied");
    return {};
  };
  ASSERT_FALSE(t.env.backend.toggle(*ui().proxyCheck));
  t.settle();
  EXPECT_EQ(ui().status->text(), "设置已应用，但本机未能保存。");
  EXPECT_EQ(*ui().connection.routing.load(), (engine::RoutingOptions{"global", false, false}));
}

TEST_F(Routing, GlobalWithoutAVerifiedDirectRouteFallsBackToTheOldMode) {
  t.publish(t.core);
  t.settle();
  t.core->routingError = engine::errors::noVerifiedDirectRoute;
  clickMode(1);
  // The button is marked at once, before the core has answered. When the core refuses, the mark,
  // modeIndex and the recorded routing all go back to rule, and nothing new is stored.
  EXPECT_EQ(marks(), (std::vector<bool>{false, true, false}));
  t.settle();
  EXPECT_EQ(ui().status->text(), "无法核对订阅服务器的直连地址，请切换到规则模式。");
  EXPECT_EQ(*ui().connection.routing.load(), (engine::RoutingOptions{"rule", true, false}));
  EXPECT_EQ(ui().dashboard.modeIndex, 0);
  EXPECT_EQ(marks(), (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(ui().dashboard.tunCheck->checked());
  EXPECT_TRUE(ui().dashboard.modeButtons[1]->enabled());
  EXPECT_EQ(t.env.storedStartup()->mode, "rule");

  // Another error gets its own message, and the proxy box returns to checked in the same way.
  t.core->routingError = engine::errors::systemProxyFailed;
  ASSERT_FALSE(t.env.backend.toggle(*ui().proxyCheck));
  t.settle();
  EXPECT_EQ(ui().status->text(), "出站设置应用失败，请检查 Windows 网络设置。");
  EXPECT_TRUE(ui().proxyCheck->checked());
}

TEST_F(Routing, TheChangeWaitsForTheRoutingLock) {
  // The test holds the lock that the change needs, so the task cannot record anything yet.
  std::unique_lock held(ui().connection.routingMu);
  clickMode(2);
  // Let the task reach the lock; nothing is recorded meanwhile.
  std::this_thread::sleep_for(20ms);
  // A slow task cannot make these checks fail, since the lock is still held here.
  EXPECT_EQ(ui().connection.routing.load()->mode, "rule");
  EXPECT_TRUE(ui().dashboard.updatingRouting);
  // Must come before settle, which would otherwise wait for a task blocked on this lock.
  held.unlock();
  t.settle();
  EXPECT_EQ(ui().connection.routing.load()->mode, "direct");
}

TEST_F(Routing, AnUnknownModeIsRefused) {
  // applyRouting is called directly because the buttons offer only known modes. A refused mode
  // must leave the recorded routing as it was.
  EXPECT_TRUE(base::is(ui().applyRouting(base::Context::background(), {.mode = "tunnel"}),
                       engine::errors::invalidConnectionProfile));
  EXPECT_FALSE(ui().applyRouting(base::Context::background(), {.mode = ""}));
  EXPECT_EQ(ui().connection.routing.load()->mode, "rule");
}

TEST_F(Routing, CaptionsShowWhatTheCoreReallyDoes) {
  EXPECT_EQ(ui().proxyCheck->text(), "系统代理");
  t.publish(t.core);
  t.settle();
  engine::SnapshotResult r;
  // A start time is needed for the reading to be accepted. tun keeps its default, off, so the TUN
  // caption reports it as closed even though the routing does not disable it: captions follow the
  // core's reading, not the boxes.
  r.snapshot.started = t.env.run.clock.now();
  r.snapshot.systemProxy = true;
  t.core->reading = r;
  t.readNow();
  EXPECT_EQ(ui().proxyCheck->text(), "系统代理 · 已开启");
  EXPECT_EQ(ui().dashboard.tunCheck->text(), "虚拟网卡 · 已关闭");
}

}  // namespace
}  // namespace apptest
