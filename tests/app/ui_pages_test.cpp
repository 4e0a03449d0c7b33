// The page switcher: building, switching, the error for unknown pages, and counted captions.
#include "app/ui_pages.h"

#include <gtest/gtest.h>

#include "ui/toolkit/declarative.h"
#include "ui/toolkit/headless.h"

namespace app {
namespace {

// The backend and the switcher are declared before the window, so they are destroyed after it and
// outlive its widgets. The counter records how often the changed hook runs.
struct Pages : ::testing::Test {
  ui::HeadlessBackend backend;
  uiPages pages;
  std::unique_ptr<ui::MainWindow> window;
  int changes = 0;

  // build yields descriptions, which go into the bar and the stack; the buttons and panels held by
  // pages are read only once the window has been built and created. The hook is set before that,
  // so a report fired while the widgets come up would show in the counter.
  void SetUp() override {
    uiPages::Built built =
        pages.build({"实时连接", "最近请求", "DNS 查询"},
                    {ui::composite(ui::vbox(), {}), ui::composite(ui::vbox(), {}),
                     ui::composite(ui::vbox(), {})});
    pages.changed = [this] { ++changes; };
    ui::Description bar = ui::composite(ui::hbox(), std::move(built.buttons));
    ui::Description stack = ui::composite(ui::vbox(), std::move(built.panels));
    window = ui::buildMainWindow(ui::mainWindow("w", ui::vbox(), {bar, stack}));
    ASSERT_FALSE(window->create(backend));
  }

  // Looks at every panel, not just the wanted one: for page 2 of three, panels 0 and 1 have to be
  // hidden.
  void expectShown(int page, const char* what) {
    EXPECT_EQ(pages.CurrentIndex(), page) << what;
    for (std::size_t i = 0; i < pages.panels.size(); ++i) {
      EXPECT_EQ(pages.panels[i]->visible(), int(i) == page) << what << ": panel " << i;
    }
  }
  // With -1 no index matches, so every button has to be unmarked.
  void expectMarked(int button, const char* what) {
    for (std::size_t i = 0; i < pages.buttons.size(); ++i) {
      EXPECT_EQ(pages.buttons[i]->selected(), int(i) == button) << what << ": button " << i;
    }
  }
};

TEST_F(Pages, BuildBindsEverySlot) {
  ASSERT_EQ(pages.panels.size(), 3u);
  ASSERT_EQ(pages.buttons.size(), 3u);
  const char* names[] = {"实时连接", "最近请求", "DNS 查询"};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_NE(pages.panels[i], nullptr);
    ASSERT_NE(pages.buttons[i], nullptr);
    EXPECT_EQ(pages.buttons[i]->text(), names[i]);
    EXPECT_EQ(pages.buttons[i]->name(), "subnav");
    EXPECT_EQ(pages.buttons[i]->minSize(), (ui::Size{80, 34}));
  }
  expectShown(0, "after build");
  EXPECT_EQ(changes, 0);
}

TEST_F(Pages, SwitchingShowsOnePageMarksOneButtonAndReports) {
  struct Step {
    const char* what;
    int index;
    int shown;
    int marked;  // -1: no mark set yet
    int changes;
    bool fails;
  };
  // The rows run in order on one window, each starting from the state the last one left. The
  // expected changes are a running total: 1, 2, still 2 through both refused calls, then 3.
  const Step steps[] = {
      {"to page 2", 2, 2, 2, 1, false},
      {"the same page again still marks and reports", 2, 2, 2, 2, false},
      {"past the end", 3, 2, 2, 2, true},
      {"negative", -1, 2, 2, 2, true},
      {"back to page 0", 0, 0, 0, 3, false},
  };
  for (const Step& s : steps) {
    base::Error err = pages.SetCurrentIndex(s.index);
    if (s.fails) {
      ASSERT_TRUE(err) << s.what;
      EXPECT_EQ(err.text(), "unknown view index " + std::to_string(s.index)) << s.what;
    } else {
      EXPECT_FALSE(err) << s.what;
    }
    expectShown(s.shown, s.what);
    expectMarked(s.marked, s.what);
    EXPECT_EQ(changes, s.changes) << s.what;
  }
}

TEST_F(Pages, ButtonsSwitchTheirPage) {
  ASSERT_FALSE(backend.click(*pages.buttons[1]));
  expectShown(1, "after clicking button 1");
  expectMarked(1, "after clicking button 1");
  EXPECT_EQ(changes, 1);
}

TEST_F(Pages, CountsCaptionsAndSetsOnlyChangedTexts) {
  pages.setCounts({3, 0, 12});
  EXPECT_EQ(pages.buttons[0]->text(), "实时连接  3");
  EXPECT_EQ(pages.buttons[1]->text(), "最近请求  0");
  EXPECT_EQ(pages.buttons[2]->text(), "DNS 查询  12");
  // The first counts have already pushed texts, so the later checks compare with these totals
  // rather than with zero.
  int pushes[3];
  for (int i = 0; i < 3; ++i) pushes[i] = backend.updates(*pages.buttons[i], ui::Property::text);

  pages.setCounts({3, 0, 12});  // the same counts: no text is set
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(backend.updates(*pages.buttons[i], ui::Property::text), pushes[i]) << i;
  }
  // A list shorter than the tabs leaves the remaining captions alone: button 2 keeps its 12.
  pages.setCounts({3, 5});  // only the second caption changes
  EXPECT_EQ(backend.updates(*pages.buttons[0], ui::Property::text), pushes[0]);
  EXPECT_EQ(backend.updates(*pages.buttons[1], ui::Property::text), pushes[1] + 1);
  EXPECT_EQ(pages.buttons[2]->text(), "DNS 查询  12");
  pages.setCounts({1, 2, 3, 4});  // a fourth count has no tab
  EXPECT_EQ(pages.buttons[2]->text(), "DNS 查询  3");
}

}  // namespace
}  // namespace app
