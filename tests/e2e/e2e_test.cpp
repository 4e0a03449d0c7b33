// FerroWindVPN.exe end to end under Wine: the real program (its end-to-end build, whose only
// difference is that the service hosts lead to the local service double), started from a
// private install folder beside the stand-in core, driven through its window as a user would.
// Each scenario starts from an empty data directory and takes a screenshot per step.
//
// scripts/e2e runs this program: it starts the service double (FW_TEST_SERVERS), a private Xvfb
// with a Wine virtual desktop, the fake schtasks.exe in the prefix (FW_FAKE_SCHTASKS_DIR), and
// names the screenshot folder (FW_E2E_SHOTS).
#include <gtest/gtest.h>
#include <httplib.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/win/wide.h"
#include "e2e/driver.h"
#include "platform/ports.h"
#include "state/protected_files.h"
#include "state/startup.h"
#include "support/ports/legacy_vault.h"
#include "support/remote_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::wstring windowTitle = L"FerroWind VPN";
const std::string demoLink = "https://sub1.ferrowind.example:31877/sub/demo";
const std::string goodPassword = "demo";

// A subscription the stand-in core runs; its start-up delay and the fetch delay of the script
// keep "正在读取订阅…" and "正在启动 VPN…" on screen long enough to be seen.
const char* const subscription = R"(mixed-port: 7890
mode: rule
log-level: info
proxies:
  - {name: "香港 01", type: ss, server: hk1.demo.invalid, port: 8388, cipher: aes-128-gcm, password: p1}
  - {name: "日本 01", type: ss, server: jp1.demo.invalid, port: 8388, cipher: aes-128-gcm, password: p2}
proxy-groups:
  - {name: 节点选择, type: select, proxies: ["香港 01", "日本 01", DIRECT]}
rules:
  - MATCH,节点选择
x-double-startup-delay-ms: 1500
)";

json script() {
  return {{"links",
           {{"demo",
             {{"subscription", {{"body", subscription}, {"headerDelayMs", 1200}}},
              {"events", {{"aliveMs", 20000}}}}}}},
          {"unlock", {{"passwords", {{goodPassword, 204}}}, {"defaultStatus", 401}}}};
}

std::wstring ownFolder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path);
  return p.substr(0, p.find_last_of(L"\\/"));
}

std::string dataDirectory() {
  PWSTR folder = nullptr;
  std::string out;
  if (SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder) == S_OK)
    out = base::win::narrow(folder) + "\\FerroWind VPN";
  CoTaskMemFree(folder);
  return out;
}

// The processes of this image name now running.
std::vector<DWORD> processesNamed(std::wstring_view image) {
  std::vector<DWORD> found;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, std::wstring(image).c_str()) == 0)
      found.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return found;
}

