// The window's palette: eleven colours used by the views, the tray badges and the theme.
#pragma once

#include "ui/toolkit/widgets.h"

namespace app {

inline constexpr ui::Color uiText = ui::Color::hex(0xEAF0FC);
inline constexpr ui::Color uiMuted = ui::Color::hex(0x9BACC1);
inline constexpr ui::Color uiAccent = ui::Color::hex(0x6BA9FF);
inline constexpr ui::Color uiSidebar = ui::Color::hex(0x121A27);
inline constexpr ui::Color uiBackground = ui::Color::hex(0x0F141E);
inline constexpr ui::Color uiSurface = ui::Color::hex(0x18212F);
inline constexpr ui::Color uiControl = ui::Color::hex(0x1F2C3F);
inline constexpr ui::Color uiOutline = ui::Color::hex(0x314159);
inline constexpr ui::Color uiHeading = uiText;
inline constexpr ui::Color uiGood = ui::Color::hex(0x75DAB1);
inline constexpr ui::Color uiWarn = ui::Color::hex(0xFFBF85);

}  // namespace app
