// The win32 backend under Wine: native controls mirror the widget state, state pushed later
// reaches them, user actions come back as the widgets' user calls (and pushes do not), geometry
// is placed as laid out, the dispatcher wakes the loop, windows close as asked, dialogs run
// modally, and Chinese text has glyphs.
#include <gtest/gtest.h>

#include <thread>

#include "base/win/wide.h"
#include "support/wait.h"
#include "ui/toolkit/layout.h"
#include "ui/win32/dpi.h"
#include "ui/win32/theme.h"
#include "win32_fixture.h"

namespace ui::win32 {
namespace {

using testing::changeMonitorDpi;
using testing::Gallery;
using testing::hex;

// Runs the toolkit on real Win32 controls and compares both sides: widget setters are checked by
// querying the native control, and messages sent as the user's input are checked by reading the
// widget and its events. BackendTest holds the backend and a Gallery of widgets; create makes the
// native windows, and handles can be read only after it. State set before create must show up in
// the new controls, and state set later must be pushed to them. Posted functions and messages take
// effect only when pumpMessages, the window's run or a dialog's modal loop handles them, so tests
// pump before they check.
std::string textOf(HWND h) {
  wchar_t buffer[512] = {};
  GetWindowTextW(h, buffer, 512);
  return base::win::narrow(buffer);
}

// The text of the tooltip the window's tooltip control holds for `tool`; "(none)" without one.
std::string toolTipText(const ui::MainWindow& window, HWND tool) {
  // Carries the owner into the enumeration and the tooltip window out of it. The callback must be
  // a plain function without captures, so the struct travels through its LPARAM.
  struct Find {
    HWND owner;
    HWND tip = nullptr;
  } find{handleOf(window)};
  // A tooltip control is a top-level popup and not a child of the window, so it is looked for
  // among this thread's windows by class name and owner. The owner check keeps the tooltips of
  // other windows out.
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND h, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<Find*>(p);
        wchar_t cls[64] = {};
        GetClassNameW(h, cls, 64);
        if (std::wstring(cls) == TOOLTIPS_CLASSW && GetWindow(h, GW_OWNER) == f->owner) f->tip = h;
        // TRUE continues the enumeration, so the last match is the one kept.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&find));
  if (find.tip == nullptr) return "(none)";
  wchar_t text[256] = {};
  TTTOOLINFOW info{};
  // The control uses cbSize to tell which version of the structure it was given, so it must be set
  // before the message is sent.
  info.cbSize = sizeof(info);
  // A tool is identified by the pair of hwnd and uId, here the parent window and the control's own
  // handle. Both have to match what the backend registered or the lookup finds nothing.
  info.hwnd = GetParent(tool);
  info.uId = reinterpret_cast<UINT_PTR>(tool);
  info.lpszText = text;
  // Fails when the tool is not registered, which is how a removed tooltip is told from one that is
  // there.
  if (!SendMessageW(find.tip, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&info)))
    return "(none)";
  SendMessageW(find.tip, TTM_GETTEXTW, 256, reinterpret_cast<LPARAM>(&info));
  return base::win::narrow(text);
}

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FW_REQUIRE_DISPLAY();
    g.window->setText("FerroWind VPN");
  }
  void create(bool themed = false) { ASSERT_FALSE(g.create(backend, themed)); }
  // Declared before the gallery so that it is destroyed after it: the gallery's window and
  // controls still need their backend when they go.
  Win32Backend backend;
  Gallery g;
};

