// The configurations page driven through the headless backend: the save checks in their order
// with every notice, editing, activating and deleting entries with their rollbacks, a list that
// could not be loaded, the re-check request, which controls are enabled when, and the table's
// texts. The stores are the real ones over real files and a fake of the data protection API.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_ui.h"
#include "state/configurations.h"
#include "state/protected_files.h"
#include "state/startup.h"
#include "state_startup/startup_env.h"
#include "supervisor/idle_core.h"
#include "support/environment.h"
#include "support/ports/temp_dir.h"
#include "ui/toolkit/headless.h"

namespace app {
namespace {

using state::testing::serviceLink;
using Rows = std::vector<std::vector<std::string>>;

// At namespace scope, so the hook lambdas can return it without capturing it.
const base::Error injected = base::Error::make("injected failure");

// The protection hook is given the description of the store being sealed. These names let a test
// fail the writes of one store while the others go on working.
constexpr std::string_view listStore = state::configurationsStore.description;
constexpr std::string_view linkStore = state::subscriptionStore.description;
constexpr std::string_view optionsStore = state::startupStore.description;

// Appends the widget and then its descendants, parents before children. Only composites and main
// windows are entered, since only those kinds are cast to ui::Composite; a widget below another
// kind would not be found.
void collect(ui::Widget& w, std::vector<ui::Widget*>& out) {
  out.push_back(&w);
  if (w.kind() == ui::Kind::composite || w.kind() == ui::Kind::mainWindow) {
    for (auto& child : static_cast<ui::Composite&>(w).children()) collect(*child, out);
  }
}

// Compares the whole caption and returns the first match in collect()'s order, or null when there
// is none.
ui::PushButton* buttonWithText(ui::Widget& root, std::string_view text) {
  std::vector<ui::Widget*> all;
  collect(root, all);
  for (ui::Widget* w : all) {
    if (w->kind() == ui::Kind::pushButton && w->text() == text)
      return static_cast<ui::PushButton*>(w);
  }
  return nullptr;
}

// The third field, the saved time, stays at its default, which the table shows as a dash. That is
// how tests tell an entry that was never saved through the page from one that was.
state::NamedConfiguration entry(std::string name, std::string link) {
  return {std::move(name), std::move(link), {}};
}

// n valid entries "entry 0", ... with the links of tokens "t0", ...
state::NamedConfigurations entries(std::size_t n) {
  state::NamedConfigurations list;
  for (std::size_t i = 0; i < n; ++i)
    list.push_back(entry("entry " + std::to_string(i), serviceLink("t" + std::to_string(i))));
  return list;
}

// A core that is only ever looked at, never driven.
using testsupport::IdleCore;

// Runs the real page logic on the headless backend. A test calls open() to lay down the files and
// do the unlock's load, acts through enter(), choose() and the buttons, then compares three views
// of the result: the fields of `app` and `d`, the table rows, and the files read back by
// storedList() and storedActive(). `d` refers into `app`, so it has to stay declared after it.
struct Page : ::testing::Test {
  state::testing::StartupEnv env;
  ui::HeadlessBackend backend;
  appUI app;
  dashboardUI& d = app.dashboard;
  ui::PushButton* clear = nullptr;

  void SetUp() override {
    app.backend = &backend;
    app.ports.os = env.ports;
    app.root = env.root();
    app.connection.dataDir = env.root();
    app.settings = env.file(std::string(state::subscriptionFileName));
    // A base::Error is true when it holds a failure, so ASSERT_FALSE around a call that returns
    // one means the call must succeed. The whole fixture uses this form.
    ASSERT_FALSE(app.create());
    // Found by its caption, so changing the caption in the window makes every test of this fixture
    // stop here.
    clear = buttonWithText(*app.window, "清除输入");
    ASSERT_NE(clear, nullptr);
    // The unlocked window on the configurations page, as the unlock leaves it.
    app.window->setVisible(true);
    app.lockedPanel->setVisible(false);
    app.homePanel->setVisible(true);
    ASSERT_FALSE(d.tabs.SetCurrentIndex(2));
  }

  // The files as an earlier session left them, then the unlock's load.
  void open(const state::NamedConfigurations& stored, const std::string& active) {
    // An empty list writes no file and leaves an existing one alone. The test of an unreadable
    // list needs this: its broken file has to survive open().
    if (!stored.empty()) {
      ASSERT_FALSE(state::saveNamedConfigurations(env.ports, app.root, stored));
    }
    ASSERT_FALSE(state::saveLocalSubscription(env.ports, app.settings, active));
    // Forgets the protect calls made by the two saves above. From here on, an empty log means the
    // page itself has written no store.
    env.protection->descriptions.clear();
    app.unlocked = true;
    app.link = active;
    app.loadConfigurations(active);
  }

  // Protect calls for these stores fail.
  void failStores(std::vector<std::string_view> stores) {
    // The store names are copied into the hook, which outlives this call. Stores that are not
    // named succeed, and an empty list makes nothing fail.
    env.protection->hook = [stores](std::string_view description) {
      for (std::string_view s : stores)
        if (s == description) return injected;
      return base::Error();
    };
  }

  void enter(const std::string& name, const std::string& link) {
    // Typing replaces what the field held, so an empty string clears it. While editing, an empty
    // name is refused but an empty link keeps the old one.
    ASSERT_FALSE(backend.type(*app.configName, name));
    ASSERT_FALSE(backend.type(*app.linkEdit, link));
  }
  // The error says whether the click was delivered, not whether the save worked. A refused save
  // also passes ASSERT_FALSE here and shows itself only in notice().
  base::Error clickSave() { return backend.click(*app.save); }
  // Row -1 removes the selection.
  base::Error choose(int row) { return backend.select(*d.profiles, row); }

