// The table model of texts: cell reads, and replace that notifies only real changes.
#include "app/table_rows.h"

#include <gtest/gtest.h>

#include "ui/toolkit/declarative.h"
#include "ui/toolkit/headless.h"

namespace app {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Rows may differ in length, so a position past a row's end reads as empty text. Row 0 holds four
// texts, so column 3 gives "c" and column 4 gives "". Row 3 equals RowCount and is already
// outside, as are negative positions.
TEST(TableRows, ValueOfShortRowsAndOutsidePositionsIsEmpty) {
  tableRows model;
  // A recent-connections preview row holds four texts, a connections row six.
  model.rows = {{"12:00:01", "a", "b", "c"}, {"x", "y", "z", "1", "2", "3"}, {}};
  struct Case {
    int row, column;
    std::string value;
  };
  const Case cases[] = {
      {0, 0, "12:00:01"}, {0, 3, "c"}, {0, 4, ""},  {0, 5, ""},  {1, 5, "3"},
      {2, 0, ""},         {3, 0, ""},  {-1, 0, ""}, {0, -1, ""},
  };
  EXPECT_EQ(model.RowCount(), 3);
  for (const Case& c : cases) {
    EXPECT_EQ(model.Value(c.row, c.column), c.value) << c.row << "," << c.column;
  }
}

TEST(TableRows, ReplaceNotifiesOnlyWhenTheRowsDiffer) {
  const Rows held = {{"a", "b"}, {"c"}};
  struct Case {
    const char* what;
    Rows next;
    bool notifies;
  };
  // The longer row matters: cell (1, 1) reads as "" before and after, yet {"c", ""} is not equal
  // to {"c"} and must notify.
  const Case cases[] = {
      {"equal rows", {{"a", "b"}, {"c"}}, false},
      {"one row more", {{"a", "b"}, {"c"}, {}}, true},
      {"one row less", {{"a", "b"}}, true},
      {"a row one text longer", {{"a", "b"}, {"c", ""}}, true},
      {"a row one text shorter", {{"a"}, {"c"}}, true},
      {"a text differs", {{"a", "B"}, {"c"}}, true},
      {"rows swapped", {{"c"}, {"a", "b"}}, true},
      {"all gone", {}, true},
  };
  for (const Case& c : cases) {
    tableRows model;
    model.rows = held;
    std::vector<ui::TableModel::Change> seen;
    // Subscribed after the rows are set, so seen holds only what replace sends.
    model.subscribe([&](const ui::TableModel::Change& ch) { seen.push_back(ch); });
    model.replace(c.next);
    EXPECT_EQ(model.rows, c.next) << c.what;
    if (c.notifies) {
      ASSERT_EQ(seen.size(), 1u) << c.what;
      EXPECT_EQ(seen[0].kind, ui::TableModel::Change::rowsReset) << c.what;
    } else {
      EXPECT_TRUE(seen.empty()) << c.what;
    }
  }
}

// A reset that drops a vanished row also clears the selection, so an equal refresh must send
// nothing.
TEST(TableRows, EqualReplaceKeepsTheTablesSelection) {
  ui::HeadlessBackend backend;
  // Declared before the window, so the model outlives the table that points to it.
  tableRows model;
  model.rows = {{"a"}, {"b"}, {"c"}};
  ui::TableView* table = nullptr;
  int selectionEvents = 0;
  auto window = ui::buildMainWindow(ui::mainWindow(
      "w", ui::vbox(), {ui::tableView(&model, {{"x", 10}}).bind(&table).onCurrentIndexChanged([&] {
        ++selectionEvents;
      })}));
  ASSERT_FALSE(window->create(backend));
  ASSERT_FALSE(backend.select(*table, 2));
  EXPECT_EQ(selectionEvents, 1);

  model.replace({{"a"}, {"b"}, {"c"}});
  EXPECT_TRUE(backend.modelChanges(*table).empty());
  EXPECT_EQ(table->currentIndex(), 2);
  EXPECT_EQ(selectionEvents, 1);

  model.replace({{"a"}, {"b"}});  // the selected row is gone
  EXPECT_EQ(backend.modelChanges(*table).size(), 1u);
  // Row 2 no longer exists among rows 0 and 1, so the index falls to -1 and the handler fires a
  // second time.
  EXPECT_EQ(table->currentIndex(), -1);
  EXPECT_EQ(selectionEvents, 2);
}

}  // namespace
}  // namespace app