TEST_F(BackendTest, ControlsStartWithTheWidgetState) {
  create();
  // The title was set in SetUp before the window was made, so finding the window by that title
  // shows that state from before creation is carried over.
  EXPECT_EQ(FindWindowW(nullptr, L"FerroWind VPN"), handleOf(*g.window));
  EXPECT_EQ(textOf(handleOf(*g.standard)), "标准");
  EXPECT_EQ(textOf(handleOf(*g.check)), "系统代理");

  HWND label = handleOf(*g.label);
  EXPECT_EQ(textOf(label), "A & B 标签");
  // Without SS_NOPREFIX a static control takes the & as a mark that underlines the next character
  // and does not draw it.
  EXPECT_NE(GetWindowLongPtrW(label, GWL_STYLE) & SS_NOPREFIX, 0) << "& is shown as it is";
  EXPECT_NE(GetWindowLongPtrW(label, GWL_STYLE) & SS_ENDELLIPSIS, 0);

  HWND edit = handleOf(*g.edit);
  wchar_t cue[64] = {};
  ASSERT_TRUE(SendMessageW(edit, EM_GETCUEBANNER, reinterpret_cast<WPARAM>(cue), 64));
  EXPECT_EQ(base::win::narrow(cue), "筛选日志");
  EXPECT_EQ(SendMessageW(edit, EM_GETLIMITTEXT, 0, 0), 64);
  // Zero means the edit control has no mask character and shows its text plainly.
  EXPECT_EQ(SendMessageW(edit, EM_GETPASSWORDCHAR, 0, 0), 0);
  EXPECT_NE(SendMessageW(handleOf(*g.password), EM_GETPASSWORDCHAR, 0, 0), 0);

  HWND combo = handleOf(*g.combo);
  EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 3);
  // CB_ERR is the combo box's way of saying that nothing is selected, the state the toolkit calls
  // index -1.
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR);

  HWND list = listViewOf(*g.table);
  EXPECT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 4);
  HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  EXPECT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 3);
  EXPECT_EQ(SendMessageW(list, LVM_GETCOLUMNWIDTH, 1, 0), 140);
  EXPECT_NE(GetWindowLongPtrW(list, GWL_STYLE) & LVS_NOSORTHEADER, 0);
  // The list view asks the model for the texts it shows.
  wchar_t cell[64] = {};
  LVITEMW item{};
  item.iSubItem = 1;
  item.pszText = cell;
  item.cchTextMax = 64;
  SendMessageW(list, LVM_GETITEMTEXTW, 0, reinterpret_cast<LPARAM>(&item));
  EXPECT_EQ(base::win::narrow(cell), "香港 01");
  // The buffer still holds the text from the read before, so an empty result shows that the list
  // view really answered for the missing cell.
  item.iSubItem = 2;
  SendMessageW(list, LVM_GETITEMTEXTW, 1, reinterpret_cast<LPARAM>(&item));
  EXPECT_EQ(base::win::narrow(cell), "") << "a short row";
}

// Each case changes a widget and then asks the native control, without pumping in between, so the
// push has to arrive within the setter call.
TEST_F(BackendTest, PushedStateReachesTheControls) {
  create();
  // The cases run in order on the same controls and build on each other: index 1 is valid because
  // the case before it set two items, and the tooltip cases add, change and then remove the same
  // tip.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<bool()> shows;
  } cases[] = {
      {"button text", [&] { g.standard->setText("检测"); },
       [&] { return textOf(handleOf(*g.standard)) == "检测"; }},
      {"disabled", [&] { g.primary->setEnabled(false); },
       [&] { return !IsWindowEnabled(handleOf(*g.primary)); }},
      {"hidden", [&] { g.label->setVisible(false); },
       [&] { return !IsWindowVisible(handleOf(*g.label)); }},
      {"checked", [&] { g.check->setChecked(true); },
       [&] { return SendMessageW(handleOf(*g.check), BM_GETCHECK, 0, 0) == BST_CHECKED; }},
      {"combo items",
       [&] {
         g.combo->setItems({"一", "二"});
       },
       [&] { return SendMessageW(handleOf(*g.combo), CB_GETCOUNT, 0, 0) == 2; }},
      {"combo index", [&] { g.combo->setCurrentIndex(1); },
       [&] { return SendMessageW(handleOf(*g.combo), CB_GETCURSEL, 0, 0) == 1; }},
      {"password mode on", [&] { g.edit->setPasswordMode(true); },
       [&] { return SendMessageW(handleOf(*g.edit), EM_GETPASSWORDCHAR, 0, 0) != 0; }},
      {"password mode off", [&] { g.edit->setPasswordMode(false); },
       [&] { return SendMessageW(handleOf(*g.edit), EM_GETPASSWORDCHAR, 0, 0) == 0; }},
      {"table row", [&] { g.table->setCurrentIndex(2); },
       [&] {
         // Starting from -1 makes the search begin at the first row, so the answer is the lowest
         // selected row, or -1 when there is none.
         return SendMessageW(listViewOf(*g.table), LVM_GETNEXTITEM, static_cast<WPARAM>(-1),
                             LVNI_SELECTED) == 2;
       }},
      {"rows reset",
       [&] {
         // The data shrinks first and is announced after, because the list asks for the row count
         // when it hears of the reset.
         g.rows.rows.resize(2);
         g.rows.reset();
       },
       [&] { return SendMessageW(listViewOf(*g.table), LVM_GETITEMCOUNT, 0, 0) == 2; }},
      {"columns",
       [&] {
         g.table->setColumns({{"时间", 96}});
       },
       [&] {
         HWND header =
             reinterpret_cast<HWND>(SendMessageW(listViewOf(*g.table), LVM_GETHEADER, 0, 0));
         return SendMessageW(header, HDM_GETITEMCOUNT, 0, 0) == 1;
       }},
      {"selected mark", [&] { g.subnav->setSelected(true); },
       [&] { return uiButtonSelected(handleOf(*g.subnav)); }},
      {"tooltip", [&] { g.label->setToolTip("203.0.113.7"); },
       [&] { return toolTipText(*g.window, handleOf(*g.label)) == "203.0.113.7"; }},
      {"tooltip changed", [&] { g.label->setToolTip("198.51.100.2"); },
       [&] { return toolTipText(*g.window, handleOf(*g.label)) == "198.51.100.2"; }},
      {"tooltip emptied", [&] { g.label->setToolTip(""); },
       [&] { return toolTipText(*g.window, handleOf(*g.label)) == "(none)"; }},
      {"window title", [&] { g.window->setText("另一个"); },
       [&] { return textOf(handleOf(*g.window)) == "另一个"; }},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_TRUE(c.shows()) << c.what;
  }
}

