// The table's list view under Wine: its last column takes the rest of the width whenever the
// table is laid out, resized, refilled or rescaled (never narrower than its own width, with the
// vertical scroll bar accounted for and no horizontal one from the fill), a column the user drags
// keeps its width, and the stripes and the current row are painted up to the right edge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/win32/dpi.h"
#include "ui/win32/theme.h"
#include "win32_fixture.h"

namespace ui::win32 {
namespace {

using testing::changeMonitorDpi;
using testing::Gallery;
using testing::hex;

// What the list view shows of its columns.
struct Shown {
  std::vector<int> widths;
  int client = 0;       // client width: without a vertical scroll bar
  int headerRight = 0;  // right edge of the last header item
  bool horizontalBar = false;
  bool verticalBar = false;
};

Shown shown(HWND list) {
  Shown s;
  HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  const int n = static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    s.widths.push_back(static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, i, 0)));
  }
  RECT client{};
  GetClientRect(list, &client);
  s.client = client.right;
  RECT item{};
  if (n > 0 && SendMessageW(header, HDM_GETITEMRECT, n - 1, reinterpret_cast<LPARAM>(&item))) {
    s.headerRight = item.right;
  }
  const LONG_PTR style = GetWindowLongPtrW(list, GWL_STYLE);
  s.horizontalBar = (style & WS_HSCROLL) != 0;
  s.verticalBar = (style & WS_VSCROLL) != 0;
  return s;
}

int sum(const std::vector<int>& v, std::size_t count) {
  int total = 0;
  for (std::size_t i = 0; i < count && i < v.size(); ++i) total += v[i];
  return total;
}

std::vector<std::vector<std::string>> rowsOf(int n) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < n; ++i) rows.push_back({"组 " + std::to_string(i), "香港 01", "35 ms"});
  return rows;
}

class TableFill : public ::testing::Test {
 protected:
  void SetUp() override {
    FW_REQUIRE_DISPLAY();
    ASSERT_FALSE(g.create(backend));
    ShowWindow(handleOf(*g.window), SW_SHOW);
    backend.pumpMessages();
    list = listViewOf(*g.table);
    ASSERT_NE(list, nullptr);
  }
  void TearDown() override {
    setDpiForTesting(0);
    g.window.reset();
  }

