// The dark theme on real controls under Wine: what it attaches to, the colours the painters put
// on the screen in each state (read back from the painted bitmap), the card regions, the table
// styler, the dark title bar and the fallback without comctl32's subclass functions.
#include <gtest/gtest.h>

#include <vector>

#include "ui/win32/dpi.h"
#include "ui/win32/theme.h"
#include "win32_fixture.h"

namespace ui::win32 {
namespace {

using testing::Canvas;
using testing::Gallery;
using testing::hex;
using testing::paintClient;

// Gives each test its own themed gallery, created and shown before the body runs. A skip in SetUp
// stops the test body but not TearDown, so TearDown also meets a window that was never created.
class ThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FW_REQUIRE_DISPLAY();
    // create returns an Error that converts to true on failure, so success is the false case.
    ASSERT_FALSE(g.create(backend));
    ShowWindow(handleOf(*g.window), SW_SHOW);
    backend.pumpMessages();
  }
  void TearDown() override {
    // A test may have overridden the DPI, as the 192 DPI switch case does. The override is not
    // part of the gallery, so it has to be taken back here or it would reach the next test.
    setDpiForTesting(0);
    g.window.reset();
  }

  // Declared before the gallery, so it is destroyed after it and outlives the native windows made
  // through it.
  Win32Backend backend;
  Gallery g;
};

TEST_F(ThemeTest, AttachesToEveryControlKind) {
  // Owner painted through the subclass: buttons of every name, the switch, the drop-down list,
  // the card (region only) and the table's list view and header.
  for (ui::Widget* w :
       std::vector<ui::Widget*>{g.standard, g.nav, g.primary, g.subnav, g.check, g.combo}) {
    // A null result means the window has no theme subclass, so each lookup is asserted before its
    // fields are read.
    const ThemeControl* c = themedControl(handleOf(*w));
    ASSERT_NE(c, nullptr) << w->text();
    EXPECT_TRUE(c->paint) << w->text();
    EXPECT_TRUE(c->interactive) << w->text();
  }
  EXPECT_NE(themedControl(handleOf(*g.combo))->listBrush.get(), nullptr);

  const ThemeControl* card = themedControl(handleOf(*g.card));
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->resize);
  EXPECT_FALSE(card->paint);

  HWND list = listViewOf(*g.table);
  const ThemeControl* listControl = themedControl(list);
  ASSERT_NE(listControl, nullptr);
  EXPECT_TRUE(listControl->listView);
  // The header is a child window of the list view with its own handle, so it is themed and looked
  // up separately from the list.
  HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  ASSERT_NE(header, nullptr);
  ASSERT_NE(themedControl(header), nullptr);
  EXPECT_TRUE(themedControl(header)->paint);

  // Edit fields: colours, flat frame and margins; no subclass.
  HWND edit = handleOf(*g.edit);
  EXPECT_EQ(themedControl(edit), nullptr);
  EXPECT_EQ(g.edit->background(), ui::Color::hex(0x1F2C3F));
  EXPECT_EQ(g.edit->textColor(), ui::Color::hex(0xEAF0FC));
  EXPECT_EQ(GetWindowLongPtrW(edit, GWL_EXSTYLE) & WS_EX_CLIENTEDGE, 0);
  // EM_GETMARGINS packs the left margin into the low word and the right margin into the high word.
  const LRESULT margins = SendMessageW(edit, EM_GETMARGINS, 0, 0);
  EXPECT_EQ(LOWORD(margins), 8);
  EXPECT_EQ(HIWORD(margins), 8);

  // An editable combo box only gets the system's dark theme.
  EXPECT_EQ(themedControl(handleOf(*g.editableCombo)), nullptr);

  // Table: its own styler over the old one, no border, dark list colours.
  EXPECT_NE(g.table->cellStyler(), nullptr);
  EXPECT_EQ(GetWindowLongPtrW(handleOf(*g.table), GWL_STYLE) & WS_BORDER, 0);
  EXPECT_EQ(hex(static_cast<COLORREF>(SendMessageW(list, LVM_GETBKCOLOR, 0, 0))), "#18212F");
  EXPECT_EQ(hex(static_cast<COLORREF>(SendMessageW(list, LVM_GETTEXTBKCOLOR, 0, 0))), "#18212F");
  EXPECT_EQ(hex(static_cast<COLORREF>(SendMessageW(list, LVM_GETTEXTCOLOR, 0, 0))), "#EAF0FC");
  // Later colour changes are turned into the palette's.
  SendMessageW(list, LVM_SETBKCOLOR, 0, RGB(255, 0, 0));
  // Both setters go straight to the native control, past the TableView. Only a handler in the
  // control's own message path can replace red and green; otherwise the reads below would give
  // #FF0000 and #00FF00.
  SendMessageW(list, LVM_SETTEXTCOLOR, 0, RGB(0, 255, 0));
  EXPECT_EQ(hex(static_cast<COLORREF>(SendMessageW(list, LVM_GETBKCOLOR, 0, 0))), "#18212F");
  EXPECT_EQ(hex(static_cast<COLORREF>(SendMessageW(list, LVM_GETTEXTCOLOR, 0, 0))), "#EAF0FC");
}