// Guards against echoes: a native control may notify its parent when a push changes it, and that
// must not be taken for a user's action. Each count below is exact, so an extra event fails the
// test.
TEST_F(BackendTest, UserActionsComeBackAndPushesDoNot) {
  create();
  int clicks = 0, checks = 0, edits = 0, picks = 0, rowsPicked = 0;
  g.standard->clicked.connect([&] { ++clicks; });
  g.check->clicked.connect([&] { ++checks; });
  g.edit->textChanged.connect([&] { ++edits; });
  g.combo->currentIndexChanged.connect([&] { ++picks; });
  g.table->currentIndexChanged.connect([&] { ++rowsPicked; });

  // The program's changes raise only the toolkit's own events, once.
  g.edit->setText("abc");
  g.check->setChecked(true);
  g.combo->setCurrentIndex(0);
  g.table->setCurrentIndex(0);
  // Lets notifications that were only queued arrive before the counts are read, so a late echo
  // would be seen too.
  backend.pumpMessages();
  EXPECT_EQ(edits, 1);
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(picks, 1);
  EXPECT_EQ(rowsPicked, 1);

  // The user's.
  SendMessageW(handleOf(*g.standard), BM_CLICK, 0, 0);
  EXPECT_EQ(clicks, 1);
  // The box was checked by the program above, so this click clears it and raises the one click
  // event.
  SendMessageW(handleOf(*g.check), BM_CLICK, 0, 0);
  EXPECT_EQ(checks, 1);
  EXPECT_FALSE(g.check->checked());

  HWND edit = handleOf(*g.edit);
  // Puts the caret behind "abc", since a typed character goes in at the selection. The d then
  // gives "abcd".
  SendMessageW(edit, EM_SETSEL, 3, 3);
  SendMessageW(edit, WM_CHAR, L'd', 0);
  EXPECT_EQ(g.edit->text(), "abcd");
  EXPECT_EQ(edits, 2);

  HWND combo = handleOf(*g.combo);
  // CB_SETCURSEL changes the selection without notifying the parent. The CBN_SELCHANGE that a real
  // pick would cause is therefore sent by hand, with the control's id in the low word and its
  // handle in lParam.
  SendMessageW(combo, CB_SETCURSEL, 2, 0);
  SendMessageW(GetParent(combo), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(combo), CBN_SELCHANGE),
               reinterpret_cast<LPARAM>(combo));
  EXPECT_EQ(g.combo->currentIndex(), 2);
  EXPECT_EQ(picks, 2);

  HWND list = listViewOf(*g.table);
  LVITEMW select{};
  // The mask says which state bits the message may change. Setting both makes row 3, the last of
  // four, selected and focused as a click would, and the list view sends its own notification for
  // it.
  select.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  select.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageW(list, LVM_SETITEMSTATE, 3, reinterpret_cast<LPARAM>(&select));
  backend.pumpMessages();
  EXPECT_EQ(g.table->currentIndex(), 3);
  EXPECT_EQ(rowsPicked, 2);
}

