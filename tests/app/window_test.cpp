// The window as `create` builds it, driven through the headless backend: every control with its
// initial text, name and sizes, the tables, page switching, the mode buttons, password masking,
// and the layout of the locked and the home view.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_ui.h"
#include "app/palette.h"
#include "app/ui_layout.h"
#include "ui/toolkit/headless.h"
#include "ui/toolkit/layout.h"

namespace app {
namespace {

// Walks the tree depth first and puts each widget ahead of its children, so element 0 is the root
// itself. The kind decides whether the cast to Composite is allowed; other kinds are taken as
// leaves. Hidden widgets are collected too.
void collect(ui::Widget& w, std::vector<ui::Widget*>& out) {
  out.push_back(&w);
  if (w.kind() == ui::Kind::composite || w.kind() == ui::Kind::mainWindow) {
    for (auto& child : static_cast<ui::Composite&>(w).children()) collect(*child, out);
  }
}

std::vector<ui::Widget*> all(ui::Widget& root) {
  std::vector<ui::Widget*> out;
  collect(root, out);
  return out;
}

// Captions have to be unique for this lookup. A second match fails the test, but the search goes
// on and returns the last one. Without a match the result is null, so callers that dereference it
// need the button to exist.
ui::PushButton* buttonWithText(ui::Widget& root, std::string_view text) {
  ui::PushButton* found = nullptr;
  for (ui::Widget* w : all(root)) {
    if (w->kind() == ui::Kind::pushButton && w->text() == text) {
      EXPECT_EQ(found, nullptr) << "two buttons " << text;
      found = static_cast<ui::PushButton*>(w);
    }
  }
  return found;
}

// Compares the address of the model, not its rows, so two tables with equal contents can still be
// told apart. Returns null when no view shows the model.
ui::TableView* tableOn(ui::Widget& root, const tableRows& model) {
  for (ui::Widget* w : all(root)) {
    if (w->kind() == ui::Kind::tableView && static_cast<ui::TableView*>(w)->model() == &model) {
      return static_cast<ui::TableView*>(w);
    }
  }
  return nullptr;
}

// Position of `w` in the window's client area.
ui::Rect inWindow(const ui::Widget& w) {
  // Bounds are relative to the parent, so the offsets of the ancestors are added up. The loop
  // stops short of the root, whose own position is not part of client coordinates. A widget at x
  // 10 in a column at x 154 of a home panel at 0 comes out at 164.
  ui::Rect r = w.bounds();
  for (const ui::Widget* p = w.parent(); p != nullptr && p->parent() != nullptr; p = p->parent()) {
    r.x += p->bounds().x;
    r.y += p->bounds().y;
  }
  return r;
}

const ui::Font yaHei(int points, bool bold) {
  return ui::Font{"Microsoft YaHei UI", points, bold};
}

// Creates a new app on a headless backend for each test. The backend is declared first, so it is
// destroyed last, after the app and the widgets made on it.
struct Window : ::testing::Test {
  ui::HeadlessBackend backend;
  appUI app;
  dashboardUI& d = app.dashboard;

  void SetUp() override {
    app.backend = &backend;
    ASSERT_FALSE(app.create());
    ASSERT_NE(app.window, nullptr);
  }