// One painting of a button. The rows below fill the fields by position, so a field added in the
// middle shifts the values of every row.
struct ButtonCase {
  const char* what;
  std::string name;
  bool selected = false;
  bool disabled = false;
  bool pressed = false;
  bool hover = false;
  // The colour expected near the top of the button, and also at the marker's place unless the case
  // is a selected nav button.
  COLORREF fill;
};

class ButtonStates : public ThemeTest, public ::testing::WithParamInterface<ButtonCase> {};

// Turns the same standard button into each case: name it, theme it again, set its states, paint
// once and sample three pixels.
TEST_P(ButtonStates, PaintTheStateColours) {
  const ButtonCase& c = GetParam();
  ui::PushButton* b = g.standard;
  b->setName(c.name);
  // The painter takes the name when the button is themed.
  uiThemeButton(*b);
  HWND h = handleOf(*b);
  b->setSelected(c.selected);
  b->setEnabled(!c.disabled);
  // BM_SETSTATE gives the button its pushed state without a click, so no command is raised and no
  // mouse capture is needed.
  if (c.pressed) SendMessageW(h, BM_SETSTATE, TRUE, 0);
  if (c.hover) {
    // A sent message reaches even a disabled window, which real mouse input would not. That lets
    // the disabled case carry hover and pressed at once.
    SendMessageW(h, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    // Checked before painting, so a failure in hover tracking is not mistaken for a wrong colour.
    ASSERT_TRUE(themedControl(h)->hover);
  }
  // Without the focus no focus ring can mix with the sampled colours.
  SetFocus(nullptr);
  auto canvas = paintClient(h);
  const int w = canvas->width(), height = canvas->height();
  // The fill, above the text; the square corner shows the card behind the button.
  EXPECT_EQ(hex(canvas->at(w / 2, 3)), hex(c.fill)) << c.what;
  EXPECT_EQ(hex(canvas->at(0, 0)), "#18212F") << c.what;
  // Only a selected nav button has the accent bar at its left. A selected subnav button has the
  // same selected fill but must show that fill at x = 6 too.
  if (c.name == "nav" && c.selected) {
    EXPECT_EQ(hex(canvas->at(6, height / 2)), "#6BA9FF") << c.what << ": marker";
  } else {
    EXPECT_EQ(hex(canvas->at(6, height / 2)), hex(c.fill)) << c.what << ": no marker";
  }
}

// Together the rows fix the order of the states: disabled wins over pressed and hover, hover wins
// over selected, and a primary button ignores selected but not hover, pressed or disabled.
INSTANTIATE_TEST_SUITE_P(
    Theme, ButtonStates,
    ::testing::Values(
        ButtonCase{"standard", "", false, false, false, false, RGB(0x1F, 0x2C, 0x3F)},
        ButtonCase{"standard hovered", "", false, false, false, true, RGB(0x2B, 0x3B, 0x52)},
        ButtonCase{"standard pressed", "", false, false, true, false, RGB(0x27, 0x41, 0x68)},
        ButtonCase{"standard disabled", "", false, true, false, false, RGB(0x23, 0x2D, 0x3E)},
        ButtonCase{"disabled beats pressed", "", false, true, true, true, RGB(0x23, 0x2D, 0x3E)},
        ButtonCase{"subnav selected", "subnav", true, false, false, false, RGB(0x23, 0x3A, 0x59)},
        ButtonCase{"subnav selected hovered", "subnav", true, false, false, true,
                   RGB(0x2B, 0x3B, 0x52)},
        ButtonCase{"nav takes the host colour", "nav", false, false, false, false,
                   RGB(0x18, 0x21, 0x2F)},
        ButtonCase{"nav selected", "nav", true, false, false, false, RGB(0x23, 0x3A, 0x59)},
        ButtonCase{"primary", "primary", false, false, false, false, RGB(0x31, 0x69, 0xD9)},
        ButtonCase{"primary selected stays blue", "primary", true, false, false, false,
                   RGB(0x31, 0x69, 0xD9)},
        ButtonCase{"primary hovered", "primary", false, false, false, true, RGB(0x3E, 0x77, 0xEB)},
        ButtonCase{"primary pressed", "primary", false, false, true, false, RGB(0x27, 0x41, 0x68)},
        ButtonCase{"primary disabled", "primary", false, true, false, false,
                   RGB(0x23, 0x2D, 0x3E)}));

// Wine keeps no keyboard-cue state (WM_QUERYUISTATE is always 0, WM_UPDATEUISTATE changes
// nothing), so a subclass in front of the theme's answers WM_QUERYUISTATE as Windows would.
LRESULT CALLBACK uiStateProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                             DWORD_PTR state) {
  // The state is the reference data passed to SetWindowSubclass, so one procedure serves both
  // cases: 0 hides no cue, UISF_HIDEFOCUS hides the focus cue.
  if (message == WM_QUERYUISTATE) return static_cast<LRESULT>(state);
  // Everything else, WM_PRINTCLIENT included, goes on to the theme's subclass, which does the
  // painting.
  return DefSubclassProc(h, message, wParam, lParam);
}

