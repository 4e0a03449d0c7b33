// The connection tables with their filter and selection, the close of a connection, the
// status line's activity rows, the log table with its clear, and the wipe at lock.
#include <gtest/gtest.h>

#include "app/dashboard_env.h"

namespace apptest {
namespace {

using namespace std::chrono_literals;

engine::SnapshotResult liveReading(DashboardEnv& t, std::vector<engine::ConnectionRow> live) {
  engine::SnapshotResult r;
  r.snapshot.started = t.env.run.clock.now();
  r.snapshot.tun = true;
  r.snapshot.connections = std::move(live);
  return r;
}

TEST(Filter, IncludesTextTrimsAndIgnoresCase) {
  struct Case {
    std::string typed;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"   ", true},
                                         {"  GitHub.COM ", true},
                                         {"github", true},
                                         {"proxy → hk", true},
                                         {"gitlab", false}}) {
    EXPECT_EQ(app::includesText(app::filterOf(c.typed), {"api.github.com:443", "Proxy → HK"}),
              c.matches)
        << c.typed;
  }
}

TEST(Connections, RowsPreviewsCountsAndNotices) {
  DashboardEnv t;
  t.publish(t.core);
  t.settle();
  const app::dashboardUI& d = t.ui().dashboard;
  EXPECT_EQ(d.connectionNotice->text(), "VPN 连接后会显示此设备的会话活动。");
  std::vector<engine::ConnectionRow> live;
  for (int i = 0; i < 12; ++i)
    live.push_back(connection(uuid(i), "h" + std::to_string(i) + ":443"));
  engine::SnapshotResult r = liveReading(t, live);
  r.snapshot.recent = {connection("", "old.example:80")};
  r.snapshot.dns = {{.name = "old.example", .queryType = "AAAA", .result = "缓存命中"}};
  t.core->reading = r;
  t.readNow();

  ASSERT_EQ(d.liveRows.rows.size(), 12u);
  EXPECT_EQ(d.liveRows.rows[0], (std::vector<std::string>{"—", "192.168.1.5:50000", "h0:443",
                                                          "Proxy → HK", "2.0 KiB", "10 B"}));
  EXPECT_EQ(d.dashboardTraffic.rows.size(), 10u);
  EXPECT_EQ(
      d.dashboardTraffic.rows[0],
      (std::vector<std::string>{"192.168.1.5:50000", "h0:443", "Proxy → HK", "2.0 KiB", "10 B"}));
  EXPECT_EQ(d.recentRows.rows[0],
            (std::vector<std::string>{"—", "192.168.1.5:50000", "old.example:80", "Proxy → HK", "—",
                                      "—"}));
  EXPECT_EQ(d.dashboardRecent.rows[0],
            (std::vector<std::string>{"—", "192.168.1.5:50000", "old.example:80", "Proxy → HK"}));
  EXPECT_EQ(d.dnsRows.rows[0], (std::vector<std::string>{"—", "old.example", "AAAA", "缓存命中"}));
  EXPECT_EQ(d.connectionNotice->text(), "记录来自本机 VPN 会话。选择连接可立即断开。");
  EXPECT_EQ(d.previewTabs.buttons[0]->text(), "实时连接  12");

  ASSERT_FALSE(t.ui().dashboard.tabs.SetCurrentIndex(3));
  ASSERT_FALSE(t.env.backend.type(*d.connectionFilter, "  H1"));
  EXPECT_EQ(d.liveRows.rows.size(), 3u);  // h1, h10, h11
  EXPECT_EQ(d.recentRows.rows.size(), 0u);
  EXPECT_EQ(d.connectionTabs.buttons[0]->text(), "实时连接  3");
  EXPECT_EQ(d.connectionTabs.buttons[1]->text(), "最近请求  0");
  EXPECT_EQ(d.connectionTabs.buttons[2]->text(), "DNS 查询  0");
  EXPECT_EQ(d.previewTabs.buttons[0]->text(), "实时连接  12");
  EXPECT_EQ(d.dashboardTraffic.rows.size(), 10u);
}

