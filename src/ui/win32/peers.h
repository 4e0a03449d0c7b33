// The win32 peers: one native window per widget, kept in step with the widget's state.
// Internal to the backend.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "ui/toolkit/backend.h"
#include "ui/toolkit/widgets.h"
#include "ui/win32/backend.h"
#include "ui/win32/gdi.h"
#include "ui/win32/icons.h"
#include "ui/win32/win.h"

namespace ui::win32 {

// Window messages of the backend.
inline constexpr UINT wakeMessage = WM_APP + 1;       // run the dispatcher's queue
inline constexpr UINT notifyMessage = WM_APP + 2;     // notify icon callbacks
inline constexpr UINT selectionMessage = WM_APP + 3;  // a table re-reads its selection
// The class of every container window: composites, main windows, dialogs, table frames.
inline constexpr wchar_t containerClass[] = L"FerroWindWindow";

// The fonts of one backend, one per description and DPI, kept until the backend goes: a window
// uses a handful, and text measuring asks for them all the time (making a font is slow).
class FontCache {
 public:
  std::shared_ptr<Font> get(const ui::Font& font, UINT dpi);

 private:
  std::map<std::tuple<std::string, int, bool, UINT>, std::shared_ptr<Font>> fonts_;
};

class WindowPeer : public ui::Peer {
 public:
  WindowPeer(Win32Backend& backend, ui::Widget& widget);
  ~WindowPeer() override;
  WindowPeer(const WindowPeer&) = delete;
  WindowPeer& operator=(const WindowPeer&) = delete;

  HWND hwnd() const noexcept { return hwnd_; }
  ui::Widget& widget() const noexcept { return widget_; }
  Win32Backend& backend() const noexcept { return backend_; }

  void update(ui::Property property) override;
  void setFocus() override;

  // From the parent's window procedure.
  virtual void command(WORD code) { (void)code; }
  virtual bool notify(NMHDR& header, LRESULT& result) {
    (void)header;
    (void)result;
    return false;
  }
  // WM_CTLCOLOR* for this control: sets the context's colours and returns the brush.
  virtual HBRUSH controlColours(HDC dc);
  // Messages of a standard control's own window procedure (classic subclass); true when done.
  virtual bool controlMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

  // Positions the native window at the widget's bounds, scaled to the window's DPI.
  virtual void place();
  // Selects the widget's effective font (again, e.g. after a DPI change).
  virtual void applyFont();
  // Brush of this widget's own background; null when it sets none.
  HBRUSH backgroundBrush() const noexcept { return background_.get(); }
  // The brush that shows behind this widget: its own, else the nearest ancestor's.
  HBRUSH hostBrush() const;
  UINT dpi() const;

  // The native window is going away (WM_NCDESTROY).
  virtual void nativeDestroyed();
  // Adds, changes or removes the widget's tooltip.
  void applyToolTip();

 protected:
  // Makes the native window; `parent` null for top-level windows. With `showVisible` a visible
  // widget's window is made visible at once.
  base::Error createWindow(DWORD exStyle, const wchar_t* className, DWORD style, HWND parent,
                           const wchar_t* text = nullptr, bool showVisible = true);
  // The standard control's own window procedure.
  LRESULT callOriginal(UINT message, WPARAM wParam, LPARAM lParam);
  // Routes the standard control's messages through controlMessage.
  void subclassControl();
  void refreshBackgroundBrush();
  HFONT font() const noexcept { return font_ ? font_->get() : nullptr; }

  Win32Backend& backend_;
  ui::Widget& widget_;
  HWND hwnd_ = nullptr;
  // While the peer pushes state into its control, notifications are not user input.
  int pushing_ = 0;

