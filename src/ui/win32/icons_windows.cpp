#include "ui/win32/icons.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/win/error.h"
#include "ui/toolkit/notify_icon.h"
#include "ui/win32/gdi.h"

namespace ui::win32 {

namespace {

// A filled circle with the bounding square `square`, exactly its width across. The outline is
// drawn with a pen of the fill's colour, so the figure covers [x, x + width) on Windows and
// under Wine alike: with the null pen Windows leaves out the right and bottom edge and Wine
// does not, which made the badge one pixel wider there.
bool fillCircle(HDC dc, const ui::Rect& square, HBRUSH brush, COLORREF colour) {
  Selection selectBrush(dc, brush);
  Selection selectPen(dc, GetStockObject(DC_PEN));
  const COLORREF oldPen = SetDCPenColor(dc, colour);
  const bool drawn =
      Ellipse(dc, square.x, square.y, square.x + square.width, square.y + square.height) != 0;
  SetDCPenColor(dc, oldPen);
  return drawn;
}

base::Error drawBadge(HDC dc, const RECT& target, COLORREF badge, COLORREF ringColour) {
  const ui::BadgeGeometry g = ui::badgeGeometry(
      {target.left, target.top, target.right - target.left, target.bottom - target.top});
  base::win::Brush ring(CreateSolidBrush(ringColour));
  if (!ring) return base::win::lastError("CreateSolidBrush");
  if (!fillCircle(dc, g.ring, ring.get(), ringColour)) return base::win::lastError("Ellipse");
  base::win::Brush dot(CreateSolidBrush(badge));
  if (!dot) return base::win::lastError("CreateSolidBrush");
  if (!fillCircle(dc, g.dot, dot.get(), badge)) return base::win::lastError("Ellipse");
  return {};
}

struct Dib {
  base::win::Bitmap bitmap;
  std::uint32_t* pixels = nullptr;
};

base::Result<Dib> makeDib(int size) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = size;
  info.bmiHeader.biHeight = -size;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  Dib dib{base::win::Bitmap(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0)),
          static_cast<std::uint32_t*>(bits)};
  if (!dib.bitmap || dib.pixels == nullptr) {
    return base::fail(base::win::lastError("CreateDIBSection"));
  }
  std::fill(dib.pixels, dib.pixels + static_cast<std::size_t>(size) * size, 0u);
  return dib;
}

}  // namespace

base::Result<Icon> loadResourceIcon(int resource, int size) {
  HANDLE h = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resource), IMAGE_ICON, size,
                        size, LR_DEFAULTCOLOR);
  if (h == nullptr)
    return base::fail(base::win::lastError("LoadImage icon " + std::to_string(resource)));
  return Icon(static_cast<HICON>(h));
}

base::Error paintBadgedIcon(HDC dc, HICON base, const RECT& target, COLORREF badge, COLORREF ring) {
  if (!DrawIconEx(dc, target.left, target.top, base, target.right - target.left,
                  target.bottom - target.top, 0, nullptr, DI_NORMAL)) {
    return base::win::lastError("DrawIconEx");
  }
  return drawBadge(dc, target, badge, ring);
}

base::Result<Icon> makeBadgedIcon(HICON base, int size, COLORREF badge, COLORREF ring) {
  if (size <= 0) return base::fail(base::newError("icon size must be positive"));
  auto colour = makeDib(size);
  if (!colour) return base::fail(colour.error());
  auto coverage = makeDib(size);
  if (!coverage) return base::fail(coverage.error());
  base::win::MemoryDC dc(CreateCompatibleDC(nullptr));
  if (!dc) return base::fail(base::win::lastError("CreateCompatibleDC"));
  const RECT target{0, 0, size, size};
  {
    Selection select(dc.get(), colour->bitmap.get());
    if (base::Error err = paintBadgedIcon(dc.get(), base, target, badge, ring))
      return base::fail(err);
    GdiFlush();
  }
  // GDI leaves the alpha byte of what it paints at zero: the badge's pixels are found by
  // painting it once more, white on black, and made opaque.
  {
    Selection select(dc.get(), coverage->bitmap.get());
    if (base::Error err = drawBadge(dc.get(), target, RGB(255, 255, 255), RGB(255, 255, 255)))
      return base::fail(err);
    GdiFlush();
  }
  const std::size_t n = static_cast<std::size_t>(size) * size;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t& p = colour->pixels[i];
    if ((coverage->pixels[i] & 0x00FFFFFFu) != 0) {
      p |= 0xFF000000u;
      continue;
    }
    // DrawIconEx blended the icon onto transparent black: premultiplied; icons want straight.
    const std::uint32_t a = p >> 24;
    if (a == 0 || a == 255) continue;
    const auto channel = [a](std::uint32_t c) {
      return std::min<std::uint32_t>(255, (c * 255 + a / 2) / a);
    };
    p = (a << 24) | (channel((p >> 16) & 0xFF) << 16) | (channel((p >> 8) & 0xFF) << 8) |
        channel(p & 0xFF);
  }
  base::win::Bitmap mask(CreateBitmap(size, size, 1, 1, nullptr));
  if (!mask) return base::fail(base::win::lastError("CreateBitmap"));
  {
    // An all-zero AND mask: the alpha channel decides.
    std::vector<std::uint8_t> zeros(static_cast<std::size_t>((size + 15) / 16 * 2) * size, 0);
    SetBitmapBits(mask.get(), static_cast<DWORD>(zeros.size()), zeros.data());
  }
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask.get();
  info.hbmColor = colour->bitmap.get();
  HICON icon = CreateIconIndirect(&info);
  if (icon == nullptr) return base::fail(base::win::lastError("CreateIconIndirect"));
  return Icon(icon);
}

base::Result<Icon> iconFor(const ui::IconImage& image, int size, const ui::Palette& palette) {
  if (image.resource == 0) return base::fail(base::newError("no icon"));
  auto plain = loadResourceIcon(image.resource, size);
  if (!plain || !image.badge) return plain;
  auto badged =
      makeBadgedIcon(plain->get(), size, colorRef(*image.badge), colorRef(palette.badgeRing));
  if (!badged) return plain;
  return badged;
}

}  // namespace ui::win32