// A plain HTTP origin on 127.0.0.1 that counts what reaches it.
class Origin {
 public:
  Origin() {
    server_.Get("/hello", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content("hello through the core", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    waitUntil([this] { return server_.is_running(); }, 5s);
  }
  ~Origin() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  int hits() const { return hits_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> hits_{0};
};

struct ProxySetting {
  std::uint64_t enable = 0;
  std::string server;
  bool operator==(const ProxySetting&) const = default;
};

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ports_ = platform::systemPorts();
    ready_ = testsupport::readyLine("service_double");
    install_ = ownFolder() + L"\\install\\FerroWindVPN.exe";
    if (const char* shots = std::getenv("FW_E2E_SHOTS"))
      shots_ = base::win::widen(testsupport::localPath(shots));
    if (ready_.empty()) return;
    // The program inherits these: the test seam of its end-to-end build, and where the fake
    // schtasks.exe records its runs.
    SetEnvironmentVariableW(L"FW_E2E_SERVICE_PORT", base::win::widen(ready_["https"]).c_str());
    // The program trusts the service double's CA and, when the route origin runs, its CA too:
    // one bundle of both.
    std::string caFile = ready_["ca"];
    routeOrigin_ = testsupport::readyLine("route_origin");
    if (!routeOrigin_.empty()) {
      const std::wstring bundle = ownFolder() + L"\\e2e-trusted-cas.pem";
      std::ofstream out(fs::path(bundle), std::ios::binary | std::ios::trunc);
      for (const std::string& ca : {ready_["ca"], routeOrigin_["ca"]}) {
        std::ifstream in(ca, std::ios::binary);
        out << in.rdbuf() << "\n";
      }
      caFile = base::win::narrow(bundle);
      routeControl_ = std::make_unique<testsupport::ControlClient>(
          testsupport::portOf(routeOrigin_, "control"));
    }
    SetEnvironmentVariableW(L"FW_E2E_CA_FILE", base::win::widen(caFile).c_str());
    schtasks_ = ownFolder() + L"\\schtasks-calls";
    SetEnvironmentVariableW(L"FW_FAKE_SCHTASKS_DIR", schtasks_.c_str());
    control_ = std::make_unique<testsupport::ControlClient>(testsupport::portOf(ready_, "control"));
  }

  void SetUp() override {
    if (ready_.empty()) GTEST_SKIP() << "no service double (run through scripts/e2e)";
    ASSERT_TRUE(fs::exists(install_)) << "no " << base::win::narrow(install_);
    scenario_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    step_ = 0;
    // A fresh machine: no data directory, no logon task calls, the proxy switched off.
    dataDir_ = dataDirectory();
    std::error_code ec;
    fs::remove_all(base::win::widen(dataDir_), ec);
    fs::remove_all(schtasks_, ec);
    fs::create_directories(schtasks_, ec);
    setProxy({0, "192.0.2.1:3128"});
    ASSERT_EQ(control_->call("PUT", "/script", script().dump()).first, 204);
    ASSERT_EQ(control_->call("DELETE", "/requests").first, 204);
  }

  void TearDown() override {
    for (Process& p : processes_) {
      if (!p.running()) continue;
      for (HWND w : topLevelWindows(p.id(), windowTitle)) close(w);
      if (!p.waitExit(20s)) p.kill();
    }
    processes_.clear();
    // A core left behind by a failing scenario must not hold the next one's ports.
    for (DWORD id : processesNamed(L"mihomo.exe")) {
      if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id)) {
        TerminateProcess(h, 1);
        WaitForSingleObject(h, 5000);
        CloseHandle(h);
      }
    }
  }

  // ---- the machine ---------------------------------------------------------------------------

  static ProxySetting proxySetting() {
    ProxySetting s;
    auto key = ports_.internetSettings->open(platform::KeyAccess::query);
    if (!key) return s;
    if (auto v = (*key)->readInteger("ProxyEnable")) s.enable = v->value;
    if (auto v = (*key)->readString("ProxyServer")) s.server = v->value;
    return s;
  }

  static void setProxy(const ProxySetting& s) {
    auto key = ports_.internetSettings->open(platform::KeyAccess::querySet);
    ASSERT_TRUE(key) << key.error().text();
    ASSERT_FALSE((*key)->writeDword("ProxyEnable", static_cast<std::uint32_t>(s.enable)));
    ASSERT_FALSE((*key)->writeString("ProxyServer", s.server, platform::regSz));
    (void)(*key)->deleteValue("AutoConfigURL");
  }

  void storeStartup(const state::StartupOptions& options) {
    std::error_code ec;
    fs::create_directories(base::win::widen(dataDir_), ec);
    ASSERT_FALSE(state::storeStartup(ports_, dataDir_, options));
  }

  // A start at logon as the task makes it: logon start on with the wish to connect to the demo
  // link (TUN off), then the program with "--autostart".
  Process& startAtLogonWithTheWishToConnect() {
    storeStartup({.enabled = true,
                  .link = demoLink,
                  .intent = true,
                  .systemProxy = true,
                  .mode = "rule",
                  .tunDisabled = true});
    return start({L"--autostart"});
  }

  // The arguments of every schtasks.exe run so far, in order.
  std::vector<std::vector<std::string>> schtasksCalls() const {
    std::vector<std::vector<std::string>> calls;
    for (int n = 1;; ++n) {
      std::ifstream in(fs::path(schtasks_) / ("call-" + std::to_string(n) + ".args"));
      if (!in) break;
      std::vector<std::string> args;
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        args.push_back(line);
      }
      calls.push_back(args);
    }
    return calls;
  }

  std::vector<fs::path> runtimeDirectories() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base::win::widen(dataDir_), ec)) {
      if (entry.path().filename().string().starts_with("session-")) found.push_back(entry.path());
    }
    return found;
  }

  json streams() { return json::parse(control_->call("GET", "/streams").second); }

  std::size_t unlockRequests() {
    return json::parse(control_->call("GET", "/requests?exchange=unlock").second).size();
  }

  // ---- the program -----------------------------------------------------------------------------

  Process& start(const std::vector<std::wstring>& args = {}) {
    std::string error;
    auto p = Process::start(install_, args, &error);
    EXPECT_TRUE(p) << error;
    if (!p) throw std::runtime_error("cannot start the program");
    processes_.push_back(std::move(*p));
    return processes_.back();
  }

  // The main window of the process once it exists and shows its named controls.
  HWND mainWindow(const Process& p, bool shown = true) {
    HWND found = nullptr;
    waitUntil([&] {
      auto all = topLevelWindows(p.id(), windowTitle);
      for (HWND w : all) {
        if (findById(w, "password") != nullptr && (!shown || visible(w))) found = w;
      }
      return found != nullptr;
    });
    top_ = found;
    return found;
  }

  HWND control(std::string_view id) {
    HWND h = nullptr;
    waitUntil([&] { return (h = findById(top_, id)) != nullptr; }, 5s);
    EXPECT_NE(h, nullptr) << "no control " << id;
    return h;
  }

  // Waits until the control shows the text; the text it shows.
  std::string waitText(std::string_view id, std::string_view want, Milliseconds bound = 30s) {
    HWND h = control(id);
    waitUntil([&] { return text(h) == want; }, bound);
    return text(h);
  }

  bool waitVisible(std::string_view id, bool want = true, Milliseconds bound = defaultBound) {
    HWND h = control(id);
    return waitUntil([&] { return visible(h) == want; }, bound);
  }

  // Polls the status line until it shows `last`; every text it showed on the way, in order.
  std::vector<std::string> statusUntil(std::string_view last, Milliseconds bound = 60s) {
    HWND h = control("status");
    std::vector<std::string> seen;
    waitUntil(
        [&] {
          std::string now = text(h);
          if (seen.empty() || seen.back() != now) seen.push_back(now);
          return now == last;
        },
        bound);
    return seen;
  }

  // The program's notification-area tooltip as the shell shows it, "" while there is none.
  static std::string trayTip() {
    for (const std::string& tip : trayToolTips()) {
      if (tip.starts_with("FerroWind VPN")) return tip;
    }
    return {};
  }

  // The tooltips seen, each change once, until `last` shows or `bound` passes.
  static std::vector<std::string> trayTipsUntil(std::string_view last, Milliseconds bound = 60s) {
    std::vector<std::string> seen;
    waitUntil(
        [&] {
          std::string now = trayTip();
          if (!now.empty() && (seen.empty() || seen.back() != now)) seen.push_back(now);
          return now == last;
        },
        bound);
    return seen;
  }

  // The tray's route hosts lead, through the stand-in core's host remapping, to the route
  // origin, which answers 204 after a pause (so the blue state stays on screen a while).
  void leadRouteChecksToOrigin() {
    ASSERT_EQ(routeControl_
                  ->call("PUT", "/routes",
                         R"([{"path": "/generate_204", "status": 204, "headerDelayMs": 1500}])")
                  .first,
              204);
    ASSERT_EQ(routeControl_->call("DELETE", "/requests").first, 204);
    std::string body = subscription;
    body += "x-double-remap: {'www.gstatic.com:443': " + routeOrigin_["https"] +
            ", 'cp.cloudflare.com:443': " + routeOrigin_["https"] + "}\n";
    json routed = script();
    routed["links"]["demo"]["subscription"]["body"] = body;
    ASSERT_EQ(control_->call("PUT", "/script", routed.dump()).first, 204);
  }

  // Saves the window being driven (or `of`, such as the whole desktop) as the next step's picture.
  void shot(std::string_view step, HWND of = nullptr) {
    if (of == nullptr) of = top_;
    if (shots_.empty() || of == nullptr) return;
    // Let a change that was just posted reach the screen.
    Sleep(150);
    wchar_t name[32];
    swprintf(name, 32, L"-%02d-", ++step_);
    const std::wstring path =
        shots_ + L"\\" + base::win::widen(scenario_) + name + base::win::widen(step) + L".bmp";
    EXPECT_TRUE(screenshot(of, path)) << base::win::narrow(path);
  }

  // The client's own status texts on the logs page, oldest first (the table lists newest first).
  std::vector<std::string> clientActivity() {
    showPage(4);
    std::vector<std::string> texts;
    for (const auto& row : tableCells(control("logTable"))) {
      if (row.size() > 2 && row[1] == "客户端") texts.insert(texts.begin(), row[2]);
    }
    return texts;
  }

  // Unlocks with the demo password; the home view is shown afterwards.
  void unlock() {
    HWND password = control("password");
    type(password, goodPassword);
    click(control("submit"));
    ASSERT_TRUE(waitVisible("homePanel"))
        << text(control("lockMessage")) << "; " << unlockRequests()
        << " unlock requests reached the service double";
  }

  void showPage(int index) {
    click(control("page" + std::to_string(index)));
    const char* titles[] = {"仪表盘", "代理", "配置", "实时连接", "日志"};
    waitText("pageTitle", titles[index]);
  }

  // Saves the demo link under this name on the configurations page.
  void saveDemoLink(std::string_view name = "演示") {
    showPage(2);
    setText(control("configName"), name);
    type(control("linkEdit"), demoLink);
    shot("link-typed");
    click(control("save"));
    EXPECT_EQ(waitText("configNotice", "配置已保存。"), "配置已保存。");
  }

  // Connects from the dashboard and waits for "VPN 已连接"; the status texts on the way.
  std::vector<std::string> connect() {
    showPage(0);
    click(control("connect"));
    auto seen = statusUntil("VPN 已连接");
    shot("connected");
    return seen;
  }

  // The demo link as the active subscription, as a save on the configurations page leaves it.
  void storeActiveLink() {
    std::error_code ec;
    fs::create_directories(base::win::widen(dataDir_), ec);
    ASSERT_FALSE(
        state::saveLocalSubscription(ports_, dataDir_ + "\\subscription-v2.bin", demoLink));
  }

  // Starts with TUN off (Wine has no TUN adapter) and the demo link active, unlocks (which
  // opens the dashboard) and connects.
  void startConnected() {
    storeStartup({.systemProxy = true, .mode = "rule", .tunDisabled = true});
    storeActiveLink();
    Process& p = start();
    ASSERT_NE(mainWindow(p), nullptr);
    unlock();
    EXPECT_EQ(waitText("pageTitle", "仪表盘"), "仪表盘");
    auto seen = connect();
    ASSERT_EQ(seen.back(), "VPN 已连接");
  }

  static platform::Ports ports_;
  static std::map<std::string, std::string> ready_;
  static std::unique_ptr<testsupport::ControlClient> control_;
  // The HTTPS origin of the tray's route hosts (fw-test-server "route_origin"), when it runs.
  static std::map<std::string, std::string> routeOrigin_;
  static std::unique_ptr<testsupport::ControlClient> routeControl_;
  static std::wstring install_, shots_, schtasks_;

  std::string scenario_;
  int step_ = 0;
  std::string dataDir_;
  // A deque: references to started processes stay valid while more are started.
  std::deque<Process> processes_;
  HWND top_ = nullptr;
};

