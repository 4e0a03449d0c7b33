// Start-up in its order with its repairs and its ways out, and the closing handler, on the
// headless backend with fakes of every port.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/app_env.h"
#include "app/startup.h"
#include "platform/errors.h"
#include "state/protected_files.h"
#include "state/system_proxy.h"

namespace apptest {
namespace {

using Steps = std::vector<std::string>;

// An argument counts only when it stands alone and matches byte for byte. Another case, a leading
// space, missing dashes or a second argument, even a repeat of the same switch, all read as none.
TEST(CommandLine, OnlyASingleExactSwitchCounts) {
  struct Case {
    std::vector<std::string> arguments;
    app::launchSwitch expected;
  };
  const std::vector<Case> cases = {
      {{}, app::launchSwitch::none},
      {{"--autostart"}, app::launchSwitch::autostart},
      {{"--remove-startup"}, app::launchSwitch::remove},
      {{"--Autostart"}, app::launchSwitch::none},
      {{"--REMOVE-STARTUP"}, app::launchSwitch::none},
      {{"--autostart", "--autostart"}, app::launchSwitch::none},
      {{"--autostart", "x"}, app::launchSwitch::none},
      {{"x", "--remove-startup"}, app::launchSwitch::none},
      {{"autostart"}, app::launchSwitch::none},
      {{" --autostart"}, app::launchSwitch::none},
  };
  for (const Case& c : cases) {
    // The row without arguments has no element 0, so the failure message must not index it.
    EXPECT_EQ(app::readCommandLine(c.arguments), c.expected)
        << (c.arguments.empty() ? "(none)" : c.arguments[0]);
  }
}

// This is the reference run. Each later test departs from it by a stored file, a fault or a switch
// that is put in place before start, because start runs the whole sequence at once.
TEST(Startup, AFreshMachineOpensTheLockedWindowInOrder) {
  AppEnv env;
  env.start();
  ASSERT_NE(env.started.app, nullptr);
  // The list is compared whole, so a step that is added, dropped or moved fails here. The sweep
  // and the proxy repair work inside the data directory, hence their place after it.
  EXPECT_EQ(env.steps,
            (Steps{"instance", "data directory", "sweep", "proxy repair", "load startup"}));
  // Start-up hands the held mutex on in env.started, so it is still counted here and drops to zero
  // only after runApplication.
  EXPECT_EQ(env.mutexesHeld, 1);
  EXPECT_TRUE(env.boxes.empty());

  app::appUI& ui = env.ui();
  EXPECT_EQ(ui.root, env.root());
  EXPECT_EQ(ui.settings, env.file("subscription-v2.bin"));
  EXPECT_EQ(ui.legacy, env.file("subscription.bin"));
  EXPECT_FALSE(ui.hasLegacy);
  EXPECT_FALSE(ui.startupConfigured);
  EXPECT_FALSE(ui.startupEnabled);
  EXPECT_TRUE(ui.systemProxy);
  ASSERT_NE(ui.connection.routing.load(), nullptr);
  // The comparison goes through the pointer to the published values, which is why the null check
  // before it has to be an ASSERT.
  EXPECT_EQ(*ui.connection.routing.load(),
            (engine::RoutingOptions{.mode = "rule", .systemProxy = true, .tunDisabled = false}));

  ASSERT_TRUE(ui.window->created());
  EXPECT_TRUE(ui.window->visible());
  EXPECT_TRUE(ui.lockedPanel->visible());
  EXPECT_FALSE(ui.homePanel->visible());
  EXPECT_FALSE(ui.startupCheck->checked());
  EXPECT_EQ(ui.status->text(), "未连接");
  EXPECT_EQ(env.backend.focused(), ui.password);
  EXPECT_FALSE(ui.cancel.has_value());
  EXPECT_EQ(env.run.service.opened(), 0u);

  // The message loop ends with the window; the mutex goes after it.
  ui.window->post([&] { env.backend.close(*ui.window); });
  // The close had to be posted first: this call stays in the message loop, and nothing else in the
  // test would end it.
  app::runApplication(env.started);
  EXPECT_EQ(env.mutexesHeld, 0);
}

TEST(Startup, AnOldRuntimeDirectoryIsSweptAndTheLegacyVaultNoted) {
  AppEnv env;
  // The name is "session-" and 32 hex digits, with both letter cases among them, so the sweep has
  // to accept either.
  const std::string old = "session-0123456789abcdef0123456789ABCDEF";
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the
  // directory was made.
  ASSERT_FALSE(platform::systemPorts().files->createDirectories(env.file(old)));
  // The three bytes are no real vault. The flag is expected to be set all the same, and the sweep
  // must not stop the file from being noted.
  testsupport::writeFileBytes(env.file("subscription.bin"), "old");
  env.start();
  ASSERT_NE(env.started.app, nullptr);
  EXPECT_FALSE(env.exists(old));
  EXPECT_TRUE(env.ui().hasLegacy);
}

// The ways out before the window: which box, and whether anything else happened.
TEST(Startup, EndsEarlyWhereItMust) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::function<void(AppEnv&)> setup;
    // Steps and boxes are both compared exactly. A "box" entry in the steps also fixes when the
    // box appeared, while boxes holds its text and icon.
    Steps steps;
    std::vector<MessageBoxShown> boxes;
    int restores = 0;
  };
  const MessageBoxShown cannotStart{"应用无法启动。", ui::MessageIcon::information};
  const MessageBoxShown noData{"无法准备应用数据目录。", ui::MessageIcon::error};
  // Builds a setup that makes each file operation named op fail with "denied" and lets the others
  // through with an empty Error. Both inner lambdas copy op because they run after failOp has
  // returned.
  const auto failOp = [](std::string op) {
    return [op](AppEnv& env) {
      env.fileFault = [op](const testsupport::PortCall& c) -> base::Error {
        return c.op == op ? base::newError("denied") : base::Error();
      };
    };
  };
  // The same trouble is tried with and without a switch. A plain launch brings the other window
  // forward or shows a box, whereas a launch with a switch ends silently: with another instance
  // running, --autostart stops after "instance" and does not even try a restore.
  const std::vector<Case> cases = {
      {"another instance with its window",
       {},
       [](AppEnv& e) { e.otherInstance = true; },
       {"instance", "restore"},
       {},
       1},
      {"another instance without a window",
       {},
       [](AppEnv& e) {
         // With no window to bring forward, the restore is still attempted, and only its failure
         // leads to the box.
         e.otherInstance = true;
         e.otherWindow = false;
       },
       {"instance", "restore", "box"},
       {cannotStart}},
      {"the mutex cannot be made",
       {},
       [](AppEnv& e) { e.mutexError = base::newError("no"); },
       {"instance", "box"},
       {cannotStart}},
      {"another instance, --autostart",
       {"--autostart"},
       [](AppEnv& e) { e.otherInstance = true; },
       {"instance"},
       {}},
      {"another instance, --remove-startup",
       {"--remove-startup"},
       [](AppEnv& e) { e.otherInstance = true; },
       {"instance"},
       {}},
      {"the data directory cannot be made",
       {},
       failOp("createDirectories"),
       {"instance", "data directory", "box"},
       {noData}},
      {"the data directory cannot be swept",
       {},
       failOp("list"),
       {"instance", "data directory", "sweep", "box"},
       {noData}},
      {"the data directory fails, --autostart",
       {"--autostart"},
       failOp("list"),
       {"instance", "data directory", "sweep"},
       {}},
      {"--autostart without logon start",
       {"--autostart"},
       [](AppEnv&) {},
       {"instance", "data directory", "sweep", "proxy repair", "load startup"},
       {}},
      {"--autostart with logon start stored off",
       {"--autostart"},
       [](AppEnv& e) { e.storeStartup({.enabled = false, .systemProxy = true}); },
       {"instance", "data directory", "sweep", "proxy repair", "load startup"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each row keeps steps, boxes and faults of one case out of the next.
    AppEnv env;
    c.setup(env);
    env.start(c.arguments);
    EXPECT_EQ(env.started.app, nullptr);
    EXPECT_EQ(env.steps, c.steps);
    EXPECT_EQ(env.boxes, c.boxes);
    EXPECT_EQ(env.restores, c.restores);
    // The mutex, where it was taken, is released on the way out.
    env.started.instance.reset();
    EXPECT_EQ(env.mutexesHeld, 0);
    // None of these exits may start a program, so the logon task is left untouched.
    EXPECT_TRUE(env.programs.runs.empty());
  }
}

// The removal switch goes through the same preparation as a normal start, then ends without a
// window or a box. A null app is therefore its normal result and not a failure.
TEST(Startup, RemovePathRestoresTheProxyThenRemovesTheTask) {
  AppEnv env;
  env.storeStartup({.enabled = true, .systemProxy = true});
  // A crashed run left the system proxy pointing at its core.
  ASSERT_FALSE(platform::systemPorts().files->createDirectories(env.root()));
  // The journal holds what to put back: the server proxy.example:8080 with the proxy switched off.
  // Its ownedAddress equals the ProxyServer value set in the registry below, which marks that
  // value as the core's own.
  const state::ProxyJournal journal{.version = 1,
                                    .ownedAddress = "127.0.0.1:7890",
                                    .serverPresent = true,
                                    .server = "proxy.example:8080",
                                    .serverType = platform::regSz,
                                    .enablePresent = true,
                                    .enabled = 0};
  ASSERT_FALSE(state::writeProxyJournal(*platform::systemPorts().files, env.root(), journal));
  env.registry.setString("ProxyServer", "127.0.0.1:7890");
  env.registry.setDword("ProxyEnable", 1);

  env.start({"--remove-startup"});
  EXPECT_EQ(env.started.app, nullptr);
  // The task is queried before it is deleted, and both calls come after the proxy repair.
  EXPECT_EQ(env.steps, (Steps{"instance", "data directory", "sweep", "proxy repair",
                              "remove startup", "schtasks /Query", "schtasks /Delete"}));
  EXPECT_TRUE(env.boxes.empty());
  ASSERT_TRUE(env.registry.get("ProxyServer"));
  EXPECT_EQ(env.registry.get("ProxyServer")->data, "proxy.example:8080");
  // The repair uses up the journal and the removal deletes the stored options, so neither file may
  // be left for a later start to act on.
  EXPECT_FALSE(env.exists(state::proxyJournalFileName));
  EXPECT_FALSE(env.exists(state::startupFileName));
}

// Unlike the earlier failures, which stay silent under --autostart, this one shows its box in both
// passes.
TEST(Startup, AWindowThatCannotBeMadeIsReportedAlsoAtAutostart) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"--autostart"}}) {
    AppEnv env;
    // Logon start has to be stored as on, or the --autostart pass would end before it reached the
    // window.
    env.storeStartup({.enabled = true, .systemProxy = true});
    // Only the table view is refused, so creation fails on one control inside the window.
    env.backend.failPeers([](const ui::Widget& w) { return w.kind() == ui::Kind::tableView; },
                          base::newError("no list view"));
    env.start(arguments);
    EXPECT_EQ(env.started.app, nullptr);
    EXPECT_EQ(env.boxes,
              (std::vector<MessageBoxShown>{{"无法打开应用界面。", ui::MessageIcon::error}}));
  }
}

