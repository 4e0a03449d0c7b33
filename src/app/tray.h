// The notification-area icon: its badge, tooltip and menu lines tell whether a core runs, the
// routing mode, and whether traffic really gets out through the core, which a route check
// measures at most once a minute per core and routing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/supervisor.h"
#include "base/clock.h"
#include "base/context.h"
#include "engine/engine.h"
#include "net/http.h"
#include "ui/toolkit/notify_icon.h"
#include "ui/toolkit/widgets.h"

namespace app {

using namespace std::chrono_literals;

// The application icon: icon group 2 of the executable.
inline constexpr int trayIconResource = 2;
// A result stands this long before the next check.
inline constexpr base::Duration trayCheckInterval = 60s;
// Both requests of one check together.
inline constexpr base::Duration trayCheckTimeout = 9s;
// The badge of the state "traffic does not get out".
inline constexpr ui::Color trayBlocked = ui::Color::hex(0xF76A76);

namespace trayText {
inline constexpr std::string_view disconnected = "未连接";
inline constexpr std::string_view connected = "已连接";
inline constexpr std::string_view direct = "直连";
inline constexpr std::string_view global = "全局";
inline constexpr std::string_view rule = "规则";
inline constexpr std::string_view unchecked = "连通性未检测";
inline constexpr std::string_view checking = "连通性检测中";
inline constexpr std::string_view reachable = "连接能连通";
inline constexpr std::string_view unreachable = "连接连不通";
inline constexpr std::string_view open = "打开 FerroWind VPN";
inline constexpr std::string_view exit = "退出";
inline constexpr std::string_view toolTipHead = "FerroWind VPN · ";
inline constexpr std::string_view separator = " · ";
}  // namespace trayText

// What the last route check found.
enum trayConnectivity : std::uint8_t { trayUnknown = 0, trayGetsOut = 1, trayBlockedOut = 2 };

// The route check in flight.
struct trayCheck {
  base::CancelFunc cancel;
};

// The three information lines and the display state (0 no core, 1 checking, 2 gets out,
// 3 does not get out).
struct trayLines {
  std::string state;
  std::string mode;
  std::string connectivity;
  std::size_t index = 0;
};
trayLines trayStateOf(bool coreRunning, std::string_view mode, std::uint8_t result);

// The tooltip for these lines.
std::string trayToolTip(const trayLines& lines);

// The menu's places: the three information lines, a separator, open, exit.
inline constexpr std::size_t trayMenuOpen = 4;
inline constexpr std::size_t trayMenuExit = 5;

// One per application, on the window thread only.
struct trayUI {
  std::unique_ptr<ui::NotifyIcon> icon;
  ui::IconImage baseIcon;
  // One per display state.
  std::array<ui::IconImage, 4> badges;
  // The core and the routing the shown state belongs to.
  std::shared_ptr<RunningCore> engine;
  engine::RoutingOptions routing;
  std::uint8_t result = trayUnknown;
  std::shared_ptr<trayCheck> pending;
  // When the last result was taken; the zero time after a reset.
  base::TimePoint checkedAt{};

  // Badge, tooltip and menu lines from the fields.
  void show();
  // Removes the icon and its menu.
  void dispose();
};

// Whether traffic gets out through the core: two GETs at once, one per route host, sent with
// the core's probe client. The first 204 answers true at once; two other outcomes (an error or
// another status) answer false. The request still running when it returns is cancelled.
bool probeTrayRoute(const base::Context& ctx, const std::shared_ptr<net::Client>& probe);

}  // namespace app
