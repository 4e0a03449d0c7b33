#include "ui/win32/dpi.h"

#include "base/win/library.h"
#include "base/win/scoped.h"

namespace ui::win32 {

namespace {

UINT& dpiOverride() noexcept {
  static UINT dpi = 0;
  return dpi;
}

}  // namespace

void setDpiForTesting(UINT dpi) noexcept {
  dpiOverride() = dpi;
}

UINT dpiOf(HWND window) noexcept {
  if (dpiOverride() != 0) return dpiOverride();
  // GetDpiForWindow exists from Windows 10 1607 on; looked up so older systems still start.
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto getDpiForWindow =
      base::win::systemEntry<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  if (window != nullptr && getDpiForWindow != nullptr) {
    const UINT dpi = getDpiForWindow(window);
    if (dpi != 0) return dpi;
  }
  const base::win::WindowDC screen = base::win::windowDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen.get(), LOGPIXELSX) : baseDpi;
  return dpi > 0 ? static_cast<UINT>(dpi) : baseDpi;
}

void enablePerMonitorDpi() noexcept {
  using SetContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
  static const auto setContext =
      base::win::systemEntry<SetContextFn>(L"user32.dll", "SetThreadDpiAwarenessContext");
  if (setContext == nullptr) return;
  if (setContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) == nullptr) {
    setContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
  }
}

}  // namespace ui::win32
