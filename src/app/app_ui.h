// The application object and its dashboard part: the widgets the window binds and the view state
// that goes with them. Everything here belongs to the window thread.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/supervisor.h"
#include "app/table_rows.h"
#include "app/ui_pages.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/waitgroup.h"
#include "platform/ports.h"
#include "state/configurations.h"
#include "state/startup.h"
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

  // The configuration page's list as last loaded or saved, and whether the list could be loaded
  // at unlock (when not, nothing may write it).
  state::NamedConfigurations configurations;
  bool profileStoreAvailable = false;

  // A routing change is running.
  bool updatingRouting = false;

  // Ends the monitor and every dashboard task below it; cancelled by the closing handler.
  base::CancelableContext viewContext = base::Context::withCancel(base::Context::background());
};

// What the application calls out to: the operating system, the service and the core. The
// product fills them with the real implementations, headless tests with fakes.
struct appPorts {
  platform::Ports os;
  base::Clock* clock = nullptr;
  // The connection supervisor's stream, fetch and core start.
  SupervisorPorts supervisor;
  // profile::VerifyUnlockPassword.
  std::function<base::Error(const base::Context&, std::string_view password)> verifyUnlock;
};

// One per process. Handlers bound by `create` capture its address, so it never moves.
// Its methods live in one file per concern: start-up (startup.cpp), connection and status
// (connection.cpp), lock and legacy import (lock.cpp), the configuration page
// (configuration_page.cpp), and the calls into views that are not built yet (views.cpp).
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

  appPorts ports;

  // The live core's groups as last reported.
  std::vector<engine::ProxySelector> groups;

  std::string root;      // the data directory
  std::string settings;  // subscription-v2.bin in it
  std::string legacy;    // subscription.bin in it, the legacy vault
  std::string link;      // the active link; empty when none and whenever locked

  bool unlocked = false;
  bool checking = false;
  bool busy = false;
  bool hasLegacy = false;
  bool startupConfigured = false;
  bool showingHome = false;
  bool stopping = false;
  bool startupEnabled = false;
  bool systemProxy = true;
  state::StartupOptions startup;

  // Present while a connection run exists, and while a password check runs.
  std::optional<base::CancelFunc> cancel;
  std::optional<base::CancelFunc> cancelCheck;

  // Counts every background task that reports to the window.
  base::WaitGroup work;

  // live, routing, refreshChannel, routingMu and the data directory, shared with the supervisor.
  ConnectionState connection;

  dashboardUI dashboard;

  // ---- connection and status (connection.cpp) ----
  void toggleVPN();
  void startConnection(const state::StartupOptions& options);
  // From any task: a state report with an empty notice, and the disabled-account report.
  void postConnection(std::string text, std::vector<engine::ProxySelector> groups, bool groupFlag);
  void postDisabled(std::string nodeName);
  void postConnectionState(std::string text, std::string notice, bool groupFlag,
                           std::vector<engine::ProxySelector> groups);
  void refresh();

  // ---- lock, unlock and legacy import (lock.cpp) ----
  void unlock();
  void openAfterVerification();
  void lockApplication();
  void migrateLegacySubscription();
  void saveStartupOptions();
  base::Error installStartup(const state::StartupOptions& options);

  // ---- configuration page (configuration_page.cpp) ----
  void loadConfigurations(const std::string& activeLink);
  void renderConfigurations();
  void refreshProfileControls();
  void saveSubscription();
  void resetProfileEditor();
  void editSelectedProfile();
  void activateSelectedProfile();
  void deleteSelectedProfile();
  void refreshCurrentProfile();

  // Makes `link` (possibly empty) the active subscription, keeping the startup options in
  // step (state::setLocalActiveSubscription over this object's fields).
  base::Error setLocalActiveSubscription(std::string_view link);

  // ---- views of the dashboard, the lines and the tray (views.cpp until they are built) ----
  void setStatus(std::string_view text);
  void showGroups(std::vector<engine::ProxySelector> groups);
  void refreshRoutingControls();
  void observeDashboardEngine();
  void refreshTray(bool force);
  void clearDashboardPrivateView();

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
