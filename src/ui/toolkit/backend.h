// The interface between the portable toolkit and a native (or headless) implementation.
//
// The toolkit owns all state (widgets.h). A backend makes one peer per widget and keeps the native
// control in step with the widget when the toolkit pushes a Property; user input goes back
// through the widgets' `user...` functions. Everything runs on the window thread except a
// dispatcher's waker.
//
// Contract for a backend:
// - createPeer is called top-down: the parent's peer exists when a child's is made, and a
//   peer is made for every widget except spacers (with defersHiddenContents, the children of a
//   hidden composite only when it is first shown; then contentsCreated follows). After creating all
//   peers the toolkit lays the tree out and pushes `bounds`; the main window's peer must report the
//   client size through MainWindow::userResize once it knows it (at creation and after every
//   resize), which lays the tree out again.
// - Geometry is logical pixels (96 DPI); the backend scales by the window's DPI when placing
//   native controls and divides by it when reporting sizes and text extents.
// - The main window's peer installs a waker into MainWindow::dispatcher() that makes the window
//   thread call Dispatcher::runPending soon (e.g. a posted window message); it is called from any
//   thread and must never block or wait for the window thread.
// - Pushes of state the peer made itself (a setText that makes the native control report a
//   change) must not come back as user input: only real user actions call `user...`.
// - Peers are destroyed bottom-up (children first). After the message loop has ended, native
//   windows may already be gone; a peer's destructor must cope.
// - A window that is asked to close calls MainWindow::userClose and destroys itself only when it
//   returns true; when the native window is gone it calls MainWindow::destroyed and ends `run`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ui/toolkit/palette.h"
#include "ui/toolkit/widgets.h"

namespace ui {

// The native side of one widget (or of a notify icon).
class Peer {
 public:
  virtual ~Peer() = default;
  // The widget's `property` has a new value; read it from the widget.
  virtual void update(Property property) = 0;
  // Table views: the model reports a change (rows reset: read everything again).
  virtual void modelChanged(const TableModel::Change& change) { (void)change; }
  // Take the keyboard focus.
  virtual void setFocus() {}
  // Top-level windows: bring to the foreground and activate (after showing / restoring).
  virtual void activate() {}
  // Main windows: close as the close box does, from the message loop (never inside the caller).
  virtual void requestClose() {}
};

enum class MessageIcon { none, information, warning, error, question };
enum class MessageButtons { ok, okCancel };
enum class MessageAnswer { ok, cancel };

struct MessageBoxRequest {
  const MainWindow* owner = nullptr;  // none: a box of its own
  std::string title;
  std::string text;
  MessageIcon icon = MessageIcon::none;
  MessageButtons buttons = MessageButtons::ok;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The native side of `widget` (see the contract above). Spacers are never passed.
  virtual base::Result<std::unique_ptr<Peer>> createPeer(Widget& widget) = 0;
  // The native side of a notify icon for a created main window.
  virtual base::Result<std::unique_ptr<Peer>> createNotifyIcon(NotifyIcon& icon) = 0;

  // Whether the icon group `resource` can be loaded (win32: from the executable's resources).
  virtual bool iconAvailable(int resource) = 0;

  // Size of one line of `text` in `font`, logical pixels (used for size hints).
  virtual Size textExtent(const Font& font, std::string_view text) = 0;

  // Gives every control of a created window the application's look in `palette` (win32: the
  // dark theme).
  virtual void applyTheme(MainWindow& window, const Palette& palette) = 0;

  // True: in a main window, the children of a composite that is hidden when its peer is made
  // get their peers only when the composite is first shown (setVisible(true)); the composite's
  // own peer is made at once. Views the window does not show yet then cost no native controls.
  virtual bool defersHiddenContents() const { return false; }
  // The children of `composite` got their peers after the window was created (it was shown for
  // the first time): give them what the window's controls got since creation (the theme).
  virtual void contentsCreated(Composite& composite) { (void)composite; }

  // A layout of `window` begins / has ended (they nest): the bounds pushed in between may be
  // applied without repainting, and the window repainted once at the end.
  virtual void layoutStarting(TopLevel& window) { (void)window; }
  virtual void layoutDone(TopLevel& window) { (void)window; }

  // Runs fn once on the window thread when `window` has nothing more urgent to do: after what is
  // queued for it and the paints that are due (win32: a timer message, which comes after them).
  // Dropped when the window goes first. For work that may wait, such as readying a hidden view.
  virtual void whenIdle(MainWindow& window, std::function<void()> fn) {
    (void)window.dispatcher().post(std::move(fn));
  }

  // Runs the message loop until `window` is destroyed.
  virtual base::Error run(MainWindow& window) = 0;

  // Runs a dialog whose peers exist until it finishes (Dialog::finished) or its window is
  // closed (then Dialog::cancel). Handlers run inside this loop on the window thread.
  virtual void runModal(Dialog& dialog) = 0;

  // A message box; blocks the window thread (not other threads) until answered.
  virtual MessageAnswer messageBox(const MessageBoxRequest& request) = 0;
};

// Convenience for the common box: owner, title and text, one OK button or OK and Cancel.
inline MessageAnswer messageBox(Backend& backend, const MainWindow* owner, std::string title,
                                std::string text, MessageIcon icon,
                                MessageButtons buttons = MessageButtons::ok) {
  return backend.messageBox(
      MessageBoxRequest{owner, std::move(title), std::move(text), icon, buttons});
}

}  // namespace ui
