// The connect button, the run's reports on the window, and every row of `refresh`, on the
// headless backend with the supervisor's fakes for the run.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_env.h"
#include "state/protected_files.h"

namespace apptest {
namespace {

using supervisortest::event;
using supervisortest::revision;

// The state that `refresh` reads.
struct State {
  // The defaults are an unlocked, idle window with a link, so a row names only what differs from
  // that. Designated initializers must follow this order of declaration, which a new field has to
  // respect too.
  bool unlocked = true;
  bool checking = false;
  bool busy = false;
  bool run = false;
  bool live = false;
  bool groups = false;
  bool link = true;
  bool stopping = false;
  bool updatingRouting = false;
  bool hasLegacy = false;
  bool storeAvailable = true;
  std::string_view notice;  // a view: GCC 12 at -O3 warns wrongly about a string member here
};

// What `refresh` shows.
struct View {
  // The defaults are what that idle State shows, so an untouched View is the expected result of
  // the row whose state is `{}`.
  bool locked = false;
  bool passwordEnabled = true;
  bool home = true;
  bool route = false;
  bool notice = false;
  bool migrateVisible = false;
  bool migrateEnabled = true;
  bool startupEnabled = true;
  bool connectEnabled = true;
  bool lockEnabled = true;
  bool useEnabled = false;
  std::string caption = "连接";
  bool operator==(const View&) const = default;
};

// gtest prints both sides of a failed comparison through this operator. The migrate button appears
// as visible/enabled, so `migrate=1/0` is a button that shows but cannot be pressed.
std::ostream& operator<<(std::ostream& os, const View& v) {
  return os << "locked=" << v.locked << " password=" << v.passwordEnabled << " home=" << v.home
            << " route=" << v.route << " notice=" << v.notice << " migrate=" << v.migrateVisible
            << "/" << v.migrateEnabled << " startup=" << v.startupEnabled
            << " connect=" << v.connectEnabled << " lock=" << v.lockEnabled
            << " use=" << v.useEnabled << " caption=" << v.caption;
}

// Writes the state straight into the window's fields, calls `refresh` once and reads the controls
// back, so no real run, password or server is involved. Every field of State is written on each
// call, because all the rows share one window and a value left from the row before would leak in.
View applied(AppEnv& env, const State& s) {
  app::appUI& ui = env.ui();
  ui.unlocked = s.unlocked;
  ui.checking = s.checking;
  ui.busy = s.busy;
  ui.stopping = s.stopping;
  ui.dashboard.updatingRouting = s.updatingRouting;
  ui.hasLegacy = s.hasLegacy;
  ui.dashboard.profileStoreAvailable = s.storeAvailable;
  ui.link = s.link ? serviceLink("a") : "";
  // Emptied first, since the push below would otherwise add to the group of an earlier row.
  ui.groups.clear();
  if (s.groups) ui.groups.push_back(engine::ProxySelector{.name = "Proxy"});
  ui.cancel.reset();
  // A run is represented by `cancel` holding a value. This one belongs to a fresh context that no
  // task waits on.
  if (s.run) ui.cancel = base::Context::withCancel(base::Context::background()).cancel;
  ui.connection.live.store(s.live ? std::make_shared<supervisortest::FakeCore>(0) : nullptr);
  ui.disabledNode->setText(std::string(s.notice));
  ui.refresh();

  View v;
  v.locked = ui.lockedPanel->visible();
  v.passwordEnabled = ui.password->enabled();
  // The submit button must match the password field, so the pair is checked here and needs only
  // one field in View.
  EXPECT_EQ(ui.submit->enabled(), v.passwordEnabled);
  v.home = ui.homePanel->visible();
  v.route = ui.routePanel->visible();
  v.notice = ui.disabledNode->visible();
  v.migrateVisible = ui.migrate->visible();
  v.migrateEnabled = ui.migrate->enabled();
  v.startupEnabled = ui.startupCheck->enabled();
  EXPECT_EQ(ui.saveOptions->enabled(), v.startupEnabled);
  v.connectEnabled = ui.connect->enabled();
  v.lockEnabled = ui.lock->enabled();
  v.useEnabled = ui.use->enabled();
  v.caption = ui.connect->text();
  // The fake core and the cancel are taken out again, so that after the last row nothing pretends
  // to be a running connection while the environment is torn down.
  ui.connection.live.store(nullptr);
  ui.cancel.reset();
  return v;
}

TEST(Refresh, EveryControlFollowsTheState) {
  struct Case {
    std::string name;
    State state;
    View view;
  };
  const View idle;
  // Copies the idle view and applies the row's changes to the copy. For "no link" only
  // connectEnabled turns false, and every other control must still look idle, so a row also fails
  // on a control that changes unexpectedly.
  const auto with = [&](std::function<void(View&)> f) {
    View v = idle;
    f(v);
    return v;
  };
  const std::vector<Case> cases = {
      {"unlocked and idle with a link", {}, idle},
      {"locked", {.unlocked = false, .notice = "节点 x"}, with([](View& v) {
         // The state carries a notice text, yet `notice` stays false here: the locked window must
         // not show it.
         v.locked = true;
         v.home = false;
       })},
      {"locked while checking", {.unlocked = false, .checking = true}, with([](View& v) {
         v.locked = true;
         v.home = false;
         v.passwordEnabled = false;
       })},
      {"locked while connected with groups",
       {.unlocked = false, .run = true, .live = true, .groups = true},
       with([](View& v) {
         // Route stays false although a live core with groups exists, because the whole home view
         // is hidden. The use button and the caption still follow the connection behind the lock.
         v.locked = true;
         v.home = false;
         v.startupEnabled = false;
         v.migrateEnabled = false;
         v.useEnabled = true;
         v.caption = "断开";
       })},
      {"no link", {.link = false}, with([](View& v) { v.connectEnabled = false; })},
      {"waiting for the server", {.run = true}, with([](View& v) {
         v.startupEnabled = false;
         v.migrateEnabled = false;
         v.caption = "停止重试";
       })},
      {"waiting without a link", {.run = true, .link = false}, with([](View& v) {
         // The connect button stays enabled without a link, because during a run it stops the run
         // and needs no link for that.
         v.startupEnabled = false;
         v.migrateEnabled = false;
         v.caption = "停止重试";
       })},
      {"connected with groups", {.run = true, .live = true, .groups = true}, with([](View& v) {
         v.route = true;
         v.startupEnabled = false;
         v.migrateEnabled = false;
         v.useEnabled = true;
         v.caption = "断开";
       })},
      {"connected without groups", {.run = true, .live = true}, with([](View& v) {
         v.startupEnabled = false;
         v.migrateEnabled = false;
         v.caption = "断开";
       })},
      {"groups but no live core", {.run = true, .groups = true}, with([](View& v) {
         // Groups alone are not enough: without a live core the route panel stays hidden, the use
         // button stays off and the caption still offers to stop the retrying.
         v.startupEnabled = false;
         v.migrateEnabled = false;
         v.caption = "停止重试";
       })},
      {"stopping a connection",
       {.run = true, .live = true, .groups = true, .stopping = true},
       with([](View& v) {
         v.route = true;
         v.startupEnabled = false;
         v.migrateEnabled = false;
         // Only the connect button differs from the plain connected row, so a second press cannot
         // reach a run that is already ending.
         v.connectEnabled = false;
         v.useEnabled = true;
         v.caption = "断开";
       })},
      {"stopping the retrying", {.run = true, .stopping = true}, with([](View& v) {
         v.startupEnabled = false;
         v.migrateEnabled = false;
         v.connectEnabled = false;
         v.caption = "停止重试";
       })},
      {"a line change runs",
       {.busy = true, .run = true, .live = true, .groups = true},
       with([](View& v) {
         v.route = true;
         v.startupEnabled = false;
         v.migrateEnabled = false;
         v.connectEnabled = false;
         // Unlike stopping, being busy also blocks the lock button, and the use button keeps its
         // idle value of false despite the live core and its groups.
         v.lockEnabled = false;
         v.caption = "断开";
       })},
      {"busy while idle", {.busy = true}, with([](View& v) {
         v.startupEnabled = false;
         v.migrateEnabled = false;
         v.connectEnabled = false;
         v.lockEnabled = false;
       })},
      {"a routing change runs", {.updatingRouting = true}, with([](View& v) {
         // A routing change blocks connecting and locking but, unlike `busy`, leaves the startup
         // and migrate controls enabled.
         v.connectEnabled = false;
         v.lockEnabled = false;
       })},
      {"the disabled notice", {.notice = "节点 x"}, with([](View& v) { v.notice = true; })},
      {"a legacy vault and no link", {.link = false, .hasLegacy = true}, with([](View& v) {
         v.connectEnabled = false;
         // Migration is offered only while there is no link. The next row has the same vault with
         // a link and expects the plain idle view.
         v.migrateVisible = true;
       })},
      {"a legacy vault and a link", {.hasLegacy = true}, idle},
      {"a legacy vault, no link, the list unreadable",
       {.link = false, .hasLegacy = true, .storeAvailable = false},
       with([](View& v) {
         v.connectEnabled = false;
         v.migrateVisible = true;
         v.migrateEnabled = false;
       })},
      {"a legacy vault, no link, a run",
       {.run = true, .link = false, .hasLegacy = true},
       with([](View& v) {
         v.migrateVisible = true;
         v.migrateEnabled = false;
         v.startupEnabled = false;
         v.caption = "停止重试";
       })},
  };
  AppEnv env;
  env.start();
  ASSERT_NE(env.started.app, nullptr);
  for (const Case& c : cases) {
    // The row's name is printed on failure, and EXPECT lets the remaining rows run after one has
    // failed.
    EXPECT_EQ(applied(env, c.state), c.view) << c.name;
  }
}

// Walks from locked to home and back. The sizes may be set only on a change of view, because
// `refresh` also runs for many other reasons and would undo the user's own size.
TEST(Refresh, ResizesTheWindowOnlyWhenTheViewChanges) {
  AppEnv env;
  env.start();
  ASSERT_NE(env.started.app, nullptr);
  app::appUI& ui = env.ui();
  EXPECT_EQ(ui.window->size(), (ui::Size{550, 315}));
  ui.unlocked = true;
  ui.refresh();
  EXPECT_TRUE(ui.showingHome);
  EXPECT_EQ(ui.window->minSize(), (ui::Size{900, 680}));
  EXPECT_EQ(ui.window->size(), (ui::Size{1120, 760}));
  // A size the user chose stays through later refreshes.
  ui.window->setSize({1300, 900});
  ui.refresh();
  EXPECT_EQ(ui.window->size(), (ui::Size{1300, 900}));
  ui.unlocked = false;
  ui.refresh();
  EXPECT_FALSE(ui.showingHome);
  EXPECT_EQ(ui.window->minSize(), (ui::Size{510, 280}));
  // Going back to the locked view does replace the user's 1300 by 900, since this refresh changes
  // the view.
  EXPECT_EQ(ui.window->size(), (ui::Size{550, 315}));
}

// An unlocked application with an active link and logon start on.
struct Connected {
  // Both files are stored before the application starts, so that it finds them while starting. The
  // intent is false, so the window comes up idle and each test presses the button itself.
  Connected() {
    env.storeStartup({.enabled = true, .link = a, .intent = false, .systemProxy = true});
    env.storeActiveLink(a);
    env.startUnlocked();
  }
  app::appUI& ui() { return env.ui(); }
  // Presses the button and lets the server confirm: a live core with its groups.
  void connect() {
    // The stream must be open before the event is sent, and the event handled before the live core
    // is looked at. The function returns void because gtest's ASSERT macros require it.
    ASSERT_FALSE(env.backend.click(*ui().connect));
    ASSERT_TRUE(env.run.service.waitStreams(1));
    env.run.service.send(event("refresh", revision('a')));
    env.afterHandled(1);
    ASSERT_NE(ui().connection.live.load(), nullptr);
  }
  // Fails every write of startup.bin from now on.
  void failStartupWrites() {
    // Only the move onto the startup file fails, and other calls get an empty error and go
    // through. Removing the file therefore still works, which the test of the uncleared wish
    // relies on.
    env.fileFault = [](const testsupport::PortCall& c) -> base::Error {
      if (c.op == "move" && c.path.ends_with(state::startupFileName)) {
        return base::newError("denied");
      }
      return {};
    };
  }
  const std::string a = serviceLink("a");
  AppEnv env;
};

// Follows one full round: idle, waiting, connected, stopping, idle. The window is checked after
// each step, before the next event can change it.
TEST(Connect, ConnectsAndDisconnectsWithTheWishStoredEachTime) {
  Connected t;
  app::appUI& ui = t.ui();
  EXPECT_TRUE(ui.startupEnabled);
  EXPECT_EQ(ui.connect->text(), "连接");
  EXPECT_EQ(t.env.backend.focused(), ui.connect);

  // The wish to connect is stored before the run opens its first stream.
  std::vector<std::size_t> streamsAtStore;
  // The fault hook serves as a probe here: it returns no error and notes how many streams were
  // open at the moment of the store.
  t.env.fileFault = [&](const testsupport::PortCall& c) -> base::Error {
    if (c.op == "move" && c.path.ends_with(state::startupFileName)) {
      streamsAtStore.push_back(t.env.run.service.opened());
    }
    return {};
  };
  ASSERT_FALSE(t.env.backend.click(*ui.connect));
  // A single 0 proves two things: the wish was written exactly once, and no stream was open by
  // then.
  EXPECT_EQ(streamsAtStore, (std::vector<std::size_t>{0}));
  ASSERT_TRUE(t.env.storedStartup());
  EXPECT_TRUE(t.env.storedStartup()->intent);
  EXPECT_TRUE(ui.startup.intent);
  EXPECT_EQ(ui.status->text(), "正在读取订阅…");
  EXPECT_EQ(ui.connect->text(), "停止重试");
  EXPECT_TRUE(ui.connect->enabled());

  ASSERT_TRUE(t.env.run.service.waitStreams(1));
  t.env.run.service.send(event("refresh", revision('a')));
  t.env.afterHandled(1);
  EXPECT_EQ(ui.status->text(), "VPN 已连接");
  EXPECT_EQ(ui.connect->text(), "断开");
  EXPECT_TRUE(ui.routePanel->visible());
  EXPECT_TRUE(ui.use->enabled());
  ASSERT_EQ(ui.groups.size(), 1u);
  // The list has one element, so the single event started the core exactly once.
  EXPECT_EQ(t.env.run.startRoutings(),
            (std::vector<engine::RoutingOptions>{{"rule", true, false}}));

  ASSERT_FALSE(t.env.backend.click(*ui.connect));
  // The click only asks the run to end. Until its end is handled in `settle`, the window stays in
  // this stopping state with the button disabled.
  EXPECT_TRUE(ui.stopping);
  EXPECT_EQ(ui.status->text(), "正在断开…");
  EXPECT_FALSE(ui.connect->enabled());
  ASSERT_TRUE(t.env.storedStartup());
  // Disconnecting clears the wish alone; logon start itself stays enabled in the same record.
  EXPECT_FALSE(t.env.storedStartup()->intent);
  EXPECT_TRUE(t.env.storedStartup()->enabled);

  t.env.settle();
  EXPECT_FALSE(ui.cancel.has_value());
  EXPECT_FALSE(ui.stopping);
  EXPECT_EQ(ui.status->text(), "未连接");
  EXPECT_EQ(ui.connect->text(), "连接");
  EXPECT_TRUE(ui.connect->enabled());
  EXPECT_FALSE(ui.routePanel->visible());
  EXPECT_TRUE(ui.groups.empty());
  EXPECT_EQ(ui.connection.live.load(), nullptr);
  EXPECT_EQ(t.env.run.core(0)->stops, 1);
  EXPECT_TRUE(t.env.run.service.allEnded());
}

// The wish is stored first, so a failed write ends the click before any run exists, and the intent
// in memory stays false like the one on disk.
TEST(Connect, AWishThatCannotBeStoredStartsNoRun) {
  Connected t;
  t.failStartupWrites();
  ASSERT_FALSE(t.env.backend.click(*t.ui().connect));
  EXPECT_EQ(t.ui().status->text(), "无法保存自动连接意愿。");
  EXPECT_FALSE(t.ui().cancel.has_value());
  EXPECT_FALSE(t.ui().startup.intent);
  EXPECT_EQ(t.ui().connect->text(), "连接");
  // Settling first gives a run started by mistake the time to open a stream, which the count would
  // then show.
  t.env.settle();
  EXPECT_EQ(t.env.run.service.opened(), 0u);
}

TEST(Connect, WithoutLogonStartNothingIsStored) {
  AppEnv env;
  env.storeActiveLink(serviceLink("a"));
  env.startUnlocked();
  // Marks the end of the log so far, so that files written while the application started are not
  // held against the click.
  const std::size_t before = env.fileLog().size();
  ASSERT_FALSE(env.backend.click(*env.ui().connect));
  for (std::size_t i = before; i < env.fileLog().size(); ++i) {
    EXPECT_NE(env.fileLog()[i], "move startup.bin");
  }
  EXPECT_TRUE(env.ui().cancel.has_value());
  EXPECT_TRUE(env.run.service.waitStreams(1));
}

// The connection is made before writes begin to fail, because connecting has to store its own
// wish. The stored record then says intent=true and cannot be rewritten, so the file is removed
// and logon start goes with it.
TEST(Disconnect, AWishThatCannotBeClearedSwitchesLogonStartOff) {
  Connected t;
  t.connect();
  t.failStartupWrites();
  const std::size_t runsBefore = t.env.programs.runs.size();
  ASSERT_FALSE(t.env.backend.click(*t.ui().connect));
  EXPECT_FALSE(t.ui().startupEnabled);
  EXPECT_FALSE(t.ui().startupCheck->checked());
  EXPECT_FALSE(t.env.exists(state::startupFileName));
  std::vector<std::string> verbs = t.env.schtasks();
  // Drops the programs run before the click, leaving only the verbs that the disconnect itself
  // caused.
  verbs.erase(verbs.begin(), verbs.begin() + static_cast<std::ptrdiff_t>(runsBefore));
  EXPECT_EQ(verbs, (std::vector<std::string>{"/Query", "/Delete"}));
  // The disconnect goes on.
  EXPECT_EQ(t.ui().status->text(), "正在断开…");
  t.env.settle();
  EXPECT_EQ(t.ui().status->text(), "未连接");
  EXPECT_EQ(t.ui().connection.live.load(), nullptr);
}

TEST(Disconnect, ReportsThatArriveWhileStoppingAreDropped) {
  Connected t;
  ASSERT_FALSE(t.env.backend.click(*t.ui().connect));
  ASSERT_TRUE(t.env.run.service.waitStreams(1));
  t.env.run.service.send(event("refresh", revision('a')));
  // Posted ("正在启动 VPN…", "VPN 已连接") but not yet run on the window thread.
  ASSERT_TRUE(t.env.run.waitHandled(1));
  ASSERT_FALSE(t.env.backend.click(*t.ui().connect));
  EXPECT_EQ(t.ui().status->text(), "正在断开…");
  // Clears the counts after the click has written its own status, so that only later writes are
  // counted. Two reports are still queued; letting them through would raise the count of 1 to 3.
  t.env.backend.resetRecords();
  t.env.settle();
  // Only the end of the run wrote the status.
  EXPECT_EQ(t.env.backend.updates(*t.ui().status, ui::Property::text), 1);
  EXPECT_EQ(t.ui().status->text(), "未连接");
  EXPECT_EQ(t.ui().connect->text(), "连接");
}

TEST(Reports, TheDisabledNoticeShowsAndTheEndOfTheRunClearsIt) {
  Connected t;
  t.connect();
  t.env.run.service.send(event("disabled", revision('a'), "香港 01"));
  // The count runs from the start of the run: `connect` used the first event, so this one is the
  // second.
  t.env.afterHandled(2);
  EXPECT_EQ(t.ui().status->text(), "账号已停用，等待服务器推送恢复。");
  EXPECT_EQ(t.ui().disabledNode->text(), "节点 香港 01");
  EXPECT_TRUE(t.ui().disabledNode->visible());
  // The run goes on without a live core, so the button offers to stop the waiting, and the click
  // below ends that run.
  EXPECT_EQ(t.ui().connect->text(), "停止重试");
  EXPECT_FALSE(t.ui().routePanel->visible());
  EXPECT_TRUE(t.ui().groups.empty());

  ASSERT_FALSE(t.env.backend.click(*t.ui().connect));
  t.env.settle();
  EXPECT_EQ(t.ui().disabledNode->text(), "");
  EXPECT_FALSE(t.ui().disabledNode->visible());
}

TEST(Reports, AFailedStartLeavesTheRunRetrying) {
  Connected t;
  // Set before the click, so that the first start already fails. The run must survive it: the
  // status says what failed and that the server is awaited, and the button can still stop it.
  t.env.run.failStarts(base::newError("could not start tunnel core"));
  ASSERT_FALSE(t.env.backend.click(*t.ui().connect));
  ASSERT_TRUE(t.env.run.service.waitStreams(1));
  t.env.run.service.send(event("refresh", revision('a')));
  t.env.afterHandled(1);
  EXPECT_EQ(t.ui().status->text(), "无法启动 VPN 核心。 等待服务器重新核实。");
  EXPECT_EQ(t.ui().connect->text(), "停止重试");
  EXPECT_TRUE(t.ui().connect->enabled());
}

}  // namespace
}  // namespace apptest
