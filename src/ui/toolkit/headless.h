// A backend without native controls, for tests: peers only record what the toolkit pushes,
// text is measured by estimateTextExtent, and the test plays the user (click, type, toggle,
// select, resize, close) and runs posted functions when it wants to.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "ui/toolkit/backend.h"
#include "ui/toolkit/notify_icon.h"
#include "ui/toolkit/palette.h"

namespace ui {

namespace headlessErrors {
// The widget has no peer (its window was not created, or a dialog is not running).
inline const base::Error notCreated = base::Error::make("control not created");
// A user could not reach the control: it or an ancestor is hidden or disabled.
inline const base::Error notReachable = base::Error::make("control hidden or disabled");
// An index outside the control's items or rows.
inline const base::Error badIndex = base::Error::make("no such item");
}  // namespace headlessErrors

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;

  // Backend.
  base::Result<std::unique_ptr<Peer>> createPeer(Widget& widget) override;
  base::Result<std::unique_ptr<Peer>> createNotifyIcon(NotifyIcon& icon) override;
  // Every icon but those set missing.
  bool iconAvailable(int resource) override;
  Size textExtent(const Font& font, std::string_view text) override;
  void applyTheme(MainWindow& window, const Palette& palette) override;
  bool defersHiddenContents() const override { return defersHidden_; }
  void contentsCreated(Composite& composite) override;
  void layoutStarting(TopLevel& window) override;
  void layoutDone(TopLevel& window) override;
  // Runs posted functions as they come until the window is closed (close, or a posted
  // function that closes it).
  base::Error run(MainWindow& window) override;
  // Runs the modal script (setModalScript) with the dialog, then returns.
  void runModal(Dialog& dialog) override;
  MessageAnswer messageBox(const MessageBoxRequest& request) override;

  // ---- the user ----
  base::Error click(PushButton& button);
  // Clicks the check box: flips it and raises clicked.
  base::Error toggle(CheckBox& box);
  // Replaces the whole text as typing would, cut to the edit's limit.
  base::Error type(LineEdit& edit, std::string_view text);
  base::Error pressKey(LineEdit& edit, int virtualKey);
  base::Error select(ComboBox& combo, int index);
  // -1 clears the selection.
  base::Error select(TableView& table, int row);
  // The client area becomes `client` (the outer size follows).
  void resize(MainWindow& window, Size client);
  // The close box: raises closing; when not cancelled the window is destroyed. Returns whether
  // it closed.
  bool close(MainWindow& window);
  base::Error clickIcon(NotifyIcon& icon);
  base::Error chooseMenu(NotifyIcon& icon, std::size_t index);

  // ---- what the program did ----
  // Runs the functions posted to `window` so far; returns how many ran.
  int runPosted(MainWindow& window);
  // What the edit shows: its text, or one "●" per character in password mode.
  std::string displayedText(const LineEdit& edit) const;
  // How often `property` was pushed to the widget's (or icon's) peer since creation or reset.
  int updates(const Widget& widget, Property property) const;
  int updates(const NotifyIcon& icon, Property property) const;
  // Model changes the table's peer received.
  std::vector<TableModel::Change> modelChanges(const TableView& table) const;
  void resetRecords();
  // The widget that last took the focus; null when none.
  const Widget* focused() const noexcept { return focused_; }
  bool themed(const MainWindow& window) const;
  // The palette of the last applyTheme.
  const Palette& palette() const noexcept { return palette_; }
  int peersAlive() const noexcept { return peersAlive_; }
  // Times the dispatcher's waker was called for any window.
  int wakeups() const;

  const std::vector<MessageBoxRequest>& messageBoxes() const noexcept { return boxes_; }
  void setMessageBoxAnswer(MessageAnswer answer) { answer_ = answer; }
  void setModalScript(std::function<void(Dialog&)> script) { modalScript_ = std::move(script); }
  // The icon group `resource` is not among the resources (as in a build without it).
  void setIconMissing(int resource) { missingIcons_.insert(resource); }
  // Peer creation fails with `error` for the widgets `match` accepts.
  void failPeers(std::function<bool(const Widget&)> match, base::Error error);
  // Off by default: every widget gets its peer at creation.
  void setDefersHiddenContents(bool defers) { defersHidden_ = defers; }
  // The composites whose contents got their peers after creation, in order.
  const std::vector<const Composite*>& contentsCreatedFor() const noexcept {
    return contentsCreated_;
  }
  // Layouts begun and not yet ended (0 outside a layout).
  int layoutDepth() const noexcept { return layoutDepth_; }

 private:
  class WidgetPeer;
  class IconPeer;
  friend class WidgetPeer;
  friend class IconPeer;
  struct Record {
    std::map<Property, int> updates;
    std::vector<TableModel::Change> changes;
  };
  base::Error reachable(Widget& widget) const;
  void forget(const void* owner);

  std::map<const void*, Record> records_;
  std::vector<const MainWindow*> themed_;
  Palette palette_;
  const Widget* focused_ = nullptr;
  int peersAlive_ = 0;
  std::vector<MessageBoxRequest> boxes_;
  MessageAnswer answer_ = MessageAnswer::ok;
  std::function<void(Dialog&)> modalScript_;
  std::function<bool(const Widget&)> failMatch_;
  base::Error failError_;
  std::set<int> missingIcons_;
  bool defersHidden_ = false;
  std::vector<const Composite*> contentsCreated_;
  int layoutDepth_ = 0;

  // Wake-ups come from any thread.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    bool pending = false;
  };
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
};

}  // namespace ui
