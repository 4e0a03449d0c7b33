// The native side of widgets made by the win32 backend, for the theme and for tests.
#pragma once

#include "ui/win32/win.h"

namespace ui {
class Widget;
class TableView;
class NotifyIcon;
}  // namespace ui

namespace ui::win32 {

// The widget's native window; null when the widget has no win32 peer (or it is gone).
HWND handleOf(const ui::Widget& widget) noexcept;
// The list-view child of a table view's window.
HWND listViewOf(const ui::TableView& table) noexcept;
// The icon the notify icon shows right now (owned by its peer); null when none.
HICON notifyIconImage(const ui::NotifyIcon& icon) noexcept;

}  // namespace ui::win32
