#include "ui/win32/top_level.h"

#include <algorithm>

#include "ui/toolkit/layout.h"
#include "ui/win32/dpi.h"
#include "ui/win32/native.h"
#include "ui/win32/notify_icon.h"
#include "ui/win32/theme.h"

namespace ui::win32 {

namespace {

// The outer size for a 96-DPI size at `dpi`.
SIZE outerSize(ui::Size size, UINT dpi) {
  return SIZE{scaled(size.width, dpi), scaled(size.height, dpi)};
}

}  // namespace

// ---- main window ----------------------------------------------------------------------------

void TopLevelPeer::reportClientSize() {
  RECT r{};
  if (!GetClientRect(hwnd_, &r)) return;
  const UINT d = dpi();
  top_.userResize({logical(r.right - r.left, d), logical(r.bottom - r.top, d)});
}

MainWindowPeer::MainWindowPeer(Win32Backend& backend, ui::MainWindow& window)
    : TopLevelPeer(backend, window), window_(window) {}

MainWindowPeer::~MainWindowPeer() {
  window_.dispatcher().setWaker({});
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
}

base::Result<std::unique_ptr<MainWindowPeer>> MainWindowPeer::make(Win32Backend& backend,
                                                                   ui::MainWindow& window) {
  auto peer = std::make_unique<MainWindowPeer>(backend, window);
  // Shown only once it has its size.
  if (base::Error err =
          peer->createWindow(WS_EX_CONTROLPARENT, containerClass,
                             WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, nullptr, nullptr, false)) {
    return base::fail(err);
  }
  HWND h = peer->hwnd_;
  window.dispatcher().setWaker([h] { PostMessageW(h, wakeMessage, 0, 0); });
  peer->applySize();
  peer->applyIcon();
  peer->ready_ = true;
  peer->reportClientSize();
  if (window.visible()) ShowWindow(h, SW_SHOW);
  return peer;
}

void MainWindowPeer::applySize() {
  const ui::Size size = window_.size();
  if (size.width <= 0 || size.height <= 0) return;
  const SIZE s = outerSize(size, dpi());
  SetWindowPos(hwnd_, nullptr, 0, 0, s.cx, s.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void MainWindowPeer::applyIcon() {
  const ui::IconImage& image = window_.icon();
  if (image.resource == 0) return;
  const UINT d = dpi();
  if (auto big = iconFor(image, GetSystemMetricsForDpi(SM_CXICON, d), backend_.palette()))
    bigIcon_ = std::move(*big);
  if (auto small = iconFor(image, GetSystemMetricsForDpi(SM_CXSMICON, d), backend_.palette())) {
    smallIcon_ = std::move(*small);
  }
  SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_.get()));
  SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_.get()));
}

void MainWindowPeer::update(ui::Property property) {
  if (hwnd_ == nullptr) return;
  switch (property) {
    case ui::Property::size:
      applySize();
      break;
    case ui::Property::minSize:
    case ui::Property::maxSize:
      // Windows applies new limits at the next size change. Forced once the current handler
      // is done: a program that sets limits and then a size (the unlocked view) resizes and
      // lays its window out once, not twice.
      if (!limitsPending_) limitsPending_ = PostMessageW(hwnd_, limitsMessage, 0, 0) != FALSE;
      break;
    case ui::Property::minimized:
      ShowWindow(hwnd_, window_.minimized() ? SW_MINIMIZE : SW_RESTORE);
      break;
    case ui::Property::icon:
      applyIcon();
      break;
    case ui::Property::visible:
      ShowWindow(hwnd_, window_.visible() ? SW_SHOW : SW_HIDE);
      break;
    case ui::Property::bounds:
      break;
    default:
      WindowPeer::update(property);
      break;
  }
}

void MainWindowPeer::activate() {
  if (hwnd_ == nullptr) return;
  if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
  SetForegroundWindow(hwnd_);
}

namespace {
// The timer of the window's idle functions.
constexpr UINT_PTR idleTimer = 1;
}  // namespace

void MainWindowPeer::whenIdle(std::function<void()> fn) {
  if (hwnd_ == nullptr) return;
  idle_.push_back(std::move(fn));
  // Timer messages come only when no posted message, input or paint is waiting.
  if (idle_.size() == 1) SetTimer(hwnd_, idleTimer, USER_TIMER_MINIMUM, nullptr);
}

