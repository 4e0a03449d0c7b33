// The pixels of an icon as the system composes them, for tests that check what is painted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/win/prelude.h"
#include "base/win/scoped.h"

namespace testsupport {

struct IconPixels {
  int size = 0;                     // width in pixels (icons are square)
  std::vector<std::uint32_t> argb;  // top-down rows, 0xAARRGGBB
  std::uint32_t at(int x, int y) const { return argb[static_cast<std::size_t>(y) * size + x]; }
};

// The colour bitmap of `icon`; empty when the icon cannot be read.
inline IconPixels readIconPixels(HICON icon) {
  IconPixels p;
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return p;
  // The icon's bitmaps are copies the caller deletes.
  const base::win::Bitmap colour(info.hbmColor), mask(info.hbmMask);
  BITMAP bm{};
  GetObjectW(info.hbmColor, sizeof(bm), &bm);
  p.size = bm.bmWidth;
  p.argb.resize(static_cast<std::size_t>(bm.bmWidth) * bm.bmHeight);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = bm.bmWidth;
  bi.bmiHeader.biHeight = -bm.bmHeight;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  GetDIBits(base::win::windowDC(nullptr).get(), colour.get(), 0, static_cast<UINT>(bm.bmHeight),
            p.argb.data(), &bi, DIB_RGB_COLORS);
  return p;
}

}  // namespace testsupport