platform::Ports EndToEnd::ports_;
std::map<std::string, std::string> EndToEnd::ready_;
std::unique_ptr<testsupport::ControlClient> EndToEnd::control_;
std::map<std::string, std::string> EndToEnd::routeOrigin_;
std::unique_ptr<testsupport::ControlClient> EndToEnd::routeControl_;
std::wstring EndToEnd::install_, EndToEnd::shots_, EndToEnd::schtasks_;

bool isSubsequence(const std::vector<std::string>& want, const std::vector<std::string>& seen) {
  std::size_t i = 0;
  for (const std::string& s : seen) {
    if (i < want.size() && s == want[i]) ++i;
  }
  return i == want.size();
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : " → ") + t;
  return out;
}

// ---- scenarios
// -----------------------------------------------------------------------------------

TEST_F(EndToEnd, FirstStartLocksChecksThePasswordAndSwitchesLogonStartOn) {
  Process& p = start();
  ASSERT_NE(mainWindow(p), nullptr) << "the window did not show";
  EXPECT_TRUE(visible(control("lockedPanel")));
  EXPECT_FALSE(visible(control("homePanel")));
  EXPECT_EQ(text(control("lockMessage")), "请输入后台设置的应用密码。");
  HWND password = control("password");
  EXPECT_TRUE(waitUntil([&] { return focused(top_) == password; }, 5s));
  shot("locked");

  type(password, "wrong-password");
  shot("wrong-typed");
  ASSERT_TRUE(pressKey(top_, password, VK_RETURN));
  EXPECT_EQ(waitText("lockMessage", "应用密码有误"), "应用密码有误")
      << unlockRequests() << " unlock requests reached the service double";
  EXPECT_TRUE(waitUntil([&] { return enabled(password); }));
  EXPECT_EQ(text(password), "");
  EXPECT_TRUE(waitUntil([&] { return focused(top_) == password; }, 5s));
  shot("wrong-password");

  type(password, goodPassword);
  click(control("submit"));
  ASSERT_TRUE(waitVisible("homePanel"));
  EXPECT_FALSE(visible(control("lockedPanel")));
  EXPECT_EQ(waitText("pageTitle", "配置"), "配置");
  EXPECT_TRUE(waitUntil([&] { return focused(top_) == findById(top_, "linkEdit"); }, 5s));
  EXPECT_TRUE(checked(control("startupCheck")));
  EXPECT_EQ(text(control("account")), "尚未保存订阅");
  EXPECT_EQ(tableColumns(control("profiles")),
            (std::vector<std::string>{"配置名称", "状态", "保存时间"}));
  EXPECT_TRUE(tableCells(control("profiles")).empty());
  shot("configurations");

  // Logon start went through schtasks.exe: a task created from an XML definition that starts
  // this program with "--autostart".
  auto calls = schtasksCalls();
  ASSERT_FALSE(calls.empty());
  int created = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].empty() && calls[i][0] == "/Create") created = int(i) + 1;
  }
  ASSERT_NE(created, 0) << "schtasks.exe was run " << calls.size() << " times without /Create";
  std::ifstream xml(fs::path(schtasks_) / ("call-" + std::to_string(created) + ".xml"));
  const std::string task((std::istreambuf_iterator<char>(xml)), std::istreambuf_iterator<char>());
  EXPECT_NE(task.find("FerroWindVPN.exe"), std::string::npos) << task;
  EXPECT_NE(task.find("--autostart"), std::string::npos) << task;

  // The unlock exchange went to the service with the password typed last only.
  auto unlocks = json::parse(control_->call("GET", "/requests?exchange=unlock").second);
  // (both attempts, the wrong one first)
  ASSERT_EQ(unlocks.size(), 2u);
  EXPECT_NE(unlocks[1]["body"].get<std::string>().find(goodPassword), std::string::npos);
}

