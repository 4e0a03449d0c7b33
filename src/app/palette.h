// The window's palette: the eleven colours the views, the tray badges and the theme use, and the
// state colours of the theme's painters, handed once to the toolkit's backend (uiPalette).
#pragma once

#include "ui/toolkit/palette.h"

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

inline constexpr ui::Palette uiPalette{
    .text = uiText,
    .muted = uiMuted,
    .accent = uiAccent,
    .sidebar = uiSidebar,
    .background = uiBackground,
    .surface = uiSurface,
    .control = uiControl,
    .outline = uiOutline,
    .heading = uiHeading,
    .good = uiGood,
    .warn = uiWarn,
    .selectedFill = ui::Color::hex(0x233A59),
    .primaryFill = ui::Color::hex(0x3169D9),
    .primaryHover = ui::Color::hex(0x3E77EB),
    .hoverFill = ui::Color::hex(0x2B3B52),
    .pressedFill = ui::Color::hex(0x274168),
    .disabledFill = ui::Color::hex(0x232D3E),
    .disabledText = ui::Color::hex(0x96A5BA),
    .oddRow = ui::Color::hex(0x1B2535),
    .badgeRing = ui::Color::hex(0x0C1725),
};

}  // namespace app
