// The row model a table view reads, its columns, and the cell styler that colours (or paints)
// each cell as the view draws it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/toolkit/values.h"

namespace ui {

// A row model read by a table view. Text only; the view asks for the cells it shows.
class TableModel {
 public:
  struct Change {
    enum Kind { rowChanged, rowsChanged, rowsInserted, rowsRemoved, rowsReset };
    Kind kind = rowsReset;
    int from = 0;  // first row (rowChanged: the row)
    int to = 0;    // last row, inclusive
    bool operator==(const Change&) const = default;
  };
  using Observer = std::function<void(const Change&)>;

  virtual ~TableModel();
  virtual int RowCount() const = 0;
  virtual std::string Value(int row, int column) const = 0;

  // Returns a token for unsubscribe.
  int subscribe(Observer observer);
  void unsubscribe(int token) noexcept;

 protected:
  void publishRowChanged(int row);
  void publishRowsChanged(int from, int to);
  void publishRowsInserted(int from, int to);
  void publishRowsRemoved(int from, int to);
  void publishRowsReset();

 private:
  void publish(const Change& change);
  std::vector<std::pair<int, Observer>> observers_;
  int nextToken_ = 1;
};

struct TableColumn {
  std::string title;
  int width = 0;  // logical pixels
  bool operator==(const TableColumn&) const = default;
};

// One cell about to be drawn. The styler may change the colours and the font, or paint the
// cell itself on `canvas` and set `painted`.
struct CellStyle {
  int row = 0;
  int column = 0;  // -1: the row's background outside any column
  Rect bounds;     // device pixels on the canvas
  Color background;
  Color textColor;
  std::optional<Font> font;
  std::uintptr_t canvas = 0;  // the backend's drawing context (an HDC on win32); 0 headless
  bool painted = false;
};

class CellStyler {
 public:
  virtual ~CellStyler() = default;
  virtual void StyleCell(CellStyle& style) = 0;
};

}  // namespace ui