TEST_F(EndToEnd, SavingTheDemoLinkMakesItTheCurrentConfiguration) {
  Process& p = start();
  ASSERT_NE(mainWindow(p), nullptr);
  unlock();
  saveDemoLink("演示");
  shot("saved");
  auto rows = tableCells(control("profiles"));
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_GE(rows[0].size(), 3u);
  EXPECT_EQ(rows[0][0], "演示");
  EXPECT_EQ(rows[0][1], "当前使用");
  EXPECT_NE(rows[0][2], "—");
  EXPECT_EQ(text(control("account")), "当前订阅  演示");
  // The editor is empty again and the link never shows.
  EXPECT_EQ(text(control("configName")), "");
  EXPECT_EQ(text(control("linkEdit")), "");
}

TEST_F(EndToEnd, ConnectWithTunOffRoutesThroughTheSystemProxy) {
  Origin origin;
  storeStartup({.systemProxy = true, .mode = "rule", .tunDisabled = true});
  storeActiveLink();
  Process& p = start();
  ASSERT_NE(mainWindow(p), nullptr);
  unlock();
  // With a link the dashboard opens, the connect button focused.
  EXPECT_EQ(waitText("pageTitle", "仪表盘"), "仪表盘");
  EXPECT_TRUE(waitUntil([&] { return focused(top_) == findById(top_, "connect"); }, 5s));
  EXPECT_EQ(text(control("connect")), "连接");
  shot("dashboard");
  auto seen = connect();
  EXPECT_TRUE(isSubsequence({"正在读取订阅…", "正在启动 VPN…", "VPN 已连接"}, seen))
      << joined(seen);
  EXPECT_EQ(waitText("connect", "断开"), "断开");

  // The prefix's Internet Settings point at the core's mixed port.
  ProxySetting proxy = proxySetting();
  EXPECT_EQ(proxy.enable, 1u);
  ASSERT_TRUE(proxy.server.starts_with("127.0.0.1:")) << proxy.server;
  const int mixedPort = std::atoi(proxy.server.c_str() + 10);
  ASSERT_GT(mixedPort, 0);

  // HTTP through it reaches a local origin.
  httplib::Client client("127.0.0.1", origin.port());
  client.set_proxy("127.0.0.1", mixedPort);
  client.set_connection_timeout(10);
  auto res = client.Get("/hello");
  ASSERT_TRUE(res) << "no answer through the core's port " << mixedPort;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello through the core");
  EXPECT_EQ(origin.hits(), 1);

  // One event stream is open for the link.
  EXPECT_EQ(streams()["demo"]["open"], 1);
}

TEST_F(EndToEnd, DisconnectRestoresTheProxySetting) {
  const ProxySetting before = proxySetting();
  ASSERT_NO_FATAL_FAILURE(startConnected());
  EXPECT_NE(proxySetting(), before);
  click(control("connect"));
  auto seen = statusUntil("未连接");
  // "正在断开…" may show for less than a poll; the activity list keeps every status in order.
  EXPECT_TRUE(isSubsequence({"VPN 已连接", "正在断开…", "未连接"}, clientActivity()))
      << joined(seen);
  shot("disconnected");
  EXPECT_EQ(waitText("connect", "连接"), "连接");
  EXPECT_EQ(proxySetting(), before);
  EXPECT_TRUE(waitUntil([] { return processesNamed(L"mihomo.exe").empty(); }));
  EXPECT_TRUE(waitUntil([&] { return runtimeDirectories().empty(); }));
}

TEST_F(EndToEnd, ConnectWithTunOnReportsTheTunnelFailure) {
  // No startup options: TUN is on, and Wine has no TUN adapter.
  storeActiveLink();
  Process& p = start();
  ASSERT_NE(mainWindow(p), nullptr);
  unlock();
  showPage(0);
  click(control("connect"));
  // The core waits for the adapter for its whole readiness limit (60 s); the run then waits
  // for the server to confirm again.
  const std::string failed = "VPN 隧道未启动，请检查系统权限和网络。 等待服务器重新核实。";
  auto seen = statusUntil(failed, 120s);
  shot("tunnel-failed");
  EXPECT_EQ(seen.back(), failed) << joined(seen);
  EXPECT_TRUE(isSubsequence({"正在读取订阅…", "正在启动 VPN…", failed}, seen)) << joined(seen);
  EXPECT_EQ(text(control("connect")), "停止重试");
  EXPECT_EQ(proxySetting(), (ProxySetting{0, "192.0.2.1:3128"}));
}