TEST_F(BackendTest, EnterInALineEditIsReported) {
  create();
  std::vector<int> keys;
  g.password->keyDown.connect([&](int vk) { keys.push_back(vk); });
  HWND h = handleOf(*g.password);
  // Posted and not sent, so that the keys pass through the message loop like real ones. A loop
  // that handles dialog keys could swallow Enter before the edit control sees it.
  PostMessageW(h, WM_KEYDOWN, VK_RETURN, 0);
  PostMessageW(h, WM_KEYDOWN, 'A', 0);
  backend.pumpMessages();
  EXPECT_EQ(keys, (std::vector<int>{13, 'A'}));
}

// Compares window rectangles with the toolkit's bounds one to one. The two agree only while no DPI
// scaling applies; the scaled case has its own test.
TEST_F(BackendTest, ControlsSitWhereTheLayoutPutsThem) {
  create();
  for (ui::Widget* w : std::vector<ui::Widget*>{g.card, g.standard, g.check, g.edit, g.table}) {
    HWND h = handleOf(*w);
    RECT r{};
    GetWindowRect(h, &r);
    // GetWindowRect answers in screen coordinates, while bounds are relative to the parent.
    // Passing 2 points converts both corners of the rectangle in one call.
    MapWindowPoints(nullptr, GetParent(h), reinterpret_cast<POINT*>(&r), 2);
    const ui::Rect b = w->bounds();
    EXPECT_EQ(r.left, b.x) << w->text();
    EXPECT_EQ(r.top, b.y) << w->text();
    EXPECT_EQ(r.right - r.left, b.width) << w->text();
    EXPECT_EQ(r.bottom - r.top, b.height) << w->text();
  }
  // The client size reached the toolkit, which laid the card out inside its margins.
  RECT client{};
  GetClientRect(handleOf(*g.window), &client);
  EXPECT_EQ(g.window->clientSize(), (ui::Size{client.right, client.bottom}));
  // The margin is 10 on each side, so the card starts at 10 and is 20 narrower than the client
  // area: 400 would leave 380.
  EXPECT_EQ(g.card->bounds().x, 10);
  EXPECT_EQ(g.card->bounds().width, client.right - 20);
}

