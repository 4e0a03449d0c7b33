// The window: the locked view, the home view with its five pages, and their building blocks.
#include "app/ui_layout.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/palette.h"
#include "ui/toolkit/layout.h"

namespace app {

namespace {

using ui::Description;

ui::Font yaHei(int points, bool bold) {
  return ui::Font{"Microsoft YaHei UI", points, bold};
}

Description textLabel(std::string_view text) {
  Description d = ui::label(std::string(text));
  d.color(uiText);
  return d;
}

Description mutedLabel(std::string_view text) {
  Description d = ui::label(std::string(text));
  d.color(uiMuted);
  return d;
}

Description sectionLabel(std::string_view text) {
  Description d = textLabel(text);
  d.withFont(uiSectionFont);
  return d;
}

Description standardButton(std::string_view text) {
  Description d = ui::pushButton(std::string(text));
  d.minimum(uiStandardButtonSize);
  return d;
}

Description primaryButton(std::string_view text) {
  Description d = ui::pushButton(std::string(text));
  d.named("primary").minimum(uiPrimaryButtonSize);
  return d;
}

Description rowBox(std::vector<Description> children) {
  return ui::composite(ui::hbox({}, 10), std::move(children));
}

Description headerRow(std::string_view title, Description button) {
  return rowBox({sectionLabel(title), ui::stretch(), std::move(button)});
}

Description table(tableRows& model, std::vector<ui::TableColumn> columns, int minHeight) {
  Description d = ui::tableView(&model, std::move(columns));
  d.backgroundColor(uiSurface).minimum({0, minHeight});
  return d;
}

// Stable names of the controls that end-to-end drivers find from outside the process (the win32
// backend stores them on the native windows). Set on the built tree, before creation.
void setAutomationIds(appUI& app) {
  dashboardUI& d = app.dashboard;
  const std::pair<ui::Widget*, const char*> ids[] = {
      {app.lockedPanel, "lockedPanel"},
      {app.homePanel, "homePanel"},
      {app.routePanel, "routePanel"},
      {app.password, "password"},
      {app.submit, "submit"},
      {app.lockMessage, "lockMessage"},
      {app.status, "status"},
      {app.lock, "lock"},
      {app.disabledNode, "disabledNode"},
      {app.connect, "connect"},
      {app.configName, "configName"},
      {app.linkEdit, "linkEdit"},
      {app.save, "save"},
      {app.account, "account"},
      {app.migrate, "migrate"},
      {app.startupCheck, "startupCheck"},
      {app.saveOptions, "saveOptions"},
      {app.proxyCheck, "proxyCheck"},
      {app.group, "group"},
      {app.node, "node"},
      {app.use, "use"},
      {d.pageTitle, "pageTitle"},
      {d.state, "state"},
      {d.exitAddress, "exitAddress"},
      {d.configNotice, "configNotice"},
      {d.profiles, "profiles"},
      {d.chooseProfile, "chooseProfile"},
      {d.editProfile, "editProfile"},
      {d.deleteProfile, "deleteProfile"},
      {d.updateProfile, "updateProfile"},
      {d.tunCheck, "tunCheck"},
      {d.measure, "measure"},
      {d.testLine, "testLine"},
      {d.groupsTable, "groupsTable"},
      {d.liveConnections, "liveConnections"},
      {d.closeConnection, "closeConnection"},
      {d.connectionFilter, "connectionFilter"},
      {d.logFilter, "logFilter"},
      {d.clearLogs, "clearLogs"},
      {d.elapsed, "elapsed"},
      {d.exitDetails, "exitDetails"},
      {d.serviceSummary, "serviceSummary"},
      {d.groupSummary, "groupSummary"},
      {d.profileSummary, "profileSummary"},
      {d.connectionNotice, "connectionNotice"},
      {d.proxyNotice, "proxyNotice"},
      {d.logsNotice, "logsNotice"},
      {d.upload.rate, "uploadRate"},
      {d.upload.total, "uploadTotal"},
      {d.download.rate, "downloadRate"},
      {d.download.total, "downloadTotal"},
  };
  for (const auto& [widget, id] : ids) {
    if (widget != nullptr) widget->setAutomationId(id);
  }
  // The mode buttons: "mode0" (rule) to "mode2" (direct).
  for (std::size_t i = 0; i < d.modeButtons.size(); ++i) {
    if (d.modeButtons[i] != nullptr) d.modeButtons[i]->setAutomationId("mode" + std::to_string(i));
  }
  // The page buttons: "page0" (dashboard) to "page4" (logs).
  for (std::size_t i = 0; i < d.tabs.buttons.size(); ++i) {
    if (d.tabs.buttons[i] != nullptr)
      d.tabs.buttons[i]->setAutomationId("page" + std::to_string(i));
  }
}

}  // namespace

// ---- building blocks ------------------------------------------------------------------------

Description uiCardBox(std::string_view title, std::vector<Description> children) {
  std::vector<Description> all;
  if (!title.empty()) all.push_back(sectionLabel(title));
  for (auto& child : children) all.push_back(std::move(child));
  Description card = ui::composite(ui::vbox({15, 12, 15, 12}, 6), std::move(all));
  card.named("card").backgroundColor(uiSurface).align(ui::Align::start, ui::Align::start);
  return card;
}

Description uiTrafficCard(std::string_view title, trafficMetric& metric, ui::Color valueColor) {
  Description rate = ui::label("—");
  rate.color(valueColor).withFont(yaHei(20, true)).bind(&metric.rate);
  Description card = uiCardBox(title, {
                                          rowBox({std::move(rate), ui::stretch()}),
                                          mutedLabel("累计 —").bind(&metric.total),
                                          mutedLabel("峰值 —").bind(&metric.peak),
                                          ui::stretch(),
                                      });
  card.minimum({150, 142});
  return card;
}

uiActivitySet uiActivityPages(uiPages& pages, std::vector<Description> tables) {
  std::vector<Description> panels;
  for (auto& t : tables) panels.push_back(ui::composite(ui::vbox(), {std::move(t)}));
  std::vector<std::string> names(uiActivityNames.begin(), uiActivityNames.end());
  uiPages::Built built = pages.build(names, std::move(panels));
  return uiActivitySet{rowBox(std::move(built.buttons)),
                       ui::composite(ui::vbox(), std::move(built.panels))};
}

// ---- window ---------------------------------------------------------------------------------

base::Error appUI::create() {
  dashboard.editIndex = -1;
  if (backend == nullptr) return base::newError("no window backend");

  Description locked = lockedView();
  Description home = homeView();
  Description main =
      ui::mainWindow(std::string(uiWindowTitle), ui::vbox(), {std::move(locked), std::move(home)});
  main.hidden().backgroundColor(uiBackground).withFont(uiWindowFont).minimum(uiLockedMinSize);
  main.size = uiLockedSize;
  window = ui::buildMainWindow(main);
  setAutomationIds(*this);
  if (base::Error err = window->create(*backend)) return err;

  backend->applyTheme(*window, uiPalette);
  // Someone typing the password is about to unlock: the home view is readied meanwhile.
  password->textChanged.connect([this] { prepareHomeView(); });

  (void)dashboard.tabs.SetCurrentIndex(0);
  (void)dashboard.previewTabs.SetCurrentIndex(0);
  (void)dashboard.connectionTabs.SetCurrentIndex(0);

  dashboard.modeIndex = 0;
  for (std::size_t i = 0; i < dashboard.modeButtons.size(); ++i) {
    uiSetButtonSelected(dashboard.modeButtons[i], i == 0);
  }
  return {};
}

void appUI::prepareHomeView() {
  if (backend == nullptr || window == nullptr || dashboard.homePrepared) return;
  dashboard.homePrepared = true;
  backend->whenIdle(*window, [this] {
    if (homePanel == nullptr || unlocked) return;
    // The two pages unlocking opens (see openAfterVerification): the dashboard, or the
    // configurations while no link is kept.
    homePanel->createContentsAhead();
    ui::Composite* configurations =
        dashboard.tabs.panels.size() > 2 ? dashboard.tabs.panels[2] : nullptr;
    if (configurations != nullptr) configurations->createContentsAhead();
    // Laid out at the place unlocking gives it (the client area of the window at its home
    // size, the frame as it is now), so that showing it moves nothing; should the window's own
    // layout place it otherwise, that layout wins.
    const ui::Size outer = window->size(), now = window->clientSize();
    const ui::Margins& m = window->layout().margins;
    const ui::Size client{
        std::max(uiHomeSize.width - (outer.width - now.width) - m.left - m.right, 0),
        std::max(uiHomeSize.height - (outer.height - now.height) - m.top - m.bottom, 0)};
    homePanel->setBounds({m.left, m.top, client.width, client.height});
    ui::arrange(*homePanel, client);
    // The pages take turns in one place: the hidden one is laid out where the shown one is.
    const std::size_t current = std::size_t(dashboard.tabs.current);
    const ui::Composite* shown =
        current < dashboard.tabs.panels.size() ? dashboard.tabs.panels[current] : nullptr;
    if (configurations != nullptr && shown != nullptr && configurations != shown) {
      configurations->setBounds(shown->bounds());
      ui::arrange(*configurations, {shown->bounds().width, shown->bounds().height});
    }
  });
}

Description appUI::lockedView() {
  Description heading = ui::label(std::string(uiWindowTitle));
  heading.color(uiHeading).withFont(yaHei(21, true));

  Description pass = ui::lineEdit();
  pass.bind(&password).passwordMode().cue("应用密码").limit(256).minimum({0, 34});
  pass.onKeyDown([this](int key) {
    if (key == uiEnterKey) unlock();
  });

  Description card = uiCardBox(
      "", {
              std::move(heading),
              mutedLabel("请输入后台设置的应用密码。").bind(&lockMessage),
              std::move(pass),
              rowBox({primaryButton("解锁客户端").bind(&submit).onClicked([this] { unlock(); }),
                      ui::stretch()}),
          });
  card.layout = ui::vbox({24, 20, 24, 20}, 12);
  card.minimum({390, 0}).maximum({450, 0});

  Description view = ui::composite(ui::vbox({24, 16, 24, 16}, 0),
                                   {
                                       ui::stretch(),
                                       rowBox({ui::stretch(), std::move(card), ui::stretch()}),
                                       ui::stretch(),
                                   });
  view.bind(&lockedPanel);
  return view;
}

Description appUI::homeView() {
  std::vector<std::string> names(uiPageNames.begin(), uiPageNames.end());
  uiPages::Built pages = dashboard.tabs.build(
      names, {dashboardPage(), proxyPage(), configurationPage(), connectionsPage(), logsPage()});
  dashboard.tabs.changed = [this] {
    int i = dashboard.tabs.current;
    if (dashboard.pageTitle != nullptr && i >= 0 && i < int(uiPageNames.size())) {
      dashboard.pageTitle->setText(std::string(uiPageNames[std::size_t(i)]));
    }
  };

  Description navHeading = ui::label(std::string(uiWindowTitle));
  navHeading.color(uiHeading).withFont(uiSectionFont).minimum({126, 0});
  std::vector<Description> nav;
  nav.push_back(std::move(navHeading));
  nav.push_back(ui::spacer(10));
  for (auto& button : pages.buttons) {
    button.named("nav").minimum({0, 40});
    nav.push_back(std::move(button));
  }
  nav.push_back(ui::stretch());
  Description navColumn = ui::composite(ui::vbox({12, 18, 12, 18}, 6), std::move(nav));
  // The header's controls exist from the start (the status is read while the window is
  // locked); the navigation's are made with the pages (prepareHomeView) or when first shown.
  navColumn.backgroundColor(uiSidebar).minimum({154, 0}).maximum({154, 0}).onFirstShow();

  Description title = ui::label(std::string(uiPageNames[0]));
  title.color(uiHeading).withFont(yaHei(19, true)).bind(&dashboard.pageTitle);
  Description header = rowBox({
      std::move(title),
      ui::stretch(),
      mutedLabel("未连接").minimum({145, 0}).bind(&status),
      standardButton("锁定界面").bind(&lock).onClicked([this] { lockApplication(); }),
  });

  Description content = ui::composite(ui::vbox({17, 12, 17, 12}, 10),
                                      {
                                          std::move(header),
                                          // Shown only while it has text (connect and status).
                                          mutedLabel("").hidden().bind(&disabledNode),
                                          ui::composite(ui::vbox(), std::move(pages.panels)),
                                      });

  Description view = ui::composite(ui::hbox(), {std::move(navColumn), std::move(content)});
  view.hidden().bind(&homePanel);
  return view;
}

Description appUI::dashboardPage() {
  Description exit = ui::label("—");
  exit.color(uiAccent).withFont(yaHei(22, true)).bind(&dashboard.exitAddress);
  Description statusCard = uiCardBox(
      "", {
              headerRow("连接与出口",
                        primaryButton("连接").bind(&connect).onClicked([this] { toggleVPN(); })),
              std::move(exit),
              mutedLabel("连接后可查看公网出口").bind(&dashboard.exitDetails),
              rowBox({textLabel("未运行").bind(&dashboard.state), ui::stretch(),
                      mutedLabel("运行时长 —").bind(&dashboard.elapsed)}),
              ui::stretch(),
          });
  statusCard.minimum({252, 142}).stretchFactor(2);

  Description serviceCard = uiCardBox(
      "",
      {
          headerRow("服务状态", standardButton("检测").bind(&dashboard.measure).onClicked([this] {
            measureDashboard();
          })),
          mutedLabel("等待连接").bind(&dashboard.serviceSummary),
          serviceTiles(),
          ui::stretch(),
      });
  serviceCard.stretchFactor(1);

  Description manage = standardButton("管理线路");
  manage.onClicked([this] { (void)dashboard.tabs.SetCurrentIndex(1); });
  Description groupCard = uiCardBox(
      "", {
              headerRow("策略组", std::move(manage)),
              mutedLabel("尚无线路").bind(&dashboard.groupSummary),
              table(dashboard.dashboardGroups, {{"分组", 85}, {"当前线路", 104}, {"延迟", 62}}, 92),
          });
  groupCard.stretchFactor(1);

  uiActivitySet preview = uiActivityPages(
      dashboard.previewTabs,
      {
          table(dashboard.dashboardTraffic,
                {{"来源", 126}, {"目标", 176}, {"出口", 128}, {"下载", 70}, {"上传", 70}}, 76),
          table(dashboard.dashboardRecent,
                {{"时间", 105}, {"来源", 135}, {"目标", 180}, {"出口", 130}}, 76),
          table(dashboard.dashboardDNS,
                {{"时间", 105}, {"查询域名", 210}, {"类型", 86}, {"结果", 124}}, 76),
      });
  Description details = standardButton("查看详情");
  details.onClicked([this] {
    (void)dashboard.tabs.SetCurrentIndex(3);
    (void)dashboard.connectionTabs.SetCurrentIndex(dashboard.previewTabs.current);
  });
  preview.tabBar.children.push_back(ui::stretch());
  preview.tabBar.children.push_back(std::move(details));
  Description activity =
      uiCardBox("连接活动", {std::move(preview.tabBar), std::move(preview.pageStack)});

  Description page = ui::composite(
      ui::vbox({}, 10),
      {
          rowBox({std::move(statusCard), uiTrafficCard("↑  上传", dashboard.upload, uiHeading),
                  uiTrafficCard("↓  下载", dashboard.download, uiAccent)}),
          routingRow(),
          rowBox({std::move(serviceCard), std::move(groupCard)}),
          std::move(activity),
          mutedLabel("当前配置 —").bind(&dashboard.profileSummary),
      });
  page.align(ui::Align::start, ui::Align::start);
  return page;
}

Description appUI::serviceTiles() {
  dashboard.serviceTiles.assign(uiProbedServices.size(), nullptr);
  std::vector<Description> tiles;
  for (std::size_t i = 0; i < uiProbedServices.size(); ++i) {
    Description state = mutedLabel("—");
    state.onCreated(
        [this, i](ui::Widget& w) { dashboard.serviceTiles[i] = static_cast<ui::Label*>(&w); });
    Description tile =
        ui::composite(ui::vbox({9, 5, 9, 5}, 2),
                      {rowBox({textLabel(uiProbedServices[i]), ui::stretch()}), std::move(state)});
    tile.named("card").backgroundColor(uiControl).minimum({105, 45});
    tiles.push_back(std::move(tile));
  }
  return ui::composite(ui::grid(2, {}, 6), std::move(tiles));
}

Description appUI::routingRow() {
  static constexpr std::array<std::string_view, 3> texts = {"规则", "全局", "直连"};
  std::vector<Description> modes;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Description button = ui::pushButton(std::string(texts[i]));
    button.named("subnav").minimum({60, 34}).maximum({74, 0}).bind(&dashboard.modeButtons[i]);
    button.onClicked([this, i] {
      dashboard.modeIndex = int(i);
      for (std::size_t j = 0; j < dashboard.modeButtons.size(); ++j) {
        uiSetButtonSelected(dashboard.modeButtons[j], j == i);
      }
      changeRouting();
    });
    modes.push_back(std::move(button));
  }
  Description row = ui::composite(
      ui::hbox({13, 7, 13, 7}, 9),
      {
          sectionLabel("出站模式"),
          ui::composite(ui::hbox({}, 4), std::move(modes)),
          ui::stretch(),
          ui::checkBox("系统代理").minimum({150, 34}).bind(&proxyCheck).onClicked([this] {
            changeRouting();
          }),
          ui::checkBox("虚拟网卡").minimum({164, 34}).bind(&dashboard.tunCheck).onClicked([this] {
            changeRouting();
          }),
      });
  row.named("card").backgroundColor(uiSurface);
  return row;
}