// The window is created but not shown, so nothing takes the focus, whereas a plain start puts it
// on the password field.
TEST(Startup, AutostartWithLogonStartRunsHidden) {
  AppEnv env;
  env.storeStartup({.enabled = true, .systemProxy = true});
  env.start({"--autostart"});
  ASSERT_NE(env.started.app, nullptr);
  EXPECT_TRUE(env.ui().window->created());
  EXPECT_FALSE(env.ui().window->visible());
  EXPECT_EQ(env.backend.focused(), nullptr);
  EXPECT_TRUE(env.ui().startupCheck->checked());
  EXPECT_FALSE(env.ui().cancel.has_value());
}

// The stored options as start-up repairs them, and what it does with them.
TEST(Startup, RepairsTheStartupOptionsBeforeUse) {
  const std::string a = serviceLink("a");
  const std::string b = serviceLink("b");
  // The routing column is given by position as mode, systemProxy and tunDisabled, so {"global",
  // false, true} means global mode, no system proxy and TUN disabled.
  struct Case {
    std::string name;
    std::function<void(AppEnv&)> setup;
    state::StartupOptions expected;
    bool configured;
    engine::RoutingOptions routing;
    bool resumed;
  };
  const std::vector<Case> cases = {
      {"no startup file", [](AppEnv&) {}, {}, false, {"rule", true, false}, false},
      {"a startup file that does not load",
       [](AppEnv& e) {
         // Start-up has not run yet, so the directory must be made before a file can be written
         // into it.
         ASSERT_FALSE(platform::systemPorts().files->createDirectories(e.root()));
         testsupport::writeFileBytes(e.file("startup.bin"), "broken");
       },
       {},
       false,
       {"rule", true, false},
       false},
      {"an invalid stored link goes with the wish to connect",
       [](AppEnv& e) {
         // The link is emptied and intent cleared, while enabled and systemProxy survive the
         // repair.
         e.storeStartup({.enabled = true,
                         .link = "https://example.com/sub/x",
                         .intent = true,
                         .systemProxy = true});
       },
       {.enabled = true, .link = "", .intent = false, .systemProxy = true},
       true,
       {"rule", true, false},
       false},
      {"a stored link is normalised",
       [&](AppEnv& e) {
         // Swaps the first five characters for capitals; the repaired link must equal a again.
         e.storeStartup({.enabled = true, .link = "HTTPS" + a.substr(5), .systemProxy = false});
       },
       {.enabled = true, .link = a, .systemProxy = false},
       true,
       {"rule", false, false},
       false},
      {"a link that is not the active one keeps logon start but not the wish",
       [&](AppEnv& e) {
         // The active link is b while the stored one is a. Only intent is cleared, so the link
         // itself stays in the options.
         e.storeStartup({.enabled = true, .link = a, .intent = true, .systemProxy = true});
         e.storeActiveLink(b);
       },
       {.enabled = true, .link = a, .intent = false, .systemProxy = true},
       true,
       {"rule", true, false},
       false},
      {"the routing choices are published",
       [](AppEnv& e) {
         // Logon start is off here, yet mode, proxy and TUN choices still reach the routing.
         e.storeStartup(
             {.enabled = false, .systemProxy = false, .mode = "global", .tunDisabled = true});
       },
       {.enabled = false, .systemProxy = false, .mode = "global", .tunDisabled = true},
       true,
       {"global", false, true},
       false},
      {"an unknown mode is published as it is",
       [](AppEnv& e) { e.storeStartup({.enabled = false, .systemProxy = true, .mode = "odd"}); },
       {.enabled = false, .systemProxy = true, .mode = "odd"},
       true,
       {"odd", true, false},
       false},
      {"a wish to connect with a link that may resume",
       [&](AppEnv& e) {
         // Differs from the mismatch case above only in the active link, which is now a as well,
         // and that is enough to resume.
         e.storeStartup({.enabled = true, .link = a, .intent = true, .systemProxy = true});
         e.storeActiveLink(a);
       },
       {.enabled = true, .link = a, .intent = true, .systemProxy = true},
       true,
       {"rule", true, false},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppEnv env;
    c.setup(env);
    env.start();
    ASSERT_NE(env.started.app, nullptr);
    app::appUI& ui = env.ui();
    EXPECT_EQ(ui.startup, c.expected);
    EXPECT_EQ(ui.startupConfigured, c.configured);
    EXPECT_EQ(ui.startupEnabled, c.expected.enabled);
    EXPECT_EQ(ui.startupCheck->checked(), c.expected.enabled);
    // Without a loaded file the window uses the system proxy, whatever the default options in
    // expected hold.
    EXPECT_EQ(ui.systemProxy, c.configured ? c.expected.systemProxy : true);
    EXPECT_EQ(*ui.connection.routing.load(), c.routing);
    EXPECT_EQ(ui.cancel.has_value(), c.resumed);
    if (c.resumed) {
      // Resumed while still locked, before the password.
      EXPECT_FALSE(ui.unlocked);
      EXPECT_EQ(ui.status->text(), "正在读取订阅…");
      // The status text alone would not prove a connection attempt, so this waits until the
      // service has one open stream.
      ASSERT_TRUE(env.run.service.waitStreams(1));
    }
  }
}

TEST(Startup, AFailedProxyRepairIsReportedUnlessAConnectionResumes) {
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resumed" : "not resumed");
    AppEnv env;
    const std::string a = serviceLink("a");
    if (resume) {
      // No active link is stored here and the run still resumes, so it takes a different active
      // link, not a missing one, to drop the wish.
      env.storeStartup({.enabled = true, .link = a, .intent = true, .systemProxy = true});
    }
    ASSERT_FALSE(platform::systemPorts().files->createDirectories(env.root()));
    // Content that cannot be read as a journal makes the repair fail, but the window must open
    // regardless.
    testsupport::writeFileBytes(env.file(state::proxyJournalFileName), "not a journal");
    env.start();
    ASSERT_NE(env.started.app, nullptr);
    // The status line has room for one message, and the progress of a resumed connection takes it
    // over from the repair notice.
    EXPECT_EQ(env.ui().status->text(),
              resume ? "正在读取订阅…" : "系统代理设置需要恢复，请打开 Windows 代理设置核对。");
  }
}

