#include "ui/toolkit/layout.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/utf8.h"
#include "ui/toolkit/backend.h"

namespace ui {

namespace {

bool isContainer(const Widget& w) {
  return w.kind() == Kind::composite || w.kind() == Kind::mainWindow || w.kind() == Kind::dialog;
}

int clampTo(int v, int lo, int hi) {
  return std::max(lo, std::min(v, hi));
}

int addSaturated(int a, int b) {
  return std::min<std::int64_t>(std::int64_t(a) + b, unbounded);
}

// One axis of one item, as the distribution sees it.
struct Axis {
  int min = 0;
  int hint = 0;
  int max = unbounded;
  bool grow = false;
  bool greedy = false;
  int stretch = 1;
};

// Sizes along one axis for `items` sharing `available` pixels (see layout.h).
std::vector<int> distribute(const std::vector<Axis>& items, int available) {
  std::vector<int> sizes;
  sizes.reserve(items.size());
  std::int64_t total = 0;
  for (const Axis& a : items) {
    sizes.push_back(a.hint);
    total += a.hint;
  }
  if (available >= total) {
    std::int64_t extra = available - total;
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].greedy) candidates.push_back(i);
    }
    if (candidates.empty()) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].grow) candidates.push_back(i);
      }
    }
    // Items whose share would pass their maximum take only what fits, until every remaining
    // share fits; then the rest is shared once, remainders one pixel each in order.
    while (extra > 0 && !candidates.empty()) {
      std::int64_t weights = 0;
      for (std::size_t c : candidates) weights += items[c].stretch;
      bool equal = weights == 0;
      if (equal) weights = std::int64_t(candidates.size());
      auto weight = [&](std::size_t c) { return equal ? 1 : std::int64_t(items[c].stretch); };
      std::vector<std::size_t> open;
      std::int64_t handed = 0;
      for (std::size_t c : candidates) {
        std::int64_t room = std::max<std::int64_t>(std::int64_t(items[c].max) - sizes[c], 0);
        if (extra * weight(c) >= room * weights) {
          sizes[c] += int(room);
          handed += room;
        } else {
          open.push_back(c);
        }
      }
      if (open.size() < candidates.size()) {
        extra -= handed;
        candidates = std::move(open);
        continue;
      }
      std::int64_t given = 0;
      for (std::size_t c : candidates) {
        std::int64_t share = extra * weight(c) / weights;
        sizes[c] += int(share);
        given += share;
      }
      for (std::size_t c : candidates) {
        if (given >= extra) break;
        if (weight(c) > 0) {
          ++sizes[c];
          ++given;
        }
      }
      break;
    }
    return sizes;
  }
  // Too little room: shrink in proportion to how far each item can shrink.
  std::int64_t deficit = total - std::max(available, 0);
  std::int64_t shrinkable = 0;
  for (const Axis& a : items) shrinkable += std::max(a.hint - a.min, 0);
  if (shrinkable <= deficit) {
    for (std::size_t i = 0; i < items.size(); ++i) sizes[i] = std::min(items[i].min, items[i].hint);
    return sizes;
  }
  std::int64_t taken = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::int64_t room = std::max(items[i].hint - items[i].min, 0);
    std::int64_t cut = deficit * room / shrinkable;
    sizes[i] -= int(cut);
    taken += cut;
  }
  for (std::size_t i = 0; i < items.size() && taken < deficit; ++i) {
    if (sizes[i] > items[i].min) {
      --sizes[i];
      ++taken;
    }
  }
  return sizes;
}

Axis horizontal(const LayoutInfo& i) {
  return Axis{i.min.width, i.hint.width, i.max.width, i.growH, i.greedyH, i.stretch};
}
Axis vertical(const LayoutInfo& i) {
  return Axis{i.min.height, i.hint.height, i.max.height, i.growV, i.greedyV, i.stretch};
}

// Offset of an item of `size` in `space` under `align`.
int offsetFor(Align align, int space, int size) {
  int free = std::max(space - size, 0);
  switch (align) {
    case Align::center:
      return free / 2;
    case Align::end:
      return free;
    default:
      return 0;
  }
}

class Pass {
 public:
  explicit Pass(Backend* backend) : backend_(backend) {}

  LayoutInfo measure(Widget& w, LayoutKind parent) {
    if (w.kind() == Kind::spacer) return constrain(w, spacer(static_cast<Spacer&>(w), parent));
    auto it = cache_.find(&w);
    if (it != cache_.end()) return it->second;
    LayoutInfo info = constrain(w, intrinsic(w));
    cache_.emplace(&w, info);
    return info;
  }