  std::string notice() const { return d.configNotice->text(); }
  const Rows& rows() const { return d.configRows.rows; }
  state::NamedConfigurations storedList() {
    auto list = state::loadNamedConfigurations(env.ports, app.root);
    // EXPECT and not ASSERT, because ASSERT returns without a value and can only stand in a void
    // function. A failed read is reported and the caller goes on with an empty list.
    EXPECT_TRUE(list.has_value());
    return list ? *list : state::NamedConfigurations{};
  }
  std::string storedActive() {
    auto link = state::loadLocalSubscription(env.ports, app.settings);
    EXPECT_TRUE(link.has_value());
    return link ? *link : std::string();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : d.configurations) out.push_back(e.name);
    return out;
  }
};

// The list without its saved times, to compare with what a case expects.
std::vector<std::pair<std::string, std::string>> namesAndLinks(
    const state::NamedConfigurations& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : list) out.emplace_back(e.name, e.link);
  return out;
}

// --- save ------------------------------------------------------------------------------------

TEST_F(Page, SaveChecksRunInOrderAndEachStopsTheSave) {
  // Many rows break several rules at once and expect the notice of the earliest check. In the
  // first one the name has a tab, the link is nonsense and the list already holds 16 entries, yet
  // only the name is reported. Reordering the checks in the save would change these notices.
  struct Case {
    const char* what;
    std::size_t stored;  // entries "entry 0" ... in the list
    int edit;            // the row being edited, -1 for a new entry
    std::string name;
    std::string link;
    std::vector<std::string_view> failing;  // stores whose writes fail
    std::string notice;
    bool written;  // the list file changed
  };
  // `fresh` matches no listed entry, so it passes the duplicate check. `active` is the link of row
  // 0, which means that giving row 0 a new link must also store a new active link; the "activation
  // fails" row depends on that.
  const std::string fresh = serviceLink("fresh");
  const std::string active = serviceLink("t0");
  const Case cases[] = {
      // The name goes first: a bad name with a bad link, a duplicate and a full list.
      {"control character", 16, -1, "a\tb", "nonsense", {}, "请输入有效的配置名称。", false},
      {"scheme in name", 1, -1, "x://y", fresh, {}, "请输入有效的配置名称。", false},
      {"empty name while editing", 2, 1, "", "", {}, "请输入有效的配置名称。", false},
      {"blank name while editing", 2, 1, "   ", fresh, {}, "请输入有效的配置名称。", false},
      // Then the link, before duplicates and the limit.
      {"not a link", 16, -1, "entry 1", "nonsense", {}, "请输入有效的 FerroWind 订阅链接。", false},
      {"plain http",
       1,
       -1,
       "new",
       "http://sub.example/sub/x",
       {},
       "请输入有效的 FerroWind 订阅链接。",
       false},
      {"empty link for a new entry",
       1,
       -1,
       "new",
       "",
       {},
       "请输入有效的 FerroWind 订阅链接。",
       false},
      {"foreign host",
       1,
       -1,
       "new",
       "https://example.com/sub/x",
       {},
       "请输入有效的 FerroWind 订阅链接。",
       false},
      // Then duplicates, before the limit.
      {"name in other case, list full",
       16,
       -1,
       "ENTRY 3",
       fresh,
       {},
       "配置名称或订阅链接已存在。",
       false},
      {"same link, list full",
       16,
       -1,
       "new",
       serviceLink("t5"),
       {},
       "配置名称或订阅链接已存在。",
       false},
      {"same link after normalising",
       2,
       -1,
       "new",
       "  HTTPS" + serviceLink("t1").substr(5) + " ",
       {},
       "配置名称或订阅链接已存在。",
       false},
      {"edit takes another's name", 3, 0, "Entry 2", "", {}, "配置名称或订阅链接已存在。", false},
      {"edit takes another's link",
       3,
       0,
       "entry 0",
       serviceLink("t2"),
       {},
       "配置名称或订阅链接已存在。",
       false},
      // The limit only after every other check passed.
      {"list full", 16, -1, "new", fresh, {}, "最多可保存 16 份订阅配置。", false},
      {"editing in a full list", 16, 4, "renamed", "", {}, "配置已保存。", true},
      // Writing.
      {"list write fails", 2, -1, "new", fresh, {listStore}, "无法保存配置。", false},
      {"activation fails",
       2,
       0,
       "entry 0",
       fresh,
       {linkStore},
       "配置已保存，但无法设为当前订阅。",
       true},
      {"saved", 2, -1, "new", fresh, {}, "配置已保存。", true},
  };
  // Every case gets its own directory, so neither the list nor the active link of the case before
  // can leak into it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    app.root = dir.path();
    app.settings = dir.file(std::string(state::subscriptionFileName));
    // Cleared before open(), which writes through the same protection and would fail on the hook
    // of the case before.
    env.protection->hook = nullptr;
    // A refused save deliberately keeps the input and the edit mode, so they have to be dropped
    // before the next case.
    app.resetProfileEditor();
    (void)choose(-1);
    open(entries(c.stored), active);
    const auto before = d.configurations;
    const std::string fileBefore =
        testsupport::readFileBytes(dir.file(std::string(state::configurationsFileName)));
    // An edit of -1 skips this and leaves the editor in its mode for a new entry.
    if (c.edit >= 0) {
      ASSERT_FALSE(choose(c.edit));
      ASSERT_FALSE(backend.click(*d.editProfile));
    }
    enter(c.name, c.link);
    // Installed only now, so the failure hits the save and not the files that open() prepared.
    failStores(c.failing);
    ASSERT_FALSE(clickSave());
    EXPECT_EQ(notice(), c.notice);
    const std::string fileAfter =
        testsupport::readFileBytes(dir.file(std::string(state::configurationsFileName)));
    // The bytes show which write came first. When activation fails the list file has still
    // changed, because the list is stored before the active link and is not taken back.
    EXPECT_EQ(fileAfter != fileBefore, c.written);
    if (!c.written) {
      // A refused save changes nothing: the page's list, the editor's input and mode.
      EXPECT_EQ(d.configurations, before);
      EXPECT_EQ(d.editIndex, c.edit);
      EXPECT_EQ(app.configName->text(), c.name);
      EXPECT_EQ(app.linkEdit->text(), c.link);
      EXPECT_EQ(app.link, active);
    }
    env.protection->hook = nullptr;
    app.root = env.root();
  }
}

