// Layout arithmetic: distribution along boxes, stretch factors, limits, shrinking, cross-axis
// placement, grids, minimum sizes, and relayout on visibility and text changes.
#include "ui/toolkit/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/toolkit/declarative.h"
#include "ui/toolkit/headless.h"

namespace ui {
namespace {

// Depth-first search that returns the first widget of that name, the root included, or null. Only
// the three kinds tested here are searched for children, because the cast to Composite is valid
// just for them; a new container kind must be added to the condition or its children stay
// invisible to the tests.
Widget* find(Widget& root, std::string_view name) {
  if (root.name() == name) return &root;
  if (root.kind() == Kind::composite || root.kind() == Kind::mainWindow ||
      root.kind() == Kind::dialog) {
    for (auto& child : static_cast<Composite&>(root).children()) {
      if (Widget* w = find(*child, name)) return w;
    }
  }
  return nullptr;
}

// An empty composite of a fixed size (it cannot grow: nothing inside grows).
Description fixed(std::string name, Size size) {
  return composite(vbox(), {}).named(std::move(name)).minimum(size);
}

// A table without a model serves as the item that wants more space than it needs. Its own minimum
// is 4 px wide, which shows up in the expected numbers.
Description greedyTable(std::string name, int stretch = 1) {
  return tableView(nullptr, {}).named(std::move(name)).stretchFactor(stretch);
}

// Where the widget of that name must end up, in pixels: x, y, width, height.
struct Expect {
  const char* name;
  Rect bounds;
};

// One tree, the size it is laid out in, and the widgets to check. Widgets not listed in expected
// are not checked.
struct Case {
  const char* what;
  Description tree;
  Size client;
  std::vector<Expect> expected;
};

// Text sizes come from estimateTextExtent with the default 9 pt font: 12 px em, ASCII letters
// 6 px wide, lines 16 px high; a button adds 20 × 12.
std::vector<Case> cases() {
  std::vector<Case> c;
  // The spacer gets 300 - 2 × 50 - 2 × 10 = 180 px, so b starts at 50 + 10 + 180 + 10 = 250.
  // Across the row, items that do not grow are centred: (40 - 20) / 2 = 10.
  c.push_back({"a stretching spacer takes the extra space",
               composite(hbox({}, 10), {fixed("a", {50, 20}), stretch(), fixed("b", {50, 20})}),
               {300, 40},
               {{"a", {0, 10, 50, 20}}, {"b", {250, 10, 50, 20}}}});
  // Both tables first get their 4 px, and the other 292 px are split 2:1 into 195 and 97, giving
  // 199 and 101. The factors divide the extra space, not the total width.
  c.push_back({"greedy items share by stretch factor",
               composite(hbox(), {greedyTable("t1", 2), greedyTable("t2", 1)}),
               {300, 40},
               {{"t1", {0, 0, 199, 40}}, {"t2", {199, 0, 101, 40}}}});
  // A maximum of 0 means no limit on that axis, so t1 stops at 60 px wide but still fills the
  // height.
  c.push_back({"an item at its maximum passes the rest on",
               composite(hbox(), {greedyTable("t1").maximum({60, 0}), greedyTable("t2")}),
               {300, 40},
               {{"t1", {0, 0, 60, 40}}, {"t2", {60, 0, 240, 40}}}});
  // t1 stays at its 4 px minimum and does not vanish.
  c.push_back({"stretch factor 0 takes nothing while others want space",
               composite(hbox(), {greedyTable("t1", 0), greedyTable("t2", 1)}),
               {300, 40},
               {{"t1", {0, 0, 4, 40}}, {"t2", {4, 0, 296, 40}}}});
  // Each button needs 6 + 20 = 26 px. Of 320 px, 248 are left after both buttons and f, so each
  // button grows by 124 to 150.
  c.push_back({"without greedy items the growable ones share; non-growable keep their hint",
               composite(hbox(), {pushButton("a").named("a"), pushButton("b").named("b"),
                                  fixed("f", {20, 20})}),
               {320, 40},
               {{"a", {0, 6, 150, 28}}, {"b", {150, 6, 150, 28}}, {"f", {300, 10, 20, 20}}}});
  c.push_back({"hidden items take no space",
               composite(hbox({}, 10), {fixed("a", {50, 20}), fixed("x", {50, 20}).hidden(),
                                        stretch(), fixed("b", {50, 20})}),
               {300, 40},
               {{"a", {0, 10, 50, 20}}, {"b", {250, 10, 50, 20}}}});
  // The row wants 60 + 80 = 140 px but has 100. The label gives up the missing 40 and keeps 20.
  c.push_back(
      {"too narrow: labels shrink, buttons keep their text",
       composite(hbox(), {label("abcdefghij").named("l"), pushButton("abcdefghij").named("b")}),
       {100, 40},
       {{"l", {0, 12, 20, 16}}, {"b", {20, 6, 80, 28}}}});
  // Tops follow from margin, heights and spacing: 5, then 5 + 28 + 4 = 37, then 37 + 16 + 4 = 57.
  // Nothing here grows downwards, so the rest of the height stays empty. f keeps its width and
  // sits at the left edge, not in the middle.
  c.push_back({"vertical box: growable items fill the width, margins and spacing apply",
               composite(vbox({5, 5, 5, 5}, 4), {pushButton("ab").named("b"), label("x").named("l"),
                                                 fixed("f", {30, 30})}),
               {200, 200},
               {{"b", {5, 5, 190, 28}}, {"l", {5, 37, 190, 16}}, {"f", {5, 57, 30, 30}}}});
  // The stretch takes 200 - 10 - 30 - 30 = 130 px, which puts g at 170.
  c.push_back(
      {"a fixed spacer keeps its size along the box",
       composite(vbox(), {spacer(10), fixed("f", {30, 30}), stretch(), fixed("g", {30, 30})}),
       {100, 200},
       {{"f", {0, 10, 30, 30}}, {"g", {0, 170, 30, 30}}}});
  // Nothing takes the spare 80 px here, so alignment decides on both axes: half of it goes before
  // the item, or the whole of it in the next case.
  c.push_back({"alignment places items that do not grow",
               composite(vbox(), {fixed("f", {20, 20})}).align(Align::center, Align::center),
               {100, 100},
               {{"f", {40, 40, 20, 20}}}});
  c.push_back({"alignment at the end",
               composite(hbox(), {fixed("f", {20, 20})}).align(Align::end, Align::end),
               {100, 100},
               {{"f", {80, 80, 20, 20}}}});
  // Each column gets (206 - 6) / 2 = 100 px. The second row starts at 20 + 6 = 26, and the 54 px
  // below it stay unused.
  c.push_back(
      {"grid: two columns of growable tiles share the width, rows keep their height",
       composite(grid(2, {}, 6), {composite(hbox(), {label("g")}).named("t0").minimum({50, 20}),
                                  composite(hbox(), {label("g")}).named("t1").minimum({50, 20}),
                                  composite(hbox(), {label("g")}).named("t2").minimum({50, 20}),
                                  composite(hbox(), {label("g")}).named("t3").minimum({50, 20})}),
       {206, 100},
       {{"t0", {0, 0, 100, 20}},
        {"t1", {106, 0, 100, 20}},
        {"t2", {0, 26, 100, 20}},
        {"t3", {106, 26, 100, 20}}}});
  // The row itself has no stretch setting; it takes the 90 px left over by f because of the table
  // inside it.
  c.push_back({"nested boxes: a greedy child makes its box greedy",
               composite(vbox({}, 0), {composite(hbox(), {greedyTable("t")}).named("row"),
                                       fixed("f", {10, 10})}),
               {100, 100},
               {{"row", {0, 0, 100, 90}}, {"t", {0, 0, 100, 90}}, {"f", {0, 90, 10, 10}}}});
  return c;
}

TEST(Layout, PlacesChildren) {
  for (const Case& c : cases()) {
    auto root = build(c.tree);
    // The cast holds because the root of each tree in cases() is a composite. No window or backend
    // is needed for the arithmetic.
    arrange(static_cast<Composite&>(*root), c.client);
    for (const Expect& e : c.expected) {
      Widget* w = find(*root, e.name);
      ASSERT_NE(w, nullptr) << c.what << ": " << e.name;
      Rect b = w->bounds();
      EXPECT_EQ(b, e.bounds) << c.what << ": " << e.name << " at " << b.x << "," << b.y << " "
                             << b.width << "x" << b.height;
    }
  }
}

TEST(Layout, MinimumAndPreferredSizes) {
  struct SizeCase {
    const char* what;
    Description tree;
    Size min;
    Size hint;
  };
  // In the first case 1 and 3 are the horizontal margins: 1 + 20 + 3 = 24 wide, and 2 + 10 + 5 + 5
  // + 4 = 26 high. An explicit minimum works per axis, so {154, 0} leaves the height to the
  // content. A label shrunk to nothing still costs its spacing, hence 10 + 44. Grid columns and
  // rows take their largest cell: 20 and 30 wide, 10 and 15 high.
  const SizeCase sizes[] = {
      {"margins, spacing and the children's minimums",
       composite(vbox({1, 2, 3, 4}, 5), {fixed("a", {10, 10}), fixed("b", {20, 5})}),
       {24, 26},
       {24, 26}},
      {"an explicit minimum wins over the content",
       composite(hbox(), {fixed("a", {10, 10})}).minimum({154, 0}),
       {154, 10},
       {154, 10}},
      {"labels may shrink to nothing, buttons may not",
       composite(hbox({}, 10), {label("abcd"), pushButton("abcd")}),
       {10 + 44, 28},
       {24 + 10 + 44, 28}},
      {"grid columns and rows",
       composite(grid(2, {}, 6),
                 {fixed("a", {10, 10}), fixed("b", {30, 10}), fixed("c", {20, 15})}),
       {20 + 6 + 30, 10 + 6 + 15},
       {56, 31}},
      {"hidden children do not count",
       composite(vbox({}, 5), {fixed("a", {10, 10}), fixed("b", {99, 99}).hidden()}),
       {10, 10},
       {10, 10}},
  };
  for (const SizeCase& s : sizes) {
    auto root = build(s.tree);
    EXPECT_EQ(minimumSize(*root), s.min) << s.what;
    EXPECT_EQ(sizeHint(*root), s.hint) << s.what;
  }
}

TEST(Layout, CreatedWindowFollowsVisibilityTextAndResize) {
  HeadlessBackend backend;
  TableView* top = nullptr;
  TableView* bottom = nullptr;
  Label* text = nullptr;
  // bind stores the addresses of the created widgets in the three pointers, so they may be used
  // only after the window is built and while it exists.
  auto d = mainWindow("w", vbox(),
                      {composite(hbox(), {label("ab").bind(&text), stretch()}),
                       tableView(nullptr, {}).bind(&top), tableView(nullptr, {}).bind(&bottom)});
  // A 16 px text row plus 200 px that the two tables share equally.
  d.size = {200, 216};
  auto window = buildMainWindow(d);
  // A false result means that creation succeeded.
  ASSERT_FALSE(window->create(backend));
  EXPECT_EQ(top->bounds(), (Rect{0, 16, 200, 100}));
  EXPECT_EQ(bottom->bounds(), (Rect{0, 116, 200, 100}));
  // The backend must have been told about the bounds; how often is left open.
  EXPECT_GE(backend.updates(*top, Property::bounds), 1);

  bottom->setVisible(false);
  EXPECT_EQ(top->bounds(), (Rect{0, 16, 200, 200}));

  text->setText("abcdef");
  // Six letters of 6 px. The stretch beside the label absorbs the change, so the tables do not
  // move.
  EXPECT_EQ(text->bounds().width, 36);
  text->setText("fedcba");  // the same size
  EXPECT_EQ(text->bounds().width, 36);

  // Changes made while hidden show up when shown again.
  text->parent()->setVisible(false);
  text->setText("abcdefgh");
  // The hidden row gives up its 16 px, so the table starts at 0 and fills the full height.
  EXPECT_EQ(top->bounds(), (Rect{0, 0, 200, 216}));
  text->parent()->setVisible(true);
  // Eight letters of 6 px: the text set while hidden was measured by the time the row came back.
  EXPECT_EQ(text->bounds().width, 48);
  EXPECT_EQ(top->bounds(), (Rect{0, 16, 200, 200}));

  backend.resize(*window, {300, 116});
  // The second table is still hidden, so the first gets the whole 116 - 16 = 100 px.
  EXPECT_EQ(top->bounds(), (Rect{0, 16, 300, 100}));
}

TEST(TextExtent, Estimate) {
  struct Case {
    Font font;
    const char* text;
    Size size;
  };
  // ASCII characters count as half an em and the Chinese ones as a full em: at 10 pt the em is 13
  // px, so three of them make 39. Empty text has no width but keeps the line height. The bold row
  // has 13 characters of 14 px, the space included, plus 18 px.
  const Case cases[] = {
      {{"x", 9, false}, "abc", {18, 16}},
      {{"x", 10, false}, "仪表盘", {39, 17}},
      {{"x", 10, false}, "", {0, 17}},
      {{"x", 21, true}, "FerroWind VPN", {14 * 13 + 18, 37}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(estimateTextExtent(c.font, c.text), c.size) << c.text;
  }
}

}  // namespace
}  // namespace ui
