// The toolkit's win32 backend: native controls (comctl32 v6) mirroring the widget state, native
// events turned into the widgets' user calls, per-monitor DPI scaling of the 96-DPI geometry,
// the dark theme, notify icons, message boxes and modal dialogs. It knows nothing of the
// application.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "ui/toolkit/backend.h"
#include "ui/win32/win.h"

namespace ui::win32 {

class FontCache;
class WindowPeer;
class NotifyIconPeer;

class Win32Backend final : public ui::Backend {
 public:
  // Registers the window classes and loads the common controls. `instance` is the module whose
  // resources hold the icons; null: the executable.
  explicit Win32Backend(HINSTANCE instance = nullptr);
  ~Win32Backend() override;
  Win32Backend(const Win32Backend&) = delete;
  Win32Backend& operator=(const Win32Backend&) = delete;

  base::Result<std::unique_ptr<ui::Peer>> createPeer(ui::Widget& widget) override;
  base::Result<std::unique_ptr<ui::Peer>> createNotifyIcon(ui::NotifyIcon& icon) override;
  bool iconAvailable(int resource) override;
  ui::Size textExtent(const ui::Font& font, std::string_view text) override;
  void applyTheme(ui::MainWindow& window, const ui::Palette& palette) override;
  // Hidden views get their controls when first shown: a window with views it does not show
  // yet (the home view behind the lock) starts as fast as one without them.
  bool defersHiddenContents() const override { return true; }
  void contentsCreated(ui::Composite& composite) override;
  void whenIdle(ui::MainWindow& window, std::function<void()> fn) override;
  // Controls move without repainting during a layout; the window is repainted once after it.
  void layoutStarting(ui::TopLevel& window) override;
  void layoutDone(ui::TopLevel& window) override;
  // True during a layout: a control that moves leaves its repainting to the end (movedInLayout).
  bool layingOut() const noexcept { return layoutDepth_ > 0; }
  void movedInLayout() noexcept { movedInLayout_ = true; }
  base::Error run(ui::MainWindow& window) override;
  void runModal(ui::Dialog& dialog) override;
  ui::MessageAnswer messageBox(const ui::MessageBoxRequest& request) override;

  // Handles one message of a loop: key-downs for line edits, dialog navigation, dispatch.
  void dispatch(MSG& msg);
  // Runs what is queued in this thread's message queue without waiting (tests).
  void pumpMessages();

  HINSTANCE instance() const noexcept { return instance_; }
  // The palette of the last applyTheme; the theme and the badges paint from it.
  const ui::Palette& palette() const noexcept { return palette_; }
  FontCache& fonts() noexcept { return *fonts_; }

  // The peer of a native window made by this backend; null for others.
  WindowPeer* peerOf(HWND window) const;
  void registerWindow(HWND window, WindowPeer* peer);
  void unregisterWindow(HWND window);
  NotifyIconPeer* notifyIconPeer(UINT id) const;
  void registerNotifyIcon(UINT id, NotifyIconPeer* peer);
  void unregisterNotifyIcon(UINT id);
  void notifyIconsRecreate();
  // The tooltip control of a top-level window, made on first use; null when it cannot be made.
  HWND toolTipWindow(HWND topLevel);
  void forgetToolTipWindow(HWND topLevel);
  UINT taskbarCreatedMessage() const noexcept { return taskbarCreated_; }

 private:
  HINSTANCE instance_;
  ui::Palette palette_;
  std::unique_ptr<FontCache> fonts_;
  std::unordered_map<HWND, WindowPeer*> windows_;
  std::map<UINT, NotifyIconPeer*> icons_;
  std::unordered_map<HWND, HWND> toolTips_;
  // Text extents already measured, by font, DPI and text: every layout measures every label
  // again, and each measurement selects a font (slow, under Wine much more so).
  std::map<std::tuple<std::string, int, bool, UINT, std::string>, ui::Size> extents_;
  int layoutDepth_ = 0;
  bool movedInLayout_ = false;
  UINT nextIconId_ = 1;
  UINT taskbarCreated_ = 0;
};

}  // namespace ui::win32