TEST(Connections, TheSelectionFollowsTheConnectionById) {
  DashboardEnv t;
  t.publish(t.core);
  t.settle();
  app::dashboardUI& d = t.ui().dashboard;
  ASSERT_FALSE(d.tabs.SetCurrentIndex(3));
  t.core->reading =
      liveReading(t, {connection(uuid(1), "a.example:443"), connection(uuid(2), "b.example:443")});
  t.readNow();
  ASSERT_FALSE(t.env.backend.select(*d.liveConnections, 1));
  EXPECT_TRUE(d.closeConnection->enabled());

  // A newer connection comes first: the selection moves with b.example.
  t.core->reading =
      liveReading(t, {connection(uuid(3), "c.example:443"), connection(uuid(1), "a.example:443"),
                      connection(uuid(2), "b.example:443")});
  t.readNow();
  EXPECT_EQ(d.liveConnections->currentIndex(), 2);
  EXPECT_EQ(d.liveMatches[2].id, uuid(2));

  // Unchanged rows raise no reset.
  t.env.backend.resetRecords();
  t.readNow();
  EXPECT_TRUE(t.env.backend.modelChanges(*d.liveConnections).empty());
  EXPECT_EQ(d.liveConnections->currentIndex(), 2);

  // Filtered out: deselected, and the button goes off.
  ASSERT_FALSE(t.env.backend.type(*d.connectionFilter, "a.example"));
  EXPECT_EQ(d.liveConnections->currentIndex(), -1);
  EXPECT_FALSE(d.closeConnection->enabled());
  ASSERT_FALSE(t.env.backend.type(*d.connectionFilter, ""));
  EXPECT_EQ(d.liveConnections->currentIndex(), -1);

  // Gone from the core: deselected too.
  ASSERT_FALSE(t.env.backend.select(*d.liveConnections, 0));
  t.core->reading = liveReading(t, {connection(uuid(1), "a.example:443")});
  t.readNow();
  EXPECT_EQ(d.liveConnections->currentIndex(), -1);
}

TEST(Connections, TheCloseButtonOnlyOnTheFirstTab) {
  DashboardEnv t;
  t.publish(t.core);
  t.settle();
  app::dashboardUI& d = t.ui().dashboard;
  ASSERT_FALSE(d.tabs.SetCurrentIndex(3));
  t.core->reading = liveReading(t, {connection(uuid(1), "a.example:443")});
  t.readNow();
  ASSERT_FALSE(t.env.backend.select(*d.liveConnections, 0));
  for (int tab : {1, 2}) {
    ASSERT_FALSE(t.env.backend.click(*d.connectionTabs.buttons[std::size_t(tab)]));
    EXPECT_FALSE(d.closeConnection->enabled()) << tab;
  }
  ASSERT_FALSE(t.env.backend.click(*d.connectionTabs.buttons[0]));
  EXPECT_TRUE(d.closeConnection->enabled());
}

TEST(Connections, ClosingTheSelectedConnection) {
  DashboardEnv t;
  t.publish(t.core);
  t.settle();
  app::dashboardUI& d = t.ui().dashboard;
  ASSERT_FALSE(d.tabs.SetCurrentIndex(3));
  t.core->reading =
      liveReading(t, {connection(uuid(1), "a.example:443"), connection(uuid(2), "b.example:443")});
  t.readNow();
  ASSERT_FALSE(t.env.backend.select(*d.liveConnections, 1));
  const std::size_t reads = t.core->calls(CoreCall::snapshot);
  t.core->hold(CoreCall::close);
  t.core->reading = liveReading(t, {connection(uuid(1), "a.example:443")});
  ASSERT_FALSE(t.env.backend.click(*d.closeConnection));
  EXPECT_FALSE(d.closeConnection->enabled());
  t.core->release(CoreCall::close);
  t.settle();
  t.settle();
  EXPECT_EQ(t.core->closed, (std::vector<std::string>{uuid(2)}));
  EXPECT_EQ(d.connectionNotice->text(), "记录来自本机 VPN 会话。选择连接可立即断开。");
  // The list was read again at once.
  EXPECT_EQ(t.core->calls(CoreCall::snapshot), reads + 1);
  EXPECT_EQ(d.liveRows.rows.size(), 1u);

  t.core->closeError = engine::errors::controllerRequestFailed;
  ASSERT_FALSE(t.env.backend.select(*d.liveConnections, 0));
  ASSERT_FALSE(t.env.backend.click(*d.closeConnection));
  t.settle();
  EXPECT_EQ(d.connectionNotice->text(), "无法断开所选连接，连接可能已经结束。");
  EXPECT_TRUE(d.closeConnection->enabled());
}