Description appUI::proxyPage() {
  Description groups =
      table(dashboard.proxyGroups, {{"策略组", 216}, {"当前线路", 235}, {"延迟", 95}}, 220);
  groups.bind(&dashboard.groupsTable).onCurrentIndexChanged([this] { chooseGroupFromTable(); });
  Description lines = uiCardBox(
      "线路设置",
      {
          rowBox({textLabel("策略组"),
                  ui::comboBox().bind(&group).onCurrentIndexChanged([this] { showNodes(); })}),
          rowBox({textLabel("出口线路"), ui::comboBox().bind(&node),
                  standardButton("测试延迟").bind(&dashboard.testLine).onClicked([this] {
                    testSelectedGroup();
                  }),
                  primaryButton("切换线路").bind(&use).onClicked([this] { changeProxy(); })}),
      });
  Description route = ui::composite(ui::vbox(), {std::move(lines)});
  // Shown only while connected with groups (connect and status).
  route.hidden().bind(&routePanel);
  return ui::composite(
      ui::vbox({}, 10),
      {
          uiCardBox("策略组与线路",
                    {mutedLabel("连接后可选择策略组并测试该组线路。").bind(&dashboard.proxyNotice),
                     std::move(groups)}),
          std::move(route),
      });
}

Description appUI::configurationPage() {
  Description profileTable =
      table(dashboard.configRows, {{"配置名称", 205}, {"状态", 110}, {"保存时间", 156}}, 142);
  profileTable.bind(&dashboard.profiles).onCurrentIndexChanged([this] {
    refreshProfileControls();
  });
  Description choose = standardButton("设为当前");
  choose.bind(&dashboard.chooseProfile).onClicked([this] { activateSelectedProfile(); });
  Description edit = standardButton("编辑");
  edit.bind(&dashboard.editProfile).onClicked([this] { editSelectedProfile(); });
  Description remove = standardButton("删除");
  remove.bind(&dashboard.deleteProfile).onClicked([this] { deleteSelectedProfile(); });
  Description update = standardButton("检查更新");
  update.bind(&dashboard.updateProfile).onClicked([this] { refreshCurrentProfile(); });
  Description subscriptions =
      uiCardBox("订阅配置", {
                                mutedLabel("尚未保存订阅").bind(&account),
                                std::move(profileTable),
                                rowBox({std::move(choose), std::move(edit), std::move(remove),
                                        ui::stretch(), std::move(update)}),
                            });

  Description name = ui::lineEdit();
  name.bind(&configName).cue("配置名称").limit(64).minimum({118, 34});
  Description link = ui::lineEdit();
  link.bind(&linkEdit).passwordMode().cue("FerroWind 订阅链接").limit(4096).minimum({170, 34});
  Description saveButton = primaryButton("保存配置");
  saveButton.bind(&save).onClicked([this] { saveSubscription(); });
  Description clear = standardButton("清除输入");
  clear.onClicked([this] { resetProfileEditor(); });
  Description editor = uiCardBox(
      "导入或编辑",
      {
          mutedLabel("输入配置名称和 FerroWind 订阅链接。").bind(&dashboard.configNotice),
          rowBox({std::move(name), std::move(link), std::move(saveButton), std::move(clear)}),
          rowBox({standardButton("迁移旧订阅").bind(&migrate).onClicked([this] {
                    migrateLegacySubscription();
                  }),
                  ui::stretch()}),
      });

  Description startup = uiCardBox(
      "启动设置",
      {rowBox(
          {ui::checkBox("登录 Windows 后自动启动并继续连接").minimum({306, 34}).bind(&startupCheck),
           ui::stretch(), standardButton("保存启动设置").bind(&saveOptions).onClicked([this] {
             saveStartupOptions();
           })})});

  return ui::composite(ui::vbox({}, 10),
                       {std::move(subscriptions), std::move(editor), std::move(startup)});
}

