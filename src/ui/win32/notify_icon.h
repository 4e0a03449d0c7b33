// The peer of a notify icon: one icon in the notification area, with its context menu.
// Internal to the backend.
#pragma once

#include "ui/toolkit/backend.h"
#include "ui/toolkit/notify_icon.h"
#include "ui/win32/backend.h"
#include "ui/win32/icons.h"
#include "ui/win32/win.h"

namespace ui::win32 {

class NotifyIconPeer final : public ui::Peer {
 public:
  NotifyIconPeer(Win32Backend& backend, ui::NotifyIcon& icon, HWND window, UINT id);
  ~NotifyIconPeer() override;
  void update(ui::Property property) override;
  // A callback message for this icon (NOTIFYICON_VERSION_4 layout).
  void callback(WPARAM wParam, LPARAM lParam);
  // Explorer restarted: add the icon again.
  void recreate();
  HICON image() const noexcept { return image_.get(); }
  UINT id() const noexcept { return id_; }

 private:
  bool add();
  void modify(UINT flags);
  void refreshImage();
  void showMenu(int x, int y);
  Win32Backend& backend_;
  ui::NotifyIcon& icon_;
  HWND window_;
  UINT id_;
  bool added_ = false;
  Icon image_;
};

}  // namespace ui::win32
