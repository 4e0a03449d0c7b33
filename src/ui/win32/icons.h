// Icons from the executable's resources, with the status badge painted over them.
#pragma once

#include <optional>

#include "base/error.h"
#include "base/win/scoped.h"
#include "ui/toolkit/palette.h"
#include "ui/toolkit/widgets.h"
#include "ui/win32/win.h"

namespace ui::win32 {

// Owns an HICON.
using Icon = base::win::Scoped<base::win::ClosedBy<HICON, DestroyIcon>>;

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
