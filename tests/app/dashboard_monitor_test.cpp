// The dashboard monitor on the manual clock: the formatters, the ticks, the rates, the state
// word, partial and failed readings, and readings dropped when they have gone stale.
#include <gtest/gtest.h>

#include <ctime>

#include "app/dashboard_env.h"
#include "app/palette.h"

namespace apptest {
namespace {

using namespace std::chrono_literals;

// The unit is chosen before the number is rounded to one decimal. One byte short of 1 TiB is
// therefore still counted in GiB, and 1023.999… rounds up to "1024.0 GiB". TiB is not stepped up
// even at 1024 of them, plain bytes carry no decimal, and a negative count gives a dash.
TEST(Formatters, DisplayBytesAtItsEdges) {
  const std::int64_t tib = std::int64_t(1) << 40;
  struct Case {
    std::int64_t n;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{-1, "—"},
                                         {0, "0 B"},
                                         {1023, "1023 B"},
                                         {1024, "1.0 KiB"},
                                         {1536, "1.5 KiB"},
                                         {1048576, "1.0 MiB"},
                                         {tib - 1, "1024.0 GiB"},
                                         {tib, "1.0 TiB"},
                                         {1024 * tib, "1024.0 TiB"}}) {
    EXPECT_EQ(app::displayBytes(c.n), c.text) << c.n;
  }
}

// Durations are cut to whole seconds, not rounded (1999 ms gives 1 s), and negative ones show as
// zero. Hours run on past a day instead of wrapping, so 100 h stays "100:00:00". 3661 s is 3600 +
// 60 + 1, one in each place.
TEST(Formatters, ShortDurationAndClockValue) {
  struct Case {
    base::Duration d;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{-5s, "00:00:00"},
                                         {0s, "00:00:00"},
                                         {59s, "00:00:59"},
                                         {1999ms, "00:00:01"},
                                         {3661s, "01:01:01"},
                                         {100h, "100:00:00"}}) {
    EXPECT_EQ(app::shortDuration(c.d), c.text) << c.d.count();
  }
  // A default-constructed time counts as no time and gives a dash, not the clock reading of the
  // epoch.
  EXPECT_EQ(app::clockValue(engine::WallTime{}), "—");
  // The time is built from local calendar fields through mktime, so the expected text holds in
  // whatever time zone the test runs. Months count from 0 (4 is May), and tm_isdst = -1 lets the
  // library work out daylight saving. The extra 700 ms must be dropped, not rounded up to :08.
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 1;
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 7;
  local.tm_isdst = -1;
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&local)) + 700ms;
  EXPECT_EQ(app::clockValue(at), "09:05:07");
}

// A reading that the views accept: started, with the system proxy on.
engine::SnapshotResult reading(std::int64_t upload, std::int64_t download,
                               base::TimePoint started) {
  // err keeps its default, no error, so the result counts as a complete reading; tests that need a
  // partial one set err themselves.
  engine::SnapshotResult r;
  r.snapshot.started = started;
  r.snapshot.systemProxy = true;
  r.snapshot.upload = upload;
  r.snapshot.download = download;
  return r;
}

TEST(Monitor, TicksEveryPeriodAndReadsOnlyWhileShownAndUnlocked) {
  DashboardEnv t;
  t.publish(t.core);
  t.settle();
  // The answer is scripted before the clock moves, because the read runs on a task once a tick has
  // fired.
  t.core->reading = reading(0, 0, t.env.run.clock.now());
  // No first tick at start.
  t.advance(1799ms);
  t.settle();
  EXPECT_EQ(t.core->calls(CoreCall::snapshot), 0u);
  // 1799 + 1 ms makes exactly one period, which pins the tick to 1800 ms and not a moment sooner.
  t.advance(1ms);
  t.settle();
  EXPECT_EQ(t.core->calls(CoreCall::snapshot), 1u);
  EXPECT_TRUE(t.ui().dashboard.hasSnapshot);
  t.advance(1800ms);
  t.settle();
  EXPECT_EQ(t.core->calls(CoreCall::snapshot), 2u);

  // Ticks that fall while the window is minimized or hidden start no read, so the count stays at
  // 2. The two states are tried one at a time, so that each must block the read by itself. The
  // monitor keeps ticking throughout: the first tick after the window is shown again reads.
  t.ui().window->setMinimized(true);
  t.advance(1800ms);
  t.settle();
  EXPECT_EQ(t.core->calls(CoreCall::snapshot), 2u);
  t.ui().window->setMinimized(false);
  t.ui().window->setVisible(false);
  t.advance(1800ms);
  t.settle();
  EXPECT_EQ(t.core->calls(CoreCall::snapshot), 2u);
  t.ui().window->setVisible(true);
  t.advance(1800ms);
  t.settle();
  EXPECT_EQ(t.core->calls(CoreCall::snapshot), 3u);
}

