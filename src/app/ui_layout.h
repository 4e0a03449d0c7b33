// Building blocks of the window's description and the fixed values of its layout.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "app/app_ui.h"
#include "app/ui_pages.h"
#include "ui/toolkit/declarative.h"

namespace app {

inline constexpr std::string_view uiWindowTitle = "FerroWind VPN";
// Page names in navigation order; also the page titles.
inline constexpr std::array<std::string_view, 5> uiPageNames = {"仪表盘", "代理", "配置",
                                                                "实时连接", "日志"};
// The tabs of both activity tab sets.
inline constexpr std::array<std::string_view, 3> uiActivityNames = {"实时连接", "最近请求",
                                                                    "DNS 查询"};
// The probed services, in tile order.
inline constexpr std::array<std::string_view, 4> uiProbedServices = {"Google", "GitHub", "YouTube",
                                                                     "ChatGPT"};
// The outbound modes of the three mode buttons.
inline constexpr std::array<std::string_view, 3> uiModes = {"rule", "global", "direct"};

// The virtual key of Enter.
inline constexpr int uiEnterKey = 13;

inline const ui::Font uiWindowFont{"Microsoft YaHei UI", 10, false};
inline const ui::Font uiSectionFont{"Microsoft YaHei UI", 11, true};

inline constexpr ui::Size uiStandardButtonSize{80, 34};
inline constexpr ui::Size uiPrimaryButtonSize{98, 38};

// Window sizes: locked (the size at creation) and unlocked.
inline constexpr ui::Size uiLockedMinSize{510, 280};
inline constexpr ui::Size uiLockedSize{550, 315};
inline constexpr ui::Size uiHomeMinSize{900, 680};
inline constexpr ui::Size uiHomeSize{1120, 760};

// A composite named "card" on `uiSurface` with a vertical box (15,12,15,12, spacing 6, children
// at the top left), led by a title label when the title is not empty.
ui::Description uiCardBox(std::string_view title, std::vector<ui::Description> children);
// A card with a rate label in `valueColor`, the total and peak labels, bound to `metric`.
ui::Description uiTrafficCard(std::string_view title, trafficMetric& metric, ui::Color valueColor);

struct uiActivitySet {
  ui::Description tabBar;     // a row box of the three buttons
  ui::Description pageStack;  // a vertical box holding the three panels
};
// The activity tab set over `pages` with one table per tab.
uiActivitySet uiActivityPages(uiPages& pages, std::vector<ui::Description> tables);

}  // namespace app