 private:
  static LRESULT CALLBACK controlProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  WNDPROC original_ = nullptr;
  HWND toolTip_ = nullptr;  // the tooltip control that has this window as a tool
  std::shared_ptr<Font> font_;
  Brush background_;
};

// Composites, main windows, dialogs and table frames share one window class and procedure.
class ContainerPeer : public WindowPeer {
 public:
  using WindowPeer::WindowPeer;
  static base::Result<std::unique_ptr<ContainerPeer>> make(Win32Backend& backend,
                                                           ui::Widget& widget);
  // The class's window procedure, for every container kind.
  static LRESULT CALLBACK containerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  virtual LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
};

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
  void place() override {}
  void nativeDestroyed() override;
  // Shared with the message loop: false once the native window is gone.
  std::shared_ptr<bool> alive() const noexcept { return alive_; }
  // The theme was applied; it is applied again after a DPI change.
  void setThemed() noexcept { themed_ = true; }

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
  // The control that had the focus when the window was last deactivated.
  HWND lastFocus_ = nullptr;
  Icon bigIcon_;
  Icon smallIcon_;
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

class LabelPeer final : public WindowPeer {
 public:
  using WindowPeer::WindowPeer;
  static base::Result<std::unique_ptr<LabelPeer>> make(Win32Backend& backend, ui::Label& label);
};

class LineEditPeer final : public WindowPeer {
 public:
  LineEditPeer(Win32Backend& backend, ui::LineEdit& edit);
  ~LineEditPeer() override;
  static base::Result<std::unique_ptr<LineEditPeer>> make(Win32Backend& backend,
                                                          ui::LineEdit& edit);
  void update(ui::Property property) override;
  void command(WORD code) override;
  HBRUSH controlColours(HDC dc) override;
  bool controlMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  void applyFont() override;

 private:
  void pushText();
  ui::LineEdit& edit_;
};

class PushButtonPeer final : public WindowPeer {
 public:
  using WindowPeer::WindowPeer;
  static base::Result<std::unique_ptr<PushButtonPeer>> make(Win32Backend& backend,
                                                            ui::PushButton& button);
  void update(ui::Property property) override;
  void command(WORD code) override;
};

class CheckBoxPeer final : public WindowPeer {
 public:
  using WindowPeer::WindowPeer;
  static base::Result<std::unique_ptr<CheckBoxPeer>> make(Win32Backend& backend, ui::CheckBox& box);
  void update(ui::Property property) override;
  void command(WORD code) override;
};

class ComboBoxPeer final : public WindowPeer {
 public:
  using WindowPeer::WindowPeer;
  static base::Result<std::unique_ptr<ComboBoxPeer>> make(Win32Backend& backend,
                                                          ui::ComboBox& combo);
  void update(ui::Property property) override;
  void command(WORD code) override;
  void place() override;
  HBRUSH controlColours(HDC dc) override;

 private:
  void pushItems();
  void pushCurrent();
};

class TablePeer final : public ContainerPeer {
 public:
  TablePeer(Win32Backend& backend, ui::TableView& table);
  ~TablePeer() override;
  static base::Result<std::unique_ptr<TablePeer>> make(Win32Backend& backend, ui::TableView& table);
  void update(ui::Property property) override;
  void modelChanged(const ui::TableModel::Change& change) override;
  bool notify(NMHDR& header, LRESULT& result) override;
  void applyFont() override;
  void setFocus() override;
  HWND listView() const noexcept { return list_; }
  void nativeDestroyed() override;

 protected:
  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  void pushColumns();
  void pushRows();
  void pushCurrent();
  void pushColours();
  LRESULT customDraw(NMLVCUSTOMDRAW& draw);
  ui::TableView& table_;
  HWND list_ = nullptr;
  HWND header_ = nullptr;
  std::wstring cellText_;  // LVN_GETDISPINFO text buffer
  std::shared_ptr<Font> cellFont_;
  bool selectionPending_ = false;  // a styler's font while the list view draws with it
};

class NotifyIconPeer final : public ui::Peer {
 public:
  NotifyIconPeer(Win32Backend& backend, ui::NotifyIcon& icon, HWND window, UINT id);
  ~NotifyIconPeer() override;
  void update(ui::Property property) override;
  // A callback message for this icon (NOTIFYICON_VERSION_4 layout).
  void callback(WPARAM wParam, LPARAM lParam);
  // Explorer restarted: add the icon again.
  void recreate();
  HICON image() const noexcept { return image_.get(); }
  UINT id() const noexcept { return id_; }

 private:
  bool add();
  void modify(UINT flags);
  void refreshImage();
  void showMenu(int x, int y);
  Win32Backend& backend_;
  ui::NotifyIcon& icon_;
  HWND window_;
  UINT id_;
  bool added_ = false;
  Icon image_;
};

}  // namespace ui::win32