  // create leaves the window hidden with the locked view up; tests that click or measure the home
  // view switch over here instead of going through the unlock.
  void showHome() {
    app.window->setVisible(true);
    app.lockedPanel->setVisible(false);
    app.homePanel->setVisible(true);
    app.window->setMinSize(uiHomeMinSize);
    // The headless window gives its full size to the client area, which is why the layout test can
    // expect a home panel of exactly 1120 by 760.
    app.window->setSize(uiHomeSize);
  }
};

TEST_F(Window, InitialState) {
  ui::MainWindow& w = *app.window;
  EXPECT_EQ(w.text(), "FerroWind VPN");
  EXPECT_FALSE(w.visible());
  EXPECT_EQ(w.size(), (ui::Size{550, 315}));
  EXPECT_EQ(w.minSize(), (ui::Size{510, 280}));
  EXPECT_EQ(w.background(), uiBackground);
  EXPECT_EQ(w.font(), yaHei(10, false));
  EXPECT_TRUE(backend.themed(w));
  EXPECT_EQ(backend.palette(), uiPalette);
  ASSERT_EQ(w.children().size(), 2u);
  EXPECT_EQ(w.children()[0].get(), app.lockedPanel);
  EXPECT_EQ(w.children()[1].get(), app.homePanel);
  EXPECT_TRUE(app.lockedPanel->visible());
  EXPECT_FALSE(app.homePanel->visible());
  EXPECT_EQ(d.editIndex, -1);
  EXPECT_EQ(d.pageTitle->text(), "仪表盘");
  // Shown by the connection status when there is something to show.
  EXPECT_FALSE(app.disabledNode->visible());
  EXPECT_FALSE(app.routePanel->visible());

  // Page 0 is shown and marked in each switcher straight after create, without a click. The loop
  // indexes the buttons by panel, so it needs a button for every panel.
  for (uiPages* pages : {&d.tabs, &d.previewTabs, &d.connectionTabs}) {
    EXPECT_EQ(pages->current, 0);
    for (std::size_t i = 0; i < pages->panels.size(); ++i) {
      EXPECT_EQ(pages->panels[i]->visible(), i == 0) << i;
      EXPECT_EQ(pages->buttons[i]->selected(), i == 0) << i;
    }
  }
  EXPECT_EQ(d.tabs.panels.size(), 5u);
  EXPECT_EQ(d.previewTabs.panels.size(), 3u);
  EXPECT_EQ(d.connectionTabs.panels.size(), 3u);

  EXPECT_EQ(d.modeIndex, 0);
  EXPECT_TRUE(d.modeButtons[0]->selected());
  EXPECT_FALSE(d.modeButtons[1]->selected());
  EXPECT_FALSE(d.modeButtons[2]->selected());

  // Every widget has its native peer.
  for (ui::Widget* widget : all(w)) {
    if (widget->kind() != ui::Kind::spacer) {
      EXPECT_NE(widget->peer(), nullptr) << widget->text();
    }
  }
}

// One expected control. An empty color or font means the row makes no claim about it, while min
// and max are always compared; a row that leaves max out expects the default Size. A 0 in a
// maximum sets no limit on that side: the mode buttons have {74, 0} and are still laid out 34
// high.
struct Control {
  const char* what;
  ui::Widget* widget;
  ui::Kind kind;
  std::string text;
  std::string name;
  ui::Size min;
  std::optional<ui::Color> color;
  std::optional<ui::Font> font;
  ui::Size max;
};

// Most rows name the widget through the app's own pointer, so a pointer bound to the wrong control
// shows up as a wrong caption, kind or size.
TEST_F(Window, EveryBoundControlHasItsInitialState) {
  using K = ui::Kind;
  const ui::Size standard{80, 34}, primary{98, 38};
  std::vector<Control> controls = {
      {"lockMessage", app.lockMessage, K::label, "请输入后台设置的应用密码。", "", {}, uiMuted},
      {"password", app.password, K::lineEdit, "", "", {0, 34}},
      {"submit", app.submit, K::pushButton, "解锁客户端", "primary", primary},
      {"lock", app.lock, K::pushButton, "锁定界面", "", standard},
      {"status", app.status, K::label, "未连接", "", {145, 0}, uiMuted},
      {"disabledNode", app.disabledNode, K::label, "", "", {}, uiMuted},
      {"connect", app.connect, K::pushButton, "连接", "primary", primary},
      {"account", app.account, K::label, "尚未保存订阅", "", {}, uiMuted},
      {"configName", app.configName, K::lineEdit, "", "", {118, 34}},
      {"linkEdit", app.linkEdit, K::lineEdit, "", "", {170, 34}},
      {"save", app.save, K::pushButton, "保存配置", "primary", primary},
      {"migrate", app.migrate, K::pushButton, "迁移旧订阅", "", standard},
      {"startupCheck",
       app.startupCheck,
       K::checkBox,
       "登录 Windows 后自动启动并继续连接",
       "",
       {306, 34}},
      {"saveOptions", app.saveOptions, K::pushButton, "保存启动设置", "", standard},
      {"proxyCheck", app.proxyCheck, K::checkBox, "系统代理", "", {150, 34}},
      {"use", app.use, K::pushButton, "切换线路", "primary", primary},
      {"group", app.group, K::comboBox, "", "", {}},
      {"node", app.node, K::comboBox, "", "", {}},
      {"routePanel", app.routePanel, K::composite, "", "", {}},
      {"pageTitle", d.pageTitle, K::label, "仪表盘", "", {}, uiHeading, yaHei(19, true)},
      {"exitAddress", d.exitAddress, K::label, "—", "", {}, uiAccent, yaHei(22, true)},
      {"exitDetails", d.exitDetails, K::label, "连接后可查看公网出口", "", {}, uiMuted},
      {"state", d.state, K::label, "未运行", "", {}, uiText},
      {"elapsed", d.elapsed, K::label, "运行时长 —", "", {}, uiMuted},
      {"serviceSummary", d.serviceSummary, K::label, "等待连接", "", {}, uiMuted},
      {"groupSummary", d.groupSummary, K::label, "尚无线路", "", {}, uiMuted},
      {"profileSummary", d.profileSummary, K::label, "当前配置 —", "", {}, uiMuted},
      {"configNotice",
       d.configNotice,
       K::label,
       "输入配置名称和 FerroWind 订阅链接。",
       "",
       {},
       uiMuted},
      {"connectionNotice",
       d.connectionNotice,
       K::label,
       "VPN 连接后会显示此设备的会话活动。",
       "",
       {},
       uiMuted},
      {"proxyNotice",
       d.proxyNotice,
       K::label,
       "连接后可选择策略组并测试该组线路。",
       "",
       {},
       uiMuted},
      {"logsNotice", d.logsNotice, K::label, "此处显示当前应用会话的运行事件。", "", {}, uiMuted},
      {"upload.rate", d.upload.rate, K::label, "—", "", {}, uiHeading, yaHei(20, true)},
      {"upload.total", d.upload.total, K::label, "累计 —", "", {}, uiMuted},
      {"upload.peak", d.upload.peak, K::label, "峰值 —", "", {}, uiMuted},
      {"download.rate", d.download.rate, K::label, "—", "", {}, uiAccent, yaHei(20, true)},
      {"download.total", d.download.total, K::label, "累计 —", "", {}, uiMuted},
      {"download.peak", d.download.peak, K::label, "峰值 —", "", {}, uiMuted},
      {"modeButtons[0]",
       d.modeButtons[0],
       K::pushButton,
       "规则",
       "subnav",
       {60, 34},
       {},
       {},
       {74, 0}},
      {"modeButtons[1]",
       d.modeButtons[1],
       K::pushButton,
       "全局",
       "subnav",
       {60, 34},
       {},
       {},
       {74, 0}},
      {"modeButtons[2]",
       d.modeButtons[2],
       K::pushButton,
       "直连",
       "subnav",
       {60, 34},
       {},
       {},
       {74, 0}},
      {"tunCheck", d.tunCheck, K::checkBox, "虚拟网卡", "", {164, 34}},
      {"measure", d.measure, K::pushButton, "检测", "", standard},
      {"testLine", d.testLine, K::pushButton, "测试延迟", "", standard},
      {"updateProfile", d.updateProfile, K::pushButton, "检查更新", "", standard},
      {"editProfile", d.editProfile, K::pushButton, "编辑", "", standard},
      {"chooseProfile", d.chooseProfile, K::pushButton, "设为当前", "", standard},
      {"deleteProfile", d.deleteProfile, K::pushButton, "删除", "", standard},
      {"closeConnection", d.closeConnection, K::pushButton, "断开所选", "", standard},
      {"clearLogs", d.clearLogs, K::pushButton, "清空当前视图", "", standard},
      {"logFilter", d.logFilter, K::lineEdit, "", "", {190, 34}},
      {"connectionFilter", d.connectionFilter, K::lineEdit, "", "", {190, 34}},
      {"profiles", d.profiles, K::tableView, "", "", {0, 142}},
      {"groupsTable", d.groupsTable, K::tableView, "", "", {0, 220}},
      {"liveConnections", d.liveConnections, K::tableView, "", "", {0, 230}},
  };
  // Buttons are matched to names by index, so the order of uiPageNames has to be the page order
  // that SetCurrentIndex uses.
  for (std::size_t i = 0; i < uiPageNames.size(); ++i) {
    controls.push_back({"tabs button",
                        d.tabs.buttons[i],
                        K::pushButton,
                        std::string(uiPageNames[i]),
                        "nav",
                        {0, 40}});
  }
  for (uiPages* pages : {&d.previewTabs, &d.connectionTabs}) {
    for (std::size_t i = 0; i < uiActivityNames.size(); ++i) {
      controls.push_back({"activity tab", pages->buttons[i], K::pushButton,
                          std::string(uiActivityNames[i]), "subnav", standard});
    }
  }
  ASSERT_EQ(d.serviceTiles.size(), 4u);
  for (ui::Label* tile : d.serviceTiles) {
    controls.push_back({"service tile", tile, K::label, "—", "", {}, uiMuted});
  }
  // These are looked up by caption, each row holding the caption and the expected name. A missing
  // button gives null, which the first check of the next loop catches.
  const char* unbound[][2] = {{"管理线路", ""}, {"查看详情", ""}, {"清除输入", ""}};
  for (auto& u : unbound) {
    controls.push_back(
        {u[0], buttonWithText(*app.window, u[0]), K::pushButton, u[0], u[1], standard});
  }

  for (const Control& c : controls) {
    ASSERT_NE(c.widget, nullptr) << c.what;
    EXPECT_EQ(c.widget->kind(), c.kind) << c.what;
    EXPECT_EQ(c.widget->text(), c.text) << c.what;
    EXPECT_EQ(c.widget->name(), c.name) << c.what;
    EXPECT_EQ(c.widget->minSize(), c.min) << c.what;
    EXPECT_EQ(c.widget->maxSize(), c.max) << c.what;
    if (c.color) {
      EXPECT_EQ(c.widget->textColor(), c.color) << c.what;
    }
    if (c.font) {
      EXPECT_EQ(c.widget->effectiveFont(), *c.font) << c.what;
    }
    EXPECT_NE(c.widget->peer(), nullptr) << c.what;
  }

  for (ui::ComboBox* combo : {app.group, app.node}) {
    EXPECT_TRUE(combo->items().empty());
    EXPECT_EQ(combo->currentIndex(), -1);
  }
}

TEST_F(Window, TextInputs) {
  // page is the tab the field sits on and limit its maximum length. A limit of 0 does not cut
  // anything: both filters have it and still take all 27 typed characters.
  struct Edit {
    const char* what;
    ui::LineEdit* edit;
    int page;  // -1: the locked view
    std::string cue;
    int limit;
    bool masked;
  };
  const Edit edits[] = {
      {"password", app.password, -1, "应用密码", 256, true},
      {"linkEdit", app.linkEdit, 2, "FerroWind 订阅链接", 4096, true},
      {"configName", app.configName, 2, "配置名称", 64, false},
      {"connectionFilter", d.connectionFilter, 3, "筛选目标、来源或出口", 0, false},
      {"logFilter", d.logFilter, 4, "筛选日志", 0, false},
  };
  showHome();
  app.lockedPanel->setVisible(true);  // both views reachable for typing
  for (const Edit& e : edits) {
    if (e.page >= 0) {
      ASSERT_FALSE(d.tabs.SetCurrentIndex(e.page));
    }
    EXPECT_EQ(e.edit->cueText(), e.cue) << e.what;
    EXPECT_EQ(e.edit->maxLength(), e.limit) << e.what;
    EXPECT_EQ(e.edit->passwordMode(), e.masked) << e.what;
    const std::string typed = "https://sub.example/sub/abc";
    ASSERT_FALSE(backend.type(*e.edit, typed)) << e.what;
    EXPECT_EQ(e.edit->text(), typed) << e.what;
    // The stored text and the displayed text are read separately: masking may change only the
    // second, so the typed value stays usable.
    std::string shown = backend.displayedText(*e.edit);
    if (e.masked) {
      EXPECT_EQ(shown.find("sub"), std::string::npos) << e.what;
      std::string dots;
      // One dot per byte equals one per character only because the typed text is plain ASCII. Each
      // dot takes three bytes in UTF-8, so 27 characters make a string of 81 bytes.
      for (std::size_t i = 0; i < typed.size(); ++i) dots += "\u25CF";
      EXPECT_EQ(shown, dots) << e.what;
    } else {
      EXPECT_EQ(shown, typed) << e.what;
    }
  }
}

TEST_F(Window, TablesHaveTheirColumnsModelsAndLook) {
  // model is a reference to the app's own object because tableOn compares addresses; a copy would
  // not be found.
  struct Table {
    const char* what;
    const tableRows& model;
    std::vector<ui::TableColumn> columns;
    int minHeight;
  };
  const std::vector<ui::TableColumn> connectionColumns = {
      {"时间", 90}, {"来源", 110}, {"目标", 165}, {"出口", 112}, {"下载", 70}, {"上传", 70}};
  const Table tables[] = {
      {"dashboardGroups", d.dashboardGroups, {{"分组", 85}, {"当前线路", 104}, {"延迟", 62}}, 92},
      {"dashboardTraffic",
       d.dashboardTraffic,
       {{"来源", 126}, {"目标", 176}, {"出口", 128}, {"下载", 70}, {"上传", 70}},
       76},
      {"dashboardRecent",
       d.dashboardRecent,
       {{"时间", 105}, {"来源", 135}, {"目标", 180}, {"出口", 130}},
       76},
      {"dashboardDNS",
       d.dashboardDNS,
       {{"时间", 105}, {"查询域名", 210}, {"类型", 86}, {"结果", 124}},
       76},
      {"proxyGroups", d.proxyGroups, {{"策略组", 216}, {"当前线路", 235}, {"延迟", 95}}, 220},
      {"configRows", d.configRows, {{"配置名称", 205}, {"状态", 110}, {"保存时间", 156}}, 142},
      {"liveRows", d.liveRows, connectionColumns, 230},
      {"recentRows", d.recentRows, connectionColumns, 230},
      {"dnsRows", d.dnsRows, {{"时间", 104}, {"查询域名", 215}, {"类型", 90}, {"结果", 144}}, 230},
      {"logRows", d.logRows, {{"时间", 96}, {"类别", 100}, {"事件", 365}}, 245},
  };
  for (const Table& t : tables) {
    ui::TableView* view = tableOn(*app.window, t.model);
    ASSERT_NE(view, nullptr) << t.what;
    EXPECT_EQ(view->columns(), t.columns) << t.what;
    EXPECT_EQ(view->minSize(), (ui::Size{0, t.minHeight})) << t.what;
    EXPECT_EQ(view->background(), uiSurface) << t.what;
    EXPECT_EQ(view->currentIndex(), -1) << t.what;
  }
  // Ties the three bound view pointers to their models, which the loop above does not cover as it
  // finds views by model.
  EXPECT_EQ(tableOn(*app.window, d.proxyGroups), d.groupsTable);
  EXPECT_EQ(tableOn(*app.window, d.configRows), d.profiles);
  EXPECT_EQ(tableOn(*app.window, d.liveRows), d.liveConnections);
}

TEST_F(Window, CardsAndTheirTreatment) {
  // Counts over the whole tree, hidden pages included, so a card added to any page changes the
  // total of 19.
  int cards = 0;
  for (ui::Widget* w : all(*app.window)) {
    if (w->name() != "card") continue;
    ++cards;
    EXPECT_EQ(w->kind(), ui::Kind::composite);
    ASSERT_TRUE(w->background());
    EXPECT_TRUE(*w->background() == uiSurface || *w->background() == uiControl);
  }
  // Unlock card; status, two traffic, routing row, service, group and activity cards; four tiles;
  // two lines cards; three configuration cards; connections and logs pages.
  EXPECT_EQ(cards, 1 + 7 + 4 + 2 + 3 + 2);
  // The card titles come first, in the section font.
  const char* titles[] = {"↑  上传",  "↓  下载",  "连接活动",   "策略组与线路",
                          "线路设置", "订阅配置", "导入或编辑", "启动设置"};
  // A title counts only as the first child of a card, so a label moved below another widget is not
  // found.
  for (const char* title : titles) {
    bool found = false;
    for (ui::Widget* w : all(*app.window)) {
      if (w->name() != "card") continue;
      auto& kids = static_cast<ui::Composite*>(w)->children();
      if (!kids.empty() && kids[0]->kind() == ui::Kind::label && kids[0]->text() == title) {
        found = true;
        EXPECT_EQ(kids[0]->effectiveFont(), uiSectionFont) << title;
        EXPECT_EQ(kids[0]->textColor(), uiText) << title;
      }
    }
    EXPECT_TRUE(found) << title;
  }
}

TEST_F(Window, NavigationButtonsSwitchPagesAndTitle) {
  showHome();
  // The order visits all five pages, moving both forwards and backwards, then clicks page 0 again,
  // which has to keep it shown and marked.
  for (int i : {3, 1, 4, 2, 0, 0}) {
    ASSERT_FALSE(backend.click(*d.tabs.buttons[std::size_t(i)]));
    EXPECT_EQ(d.tabs.CurrentIndex(), i);
    EXPECT_EQ(d.pageTitle->text(), uiPageNames[std::size_t(i)]);
    for (int j = 0; j < 5; ++j) {
      EXPECT_EQ(d.tabs.panels[std::size_t(j)]->visible(), j == i) << i << "/" << j;
      EXPECT_EQ(d.tabs.buttons[std::size_t(j)]->selected(), j == i) << i << "/" << j;
    }
  }
  // With five pages, 5 is the first index past the end. The refused call leaves page 0 and the
  // title in place.
  base::Error err = d.tabs.SetCurrentIndex(5);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "unknown view index 5");
  EXPECT_EQ(d.tabs.CurrentIndex(), 0);
  EXPECT_TRUE(d.tabs.panels[0]->visible());
  EXPECT_EQ(d.pageTitle->text(), "仪表盘");
}

TEST_F(Window, DashboardShortcutsOpenTheirPages) {
  showHome();
  ASSERT_FALSE(backend.click(*buttonWithText(*app.window, "管理线路")));
  EXPECT_EQ(d.tabs.current, 1);
  EXPECT_EQ(d.pageTitle->text(), "代理");

  // Going from 2 down to 0 makes the connection tabs change in every round: they start at 0, so
  // the first round has to move them to 2 and the last one back to 0. Each round returns to the
  // dashboard first, as the step before it left another page open.
  for (int tab : {2, 1, 0}) {
    ASSERT_FALSE(backend.click(*d.tabs.buttons[0]));
    ASSERT_FALSE(backend.click(*d.previewTabs.buttons[std::size_t(tab)]));
    EXPECT_EQ(d.previewTabs.current, tab);
    ASSERT_FALSE(backend.click(*buttonWithText(*app.window, "查看详情")));
    EXPECT_EQ(d.tabs.current, 3) << tab;
    EXPECT_EQ(d.pageTitle->text(), "实时连接");
    EXPECT_EQ(d.connectionTabs.current, tab);
    // Asks for effective visibility because a panel can be the selected one while the page around
    // it is hidden.
    EXPECT_TRUE(d.connectionTabs.panels[std::size_t(tab)]->effectivelyVisible()) << tab;
  }
}

TEST_F(Window, ModeButtonsKeepOneSelected) {
  showHome();
  // The second click on 1 hits a button that is already selected; it has to stay selected rather
  // than toggle off.
  for (int i : {2, 1, 1, 0}) {
    ASSERT_FALSE(backend.click(*d.modeButtons[std::size_t(i)]));
    EXPECT_EQ(d.modeIndex, i);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(d.modeButtons[std::size_t(j)]->selected(), j == i);
  }
}

TEST_F(Window, LockedViewCentresTheUnlockCard) {
  // The card is reached through the field inside it; the name check catches a change in the
  // nesting before anything is measured.
  ui::Widget* card = app.password->parent();
  ASSERT_EQ(card->name(), "card");
  EXPECT_EQ(card->minSize(), (ui::Size{390, 0}));
  EXPECT_EQ(card->maxSize(), (ui::Size{450, 0}));
  // The left and right margins of 24 make up the 48 subtracted from the card width below.
  EXPECT_EQ(static_cast<ui::Composite*>(card)->layout().margins, (ui::Margins{24, 20, 24, 20}));
  EXPECT_EQ(static_cast<ui::Composite*>(card)->layout().spacing, 12);
  // The first two clients are the window's initial and minimum sizes. The third is far wider than
  // the card's limit of 450, so at least 750 is left over, about 375 or more on each side.
  for (ui::Size client : {ui::Size{550, 315}, ui::Size{510, 280}, ui::Size{1200, 800}}) {
    backend.resize(*app.window, client);
    ui::Rect r = inWindow(*card);
    EXPECT_GE(r.width, 390);
    EXPECT_LE(r.width, 450);
    int left = r.x, right = client.width - (r.x + r.width);
    int top = r.y, bottom = client.height - (r.y + r.height);
    // An odd remainder cannot be halved evenly: 161 left over gives 80 and 81, hence the tolerance
    // of one.
    EXPECT_LE(std::abs(left - right), 1) << client.width;
    EXPECT_LE(std::abs(top - bottom), 1) << client.height;
    // In the client 280 high this caps the card at 249: at least 16 above and, with the tolerance,
    // 15 below.
    EXPECT_GE(top, 16);
    // The password field fills the card's inner width.
    EXPECT_EQ(app.password->bounds().width, r.width - 48);
    EXPECT_GE(app.password->bounds().height, 34);
  }
}

TEST_F(Window, HomeViewColumnsAndStretch) {
  showHome();
  ui::Rect home = app.homePanel->bounds();
  EXPECT_EQ(home, (ui::Rect{0, 0, 1120, 760}));
  // Containers are reached from a control inside them here and below, so wrapping a control in an
  // extra row would make these lookups measure another widget.
  ui::Widget* nav = d.tabs.buttons[0]->parent();
  EXPECT_EQ(nav->bounds().width, 154);
  EXPECT_EQ(nav->bounds().height, 760);
  EXPECT_EQ(nav->background(), uiSidebar);
  for (ui::PushButton* b : d.tabs.buttons) {
    EXPECT_EQ(b->bounds().width, 154 - 24);
    EXPECT_EQ(b->bounds().height, 40);
  }
  // Buttons follow each other with spacing 6 after the heading and the fixed spacer of 10.
  EXPECT_EQ(d.tabs.buttons[1]->bounds().y - d.tabs.buttons[0]->bounds().y, 46);

  ui::Widget* content = app.status->parent()->parent();
  EXPECT_EQ(content->bounds(), (ui::Rect{154, 0, 1120 - 154, 760}));
  EXPECT_GE(app.status->bounds().width, 145);

  // Status card (stretch 2) takes twice the extra width of each traffic card (stretch 1).
  ui::Widget* statusCard = app.connect->parent()->parent();
  ui::Widget* uploadCard = d.upload.total->parent();
  ui::Widget* downloadCard = d.download.total->parent();
  // Stretch divides only the width beyond the size hints, so that part is measured instead of the
  // full width. With 80 to spare, factors 2, 1 and 1 give 40, 20 and 20.
  int extraStatus = statusCard->bounds().width - ui::sizeHint(*statusCard).width;
  int extraUpload = uploadCard->bounds().width - ui::sizeHint(*uploadCard).width;
  int extraDownload = downloadCard->bounds().width - ui::sizeHint(*downloadCard).width;
  // Doubling also doubles a rounding error of one, so 2 is allowed here and 1 in the next check.
  EXPECT_NEAR(extraStatus, 2 * extraUpload, 2);
  EXPECT_NEAR(extraUpload, extraDownload, 1);
  EXPECT_GE(statusCard->bounds().height, 142);
  EXPECT_GE(uploadCard->bounds().width, 150);

  // The service and group cards share their row equally.
  ui::Widget* serviceCard = d.serviceSummary->parent();
  ui::Widget* groupCard = d.groupSummary->parent();
  // Unequal hints give unequal total widths, so only the shares above the hints are compared.
  EXPECT_NEAR(serviceCard->bounds().width - ui::sizeHint(*serviceCard).width,
              groupCard->bounds().width - ui::sizeHint(*groupCard).width, 1);

  // Service tiles: two columns of equal width, spacing 6, in service order.
  ASSERT_EQ(d.serviceTiles.size(), 4u);
  ui::Rect t0 = d.serviceTiles[0]->parent()->bounds();
  ui::Rect t1 = d.serviceTiles[1]->parent()->bounds();
  ui::Rect t2 = d.serviceTiles[2]->parent()->bounds();
  EXPECT_EQ(t1.x, t0.x + t0.width + 6);
  EXPECT_EQ(t1.y, t0.y);
  EXPECT_EQ(t2.x, t0.x);
  EXPECT_EQ(t2.y, t0.y + t0.height + 6);
  EXPECT_GE(t0.width, 105);
  EXPECT_GE(t0.height, 45);
  const char* services[] = {"Google", "GitHub", "YouTube", "ChatGPT"};
  for (std::size_t i = 0; i < 4; ++i) {
    // Each tile starts with a title row whose first child carries the service name; the casts rely
    // on this nesting.
    auto* tile = static_cast<ui::Composite*>(d.serviceTiles[i]->parent());
    auto* titleRow = static_cast<ui::Composite*>(tile->children()[0].get());
    EXPECT_EQ(titleRow->children()[0]->text(), services[i]);
  }

  // Mode buttons stay between their minimum and maximum width.
  for (ui::PushButton* b : d.modeButtons) {
    EXPECT_GE(b->bounds().width, 60);
    EXPECT_LE(b->bounds().width, 74);
    EXPECT_EQ(b->bounds().height, 34);
  }
}

// The home size with a usual Windows frame leaves about 1104×721 of client area: every page fits
// it. At the minimum size every page still fits across; the dashboard may run past the bottom.
TEST_F(Window, PagesFitTheHomeSizes) {
  showHome();
  struct Case {
    ui::Size client;
    bool wholeHeight;
  };
  // The checks keep 17 free at the right and 12 at the bottom: a client of 1104 by 721 allows
  // edges up to 1087 and 709. The third size is checked across only, up to 883.
  const Case cases[] = {{{1104, 721}, true}, {{1120, 760}, true}, {{900, 680}, false}};
  for (const Case& c : cases) {
    backend.resize(*app.window, c.client);
    for (int page = 0; page < 5; ++page) {
      ASSERT_FALSE(d.tabs.SetCurrentIndex(page));
      ui::Composite* panel = d.tabs.panels[std::size_t(page)];
      ui::Rect r = inWindow(*panel);
      // Tests what the page needs, not the space it was given, so a page too wide for the client
      // fails even if its bounds were cut to fit.
      EXPECT_LE(r.x + ui::minimumSize(*panel).width, c.client.width - 17) << page;
      if (c.wholeHeight) {
        EXPECT_LE(r.y + ui::minimumSize(*panel).height, c.client.height - 12) << page;
      }
      for (ui::Widget* w : all(*panel)) {
        // Panels that are switched off, such as the other preview tabs, are skipped: their
        // controls take no part in the visible layout.
        if (!w->effectivelyVisible()) continue;
        ui::Rect b = inWindow(*w);
        EXPECT_LE(b.x + b.width, c.client.width - 17) << page << " " << w->text();
        if (c.wholeHeight) {
          EXPECT_LE(b.y + b.height, c.client.height - 12) << page << " " << w->text();
        }
        // A page must not fit by squeezing a control below its own minimum.
        EXPECT_GE(b.width, w->minSize().width) << page << " " << w->text();
        EXPECT_GE(b.height, w->minSize().height) << page << " " << w->text();
      }
    }
  }
}

TEST(WindowCreation, FailureReturnsTheToolkitError) {
  ui::HeadlessBackend backend;
  const base::Error refused = base::Error::make("CreateWindowExW failed");
  // Makes the backend refuse a peer to every combo box, which create runs into because the group
  // and node selectors are combo boxes.
  backend.failPeers([](const ui::Widget& w) { return w.kind() == ui::Kind::comboBox; }, refused);
  appUI app;
  app.backend = &backend;
  base::Error err = app.create();
  EXPECT_TRUE(base::is(err, refused));
  // Peers already made when the refusal comes must be released, so none is left alive, and the
  // theme is not applied. The window object itself still exists and can be queried.
  EXPECT_EQ(backend.peersAlive(), 0);
  EXPECT_FALSE(backend.themed(*app.window));
  EXPECT_EQ(app.dashboard.editIndex, -1);
}

}  // namespace
}  // namespace app
