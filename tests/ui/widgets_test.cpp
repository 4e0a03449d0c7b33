// Widget state, events and pushes, dispatcher, dialogs, notify icon, creation failure.
#include "ui/toolkit/widgets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ui/toolkit/declarative.h"
#include "ui/toolkit/headless.h"
#include "ui/toolkit/notify_icon.h"

namespace ui {
namespace {

// Plays both sides of the toolkit without native windows: tests change widgets as a program would,
// then act as the user through a headless backend, and compare widget state, raised events and
// recorded pushes. Windows are built from a declarative description whose bind calls fill raw
// pointers, and creating the window gives its widgets their peers, which user actions need.
// Backend calls and create return an error that tests false on success, so ASSERT_FALSE means the
// step worked. Work that is posted or deferred runs only when something drains it, so such tests
// call runPosted, runPending or run before looking at the result.
struct Rows : TableModel {
  int rows = 0;
  int RowCount() const override { return rows; }
  std::string Value(int row, int column) const override {
    return std::to_string(row) + ":" + std::to_string(column);
  }
  // The count changes before the publish, so a listener that asks RowCount during the notification
  // sees the new number. The table relies on this to decide whether its current row still exists.
  void reset(int n) {
    rows = n;
    publishRowsReset();
  }
  // Both ends are inclusive: inserting 3 to 4 adds 4 - 3 + 1 = 2 rows. As in reset, the count is
  // updated before listeners are told.
  void inserted(int from, int to) {
    rows += to - from + 1;
    publishRowsInserted(from, to);
  }
};

// A created window holding one of each control.
struct Fixture : ::testing::Test {
  // Members are destroyed in reverse order, so the window goes before the model its table points
  // to and before the backend that made its peers. Keep the window declared after both.
  HeadlessBackend backend;
  Rows model;
  std::unique_ptr<MainWindow> window;
  // These point into the widget tree that the window owns. They stay usable after the window is
  // closed, when the widgets have lost their peers but still exist.
  LineEdit* edit = nullptr;
  PushButton* button = nullptr;
  CheckBox* check = nullptr;
  ComboBox* combo = nullptr;
  TableView* table = nullptr;
  Composite* box = nullptr;
  int textEvents = 0, clicks = 0, checkClicks = 0, comboEvents = 0, tableEvents = 0;
  std::vector<int> keys;