// Paints a focused button with the cues shown and hidden and compares its left edge. The drop-down
// list is then painted with the cues hidden and must keep its ring.
TEST_F(ThemeTest, FocusRingFollowsTheFocusCues) {
  HWND h = handleOf(*g.standard);
  SetFocus(h);
  ASSERT_EQ(GetFocus(), h);
  struct Case {
    const char* what;
    DWORD_PTR state;
    COLORREF edge;
  } cases[] = {
      {"cues shown", 0, RGB(0x6B, 0xA9, 0xFF)},
      {"cues hidden", UISF_HIDEFOCUS, RGB(0x1F, 0x2C, 0x3F)},
  };
  for (const Case& c : cases) {
    // The subclass installed last is called first, so this one answers before the theme's. The id
    // 7 together with the procedure identifies it for the removal below.
    ASSERT_TRUE(SetWindowSubclass(h, uiStateProc, 7, c.state));
    auto canvas = paintClient(h);
    RemoveWindowSubclass(h, uiStateProc, 7);
    // The ring is on the outermost column. With the cues hidden that column has the same #1F2C3F
    // as the fill, so no separate edge is visible.
    EXPECT_EQ(hex(canvas->at(0, canvas->height() / 2)), hex(c.edge)) << c.what;
    // The inside has the same colour in both cases, so the cue state may change only the edge.
    EXPECT_EQ(hex(canvas->at(canvas->width() / 2, 3)), "#1F2C3F") << c.what;
  }

  // A focused drop-down list always shows its ring.
  HWND combo = handleOf(*g.combo);
  SetFocus(combo);
  ASSERT_EQ(GetFocus(), combo);
  ASSERT_TRUE(SetWindowSubclass(combo, uiStateProc, 7, UISF_HIDEFOCUS));
  auto canvas = paintClient(combo);
  RemoveWindowSubclass(combo, uiStateProc, 7);
  EXPECT_EQ(hex(canvas->at(0, canvas->height() / 2)), "#6BA9FF");
}

// One painting of the switch. Here card means the switch's own plate behind its text, not the
// gallery's card, which shows only at the rounded corner.
struct SwitchCase {
  const char* what;
  bool checked = false;
  bool hover = false;
  bool disabled = false;
  UINT dpi = 96;
  COLORREF track;
  COLORREF card;
  COLORREF knob;
};

class SwitchStates : public ThemeTest, public ::testing::WithParamInterface<SwitchCase> {};

