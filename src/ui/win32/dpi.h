// DPI scaling: every toolkit length is given at 96 DPI and scaled to the window's DPI.
#pragma once

#include "ui/win32/win.h"

namespace ui::win32 {

inline constexpr int baseDpi = 96;

// The DPI of a window's monitor (per-monitor aware process), else of the screen.
UINT dpiOf(HWND window) noexcept;

// A 96-DPI length at `dpi`, rounded to the nearest pixel.
constexpr int scaled(int length, UINT dpi) noexcept {
  const long long v = static_cast<long long>(length) * dpi;
  return static_cast<int>(v >= 0 ? (v + baseDpi / 2) / baseDpi : -((-v + baseDpi / 2) / baseDpi));
}

// Test seam: every window reports `dpi` (0 restores the real values).
void setDpiForTesting(UINT dpi) noexcept;

// Makes the calling thread per-monitor DPI aware (v2 where the system has it). The manifest
// already asks for it; this covers test executables started without the manifest's setting.
void enablePerMonitorDpi() noexcept;

}  // namespace ui::win32
