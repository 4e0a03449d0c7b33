#include "app/table_rows.h"

#include <utility>

namespace app {

std::string tableRows::Value(int row, int column) const {
  if (row < 0 || row >= int(rows.size()) || column < 0) return {};
  const auto& r = rows[std::size_t(row)];
  if (column >= int(r.size())) return {};
  return r[std::size_t(column)];
}

void tableRows::replace(std::vector<std::vector<std::string>> next) {
  if (next == rows) return;
  rows = std::move(next);
  publishRowsReset();
}

}  // namespace app