TEST(Closing, EndsTheRunAndLeavesNoLiveCore) {
  AppEnv env;
  const std::string a = serviceLink("a");
  env.storeStartup({.enabled = true, .link = a, .intent = true, .systemProxy = true});
  env.start({"--autostart"});
  ASSERT_NE(env.started.app, nullptr);
  ASSERT_TRUE(env.run.service.waitStreams(1));
  env.run.service.send(supervisortest::event("refresh", supervisortest::revision('a')));
  // Waits until the event has been handled, since the live core is read right after.
  env.afterHandled(1);
  ASSERT_NE(env.ui().connection.live.load(), nullptr);
  // Taken before the close, because live is null afterwards and the stop count could not be
  // reached through it.
  auto core = env.run.core(0);

  EXPECT_TRUE(env.backend.close(*env.ui().window));
  EXPECT_EQ(env.ui().connection.live.load(), nullptr);
  // The end of the run and the closing handler's own stop must not both reach the core, so the
  // count is exactly one.
  EXPECT_EQ(core->stops, 1);
  EXPECT_TRUE(env.run.service.allEnded());
  EXPECT_TRUE(env.ui().dashboard.viewContext.ctx.done());
  // The wish to connect stays for the next logon: closing is not a disconnect.
  ASSERT_TRUE(env.storedStartup());
  EXPECT_TRUE(env.storedStartup()->intent);
}

TEST(Closing, StopsACoreStillLiveAndCancelsThePasswordCheck) {
  AppEnv env;
  env.start();
  ASSERT_NE(env.started.app, nullptr);
  app::appUI& ui = env.ui();
  // A core no run owns any more: the last safety net stops it.
  auto stray = std::make_shared<supervisortest::FakeCore>(7);
  ui.connection.live.store(stray);
  // Keeps the password check from finishing, so that the close meets one still in progress.
  env.unlock.hold();
  ASSERT_FALSE(env.backend.type(*ui.password, "secret"));
  ASSERT_FALSE(env.backend.click(*ui.submit));
  // The check must have begun before the window closes, or there would be nothing to cancel.
  ASSERT_TRUE(env.unlock.waitCalls(1));

  EXPECT_TRUE(env.backend.close(*ui.window));
  EXPECT_TRUE(env.unlock.sawCancel());
  EXPECT_EQ(stray->stops, 1);
  EXPECT_EQ(ui.connection.live.load(), nullptr);
}

}  // namespace
}  // namespace apptest