TEST(Activity, StatusChangesAreRecordedOnceAndTheNewest120Kept) {
  DashboardEnv t;
  app::appUI& ui = t.ui();
  ui.dashboard.activity.clear();
  ui.setStatus("VPN 已连接");
  ui.setStatus("VPN 已连接");
  ASSERT_EQ(ui.dashboard.activity.size(), 1u);
  EXPECT_EQ(ui.dashboard.activity[0].kind, "客户端");
  EXPECT_EQ(ui.dashboard.logRows.rows[0],
            (std::vector<std::string>{app::clockValue(t.wall), "客户端", "VPN 已连接"}));

  for (int i = 0; i < 130; ++i) {
    t.wall += 1s;
    ui.setStatus("变化 " + std::to_string(i));
  }
  ASSERT_EQ(ui.dashboard.activity.size(), 120u);
  EXPECT_EQ(ui.dashboard.activity.front().message, "变化 10");
  EXPECT_EQ(ui.dashboard.activity.back().message, "变化 129");
  ASSERT_EQ(ui.dashboard.logRows.rows.size(), 120u);
  EXPECT_EQ(ui.dashboard.logRows.rows[0][2], "变化 129");
}

TEST(Logs, MergedNewestFirstFilteredAndCut) {
  DashboardEnv t;
  t.publish(t.core);
  t.settle();
  app::appUI& ui = t.ui();
  ui.dashboard.activity.clear();
  const engine::WallTime at = t.wall;
  ui.setStatus("客户端事件");
  engine::SnapshotResult r = liveReading(t, {});
  // Newest first, as the core's history gives them; one at the same time as the client's row.
  for (int i = 0; i < 140; ++i) {
    r.snapshot.logs.push_back({"info", "核心 " + std::to_string(i), at - std::chrono::seconds(i)});
  }
  r.snapshot.logs[0].type = "warning";
  t.core->reading = r;
  t.readNow();
  const auto& rows = ui.dashboard.logRows.rows;
  ASSERT_EQ(rows.size(), 141u);
  // Equal times keep the merge order: the client's row first.
  EXPECT_EQ(rows[0][2], "客户端事件");
  EXPECT_EQ(rows[1][2], "核心 0");
  EXPECT_EQ(rows[140][2], "核心 139");

  ASSERT_FALSE(ui.dashboard.tabs.SetCurrentIndex(4));
  ASSERT_FALSE(t.env.backend.type(*ui.dashboard.logFilter, " WARN "));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "warning");
  ASSERT_FALSE(t.env.backend.type(*ui.dashboard.logFilter, ""));

  for (int i = 0; i < 120; ++i) {
    t.wall += 1s;
    ui.setStatus("状态 " + std::to_string(i));
  }
  EXPECT_EQ(rows.size(), 250u);
}

