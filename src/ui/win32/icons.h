// Icons from the executable's resources, with the status badge painted over them.
#pragma once

#include <optional>

#include "base/error.h"
#include "ui/toolkit/palette.h"
#include "ui/toolkit/widgets.h"
#include "ui/win32/win.h"

namespace ui::win32 {

// Owns an HICON.
class Icon {
 public:
  Icon() noexcept = default;
  explicit Icon(HICON h) noexcept : h_(h) {}
  Icon(Icon&& other) noexcept : h_(other.release()) {}
  Icon& operator=(Icon&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;
  ~Icon() { reset(); }

  HICON get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != nullptr; }
  HICON release() noexcept {
    HICON h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HICON h = nullptr) noexcept {
    if (h_ != nullptr) DestroyIcon(h_);
    h_ = h;
  }

 private:
  HICON h_ = nullptr;
};

// The icon group `resource` of the executable at `size` × `size` pixels.
base::Result<Icon> loadResourceIcon(int resource, int size);

// Paints `base` stretched over `target` and the badge in `badge` over its lower right corner
// (the ring in `ring`, then the coloured dot; see ui::badgeGeometry).
base::Error paintBadgedIcon(HDC dc, HICON base, const RECT& target, COLORREF badge, COLORREF ring);

// A new `size` × `size` icon: `base` with the badge, with its alpha channel kept.
base::Result<Icon> makeBadgedIcon(HICON base, int size, COLORREF badge, COLORREF ring);

// The icon for an IconImage at `size` pixels: the resource, badged when a colour is set, with
// the ring colour of `palette`. When the badge cannot be painted the plain icon is returned.
base::Result<Icon> iconFor(const ui::IconImage& image, int size, const ui::Palette& palette);

}  // namespace ui::win32