  void SetUp() override {
    // Three rows before the table is built, so rows 0 to 2 can be selected from the start.
    model.rows = 3;
    Description d = mainWindow(
        "w", vbox(),
        {composite(vbox(),
                   {
                       lineEdit()
                           .bind(&edit)
                           .onTextChanged([this] { ++textEvents; })
                           .onKeyDown([this](int k) { keys.push_back(k); }),
                       pushButton("b").bind(&button).onClicked([this] { ++clicks; }),
                       checkBox("c").bind(&check).onClicked([this] { ++checkClicks; }),
                       comboBox().withItems({"x", "y"}).bind(&combo).onCurrentIndexChanged([this] {
                         ++comboEvents;
                       }),
                       tableView(&model, {{"a", 10}}).bind(&table).onCurrentIndexChanged([this] {
                         ++tableEvents;
                       }),
                   })
             .bind(&box)});
    d.size = {400, 300};
    window = buildMainWindow(d);
    ASSERT_FALSE(window->create(backend));
    // Drops what was recorded up to here, so a test can expect exact numbers: one push after
    // creation counts as 1.
    backend.resetRecords();
  }
};

// Checks the two directions apart. A program's change is pushed to the backend once, and an equal
// value does nothing at all. A user's change updates the widget and raises its event but is not
// pushed back, so the text push count stays at 1 while the event count goes to 2.
TEST_F(Fixture, ProgramChangesPushAndUserChangesDoNot) {
  edit->setText("a");
  EXPECT_EQ(backend.updates(*edit, Property::text), 1);
  EXPECT_EQ(textEvents, 1);
  edit->setText("a");  // equal: nothing
  EXPECT_EQ(backend.updates(*edit, Property::text), 1);
  EXPECT_EQ(textEvents, 1);
  ASSERT_FALSE(backend.type(*edit, "ab"));
  EXPECT_EQ(edit->text(), "ab");
  EXPECT_EQ(backend.updates(*edit, Property::text), 1);  // the native control has it already
  EXPECT_EQ(textEvents, 2);

  // Unlike setText, setChecked raises no event, because the check box reports clicks and not
  // changes of state. The toggle that follows flips true back to false and counts as the first
  // click.
  check->setChecked(true);  // silent
  EXPECT_EQ(checkClicks, 0);
  EXPECT_EQ(backend.updates(*check, Property::checked), 1);
  ASSERT_FALSE(backend.toggle(*check));
  EXPECT_FALSE(check->checked());
  EXPECT_EQ(checkClicks, 1);
  EXPECT_EQ(backend.updates(*check, Property::checked), 1);
}

// The index event fires whenever the current index really changes, whether the program, the user
// or a new item list caused it. The steps share one combo box, so their order matters and each
// expected count includes the earlier steps.
TEST_F(Fixture, CurrentIndexEventsFollowEveryChange) {
  struct Step {
    const char* what;
    // Gets the fixture as an argument because the lambdas in the table capture nothing.
    std::function<void(Fixture&)> act;
    int index;
    int events;  // total so far
  };
  const Step steps[] = {
      {"program selects", [](Fixture& f) { f.combo->setCurrentIndex(1); }, 1, 1},
      {"same index again", [](Fixture& f) { f.combo->setCurrentIndex(1); }, 1, 1},
      {"out of range clears", [](Fixture& f) { f.combo->setCurrentIndex(7); }, -1, 2},
      {"user selects", [](Fixture& f) { ASSERT_FALSE(f.backend.select(*f.combo, 0)); }, 0, 3},
      {"new items clear",
       [](Fixture& f) {
         f.combo->setItems({"p", "q", "r"});
       },
       -1, 4},
      {"new items without current", [](Fixture& f) { f.combo->setItems({"p"}); }, -1, 4},
  };
  // Nothing is reset between steps. With two items, index 7 is out of range and becomes -1, which
  // is a change from 1 and brings the total to 2. The last step replaces the items while the index
  // is already -1, so the total stays at 4.
  for (const Step& s : steps) {
    s.act(*this);
    EXPECT_EQ(combo->currentIndex(), s.index) << s.what;
    EXPECT_EQ(comboEvents, s.events) << s.what;
  }
  // The last step left a single item, so 0 is the only index a user could pick.
  EXPECT_TRUE(base::is(backend.select(*combo, 1), headlessErrors::badIndex));
}

// Row 1 is current in a model of 3 rows. Inserting rows 3 to 4 makes 5 and lies behind it, and a
// reset to 2 rows still leaves rows 0 and 1, so neither raises an event. A reset to 1 row leaves
// only row 0, so the index falls to -1 with one more event.
TEST_F(Fixture, TableKeepsValidRowAcrossResetAndDropsVanishedOne) {
  table->setCurrentIndex(1);
  EXPECT_EQ(tableEvents, 1);
  model.inserted(3, 4);
  EXPECT_EQ(table->currentIndex(), 1);
  model.reset(2);  // row 1 still exists
  EXPECT_EQ(table->currentIndex(), 1);
  EXPECT_EQ(tableEvents, 1);
  model.reset(1);  // row 1 is gone
  EXPECT_EQ(table->currentIndex(), -1);
  EXPECT_EQ(tableEvents, 2);
  auto changes = backend.modelChanges(*table);
  // One insert and two resets were published. The size is asserted first because the lines below
  // index into the list.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0], (TableModel::Change{TableModel::Change::rowsInserted, 3, 4}));
  EXPECT_EQ(changes[2].kind, TableModel::Change::rowsReset);
  // Selecting -1 is accepted as choosing no row, while row 1 is refused because the model now has
  // one row.
  ASSERT_FALSE(backend.select(*table, -1));
  EXPECT_TRUE(base::is(backend.select(*table, 1), headlessErrors::badIndex));
}

// A click must find the control and all of its parents enabled and visible. A refused click
// returns an error and leaves the handler uncalled, so both the error and the click count are
// checked.
TEST_F(Fixture, UsersReachOnlyVisibleEnabledControls) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> setup;
    const base::Error* error;  // null: reachable
  };
  const Case cases[] = {
      {"plain", [](Fixture&) {}, nullptr},
      {"disabled", [](Fixture& f) { f.button->setEnabled(false); }, &headlessErrors::notReachable},
      {"hidden", [](Fixture& f) { f.button->setVisible(false); }, &headlessErrors::notReachable},
      {"parent disabled", [](Fixture& f) { f.box->setEnabled(false); },
       &headlessErrors::notReachable},
      {"parent hidden", [](Fixture& f) { f.box->setVisible(false); },
       &headlessErrors::notReachable},
  };
  for (const Case& c : cases) {
    // All four flags are restored before each case, so a case is judged by its own change and not
    // by what the one before it left behind.
    button->setEnabled(true);
    button->setVisible(true);
    box->setEnabled(true);
    box->setVisible(true);
    c.setup(*this);
    int before = clicks;
    base::Error err = backend.click(*button);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << c.what;
      EXPECT_EQ(clicks, before + 1) << c.what;
    } else {
      EXPECT_TRUE(base::is(err, *c.error)) << c.what;
      EXPECT_EQ(clicks, before) << c.what;
    }
  }
  // A widget that belongs to no created window has no peer, which is a different error from one
  // that exists but cannot be reached.
  PushButton detached;
  EXPECT_TRUE(base::is(backend.click(detached), headlessErrors::notCreated));
}

