// The peers of top-level windows: the main window and modal dialogs. Internal to the backend.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "ui/win32/icons.h"
#include "ui/win32/peer.h"

namespace ui::win32 {

// A main window's or a dialog's window: reports its client size to the widget.
class TopLevelPeer : public ContainerPeer {
 public:
  TopLevelPeer(Win32Backend& backend, ui::TopLevel& top) : ContainerPeer(backend, top), top_(top) {}

 protected:
  void reportClientSize();

 private:
  ui::TopLevel& top_;
};

class MainWindowPeer final : public TopLevelPeer {
 public:
  MainWindowPeer(Win32Backend& backend, ui::MainWindow& window);
  ~MainWindowPeer() override;
  static base::Result<std::unique_ptr<MainWindowPeer>> make(Win32Backend& backend,
                                                            ui::MainWindow& window);

  void update(ui::Property property) override;
  void activate() override;
  void requestClose() override;
  void place() override {}
  void nativeDestroyed() override;
  // Shared with the message loop: false once the native window is gone.
  std::shared_ptr<bool> alive() const noexcept { return alive_; }
  // The theme was applied; it is applied again after a DPI change.
  void setThemed() noexcept { themed_ = true; }
  bool themed() const noexcept { return themed_; }
  // Queues fn for the window's next idle moment (see Backend::whenIdle).
  void whenIdle(std::function<void()> fn);

 protected:
  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  void applySize();
  void applyIcon();
  ui::MainWindow& window_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool ready_ = false;
  bool wasMinimized_ = false;
  bool themed_ = false;
  bool limitsPending_ = false;
  // The control that had the focus when the window was last deactivated.
  HWND lastFocus_ = nullptr;
  Icon bigIcon_;
  Icon smallIcon_;
  std::vector<std::function<void()>> idle_;
};

class DialogPeer final : public TopLevelPeer {
 public:
  DialogPeer(Win32Backend& backend, ui::Dialog& dialog);
  ~DialogPeer() override;
  static base::Result<std::unique_ptr<DialogPeer>> make(Win32Backend& backend, ui::Dialog& dialog);
  void update(ui::Property property) override;
  void place() override {}
  void nativeDestroyed() override;

 protected:
  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  void applySize();
  ui::Dialog& dialog_;
  bool ready_ = false;
};

}  // namespace ui::win32