// Works out the switch's geometry from the control's size and the DPI, then samples the middle of
// the knob, the track beside it, the plate and the corner.
TEST_P(SwitchStates, PaintTrackKnobAndCard) {
  const SwitchCase& c = GetParam();
  HWND h = handleOf(*g.check);
  g.check->setChecked(c.checked);
  g.check->setEnabled(!c.disabled);
  if (c.hover) SendMessageW(h, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
  SetFocus(nullptr);
  // The DPI changes only after the window was laid out and no WM_DPICHANGED is sent. The control
  // keeps its size while the lengths inside it are painted at the new scale.
  setDpiForTesting(c.dpi);
  auto canvas = paintClient(h);
  const auto s = [&](int v) { return scaled(v, c.dpi); };
  const int w = canvas->width(), height = canvas->height();
  // For a 200 by 34 control at 96 DPI the track runs from x = 160 to 191 and starts at y = 9. The
  // knob starts at x = 163 when off and at 177 when on, and at y = 12.
  const int trackRight = w - s(9);
  const int trackLeft = trackRight - s(31);
  const int centre = height / 2;
  const int trackTop = centre - s(17) / 2;
  // The knob keeps the same inset of 3 from whichever end it rests at. At 192 DPI and 200 pixels
  // of width the checked knob starts at 182 - 6 - 22 = 154.
  const int knobLeft = c.checked ? trackRight - s(3) - s(11) : trackLeft + s(3);
  const int knobTop = trackTop + s(3);
  // One row below the track's top is still above the knob, which starts 3 units down, so this
  // sample is track colour in both positions.
  EXPECT_EQ(hex(canvas->at(trackLeft + s(15), trackTop + 1)), hex(c.track)) << c.what;
  EXPECT_EQ(hex(canvas->at(knobLeft + s(11) / 2, knobTop + s(11) / 2)), hex(c.knob)) << c.what;
  EXPECT_EQ(hex(canvas->at(s(10), 3)), hex(c.card)) << c.what;
  EXPECT_EQ(hex(canvas->at(0, 0)), "#18212F") << c.what;
}

// The disabled row is also checked: its track stays blue and only the knob turns grey.
INSTANTIATE_TEST_SUITE_P(
    Theme, SwitchStates,
    ::testing::Values(SwitchCase{"off", false, false, false, 96, RGB(0x31, 0x41, 0x59),
                                 RGB(0x1F, 0x2C, 0x3F), RGB(0xEA, 0xF0, 0xFC)},
                      SwitchCase{"on", true, false, false, 96, RGB(0x31, 0x69, 0xD9),
                                 RGB(0x1F, 0x2C, 0x3F), RGB(0xEA, 0xF0, 0xFC)},
                      SwitchCase{"hovered", false, true, false, 96, RGB(0x31, 0x41, 0x59),
                                 RGB(0x2B, 0x3B, 0x52), RGB(0xEA, 0xF0, 0xFC)},
                      SwitchCase{"disabled knob is muted", true, false, true, 96,
                                 RGB(0x31, 0x69, 0xD9), RGB(0x1F, 0x2C, 0x3F),
                                 RGB(0x9B, 0xAC, 0xC1)},
                      SwitchCase{"lengths scale at 192 DPI", true, false, false, 192,
                                 RGB(0x31, 0x69, 0xD9), RGB(0x1F, 0x2C, 0x3F),
                                 RGB(0xEA, 0xF0, 0xFC)}));

// Paints the closed drop-down list twice and checks the body colour and the exact outline of the
// arrow.
TEST_F(ThemeTest, DropDownListBodyAndArrow) {
  HWND h = handleOf(*g.combo);
  g.combo->setCurrentIndex(1);
  SetFocus(nullptr);
  struct Case {
    const char* what;
    bool hover;
    COLORREF body;
  } cases[] = {{"plain", false, RGB(0x1F, 0x2C, 0x3F)}, {"hovered", true, RGB(0x2B, 0x3B, 0x52)}};
  for (const Case& c : cases) {
    // Nothing clears the hover between the cases, so the hovered case has to come last.
    if (c.hover) SendMessageW(h, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    auto canvas = paintClient(h);
    const int w = canvas->width(), centre = canvas->height() / 2;
    EXPECT_EQ(hex(canvas->at(w / 2, 3)), hex(c.body)) << c.what;
    // Arrow rows: 9, 7, 5 and 3 pixels wide from right - 19 + i.
    for (int i = 0; i < 4; ++i) {
      // With a width of 200, row 0 covers x = 181 to 189 and row 3 covers 184 to 186: each row
      // loses one pixel at both ends.
      EXPECT_EQ(hex(canvas->at(w - 19 + i, centre + i)), "#9BACC1") << c.what << " row " << i;
      EXPECT_EQ(hex(canvas->at(w - 10 - i - 1, centre + i)), "#9BACC1") << c.what << " row " << i;
      // The first pixel to the right of the row must be body colour, which catches an arrow that
      // is one pixel too wide.
      EXPECT_EQ(hex(canvas->at(w - 10 - i, centre + i)), hex(c.body)) << c.what << " row " << i;
    }
    // A fifth row would be this single pixel. The arrow ends after four rows, so it must have the
    // body's colour.
    EXPECT_EQ(hex(canvas->at(w - 15, centre + 4)), hex(c.body)) << c.what << ": below the tip";
  }
}

TEST_F(ThemeTest, HeaderAndListBackgrounds) {
  HWND list = listViewOf(*g.table);
  HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  auto head = paintClient(header);
  EXPECT_EQ(hex(head->at(2, 2)), "#1F2C3F");
  // The columns add up to 340 while the table is at least 400 wide, so the far corner can lie
  // beyond the last column, and it must be dark as well.
  EXPECT_EQ(hex(head->at(head->width() - 2, head->height() - 2)), "#1F2C3F");

  Canvas erase(50, 20);
  // WM_ERASEBKGND carries the device context in wParam. The result 1 tells Windows that the
  // background is done, and the pixel below shows that it was really filled.
  EXPECT_EQ(SendMessageW(list, WM_ERASEBKGND, reinterpret_cast<WPARAM>(erase.dc()), 0), 1);
  EXPECT_EQ(hex(erase.at(10, 10)), "#18212F");
}

// Covers the three steps of a card's region: the first rounded one, none for a move that keeps the
// size, and a new one after a resize.
TEST_F(ThemeTest, CardResizedToTheSameSizeGetsNoNewRegion) {
  HWND h = handleOf(*g.card);
  RECT wr{};
  GetWindowRect(h, &wr);
  // Window regions are measured from the window's top left corner, so the size is taken from the
  // window rectangle and not from the client area.
  const int width = wr.right - wr.left, height = wr.bottom - wr.top;
  ASSERT_GT(width, 0);

  // The card's rounded region: corners out, the middle in.
  HRGN region = CreateRectRgn(0, 0, 0, 0);
  // GetWindowRgn copies into a region that must already exist, hence the empty one above. ERROR
  // means that the window has no region.
  ASSERT_NE(GetWindowRgn(h, region), ERROR);
  EXPECT_FALSE(PtInRegion(region, 0, 0));
  EXPECT_FALSE(PtInRegion(region, width - 1, height - 1));
  EXPECT_TRUE(PtInRegion(region, width / 2, height / 2));
  // The middle of the left edge is inside, so only the corners are cut and the card keeps its full
  // width.
  EXPECT_TRUE(PtInRegion(region, 0, height / 2));

  // Mark the window with a region of our own: a move to the same size must leave it.
  SetWindowRgn(h, CreateRectRgn(0, 0, 5, 5), FALSE);
  // WINDOWPOS gives a child's position in the parent's client coordinates, while GetWindowRect
  // gives screen coordinates.
  POINT origin{wr.left, wr.top};
  ScreenToClient(GetParent(h), &origin);
  WINDOWPOS same{h, nullptr, origin.x, origin.y, width, height, SWP_NOZORDER};
  // Sent by hand, so the handler certainly runs even though nothing about the window has changed.
  SendMessageW(h, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&same));
  ASSERT_NE(GetWindowRgn(h, region), ERROR);
  RECT box{};
  GetRgnBox(region, &box);
  // A rebuilt region would span the whole card. A box that still ends at 5 shows that the marker
  // region was left in place.
  EXPECT_EQ(box.right, 5);
  EXPECT_EQ(box.bottom, 5);

  // A new size gets a new rounded region of that size.
  SetWindowPos(h, nullptr, 0, 0, width - 20, height - 10, SWP_NOMOVE | SWP_NOZORDER);
  ASSERT_NE(GetWindowRgn(h, region), ERROR);
  GetRgnBox(region, &box);
  // Leaves a few pixels for how a rounded region's box is measured: a card 620 wide shrinks to
  // 600, and a right edge from 596 to 601 passes.
  EXPECT_GT(box.right, width - 25);
  EXPECT_LE(box.right, width - 19);
  EXPECT_FALSE(PtInRegion(region, 0, 0));
  EXPECT_TRUE(PtInRegion(region, (width - 20) / 2, (height - 10) / 2));
  // This is only our own copy. A region handed to SetWindowRgn belongs to the system and must not
  // be deleted here.
  DeleteObject(region);
}

// Records the cells it sees and changes what the case says.
class RecordingStyler final : public ui::CellStyler {
 public:
  std::vector<int> rows;
  // When empty, the styler only records and leaves the cell's colours alone.
  std::optional<ui::Color> background;
  void StyleCell(ui::CellStyle& style) override {
    rows.push_back(style.row);
    if (background) style.background = *background;
  }
};

// Calls the theme's styler directly with hand-made cells, so each result comes from the styler and
// not from the list view's drawing.
TEST_F(ThemeTest, TableCellColours) {
  ui::TableView* table = g.table;
  ui::CellStyler* colours = table->cellStyler();
  ASSERT_NE(colours, nullptr);
  table->setCurrentIndex(1);

  struct Case {
    const char* what;
    int row;
    // Row 1 has two texts, so column 2 is an empty cell. Column -1 stands for the row outside its
    // columns: it gets the colour but nothing is drawn.
    int column;
    bool painted;
    COLORREF background;
  } cases[] = {
      {"even row", 0, 0, false, RGB(0x18, 0x21, 0x2F)},
      {"odd row", 3, 1, false, RGB(0x1B, 0x25, 0x35)},
      {"current row is painted", 1, 0, true, RGB(0x23, 0x3A, 0x59)},
      {"current row, column past a short row", 1, 2, true, RGB(0x23, 0x3A, 0x59)},
      {"current row outside any column", 1, -1, false, RGB(0x23, 0x3A, 0x59)},
  };
  for (const Case& c : cases) {
    // A fresh magenta canvas for each case, so paint from an earlier case can't be taken for this
    // one's.
    Canvas canvas(120, 24);
    ui::CellStyle style;
    style.row = c.row;
    style.column = c.column;
    style.bounds = {0, 0, 120, 24};
    // The cell style carries the device context as a plain integer, so the handle is cast.
    style.canvas = reinterpret_cast<std::uintptr_t>(canvas.dc());
    colours->StyleCell(style);
    EXPECT_EQ(style.painted, c.painted) << c.what;
    EXPECT_EQ(hex(RGB(style.background.red, style.background.green, style.background.blue)),
              hex(c.background))
        << c.what;
    EXPECT_EQ(style.textColor, ui::Color::hex(0xEAF0FC)) << c.what;
    if (c.painted) {
      // The text starts 6 pixels in; the fill is there before it and across an empty cell.
      EXPECT_EQ(hex(canvas.at(2, 12)), hex(c.background)) << c.what;
      EXPECT_EQ(hex(canvas.at(2, 1)), hex(c.background)) << c.what;
    } else {
      // For these rows the styler only reports colours and leaves the drawing to the table, so the
      // canvas keeps its magenta.
      EXPECT_EQ(hex(canvas.at(2, 12)), "#FF00FF") << c.what << ": nothing painted";
    }
  }
}

TEST_F(ThemeTest, TableStylerKeepsTheOldOne) {
  RecordingStyler old;
  old.background = ui::Color::hex(0x00AA00);
  // Replaces the styler that theming put there in SetUp. Theming the table again then wraps this
  // one.
  g.table->setCellStyler(&old);
  uiThemeTable(*g.table);
  ui::CellStyler* colours = g.table->cellStyler();
  ASSERT_NE(colours, &old);
  g.table->setCurrentIndex(2);
  Canvas canvas(60, 20);
  ui::CellStyle style;
  style.row = 2;
  style.column = 1;
  style.bounds = {0, 0, 60, 20};
  style.canvas = reinterpret_cast<std::uintptr_t>(canvas.dc());
  colours->StyleCell(style);
  // Exactly one call per cell, with the row passed on unchanged.
  ASSERT_EQ(old.rows, std::vector<int>{2});
  // The old styler's change wins and the current row is painted in it.
  EXPECT_TRUE(style.painted);
  // Green instead of #233A59: the current row's colour gives way to a background set by the old
  // styler.
  EXPECT_EQ(hex(canvas.at(2, 10)), "#00AA00");
  // The old styler is a local and dies at the end of this test, before TearDown destroys the
  // table, so the table has to let go first.
  g.table->setCellStyler(nullptr);
}

// The fake is a plain function pointer without a context argument, so its record and its
// programmed result are globals.
std::vector<DWORD> dwmCalls;
HRESULT dwmResult20 = S_OK;
HRESULT WINAPI fakeDwm(HWND, DWORD attribute, LPCVOID value, DWORD size) {
  EXPECT_EQ(size, sizeof(BOOL));
  EXPECT_EQ(*static_cast<const BOOL*>(value), TRUE);
  dwmCalls.push_back(attribute);
  // Only attribute 20 can be made to fail; 19 succeeds, so a sequence has at most the two calls.
  return attribute == 20 ? dwmResult20 : S_OK;
}

TEST_F(ThemeTest, DarkTitleBarFallsBackToAttribute19) {
  // S_FALSE passes the SUCCEEDED macro but still has to lead to the second attempt, so only an
  // exact S_OK may end the sequence.
  struct Case {
    HRESULT result20;
    std::vector<DWORD> calls;
  } cases[] = {
      {S_OK, {20}},
      {E_INVALIDARG, {20, 19}},
      {S_FALSE, {20, 19}},
  };
  for (const Case& c : cases) {
    // The calls add up over the cases, so the list is emptied before each one.
    dwmCalls.clear();
    dwmResult20 = c.result20;
    setDwmSetWindowAttributeForTesting(&fakeDwm);
    applyUITheme(*g.window);
    // Taken back before the check, so the fake is not in use when the window is destroyed.
    setDwmSetWindowAttributeForTesting(nullptr);
    EXPECT_EQ(dwmCalls, c.calls) << std::hex << c.result20;
  }
}

// Not a ThemeTest, because the gallery has to be destroyed inside the test for the counts to be
// compared afterwards.
TEST(ThemeSubclass, WindowsLeaveTheThemeWhenDestroyed) {
  FW_REQUIRE_DISPLAY();
  // Compared with a starting count and not with zero, so only this gallery's own windows matter.
  const std::size_t before = themedWindowCount();
  {
    Win32Backend backend;
    Gallery g;
    ASSERT_FALSE(g.create(backend));
    EXPECT_GT(themedWindowCount(), before);
    EXPECT_EQ(liveThemeBrushes(), 1u);  // the drop-down list's
  }
  EXPECT_EQ(themedWindowCount(), before);
  EXPECT_EQ(liveThemeBrushes(), 0u);
}

DWORD gdiObjects() {
  return GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
}

// Compares the process's GDI object count around a second gallery; a first one is made and dropped
// to take the one-time allocations out of the comparison.
TEST(ThemeSubclass, FallbackWithoutSubclassFunctionsLeaksNoBrush) {
  FW_REQUIRE_DISPLAY();
  // Value-initialised, so its function pointers are null. Its address is handed over, so it has to
  // stay alive until the setter is called with nullptr.
  const SubclassApi none{};
  setSubclassApiForTesting(&none);
  // Once first: fonts and stock objects the system creates on first use.
  {
    Win32Backend backend;
    Gallery g;
    ASSERT_FALSE(g.create(backend));
  }
  const DWORD before = gdiObjects();
  {
    Win32Backend backend;
    Gallery g;
    ASSERT_FALSE(g.create(backend));
    // No control can be recorded as themed without a subclass to notice its destruction, and no
    // brush may be kept for one.
    EXPECT_EQ(themedWindowCount(), 0u);
    EXPECT_EQ(liveThemeBrushes(), 0u);
    EXPECT_EQ(themedControl(handleOf(*g.standard)), nullptr);
    // What is set directly stays: edit colours, list-view colours, the table styler.
    EXPECT_EQ(g.edit->background(), ui::Color::hex(0x1F2C3F));
    HWND list = listViewOf(*g.table);
    EXPECT_EQ(hex(static_cast<COLORREF>(SendMessageW(list, LVM_GETBKCOLOR, 0, 0))), "#18212F");
    EXPECT_NE(g.table->cellStyler(), nullptr);
    // Cards still get their region.
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    // The first region is set while theming and does not depend on the subclass.
    EXPECT_NE(GetWindowRgn(handleOf(*g.card), region), ERROR);
    DeleteObject(region);
  }
  // Restored before the skip below can leave the test, or later tests would run without
  // subclassing.
  setSubclassApiForTesting(nullptr);
  const DWORD after = gdiObjects();
  // A zero count both times says nothing about leaks, so the test is reported as skipped and not
  // as passed.
  if (before == 0 && after == 0) {
    GTEST_SKIP() << "GetGuiResources reports no GDI objects (a stub in Wine); the theme's own "
                    "brush count was checked above";
  }
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace ui::win32
