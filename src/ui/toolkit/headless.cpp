#include "ui/toolkit/headless.h"

#include <algorithm>

#include "base/utf8.h"
#include "ui/toolkit/layout.h"

namespace ui {

class HeadlessBackend::WidgetPeer : public Peer {
 public:
  WidgetPeer(HeadlessBackend& backend, Widget& widget) : backend_(backend), widget_(widget) {
    ++backend_.peersAlive_;
    backend_.records_[&widget_];
  }
  ~WidgetPeer() override {
    --backend_.peersAlive_;
    if (backend_.focused_ == &widget_) backend_.focused_ = nullptr;
    backend_.forget(&widget_);
  }

  void update(Property property) override {
    ++backend_.records_[&widget_].updates[property];
    if (property == Property::size && widget_.kind() == Kind::mainWindow) {
      auto& window = static_cast<MainWindow&>(widget_);
      // Like Windows, the minimum size holds also for sizes the program sets.
      Size min = window.minSize();
      window.userResize(
          {std::max(window.size().width, min.width), std::max(window.size().height, min.height)});
    }
  }
  void modelChanged(const TableModel::Change& change) override {
    backend_.records_[&widget_].changes.push_back(change);
  }
  void setFocus() override { backend_.focused_ = &widget_; }
  // Posted like the close box's click, so the closing handlers run from the loop.
  void requestClose() override {
    if (widget_.kind() != Kind::mainWindow) return;
    auto& window = static_cast<MainWindow&>(widget_);
    HeadlessBackend& backend = backend_;
    window.post([&backend, &window] { backend.close(window); });
  }

 private:
  HeadlessBackend& backend_;
  Widget& widget_;
};

class HeadlessBackend::IconPeer : public Peer {
 public:
  IconPeer(HeadlessBackend& backend, NotifyIcon& icon) : backend_(backend), icon_(icon) {
    backend_.records_[&icon_];
  }
  ~IconPeer() override { backend_.forget(&icon_); }
  void update(Property property) override { ++backend_.records_[&icon_].updates[property]; }