TEST_F(EndToEnd, TheServerDisablingTheAccountShowsTheNotice) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  auto [status, body] = control_->call("POST", "/links/demo/disable", R"({"blockedNode": true})");
  ASSERT_EQ(status, 200) << body;
  auto seen = statusUntil("账号已停用，等待服务器推送恢复。");
  EXPECT_EQ(seen.back(), "账号已停用，等待服务器推送恢复。") << joined(seen);
  ASSERT_TRUE(waitVisible("disabledNode"));
  EXPECT_EQ(text(control("disabledNode")), "节点 ⛔ 账号已停用");
  shot("disabled");
  // The core is gone and the proxy setting is back.
  EXPECT_TRUE(waitUntil([] { return processesNamed(L"mihomo.exe").empty(); }));
  EXPECT_EQ(proxySetting(), (ProxySetting{0, "192.0.2.1:3128"}));
}

TEST_F(EndToEnd, LockingWhileConnectedKeepsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  const ProxySetting connected = proxySetting();
  showPage(0);
  click(control("lock"));
  ASSERT_TRUE(waitVisible("lockedPanel"));
  EXPECT_TRUE(waitVisible("homePanel", false));
  EXPECT_EQ(text(control("lockMessage")), "请输入后台设置的应用密码。");
  shot("locked-while-connected");
  // The connection goes on: core, stream and proxy setting unchanged.
  EXPECT_FALSE(processesNamed(L"mihomo.exe").empty());
  EXPECT_EQ(streams()["demo"]["open"], 1);
  EXPECT_EQ(proxySetting(), connected);

  unlock();
  EXPECT_EQ(waitText("pageTitle", "仪表盘"), "仪表盘");
  EXPECT_EQ(text(control("status")), "VPN 已连接");
  EXPECT_EQ(text(control("connect")), "断开");
  shot("unlocked-again");
}