// The limit counts UTF-16 units, not bytes or characters, and 0 means no limit. Each of the
// Chinese characters here takes one unit, so a limit of 3 keeps three of them. The emoji takes
// two: after "ab" it needs 4, so with a limit of 3 it is dropped whole and never cut in half.
TEST_F(Fixture, TypingStopsAtTheLimitInUtf16Units) {
  struct Case {
    int limit;
    const char* typed;
    const char* kept;
  };
  const Case cases[] = {
      {0, "unlimited text", "unlimited text"},
      {3, "abcdef", "abc"},
      {3, "密码测试", "密码测"},
      // U+1F600 takes two units: it does not fit after two letters.
      {3, "ab\xF0\x9F\x98\x80", "ab"},
      {4, "ab\xF0\x9F\x98\x80", "ab\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    edit->setMaxLength(c.limit);
    // Typing replaces the text instead of adding to it, so what one case typed does not count
    // towards the limit of the next.
    ASSERT_FALSE(backend.type(*edit, c.typed));
    EXPECT_EQ(edit->text(), c.kept) << c.typed;
  }
}

// The mask has one dot per character, not per byte: the text is 5 bytes of UTF-8 but 3 characters,
// so 3 dots are shown. Only the display changes, and text() still returns the real value.
TEST_F(Fixture, PasswordModeMasksEveryCharacter) {
  edit->setText("s3密");
  EXPECT_EQ(backend.displayedText(*edit), "s3密");
  edit->setPasswordMode(true);
  EXPECT_EQ(backend.displayedText(*edit), "\u25CF\u25CF\u25CF");
  EXPECT_EQ(edit->text(), "s3密");
}

// Key codes arrive unchanged and in the order pressed: 13 is Enter and 65 is the letter A.
TEST_F(Fixture, KeyDownReachesHandlers) {
  ASSERT_FALSE(backend.pressKey(*edit, 13));
  ASSERT_FALSE(backend.pressKey(*edit, 65));
  EXPECT_EQ(keys, (std::vector<int>{13, 65}));
}

TEST_F(Fixture, ClosingCanBeCancelledAndEndsTheDispatcher) {
  bool keepOpen = true;
  // The handler answers through its reference argument: true keeps the window open. It reads
  // keepOpen at each attempt, so changing the variable later lets the second close through.
  window->closing.connect([&](bool& cancel, int) { cancel = keepOpen; });
  EXPECT_FALSE(backend.close(*window));
  // A cancelled close must leave the dispatcher accepting work. After the real close post returns
  // false and the button has lost its peer.
  EXPECT_TRUE(window->post([] {}));
  keepOpen = false;
  EXPECT_TRUE(backend.close(*window));
  EXPECT_FALSE(window->post([] {}));
  EXPECT_TRUE(base::is(backend.click(*button), headlessErrors::notCreated));
}

// All posts come from one thread and run in order, so the 100 increments come before the close
// that ends run. The test holds whether the worker starts posting before or after run begins to
// wait.
TEST_F(Fixture, RunEndsWhenAPostedFunctionClosesTheWindow) {
  std::atomic<int> ran{0};
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) window->post([&] { ++ran; });
    window->post([&] { backend.close(*window); });
  });
  EXPECT_FALSE(window->run());
  worker.join();
  EXPECT_EQ(ran.load(), 100);
}