TEST_F(Page, NothingIsSavedUnlessThePageMayWrite) {
  // The name and link entered are valid and the list is empty, so only the arranged state can stop
  // the save. For a connection run the mere presence of `cancel` counts; the function inside it is
  // empty.
  struct Case {
    const char* what;
    std::function<void(appUI&)> arrange;
  } cases[] = {
      {"locked", [](appUI& a) { a.unlocked = false; }},
      {"busy", [](appUI& a) { a.busy = true; }},
      {"a connection run exists", [](appUI& a) { a.cancel = base::CancelFunc(); }},
      {"the list could not be loaded", [](appUI& a) { a.dashboard.profileStoreAvailable = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open({}, "");
    enter("mine", serviceLink("a"));
    c.arrange(app);
    // Called directly and not through the button, so this tests the guard inside the method and
    // not the disabled control.
    app.saveSubscription();
    // Still the notice of an untouched editor: the refusal is silent.
    EXPECT_EQ(notice(), "输入配置名称和 FerroWind 订阅链接。");
    EXPECT_TRUE(d.configurations.empty());
    EXPECT_TRUE(env.protection->descriptions.empty());
    // open() sets `unlocked` again for the next case, but it does not touch these two.
    app.busy = false;
    app.cancel.reset();
  }
}

TEST_F(Page, TheFirstSavedEntryBecomesActiveAndTheNextOnesDoNot) {
  open({}, "");
  EXPECT_EQ(app.account->text(), "尚未保存订阅");
  // Typed with white space and an upper-case scheme: stored in its canonical form.
  enter("  home  ", " HTTPS" + serviceLink("a").substr(5));
  ASSERT_FALSE(clickSave());
  EXPECT_EQ(notice(), "配置已保存。");
  // With no active link before, the first save also activates its entry. The link has to change
  // both in memory and in its file, or the next unlock would load something else.
  EXPECT_EQ(app.link, serviceLink("a"));
  EXPECT_EQ(storedActive(), serviceLink("a"));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0][0], "home");
  EXPECT_EQ(rows()[0][1], "当前使用");
  EXPECT_EQ(app.account->text(), "当前订阅  home");
  // Saved just now: a time, not the dash.
  EXPECT_NE(rows()[0][2], "—");
  // The editor is ready for the next entry.
  EXPECT_EQ(app.configName->text(), "");
  EXPECT_EQ(app.linkEdit->text(), "");
  EXPECT_EQ(d.editIndex, -1);

  // An empty name is allowed for a new entry and is replaced by a default one. Since a link is
  // already active, this save must leave it alone.
  enter("", serviceLink("b"));
  ASSERT_FALSE(clickSave());
  EXPECT_EQ(notice(), "配置已保存。");
  EXPECT_EQ(app.link, serviceLink("a"));
  // The time column is compared with itself, as the moment of saving cannot be predicted. Only the
  // names and states are really checked here.
  EXPECT_EQ(rows(),
            (Rows{{"home", "当前使用", rows()[0][2]}, {"FerroWind", "已保存", rows()[1][2]}}));
  // The saved entry's row is selected.
  EXPECT_EQ(d.profiles->currentIndex(), 1);
  EXPECT_EQ(namesAndLinks(storedList()),
            namesAndLinks({entry("home", serviceLink("a")), entry("FerroWind", serviceLink("b"))}));
}

