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

#include "app/activity_views.h"
#include "app/dashboard_monitor.h"
#include "app/probe_views.h"
#include "app/supervisor.h"
#include "app/table_rows.h"
#include "app/tray.h"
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

  // The rate and the peak in bytes per second, the total in bytes.
  void render(std::int64_t rate, std::int64_t total, std::int64_t peak);
};

// The widgets of the home view, and the view state of the monitor (dashboard_monitor.h), of
// the probe and group views (probe_views.h) and of the connection, activity and log views
// (activity_views.h).
struct dashboardUI : dashboardMonitorState, probeViewState, activityViewState {
  // The state word and its colour; the label repaints only when one of them changed.
  void setState(std::string_view text, ui::Color color);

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
  // The wall clock of the activity rows and of the log view's clear; the system's when empty.
  std::function<engine::WallTime()> wallNow;
};

// The texts the application shows, byte for byte.
namespace text {
inline constexpr std::string_view notConnected = "未连接";
inline constexpr std::string_view reading = "正在读取订阅…";
inline constexpr std::string_view disconnecting = "正在断开…";
inline constexpr std::string_view intentNotSaved = "无法保存自动连接意愿。";
inline constexpr std::string_view disabledStatus = "账号已停用，等待服务器推送恢复。";
inline constexpr std::string_view disabledNotice = "节点 ";
inline constexpr std::string_view connect = "连接";
inline constexpr std::string_view disconnect = "断开";
inline constexpr std::string_view stopRetrying = "停止重试";
inline constexpr std::string_view lockPrompt = "请输入后台设置的应用密码。";
inline constexpr std::string_view emptyPassword = "请输入有效的应用密码";
inline constexpr std::string_view verifying = "正在验证应用密码…";
inline constexpr std::string_view linkUnreadable = "本机订阅无法读取，请重新导入。";
inline constexpr std::string_view firstTaskFailed = "Windows 登录任务未配置，可在设置中重试。";
inline constexpr std::string_view taskNotInstalled = "无法配置 Windows 登录任务。";
inline constexpr std::string_view taskNotRemoved = "无法删除 Windows 登录任务。";
inline constexpr std::string_view optionsNotStored = "登录任务已移除，无法保存系统代理设置。";
inline constexpr std::string_view optionsSaved = "启动与代理设置已保存。";
inline constexpr std::string_view proxyNeedsRepair =
    "系统代理设置需要恢复，请打开 Windows 代理设置核对。";
inline constexpr std::string_view importTitle = "迁移旧版订阅";
inline constexpr std::string_view importPrompt = "输入旧版客户端在这台设备上设置的密码。";
inline constexpr std::string_view importFailed = "旧设备密码有误，或旧订阅已无法导入。";
inline constexpr std::string_view importAccept = "迁移";
inline constexpr std::string_view importCancel = "取消";
}  // namespace text

// One per process. Handlers bound by `create` capture its address, so it never moves.
// Its methods live in one file per concern: start-up (startup.cpp), connection and status
// (connection.cpp), lock and legacy import (lock.cpp), the configuration page
// (configuration_page.cpp), the dashboard monitor (dashboard_monitor.cpp), the probe and group
// views (probe_views.cpp), the connection, activity and log views (activity_views.cpp), lines
// and routing (lines.cpp), and the tray (tray.cpp).
class appUI final : public ConnectionReports {
 public:
  appUI() = default;
  // Ends every background task first (they post to the window), then the window: its tables
  // read the models of `dashboard`.
  ~appUI() override {
    shutdown();
    window.reset();
  }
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

  // The notification-area icon (tray.cpp); none when it could not be made.
  std::unique_ptr<trayUI> tray;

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
  void postConnection(std::string text, std::vector<engine::ProxySelector> groups,
                      bool groupFlag) override;
  void postDisabled(std::string nodeName) override;
  void postConnectionState(std::string text, std::string notice, bool groupFlag,
                           std::vector<engine::ProxySelector> groups);
  void refresh();
  // Whether a core is live.
  bool coreLive() const { return connection.live.load() != nullptr; }
  // The routing in force (the published one; the defaults before start-up published it).
  engine::RoutingOptions currentRouting() const;
  // Startup options holding the routing in force and the given logon-start fields.
  state::StartupOptions withRouting(bool enabled, std::string link, bool intent) const;

  // ---- start-up and closing (startup.cpp) ----
  // The closing handler: cancels the dashboard's views, the connection run and the password
  // check, waits for every task in `work`, then stops a core that is still live. Safe to call
  // more than once.
  void shutdown();
  // Binds shutdown to the window's closing event.
  void attachClosingHandler();

  // ---- lock, unlock and legacy import (lock.cpp) ----
  void unlock();
  void openAfterVerification();
  void lockApplication();
  // Once, when the password is first typed, at the window's next idle moment: the native
  // controls of the home view and of the two pages unlocking opens, laid out, so that unlocking
  // only shows them. Nothing is made for a locked window nobody types into.
  void prepareHomeView();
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

  // The clock of ports (the real clock when none is given), and the wall clock of ports.
  base::Clock& clock() const { return ports.clock != nullptr ? *ports.clock : base::realClock(); }
  engine::WallTime wallNow() const;

  // ---- dashboard monitor (dashboard_monitor.cpp) ----
  void startDashboardMonitor();
  bool visibleDashboard() const;
  void observeDashboardEngine();
  void requestDashboardSnapshot();
  // The window thread's part of a snapshot read of `used`: clears readingSnapshot, then shows
  // the reading unless it is stale.
  void receiveDashboardSnapshot(const std::weak_ptr<RunningCore>& used,
                                engine::SnapshotResult read);
  void updateTransferRate(base::TimePoint now, const engine::EngineSnapshot& next);
  void renderDashboardTotals(base::TimePoint now);

  // ---- probe and group views (probe_views.cpp) ----
  void clearProbeResults();
  // The flag is not used (the button's handler passes one).
  void runConnectivityProbe(bool ignored = false);
  void measureDashboard();
  void renderServices(const std::vector<engine::ServiceCheck>& checks);
  void renderGroups();
  void chooseGroupFromTable();
  void testSelectedGroup();

  // ---- connection, activity and log views (activity_views.cpp) ----
  void renderConnections();
  void refreshConnectionControls();
  void closeSelectedConnection();
  void setStatus(std::string_view text);
  void renderLogs();
  void clearLogView();
  void clearDashboardPrivateView();

  // ---- lines and routing (lines.cpp) ----
  void showGroups(std::vector<engine::ProxySelector> groups);
  void setVisibleNodes(std::string_view preferred);
  void showNodes();
  void changeProxy();
  // Any task: applies the routing to the live core, or only records it without one.
  base::Error applyRouting(const base::Context& ctx, engine::RoutingOptions wanted);
  void changeRouting();
  void refreshRoutingControls();

  // ---- the tray (tray.cpp) ----
  // The notification-area icon: installed after the window exists, disposed after the loop.
  void installTray();
  void disposeTray();
  // Brings the icon up to date; starts a route check when one is due (force: a new result is
  // wanted now).
  void refreshTray(bool force);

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