TEST(Logs, RowsStampedBeforeTheClearNeverComeBack) {
  DashboardEnv t;
  t.publish(t.core);
  t.settle();
  app::appUI& ui = t.ui();
  engine::SnapshotResult r = liveReading(t, {});
  r.snapshot.logs = {{"info", "早先", t.wall - 1s}, {"info", "同时", t.wall}};
  t.core->reading = r;
  t.readNow();
  ASSERT_FALSE(ui.dashboard.logRows.rows.empty());

  ASSERT_FALSE(ui.dashboard.tabs.SetCurrentIndex(4));
  ASSERT_FALSE(t.env.backend.click(*ui.dashboard.clearLogs));
  EXPECT_TRUE(ui.dashboard.logRows.rows.empty());
  EXPECT_TRUE(ui.dashboard.activity.empty());
  EXPECT_EQ(ui.dashboard.logsNotice->text(), "已清空当前视图，后续运行事件会继续显示。");

  t.wall += 1s;
  r.snapshot.logs.insert(r.snapshot.logs.begin(), {"info", "之后", t.wall});
  t.core->reading = r;
  t.readNow();
  EXPECT_EQ(ui.dashboard.logRows.rows,
            (std::vector<std::vector<std::string>>{{app::clockValue(t.wall), "info", "之后"}}));
}

TEST(Lock, WipesEveryTableAndFilterWhileTheCoreRuns) {
  DashboardEnv t;
  t.publish(t.core);
  t.settle();
  app::appUI& ui = t.ui();
  app::dashboardUI& d = ui.dashboard;
  engine::SnapshotResult r = liveReading(t, {connection(uuid(1), "a.example:443")});
  r.snapshot.recent = {connection("", "b.example:443")};
  r.snapshot.dns = {{.name = "b.example", .queryType = "A", .result = "已发起"}};
  r.snapshot.logs = {{"info", "核心", t.wall}};
  r.snapshot.groups = {{.name = "Proxy", .now = "HK", .all = {"HK"}}};
  t.core->exit = engine::ExitInfo{.ip = "198.51.100.2"};
  t.core->reading = r;
  t.readNow();
  ASSERT_FALSE(d.tabs.SetCurrentIndex(3));
  ASSERT_FALSE(t.env.backend.type(*d.connectionFilter, "example"));
  ASSERT_FALSE(d.tabs.SetCurrentIndex(4));
  ASSERT_FALSE(t.env.backend.type(*d.logFilter, "核"));
  ASSERT_FALSE(d.liveRows.rows.empty());
  ASSERT_FALSE(d.logRows.rows.empty());

  ASSERT_FALSE(t.env.backend.click(*ui.lock));
  for (const app::tableRows* model :
       {&d.dashboardGroups, &d.dashboardTraffic, &d.dashboardRecent, &d.dashboardDNS,
        &d.proxyGroups, &d.liveRows, &d.recentRows, &d.dnsRows, &d.logRows}) {
    EXPECT_TRUE(model->rows.empty());
  }
  EXPECT_EQ(d.connectionFilter->text(), "");
  EXPECT_EQ(d.logFilter->text(), "");
  EXPECT_TRUE(d.activity.empty());
  EXPECT_TRUE(ui.groups.empty());
  EXPECT_EQ(d.exitAddress->text(), "—");
  EXPECT_EQ(d.upload.rate->text(), "—");
  EXPECT_FALSE(d.hasSnapshot);
  // The core goes on.
  EXPECT_EQ(ui.connection.live.load(), t.core);
  EXPECT_EQ(t.core->stops, 0);

  // Nothing is read while locked; after unlocking the dashboard binds again.
  const std::size_t reads = t.core->calls(CoreCall::snapshot);
  t.advance(1800ms);
  t.settle();
  EXPECT_EQ(t.core->calls(CoreCall::snapshot), reads);
  t.env.unlockWith("right");
  t.settle();
  EXPECT_EQ(d.exitAddress->text(), "198.51.100.2");
  t.readNow();
  EXPECT_EQ(d.liveRows.rows.size(), 1u);
  // The log row stamped before the lock stays hidden.
  for (const auto& row : d.logRows.rows) EXPECT_NE(row[2], "核心");
}

}  // namespace
}  // namespace apptest