TEST(Monitor, AtMostOneReadIsInFlight) {
  DashboardEnv t;
  t.publish(t.core);
  t.settle();
  // The held read keeps readingSnapshot set, so both the next tick and the explicit request find a
  // read in flight and start none. They are not queued either: after the release the count is
  // still 1. The release has to come before settle, which waits for the read's task.
  t.core->hold(CoreCall::snapshot);
  t.advance(1800ms);
  ASSERT_TRUE(t.core->waitCalls(CoreCall::snapshot, 1));
  EXPECT_TRUE(t.ui().dashboard.readingSnapshot);
  t.advance(1800ms);
  t.ui().requestDashboardSnapshot();
  t.core->release(CoreCall::snapshot);
  t.settle();
  EXPECT_EQ(t.core->calls(CoreCall::snapshot), 1u);
  EXPECT_FALSE(t.ui().dashboard.readingSnapshot);
}

// A rate is the growth of the total divided by the seconds since the previous reading, with at
// least 1.0 s as divisor; the peak is the highest rate so far.
TEST(Monitor, RatesOverTheTimeBetweenReadings) {
  struct Sample {
    base::Duration after;  // since the previous reading
    std::int64_t upload;
    std::int64_t download;
  };
  struct Case {
    std::string name;
    std::vector<Sample> samples;
    std::string uploadRate, downloadRate, uploadPeak, downloadPeak;
  };
  // Over 1.8 s, 18432 bytes give 10240 B/s, shown as 10.0 KiB/s. Over 0.3 s, 3000 bytes are
  // divided by 1.0 and give 2.9 KiB/s, not the 9.8 a true division would show. In the last case
  // 36000 / 1.8 = 20000 B/s sets the peak at 19.5 KiB/s; the drop to 100 then gives a rate of 0,
  // never a negative one, and leaves the peak alone. A first reading has nothing to compare with,
  // so its rate is 0 whatever its totals.
  const std::vector<Case> cases = {
      {"first reading", {{1800ms, 5000, 9000}}, "0 B/s", "0 B/s", "峰值 0 B/s", "峰值 0 B/s"},
      {"over 1.8 s",
       {{1800ms, 1000, 1000}, {1800ms, 1000 + 18432, 1000 + 1800}},
       "10.0 KiB/s",
       "1000 B/s",
       "峰值 10.0 KiB/s",
       "峰值 1000 B/s"},
      {"over 0.3 s, divided by 1.0",
       {{1800ms, 0, 0}, {300ms, 3000, 600}},
       "2.9 KiB/s",
       "600 B/s",
       "峰值 2.9 KiB/s",
       "峰值 600 B/s"},
      {"totals going backwards",
       {{1800ms, 0, 0}, {1800ms, 36000, 18000}, {1800ms, 100, 50}},
       "0 B/s",
       "0 B/s",
       "峰值 19.5 KiB/s",
       "峰值 9.8 KiB/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DashboardEnv t;
    t.publish(t.core);
    t.settle();
    // The start time is taken once per case, so that all samples look like readings of one running
    // core.
    const base::TimePoint started = t.env.run.clock.now();
    base::Duration passed{};
    for (const Sample& s : c.samples) {
      t.core->reading = reading(s.upload, s.download, started);
      // passed sums the steps to tell whether a tick falls due at the end of this one. After 1800
      // + 300 ms the remainder is 300 ms, no tick reads, and the test has to ask for the reading
      // itself.
      passed += s.after;
      t.advance(s.after);
      // Between ticks the read comes from elsewhere (a closed connection).
      if (passed % app::dashboardPeriod != base::Duration::zero())
        t.ui().requestDashboardSnapshot();
      t.settle();
    }
    const app::dashboardUI& d = t.ui().dashboard;
    EXPECT_EQ(d.upload.rate->text(), c.uploadRate);
    EXPECT_EQ(d.download.rate->text(), c.downloadRate);
    EXPECT_EQ(d.upload.peak->text(), c.uploadPeak);
    EXPECT_EQ(d.download.peak->text(), c.downloadPeak);
    EXPECT_EQ(d.upload.total->text(), "累计 " + app::displayBytes(c.samples.back().upload));
  }
}

TEST(Monitor, FiguresOfAReading) {
  DashboardEnv t;
  t.publish(t.core);
  t.settle();
  // The core is said to have started 3661 s before the manual clock's present, which gives the
  // running time 01:01:01 without moving the clock.
  engine::SnapshotResult r = reading(0, 0, t.env.run.clock.now() - 3661s);
  r.snapshot.groups = {{.name = "Proxy"}, {.name = "Media"}};
  r.snapshot.nodes = 12;
  r.snapshot.rules = 340;
  t.core->reading = r;
  t.readNow();
  const app::dashboardUI& d = t.ui().dashboard;
  EXPECT_EQ(d.elapsed->text(), "运行时长 01:01:01");
  EXPECT_EQ(d.profileSummary->text(), "配置  2 个策略组 · 12 条线路 · 340 条规则");
  EXPECT_EQ(d.upload.total->text(), "累计 0 B");
}

TEST(Monitor, TheStateWordInEachCase) {
  struct Case {
    std::string name;
    bool core = false;
    bool run = false;
    // An empty optional means that no reading is made at all, which differs from a reading with
    // both switches off: the first shows a running core, the second warns that traffic is not
    // taken over.
    std::optional<std::pair<bool, bool>> reading;  // system proxy, TUN
    std::string text;
    ui::Color color;
  };
  const std::vector<Case> cases = {
      {"nothing runs", false, false, {}, "未运行", app::uiMuted},
      {"a run waits for the server", false, true, {}, "等待服务器", app::uiWarn},
      {"a core, no reading yet", true, true, {}, "运行中", app::uiGood},
      {"system proxy on", true, true, std::pair{true, false}, "运行中", app::uiGood},
      {"TUN on", true, true, std::pair{false, true}, "运行中", app::uiGood},
      {"neither", true, true, std::pair{false, false}, "系统流量未接管", app::uiWarn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DashboardEnv t;
    // A set cancel is what marks a run in progress. It must be there before publish, whose refresh
    // picks the state word.
    if (c.run) t.ui().cancel = base::Context::withCancel(base::Context::background()).cancel;
    t.publish(c.core ? t.core : nullptr);
    t.settle();
    if (c.reading) {
      engine::SnapshotResult r = reading(0, 0, t.env.run.clock.now());
      r.snapshot.systemProxy = c.reading->first;
      r.snapshot.tun = c.reading->second;
      t.core->reading = r;
      t.readNow();
    }
    EXPECT_EQ(t.ui().dashboard.state->text(), c.text);
    EXPECT_EQ(t.ui().dashboard.state->textColor(), c.color);
    t.ui().cancel.reset();
  }
}

TEST(Monitor, AGoneCoreKeepsItsHistoryAndClearsTheFigures) {
  DashboardEnv t;
  t.publish(t.core);
  t.settle();
  engine::SnapshotResult r = reading(100, 200, t.env.run.clock.now());
  r.snapshot.connections = {connection(uuid(1), "a.example:443")};
  r.snapshot.recent = {connection("", "b.example:443")};
  r.snapshot.dns = {{.name = "b.example", .queryType = "A", .result = "已发起"}};
  t.core->reading = r;
  t.readNow();
  // Makes sure a live row was there, so that the empty table further down proves it was cleared.
  ASSERT_EQ(t.ui().dashboard.liveRows.rows.size(), 1u);

  // With a run still in progress, losing the core shows as waiting for the server. Live
  // connections are emptied, while the recent and DNS rows stay as history.
  t.ui().cancel = base::Context::withCancel(base::Context::background()).cancel;
  t.publish(nullptr);
  const app::dashboardUI& d = t.ui().dashboard;
  EXPECT_TRUE(d.liveRows.rows.empty());
  EXPECT_EQ(d.recentRows.rows.size(), 1u);
  EXPECT_EQ(d.dnsRows.rows.size(), 1u);
  EXPECT_EQ(d.connectionNotice->text(), "连接已结束。下方显示本次会话的历史记录。");
  EXPECT_EQ(d.upload.rate->text(), "—");
  EXPECT_EQ(d.download.total->text(), "累计 —");
  EXPECT_EQ(d.elapsed->text(), "运行时长 —");
  EXPECT_EQ(d.profileSummary->text(), "当前配置 —");
  EXPECT_EQ(d.state->text(), "等待服务器");
  t.ui().cancel.reset();
  // Resetting cancel redraws nothing by itself; the state word changes only with this refresh.
  t.ui().refresh();
  EXPECT_EQ(d.state->text(), "未运行");
}

TEST(Monitor, PartialAndFailedReadingsWithTheirNotices) {
  DashboardEnv t;
  t.publish(t.core);
  t.settle();
  engine::SnapshotResult partial = reading(100, 200, t.env.run.clock.now());
  partial.snapshot.connections = {connection(uuid(1), "a.example:443")};
  // Data together with an error makes a partial reading: the figures and rows are taken, and the
  // notice says that some are not available.
  partial.err = engine::errors::controllerRequestFailed;
  t.core->reading = partial;
  t.readNow();
  const app::dashboardUI& d = t.ui().dashboard;
  EXPECT_TRUE(d.hasSnapshot);
  EXPECT_EQ(d.liveRows.rows.size(), 1u);
  EXPECT_EQ(d.upload.total->text(), "累计 100 B");
  EXPECT_EQ(d.connectionNotice->text(), "部分核心数据暂不可用。");

  // An error with an empty snapshot is a failed reading. Only the notice changes; rows, totals and
  // the stored snapshot stay those of the last good reading.
  t.core->reading = {{}, engine::errors::controllerRequestFailed};
  t.readNow();
  EXPECT_EQ(d.connectionNotice->text(), "核心暂未返回连接数据。");
  EXPECT_EQ(d.liveRows.rows.size(), 1u);
  EXPECT_EQ(d.upload.total->text(), "累计 100 B");
  EXPECT_EQ(d.snapshot.upload, 100);
}

// Each case changes the application while a read is inside the core. Its late result must leave no
// trace, yet still clear readingSnapshot, which would otherwise block later reads.
TEST(Monitor, StaleReadingsAreDropped) {
  struct Case {
    std::string name;
    std::function<void(DashboardEnv&)> disturb;
  };
  const std::vector<Case> cases = {
      {"after a lock", [](DashboardEnv& t) { t.ui().lockApplication(); }},
      {"after an engine change", [](DashboardEnv& t) { t.publish(std::make_shared<ViewCore>()); }},
      {"after the core went", [](DashboardEnv& t) { t.publish(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DashboardEnv t;
    t.publish(t.core);
    t.settle();
    t.core->reading = reading(100, 200, t.env.run.clock.now());
    t.core->reading.snapshot.connections = {connection(uuid(1), "a.example:443")};
    t.core->hold(CoreCall::snapshot);
    t.ui().requestDashboardSnapshot();
    // The read has to be in the core before the disturbance; otherwise the case would not test a
    // result that arrives late.
    ASSERT_TRUE(t.core->waitCalls(CoreCall::snapshot, 1));
    c.disturb(t);
    t.core->release(CoreCall::snapshot);
    t.settle();
    const app::dashboardUI& d = t.ui().dashboard;
    EXPECT_FALSE(d.readingSnapshot);
    EXPECT_FALSE(d.hasSnapshot);
    EXPECT_TRUE(d.liveRows.rows.empty());
    EXPECT_EQ(d.upload.total->text(), "累计 —");
  }
}

}  // namespace
}  // namespace apptest