Description appUI::connectionsPage() {
  Description live = table(
      dashboard.liveRows,
      {{"时间", 90}, {"来源", 110}, {"目标", 165}, {"出口", 112}, {"下载", 70}, {"上传", 70}}, 230);
  live.bind(&dashboard.liveConnections).onCurrentIndexChanged([this] {
    refreshConnectionControls();
  });
  uiActivitySet activity = uiActivityPages(
      dashboard.connectionTabs,
      {
          std::move(live),
          table(dashboard.recentRows,
                {{"时间", 90},
                 {"来源", 110},
                 {"目标", 165},
                 {"出口", 112},
                 {"下载", 70},
                 {"上传", 70}},
                230),
          table(dashboard.dnsRows, {{"时间", 104}, {"查询域名", 215}, {"类型", 90}, {"结果", 144}},
                230),
      });
  dashboard.connectionTabs.changed = [this] { refreshConnectionControls(); };
  Description filter = ui::lineEdit();
  filter.bind(&dashboard.connectionFilter).cue("筛选目标、来源或出口").minimum({190, 34});
  filter.onTextChanged([this] { renderConnections(); });
  return uiCardBox(
      "", {
              rowBox({std::move(filter),
                      standardButton("断开所选").bind(&dashboard.closeConnection).onClicked([this] {
                        closeSelectedConnection();
                      })}),
              mutedLabel("VPN 连接后会显示此设备的会话活动。").bind(&dashboard.connectionNotice),
              std::move(activity.tabBar),
              std::move(activity.pageStack),
          });
}

Description appUI::logsPage() {
  Description filter = ui::lineEdit();
  filter.bind(&dashboard.logFilter).cue("筛选日志").minimum({190, 34});
  filter.onTextChanged([this] { renderLogs(); });
  return uiCardBox(
      "", {
              rowBox({std::move(filter),
                      standardButton("清空当前视图").bind(&dashboard.clearLogs).onClicked([this] {
                        clearLogView();
                      })}),
              mutedLabel("此处显示当前应用会话的运行事件。").bind(&dashboard.logsNotice),
              table(dashboard.logRows, {{"时间", 96}, {"类别", 100}, {"事件", 365}}, 245)
                  .onCreated([](ui::Widget& w) { w.setAutomationId("logTable"); }),
          });
}

}  // namespace app
