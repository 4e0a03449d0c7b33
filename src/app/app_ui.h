// The application object and its dashboard part: the widgets the window binds and the view state
// that goes with them. Everything here belongs to the window thread.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "app/table_rows.h"
#include "app/ui_pages.h"
#include "base/error.h"
#include "ui/toolkit/backend.h"
#include "ui/toolkit/declarative.h"
#include "ui/toolkit/widgets.h"

namespace app {

// The three labels of a traffic card.
struct trafficMetric {
  ui::Label* rate = nullptr;
  ui::Label* total = nullptr;
  ui::Label* peak = nullptr;
};

struct dashboardUI {
  uiPages tabs;
  uiPages connectionTabs;
  uiPages previewTabs;

  ui::Label* pageTitle = nullptr;
  ui::Label* state = nullptr;
  ui::Label* exitAddress = nullptr;
  ui::Label* exitDetails = nullptr;
  ui::Label* elapsed = nullptr;
  ui::Label* serviceSummary = nullptr;
  ui::Label* groupSummary = nullptr;
  std::vector<ui::Label*> serviceTiles;  // one status label per probed service
  ui::Label* profileSummary = nullptr;
  ui::Label* configNotice = nullptr;
  ui::Label* connectionNotice = nullptr;
  ui::Label* proxyNotice = nullptr;
  ui::Label* logsNotice = nullptr;

  trafficMetric upload;
  trafficMetric download;

  std::array<ui::PushButton*, 3> modeButtons{};  // "规则", "全局", "直连"
  int modeIndex = 0;
  ui::CheckBox* tunCheck = nullptr;

  ui::PushButton* measure = nullptr;
  ui::PushButton* testLine = nullptr;
  ui::PushButton* updateProfile = nullptr;
  ui::PushButton* editProfile = nullptr;
  ui::PushButton* chooseProfile = nullptr;
  ui::PushButton* deleteProfile = nullptr;
  ui::PushButton* closeConnection = nullptr;
  ui::PushButton* clearLogs = nullptr;

  ui::TableView* profiles = nullptr;
  ui::TableView* groupsTable = nullptr;
  ui::TableView* liveConnections = nullptr;

  ui::LineEdit* logFilter = nullptr;
  ui::LineEdit* connectionFilter = nullptr;

  tableRows dashboardGroups;
  tableRows dashboardTraffic;
  tableRows dashboardRecent;
  tableRows dashboardDNS;
  tableRows proxyGroups;
  tableRows configRows;
  tableRows liveRows;
  tableRows recentRows;
  tableRows dnsRows;
  tableRows logRows;

  // The configuration being edited; -1 = none.
  int editIndex = -1;
};

// One per process. Handlers bound by `create` capture its address, so it never moves.
class appUI {
 public:
  appUI() = default;
  // The window goes first: its tables read the models of `dashboard`.
  ~appUI() { window.reset(); }
  appUI(const appUI&) = delete;
  appUI& operator=(const appUI&) = delete;

  // The toolkit backend the window is created with (win32 in the product, headless in tests).
  ui::Backend* backend = nullptr;

  std::unique_ptr<ui::MainWindow> window;
  ui::Composite* lockedPanel = nullptr;
  ui::Composite* homePanel = nullptr;
  ui::Composite* routePanel = nullptr;
  ui::LineEdit* password = nullptr;
  ui::LineEdit* linkEdit = nullptr;
  ui::LineEdit* configName = nullptr;
  ui::PushButton* submit = nullptr;
  ui::PushButton* save = nullptr;
  ui::PushButton* connect = nullptr;
  ui::PushButton* lock = nullptr;
  ui::PushButton* use = nullptr;
  ui::PushButton* migrate = nullptr;
  ui::Label* lockMessage = nullptr;
  ui::Label* account = nullptr;
  ui::Label* status = nullptr;
  ui::Label* disabledNode = nullptr;
  ui::ComboBox* group = nullptr;
  ui::ComboBox* node = nullptr;
  ui::CheckBox* startupCheck = nullptr;
  ui::CheckBox* proxyCheck = nullptr;
  ui::PushButton* saveOptions = nullptr;

  // Set while the group box is refilled.
  bool buildingRoutes = false;

  dashboardUI dashboard;

  // Builds and creates the window (hidden); the toolkit's error when creation fails.
  base::Error create();

  // The descriptions `create` and `homeView` put together.
  ui::Description lockedView();
  ui::Description homeView();
  ui::Description dashboardPage();
  ui::Description proxyPage();
  ui::Description configurationPage();
  ui::Description connectionsPage();
  ui::Description logsPage();
  ui::Description serviceTiles();
  ui::Description routingRow();
};

}  // namespace app