// The waker is called when work arrives with no wake outstanding, not once per post. The first
// function was queued before a waker existed, so setting one wakes at once, and the next two posts
// add nothing to that count.
TEST(Dispatcher, PostsRunInOrderOnDemandAndWakeOncePerBurst) {
  Dispatcher d;
  std::atomic<int> wakes{0};
  std::vector<int> order;
  d.post([&] { order.push_back(0); });  // before the waker: woken when it is set
  d.setWaker([&] { ++wakes; });
  EXPECT_EQ(wakes.load(), 1);
  d.post([&] { order.push_back(1); });
  d.post([&] {
    order.push_back(2);
    d.post([&] { order.push_back(3); });  // runs in the next round
  });
  EXPECT_EQ(wakes.load(), 1);
  // Runs only what was queued when the call began, here three functions. The one posted by the
  // last of them stays for the next call and causes the second wake, so a function that keeps
  // posting cannot hold the caller in this loop.
  EXPECT_EQ(d.runPending(), 3);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(d.runPending(), 1);
  d.post([&] { order.push_back(4); });
  // Closing discards what is still queued: function 4 was accepted but never runs, and later posts
  // are refused with false.
  d.close();
  EXPECT_EQ(d.runPending(), 0);
  EXPECT_FALSE(d.post([&] { order.push_back(5); }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// Posting must not block or wait for the window thread. Four threads post 250 functions each, the
// joins return with all 1000 still queued, and since nothing drained the queue in between, one
// wake covers them all.
TEST(Dispatcher, ManyThreadsPostWithoutTheWindowThreadRunning) {
  Dispatcher d;
  std::atomic<int> wakes{0};
  d.setWaker([&] { ++wakes; });
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) d.post([&] { ++ran; });
    });
  }
  for (auto& t : threads) t.join();  // every post returned without anyone draining
  EXPECT_EQ(d.pending(), 1000u);
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(d.runPending(), 1000);
  EXPECT_EQ(ran.load(), 1000);
}

// One control deep in the tree is made to fail. The error must come back from create as it was
// given, and peers already made, the window's own included, must be released, so the count is
// zero.
TEST(Creation, FailureReturnsTheBackendErrorAndLeavesNoPeer) {
  HeadlessBackend backend;
  const base::Error boom = base::Error::make("no more window handles");
  backend.failPeers([](const Widget& w) { return w.kind() == Kind::tableView; }, boom);
  Rows model;
  auto window = buildMainWindow(mainWindow(
      "w", vbox(), {label("a"), composite(vbox(), {tableView(&model, {})}), label("b")}));
  base::Error err = window->create(backend);
  EXPECT_TRUE(base::is(err, boom));
  EXPECT_FALSE(window->created());
  EXPECT_EQ(backend.peersAlive(), 0);
}

TEST(Creation, PeersGoWithTheWindow) {
  HeadlessBackend backend;
  {
    auto window = buildMainWindow(mainWindow("w", vbox(), {label("a"), stretch(), label("b")}));
    ASSERT_FALSE(window->create(backend));
    EXPECT_EQ(backend.peersAlive(), 3);  // the spacer has none
  }
  EXPECT_EQ(backend.peersAlive(), 0);
}

// Composites marked to get their contents on first show, with a backend that defers: such a
// composite gets its own peer at creation, its children theirs only once it is shown in its
// window (by its own flag or an ancestor's), with the state the program gave them meanwhile,
// their bounds, and the backend told once. Unmarked composites get everything at once.
struct DeferredContents : ::testing::Test {
  HeadlessBackend backend;
  Rows model;
  std::unique_ptr<MainWindow> window;
  Composite* view = nullptr;
  Composite* first = nullptr;
  Composite* second = nullptr;
  Label* header = nullptr;
  Label* title = nullptr;
  Label* inner = nullptr;
  TableView* table = nullptr;

  void SetUp() override {
    // Must be set before create, which decides then which contents to hold back.
    backend.setDefersHiddenContents(true);
    window = buildMainWindow(mainWindow(
        "w", vbox(),
        {composite(vbox(), {label("header").bind(&header),
                            composite(vbox(), {label("title").bind(&title),
                                               tableView(&model, {{"c", 50}}).bind(&table)})
                                .bind(&first)
                                .onFirstShow(),
                            composite(vbox(), {label("inner").bind(&inner)})
                                .bind(&second)
                                .onFirstShow()
                                .hidden()})
             .bind(&view)
             .hidden()}));
    window->setSize({400, 300});
    ASSERT_FALSE(window->create(backend));
  }
};

