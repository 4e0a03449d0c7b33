// The dark theme: dark title bar, owner painting through a window subclass for buttons, switches,
// drop-down lists and table headers, rounded regions for cards, dark edit fields and list views.
//
// Everything here runs on the window thread; the maps are not locked.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "ui/win32/win.h"

namespace ui {
class Widget;
class TableView;
}  // namespace ui

namespace ui::win32 {

// Palette and state colours as COLORREF values.
namespace colours {
inline constexpr COLORREF text = RGB(0xEA, 0xF0, 0xFC);
inline constexpr COLORREF muted = RGB(0x9B, 0xAC, 0xC1);
inline constexpr COLORREF accent = RGB(0x6B, 0xA9, 0xFF);
inline constexpr COLORREF sidebar = RGB(0x12, 0x1A, 0x27);
inline constexpr COLORREF background = RGB(0x0F, 0x14, 0x1E);
inline constexpr COLORREF surface = RGB(0x18, 0x21, 0x2F);
inline constexpr COLORREF control = RGB(0x1F, 0x2C, 0x3F);
inline constexpr COLORREF outline = RGB(0x31, 0x41, 0x59);
inline constexpr COLORREF selectedFill = RGB(0x23, 0x3A, 0x59);  // selected button, current row
inline constexpr COLORREF primaryFill = RGB(0x31, 0x69, 0xD9);   // primary button, switch on
inline constexpr COLORREF primaryHover = RGB(0x3E, 0x77, 0xEB);
inline constexpr COLORREF hoverFill = RGB(0x2B, 0x3B, 0x52);
inline constexpr COLORREF pressedFill = RGB(0x27, 0x41, 0x68);
inline constexpr COLORREF disabledFill = RGB(0x23, 0x2D, 0x3E);
inline constexpr COLORREF disabledText = RGB(0x96, 0xA5, 0xBA);
inline constexpr COLORREF oddRow = RGB(0x1B, 0x25, 0x35);
}  // namespace colours

// One subclassed window.
struct ThemeControl {
  // Draws the whole control; empty: the control draws itself.
  std::function<void(HDC dc, const RECT& client, bool hovered)> paint;
  // Runs after the window has moved or changed size.
  std::function<void()> resize;
  bool interactive = false;  // tracks the mouse and repaints on state changes
  bool hover = false;
  HBRUSH listBrush = nullptr;  // owned: the list part's background of a drop-down list
  bool listView = false;       // the list-view child of a table
};

// Dark title bar, then the container theme on the window.
void applyUITheme(ui::Widget& window);
// Themes every widget below the container.
void applyUIContainerTheme(ui::Widget& container);

// Stores the button's selected flag and repaints it without erasing.
void uiSetButtonSelected(HWND button, bool selected);
bool uiButtonSelected(HWND button);
// The backend's peers call these when their native window goes away.
void uiForgetWindow(HWND window);
void uiForgetTable(ui::TableView& table);

void uiThemeButton(ui::Widget& button);
void uiThemeSwitch(ui::Widget& checkBox);
void uiThemeInput(ui::Widget& lineEdit);
void uiThemeCombo(ui::Widget& comboBox);
void uiThemeCard(ui::Widget& card);
void uiThemeTable(ui::Widget& table);

// Attaches the subclass; false (and the list brush deleted) when it cannot be attached.
bool uiInstallSubclass(HWND window, ThemeControl control);
LRESULT CALLBACK uiThemeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                             UINT_PTR subclassId, DWORD_PTR refData);
// Paints the control off screen and copies the result to `dc`.
void uiPaintThemedWindow(HWND window, HDC dc, ThemeControl& control);

// Fills a rectangle (corner 0) or a rounded rectangle.
void uiShape(HDC dc, int left, int top, int right, int bottom, COLORREF colour, int corner);
// One line of text in the window's font, vertically centred, no prefix, end ellipsis.
void uiDrawNativeText(HDC dc, HWND window, int left, int top, int right, int bottom,
                      std::wstring_view text, COLORREF colour, UINT format);
// The colour behind a widget: the first parent with a solid background, else the window colour.
COLORREF uiHostBackground(const ui::Widget& widget);

// The three comctl32 functions the subclass needs; any may be missing.
struct SubclassApi {
  decltype(&SetWindowSubclass) set = nullptr;
  decltype(&DefSubclassProc) def = nullptr;
  decltype(&RemoveWindowSubclass) remove = nullptr;
};
// The functions comctl32.dll exports, looked up once.
SubclassApi comctlSubclassApi();

// Test seams: replace the subclass functions (nullptr restores comctl32's), and look at the maps.
void setSubclassApiForTesting(const SubclassApi* api);
// Replaces DwmSetWindowAttribute (nullptr restores dwmapi.dll's).
using DwmSetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
void setDwmSetWindowAttributeForTesting(DwmSetWindowAttributeFn fn);
const ThemeControl* themedControl(HWND window);
std::size_t themedWindowCount();
// Brushes the theme holds right now (list brushes); none may remain after the windows are gone.
std::size_t liveThemeBrushes();

}  // namespace ui::win32