TEST_F(EndToEnd, ASecondStartRestoresTheFirstWindow) {
  Process& first = start();
  HWND w = mainWindow(first);
  ASSERT_NE(w, nullptr);
  PostMessageW(w, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  ASSERT_TRUE(waitUntil([&] { return IsIconic(w) != FALSE; }));
  Process& second = start();
  EXPECT_EQ(second.waitExit(), std::optional<DWORD>(0));
  EXPECT_TRUE(waitUntil([&] { return IsIconic(w) == FALSE && visible(w); }));
  EXPECT_EQ(topLevelWindows(second.id(), windowTitle).size(), 0u);
  EXPECT_TRUE(first.running());
  shot("restored");
}

TEST_F(EndToEnd, SwitchesAgainstARunningInstanceExitSilently) {
  Process& first = start();
  ASSERT_NE(mainWindow(first), nullptr);
  for (const wchar_t* sw : {L"--autostart", L"--remove-startup"}) {
    SCOPED_TRACE(base::win::narrow(sw));
    Process& other = start({sw});
    EXPECT_EQ(other.waitExit(), std::optional<DWORD>(0));
    // No window and no message box of its own.
    EXPECT_TRUE(topLevelWindows(other.id(), L"").empty());
  }
  // The logon task was not touched.
  EXPECT_TRUE(schtasksCalls().empty());
  EXPECT_TRUE(first.running());
  shot("first-still-running");
}

TEST_F(EndToEnd, AutostartWithAnIntentResumesLockedAndHidden) {
  Process& p = startAtLogonWithTheWishToConnect();
  HWND w = mainWindow(p, false);
  ASSERT_NE(w, nullptr);
  // The connection comes up without the password while the window stays hidden.
  EXPECT_EQ(waitText("status", "VPN 已连接", 60s), "VPN 已连接");
  EXPECT_FALSE(visible(w));
  EXPECT_FALSE(IsWindowVisible(findById(w, "homePanel")));
  EXPECT_TRUE(IsWindowVisible(findById(w, "lockedPanel")) || !visible(w));
  EXPECT_EQ(proxySetting().enable, 1u);
  EXPECT_EQ(streams()["demo"]["open"], 1);
  EXPECT_FALSE(processesNamed(L"mihomo.exe").empty());
  shot("desktop-without-window", GetDesktopWindow());
}

// The notification-area icon of a run started hidden at logon: registered with the shell,
// "打开 FerroWind VPN" in its menu shows the window, its left-button release restores it, and
// "退出" ends the program as the close button does. The driver plays the shell: it posts the icon's
// callback messages (the event in the low word, the icon's id 1 in the high word,
// NOTIFYICON_VERSION_4).
//
// Its tooltip, read from the shell, follows the connection: grey while it comes up, blue once
// the core runs and the route check is under way, green when the check got through. The route
// hosts lead, through the stand-in core's host remapping, to a local HTTPS origin that answers
// 204 after a pause, so the blue state stays on screen long enough to be seen.
TEST_F(EndToEnd, TheTrayIconOpensTheHiddenWindowAndItsExitRestoresTheProxy) {
  if (routeOrigin_.empty()) GTEST_SKIP() << "no route origin (run through scripts/e2e)";
  const ProxySetting before = proxySetting();
  ASSERT_NO_FATAL_FAILURE(leadRouteChecksToOrigin());
  Process& p = startAtLogonWithTheWishToConnect();
  HWND w = mainWindow(p, false);
  ASSERT_NE(w, nullptr);

  const std::string grey = "FerroWind VPN · 未连接 · 规则 · 连通性未检测";
  const std::string blue = "FerroWind VPN · 已连接 · 规则 · 连通性检测中";
  const std::string green = "FerroWind VPN · 已连接 · 规则 · 连接能连通";
  const auto tips = trayTipsUntil(green);
  EXPECT_EQ(tips, (std::vector<std::string>{grey, blue, green})) << joined(tips);
  // The check went through the core to the origin, under the route path.
  const auto [status, requests] = routeControl_->call("GET", "/requests");
  ASSERT_EQ(status, 200);
  const json seen = json::parse(requests, nullptr, false);
  ASSERT_TRUE(seen.is_array()) << requests;
  ASSERT_FALSE(seen.empty());
  for (const json& r : seen) EXPECT_EQ(r.value("path", ""), "/generate_204");
  EXPECT_EQ(waitText("status", "VPN 已连接", 60s), "VPN 已连接");
  EXPECT_FALSE(visible(w));
  shot("desktop-with-the-green-icon", GetDesktopWindow());

  // The shell knows the icon: a change of nothing succeeds only for a registered one.
  const UINT callback = WM_APP + 2;
  const UINT iconId = 1;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = w;
  data.uID = iconId;
  EXPECT_TRUE(waitUntil([&] { return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE; }, 5s));

  // The menu opens at the cursor; the keys choose a line counted from its end (Up from no
  // selection reaches the last line), as the menu's own loop reads them.
  const auto choose = [&](int fromEnd, std::string_view step) {
    PostMessageW(w, callback, MAKEWPARAM(200, 200), MAKELPARAM(WM_CONTEXTMENU, iconId));
    HWND menu = nullptr;
    const bool opened = waitUntil([&] {
      for (HWND m : topLevelWindows(p.id(), L"", L"#32768")) {
        if (visible(m)) menu = m;
      }
      return menu != nullptr;
    });
    // Wine keeps a menu's items inside its process (MN_GETHMENU answers nothing to another
    // one): the lines are checked in the headless tests, the screenshots show them here.
    shot(step);
    for (int i = 0; i < fromEnd; ++i) pressKey(w, nullptr, VK_UP);
    pressKey(w, nullptr, VK_RETURN);
    return opened;
  };

  // "打开 FerroWind VPN", the line before the last, shows the window started hidden.
  ASSERT_TRUE(choose(2, "menu-to-open")) << "no menu";
  EXPECT_TRUE(waitUntil([&] { return visible(w); })) << "\"打开 FerroWind VPN\" did not show it";
  shot("opened-from-the-menu");

  // The left button's release restores it from the taskbar.
  PostMessageW(w, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  ASSERT_TRUE(waitUntil([&] { return IsIconic(w) != FALSE; }));
  PostMessageW(w, callback, 0, MAKELPARAM(WM_LBUTTONUP, iconId));
  EXPECT_TRUE(waitUntil([&] { return IsIconic(w) == FALSE && visible(w); }))
      << "the click did not restore the window";

  // "退出", the last line, ends the program as the close button does.
  ASSERT_TRUE(choose(1, "menu-to-exit")) << "no menu";
  ASSERT_EQ(p.waitExit(30s), std::optional<DWORD>(0)) << "\"退出\" did not end the program";
  EXPECT_TRUE(processesNamed(L"mihomo.exe").empty());
  EXPECT_TRUE(runtimeDirectories().empty());
  EXPECT_EQ(proxySetting(), before);
}

// The menu's information lines, read from outside. Wine keeps the items of a popup menu inside
// the process that built it: MN_GETHMENU gives another process no menu handle, so there the
// scenario stops with that gap named (the headless tray tests check the lines; the screenshot
// shows them).
TEST_F(EndToEnd, TheTrayMenuLinesReadTheConnection) {
  if (routeOrigin_.empty()) GTEST_SKIP() << "no route origin (run through scripts/e2e)";
  ASSERT_NO_FATAL_FAILURE(leadRouteChecksToOrigin());
  Process& p = startAtLogonWithTheWishToConnect();
  HWND w = mainWindow(p, false);
  ASSERT_NE(w, nullptr);
  const std::string green = "FerroWind VPN · 已连接 · 规则 · 连接能连通";
  const auto tips = trayTipsUntil(green);
  ASSERT_FALSE(tips.empty()) << "no tooltip";
  ASSERT_EQ(tips.back(), green) << joined(tips);

  const UINT callback = WM_APP + 2;
  const UINT iconId = 1;
  PostMessageW(w, callback, MAKEWPARAM(200, 200), MAKELPARAM(WM_CONTEXTMENU, iconId));
  HWND menuWindow = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (HWND m : topLevelWindows(p.id(), L"", L"#32768")) {
      if (visible(m)) menuWindow = m;
    }
    return menuWindow != nullptr;
  })) << "no menu";
  shot("menu-lines", GetDesktopWindow());
  HMENU menu = reinterpret_cast<HMENU>(SendMessageW(menuWindow, MN_GETHMENU, 0, 0));
  std::vector<std::string> items;
  const int count = menu != nullptr ? GetMenuItemCount(menu) : -1;
  for (int i = 0; i < count; ++i) {
    wchar_t item[256] = {};
    GetMenuStringW(menu, static_cast<UINT>(i), item, 256, MF_BYPOSITION);
    items.push_back(base::win::narrow(item));
  }
  pressKey(w, nullptr, VK_ESCAPE);
  if (count < 0) {
    GTEST_SKIP() << "Wine: MN_GETHMENU on the tray's popup menu (#32768) answers no menu to "
                    "another process, so its items cannot be read across processes";
  }
  EXPECT_EQ(items, (std::vector<std::string>{"已连接", "规则", "连接能连通", "",
                                             "打开 FerroWind VPN", "退出"}))
      << joined(items);
}

TEST_F(EndToEnd, ClosingWhileConnectedLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  ASSERT_FALSE(runtimeDirectories().empty());
  close(top_);
  ASSERT_EQ(processes_.back().waitExit(30s), std::optional<DWORD>(0));
  EXPECT_TRUE(processesNamed(L"mihomo.exe").empty());
  EXPECT_TRUE(runtimeDirectories().empty());
  EXPECT_EQ(proxySetting(), (ProxySetting{0, "192.0.2.1:3128"}));
}

