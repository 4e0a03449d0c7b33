#include "ui/win32/notify_icon.h"

#include <windowsx.h>

#include <algorithm>
#include <cwchar>

#include "base/win/wide.h"
#include "ui/win32/dpi.h"
#include "ui/win32/native.h"
#include "ui/win32/peer.h"

namespace ui::win32 {

namespace {

NOTIFYICONDATAW baseData(HWND window, UINT id) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = id;
  return data;
}

}  // namespace

NotifyIconPeer::NotifyIconPeer(Win32Backend& backend, ui::NotifyIcon& icon, HWND window, UINT id)
    : backend_(backend), icon_(icon), window_(window), id_(id) {
  backend_.registerNotifyIcon(id_, this);
  refreshImage();
  if (icon_.visible()) add();
}

NotifyIconPeer::~NotifyIconPeer() {
  if (added_) {
    NOTIFYICONDATAW data = baseData(window_, id_);
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
  backend_.unregisterNotifyIcon(id_);
}

bool NotifyIconPeer::add() {
  NOTIFYICONDATAW data = baseData(window_, id_);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = notifyMessage;
  data.hIcon = image_.get();
  const std::wstring tip = base::win::widen(icon_.toolTip());
  wcsncpy(data.szTip, tip.c_str(), std::size(data.szTip) - 1);
  added_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  if (added_) {
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
  }
  return added_;
}

void NotifyIconPeer::modify(UINT flags) {
  if (!added_) return;
  NOTIFYICONDATAW data = baseData(window_, id_);
  data.uFlags = flags;
  data.hIcon = image_.get();
  const std::wstring tip = base::win::widen(icon_.toolTip());
  wcsncpy(data.szTip, tip.c_str(), std::size(data.szTip) - 1);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void NotifyIconPeer::refreshImage() {
  // The notification area asks for the small icon size of the window's DPI.
  const int size = GetSystemMetricsForDpi(SM_CXSMICON, dpiOf(window_));
  if (auto icon = iconFor(icon_.image(), size > 0 ? size : 16, backend_.palette())) {
    image_ = std::move(*icon);
  } else {
    image_.reset();
  }
}

void NotifyIconPeer::recreate() {
  added_ = false;
  if (icon_.visible()) add();
}

void NotifyIconPeer::update(ui::Property property) {
  switch (property) {
    case ui::Property::icon: {
      Icon old = std::move(image_);  // kept until the shell has the new one
      refreshImage();
      modify(NIF_ICON);
      break;
    }
    case ui::Property::toolTip:
      modify(NIF_TIP | NIF_SHOWTIP);
      break;
    case ui::Property::visible:
      if (icon_.visible() && !added_) {
        add();
      } else if (!icon_.visible() && added_) {
        NOTIFYICONDATAW data = baseData(window_, id_);
        Shell_NotifyIconW(NIM_DELETE, &data);
        added_ = false;
      }
      break;
    default:
      break;
  }
}

void NotifyIconPeer::callback(WPARAM wParam, LPARAM lParam) {
  switch (LOWORD(lParam)) {
    case WM_LBUTTONUP:
    case NIN_SELECT:
    case NIN_KEYSELECT:
      icon_.userClick();
      break;
    case WM_CONTEXTMENU:
    case WM_RBUTTONUP:
      showMenu(GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam));
      break;
    default:
      break;
  }
}

void NotifyIconPeer::showMenu(int x, int y) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  const auto& actions = icon_.actions();
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (actions[i].separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    const UINT flags = MF_STRING | (actions[i].enabled ? 0 : MF_GRAYED);
    AppendMenuW(menu, flags, i + 1, base::win::widen(actions[i].text).c_str());
  }
  // A menu of a notify icon closes on a click elsewhere only while its window is in front, and
  // the posted message lets the next click work (documented for TrackPopupMenu).
  SetForegroundWindow(window_);
  const int chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, x, y, 0,
                                    window_, nullptr);
  PostMessageW(window_, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen > 0) icon_.userTrigger(static_cast<std::size_t>(chosen - 1));
}

HICON notifyIconImage(const ui::NotifyIcon& icon) noexcept {
  auto* p = dynamic_cast<NotifyIconPeer*>(icon.peer());
  return p != nullptr ? p->image() : nullptr;
}

}  // namespace ui::win32