TEST_F(BackendTest, AHiddenPageGetsItsControlsThemedAndInOrderWhenFirstShown) {
  // Both settings come before create, because creation is when the contents are held back.
  g.card->setContentsOnFirstShow(true);
  g.card->setVisible(false);
  create(true);
  HWND top = handleOf(*g.window);
  // The top window has to be shown as well, since IsWindowVisible is true only when every parent
  // is visible.
  ShowWindow(top, SW_SHOW);
  // The page's own window exists (hidden); its controls come with its first show.
  ASSERT_NE(handleOf(*g.card), nullptr);
  EXPECT_FALSE(IsWindowVisible(handleOf(*g.card)));
  EXPECT_EQ(handleOf(*g.standard), nullptr);
  // There are no native controls for this state yet, so it must be kept in the widgets and applied
  // when the controls are made.
  g.edit->setText("typed while hidden");
  g.check->setChecked(true);

  g.card->setVisible(true);
  // The contents are made after the show has returned, so the messages have to be pumped before
  // any handle exists.
  backend.pumpMessages();
  // Listed in the order of the widgets in the page. The Tab check below uses the positions in this
  // list as ranks.
  const std::vector<ui::Widget*> controls{g.standard, g.nav,  g.primary,  g.subnav, g.check,
                                          g.label,    g.edit, g.password, g.combo,  g.table};
  for (ui::Widget* w : controls) {
    HWND h = handleOf(*w);
    ASSERT_NE(h, nullptr) << w->text();
    EXPECT_TRUE(IsWindowVisible(h)) << w->text();
    RECT r{};
    GetWindowRect(h, &r);
    MapWindowPoints(nullptr, GetParent(h), reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, w->bounds().x) << w->text();
    EXPECT_EQ(r.top, w->bounds().y) << w->text();
    EXPECT_EQ(r.right - r.left, w->bounds().width) << w->text();
  }
  EXPECT_EQ(textOf(handleOf(*g.edit)), "typed while hidden");
  EXPECT_EQ(SendMessageW(handleOf(*g.check), BM_GETCHECK, 0, 0), BST_CHECKED);
  // Themed as the controls made with the window are.
  for (ui::Widget* w : std::vector<ui::Widget*>{g.standard, g.primary, g.check, g.combo}) {
    EXPECT_NE(themedControl(handleOf(*w)), nullptr) << w->text();
  }
  EXPECT_NE(themedControl(listViewOf(*g.table)), nullptr);
  EXPECT_EQ(g.edit->background(), std::optional<ui::Color>(app::uiPalette.control));
  // Tab goes through the controls in the order of the widgets.
  std::vector<std::size_t> order;
  // Without a start control this returns the first tab stop. The walk ends when it comes round to
  // that one again, and the limit of 32 steps ends it if it never does.
  const HWND first = GetNextDlgTabItem(top, nullptr, FALSE);
  HWND item = first;
  for (int i = 0; item != nullptr && i < 32; ++i) {
    for (std::size_t k = 0; k < controls.size(); ++k) {
      HWND h = handleOf(*controls[k]);
      // A widget can consist of a container with the real control inside, as the table does with
      // its list view, so a tab stop within a widget's window counts for that widget.
      if (h == item || IsChild(h, item)) order.push_back(k);
    }
    item = GetNextDlgTabItem(top, item, FALSE);
    if (item == first) break;
  }
  // Makes sure the walk found something, since the order check below would pass on an empty list.
  ASSERT_GE(order.size(), 5u);
  // Ranks must strictly rise, so a control that comes too early or turns up twice fails.
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1], order[i]) << i;
}

TEST_F(BackendTest, ADpiChangeScalesControlsFontsAndTheme) {
  create(true);
  HWND main = handleOf(*g.window);
  // A negative lfHeight gives the character height and a positive one the cell height, so the sign
  // is dropped before sizes are compared.
  const auto fontHeight = [](HWND h) {
    LOGFONTW lf{};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0)), sizeof(lf), &lf);
    return std::abs(lf.lfHeight);
  };
  // Measured before the change, as the base for the expected size.
  const LONG font96 = fontHeight(handleOf(*g.label));
  // The monitor's DPI becomes 144: Windows suggests a rectangle 1.5 times as large.
  changeMonitorDpi(main, 144);
  backend.pumpMessages();

  for (ui::Widget* w : std::vector<ui::Widget*>{g.card, g.standard, g.check, g.edit, g.table}) {
    HWND h = handleOf(*w);
    RECT c{};
    GetWindowRect(h, &c);
    MapWindowPoints(nullptr, GetParent(h), reinterpret_cast<POINT*>(&c), 2);
    const ui::Rect b = w->bounds();
    // Bounds keep their unscaled units after the change, and only the native side grows: a left
    // edge of 10 lands on pixel 15 at 144 DPI.
    EXPECT_EQ(c.left, scaled(b.x, 144)) << w->text();
    EXPECT_EQ(c.top, scaled(b.y, 144)) << w->text();
    // The right edge is scaled as a sum. Scaling position and width apart and then adding them
    // could round to a different pixel.
    EXPECT_EQ(c.right, scaled(b.x + b.width, 144)) << w->text();
  }
  // 144 / 96 is 3 / 2, so a font height of 16 would become 24.
  EXPECT_EQ(fontHeight(handleOf(*g.label)), MulDiv(font96, 3, 2));
  const LRESULT margins = SendMessageW(handleOf(*g.edit), EM_GETMARGINS, 0, 0);
  // The low word is the left margin: 12 pixels at 144 DPI are 8 at 96. Margins are stored in
  // pixels in the control, so they have to be set again when the DPI changes.
  EXPECT_EQ(LOWORD(margins), 12);
  // The DPI set for testing is not tied to this window, so it is put back for the tests that
  // follow.
  setDpiForTesting(0);
}