TEST_F(EndToEnd, LegacyImportKeepsTheDialogOnAWrongPasswordAndSavesTheLink) {
  std::error_code ec;
  fs::create_directories(base::win::widen(dataDir_), ec);
  {
    auto vault = testsupport::makeLegacyVault(demoLink, "old-device");
    std::ofstream out(fs::path(base::win::widen(dataDir_)) / "subscription.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(vault.data()), std::streamsize(vault.size()));
  }
  Process& p = start();
  ASSERT_NE(mainWindow(p), nullptr);
  unlock();
  showPage(2);
  HWND migrate = control("migrate");
  ASSERT_TRUE(waitUntil([&] { return visible(migrate) && enabled(migrate); }));
  click(migrate);
  HWND dialog = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    auto found = topLevelWindows(p.id(), L"迁移旧版订阅");
    if (!found.empty() && visible(found[0])) dialog = found[0];
    return dialog != nullptr;
  }));
  HWND main = top_;
  top_ = dialog;
  shot("dialog");
  auto edits = childrenOfClass(dialog, L"Edit");
  ASSERT_EQ(edits.size(), 1u);
  HWND passwordField = edits[0];
  HWND accept = nullptr;
  for (HWND b : childrenOfClass(dialog, L"Button")) {
    if (text(b) == "迁移") accept = b;
  }
  ASSERT_NE(accept, nullptr);
  auto labelText = [&] {
    for (HWND s : childrenOfClass(dialog, L"Static")) {
      std::string t = text(s);
      if (t.find("密码") != std::string::npos) return t;
    }
    return std::string();
  };
  EXPECT_EQ(labelText(), "输入旧版客户端在这台设备上设置的密码。");

  type(passwordField, "not-the-old-one");
  click(accept);
  EXPECT_TRUE(
      waitUntil([&] { return labelText() == "旧设备密码有误，或旧订阅已无法导入。"; }, 30s));
  EXPECT_TRUE(visible(dialog));
  EXPECT_EQ(text(passwordField), "");
  shot("wrong-old-password");

  type(passwordField, "old-device");
  ASSERT_TRUE(pressKey(dialog, passwordField, VK_RETURN));
  EXPECT_TRUE(waitUntil([&] { return !IsWindow(dialog) || !visible(dialog); }, 30s));
  top_ = main;
  EXPECT_EQ(waitText("configNotice", "配置已保存。"), "配置已保存。");
  shot("imported");
  auto rows = tableCells(control("profiles"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "FerroWind");
  EXPECT_EQ(rows[0][1], "当前使用");
}

// The end-to-end seam exists only in the end-to-end build: the release program names neither of
// its variables.
TEST(ReleaseBuild, CarriesNoTestSeam) {
  const char* release = std::getenv("FW_E2E_RELEASE_EXE");
  if (release == nullptr) GTEST_SKIP() << "FW_E2E_RELEASE_EXE is not set (run through scripts/e2e)";
  auto contains = [](const fs::path& file, const std::string& ascii) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string wide;
    for (char c : ascii) {
      wide.push_back(c);
      wide.push_back('\0');
    }
    return bytes.find(ascii) != std::string::npos || bytes.find(wide) != std::string::npos;
  };
  const fs::path releaseExe = testsupport::localPath(release);
  const fs::path testExe = ownFolder() + L"\\install\\FerroWindVPN.exe";
  ASSERT_TRUE(fs::exists(releaseExe));
  ASSERT_TRUE(fs::exists(testExe));
  for (const char* name : {"FW_E2E_SERVICE_PORT", "FW_E2E_CA_FILE"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(contains(releaseExe, name));
    EXPECT_TRUE(contains(testExe, name));
  }
}

// ---- the dashboard -------------------------------------------------------------------------

// The demo subscription with 150 listed connections and fixed group-test delays, except for
// "日本 01", whose delay is measured for real against `silentPort`, which never answers.
json dashboardScript(int silentPort) {
  std::string body = subscription;
  body +=
      "x-double-connections: 150\n"
      "x-double-delays: {\"香港 01\": 87, DIRECT: fail}\n"
      "x-double-remap: {'www.gstatic.com:443': " +
      std::to_string(silentPort) + "}\n";
  json s = script();
  s["links"]["demo"]["subscription"]["body"] = body;
  return s;
}

// A tunnel through the core's mixed port to 127.0.0.1:port, held open; -1 when refused.
SOCKET openTunnel(int mixedPort, int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(mixedPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string ask = "CONNECT 127.0.0.1:" + std::to_string(port) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  char reply[256] = {};
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      send(s, ask.data(), static_cast<int>(ask.size()), 0) != static_cast<int>(ask.size()) ||
      recv(s, reply, sizeof reply - 1, 0) <= 0 ||
      std::string(reply).find(" 200") == std::string::npos) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// Whether the other side has closed the socket (a read gives the end of the stream).
bool tunnelClosed(SOCKET s) {
  DWORD bound = 200;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound), sizeof bound);
  char byte = 0;
  return recv(s, &byte, 1, 0) == 0;
}

// A loopback listener that takes connections (the system's backlog) and never answers.
struct SilentPort {
  SilentPort() {
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof at;
    if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(s, 16) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
      port = ntohs(at.sin_port);
    }
  }
  ~SilentPort() { closesocket(s); }
  SOCKET s = INVALID_SOCKET;
  int port = 0;
};

int rowOf(const std::vector<std::vector<std::string>>& rows, std::size_t column,
          std::string_view value) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() > column && rows[i][column] == value) return static_cast<int>(i);
  }
  return -1;
}

