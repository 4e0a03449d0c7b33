// The objects selected into a device context, and the few conversions every painter needs.
// GDI objects are owned by base::win's owners (base/win/scoped.h).
#pragma once

#include <algorithm>
#include <string>
#include <utility>

#include "base/win/scoped.h"
#include "ui/toolkit/widgets.h"
#include "ui/win32/win.h"

namespace ui::win32 {

inline COLORREF colorRef(ui::Color c) {
  return RGB(c.red, c.green, c.blue);
}

// The window's text as Windows holds it.
inline std::wstring windowText(HWND window) {
  const int n = GetWindowTextLengthW(window);
  if (n <= 0) return {};
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  const int got = GetWindowTextW(window, text.data(), n + 1);
  text.resize(static_cast<std::size_t>(std::max(got, 0)));
  return text;
}

// Selects an object into a context and puts the previous one back when it goes out of scope.
class Selection {
 public:
  Selection(HDC dc, HGDIOBJ obj) noexcept : dc_(dc), old_(SelectObject(dc, obj)) {}
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  ~Selection() {
    if (old_ != nullptr && old_ != HGDI_ERROR) SelectObject(dc_, old_);
  }

 private:
  HDC dc_;
  HGDIOBJ old_;
};

}  // namespace ui::win32
