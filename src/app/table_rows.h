// The table model of texts behind every table of the window.
#pragma once

#include <string>
#include <vector>

#include "ui/toolkit/widgets.h"

namespace app {

class tableRows : public ui::TableModel {
 public:
  // Rows may be longer or shorter than the table's column list.
  std::vector<std::vector<std::string>> rows;

  int RowCount() const override { return int(rows.size()); }
  // Empty for a row out of range, a negative column, or a column the row has no text for.
  std::string Value(int row, int column) const override;
  // Holds `next` and raises rows-reset, unless it equals the held rows: then nothing happens
  // (no notification, so the table keeps its selection and scroll position).
  void replace(std::vector<std::vector<std::string>> next);
};

}  // namespace app