  void arrange(Composite& c, Size client) {
    const Layout& layout = c.layout();
    std::vector<Widget*> items;
    for (auto& child : c.children()) {
      if (child->visible()) items.push_back(child.get());
    }
    if (items.empty() || layout.kind == LayoutKind::none) {
      for (Widget* w : items) {
        if (isContainer(*w))
          arrange(static_cast<Composite&>(*w), {w->bounds().width, w->bounds().height});
      }
      return;
    }
    const Margins& m = layout.margins;
    Rect area{m.left, m.top, std::max(client.width - m.left - m.right, 0),
              std::max(client.height - m.top - m.bottom, 0)};
    if (layout.kind == LayoutKind::grid) {
      arrangeGrid(layout, items, area);
      return;
    }
    bool across = layout.kind == LayoutKind::hbox;  // main axis horizontal
    std::vector<LayoutInfo> infos;
    std::vector<Axis> main;
    for (Widget* w : items) {
      infos.push_back(measure(*w, layout.kind));
      main.push_back(across ? horizontal(infos.back()) : vertical(infos.back()));
    }
    int gaps = layout.spacing * int(items.size() - 1);
    int mainSpace = across ? area.width : area.height;
    int crossSpace = across ? area.height : area.width;
    std::vector<int> sizes = distribute(main, mainSpace - gaps);
    std::int64_t used = gaps;
    for (int s : sizes) used += s;
    Align mainAlign = across ? layout.horizontal : layout.vertical;
    Align crossAlign = across ? layout.vertical : layout.horizontal;
    if (crossAlign == Align::automatic) crossAlign = across ? Align::center : Align::start;
    int pos = offsetFor(mainAlign, mainSpace, int(std::min<std::int64_t>(used, mainSpace)));
    for (std::size_t i = 0; i < items.size(); ++i) {
      Axis cross = across ? vertical(infos[i]) : horizontal(infos[i]);
      int extent = cross.grow ? clampTo(crossSpace, cross.min, cross.max)
                              : clampTo(cross.hint, cross.min, cross.max);
      int crossPos = offsetFor(crossAlign, crossSpace, extent);
      Rect r = across ? Rect{area.x + pos, area.y + crossPos, sizes[i], extent}
                      : Rect{area.x + crossPos, area.y + pos, extent, sizes[i]};
      items[i]->setLayoutSizes(infos[i].min, infos[i].hint);
      place(*items[i], r);
      pos += sizes[i] + layout.spacing;
    }
  }

 private:
  struct GridShape {
    std::vector<Axis> columns;
    std::vector<Axis> rows;
    std::vector<LayoutInfo> infos;
  };

  GridShape gridShape(const Layout& layout, const std::vector<Widget*>& items) {
    GridShape g;
    std::size_t cols = std::size_t(std::max(layout.columns, 1));
    cols = std::min(cols, items.size());
    std::size_t rows = (items.size() + cols - 1) / cols;
    g.columns.assign(cols, Axis{0, 0, 0, false, false, 1});
    g.rows.assign(rows, Axis{0, 0, 0, false, false, 1});
    for (std::size_t i = 0; i < items.size(); ++i) {
      g.infos.push_back(measure(*items[i], LayoutKind::grid));
      const LayoutInfo& info = g.infos.back();
      Axis& col = g.columns[i % cols];
      Axis& row = g.rows[i / cols];
      col.min = std::max(col.min, info.min.width);
      col.hint = std::max(col.hint, info.hint.width);
      col.max = std::max(col.max, info.growH ? info.max.width : info.hint.width);
      col.grow = col.grow || info.growH;
      col.greedy = col.greedy || info.greedyH;
      row.min = std::max(row.min, info.min.height);
      row.hint = std::max(row.hint, info.hint.height);
      row.max = std::max(row.max, info.growV ? info.max.height : info.hint.height);
      row.grow = row.grow || info.growV;
      row.greedy = row.greedy || info.greedyV;
    }
    for (auto& a : g.columns) a.max = std::max(a.max, a.hint);
    for (auto& a : g.rows) a.max = std::max(a.max, a.hint);
    return g;
  }

