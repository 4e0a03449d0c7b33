// The notification-area icon of a main window, with its context menu, and where a status badge
// goes on an icon image.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "ui/toolkit/widgets.h"

namespace ui {

// One line of a context menu.
struct MenuAction {
  std::string text;
  bool enabled = true;
  bool separator = false;
  std::function<void()> triggered;
};

class NotifyIcon {
 public:
  // Creates the icon's peer for `window` (which must be created); the icon starts hidden.
  static base::Result<std::unique_ptr<NotifyIcon>> create(MainWindow& window);
  ~NotifyIcon();
  NotifyIcon(const NotifyIcon&) = delete;
  NotifyIcon& operator=(const NotifyIcon&) = delete;

  MainWindow& window() const noexcept { return *window_; }

  const IconImage& image() const noexcept { return image_; }
  void setImage(IconImage image);
  const std::string& toolTip() const noexcept { return toolTip_; }
  void setToolTip(std::string text);
  bool visible() const noexcept { return visible_; }
  void setVisible(bool visible);

  // The context menu's lines, in order.
  const std::vector<MenuAction>& actions() const noexcept { return actions_; }
  void setActions(std::vector<MenuAction> actions);
  // Changes one line's text / enabled state (pushes `menu` when it differs).
  void setActionText(std::size_t index, std::string text);
  void setActionEnabled(std::size_t index, bool enabled);

  Peer* peer() const noexcept { return peer_.get(); }

  // Backend: left click on the icon; a menu line was chosen.
  void userClick() { clicked.emit(); }
  void userTrigger(std::size_t index);

  Signal<> clicked;

 private:
  explicit NotifyIcon(MainWindow& window);
  void changed(Property property);
  MainWindow* window_;
  IconImage image_;
  std::string toolTip_;
  bool visible_ = false;
  std::vector<MenuAction> actions_;
  std::unique_ptr<Peer> peer_;
};

// Where a status badge goes on an icon drawn over `target`: a dark ring circle and the coloured
// dot inside it (bounding squares). With S the smaller side: diameter D = (7S + 8) / 16, ring
// R = max(1, S / 16); ring at (right − D − R, bottom − D − R) with diameter D, dot at
// (right − D, bottom − D) with diameter max(1, D − 2R).
struct BadgeGeometry {
  Rect ring;
  Rect dot;
};
BadgeGeometry badgeGeometry(Rect target) noexcept;

}  // namespace ui