TEST_F(Page, AnEmptyNameTakesTheFirstFreeDefaultName) {
  // Taken names are compared without regard to case and numbering starts at 2. With "FerroWind"
  // and "ferrowind 2" taken the result is "FerroWind 3"; with only "FerroWind 2" taken the plain
  // name is still free.
  struct Case {
    std::vector<std::string> existing;
    std::string expected;
  } cases[] = {
      {{}, "FerroWind"},
      {{"ferrowind"}, "FerroWind 2"},
      {{"FerroWind", "ferrowind 2"}, "FerroWind 3"},
      {{"FerroWind 2"}, "FerroWind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    testsupport::TempDir dir;
    app.root = dir.path();
    app.settings = dir.file(std::string(state::subscriptionFileName));
    state::NamedConfigurations list;
    for (std::size_t i = 0; i < c.existing.size(); ++i)
      list.push_back(entry(c.existing[i], serviceLink("e" + std::to_string(i))));
    // The active link is one of the listed links. An unlisted one would be shown as an extra entry
    // under a default name and so use up the name this case expects.
    open(list, list.empty() ? "" : serviceLink("e0"));
    enter("", serviceLink("new"));
    ASSERT_FALSE(clickSave());
    EXPECT_EQ(notice(), "配置已保存。");
    ASSERT_FALSE(d.configurations.empty());
    // New entries go to the end of the list.
    EXPECT_EQ(d.configurations.back().name, c.expected);
    EXPECT_EQ(d.configurations.back().link, serviceLink("new"));
  }
}

TEST_F(Page, EditingRenamesAndRelinksInPlace) {
  // Duplicate checks must leave out the row being edited: "WORK" over "work" and an unchanged name
  // and link are both accepted. The last two rows differ only in whether the edited entry holds
  // the active link.
  struct Case {
    const char* what;
    int row;
    std::string name;
    std::string link;
    std::vector<std::pair<std::string, std::string>> expected;
    std::string active;
  };
  // `c2` belongs to neither stored entry, so using it is never a duplicate.
  const std::string a = serviceLink("a"), b = serviceLink("b"), c2 = serviceLink("c");
  const Case cases[] = {
      {"empty link keeps the link", 1, "Work", "", {{"home", a}, {"Work", b}}, a},
      {"own name in other case", 1, "WORK", "", {{"home", a}, {"WORK", b}}, a},
      {"own name and link unchanged", 1, "work", b, {{"home", a}, {"work", b}}, a},
      {"another entry's new link leaves the active link",
       1,
       "work",
       c2,
       {{"home", a}, {"work", c2}},
       a},
      {"the active entry's new link becomes active",
       0,
       "home",
       c2,
       {{"home", c2}, {"work", b}},
       c2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    app.root = dir.path();
    app.settings = dir.file(std::string(state::subscriptionFileName));
    open({entry("home", a), entry("work", b)}, a);
    ASSERT_FALSE(choose(c.row));
    // Starts the edit for the selected row, so the row has to be chosen first.
    ASSERT_FALSE(backend.click(*d.editProfile));
    // The editor shows the name, never the stored link.
    EXPECT_EQ(d.editIndex, c.row);
    EXPECT_EQ(app.configName->text(), d.configurations[std::size_t(c.row)].name);
    EXPECT_EQ(app.linkEdit->text(), "");
    EXPECT_EQ(app.save->text(), "保存编辑");
    EXPECT_EQ(notice(), "可修改名称。订阅链接留空时会沿用已有链接。");
    EXPECT_EQ(backend.focused(), app.configName);

    enter(c.name, c.link);
    ASSERT_FALSE(clickSave());
    EXPECT_EQ(notice(), "配置已保存。");
    EXPECT_EQ(namesAndLinks(d.configurations), c.expected);
    EXPECT_EQ(namesAndLinks(storedList()), c.expected);
    // The active link follows an edit only when the edited entry was the active one: row 0 moves
    // it from `a` to `c2`, while the same new link on row 1 leaves it at `a`.
    EXPECT_EQ(app.link, c.active);
    EXPECT_EQ(storedActive(), c.active);
    EXPECT_EQ(d.editIndex, -1);
    EXPECT_EQ(app.save->text(), "保存配置");
    EXPECT_EQ(d.profiles->currentIndex(), c.row);
    EXPECT_EQ(rows()[std::size_t(c.row)][0], c.expected[std::size_t(c.row)].first);
    // open() stored the entry without a time, so anything but a dash shows that the save stamped
    // it, even when name and link stayed the same.
    EXPECT_NE(rows()[std::size_t(c.row)][2], "—");
  }
}

TEST_F(Page, ClearingTheInputEndsAnEdit) {
  open({entry("home", serviceLink("a"))}, serviceLink("a"));
  ASSERT_FALSE(choose(0));
  ASSERT_FALSE(backend.click(*d.editProfile));
  enter("typed", serviceLink("b"));
  // The typed name and link differ from the stored ones, so the checks below show that they are
  // dropped and that the editor returns to its mode for a new entry.
  ASSERT_FALSE(backend.click(*clear));
  EXPECT_EQ(d.editIndex, -1);
  EXPECT_EQ(app.configName->text(), "");
  EXPECT_EQ(app.linkEdit->text(), "");
  EXPECT_EQ(app.save->text(), "保存配置");
  EXPECT_EQ(notice(), "输入配置名称和 FerroWind 订阅链接。");
}

// --- activate --------------------------------------------------------------------------------

TEST_F(Page, ActivatingAnEntrySwitchesTheActiveLink) {
  struct Case {
    const char* what;
    std::vector<std::string_view> failing;
    std::string notice;
    std::string active;
  } cases[] = {
      {"switched", {}, "已切换当前订阅。", serviceLink("b")},
      {"the link cannot be stored", {linkStore}, "无法切换当前订阅。", serviceLink("a")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.protection->hook = nullptr;
    // Rewrites the list and the active link, so the second case starts from `home` again even
    // though the first one switched to `work`.
    open({entry("home", serviceLink("a")), entry("work", serviceLink("b"))}, serviceLink("a"));
    ASSERT_FALSE(choose(0));
    // The active entry cannot be activated again.
    EXPECT_FALSE(d.chooseProfile->enabled());
    ASSERT_FALSE(choose(1));
    failStores(c.failing);
    ASSERT_FALSE(backend.click(*d.chooseProfile));
    EXPECT_EQ(notice(), c.notice);
    // A failed store must leave the old link in memory too, or the page would show a subscription
    // that the file does not hold.
    EXPECT_EQ(app.link, c.active);
    env.protection->hook = nullptr;
    EXPECT_EQ(storedActive(), c.active);
    const bool switched = c.active == serviceLink("b");
    EXPECT_EQ(rows()[0][1], switched ? "已保存" : "当前使用");
    EXPECT_EQ(rows()[1][1], switched ? "当前使用" : "已保存");
    EXPECT_EQ(app.account->text(), switched ? "当前订阅  work" : "当前订阅  home");
    // Row 1 stays selected throughout. After a successful switch it is the active entry and cannot
    // be chosen again; after a failed one it still can.
    EXPECT_EQ(d.chooseProfile->enabled(), !switched);
  }
}

TEST_F(Page, ActivatingKeepsLogonStartInStepOrSwitchesItOff) {
  // The stored logon options carry a copy of the active link, here `a`. Switching to `b` therefore
  // has to rewrite that copy or give up logon start.
  const state::StartupOptions startup{true, serviceLink("a"), true, false, "rule", false};
  struct Case {
    const char* what;
    // A hook for each case and not a list of stores, because the second case must fail only the
    // second write of the link store.
    std::function<base::Error(std::string_view)> hook;
    bool enabled;
    std::string active;
  } cases[] = {
      {"stored", nullptr, true, serviceLink("b")},
      // The options cannot follow and the old link cannot be put back: logon start goes.
      {"rollback fails",
       [n = 0](std::string_view d) mutable {
         // The first link write stores `b` (n becomes 1), then the options write fails, then
         // putting `a` back is the second link write (n becomes 2) and fails as well. So `b` stays
         // active. The counter moves only for the link store, because && stops before it for other
         // names.
         if (d == optionsStore) return injected;
         return d == linkStore && ++n == 2 ? injected : base::Error();
       },
       false, serviceLink("b")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.protection->hook = nullptr;
    ASSERT_FALSE(state::storeStartup(env.ports, env.root(), startup));
    // No start-up runs in this fixture, so the fields and the check box are set by hand to agree
    // with the file just written.
    app.startup = startup;
    app.startupEnabled = true;
    app.startupCheck->setChecked(true);
    open({entry("home", serviceLink("a")), entry("work", serviceLink("b"))}, serviceLink("a"));
    ASSERT_FALSE(choose(1));
    // Installed after open(), whose own link write would otherwise be counted as the first.
    env.protection->hook = c.hook;
    ASSERT_FALSE(backend.click(*d.chooseProfile));
    env.protection->hook = nullptr;
    EXPECT_EQ(app.link, c.active);
    EXPECT_EQ(storedActive(), c.active);
    EXPECT_EQ(app.startupEnabled, c.enabled);
    EXPECT_EQ(app.startupCheck->checked(), c.enabled);
    if (c.enabled) {
      // The copy in memory and the one in the file both have to follow the new link.
      EXPECT_EQ(app.startup.link, serviceLink("b"));
      auto stored = state::loadStartup(env.ports, env.root());
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->link, serviceLink("b"));
    } else {
      // With the options file gone, no stored options name the old link any more.
      EXPECT_FALSE(testsupport::fileExists(env.file(std::string(state::startupFileName))));
    }
  }
}

// --- delete ----------------------------------------------------------------------------------

TEST_F(Page, DeletingAsksFirstAndCancellingChangesNothing) {
  open({entry("home", serviceLink("a")), entry("work", serviceLink("b"))}, serviceLink("a"));
  // Keeps the sealed bytes and not the decoded list, so that even a rewrite with equal content
  // would have to produce the same bytes to go unnoticed.
  const std::string file =
      testsupport::readFileBytes(env.file(std::string(state::configurationsFileName)));
  ASSERT_FALSE(choose(0));
  ASSERT_FALSE(backend.click(*d.editProfile));
  // Has to be set before the click, because the box is answered while the click is handled.
  backend.setMessageBoxAnswer(ui::MessageAnswer::cancel);
  ASSERT_FALSE(backend.click(*d.deleteProfile));

  ASSERT_EQ(backend.messageBoxes().size(), 1u);
  const ui::MessageBoxRequest& box = backend.messageBoxes()[0];
  EXPECT_EQ(box.owner, app.window.get());
  EXPECT_EQ(box.title, "删除配置");
  EXPECT_EQ(box.text, "确定从本机删除所选订阅配置？");
  EXPECT_EQ(box.icon, ui::MessageIcon::question);
  EXPECT_EQ(box.buttons, ui::MessageButtons::okCancel);

  EXPECT_EQ(names(), (std::vector<std::string>{"home", "work"}));
  EXPECT_EQ(app.link, serviceLink("a"));
  // open() emptied this log, so an empty one shows that neither the list nor the active link was
  // written before the answer.
  EXPECT_TRUE(env.protection->descriptions.empty());
  EXPECT_EQ(testsupport::readFileBytes(env.file(std::string(state::configurationsFileName))), file);
  // The edit goes on.
  EXPECT_EQ(d.editIndex, 0);
  EXPECT_EQ(notice(), "可修改名称。订阅链接留空时会沿用已有链接。");
}

TEST_F(Page, DeletingWritesTheShorterListOrRollsBack) {
  // Deleting the active entry takes two writes: first the active link is cleared, then the shorter
  // list is stored. If the first fails the list is not touched; if the second fails the link is
  // put back. Either way the page and the files must agree afterwards.
  struct Case {
    const char* what;
    int row;
    std::vector<std::string_view> failing;
    std::string notice;
    std::vector<std::string> names;  // afterwards, on the page and in the file
    std::string active;
  } cases[] = {
      {"another entry", 1, {}, "已删除本机配置。", {"home"}, serviceLink("a")},
      {"the active entry", 0, {}, "已删除本机配置。", {"work"}, ""},
      {"another entry, write fails",
       1,
       {listStore},
       "无法删除配置。",
       {"home", "work"},
       serviceLink("a")},
      // The active link was cleared first; the failed write puts it back.
      {"the active entry, write fails",
       0,
       {listStore},
       "无法删除配置。",
       {"home", "work"},
       serviceLink("a")},
      {"the active link cannot be cleared",
       0,
       {linkStore},
       "无法删除当前订阅。",
       {"home", "work"},
       serviceLink("a")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.protection->hook = nullptr;
    // All cases share one directory. open() writes both files anew, so an entry deleted by one
    // case is back for the next.
    open({entry("home", serviceLink("a")), entry("work", serviceLink("b"))}, serviceLink("a"));
    ASSERT_FALSE(choose(c.row));
    // The edit is started on the row to be deleted, so the last check can tell whether the delete
    // ended it.
    ASSERT_FALSE(backend.click(*d.editProfile));
    backend.setMessageBoxAnswer(ui::MessageAnswer::ok);
    failStores(c.failing);
    ASSERT_FALSE(backend.click(*d.deleteProfile));
    env.protection->hook = nullptr;
    EXPECT_EQ(notice(), c.notice);
    EXPECT_EQ(names(), c.names);
    std::vector<std::string> stored;
    for (const auto& e : storedList()) stored.push_back(e.name);
    // Compared with the same names as the page, so a rollback that restored only one of the two
    // would be caught.
    EXPECT_EQ(stored, c.names);
    EXPECT_EQ(app.link, c.active);
    EXPECT_EQ(storedActive(), c.active);
    EXPECT_EQ(rows().size(), c.names.size());
    // A delete ends the edit only when it happened.
    EXPECT_EQ(d.editIndex, c.names.size() == 1 ? -1 : c.row);
  }
}

TEST_F(Page, DeletingTheLastEntryLeavesAnEmptyList) {
  open({entry("home", serviceLink("a"))}, serviceLink("a"));
  ASSERT_FALSE(choose(0));
  // No answer is set here: the backend's own default lets the delete go ahead.
  ASSERT_FALSE(backend.click(*d.deleteProfile));
  EXPECT_EQ(notice(), "已删除本机配置。");
  EXPECT_TRUE(d.configurations.empty());
  EXPECT_TRUE(storedList().empty());
  EXPECT_TRUE(rows().empty());
  // With no rows left there is nothing to fall back to, so the selection is -1 and the buttons
  // that need a row are off.
  EXPECT_EQ(d.profiles->currentIndex(), -1);
  EXPECT_EQ(app.account->text(), "尚未保存订阅");
  EXPECT_FALSE(d.editProfile->enabled());
  EXPECT_FALSE(d.deleteProfile->enabled());
}

// --- loading ---------------------------------------------------------------------------------

TEST_F(Page, AListThatCannotBeReadIsNeverWritten) {
  const std::string path = env.file(std::string(state::configurationsFileName));
  // Written before open(), which gets an empty list and so does not replace this file.
  testsupport::writeFileBytes(path, "not a sealed list");
  open({}, serviceLink("a"));
  EXPECT_FALSE(d.profileStoreAvailable);
  EXPECT_EQ(notice(), "本机配置列表无法读取。当前订阅仍可使用。");
  // The active link is still listed, as an entry never saved.
  EXPECT_EQ(rows(), (Rows{{"FerroWind", "当前使用", "—"}}));
  EXPECT_EQ(app.account->text(), "当前订阅  FerroWind");
  EXPECT_EQ(d.profiles->currentIndex(), 0);
  // Saving over a list that could not be read would lose its entries, so every control that leads
  // to a write has to be off.
  for (ui::Widget* w :
       std::initializer_list<ui::Widget*>{app.configName, app.linkEdit, app.save, d.editProfile,
                                          d.deleteProfile, d.chooseProfile}) {
    EXPECT_FALSE(w->enabled()) << w->text();
  }
  // Reached without the buttons, the actions still write nothing.
  app.configName->setText("mine");
  // The text is set on the widgets directly, since the disabled fields are not open to typing. The
  // input is valid, so only the unavailable store can stop the save.
  app.linkEdit->setText(serviceLink("b"));
  app.saveSubscription();
  app.editSelectedProfile();
  app.activateSelectedProfile();
  app.deleteSelectedProfile();
  EXPECT_EQ(testsupport::readFileBytes(path), "not a sealed list");
  EXPECT_TRUE(env.protection->descriptions.empty());
  // The delete stops before it asks, so the user is not asked to confirm something that cannot
  // happen.
  EXPECT_TRUE(backend.messageBoxes().empty());
  EXPECT_EQ(d.editIndex, -1);
}

TEST_F(Page, AnUnlistedActiveLinkIsShownUntilItIsSaved) {
  struct Case {
    const char* what;
    state::NamedConfigurations stored;
    Rows rows;
    std::string account;
  };
  // A list at the limit of 16 has no room for the unlisted active link as a 17th entry. The table
  // then shows the stored rows alone, none of them as active, and the account line gives no name.
  state::NamedConfigurations full = entries(16);
  Rows fullRows;
  for (const auto& e : full) fullRows.push_back({e.name, "已保存", "—"});
  const Case cases[] = {
      {"empty list", {}, {{"FerroWind", "当前使用", "—"}}, "当前订阅  FerroWind"},
      {"default name taken",
       {entry("ferrowind", serviceLink("x"))},
       {{"ferrowind", "已保存", "—"}, {"FerroWind 2", "当前使用", "—"}},
       "当前订阅  FerroWind 2"},
      {"list full", full, fullRows, "当前订阅已保存"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    app.root = dir.path();
    app.settings = dir.file(std::string(state::subscriptionFileName));
    // The token "active" is in none of the stored lists, so every case has an active link without
    // an entry.
    open(c.stored, serviceLink("active"));
    EXPECT_TRUE(d.profileStoreAvailable);
    EXPECT_EQ(rows(), c.rows);
    EXPECT_EQ(app.account->text(), c.account);
    // Nothing written by the load itself.
    EXPECT_TRUE(env.protection->descriptions.empty());
  }

  // The next save writes it along with the new entry; it keeps its dash.
  testsupport::TempDir dir;
  app.root = dir.path();
  app.settings = dir.file(std::string(state::subscriptionFileName));
  open({}, serviceLink("active"));
  enter("mine", serviceLink("new"));
  ASSERT_FALSE(clickSave());
  EXPECT_EQ(notice(), "配置已保存。");
  const auto stored = storedList();
  ASSERT_EQ(stored.size(), 2u);
  // Compares the saved time as well: entry() leaves it unset, so this fails if the save stamps the
  // entry it merely carried along.
  EXPECT_EQ(stored[0], entry("FerroWind", serviceLink("active")));
  EXPECT_EQ(stored[1].name, "mine");
  EXPECT_EQ(rows()[0][2], "—");
}

TEST_F(Page, LockingEmptiesThePageAndUnlockingLoadsItAgain) {
  // The active entry is row 1, while the edit below is on row 0. After the unlock this tells a
  // selection made anew from one that was kept.
  open({entry("home", serviceLink("a")), entry("work", serviceLink("b"))}, serviceLink("b"));
  ASSERT_FALSE(choose(0));
  ASSERT_FALSE(backend.click(*d.editProfile));
  enter("typed", serviceLink("c"));

  // Called in the middle of an edit with typed text, so names and links left in the editor would
  // be noticed.
  app.lockApplication();
  EXPECT_TRUE(d.configurations.empty());
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(d.profiles->currentIndex(), -1);
  EXPECT_EQ(app.account->text(), "尚未保存订阅");
  EXPECT_EQ(d.editIndex, -1);
  EXPECT_EQ(app.configName->text(), "");
  EXPECT_EQ(app.linkEdit->text(), "");
  EXPECT_EQ(notice(), "输入配置名称和 FerroWind 订阅链接。");
  for (ui::Widget* w :
       std::initializer_list<ui::Widget*>{app.configName, app.linkEdit, app.save, d.editProfile,
                                          d.deleteProfile, d.chooseProfile, d.updateProfile}) {
    EXPECT_FALSE(w->enabled()) << w->text();
  }

  // The unlock reads the list and the active link from their files again.
  app.startupConfigured = true;
  app.openAfterVerification();
  // Both times are dashes because open() stored the entries without one.
  EXPECT_EQ(rows(), (Rows{{"home", "已保存", "—"}, {"work", "当前使用", "—"}}));
  // The lock emptied the selection, so the load picks the active entry's row and not row 0, which
  // was chosen before.
  EXPECT_EQ(d.profiles->currentIndex(), 1);
  EXPECT_EQ(app.account->text(), "当前订阅  work");
  EXPECT_TRUE(app.save->enabled());
}

// --- re-check --------------------------------------------------------------------------------

TEST_F(Page, ARecheckIsOfferedOnlyOnAPublishedChannel) {
  // A request needs both a published channel and an unlocked window. Here there is no channel yet;
  // further down the channel exists but the window is locked. Both give the same notice.
  open({entry("home", serviceLink("a"))}, serviceLink("a"));
  app.refreshCurrentProfile();
  EXPECT_EQ(notice(), "连接后可检查服务器配置更新。");

  // Room for one message: a request that nobody has taken yet fills it.
  auto channel = std::make_shared<base::Channel<std::monostate>>(1);
  app.connection.refreshChannel.store(channel);
  app.unlocked = false;
  app.refreshCurrentProfile();
  EXPECT_EQ(notice(), "连接后可检查服务器配置更新。");
  // A request made while locked must not be left in the channel for a later connection to find.
  EXPECT_FALSE(channel->tryReceive());

  app.unlocked = true;
  app.connection.live.store(std::make_shared<IdleCore>());
  // Storing a core in `live` does not refresh the controls by itself. Without this call the button
  // would still be disabled for the click below.
  app.refreshProfileControls();
  ASSERT_FALSE(backend.click(*d.updateProfile));
  EXPECT_EQ(notice(), "已请求服务器检查最新订阅状态。");
  // A second request before the supervisor took the first does not wait and adds nothing.
  ASSERT_FALSE(backend.click(*d.updateProfile));
  EXPECT_EQ(notice(), "已请求服务器检查最新订阅状态。");
  // Two clicks leave one message: the first receive takes it and the second finds the channel
  // empty.
  EXPECT_TRUE(channel->tryReceive());
  EXPECT_FALSE(channel->tryReceive());
}

// --- controls --------------------------------------------------------------------------------

TEST_F(Page, ControlsFollowThePageState) {
  // The expected flags follow separate conditions. Fields, choose, edit and delete need an
  // unlocked, idle page with a usable list, and the last three also a row; choose further needs a
  // row that is not active. Update depends on a live core, and goes off while stopping or locked.
  // The last case, a core without a run, shows that the two groups are independent.
  struct Case {
    const char* what;
    std::function<void(appUI&)> arrange;
    int row;
    bool fields, choose, editDelete, update;
  } cases[] = {
      {"idle, active row", nullptr, 0, true, false, true, false},
      {"idle, other row", nullptr, 1, true, true, true, false},
      {"no row", nullptr, -1, true, false, false, false},
      {"busy", [](appUI& a) { a.busy = true; }, 1, false, false, false, false},
      {"store unavailable", [](appUI& a) { a.dashboard.profileStoreAvailable = false; }, 1, false,
       false, false, false},
      {"waiting for the server", [](appUI& a) { a.cancel = base::CancelFunc(); }, 1, false, false,
       false, false},
      {"connected",
       [](appUI& a) {
         a.cancel = base::CancelFunc();
         a.connection.live.store(std::make_shared<IdleCore>());
       },
       1, false, false, false, true},
      {"stopping",
       [](appUI& a) {
         a.cancel = base::CancelFunc();
         a.stopping = true;
         a.connection.live.store(std::make_shared<IdleCore>());
       },
       1, false, false, false, false},
      {"locked while connected",
       [](appUI& a) {
         a.unlocked = false;
         a.cancel = base::CancelFunc();
         a.connection.live.store(std::make_shared<IdleCore>());
       },
       1, false, false, false, false},
      {"a core without a run",
       [](appUI& a) { a.connection.live.store(std::make_shared<IdleCore>()); }, 1, true, true, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open({entry("home", serviceLink("a")), entry("work", serviceLink("b"))}, serviceLink("a"));
    // The table's own row change refreshes the controls.
    ASSERT_FALSE(choose(c.row == 0 ? 1 : 0));
    // The arranged fields do not refresh the controls themselves. The row chosen next differs from
    // the one chosen just before (row 0 comes after 1, the others after 0), so the table reports a
    // real change and the controls are worked out with the new state.
    if (c.arrange) c.arrange(app);
    ASSERT_FALSE(choose(c.row));
    EXPECT_EQ(app.configName->enabled(), c.fields);
    EXPECT_EQ(app.linkEdit->enabled(), c.fields);
    EXPECT_EQ(app.save->enabled(), c.fields);
    EXPECT_EQ(d.chooseProfile->enabled(), c.choose);
    EXPECT_EQ(d.editProfile->enabled(), c.editDelete);
    EXPECT_EQ(d.deleteProfile->enabled(), c.editDelete);
    EXPECT_EQ(d.updateProfile->enabled(), c.update);
    // open() does not reset these, so a run or a core left behind would disturb the next case.
    // `unlocked` and the list's availability are set again by open().
    app.busy = app.stopping = false;
    app.cancel.reset();
    app.connection.live.store(nullptr);
  }
}

TEST_F(Page, ActionsNeedARowAndAnIdleUnlockedPage) {
  struct Case {
    const char* what;
    std::function<void(appUI&)> arrange;
  } cases[] = {
      {"no row", [](appUI& a) { (void)a.dashboard.profiles->setCurrentIndex(-1); }},
      {"locked", [](appUI& a) { a.unlocked = false; }},
      {"a connection run exists", [](appUI& a) { a.cancel = base::CancelFunc(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open({entry("home", serviceLink("a")), entry("work", serviceLink("b"))}, serviceLink("a"));
    // Row 1 is not active, so editing, activating and deleting would all be possible without the
    // arranged state.
    ASSERT_FALSE(choose(1));
    c.arrange(app);
    // Kept to show that the three calls are refused without a word: the notice must stay exactly
    // as it was.
    const std::string before = notice();
    app.editSelectedProfile();
    app.activateSelectedProfile();
    app.deleteSelectedProfile();
    EXPECT_EQ(d.editIndex, -1);
    EXPECT_EQ(notice(), before);
    EXPECT_EQ(app.link, serviceLink("a"));
    EXPECT_EQ(d.configurations.size(), 2u);
    // The guard comes before the question, so no box may appear.
    EXPECT_TRUE(backend.messageBoxes().empty());
    EXPECT_TRUE(env.protection->descriptions.empty());
    app.cancel.reset();
  }
}

TEST_F(Page, TheTableKeepsItsRowAndFallsBackToTheActiveOne) {
  open({entry("home", serviceLink("a")), entry("work", serviceLink("b")),
        entry("play", serviceLink("c"))},
       serviceLink("b"));
  // First render: the active entry's row.
  EXPECT_EQ(d.profiles->currentIndex(), 1);
  // A row that is neither the first nor the active one, so keeping it cannot be confused with
  // either fallback.
  ASSERT_FALSE(choose(2));
  app.renderConfigurations();
  EXPECT_EQ(d.profiles->currentIndex(), 2);
  ASSERT_FALSE(choose(-1));
  // With neither a selection nor an active link, rendering falls back to the first row.
  app.link.clear();
  app.renderConfigurations();
  EXPECT_EQ(d.profiles->currentIndex(), 0);
}

// --- saved-time column -----------------------------------------------------------------------

// The process's time zone for one test (POSIX TZ form, which the Windows runtime reads too).
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // Copied into a string before TZ is changed, as the pointer from getenv may not stay valid
    // after that. The optional keeps "was not set" apart from a value, so the destructor can
    // remove the variable again.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    testsupport::setEnv("TZ", zone);
    // The C runtime works from its own copy of the zone and takes over the changed variable only
    // when told to.
    apply();
  }
  ~TimeZone() {
    // The zone belongs to the whole process, so it has to be put back before other tests format
    // times.
    if (previous_) {
      testsupport::setEnv("TZ", *previous_);
    } else {
      testsupport::unsetEnv("TZ");
    }
    apply();
  }

 private:
  static void apply() {
#ifdef _WIN32
    _tzset();
#else
    tzset();
#endif
  }
  std::optional<std::string> previous_;
};

TEST_F(Page, TheSavedColumnShowsLocalMonthDayHourMinute) {
  // POSIX zones count hours west of UTC, so "CST-8" is UTC+8 and "EST5" is UTC-5. For example
  // 02-28 23:59 at -05:00 is 03-01 04:59 UTC, shown as 12:59 in UTC+8. Seconds are cut and not
  // rounded: 20:30:59.999999999Z becomes 04:30. The year 1 value is the unset time and gives the
  // dash.
  struct Case {
    const char* zone;
    std::string saved;  // as the file holds it
    std::string shown;
  } cases[] = {
      {"CST-8", "0001-01-01T00:00:00Z", "—"},
      {"CST-8", "2025-03-01T09:07:05.12+08:00", "03-01 09:07"},
      {"CST-8", "2025-03-01T01:07:05Z", "03-01 09:07"},
      {"CST-8", "2024-12-31T20:30:59.999999999Z", "01-01 04:30"},
      {"CST-8", "2025-02-28T23:59:00-05:00", "03-01 12:59"},
      {"CST-8", "2025-07-04T00:00:00+08:00", "07-04 00:00"},
      {"EST5", "2025-03-01T01:07:05Z", "02-28 20:07"},
      {"EST5", "2024-03-01T04:00:00+09:00", "02-29 14:00"},
      {"IST-5:30", "2025-03-01T23:45:00Z", "03-02 05:15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.saved);
    // Lives for one case, and is set before the time is rendered, because the text depends on the
    // zone in force at that moment.
    TimeZone zone(c.zone);
    auto saved = state::parseSavedTime(c.saved);
    ASSERT_TRUE(saved);
    // Put straight into the page's list without any file, so only the formatting in
    // renderConfigurations() is tested.
    d.configurations = {{"entry", serviceLink("a"), *saved}};
    app.renderConfigurations();
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0][2], c.shown);
  }
}

}  // namespace
}  // namespace app