TEST_F(BackendTest, PostsFromOtherThreadsRunOnTheWindowThread) {
  create();
  const DWORD windowThread = GetCurrentThreadId();
  std::vector<DWORD> ranOn;
  std::thread worker([&] {
    // The vector needs no lock: the worker only posts, and the functions that write to it run on
    // the window thread during the pump.
    for (int i = 0; i < 3; ++i) g.window->post([&] { ranOn.push_back(GetCurrentThreadId()); });
  });
  worker.join();
  // The worker has finished, yet nothing has run. Posting hands work over without running it and
  // without waiting for the loop.
  EXPECT_TRUE(ranOn.empty());
  backend.pumpMessages();
  EXPECT_EQ(ranOn, (std::vector<DWORD>(3, windowThread)));
}

TEST_F(BackendTest, IdleWorkRunsAfterPostsAndPaintsAndNotAfterTheWindowIsGone) {
  create();
  HWND h = handleOf(*g.window);
  g.window->setVisible(true);
  std::vector<std::string> ran;
  // Starts as true so that the check below fails if the idle work never recorded an answer.
  bool paintDue = true;
  // Queued before the post and before the window is invalidated, yet it has to run last: idle work
  // waits until messages, posted functions and painting are done.
  backend.whenIdle(*g.window, [&] {
    ran.push_back("idle");
    // GetUpdateRect is nonzero while part of the window still waits to be painted, so the idle
    // work itself records whether a paint was outstanding.
    paintDue = GetUpdateRect(h, nullptr, FALSE) != FALSE;
  });
  g.window->post([&] { ran.push_back("posted"); });
  InvalidateRect(h, nullptr, TRUE);
  // Idle work may need several rounds of the loop, so the test pumps again and again for up to two
  // seconds until both entries are there.
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        backend.pumpMessages();
        return ran.size() >= 2;
      },
      std::chrono::seconds(2), std::chrono::milliseconds(5)));
  EXPECT_EQ(ran, (std::vector<std::string>{"posted", "idle"}));
  EXPECT_FALSE(paintDue) << "the window was painted before the idle work ran";

  // Queued, then the window goes first: it never runs.
  bool late = false;
  backend.whenIdle(*g.window, [&] { late = true; });
  g.window->post([h] { PostMessageW(h, WM_CLOSE, 0, 0); });
  EXPECT_FALSE(g.window->run());
  // Keeps pumping for 100 ms after the window is gone and expects the wait to time out, which
  // shows that the queued work was dropped and not just late.
  EXPECT_FALSE(testsupport::eventually(
      [&] {
        backend.pumpMessages();
        return late;
      },
      std::chrono::milliseconds(100), std::chrono::milliseconds(5)));
}

TEST_F(BackendTest, CloseIsAskedAndRunEnds) {
  create();
  bool keepOpen = true;
  int asked = 0;
  // Counts each attempt and vetoes it while keepOpen is set. The first close is refused and the
  // second goes through, so the handler is asked exactly twice.
  g.window->closing.connect([&](bool& cancel, int) {
    ++asked;
    cancel = keepOpen;
  });
  HWND h = handleOf(*g.window);
  // Sent and not posted, so the answer has been acted on when the call returns and the window can
  // be checked at once.
  SendMessageW(h, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(h));
  keepOpen = false;
  // A posted function closes the window from inside the loop; run returns.
  g.window->post([h] { PostMessageW(h, WM_CLOSE, 0, 0); });
  EXPECT_FALSE(g.window->run());
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(handleOf(*g.standard), nullptr);
  EXPECT_FALSE(g.window->post([] {})) << "the dispatcher closes with the window";
}

