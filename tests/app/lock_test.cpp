// The lock: the password check, opening after it with the first-run logon start, locking while
// connected, the legacy import dialog, the logon-start check box and the install with its
// rollback, on the headless backend with fakes of every port.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/app_env.h"
#include "profile/errors.h"
#include "state/protected_files.h"
#include "support/ports/legacy_vault.h"

namespace apptest {
namespace {

using Verbs = std::vector<std::string>;

constexpr int enterKey = 13;

TEST(Unlock, AnEmptyPasswordIsNotChecked) {
  AppEnv env;
  env.start();
  app::appUI& ui = env.ui();
  ASSERT_FALSE(env.backend.click(*ui.submit));
  EXPECT_EQ(ui.lockMessage->text(), "请输入有效的应用密码");
  EXPECT_FALSE(ui.checking);
  env.settle();
  EXPECT_TRUE(env.unlock.passwords().empty());
}

TEST(Unlock, TypingThePasswordReadiesTheHiddenHomeViewOnce) {
  AppEnv env;
  env.backend.setDefersHiddenContents(true);
  env.start();
  app::appUI& ui = env.ui();
  ui::Widget* configurations = ui.dashboard.tabs.panels.at(2);
  // A locked window nobody types into has none of the home view's controls.
  env.backend.runPosted(*ui.window);
  EXPECT_EQ(ui.connect->peer(), nullptr);
  EXPECT_EQ(ui.linkEdit->peer(), nullptr);

  ASSERT_FALSE(env.backend.type(*ui.password, "r"));
  env.backend.runPosted(*ui.window);
  // The dashboard and the configurations page, laid out, still hidden.
  ASSERT_NE(ui.connect->peer(), nullptr);
  ASSERT_NE(ui.linkEdit->peer(), nullptr);
  EXPECT_GT(ui.linkEdit->bounds().width, 0);
  EXPECT_FALSE(ui.homePanel->visible());
  EXPECT_FALSE(configurations->visible());
  EXPECT_TRUE(ui.lockedPanel->visible());
  EXPECT_EQ(ui.dashboard.tabs.current, 0);
  const int peers = env.backend.peersAlive();
  ASSERT_FALSE(env.backend.type(*ui.password, "ight"));
  env.backend.runPosted(*ui.window);
  EXPECT_EQ(env.backend.peersAlive(), peers);

  // Unlocking shows it as it was made; without a link on the configurations page.
  env.unlockWith("right");
  EXPECT_TRUE(ui.unlocked);
  EXPECT_TRUE(ui.homePanel->visible());
  EXPECT_EQ(ui.dashboard.tabs.current, 2);
  EXPECT_EQ(env.backend.focused(), ui.linkEdit);
}

TEST(Unlock, AWrongPasswordLeavesTheFieldEmptyAndFocused) {
  AppEnv env;
  env.start();
  app::appUI& ui = env.ui();
  env.unlockWith("wrong", profile::errors::wrongPassword);
  EXPECT_EQ(env.unlock.passwords(), (std::vector<std::string>{"wrong"}));
  EXPECT_FALSE(ui.unlocked);
  EXPECT_FALSE(ui.checking);
  EXPECT_FALSE(ui.cancelCheck.has_value());
  EXPECT_EQ(ui.lockMessage->text(), "应用密码有误");
  EXPECT_EQ(ui.password->text(), "");
  EXPECT_TRUE(ui.password->enabled());
  EXPECT_TRUE(ui.lockedPanel->visible());
  EXPECT_EQ(env.backend.focused(), ui.password);
}

TEST(Unlock, EnterChecksOnceAndTheFieldWaitsDisabled) {
  AppEnv env;
  env.start();
  app::appUI& ui = env.ui();
  env.unlock.hold();
  ASSERT_FALSE(env.backend.type(*ui.password, "right"));
  // Other keys do nothing.
  ASSERT_FALSE(env.backend.pressKey(*ui.password, 'A'));
  EXPECT_FALSE(ui.checking);
  ASSERT_FALSE(env.backend.pressKey(*ui.password, enterKey));
  ASSERT_TRUE(env.unlock.waitCalls(1));
  EXPECT_TRUE(ui.checking);
  EXPECT_EQ(ui.password->text(), "");
  EXPECT_EQ(ui.lockMessage->text(), "正在验证应用密码…");
  EXPECT_FALSE(ui.password->enabled());
  EXPECT_FALSE(ui.submit->enabled());
  // A second Enter (or click) during the check does nothing.
  ui.unlock();
  env.unlock.release();
  env.settle();
  EXPECT_EQ(env.unlock.passwords(), (std::vector<std::string>{"right"}));
  EXPECT_TRUE(ui.unlocked);
  EXPECT_TRUE(ui.homePanel->visible());
  EXPECT_FALSE(ui.lockedPanel->visible());
}

TEST(OpenAfterVerification, LoadsTheLinkAndSetsUpLogonStartOnTheFirstRun) {
  const std::string a = serviceLink("a");
  struct Case {
    std::string name;
    std::function<void(AppEnv&)> setup;
    std::string link;
    int page;
    std::string status;
    Verbs schtasks;
    bool startupEnabled;
    bool startupFile;
  };
  const auto failCreate = [](AppEnv& e) {
    e.programs.answer = [](const testsupport::ProgramRun& r) -> base::Error {
      return !r.args.empty() && r.args[0] == "/Create" ? platform::errors::programFailed
                                                       : base::Error();
    };
  };
  const std::vector<Case> cases = {
      {"a fresh machine", [](AppEnv&) {}, "", 2, "未连接", {"/Create"}, true, true},
      {"a fresh machine whose logon task fails",
       failCreate,
       "",
       2,
       "Windows 登录任务未配置，可在设置中重试。",
       {"/Create", "/Query", "/Delete"},
       false,
       false},
      {"a legacy vault: not a first run",
       [](AppEnv& e) {
         ASSERT_FALSE(platform::systemPorts().files->createDirectories(e.root()));
         testsupport::writeFileBytes(e.file("subscription.bin"), "old");
       },
       "",
       2,
       "未连接",
       {},
       false,
       false},
      {"an active link",
       [&](AppEnv& e) { e.storeActiveLink(a); },
       a,
       0,
       "未连接",
       {},
       false,
       false},
      {"an active link written in another form",
       [&](AppEnv& e) { e.storeActiveLink("HTTPS" + a.substr(5)); },
       a,
       0,
       "未连接",
       {},
       false,
       false},
      {"startup options but no active link: the startup link becomes active",
       [&](AppEnv& e) { e.storeStartup({.enabled = true, .link = a, .systemProxy = true}); },
       a,
       0,
       "未连接",
       {},
       true,
       true},
      {"an unreadable active link",
       [](AppEnv& e) {
         ASSERT_FALSE(platform::systemPorts().files->createDirectories(e.root()));
         testsupport::writeFileBytes(e.file("subscription-v2.bin"), "broken");
       },
       "",
       2,
       "本机订阅无法读取，请重新导入。",
       {},
       false,
       false},
      {"an active link that is no service link",
       [](AppEnv& e) { e.storeActiveLink("https://example.com/sub/x"); },
       "",
       2,
       "本机订阅无法读取，请重新导入。",
       {},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppEnv env;
    c.setup(env);
    env.start();
    ASSERT_NE(env.started.app, nullptr);
    env.unlockWith("right");
    app::appUI& ui = env.ui();
    EXPECT_TRUE(ui.unlocked);
    EXPECT_EQ(ui.link, c.link);
    EXPECT_EQ(ui.dashboard.tabs.current, c.page);
    EXPECT_EQ(env.backend.focused(), c.page == 0 ? static_cast<ui::Widget*>(ui.connect)
                                                 : static_cast<ui::Widget*>(ui.linkEdit));
    EXPECT_EQ(ui.status->text(), c.status);
    EXPECT_EQ(env.schtasks(), c.schtasks);
    EXPECT_EQ(ui.startupEnabled, c.startupEnabled);
    EXPECT_EQ(ui.startupCheck->checked(), c.startupEnabled);
    EXPECT_TRUE(ui.startupConfigured || c.schtasks.empty());
    EXPECT_EQ(env.exists(state::startupFileName), c.startupFile);
    EXPECT_EQ(ui.window->size(), (ui::Size{1120, 760}));
    if (c.name == "a fresh machine") {
      auto stored = env.storedStartup();
      ASSERT_TRUE(stored);
      EXPECT_EQ(
          *stored,
          (state::StartupOptions{
              .enabled = true, .link = "", .intent = false, .systemProxy = true, .mode = "rule"}));
      EXPECT_EQ(ui.startup, *stored);
    }
    if (c.name.starts_with("startup options")) {
      auto active = state::loadLocalSubscription(env.os(), ui.settings);
      ASSERT_TRUE(active);
      EXPECT_EQ(*active, a);
    }
  }
}

TEST(Lock, HidesThePrivateViewAndKeepsTheConnection) {
  AppEnv env;
  const std::string a = serviceLink("a");
  env.storeActiveLink(a);
  env.startUnlocked();
  app::appUI& ui = env.ui();
  ASSERT_FALSE(env.backend.click(*ui.connect));
  ASSERT_TRUE(env.run.service.waitStreams(1));
  env.run.service.send(supervisortest::event("refresh", supervisortest::revision('a')));
  env.afterHandled(1);
  ASSERT_NE(ui.connection.live.load(), nullptr);

  ASSERT_FALSE(env.backend.click(*ui.lock));
  EXPECT_FALSE(ui.unlocked);
  EXPECT_EQ(ui.link, "");
  EXPECT_TRUE(ui.lockedPanel->visible());
  EXPECT_FALSE(ui.homePanel->visible());
  EXPECT_EQ(ui.lockMessage->text(), "请输入后台设置的应用密码。");
  EXPECT_EQ(env.backend.focused(), ui.password);
  EXPECT_EQ(ui.window->size(), (ui::Size{550, 315}));
  EXPECT_TRUE(ui.cancel.has_value());
  EXPECT_NE(ui.connection.live.load(), nullptr);
  EXPECT_EQ(env.run.core(0)->stops, 0);
  EXPECT_EQ(ui.status->text(), "VPN 已连接");

  env.unlockWith("right");
  EXPECT_TRUE(ui.unlocked);
  EXPECT_EQ(ui.link, a);
  EXPECT_EQ(ui.connect->text(), "断开");
  // The lock wiped the lines with the rest of the private view; the next group list (the
  // dashboard's next reading, or a report) brings them back.
  EXPECT_FALSE(ui.routePanel->visible());
  ui.postConnection("VPN 已连接", {engine::ProxySelector{.name = "Proxy"}}, true);
  env.pump();
  EXPECT_TRUE(ui.routePanel->visible());
}

TEST(Lock, WaitsWhileALineChangeRuns) {
  AppEnv env;
  env.startUnlocked();
  env.ui().busy = true;
  env.ui().lockApplication();
  EXPECT_TRUE(env.ui().unlocked);
}

TEST(InstallStartup, RollsBackWhatItWroteWhenTheTaskFails) {
  const std::string a = serviceLink("a");
  const state::StartupOptions previous{.enabled = true, .link = a, .systemProxy = true};
  const state::StartupOptions next{
      .enabled = true, .link = a, .intent = true, .systemProxy = false};
  struct Case {
    std::string name;
    bool wasOn;
    bool storeFails;
    bool taskFails;
    bool fails;
    Verbs schtasks;
    std::optional<state::StartupOptions> file;
    bool enabledAfter;
  };
  const std::vector<Case> cases = {
      {"off, installed", false, false, false, false, {"/Create"}, next, true},
      {"off, the task fails",
       false,
       false,
       true,
       true,
       {"/Create", "/Query", "/Delete"},
       std::nullopt,
       false},
      {"on, installed", true, false, false, false, {"/Create"}, next, true},
      {"on, the task fails", true, false, true, true, {"/Create"}, previous, true},
      {"off, the options cannot be stored", false, true, false, true, {}, std::nullopt, false},
      {"on, the options cannot be stored", true, true, false, true, {}, previous, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppEnv env;
    env.storeActiveLink(a);
    if (c.wasOn) env.storeStartup(previous);
    env.startUnlocked();
    app::appUI& ui = env.ui();
    ASSERT_EQ(ui.startupEnabled, c.wasOn);
    const state::StartupOptions before = ui.startup;
    env.programs.runs.clear();
    env.programs.answer = [&](const testsupport::ProgramRun& r) -> base::Error {
      return c.taskFails && r.args[0] == "/Create" ? platform::errors::programFailed
                                                   : base::Error();
    };
    if (c.storeFails) {
      env.fileFault = [](const testsupport::PortCall& call) -> base::Error {
        return call.op == "move" && call.path.ends_with("startup.bin") ? base::newError("denied")
                                                                       : base::Error();
      };
    }
    base::Error err = ui.installStartup(next);
    env.fileFault = {};
    EXPECT_EQ(static_cast<bool>(err), c.fails);
    EXPECT_EQ(env.schtasks(), c.schtasks);
    EXPECT_EQ(ui.startupEnabled, c.enabledAfter);
    EXPECT_EQ(ui.startup, c.fails ? before : next);
    auto stored = env.storedStartup();
    EXPECT_EQ(static_cast<bool>(stored), c.file.has_value());
    if (stored && c.file) {
      EXPECT_EQ(*stored, *c.file);
    }
  }
}

TEST(SaveStartupOptions, StoresOrRemovesLogonStartWithItsTexts) {
  const std::string a = serviceLink("a");
  struct Case {
    std::string name;
    bool wasOn;
    bool wishStored;
    bool withLink;
    bool check;
    std::string failing;  // "/Create", "/Delete" or "startup.bin"
    std::string status;
    bool checkedAfter;
    bool enabledAfter;
    std::optional<state::StartupOptions> file;
  };
  const auto opts = [](bool enabled, std::string link, bool intent) {
    return state::StartupOptions{.enabled = enabled,
                                 .link = std::move(link),
                                 .intent = intent,
                                 .systemProxy = true,
                                 .mode = "rule"};
  };
  const std::vector<Case> cases = {
      {"checked without a link", false, false, false, true, "", "启动与代理设置已保存。", true,
       true, opts(true, "", false)},
      {"checked with a link, logon start was off", false, false, true, true, "",
       "启动与代理设置已保存。", true, true, opts(true, a, true)},
      {"checked with a link, logon start was on without the wish", true, false, true, true, "",
       "启动与代理设置已保存。", true, true, opts(true, a, false)},
      {"checked with a link, logon start was on with the wish", true, true, true, true, "",
       "启动与代理设置已保存。", true, true, opts(true, a, true)},
      {"checked, the task cannot be installed", false, false, true, true, "/Create",
       "无法配置 Windows 登录任务。", false, false, std::nullopt},
      {"unchecked", true, false, true, false, "", "启动与代理设置已保存。", false, false,
       opts(false, "", false)},
      {"unchecked, the task cannot be removed", true, false, true, false, "/Delete",
       "无法删除 Windows 登录任务。", false, true, std::nullopt},
      {"unchecked, the options cannot be stored after", true, false, true, false, "startup.bin",
       "登录任务已移除，无法保存系统代理设置。", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppEnv env;
    if (c.withLink) env.storeActiveLink(a);
    if (c.wasOn) {
      env.storeStartup({.enabled = true,
                        .link = c.withLink ? a : "",
                        .intent = false,
                        .systemProxy = true,
                        .mode = "rule"});
    } else {
      // Options stored without logon start: not a first run.
      env.storeStartup({.enabled = false, .systemProxy = true, .mode = "rule"});
    }
    env.startUnlocked();
    app::appUI& ui = env.ui();
    ASSERT_EQ(ui.startupCheck->checked(), c.wasOn);
    // A wish to connect as a connection that ended by itself leaves it (a stored wish would
    // resume the connection at start-up).
    ui.startup.intent = c.wishStored;
    ASSERT_FALSE(ui.dashboard.tabs.SetCurrentIndex(2));
    if (ui.startupCheck->checked() != c.check) {
      ASSERT_FALSE(env.backend.toggle(*ui.startupCheck));
    }
    env.programs.answer = [&](const testsupport::ProgramRun& r) -> base::Error {
      return r.args[0] == c.failing ? platform::errors::programFailed : base::Error();
    };
    if (c.failing == "startup.bin") {
      env.fileFault = [](const testsupport::PortCall& call) -> base::Error {
        return call.op == "move" && call.path.ends_with("startup.bin") ? base::newError("denied")
                                                                       : base::Error();
      };
    }
    ASSERT_FALSE(env.backend.click(*ui.saveOptions));
    env.fileFault = {};
    EXPECT_EQ(ui.status->text(), c.status);
    EXPECT_EQ(ui.startupCheck->checked(), c.checkedAfter);
    EXPECT_EQ(ui.startupEnabled, c.enabledAfter);
    auto stored = env.storedStartup();
    if (c.file) {
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored, *c.file);
    } else if (c.failing != "/Delete") {
      EXPECT_FALSE(stored);
    }
  }
}

TEST(SaveStartupOptions, DoesNothingWhileARunExists) {
  AppEnv env;
  env.startUnlocked();
  env.ui().cancel = base::Context::withCancel(base::Context::background()).cancel;
  env.programs.runs.clear();
  env.ui().saveOptions->click();
  EXPECT_TRUE(env.programs.runs.empty());
  EXPECT_EQ(env.ui().status->text(), "未连接");
  env.ui().cancel.reset();
}

// The legacy import against a vault the test seals itself.
struct LegacyImport {
  LegacyImport() {
    EXPECT_FALSE(platform::systemPorts().files->createDirectories(env.root()));
    vaultBytes = testsupport::makeLegacyVault("HTTPS" + link.substr(5), "old password");
    testsupport::writeFileBytes(env.file("subscription.bin"),
                                std::string(vaultBytes.begin(), vaultBytes.end()));
    env.startUnlocked();
    // The configuration list loaded (the import saves into it).
    env.ui().dashboard.profileStoreAvailable = true;
    env.ui().refresh();
    env.ui().linkEdit->textChanged.connect(
        [this] { linkTexts.push_back(env.ui().linkEdit->text()); });
  }
  // Opens the dialog from its button and plays `script` in it.
  ui::DialogResult run(std::function<void(ui::Dialog&)> script) {
    ui::DialogResult result = ui::DialogResult::canceled;
    env.backend.setModalScript([&](ui::Dialog& d) {
      script(d);
      result = d.finished() ? d.result() : ui::DialogResult::canceled;
    });
    EXPECT_FALSE(env.backend.click(*env.ui().migrate));
    return result;
  }
  const std::string link = serviceLink("legacy");
  std::vector<std::uint8_t> vaultBytes;
  std::vector<std::string> linkTexts;
  AppEnv env;
};

std::vector<ui::Widget*> widgets(ui::Widget& w) {
  std::vector<ui::Widget*> out{&w};
  if (w.kind() == ui::Kind::composite || w.kind() == ui::Kind::dialog) {
    for (auto& child : static_cast<ui::Composite&>(w).children()) {
      for (ui::Widget* c : widgets(*child)) out.push_back(c);
    }
  }
  return out;
}

template <class W>
W* first(ui::Dialog& d, ui::Kind kind) {
  for (ui::Widget* w : widgets(d))
    if (w->kind() == kind) return static_cast<W*>(w);
  return nullptr;
}

TEST(LegacyImport, AWrongPasswordKeepsTheDialogOpenAndTheRightOneImports) {
  LegacyImport t;
  ASSERT_TRUE(t.env.ui().migrate->visible());
  ui::HeadlessBackend& user = t.env.backend;
  std::vector<std::string> seen;
  const ui::DialogResult result = t.run([&](ui::Dialog& d) {
    EXPECT_EQ(d.text(), "迁移旧版订阅");
    EXPECT_EQ(d.minSize().width, 420);
    ASSERT_NE(d.defaultButton(), nullptr);
    ASSERT_NE(d.cancelButton(), nullptr);
    EXPECT_EQ(d.defaultButton()->text(), "迁移");
    EXPECT_EQ(d.cancelButton()->text(), "取消");
    auto* prompt = first<ui::Label>(d, ui::Kind::label);
    auto* field = first<ui::LineEdit>(d, ui::Kind::lineEdit);
    ASSERT_NE(prompt, nullptr);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(prompt->text(), "输入旧版客户端在这台设备上设置的密码。");
    EXPECT_TRUE(field->passwordMode());
    EXPECT_EQ(field->maxLength(), 256);

    ASSERT_FALSE(user.type(*field, "not it"));
    ASSERT_FALSE(user.click(*d.defaultButton()));
    EXPECT_FALSE(d.finished());
    EXPECT_EQ(prompt->text(), "旧设备密码有误，或旧订阅已无法导入。");
    EXPECT_EQ(field->text(), "");
    EXPECT_EQ(user.focused(), field);

    ASSERT_FALSE(user.type(*field, "old password"));
    ASSERT_FALSE(user.click(*d.defaultButton()));
    EXPECT_TRUE(d.finished());
    EXPECT_EQ(field->text(), "");
  });
  EXPECT_EQ(result, ui::DialogResult::accepted);
  // The normalised link went into the editor for the page's save.
  EXPECT_NE(std::find(t.linkTexts.begin(), t.linkTexts.end(), t.link), t.linkTexts.end());
  // The legacy file stays as it was.
  const std::string kept = testsupport::readFileBytes(t.env.file("subscription.bin"));
  EXPECT_EQ(kept, std::string(t.vaultBytes.begin(), t.vaultBytes.end()));
}

TEST(LegacyImport, CancellingChangesNothing) {
  LegacyImport t;
  const ui::DialogResult result = t.run([&](ui::Dialog& d) {
    ASSERT_FALSE(t.env.backend.type(*first<ui::LineEdit>(d, ui::Kind::lineEdit), "old password"));
    ASSERT_FALSE(t.env.backend.click(*d.cancelButton()));
    EXPECT_TRUE(d.finished());
  });
  EXPECT_EQ(result, ui::DialogResult::canceled);
  EXPECT_TRUE(t.linkTexts.empty());
}

TEST(LegacyImport, AnUnreadableVaultFailsWithTheSameText) {
  LegacyImport t;
  ASSERT_FALSE(platform::systemPorts().files->remove(t.env.file("subscription.bin")));
  t.run([&](ui::Dialog& d) {
    ASSERT_FALSE(t.env.backend.type(*first<ui::LineEdit>(d, ui::Kind::lineEdit), "old password"));
    ASSERT_FALSE(t.env.backend.click(*d.defaultButton()));
    EXPECT_FALSE(d.finished());
    EXPECT_EQ(first<ui::Label>(d, ui::Kind::label)->text(), "旧设备密码有误，或旧订阅已无法导入。");
  });
  EXPECT_TRUE(t.linkTexts.empty());
}

}  // namespace
}  // namespace apptest
