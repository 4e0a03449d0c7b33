#include "ui/toolkit/table_model.h"

namespace ui {

TableModel::~TableModel() = default;

int TableModel::subscribe(Observer observer) {
  int token = nextToken_++;
  observers_.emplace_back(token, std::move(observer));
  return token;
}

void TableModel::unsubscribe(int token) noexcept {
  std::erase_if(observers_, [token](const auto& o) { return o.first == token; });
}

void TableModel::publishRowChanged(int row) {
  publish({Change::rowChanged, row, row});
}
void TableModel::publishRowsChanged(int from, int to) {
  publish({Change::rowsChanged, from, to});
}
void TableModel::publishRowsInserted(int from, int to) {
  publish({Change::rowsInserted, from, to});
}
void TableModel::publishRowsRemoved(int from, int to) {
  publish({Change::rowsRemoved, from, to});
}
void TableModel::publishRowsReset() {
  publish({Change::rowsReset, 0, 0});
}

void TableModel::publish(const Change& change) {
  auto observers = observers_;
  for (auto& [token, observer] : observers) observer(change);
}

}  // namespace ui