  // The window's outer width becomes `width` pixels; the layout follows.
  void resizeWindow(int width) {
    HWND main = handleOf(*g.window);
    RECT r{};
    GetWindowRect(main, &r);
    SetWindowPos(main, nullptr, 0, 0, width, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    backend.pumpMessages();
  }

  // Every column but the last at its given width at `dpi`; the last one fills the client width
  // unless that would make it narrower than its own; the header ends where the columns do.
  void expectFilled(const char* what, UINT dpi = 96) {
    const Shown s = shown(list);
    const auto& columns = g.table->columns();
    ASSERT_EQ(s.widths.size(), columns.size()) << what;
    for (std::size_t i = 0; i + 1 < columns.size(); ++i) {
      EXPECT_EQ(s.widths[i], scaled(columns[i].width, dpi)) << what << ": column " << i;
    }
    const int others = sum(s.widths, columns.size() - 1);
    const int own = scaled(columns.back().width, dpi);
    EXPECT_EQ(s.widths.back(), std::max(own, s.client - others)) << what;
    EXPECT_EQ(s.headerRight, others + s.widths.back()) << what;
    if (others + own <= s.client) {
      EXPECT_FALSE(s.horizontalBar) << what << ": the fill makes no horizontal scroll bar";
    }
  }

  Win32Backend backend;
  Gallery g;
  HWND list = nullptr;
};

TEST_F(TableFill, LastColumnTakesTheRestAfterEveryResize) {
  const std::vector<ui::TableColumn> groups = {{"分组", 120}, {"当前线路", 140}, {"延迟", 80}};
  const std::vector<ui::TableColumn> wide = {{"分组", 300}, {"当前线路", 200}, {"延迟", 250}};
  struct Case {
    const char* what;
    int windowWidth;
    std::vector<ui::TableColumn> columns;
    int rows;
  } cases[] = {
      {"laid out wider than its columns", 640, groups, 4},
      {"window widened", 900, groups, 4},
      {"window narrowed again: the fill shrinks", 560, groups, 4},
      {"new columns", 640, {{"时间", 96}, {"事件", 150}}, 4},
      {"one column fills alone", 640, {{"事件", 100}}, 4},
      {"rows beyond the height: the vertical scroll bar is left out", 640, groups, 60},
      {"resized with the vertical scroll bar", 820, groups, 60},
      {"rows gone: the fill takes the scroll bar's place", 820, groups, 2},
      {"columns wider than the table keep their widths", 640, wide, 2},
      {"and fill again once the table is wide enough", 1000, wide, 2},
  };
  for (const Case& c : cases) {
    g.table->setColumns(c.columns);
    g.rows.rows = rowsOf(c.rows);
    g.rows.reset();
    resizeWindow(c.windowWidth);
    expectFilled(c.what);
    EXPECT_EQ(shown(list).verticalBar, c.rows == 60) << c.what;
    // The widget keeps the given widths: the fill is the backend's.
    EXPECT_EQ(g.table->columns(), c.columns) << c.what;
  }
}

TEST_F(TableFill, FillsAgainAfterADpiChange) {
  changeMonitorDpi(handleOf(*g.window), 144);
  backend.pumpMessages();
  expectFilled("at 144 DPI", 144);
  EXPECT_EQ(shown(list).widths[0], 180);
}

TEST_F(TableFill, ADraggedColumnKeepsItsWidthAndTheLastOneRefits) {
  const Shown before = shown(list);
  HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  // The user drags the first column's edge: the header reports the new width.
  RECT first{};
  SendMessageW(header, HDM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&first));
  const int y = (first.top + first.bottom) / 2;
  SendMessageW(header, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(first.right - 1, y));
  SendMessageW(header, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(first.right + 20, y));
  SendMessageW(header, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(first.right + 49, y));
  SendMessageW(header, WM_LBUTTONUP, 0, MAKELPARAM(first.right + 49, y));
  backend.pumpMessages();
  EXPECT_EQ(g.table->columns()[0].width, 170);
  EXPECT_EQ(g.table->columns().back().width, 80) << "the fill is not taken for the user's width";
  expectFilled("after a drag");
  EXPECT_EQ(shown(list).widths.back(), before.widths.back() - 50);
}

TEST_F(TableFill, StripesAndTheCurrentRowReachTheRightEdge) {
  g.rows.rows = rowsOf(6);
  g.rows.reset();
  g.table->setCurrentIndex(2);
  resizeWindow(900);
  const Shown s = shown(list);
  ASSERT_GT(s.client, sum(s.widths, s.widths.size() - 1) + 80 + 40) << "the fill is wide";
  auto canvas = testing::paintClient(list);
  struct Case {
    const char* what;
    int row;
    const char* colour;
  } cases[] = {
      {"even row", 0, "#18212F"},
      {"odd row's stripe", 1, "#1B2535"},
      {"current row", 2, "#233A59"},
      {"odd row after the current one", 3, "#1B2535"},
  };
  for (const Case& c : cases) {
    RECT row{};
    row.left = LVIR_BOUNDS;
    ASSERT_TRUE(SendMessageW(list, LVM_GETITEMRECT, c.row, reinterpret_cast<LPARAM>(&row)));
    const int y = (row.top + row.bottom) / 2;
    for (const int x : {s.client - 2, s.client - 40}) {
      EXPECT_EQ(hex(canvas->at(x, y)), c.colour) << c.what << " at x " << x;
    }
  }
}

}  // namespace
}  // namespace ui::win32