// The key goes to the line edit and not to the button, so the dialog's own key handling has to
// turn Enter into a click on the default button and Escape into cancel, though there is no cancel
// button here.
TEST_F(BackendTest, ModalDialogEndsOnTheDefaultButtonOrEscape) {
  create();
  struct Case {
    const char* what;
    UINT key;
    ui::DialogResult result;
  } cases[] = {{"Enter", VK_RETURN, ui::DialogResult::accepted},
               {"Escape", VK_ESCAPE, ui::DialogResult::canceled}};
  for (const Case& c : cases) {
    ui::Dialog dialog;
    dialog.setText("编辑配置");
    dialog.setSize({360, 180});
    dialog.setLayout({ui::LayoutKind::vbox, {12, 12, 12, 12}, 8});
    auto* name = dialog.add(std::make_unique<ui::LineEdit>());
    auto* ok = dialog.add(std::make_unique<ui::PushButton>());
    ok->setText("保存");
    ok->clicked.connect([&dialog] { dialog.accept(); });
    dialog.setDefaultButton(ok);
    bool ownerDisabled = false;
    // Queued before run because run blocks. The modal loop has to serve the owner's dispatcher as
    // well, or this function would not get its turn and the dialog would stay open.
    g.window->post([&] {
      // Recorded while the dialog is up, because the owner is enabled again by the time run
      // returns.
      ownerDisabled = !IsWindowEnabled(handleOf(*g.window));
      PostMessageW(handleOf(*name), WM_KEYDOWN, c.key, 0);
    });
    EXPECT_EQ(dialog.run(*g.window), c.result) << c.what;
    EXPECT_TRUE(ownerDisabled) << c.what;
    EXPECT_TRUE(IsWindowEnabled(handleOf(*g.window))) << c.what;
  }
}

// No size is set, so the dialog has to work one out from its layout, and never below the minimum
// width of 420.
TEST_F(BackendTest, DialogWithoutASizeFitsItsContent) {
  create();
  ui::Dialog dialog;
  dialog.setText("迁移旧版订阅");
  dialog.setMinSize({420, 0});
  dialog.setLayout({ui::LayoutKind::vbox, {12, 12, 12, 12}, 8});
  auto* label = dialog.add(std::make_unique<ui::Label>());
  label->setText("输入旧版客户端在这台设备上设置的密码。");
  auto* edit = dialog.add(std::make_unique<ui::LineEdit>());
  edit->setMinSize({0, 34});
  RECT outer{};
  ui::Size client, hint;
  // Measured from inside the modal loop, because the dialog's native window exists only while run
  // is active. The cancel at the end lets run return.
  g.window->post([&] {
    GetWindowRect(handleOf(dialog), &outer);
    client = dialog.clientSize();
    hint = ui::sizeHint(dialog);
    dialog.cancel();
  });
  dialog.run(*g.window);
  EXPECT_GE(outer.right - outer.left, 420);
  EXPECT_GE(client.width, hint.width);
  EXPECT_GE(client.height, hint.height);
  // The edit asks for at least 34, so a height of 30 or less would mean the content was squeezed.
  EXPECT_GT(edit->bounds().height, 30);
}

TEST_F(BackendTest, ThemeSurvivesRecreatedPeersOfADialog) {
  create(true);
  // A dialog's controls are made and destroyed per run; the maps must not keep them.
  const std::size_t themed = themedWindowCount();
  ui::Dialog dialog;
  dialog.setSize({300, 150});
  dialog.setLayout({ui::LayoutKind::vbox, {12, 12, 12, 12}, 8});
  auto* ok = dialog.add(std::make_unique<ui::PushButton>());
  ok->clicked.connect([&dialog] { dialog.accept(); });
  // The button has no handle until the dialog runs, so the click is posted to happen inside its
  // loop.
  g.window->post([&] { SendMessageW(handleOf(*ok), BM_CLICK, 0, 0); });
  EXPECT_EQ(dialog.run(*g.window), ui::DialogResult::accepted);
  // The count must return to its value from before the dialog. Entries left behind would pile up
  // with each run, and Windows may give an old handle value to a new window.
  EXPECT_EQ(themedWindowCount(), themed);
}

