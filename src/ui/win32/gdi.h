// Small owners of GDI handles and of objects selected into a device context, and the few
// conversions every painter needs.
#pragma once

#include <algorithm>
#include <string>
#include <utility>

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

// Deletes a GDI object (brush, pen, bitmap, font, region) when it goes out of scope.
template <class H>
class GdiObject {
 public:
  GdiObject() noexcept = default;
  explicit GdiObject(H h) noexcept : h_(h) {}
  GdiObject(GdiObject&& other) noexcept : h_(other.release()) {}
  GdiObject& operator=(GdiObject&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  GdiObject(const GdiObject&) = delete;
  GdiObject& operator=(const GdiObject&) = delete;
  ~GdiObject() { reset(); }

  H get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != nullptr; }
  H release() noexcept { return std::exchange(h_, nullptr); }
  void reset(H h = nullptr) noexcept {
    if (h_ != nullptr) DeleteObject(h_);
    h_ = h;
  }

 private:
  H h_ = nullptr;
};

using Brush = GdiObject<HBRUSH>;
using Bitmap = GdiObject<HBITMAP>;
using Font = GdiObject<HFONT>;
using Region = GdiObject<HRGN>;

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

// A memory device context, deleted when it goes out of scope.
class MemoryDC {
 public:
  explicit MemoryDC(HDC compatible) noexcept : dc_(CreateCompatibleDC(compatible)) {}
  MemoryDC(const MemoryDC&) = delete;
  MemoryDC& operator=(const MemoryDC&) = delete;
  ~MemoryDC() {
    if (dc_ != nullptr) DeleteDC(dc_);
  }
  HDC get() const noexcept { return dc_; }
  explicit operator bool() const noexcept { return dc_ != nullptr; }

 private:
  HDC dc_;
};

}  // namespace ui::win32
