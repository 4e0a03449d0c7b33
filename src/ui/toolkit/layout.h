// Layout arithmetic: size hints and the placement of children in box and grid layouts.
//
// Every item has a minimum, a preferred (hint) and a maximum size, a stretch factor and, per
// direction, whether it may grow beyond its hint (growable) and whether it wants the extra space
// (greedy). Along a box, space beyond the hints goes to the greedy items, or to the growable ones
// when none is greedy, in proportion to their stretch factors and up to their maximum sizes;
// space below the hints is taken from the items in proportion to how far they can shrink
// (hint − minimum). Across a box, a growable item takes the whole width (or height) up to its
// maximum; the others keep their hint and sit where the layout's alignment says. Hidden widgets
// take no space.
//
// Per kind: labels grow horizontally and shrink to nothing (their text ends in an ellipsis);
// push buttons and check boxes grow horizontally but never shrink below their text; line edits
// and combo boxes are greedy horizontally; tables are greedy both ways; a stretching spacer is
// greedy along its box only; a fixed spacer has its size along its box; a composite is what its
// layout makes of its children. Explicit minimum and maximum sizes override all of this.
#pragma once

#include <climits>
#include <string_view>

#include "ui/toolkit/widgets.h"

namespace ui {

inline constexpr int unbounded = INT_MAX / 4;

struct LayoutInfo {
  Size min;
  Size hint;
  Size max{unbounded, unbounded};
  bool growH = false;
  bool growV = false;
  bool greedyH = false;
  bool greedyV = false;
  int stretch = 1;
};

// How `widget` presents itself inside a parent laid out as `parentLayout`.
LayoutInfo measure(Widget& widget, LayoutKind parentLayout);

// The minimum and preferred size of a composite's content (margins included).
Size minimumSize(Widget& widget);
Size sizeHint(Widget& widget);

// Places the children of `composite` inside its client area of size `client`, recursively, and
// sets their bounds (which pushes `bounds` where they changed).
void arrange(Composite& composite, Size client);

// Text size used when no backend is there to measure: an em for wide (CJK) characters, half an
// em for ASCII, two thirds otherwise; a line is 4/3 em high. The em is the point size at 96 DPI.
Size estimateTextExtent(const Font& font, std::string_view text);

}  // namespace ui
