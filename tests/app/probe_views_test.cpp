// The connectivity probe, its tiles and exit line, the group tables and the group delay test,
// on the headless backend with a scripted core.
#include <gtest/gtest.h>

#include "app/dashboard_env.h"
#include "app/palette.h"

namespace apptest {
namespace {

struct Tile {
  std::string text;
  ui::Color color;
  bool operator==(const Tile&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Tile& t) {
  return os << t.text << " #" << std::hex << t.color.rgb() << std::dec;
}

std::vector<Tile> tiles(app::appUI& ui) {
  std::vector<Tile> all;
  for (ui::Label* l : ui.dashboard.serviceTiles) all.push_back({l->text(), *l->textColor()});
  return all;
}

TEST(Probe, TilesMatchTheServicesIgnoringCaseWithEachText) {
  DashboardEnv t;
  t.core->services = {{
      {.name = "google", .milliseconds = 182, .httpStatus = 204, .available = true},
      {.name = "GITHUB", .milliseconds = 95, .httpStatus = 403, .available = false},
      {.name = "YouTube", .milliseconds = 0, .httpStatus = 0, .available = false},
      {.name = "Claude", .milliseconds = 12, .httpStatus = 200, .available = true},
  }};
  t.core->exit = engine::ExitInfo{.ip = "203.0.113.7", .country = "HK", .asn = "AS4760"};
  t.publish(t.core);
  // The probe starts with the binding and shows that it runs.
  EXPECT_TRUE(t.ui().dashboard.measuring);
  EXPECT_FALSE(t.ui().dashboard.measure->enabled());
  EXPECT_EQ(t.ui().dashboard.serviceSummary->text(), "正在检测…");
  EXPECT_EQ(t.ui().dashboard.exitDetails->text(), "正在检测公网出口…");
  t.settle();

  EXPECT_EQ(tiles(t.ui()), (std::vector<Tile>{{"可用 · 182 ms", app::uiGood},
                                              {"HTTP 403 · 95 ms", app::uiWarn},
                                              {"未通过", app::uiWarn},
                                              {"未完成", app::uiMuted}}));
  const app::dashboardUI& d = t.ui().dashboard;
  EXPECT_EQ(d.serviceSummary->text(), "1 / 4 个服务可用");
  EXPECT_EQ(d.exitAddress->text(), "203.0.113.7");
  EXPECT_EQ(d.exitAddress->toolTip(), "203.0.113.7");
  EXPECT_EQ(d.exitDetails->text(), "HK  ·  AS4760");
  EXPECT_FALSE(d.measuring);
  EXPECT_TRUE(d.measure->enabled());
}

TEST(Probe, TheExitLineInEachCase) {
  struct Case {
    std::string name;
    base::Result<engine::ExitInfo> exit;
    std::string address, details;
  };
  const std::vector<Case> cases = {
      {"all details", engine::ExitInfo{"198.51.100.2", "JP", "Example Net", "AS1"}, "198.51.100.2",
       "JP  ·  Example Net  ·  AS1"},
      {"no details", engine::ExitInfo{.ip = "198.51.100.2"}, "198.51.100.2", "当前检测出口"},
      {"empty address", engine::ExitInfo{.country = "JP"}, "—", "暂时无法检测公网出口"},
      {"failed", base::fail(engine::errors::couldNotStartCore), "—", "暂时无法检测公网出口"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DashboardEnv t;
    t.core->exit = c.exit;
    t.publish(t.core);
    t.settle();
    EXPECT_EQ(t.ui().dashboard.exitAddress->text(), c.address);
    EXPECT_EQ(t.ui().dashboard.exitDetails->text(), c.details);
  }
}

TEST(Probe, ServicesUnfinishedWithinTheDeadlineShowAsSuch) {
  DashboardEnv t;
  t.core->exit = engine::ExitInfo{.ip = "198.51.100.2"};
  t.core->hold(CoreCall::services);
  t.publish(t.core);
  ASSERT_TRUE(t.core->waitCalls(CoreCall::services, 1));
  ASSERT_TRUE(t.core->waitCalls(CoreCall::exit, 1));
  t.env.run.clock.advance(app::probeTimeout);
  t.settle();
  EXPECT_EQ(tiles(t.ui()), std::vector<Tile>(4, Tile{"未完成", app::uiMuted}));
  EXPECT_EQ(t.ui().dashboard.serviceSummary->text(), "0 / 4 个服务可用");
  EXPECT_EQ(t.ui().dashboard.exitAddress->text(), "198.51.100.2");
}

TEST(Probe, StaleResultsAreDropped) {
  struct Case {
    std::string name;
    std::function<void(DashboardEnv&)> disturb;
    std::string firstTile;  // what the first tile shows once every probe has ended
  };
  const std::vector<Case> cases = {
      {"after a lock", [](DashboardEnv& t) { t.ui().lockApplication(); }, "—"},
      // The second core's probe answers with nothing.
      {"after an engine change", [](DashboardEnv& t) { t.publish(std::make_shared<ViewCore>()); },
       "未完成"},
      {"after a generation change",
       [](DashboardEnv& t) {
         ++t.ui().dashboard.probeGeneration;
         t.ui().clearProbeResults();
       },
       "—"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DashboardEnv t;
    t.core->exit = engine::ExitInfo{.ip = "198.51.100.2"};
    t.core->services[0] = {.name = "Google", .milliseconds = 5, .available = true};
    t.core->hold(CoreCall::exit);
    t.publish(t.core);
    ASSERT_TRUE(t.core->waitCalls(CoreCall::exit, 1));
    c.disturb(t);
    t.core->release(CoreCall::exit);
    t.settle();
    EXPECT_EQ(t.ui().dashboard.exitAddress->text(), "—");
    EXPECT_EQ(t.ui().dashboard.serviceTiles[0]->text(), c.firstTile);
  }
}

TEST(Groups, RowsAndSummaryWithTheirDelays) {
  DashboardEnv t;
  t.publish(t.core);
  t.settle();
  t.ui().showGroups({{.name = "Proxy", .now = "HK", .all = {"HK", "JP"}, .delay = 120},
                     {.name = "Media", .now = "US", .all = {"US"}, .delay = -1},
                     {.name = "Auto", .now = "SG", .all = {"SG"}, .delay = 0}});
  const std::vector<std::vector<std::string>> rows = {
      {"Proxy", "HK", "120 ms"}, {"Media", "US", "超时"}, {"Auto", "SG", "—"}};
  EXPECT_EQ(t.ui().dashboard.proxyGroups.rows, rows);
  EXPECT_EQ(t.ui().dashboard.dashboardGroups.rows, rows);
  EXPECT_EQ(t.ui().dashboard.groupSummary->text(), "3 个策略组 · 1 个超时");

  t.ui().showGroups({{.name = "Proxy", .now = "HK", .all = {"HK"}, .delay = 87}});
  EXPECT_EQ(t.ui().dashboard.groupSummary->text(), "1 个策略组");
  t.ui().showGroups({});
  EXPECT_EQ(t.ui().dashboard.groupSummary->text(), "尚无线路");
  EXPECT_TRUE(t.ui().dashboard.proxyGroups.rows.empty());
}

TEST(Groups, ATableRowChoosesTheGroupBox) {
  DashboardEnv t;
  t.publish(t.core);
  t.settle();
  t.ui().showGroups({{.name = "Proxy", .now = "HK", .all = {"HK", "JP"}},
                     {.name = "Media", .now = "US", .all = {"US", "UK"}}});
  ASSERT_FALSE(t.ui().dashboard.tabs.SetCurrentIndex(1));
  ASSERT_FALSE(t.env.backend.select(*t.ui().dashboard.groupsTable, 1));
  EXPECT_EQ(t.ui().group->currentIndex(), 1);
  EXPECT_EQ(t.ui().node->items(), (std::vector<std::string>{"US", "UK"}));
  EXPECT_EQ(t.ui().node->currentIndex(), 0);
}

TEST(Groups, AGroupTestUpdatesTheDelaysOfThatGroup) {
  DashboardEnv t;
  t.publish(t.core);
  t.settle();
  t.ui().showGroups({{.name = "Proxy", .now = "HK", .all = {"HK", "JP", "SG"}, .delay = 300},
                     {.name = "Media", .now = "US", .all = {"US"}, .delay = 50}});
  t.ui().refresh();
  ASSERT_FALSE(t.ui().dashboard.tabs.SetCurrentIndex(1));
  ASSERT_TRUE(t.ui().dashboard.testLine->effectivelyEnabled());
  ASSERT_FALSE(t.env.backend.select(*t.ui().node, 1));
  t.core->delays = std::map<std::string, std::int64_t>{{"HK", 87}, {"JP", -1}, {"SG", 0}};
  t.core->hold(CoreCall::testGroup);
  ASSERT_FALSE(t.env.backend.click(*t.ui().dashboard.testLine));
  EXPECT_EQ(t.ui().dashboard.proxyNotice->text(), "正在测试所选策略组…");
  EXPECT_FALSE(t.ui().dashboard.testLine->enabled());
  t.core->release(CoreCall::testGroup);
  t.settle();

  EXPECT_EQ(t.core->tested, (std::vector<std::string>{"Proxy"}));
  EXPECT_EQ(t.ui().dashboard.proxyNotice->text(), "测试完成，线路延迟已更新。");
  EXPECT_EQ(
      t.ui().dashboard.proxyGroups.rows,
      (std::vector<std::vector<std::string>>{{"Proxy", "HK", "87 ms"}, {"Media", "US", "50 ms"}}));
  EXPECT_EQ(t.ui().node->items(),
            (std::vector<std::string>{"HK  ·  87 ms", "JP  ·  超时", "SG  ·  —"}));
  // The line picked before the test stays picked.
  EXPECT_EQ(t.ui().node->currentIndex(), 1);
  EXPECT_TRUE(t.ui().dashboard.testLine->enabled());

  t.core->delays = base::fail(engine::errors::controllerRequestFailed);
  ASSERT_FALSE(t.env.backend.click(*t.ui().dashboard.testLine));
  t.settle();
  EXPECT_EQ(t.ui().dashboard.proxyNotice->text(), "暂时无法测试该策略组。");
  EXPECT_EQ(t.ui().dashboard.proxyGroups.rows[0][2], "87 ms");
}

TEST(Groups, AGroupTestForAnotherCoreIsDropped) {
  DashboardEnv t;
  t.publish(t.core);
  t.settle();
  t.ui().showGroups({{.name = "Proxy", .now = "HK", .all = {"HK"}, .delay = 300}});
  t.ui().refresh();
  ASSERT_FALSE(t.ui().dashboard.tabs.SetCurrentIndex(1));
  t.core->delays = std::map<std::string, std::int64_t>{{"HK", 87}};
  t.core->hold(CoreCall::testGroup);
  ASSERT_FALSE(t.env.backend.click(*t.ui().dashboard.testLine));
  ASSERT_TRUE(t.core->waitCalls(CoreCall::testGroup, 1));
  auto other = std::make_shared<ViewCore>();
  t.publish(other);
  t.ui().showGroups({{.name = "Proxy", .now = "HK", .all = {"HK"}, .delay = 300}});
  t.core->release(CoreCall::testGroup);
  t.settle();
  EXPECT_EQ(t.ui().dashboard.proxyNotice->text(), "正在测试所选策略组…");
  EXPECT_EQ(t.ui().dashboard.proxyGroups.rows[0][2], "300 ms");
  EXPECT_FALSE(t.ui().dashboard.testing);
}

}  // namespace
}  // namespace apptest