void MainWindowPeer::requestClose() {
  if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

void MainWindowPeer::nativeDestroyed() {
  if (hwnd_ == nullptr) return;
  backend_.forgetToolTipWindow(hwnd_);
  WindowPeer::nativeDestroyed();
  *alive_ = false;
  window_.dispatcher().setWaker({});
  window_.destroyed();
}

LRESULT MainWindowPeer::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case limitsMessage: {
      limitsPending_ = false;
      RECT r{};
      GetWindowRect(hwnd_, &r);
      SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (!ready_) return 0;
      if (wParam == SIZE_MINIMIZED) {
        if (!wasMinimized_) {
          wasMinimized_ = true;
          window_.userMinimize(true);
        }
        return 0;
      }
      if (wasMinimized_) {
        wasMinimized_ = false;
        window_.userMinimize(false);
      }
      reportClientSize();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      const UINT d = dpi();
      if (const ui::Size min = window_.minSize(); min.width > 0 || min.height > 0) {
        const SIZE s = outerSize(min, d);
        if (min.width > 0) info->ptMinTrackSize.x = s.cx;
        if (min.height > 0) info->ptMinTrackSize.y = s.cy;
      }
      if (const ui::Size max = window_.maxSize(); max.width > 0 || max.height > 0) {
        const SIZE s = outerSize(max, d);
        if (max.width > 0) info->ptMaxTrackSize.x = s.cx;
        if (max.height > 0) info->ptMaxTrackSize.y = s.cy;
      }
      return 0;
    }
    case WM_CLOSE:
      if (window_.userClose(0)) DestroyWindow(hwnd_);
      return 0;
    case WM_TIMER:
      if (wParam == idleTimer) {
        KillTimer(hwnd_, idleTimer);
        // Functions queued while these run wait for the next idle moment.
        std::vector<std::function<void()>> due = std::move(idle_);
        idle_.clear();
        const std::shared_ptr<bool> alive = alive_;
        for (auto& fn : due) {
          if (!*alive) break;
          fn();
        }
        return 0;
      }
      break;
    case WM_ACTIVATE:
      // As dialogs do: the focus comes back to the control that had it, not to the window.
      if (LOWORD(wParam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (focus != nullptr && IsChild(hwnd_, focus)) lastFocus_ = focus;
      } else if (lastFocus_ != nullptr && IsWindow(lastFocus_) && IsChild(hwnd_, lastFocus_) &&
                 IsWindowVisible(lastFocus_) && IsWindowEnabled(lastFocus_)) {
        SetFocus(lastFocus_);
        return 0;
      }
      break;
    case wakeMessage:
      window_.dispatcher().runPending();
      return 0;
    case notifyMessage:
      if (NotifyIconPeer* icon = backend_.notifyIconPeer(HIWORD(lParam)))
        icon->callback(wParam, lParam);
      return 0;
    case WM_DPICHANGED: {
      const auto* r = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      applyIcon();
      forEachDescendant(window_, [](ui::Widget& child) {
        if (WindowPeer* p = winPeer(child)) {
          p->applyFont();
          p->place();
        }
      });
      reportClientSize();
      // New fonts reset the edit margins, and the theme's lengths are per DPI.
      if (themed_) applyUITheme(window_);
      RedrawWindow(hwnd_, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_ALLCHILDREN);
      return 0;
    }
    default:
      if (message != 0 && message == backend_.taskbarCreatedMessage()) {
        backend_.notifyIconsRecreate();
        return 0;
      }
      break;
  }
  return ContainerPeer::handle(message, wParam, lParam);
}

// ---- dialog ---------------------------------------------------------------------------------

DialogPeer::DialogPeer(Win32Backend& backend, ui::Dialog& dialog)
    : TopLevelPeer(backend, dialog), dialog_(dialog) {}

DialogPeer::~DialogPeer() {
  // Destroyed here, while the override below still runs.
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
}

void DialogPeer::nativeDestroyed() {
  if (hwnd_ == nullptr) return;
  backend_.forgetToolTipWindow(hwnd_);
  WindowPeer::nativeDestroyed();
}

base::Result<std::unique_ptr<DialogPeer>> DialogPeer::make(Win32Backend& backend,
                                                           ui::Dialog& dialog) {
  auto peer = std::make_unique<DialogPeer>(backend, dialog);
  HWND owner = dialog.owner() != nullptr ? handleOf(*dialog.owner()) : nullptr;
  // runModal shows it.
  if (base::Error err = peer->createWindow(
          WS_EX_CONTROLPARENT | WS_EX_DLGMODALFRAME, containerClass,
          WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN, owner, nullptr, false)) {
    return base::fail(err);
  }
  peer->applySize();
  peer->ready_ = true;
  peer->reportClientSize();
  return peer;
}

void DialogPeer::applySize() {
  const UINT d = dpi();
  SIZE s{};
  if (const ui::Size size = dialog_.size(); size.width > 0 && size.height > 0) {
    s = outerSize(size, d);
  } else {
    // No size asked for: the content's preferred size plus the frame.
    const ui::Size hint = ui::sizeHint(dialog_);
    RECT r{0, 0, scaled(hint.width, d), scaled(hint.height, d)};
    AdjustWindowRectExForDpi(&r, static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE)), FALSE,
                             static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE)), d);
    s = {r.right - r.left, r.bottom - r.top};
  }
  const SIZE min = outerSize(dialog_.minSize(), d);
  s.cx = std::max(s.cx, min.cx);
  s.cy = std::max(s.cy, min.cy);
  // Centred over the owner (or the screen).
  RECT around{};
  HWND owner = GetWindow(hwnd_, GW_OWNER);
  if (owner == nullptr || !GetWindowRect(owner, &around)) {
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &around, 0);
  }
  const int x = around.left + ((around.right - around.left) - s.cx) / 2;
  const int y = around.top + ((around.bottom - around.top) - s.cy) / 2;
  SetWindowPos(hwnd_, nullptr, x, y, s.cx, s.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

void DialogPeer::update(ui::Property property) {
  if (hwnd_ == nullptr) return;
  switch (property) {
    case ui::Property::size:
    case ui::Property::minSize:
      applySize();
      break;
    case ui::Property::bounds:
    case ui::Property::visible:
      break;
    default:
      WindowPeer::update(property);
      break;
  }
}

LRESULT DialogPeer::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      const SIZE min = outerSize(dialog_.minSize(), dpi());
      if (min.cx > 0) info->ptMinTrackSize.x = min.cx;
      if (min.cy > 0) info->ptMinTrackSize.y = min.cy;
      return 0;
    }
    case WM_SIZE:
      if (ready_ && wParam != SIZE_MINIMIZED) reportClientSize();
      return 0;
    case WM_CLOSE:
      dialog_.cancel();
      return 0;
    default:
      break;
  }
  return ContainerPeer::handle(message, wParam, lParam);
}

}  // namespace ui::win32
