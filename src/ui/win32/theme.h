// The dark theme: dark title bar, owner painting through the peers' window subclass for buttons,
// switches, drop-down lists and table headers, rounded regions for cards, dark edit fields and
// list views, in the colours of the palette the application handed to the backend.
//
// The theme's state of a window lives in the window's peer (ThemeState); everything here runs
// on the window thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/win/scoped.h"
#include "ui/toolkit/palette.h"
#include "ui/toolkit/table_model.h"
#include "ui/win32/win.h"

namespace ui {
class Widget;
class TableView;
}  // namespace ui

namespace ui::win32 {

class WindowPeer;

// The list part's background of a drop-down list, counted while it lives (liveThemeBrushes).
struct ListBrushTraits : base::win::GdiObjectTraits<HBRUSH> {
  static void close(HBRUSH brush) noexcept;
};
using ListBrush = base::win::Scoped<ListBrushTraits>;

// One themed window.
struct ThemeControl {
  // Draws the whole control; empty: the control draws itself.
  std::function<void(HDC dc, const RECT& client, bool hovered)> paint;
  // Runs after the window has moved or changed size.
  std::function<void()> resize;
  bool interactive = false;  // tracks the mouse and repaints on state changes
  bool hover = false;
  ListBrush listBrush;    // a drop-down list's
  bool listView = false;  // the list-view child of a table
};

// The themed windows of one peer: its own, and a table's list view and header.
class ThemeState {
 public:
  ThemeState() = default;
  ThemeState(const ThemeState&) = delete;
  ThemeState& operator=(const ThemeState&) = delete;
  ~ThemeState();

  // Null where `window` is not themed.
  ThemeControl* find(HWND window) noexcept;
  // Keeps `control` for `window`; a window themed again drops its old control.
  void keep(HWND window, ThemeControl control);
  // The window is going away.
  void drop(HWND window) noexcept;

 private:
  std::vector<std::pair<HWND, std::unique_ptr<ThemeControl>>> windows_;
};

// A table's cell styler: palette colours, stripes, and the current row painted by hand so the
// list view's own selection colours never show. Held by the table's peer.
class TableColors final : public ui::CellStyler {
 public:
  TableColors(ui::TableView& table, ui::CellStyler* old, const ui::Palette& palette)
      : table_(table), old_(old), palette_(palette) {}
  ui::CellStyler* old() const noexcept { return old_; }
  void StyleCell(ui::CellStyle& style) override;

 private:
  ui::TableView& table_;
  ui::CellStyler* old_;
  const ui::Palette& palette_;
};

// Dark title bar, then the container theme on the window.
void applyUITheme(ui::Widget& window);
// Themes every widget below the container.
void applyUIContainerTheme(ui::Widget& container);

// The selected mark of a push button's window.
bool uiButtonSelected(HWND button);

void uiThemeButton(ui::Widget& button);
void uiThemeSwitch(ui::Widget& checkBox);
void uiThemeInput(ui::Widget& lineEdit);
void uiThemeCombo(ui::Widget& comboBox);
void uiThemeCard(ui::Widget& card);
void uiThemeTable(ui::Widget& table);

// Attaches the peer's subclass to `window` (its own, or a window it made) and keeps `control`
// for it in the peer; false (and the list brush deleted) when it cannot be attached.
bool uiInstallSubclass(WindowPeer& peer, HWND window, ThemeControl control);
// The theme's part of the subclass procedure of a themed window; passes the message on to
// the peer (WindowPeer::passOn).
LRESULT uiThemeProc(WindowPeer& peer, HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                    ThemeControl& control);
// Paints the control off screen and copies the result to `dc`.
void uiPaintThemedWindow(HWND window, HDC dc, ThemeControl& control);

// Fills a rectangle (corner 0) or a rounded rectangle.
void uiShape(HDC dc, int left, int top, int right, int bottom, COLORREF colour, int corner);
// One line of text in the window's font, vertically centred, no prefix, end ellipsis.
void uiDrawNativeText(HDC dc, HWND window, int left, int top, int right, int bottom,
                      std::wstring_view text, COLORREF colour, UINT format);
// The colour behind a widget: the first parent with a solid background, else the palette's
// window colour.
COLORREF uiHostBackground(const ui::Widget& widget, const ui::Palette& palette);

// The comctl32 functions the subclass needs; any may be missing.
struct SubclassApi {
  decltype(&SetWindowSubclass) set = nullptr;
  decltype(&DefSubclassProc) def = nullptr;
  decltype(&RemoveWindowSubclass) remove = nullptr;
  decltype(&GetWindowSubclass) get = nullptr;
};
// The functions comctl32.dll exports, looked up once.
const SubclassApi& comctlSubclassApi();

// Test seams: replace the subclass functions theming attaches with (nullptr restores
// comctl32's), and look at the themed windows.
void setSubclassApiForTesting(const SubclassApi* api);
// Replaces DwmSetWindowAttribute (nullptr restores dwmapi.dll's).
using DwmSetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
void setDwmSetWindowAttributeForTesting(DwmSetWindowAttributeFn fn);
const ThemeControl* themedControl(HWND window);
std::size_t themedWindowCount();
// Brushes the theme holds right now (list brushes); none may remain after the windows are gone.
std::size_t liveThemeBrushes();

}  // namespace ui::win32