TEST_F(DeferredContents, APageGetsItsContentsWhenFirstShownInItsWindow) {
  // The hidden view itself is not marked: its own controls exist, hidden, from the start.
  EXPECT_NE(header->peer(), nullptr);
  EXPECT_NE(first->peer(), nullptr);
  EXPECT_NE(second->peer(), nullptr);
  EXPECT_EQ(title->peer(), nullptr);
  EXPECT_EQ(table->peer(), nullptr);
  EXPECT_EQ(inner->peer(), nullptr);
  EXPECT_TRUE(first->contentsDeferred());
  // The program works on the widgets before they have a native side.
  title->setText("changed while hidden");
  model.reset(3);
  // Comes after the reset because the model starts with no rows, and row 1 must exist to become
  // current.
  table->setCurrentIndex(1);

  // Showing the view shows the first page in the window: its controls are made once the
  // handler is done, or at once when one of them takes the focus.
  view->setVisible(true);
  EXPECT_EQ(title->peer(), nullptr);
  // Focus needs a native control, so asking for it makes the whole page's contents at once,
  // without waiting for posted work to run.
  table->setFocus();
  EXPECT_EQ(backend.focused(), table);
  ASSERT_NE(title->peer(), nullptr);
  ASSERT_NE(table->peer(), nullptr);
  EXPECT_FALSE(first->contentsDeferred());
  EXPECT_EQ(title->text(), "changed while hidden");
  EXPECT_EQ(table->currentIndex(), 1);
  EXPECT_GT(title->bounds().width, 0);
  EXPECT_GE(backend.updates(*title, Property::bounds), 1);
  EXPECT_EQ(backend.contentsCreatedFor(), (std::vector<const Composite*>{first}));
  EXPECT_EQ(backend.layoutDepth(), 0);
  EXPECT_FALSE(backend.select(*table, 2));
  // The hidden page waits for its own first show.
  EXPECT_EQ(inner->peer(), nullptr);
  // The second page's own flag is turned on while its view is hidden. That alone must create
  // nothing, even after posted work ran; its contents come when the view is shown too.
  view->setVisible(false);
  second->setVisible(true);
  backend.runPosted(*window);
  EXPECT_EQ(inner->peer(), nullptr);
  view->setVisible(true);
  backend.runPosted(*window);
  EXPECT_NE(inner->peer(), nullptr);
  EXPECT_EQ(backend.contentsCreatedFor(), (std::vector<const Composite*>{first, second}));
  // Window, view, header, first page, title, table, second page and inner label: 8 peers, with
  // none made twice.
  EXPECT_EQ(backend.peersAlive(), 8);
}

TEST_F(DeferredContents, AViewReadiedAheadGetsWhatItsShowWouldMakeAndStaysHidden) {
  // Readying the first page ahead, while its view is hidden: its controls, with their state and
  // bounds, but nothing is shown and the hidden second page still waits.
  title->setText("set before");
  first->createContentsAhead();
  ASSERT_NE(title->peer(), nullptr);
  ASSERT_NE(table->peer(), nullptr);
  EXPECT_EQ(title->text(), "set before");
  EXPECT_EQ(inner->peer(), nullptr);
  EXPECT_FALSE(view->visible());
  EXPECT_EQ(backend.contentsCreatedFor(), (std::vector<const Composite*>{first}));
  EXPECT_EQ(backend.layoutDepth(), 0);

  // A hidden page readied by name gets its controls too, still hidden.
  second->createContentsAhead();
  EXPECT_NE(inner->peer(), nullptr);
  EXPECT_FALSE(second->visible());
  // Everything exists by now, so showing the view and draining posted work must leave this count
  // unchanged. A second creation of either page would raise it.
  const int alive = backend.peersAlive();

  // Showing the view then makes nothing more.
  view->setVisible(true);
  backend.runPosted(*window);
  EXPECT_EQ(backend.peersAlive(), alive);
  EXPECT_EQ(backend.contentsCreatedFor(), (std::vector<const Composite*>{first, second}));
  EXPECT_GT(title->bounds().width, 0);
}