  void arrangeGrid(const Layout& layout, const std::vector<Widget*>& items, Rect area) {
    GridShape g = gridShape(layout, items);
    std::size_t cols = g.columns.size();
    int hgaps = layout.spacing * int(cols - 1);
    int vgaps = layout.spacing * int(g.rows.size() - 1);
    std::vector<int> widths = distribute(g.columns, area.width - hgaps);
    std::vector<int> heights = distribute(g.rows, area.height - vgaps);
    std::vector<int> xs(cols), ys(g.rows.size());
    for (std::size_t c = 0, x = std::size_t(area.x); c < cols; ++c) {
      xs[c] = int(x);
      x += std::size_t(widths[c] + layout.spacing);
    }
    for (std::size_t r = 0, y = std::size_t(area.y); r < g.rows.size(); ++r) {
      ys[r] = int(y);
      y += std::size_t(heights[r] + layout.spacing);
    }
    Align h = layout.horizontal == Align::automatic ? Align::start : layout.horizontal;
    Align v = layout.vertical == Align::automatic ? Align::center : layout.vertical;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const LayoutInfo& info = g.infos[i];
      std::size_t c = i % cols, r = i / cols;
      int w = info.growH ? clampTo(widths[c], info.min.width, info.max.width)
                         : clampTo(info.hint.width, info.min.width, info.max.width);
      int hgt = info.growV ? clampTo(heights[r], info.min.height, info.max.height)
                           : clampTo(info.hint.height, info.min.height, info.max.height);
      items[i]->setLayoutSizes(info.min, info.hint);
      place(*items[i], Rect{xs[c] + offsetFor(h, widths[c], w),
                            ys[r] + offsetFor(v, heights[r], hgt), w, hgt});
    }
  }

  void place(Widget& w, Rect r) {
    w.setBounds(r);
    if (isContainer(w)) arrange(static_cast<Composite&>(w), {r.width, r.height});
  }

  Size text(const Font& font, std::string_view s) {
    if (backend_ != nullptr) return backend_->textExtent(font, s);
    return estimateTextExtent(font, s);
  }

  static LayoutInfo constrain(const Widget& w, LayoutInfo info) {
    Size mn = w.minSize();
    Size mx = w.maxSize();
    if (mn.width > 0) info.min.width = std::max(info.min.width, mn.width);
    if (mn.height > 0) info.min.height = std::max(info.min.height, mn.height);
    if (mx.width > 0) info.max.width = std::min(info.max.width, mx.width);
    if (mx.height > 0) info.max.height = std::min(info.max.height, mx.height);
    info.max.width = std::max(info.max.width, info.min.width);
    info.max.height = std::max(info.max.height, info.min.height);
    info.hint.width = clampTo(info.hint.width, info.min.width, info.max.width);
    info.hint.height = clampTo(info.hint.height, info.min.height, info.max.height);
    info.stretch = w.stretchFactor();
    return info;
  }

  static LayoutInfo spacer(const Spacer& s, LayoutKind parent) {
    LayoutInfo info;
    bool h = parent == LayoutKind::hbox || parent == LayoutKind::grid;
    bool v = parent == LayoutKind::vbox || parent == LayoutKind::grid;
    if (s.stretching()) {
      info.growH = info.greedyH = h;
      info.growV = info.greedyV = v;
      return info;
    }
    int n = std::max(s.size(), 0);
    if (h) info.min.width = info.hint.width = info.max.width = n;
    if (v) info.min.height = info.hint.height = info.max.height = n;
    if (!h) info.max.width = 0;
    if (!v) info.max.height = 0;
    return info;
  }

  LayoutInfo intrinsic(Widget& w) {
    LayoutInfo info;
    Font font = w.effectiveFont();
    switch (w.kind()) {
      case Kind::label: {
        Size t = text(font, w.text());
        int line = text(font, "Ag").height;
        info.hint = {t.width, std::max(t.height, line)};
        info.min = {0, info.hint.height};
        info.growH = true;
        break;
      }
      case Kind::pushButton: {
        Size t = text(font, w.text());
        info.hint = {t.width + 20, t.height + 12};
        info.min = info.hint;
        info.growH = true;
        break;
      }
      case Kind::checkBox: {
        // Text, then the switch track of the theme (10 + 7 + 31 + 9 pixels around the text).
        Size t = text(font, w.text());
        info.hint = {t.width + 57, std::max(t.height + 8, 25)};
        info.min = info.hint;
        info.growH = true;
        break;
      }
      case Kind::lineEdit: {
        int line = text(font, "Ag").height;
        info.hint = {120, line + 12};
        info.min = {40, info.hint.height};
        info.growH = info.greedyH = true;
        break;
      }
      case Kind::comboBox: {
        auto& combo = static_cast<ComboBox&>(w);
        int widest = 60;
        for (const auto& item : combo.items()) widest = std::max(widest, text(font, item).width);
        int line = text(font, "Ag").height;
        info.hint = {widest + 36, line + 12};
        info.min = {40, info.hint.height};
        info.growH = info.greedyH = true;
        break;
      }
      case Kind::tableView: {
        int width = 4;
        for (const auto& c : static_cast<TableView&>(w).columns()) width += std::max(c.width, 0);
        info.hint = {width, 120};
        info.min = {0, 0};
        info.growH = info.greedyH = info.growV = info.greedyV = true;
        break;
      }
      case Kind::composite:
      case Kind::mainWindow:
      case Kind::dialog:
        info = container(static_cast<Composite&>(w));
        break;
      case Kind::spacer:
        break;
    }
    return info;
  }

  LayoutInfo container(Composite& c) {
    const Layout& layout = c.layout();
    LayoutInfo info;
    std::vector<Widget*> items;
    for (auto& child : c.children()) {
      if (child->visible()) items.push_back(child.get());
    }
    const Margins& m = layout.margins;
    int mw = m.left + m.right;
    int mh = m.top + m.bottom;
    if (layout.kind == LayoutKind::none) {
      info.growH = info.growV = true;
      return info;
    }
    info.min = info.hint = {mw, mh};
    if (items.empty()) {
      info.max = {unbounded, unbounded};
      return info;
    }
    if (layout.kind == LayoutKind::grid) {
      GridShape g = gridShape(layout, items);
      info.min.width += layout.spacing * int(g.columns.size() - 1);
      info.hint.width = info.min.width;
      info.min.height += layout.spacing * int(g.rows.size() - 1);
      info.hint.height = info.min.height;
      for (const Axis& a : g.columns) {
        info.min.width += a.min;
        info.hint.width += a.hint;
        info.growH = info.growH || a.grow;
        info.greedyH = info.greedyH || a.greedy;
      }
      for (const Axis& a : g.rows) {
        info.min.height += a.min;
        info.hint.height += a.hint;
        info.growV = info.growV || a.grow;
        info.greedyV = info.greedyV || a.greedy;
      }
      return info;
    }
    bool across = layout.kind == LayoutKind::hbox;
    int gaps = layout.spacing * int(items.size() - 1);
    if (across) {
      info.min.width += gaps;
      info.hint.width += gaps;
    } else {
      info.min.height += gaps;
      info.hint.height += gaps;
    }
    int crossMin = 0, crossHint = 0;
    for (Widget* w : items) {
      LayoutInfo i = measure(*w, layout.kind);
      if (across) {
        info.min.width = addSaturated(info.min.width, i.min.width);
        info.hint.width = addSaturated(info.hint.width, i.hint.width);
        crossMin = std::max(crossMin, i.min.height);
        crossHint = std::max(crossHint, i.hint.height);
      } else {
        info.min.height = addSaturated(info.min.height, i.min.height);
        info.hint.height = addSaturated(info.hint.height, i.hint.height);
        crossMin = std::max(crossMin, i.min.width);
        crossHint = std::max(crossHint, i.hint.width);
      }
      info.growH = info.growH || i.growH;
      info.growV = info.growV || i.growV;
      info.greedyH = info.greedyH || i.greedyH;
      info.greedyV = info.greedyV || i.greedyV;
    }
    if (across) {
      info.min.height += crossMin;
      info.hint.height += crossHint;
    } else {
      info.min.width += crossMin;
      info.hint.width += crossHint;
    }
    return info;
  }

  Backend* backend_;
  std::unordered_map<const Widget*, LayoutInfo> cache_;
};

}  // namespace

LayoutInfo measure(Widget& widget, LayoutKind parentLayout) {
  return Pass(widget.backend()).measure(widget, parentLayout);
}

Size minimumSize(Widget& widget) {
  return measure(widget, LayoutKind::none).min;
}

Size sizeHint(Widget& widget) {
  return measure(widget, LayoutKind::none).hint;
}

void arrange(Composite& composite, Size client) {
  Pass(composite.backend()).arrange(composite, client);
}

Size estimateTextExtent(const Font& font, std::string_view text) {
  int em = std::max((font.pointSize > 0 ? font.pointSize : 9) * 96 / 72, 1);
  int width = 0;
  for (base::RuneAt r : base::runes(text)) {
    if (r.rune < 0x80) {
      width += em / 2;
    } else if (r.rune >= 0x1100) {
      width += em;
    } else {
      width += em * 2 / 3;
    }
  }
  if (font.bold) width += width / 10;
  return Size{width, em * 4 / 3};
}

}  // namespace ui
