#include "ui/toolkit/notify_icon.h"

#include <algorithm>
#include <utility>

#include "ui/toolkit/backend.h"

namespace ui {

base::Result<std::unique_ptr<NotifyIcon>> NotifyIcon::create(MainWindow& window) {
  if (window.backend() == nullptr) return base::fail(base::newError("window not created"));
  std::unique_ptr<NotifyIcon> icon(new NotifyIcon(window));
  auto peer = window.backend()->createNotifyIcon(*icon);
  if (!peer) return base::fail(peer.error());
  icon->peer_ = std::move(*peer);
  return icon;
}

NotifyIcon::NotifyIcon(MainWindow& window) : window_(&window) {}

NotifyIcon::~NotifyIcon() = default;

void NotifyIcon::changed(Property property) {
  if (peer_) peer_->update(property);
}

void NotifyIcon::setImage(IconImage image) {
  if (image == image_) return;
  image_ = image;
  changed(Property::icon);
}

void NotifyIcon::setToolTip(std::string text) {
  if (text == toolTip_) return;
  toolTip_ = std::move(text);
  changed(Property::toolTip);
}

void NotifyIcon::setVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  changed(Property::visible);
}

void NotifyIcon::setActions(std::vector<MenuAction> actions) {
  actions_ = std::move(actions);
  changed(Property::menu);
}

void NotifyIcon::setActionText(std::size_t index, std::string text) {
  if (index >= actions_.size() || actions_[index].text == text) return;
  actions_[index].text = std::move(text);
  changed(Property::menu);
}

void NotifyIcon::setActionEnabled(std::size_t index, bool enabled) {
  if (index >= actions_.size() || actions_[index].enabled == enabled) return;
  actions_[index].enabled = enabled;
  changed(Property::menu);
}

void NotifyIcon::userTrigger(std::size_t index) {
  if (index >= actions_.size()) return;
  const MenuAction& action = actions_[index];
  if (action.separator || !action.enabled || !action.triggered) return;
  auto fn = action.triggered;  // the handler may replace the actions
  fn();
}

BadgeGeometry badgeGeometry(Rect target) noexcept {
  int s = std::min(target.width, target.height);
  int d = (7 * s + 8) / 16;
  int r = std::max(1, s / 16);
  int right = target.x + target.width;
  int bottom = target.y + target.height;
  int dot = std::max(1, d - 2 * r);
  return BadgeGeometry{Rect{right - d - r, bottom - d - r, d, d},
                       Rect{right - d, bottom - d, dot, dot}};
}

}  // namespace ui