// Here the view itself is marked, with one visible and one hidden marked page inside. Readying the
// view also readies the visible page, since it would appear together with the view, but the hidden
// page keeps waiting for its own show.
TEST(DeferredContentsAhead, ReadyingAViewCreatesThePagesThatWouldAppearWithIt) {
  HeadlessBackend backend;
  backend.setDefersHiddenContents(true);
  Composite* view = nullptr;
  Label* shownPage = nullptr;
  Label* hiddenPage = nullptr;
  auto window = buildMainWindow(mainWindow(
      "w", vbox(),
      {composite(vbox(), {composite(vbox(), {label("a").bind(&shownPage)}).onFirstShow(),
                          composite(vbox(), {label("b").bind(&hiddenPage)}).onFirstShow().hidden()})
           .bind(&view)
           .onFirstShow()
           .hidden()}));
  // Before the window exists there is nothing to make.
  view->createContentsAhead();
  ASSERT_FALSE(window->create(backend));
  EXPECT_EQ(shownPage->peer(), nullptr);
  view->createContentsAhead();
  EXPECT_NE(shownPage->peer(), nullptr);
  EXPECT_EQ(hiddenPage->peer(), nullptr);
  EXPECT_FALSE(view->visible());
}

// A page's contents are made all or none: when the table fails, the title loses its peer too, the
// page stays deferred and it is not listed as created. Only the peers that existed before the
// attempt remain.
TEST_F(DeferredContents, FailedContentsLeaveNoPeersAndAreTriedAgain) {
  const base::Error boom = base::Error::make("no more window handles");
  backend.failPeers([](const Widget& w) { return w.kind() == Kind::tableView; }, boom);
  const int alive = backend.peersAlive();
  view->setVisible(true);
  backend.runPosted(*window);
  EXPECT_EQ(title->peer(), nullptr);
  EXPECT_TRUE(first->contentsDeferred());
  EXPECT_EQ(backend.peersAlive(), alive);
  EXPECT_TRUE(backend.contentsCreatedFor().empty());

  // An empty predicate lifts the failure. Hiding and showing the view again is what starts the new
  // attempt.
  backend.failPeers({}, {});
  view->setVisible(false);
  view->setVisible(true);
  backend.runPosted(*window);
  EXPECT_NE(title->peer(), nullptr);
  EXPECT_NE(table->peer(), nullptr);
}

// Without the backend's consent the mark has no effect: a hidden, marked page gets all its peers
// at creation, and nothing is reported as created later.
TEST(DeferredContentsOff, EveryWidgetGetsItsPeerAtCreation) {
  HeadlessBackend backend;
  Label* inner = nullptr;
  auto window = buildMainWindow(mainWindow(
      "w", vbox(), {composite(vbox(), {label("a").bind(&inner)}).onFirstShow().hidden()}));
  ASSERT_FALSE(window->create(backend));
  EXPECT_NE(inner->peer(), nullptr);
  EXPECT_TRUE(backend.contentsCreatedFor().empty());
}

TEST(DialogRun, DefaultButtonAcceptsAndPeersLiveOnlyWhileRunning) {
  HeadlessBackend backend;
  auto window = buildMainWindow(mainWindow("w", vbox(), {label("a")}));
  ASSERT_FALSE(window->create(backend));
  LineEdit* field = nullptr;
  // The handlers in the description need the dialog before it exists, so they capture this
  // variable by reference and it is set once the dialog is built.
  Dialog* self = nullptr;
  auto box = buildDialog(
      dialog(
          "迁移旧版订阅", vbox(),
          {lineEdit().bind(&field).passwordMode(),
           composite(hbox(),
                     {stretch(), pushButton("迁移").asDefault().onClicked([&] { self->accept(); }),
                      pushButton("取消").asCancel().onClicked([&] { self->cancel(); })})})
          .minimum({420, 0}));
  self = box.get();
  ASSERT_NE(box->defaultButton(), nullptr);
  EXPECT_EQ(box->defaultButton()->text(), "迁移");
  EXPECT_EQ(box->cancelButton()->text(), "取消");

  // Starts at a value no count can have, so a script that never ran fails the check below.
  int alive = -1;
  // The script acts as the user while run is blocking, the only time the dialog's controls have
  // peers to type into or click.
  backend.setModalScript([&](Dialog& d) {
    alive = backend.peersAlive();
    EXPECT_GE(d.clientSize().width, 420);
    ASSERT_FALSE(backend.type(*field, "old"));
    ASSERT_FALSE(backend.click(*d.defaultButton()));
  });
  EXPECT_EQ(box->run(*window), DialogResult::accepted);
  // The 5 are the dialog itself, the line edit, the composite and the two buttons; the stretch has
  // no peer.
  EXPECT_EQ(alive, 2 + 5);  // window and label, dialog with its five controls
  EXPECT_EQ(backend.peersAlive(), 2);
  // The typed text lives in the widget, so it can still be read after the peers are gone.
  EXPECT_EQ(field->text(), "old");

  // The same dialog object can be run again. Ending without a button counts as cancel.
  backend.setModalScript([](Dialog&) {});  // closed without a button
  EXPECT_EQ(box->run(*window), DialogResult::canceled);
}