// Measures text without creating a window first. Empty text has no width but keeps the height of a
// line, so an empty label does not collapse.
TEST_F(BackendTest, TextExtentGrowsWithTheText) {
  const ui::Font font{"Microsoft YaHei UI", 10, false};
  const ui::Size empty = backend.textExtent(font, "");
  const ui::Size one = backend.textExtent(font, "仪");
  const ui::Size three = backend.textExtent(font, "仪表盘");
  EXPECT_EQ(empty.width, 0);
  EXPECT_GT(empty.height, 10);
  EXPECT_GT(one.width, 8);
  // Three characters of equal width should take three times the space of one; the 2 leaves room
  // for rounding.
  EXPECT_GE(three.width, 3 * one.width - 2);
  EXPECT_EQ(three.height, one.height);
  const ui::Size bold = backend.textExtent({"Microsoft YaHei UI", 21, true}, "仪表盘");
  EXPECT_GT(bold.width, three.width);
}

TEST(Fonts, ChineseTextHasGlyphs) {
  // The test prefix maps the Windows UI fonts to a CJK font (scripts/wine-prefix).
  HDC dc = GetDC(nullptr);
  ASSERT_NE(dc, nullptr);
  for (const wchar_t* family : {L"Microsoft YaHei UI", L"Segoe UI"}) {
    // A negative height asks for a character height of 16 pixels and not for a cell of that
    // height.
    HFONT font = CreateFontW(-16, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                             DEFAULT_PITCH, family);
    HGDIOBJ old = SelectObject(dc, font);
    const std::wstring text = L"仪表盘代理配置实时连接日志解锁客户端";
    std::vector<WORD> glyphs(text.size());
    // With this flag characters that the font lacks come back as 0xFFFF. Without it they would get
    // the font's default glyph and look like any other.
    ASSERT_NE(GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                               GGI_MARK_NONEXISTING_GLYPHS),
              GDI_ERROR);
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
      EXPECT_NE(glyphs[i], 0xFFFF) << base::win::narrow(family) << ": no glyph for character " << i;
    }
    // The font has to be out of the device context before it is deleted, so the old one is
    // selected back first.
    SelectObject(dc, old);
    DeleteObject(font);
  }
  ReleaseDC(nullptr, dc);
}

// Answers the next message box of this thread with `id` once it is up.
UINT_PTR answerTimer = 0;
// A timer procedure has no parameter for the caller's data, so the button to press is passed
// through this variable. It must be set before the timer starts.
int answerWith = IDOK;
// Called at each tick by whatever message loop is running on this thread. It looks for a window of
// the standard dialog class #32770 and posts the command that pressing the button would send. A
// tick that comes before the box is up finds nothing, and the next one tries again.
void CALLBACK answerBox(HWND, UINT, UINT_PTR, DWORD) {
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND h, LPARAM) -> BOOL {
        wchar_t cls[16] = {};
        GetClassNameW(h, cls, 16);
        if (std::wstring(cls) == L"#32770") PostMessageW(h, WM_COMMAND, answerWith, 0);
        return TRUE;
      },
      0);
}

TEST_F(BackendTest, MessageBoxAnswers) {
  create();
  struct Case {
    ui::MessageButtons buttons;
    int press;
    ui::MessageAnswer answer;
  } cases[] = {
      {ui::MessageButtons::ok, IDOK, ui::MessageAnswer::ok},
      {ui::MessageButtons::okCancel, IDOK, ui::MessageAnswer::ok},
      {ui::MessageButtons::okCancel, IDCANCEL, ui::MessageAnswer::cancel},
  };
  for (const Case& c : cases) {
    answerWith = c.press;
    // The call to messageBox blocks, so the answer has to come from a timer that the box's own
    // loop dispatches. Without a window the id passed in is ignored and a new one is returned,
    // which is the one KillTimer needs.
    answerTimer = SetTimer(nullptr, 0, 100, &answerBox);
    const ui::MessageAnswer got =
        ui::messageBox(backend, g.window.get(), "FerroWind VPN", "无法打开应用界面。",
                       ui::MessageIcon::error, c.buttons);
    // The timer repeats every 100 ms, so it is stopped before the next case; otherwise an old
    // timer would go on ticking beside the new one.
    KillTimer(nullptr, answerTimer);
    EXPECT_EQ(got, c.answer);
  }
}

}  // namespace
}  // namespace ui::win32
