// Opens the application window on the win32 backend in one view for a screenshot:
//
//   ui_screens VIEW READY DONE
//
// VIEW is "locked" or "home:N" (N = 0..4, the five home pages). Once the window is shown and
// painted, the program writes "x y width height" of the window (screen pixels) to the file
// READY, then waits until the file DONE exists (at most 60 s) and closes the window. The
// screenshot script (scripts/screenshots) takes the picture in between. Some rows are filled
// in so the tables show their colours; nothing else of the application runs.
#include <cstdio>
#include <string>
#include <vector>

#include "app/app_ui.h"
#include "app/ui_layout.h"
#include "base/win/wide.h"
#include "ui/win32/backend.h"
#include "ui/win32/native.h"
#include "ui/win32/win.h"

namespace {

struct Run {
  std::wstring ready;
  std::wstring done;
  HWND window = nullptr;
  int ticks = 0;
  bool announced = false;
};
Run run;

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
  ++run.ticks;
  if (!run.announced && run.ticks >= 5) {
    RedrawWindow(run.window, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    GdiFlush();
    RECT r{};
    GetWindowRect(run.window, &r);
    const std::string text = std::to_string(r.left) + " " + std::to_string(r.top) + " " +
                             std::to_string(r.right - r.left) + " " +
                             std::to_string(r.bottom - r.top) + "\n";
    HANDLE f = CreateFileW(run.ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
      CloseHandle(f);
    }
    run.announced = true;
  }
  if ((run.announced && exists(run.done)) || run.ticks > 600) {
    PostMessageW(run.window, WM_CLOSE, 0, 0);
  }
}

void fillDemoRows(app::appUI& a) {
  auto& d = a.dashboard;
  d.dashboardGroups.replace({{"自动选择", "香港 01", "38 ms"},
                             {"流媒体", "日本 02", "71 ms"},
                             {"海外", "美国 03", "166 ms"}});
  d.proxyGroups.replace({{"自动选择", "香港 01", "38 ms"},
                         {"流媒体", "日本 02", "71 ms"},
                         {"海外", "美国 03", "166 ms"},
                         {"全球直连", "DIRECT", "—"}});
  d.configRows.replace(
      {{"家庭", "当前", "2024-05-01 09:30"}, {"办公", "已保存", "2024-04-28 18:02"}});
  d.liveRows.replace(
      {{"09:31:02", "chrome.exe", "www.example.com:443", "香港 01", "12.4 KB", "3.1 KB"},
       {"09:31:05", "git.exe", "github.com:443", "日本 02", "88.0 KB", "9.6 KB"}});
  d.logRows.replace({{"09:30:58", "状态", "VPN 已连接"},
                     {"09:31:00", "线路", "切换到 香港 01"},
                     {"09:31:04", "核心", "规则模式已生效"}});
  // The line settings show while connected with groups.
  if (a.routePanel != nullptr && a.group != nullptr && a.node != nullptr) {
    a.routePanel->setVisible(true);
    a.group->setItems({"自动选择", "流媒体", "海外"});
    a.group->setCurrentIndex(0);
    a.node->setItems({"香港 01", "日本 02", "美国 03"});
    a.node->setCurrentIndex(0);
  }
  if (d.groupsTable != nullptr) d.groupsTable->setCurrentIndex(0);
  if (d.profiles != nullptr) d.profiles->setCurrentIndex(0);
  if (d.liveConnections != nullptr) d.liveConnections->setCurrentIndex(1);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 4) {
    std::fprintf(stderr, "usage: ui_screens locked|home:N READY DONE\n");
    return 2;
  }
  const std::string view = base::win::narrow(argv[1]);
  run.ready = argv[2];
  run.done = argv[3];
  int page = -1;
  if (view.rfind("home:", 0) == 0) {
    page = std::stoi(view.substr(5));
    if (page < 0 || page > 4) page = -1;
    if (page < 0) {
      std::fprintf(stderr, "no such page: %s\n", view.c_str());
      return 2;
    }
  } else if (view != "locked") {
    std::fprintf(stderr, "no such view: %s\n", view.c_str());
    return 2;
  }

  ui::win32::Win32Backend backend;
  app::appUI a;
  a.backend = &backend;
  if (base::Error err = a.create()) {
    std::fprintf(stderr, "create: %s\n", err.text().c_str());
    return 1;
  }
  a.window->setIcon({2, std::nullopt});
  if (page >= 0) {
    a.lockedPanel->setVisible(false);
    a.homePanel->setVisible(true);
    a.window->setMinSize(app::uiHomeMinSize);
    a.window->setSize(app::uiHomeSize);
    fillDemoRows(a);
    if (base::Error err = a.dashboard.tabs.SetCurrentIndex(page)) {
      std::fprintf(stderr, "page: %s\n", err.text().c_str());
      return 1;
    }
  }
  run.window = ui::win32::handleOf(*a.window);
  SetWindowPos(run.window, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  a.window->setVisible(true);
  SetTimer(nullptr, 0, 100, &tick);
  if (base::Error err = a.window->run()) {
    std::fprintf(stderr, "run: %s\n", err.text().c_str());
    return 1;
  }
  return run.announced ? 0 : 1;
}