TEST(NotifyIconState, MenuPushesOnlyChangesAndSkipsDisabledLines) {
  HeadlessBackend backend;
  auto window = buildMainWindow(mainWindow("w", vbox(), {}));
  ASSERT_FALSE(window->create(backend));
  auto icon = NotifyIcon::create(*window);
  ASSERT_TRUE(icon);
  int opened = 0, clicked = 0;
  (*icon)->clicked.connect([&] { ++clicked; });
  (*icon)->setActions({{"未连接", false, false, [&] { ++opened; }},
                       {"", true, true, nullptr},
                       {"打开 FerroWind VPN", true, false, [&] { ++opened; }}});
  EXPECT_TRUE(base::is(backend.clickIcon(**icon), headlessErrors::notReachable));  // hidden
  (*icon)->setVisible(true);
  ASSERT_FALSE(backend.clickIcon(**icon));
  EXPECT_EQ(clicked, 1);
  EXPECT_TRUE(base::is(backend.chooseMenu(**icon, 0), headlessErrors::notReachable));
  // This line is enabled but is a separator, so it cannot be chosen either.
  EXPECT_TRUE(base::is(backend.chooseMenu(**icon, 1), headlessErrors::notReachable));
  ASSERT_FALSE(backend.chooseMenu(**icon, 2));
  EXPECT_EQ(opened, 1);

  // Taken as a base because setActions has already pushed the menu. Of the next three calls only
  // the first changes anything: the second repeats the text and the third disables a line that is
  // already disabled, so one push is added.
  int menuPushes = backend.updates(**icon, Property::menu);
  (*icon)->setActionText(0, "已连接");
  (*icon)->setActionText(0, "已连接");
  (*icon)->setActionEnabled(0, false);
  EXPECT_EQ(backend.updates(**icon, Property::menu), menuPushes + 1);
  (*icon)->setImage({2, Color::hex(0x75DAB1)});
  (*icon)->setImage({2, Color::hex(0x75DAB1)});
  EXPECT_EQ(backend.updates(**icon, Property::icon), 1);
}

// The ring starts half the smaller side in from the lower right corner: the target at 4,2 sized
// 20x16 ends at 24,18, and 8 less gives 16,10. The dot is inset in the ring by a sixteenth of that
// side, rounded down: 24 gives 1, so a ring of 11 holds a dot of 9, and 256 gives 16, so 112
// leaves 80.
TEST(Badge, GeometryFollowsTheIconSize) {
  struct Case {
    Rect target;
    Rect ring;
    Rect dot;
  };
  const Case cases[] = {
      {{0, 0, 16, 16}, {8, 8, 7, 7}, {9, 9, 5, 5}},
      {{0, 0, 32, 32}, {16, 16, 14, 14}, {18, 18, 10, 10}},
      {{0, 0, 24, 24}, {12, 12, 11, 11}, {13, 13, 9, 9}},
      // The smaller side decides; the badge keeps to the lower right corner.
      {{4, 2, 20, 16}, {16, 10, 7, 7}, {17, 11, 5, 5}},
      {{0, 0, 256, 256}, {128, 128, 112, 112}, {144, 144, 80, 80}},
  };
  for (const Case& c : cases) {
    BadgeGeometry g = badgeGeometry(c.target);
    EXPECT_EQ(g.ring, c.ring) << c.target.width << "x" << c.target.height;
    EXPECT_EQ(g.dot, c.dot) << c.target.width << "x" << c.target.height;
  }
}

}  // namespace
}  // namespace ui