TEST_F(EndToEnd, TheDashboardFollowsTheCoreAndChangesLinesAndRouting) {
  WSADATA wsa{};
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SilentPort silent;
  ASSERT_GT(silent.port, 0);
  ASSERT_EQ(control_->call("PUT", "/script", dashboardScript(silent.port).dump()).first, 204);
  Origin origin;
  ASSERT_NO_FATAL_FAILURE(startConnected());
  const ProxySetting proxy = proxySetting();
  ASSERT_TRUE(proxy.server.starts_with("127.0.0.1:")) << proxy.server;
  const int mixedPort = std::atoi(proxy.server.c_str() + 10);

  // The figures: the system proxy routes, the configuration's counts, traffic moving.
  showPage(0);
  EXPECT_EQ(waitText("state", "运行中"), "运行中");
  EXPECT_EQ(waitText("profileSummary", "配置  1 个策略组 · 2 条线路 · 1 条规则"),
            "配置  1 个策略组 · 2 条线路 · 1 条规则");
  EXPECT_TRUE(waitUntil([&] { return text(control("elapsed")) != "运行时长 —"; }));
  const std::string before = text(control("downloadTotal"));
  httplib::Client client("127.0.0.1", origin.port());
  client.set_proxy("127.0.0.1", mixedPort);
  client.set_connection_timeout(10);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Get("/hello"));
  EXPECT_TRUE(waitUntil([&] { return text(control("downloadTotal")) != before; }))
      << text(control("downloadTotal"));
  EXPECT_TRUE(text(control("downloadRate")).ends_with("/s"));
  shot("dashboard-figures");

  // The live table fills (the newest 120 of 150 listed), and a real connection is closed from
  // it: the core ends the tunnel and the row goes.
  SOCKET tunnel = openTunnel(mixedPort, origin.port());
  ASSERT_NE(tunnel, INVALID_SOCKET);
  showPage(3);
  HWND live = control("liveConnections");
  const std::string target = "127.0.0.1:" + std::to_string(origin.port());
  int row = -1;
  EXPECT_TRUE(waitUntil([&] {
    auto rows = tableCells(live);
    row = rowOf(rows, 2, target);
    return rows.size() == 120 && row >= 0;
  })) << tableCells(live).size();
  shot("connections-full");
  ASSERT_GE(row, 0);
  ASSERT_TRUE(selectRow(live, row));
  HWND closeButton = control("closeConnection");
  EXPECT_TRUE(waitUntil([&] { return enabled(closeButton); }, 5s));
  click(closeButton);
  EXPECT_TRUE(waitUntil([&] { return tunnelClosed(tunnel); }));
  EXPECT_TRUE(waitUntil([&] { return rowOf(tableCells(live), 2, target) < 0; }));
  closesocket(tunnel);
  shot("connection-closed");

  // A group tested and a line switched on the lines page.
  showPage(1);
  HWND node = control("node");
  EXPECT_EQ(waitText("groupSummary", "1 个策略组"), "1 个策略组");
  click(control("testLine"));
  // The core holds its answer while one member's test hangs: the window still answers.
  HWND notice = control("proxyNotice");
  EXPECT_EQ(waitText("proxyNotice", "正在测试所选策略组…"), "正在测试所选策略组…");
  showPage(3);
  showPage(1);
  EXPECT_EQ(text(notice), "正在测试所选策略组…");
  EXPECT_FALSE(enabled(control("testLine")));
  shot("group-test-running");
  EXPECT_EQ(waitText("proxyNotice", "测试完成，线路延迟已更新。"), "测试完成，线路延迟已更新。");
  EXPECT_TRUE(waitUntil([&] { return text(node) == "香港 01  ·  87 ms"; })) << text(node);
  shot("group-tested");
  selectItem(node, 1);
  click(control("use"));
  auto seen = statusUntil("VPN 已连接 · 线路已切换");
  EXPECT_EQ(seen.back(), "VPN 已连接 · 线路已切换") << joined(seen);
  EXPECT_TRUE(waitUntil([&] {
    auto rows = tableCells(control("groupsTable"));
    return !rows.empty() && rows[0].size() > 1 && rows[0][1] == "日本 01";
  }));
  shot("line-switched");

  // The mode and the system proxy switched while connected: the prefix's Internet Settings
  // follow.
  showPage(0);
  click(control("mode1"));
  EXPECT_EQ(statusUntil("出站设置已应用。").back(), "出站设置已应用。");
  EXPECT_EQ(proxySetting().enable, 1u);
  click(control("proxyCheck"));
  EXPECT_TRUE(waitUntil([] { return proxySetting().enable == 0; }));
  EXPECT_EQ(waitText("status", "出站设置已应用。"), "出站设置已应用。");
  EXPECT_EQ(waitText("proxyCheck", "系统代理 · 已关闭"), "系统代理 · 已关闭");
  EXPECT_EQ(waitText("state", "系统流量未接管"), "系统流量未接管");
  shot("routing-switched");

  showPage(4);
  shot("logs");
  WSACleanup();
}

TEST_F(EndToEnd, TunSwitchedOffInTheWindowBeforeConnecting) {
  // No startup options: TUN is on until the user switches it off.
  storeActiveLink();
  Process& p = start();
  ASSERT_NE(mainWindow(p), nullptr);
  unlock();
  EXPECT_EQ(waitText("pageTitle", "仪表盘"), "仪表盘");
  HWND tun = control("tunCheck");
  EXPECT_TRUE(checked(tun));
  click(tun);
  EXPECT_EQ(waitText("status", "出站设置已保存，连接时生效。"), "出站设置已保存，连接时生效。");
  EXPECT_FALSE(checked(tun));
  shot("tun-off");
  auto stored = state::loadStartup(ports_, dataDir_);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(stored->tunDisabled);
  auto seen = connect();
  ASSERT_EQ(seen.back(), "VPN 已连接") << joined(seen);
  EXPECT_EQ(proxySetting().enable, 1u);
  EXPECT_EQ(waitText("state", "运行中"), "运行中");
}

// For bench/dashboard-idle-under-wine, which measures the program's CPU time from outside: stays
// connected on the shown dashboard without traffic for FW_E2E_IDLE_SECONDS, between two marker
// lines on standard output. Skipped without that variable.
TEST_F(EndToEnd, IdleOnTheDashboard) {
  const char* seconds = std::getenv("FW_E2E_IDLE_SECONDS");
  if (seconds == nullptr) GTEST_SKIP() << "FW_E2E_IDLE_SECONDS is not set";
  ASSERT_NO_FATAL_FAILURE(startConnected());
  showPage(0);
  EXPECT_EQ(waitText("state", "运行中"), "运行中");
  // The first probe and the first readings are done.
  Sleep(5000);
  std::printf("IDLE-START %lu\n", static_cast<unsigned long>(processes_.back().id()));
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(std::atoi(seconds)) * 1000);
  std::printf("IDLE-END\n");
  std::fflush(stdout);
  EXPECT_EQ(text(control("status")), "VPN 已连接");
}

}  // namespace
}  // namespace e2e
