#include "ui/win32/dpi.h"

namespace ui::win32 {

namespace {

template <class F>
F user32Function(const char* name) noexcept {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  return user32 == nullptr
             ? nullptr
             : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}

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
  static const auto getDpiForWindow = user32Function<GetDpiForWindowFn>("GetDpiForWindow");
  if (window != nullptr && getDpiForWindow != nullptr) {
    const UINT dpi = getDpiForWindow(window);
    if (dpi != 0) return dpi;
  }
  HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : baseDpi;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : baseDpi;
}

void enablePerMonitorDpi() noexcept {
  using SetContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
  static const auto setContext = user32Function<SetContextFn>("SetThreadDpiAwarenessContext");
  if (setContext == nullptr) return;
  if (setContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) == nullptr) {
    setContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
  }
}

}  // namespace ui::win32
