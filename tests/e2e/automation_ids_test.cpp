// The automation ids the end-to-end driver finds the window's controls by: each on the widget
// the application binds, none twice. Headless, natively and under Wine.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/app_ui.h"
#include "ui/toolkit/declarative.h"
#include "ui/toolkit/headless.h"

namespace app {
namespace {

// Walks the tree depth first, starting with `w` itself. Widgets sharing an id gather under one
// key, so a duplicate shows as a list longer than one. The cast is made only for the two kinds
// treated as composites here; other kinds end the descent.
void collect(ui::Widget& w, std::map<std::string, std::vector<ui::Widget*>>& ids) {
  if (!w.automationId().empty()) ids[w.automationId()].push_back(&w);
  if (w.kind() == ui::Kind::composite || w.kind() == ui::Kind::mainWindow) {
    for (auto& child : static_cast<ui::Composite&>(w).children()) collect(*child, ids);
  }
}

TEST(AutomationIds, NameTheBoundControlsOnce) {
  ui::HeadlessBackend backend;
  appUI app;
  app.backend = &backend;
  ASSERT_FALSE(app.create());
  std::map<std::string, std::vector<ui::Widget*>> ids;
  collect(*app.window, ids);
  // This covers ids that the table below does not name, too.
  for (const auto& [id, widgets] : ids) EXPECT_EQ(widgets.size(), 1u) << id;

  const dashboardUI& d = app.dashboard;
  // The pairs hold the application's own pointers, not search results, so a right id on the wrong
  // widget fails as well.
  const std::pair<const char*, ui::Widget*> expected[] = {
      {"lockedPanel", app.lockedPanel},
      {"homePanel", app.homePanel},
      {"password", app.password},
      {"submit", app.submit},
      {"lockMessage", app.lockMessage},
      {"status", app.status},
      {"lock", app.lock},
      {"disabledNode", app.disabledNode},
      {"connect", app.connect},
      {"configName", app.configName},
      {"linkEdit", app.linkEdit},
      {"save", app.save},
      {"account", app.account},
      {"migrate", app.migrate},
      {"startupCheck", app.startupCheck},
      {"saveOptions", app.saveOptions},
      {"configNotice", d.configNotice},
      {"profiles", d.profiles},
      {"pageTitle", d.pageTitle},
      {"page0", d.tabs.buttons.at(0)},
      {"page2", d.tabs.buttons.at(2)},
      {"page4", d.tabs.buttons.at(4)},
  };
  for (const auto& [id, widget] : expected) {
    // A null pointer ends the test here, before the next line would dereference it.
    ASSERT_NE(widget, nullptr) << id;
    EXPECT_EQ(widget->automationId(), id);
  }
}

TEST(AutomationIds, TheBuilderSetsTheId) {
  auto w = ui::build(ui::pushButton("x").id("connect"));
  EXPECT_EQ(w->automationId(), "connect");
  // A widget built without `id` has an empty one, which is what lets `collect` pass over it.
  EXPECT_EQ(ui::build(ui::label("y"))->automationId(), "");
}

}  // namespace
}  // namespace app
