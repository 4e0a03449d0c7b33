// The tray on the win32 backend under Wine: the notify icon registered with the shell, its
// badged image, the left click and "退出" through the window's messages. Built a second time
// without the icon group (FW_NO_ICON_RESOURCE): then the application runs without a tray.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <vector>

#include "app/app_ui.h"
#include "app/palette.h"
#include "app/tray.h"
#include "base/win/scoped.h"
#include "support/icon_pixels.h"
#include "support/wait.h"
#include "ui/win32/backend.h"
#include "ui/win32/icons.h"
#include "ui/win32/native.h"
#include "ui/win32/notify_icon.h"
#include "ui/win32/peer.h"
#include "ui/win32/win.h"

namespace apptest {
namespace {

using ui::win32::handleOf;

class TrayWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (Xvfb)";
    app.backend = &win;
    app.ports.clock = &clock;
    app.connection.routing.store(
        std::make_shared<engine::RoutingOptions>(engine::RoutingOptions{"rule", true, false}));
    ASSERT_FALSE(app.create());
    app.attachClosingHandler();
    app.installTray();
    // The icon is added to the notification area once the window is idle (a timer message).
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          win.pumpMessages();
          return app.tray == nullptr || app.tray->icon->visible();
        },
        std::chrono::seconds(2), std::chrono::milliseconds(5)));
  }
  void TearDown() override { app.disposeTray(); }

  base::ManualClock clock;
  ui::win32::Win32Backend win;
  app::appUI app;
};

#ifndef FW_NO_ICON_RESOURCE

std::uint32_t dotPixel(const ui::NotifyIcon& icon) {
  HICON shown = ui::win32::notifyIconImage(icon);
  if (shown == nullptr) return 0;
  const testsupport::IconPixels p = testsupport::readIconPixels(shown);
  if (p.size == 0) return 0;
  const ui::BadgeGeometry g = ui::badgeGeometry({0, 0, p.size, p.size});
  return p.at(g.dot.x + g.dot.width / 2, g.dot.y + g.dot.height / 2);
}

TEST_F(TrayWindow, TheIconIsRegisteredWithItsBadgeAndOpensAndClosesTheWindow) {
  ASSERT_NE(app.tray, nullptr);
  ui::NotifyIcon& icon = *app.tray->icon;
  auto* peer = dynamic_cast<ui::win32::NotifyIconPeer*>(icon.peer());
  ASSERT_NE(peer, nullptr);
  HWND window = handleOf(*app.window);
  // The shell knows the icon: changing its tooltip succeeds only for a registered one.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = peer->id();
  data.uFlags = NIF_TIP | NIF_SHOWTIP;
  wcscpy(data.szTip, L"FerroWind VPN");
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));

  // Grey without a core, on the application icon, which is also the window's.
  EXPECT_EQ(dotPixel(icon), 0xFF9BACC1u);
  EXPECT_EQ(icon.toolTip(), "FerroWind VPN · 未连接 · 规则 · 连通性未检测");
  EXPECT_NE(SendMessageW(window, WM_GETICON, ICON_SMALL, 0), 0);

  // The window starts hidden; the left button's release shows it.
  EXPECT_FALSE(IsWindowVisible(window));
  SendMessageW(window, ui::win32::notifyMessage, 0, MAKELPARAM(WM_LBUTTONUP, peer->id()));
  EXPECT_TRUE(IsWindowVisible(window));

  // "退出" posts the close request; the loop closes the window as its close button does.
  icon.userTrigger(app::trayMenuExit);
  EXPECT_TRUE(IsWindow(window));
  win.pumpMessages();
  EXPECT_FALSE(IsWindow(window));
  EXPECT_TRUE(app.dashboard.viewContext.ctx.done());
  EXPECT_TRUE(app.window->dispatcher().closed());
}

#else

TEST_F(TrayWindow, WithoutTheIconResourceTheApplicationRunsWithoutATray) {
  EXPECT_FALSE(ui::win32::loadResourceIcon(app::trayIconResource, 16));
  EXPECT_EQ(app.tray, nullptr);
  app.refreshTray(true);
  // The window works as before: it shows, and it closes.
  app.window->setVisible(true);
  HWND window = handleOf(*app.window);
  EXPECT_TRUE(IsWindowVisible(window));
  PostMessageW(window, WM_CLOSE, 0, 0);
  win.pumpMessages();
  EXPECT_FALSE(IsWindow(window));
}

#endif

}  // namespace
}  // namespace apptest