 private:
  HeadlessBackend& backend_;
  NotifyIcon& icon_;
};

HeadlessBackend::HeadlessBackend() = default;
HeadlessBackend::~HeadlessBackend() = default;

base::Result<std::unique_ptr<Peer>> HeadlessBackend::createPeer(Widget& widget) {
  if (failMatch_ && failMatch_(widget)) return base::fail(failError_);
  auto peer = std::make_unique<WidgetPeer>(*this, widget);
  if (widget.kind() == Kind::mainWindow) {
    auto& window = static_cast<MainWindow&>(widget);
    std::shared_ptr<Wake> wake = wake_;
    window.dispatcher().setWaker([wake] {
      std::lock_guard lock(wake->mu);
      ++wake->count;
      wake->pending = true;
      wake->cv.notify_all();
    });
    Size min = window.minSize();
    window.userResize(
        {std::max(window.size().width, min.width), std::max(window.size().height, min.height)});
  }
  return std::unique_ptr<Peer>(std::move(peer));
}

base::Result<std::unique_ptr<Peer>> HeadlessBackend::createNotifyIcon(NotifyIcon& icon) {
  return std::unique_ptr<Peer>(std::make_unique<IconPeer>(*this, icon));
}

bool HeadlessBackend::iconAvailable(int resource) {
  return resource != 0 && !missingIcons_.contains(resource);
}

Size HeadlessBackend::textExtent(const Font& font, std::string_view text) {
  return estimateTextExtent(font, text);
}

void HeadlessBackend::applyTheme(MainWindow& window, const Palette& palette) {
  themed_.push_back(&window);
  palette_ = palette;
}

void HeadlessBackend::contentsCreated(Composite& composite) {
  contentsCreated_.push_back(&composite);
}

void HeadlessBackend::layoutStarting(TopLevel&) {
  ++layoutDepth_;
}

void HeadlessBackend::layoutDone(TopLevel&) {
  --layoutDepth_;
}

bool HeadlessBackend::themed(const MainWindow& window) const {
  return std::find(themed_.begin(), themed_.end(), &window) != themed_.end();
}

base::Error HeadlessBackend::run(MainWindow& window) {
  if (window.peer() == nullptr) return headlessErrors::notCreated;
  while (!window.dispatcher().closed()) {
    window.dispatcher().runPending();
    if (window.dispatcher().closed()) break;
    std::unique_lock lock(wake_->mu);
    wake_->cv.wait(lock, [&] { return wake_->pending; });
    wake_->pending = false;
  }
  return {};
}

void HeadlessBackend::runModal(Dialog& dialog) {
  Size min = dialog.minSize();
  Size hint = sizeHint(dialog);
  dialog.userResize({std::max({dialog.size().width, min.width, hint.width}),
                     std::max({dialog.size().height, min.height, hint.height})});
  if (modalScript_) modalScript_(dialog);
}

MessageAnswer HeadlessBackend::messageBox(const MessageBoxRequest& request) {
  boxes_.push_back(request);
  if (request.buttons == MessageButtons::ok) return MessageAnswer::ok;
  return answer_;
}

base::Error HeadlessBackend::reachable(Widget& widget) const {
  if (widget.peer() == nullptr) return headlessErrors::notCreated;
  if (MainWindow* w = widget.mainWindow(); w != nullptr && w->dispatcher().closed()) {
    return headlessErrors::notCreated;
  }
  if (!widget.effectivelyVisible() || !widget.effectivelyEnabled()) {
    return headlessErrors::notReachable;
  }
  return {};
}

base::Error HeadlessBackend::click(PushButton& button) {
  if (base::Error err = reachable(button)) return err;
  button.userClick();
  return {};
}

base::Error HeadlessBackend::toggle(CheckBox& box) {
  if (base::Error err = reachable(box)) return err;
  box.userClick(!box.checked());
  return {};
}

base::Error HeadlessBackend::type(LineEdit& edit, std::string_view text) {
  if (base::Error err = reachable(edit)) return err;
  std::string kept;
  int units = 0;
  for (base::RuneAt r : base::runes(text)) {
    int size = r.rune >= 0x10000 ? 2 : 1;
    if (edit.maxLength() > 0 && units + size > edit.maxLength()) break;
    units += size;
    kept.append(text.substr(r.offset, r.size));
  }
  edit.userSetText(std::move(kept));
  return {};
}

base::Error HeadlessBackend::pressKey(LineEdit& edit, int virtualKey) {
  if (base::Error err = reachable(edit)) return err;
  edit.userKeyDown(virtualKey);
  return {};
}

base::Error HeadlessBackend::select(ComboBox& combo, int index) {
  if (base::Error err = reachable(combo)) return err;
  if (index < 0 || index >= int(combo.items().size())) return headlessErrors::badIndex;
  combo.userSelect(index);
  return {};
}

base::Error HeadlessBackend::select(TableView& table, int row) {
  if (base::Error err = reachable(table)) return err;
  int rows = table.model() ? table.model()->RowCount() : 0;
  if (row < -1 || row >= rows) return headlessErrors::badIndex;
  table.userSelect(row);
  return {};
}

void HeadlessBackend::resize(MainWindow& window, Size client) {
  window.userResize(client);
}

bool HeadlessBackend::close(MainWindow& window) {
  if (window.peer() == nullptr || window.dispatcher().closed()) return false;
  if (!window.userClose()) return false;
  window.destroyed();
  std::lock_guard lock(wake_->mu);
  wake_->pending = true;
  wake_->cv.notify_all();
  return true;
}

base::Error HeadlessBackend::clickIcon(NotifyIcon& icon) {
  if (icon.peer() == nullptr) return headlessErrors::notCreated;
  if (!icon.visible()) return headlessErrors::notReachable;
  icon.userClick();
  return {};
}

base::Error HeadlessBackend::chooseMenu(NotifyIcon& icon, std::size_t index) {
  if (icon.peer() == nullptr) return headlessErrors::notCreated;
  if (!icon.visible()) return headlessErrors::notReachable;
  if (index >= icon.actions().size()) return headlessErrors::badIndex;
  const MenuAction& action = icon.actions()[index];
  if (action.separator || !action.enabled) return headlessErrors::notReachable;
  icon.userTrigger(index);
  return {};
}

int HeadlessBackend::runPosted(MainWindow& window) {
  return window.dispatcher().runPending();
}

std::string HeadlessBackend::displayedText(const LineEdit& edit) const {
  if (!edit.passwordMode()) return edit.text();
  std::string shown;
  for (std::size_t i = 0, n = base::runeCount(edit.text()); i < n; ++i) shown += "\u25CF";
  return shown;
}

int HeadlessBackend::updates(const Widget& widget, Property property) const {
  auto it = records_.find(&widget);
  if (it == records_.end()) return 0;
  auto p = it->second.updates.find(property);
  return p == it->second.updates.end() ? 0 : p->second;
}

int HeadlessBackend::updates(const NotifyIcon& icon, Property property) const {
  auto it = records_.find(&icon);
  if (it == records_.end()) return 0;
  auto p = it->second.updates.find(property);
  return p == it->second.updates.end() ? 0 : p->second;
}

std::vector<TableModel::Change> HeadlessBackend::modelChanges(const TableView& table) const {
  auto it = records_.find(&table);
  return it == records_.end() ? std::vector<TableModel::Change>{} : it->second.changes;
}

void HeadlessBackend::resetRecords() {
  for (auto& [owner, record] : records_) record = Record{};
  boxes_.clear();
}

int HeadlessBackend::wakeups() const {
  std::lock_guard lock(wake_->mu);
  return wake_->count;
}

void HeadlessBackend::failPeers(std::function<bool(const Widget&)> match, base::Error error) {
  failMatch_ = std::move(match);
  failError_ = std::move(error);
}

void HeadlessBackend::forget(const void* owner) {
  records_.erase(owner);
}

}  // namespace ui
